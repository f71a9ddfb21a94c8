/*
 * Checks the command-line flag parser: which spellings it accepts, where it stops, what it reports
 * and how it prints its usage. Most tests go through the Flags helper, which binds one flag of
 * each kind to its own fields and collects the printed text in out. Parsing changes both those
 * fields and the set's record of which flags were given, so table cases build a fresh helper each
 * time. Messages and usage are compared as exact text, so a change of wording in the parser shows
 * up here.
 */
#include "config/flags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vistrel::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A set with one flag of each kind whose output is kept for inspection.
struct Flags {
  // The output callback captures this, so a Flags object has to stay where it was built. The
  // back-quoted word in the last description becomes the value name in the usage, "-d span", and
  // loses its quotes.
  Flags() {
    fs.SetOutput([this](std::string_view s) { out += s; });
    fs.StringVar(&s, "s", "def", "a text");
    fs.IntVar(&i, "i", 0, "a number");
    fs.BoolVar(&b, "b", false, "a switch");
    fs.BoolVar(&on, "on", true, "on unless told");
    fs.DurationVar(&d, "d", 0s, "a `span` of time");
  }
  FlagSet fs{"t"};
  std::string s;
  // This and the two switches start with values other than their declared defaults of 0, false and
  // true, so a variable does not hold its default before it is declared.
  int i = -1;
  bool b = true, on = false;
  core::Duration d{};
  std::string out;
};

TEST(FlagSet, FormsOfFlagsAndValues) {
  Flags f;
  // One or two dashes mean the same, and a value may follow '=' or be the next argument. Parsing
  // ends at "rest", so the later -i 3 is left over and i keeps 16 from 0x10.
  ASSERT_TRUE(f.fs.Parse({"-s", "x y", "--i=0x10", "-b", "--on=false", "-d", "1m30s", "rest", "-i", "3"}));
  EXPECT_EQ(f.s, "x y");
  EXPECT_EQ(f.i, 16);
  EXPECT_TRUE(f.b);
  EXPECT_FALSE(f.on);
  EXPECT_EQ(f.d, 90s);
  EXPECT_THAT(f.fs.Args(), ElementsAre("rest", "-i", "3"));
  EXPECT_EQ(f.fs.Arg(0), "rest");
  // An index past the end gives an empty string, not an error.
  EXPECT_EQ(f.fs.Arg(5), "");
  // Names come back sorted, not in the order they were given.
  EXPECT_THAT(f.fs.SetNames(), ElementsAre("b", "d", "i", "on", "s"));
  EXPECT_THAT(f.out, IsEmpty());
}

TEST(FlagSet, WhereParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> left;
  };
  for (const auto& c : std::vector<Case>{
           {{"-b", "false"}, {"false"}},  // a boolean takes a value only after '='
           {{"--", "-b"}, {"-b"}},        // "--" is dropped and ends the flags
           {{"-", "-b"}, {"-", "-b"}},    // a lone dash is an argument
           {{"x", "-b"}, {"x", "-b"}},
           {{"-s", "-b"}, {}},  // a value may look like a flag
           {{"-s="}, {}},
       }) {
    Flags f;
    ASSERT_TRUE(f.fs.Parse(c.args));
    EXPECT_EQ(f.fs.Args(), c.left);
  }
  Flags f;
  // Integers may carry a base prefix, a sign and single underscores between digits: these three
  // are -5, 15 and 1000. The first also shows that a value beginning with a dash is still taken as
  // the value.
  ASSERT_TRUE(f.fs.Parse({"-i", "-0b101", "-i=0o17", "-i", "1_000"}));
  EXPECT_EQ(f.i, 1000);  // the last one wins
  EXPECT_FALSE(f.fs.IsSet("s"));
  EXPECT_EQ(f.s, "def");
}

// Messages name the flag with a single dash and without its value, so --x=1 is reported as -x. A
// number too large for the type is told apart from text that is no number.
TEST(FlagSet, ErrorsAreReturnedAndPrintedWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--x=1"}, "flag provided but not defined: -x"},
           {{"-s"}, "flag needs an argument: -s"},
           {{"-i"}, "flag needs an argument: -i"},
           {{"-i", "abc"}, "invalid value \"abc\" for flag -i: parse error"},
           {{"-i", "1__0"}, "invalid value \"1__0\" for flag -i: parse error"},
           {{"-i", "99999999999"}, "invalid value \"99999999999\" for flag -i: value out of range"},
           {{"-i", "0x"}, "invalid value \"0x\" for flag -i: parse error"},
           {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
           {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
           {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
           {{"---b"}, "bad flag syntax: ---b"},
           {{"-=b"}, "bad flag syntax: -=b"},
       }) {
    Flags f;
    auto r = f.fs.Parse(c.args);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
    // Callers use ErrHelp to tell a request for help from a mistake, so an ordinary error must not
    // match it.
    EXPECT_FALSE(r.error().Is(ErrHelp));
    EXPECT_TRUE(f.out.starts_with(c.err + "\nUsage of t:\n")) << f.out;
  }
}

TEST(FlagSet, HelpListsEveryFlag) {
  for (std::string arg : {"-h", "-help", "--help", "-h=x"}) {
    Flags f;
    auto r = f.fs.Parse({"-s", "v", arg, "-i", "1"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHelp));
    // Help wins in mid-line and even with a value, as in -h=x, and prints no error line first.
    // Flags are sorted by name, and defaults of false, 0 and 0s are left out. The text default is
    // still "def" although -s v was parsed before, because the usage shows the declared default,
    // not the current value.
    EXPECT_EQ(f.out,
              "Usage of t:\n"
              "  -b\ta switch\n"
              "  -d span\n    \ta span of time\n"
              "  -i int\n    \ta number\n"
              "  -on\n    \ton unless told (default true)\n"
              "  -s string\n    \ta text (default \"def\")\n");
  }

  // A set that defines -h itself gets it like any other flag.
  FlagSet own("own");
  std::string out;
  own.SetOutput([&](std::string_view s) { out += s; });
  bool* h = own.Bool("h", false, "hosts");
  ASSERT_TRUE(own.Parse({"-h"}));
  EXPECT_TRUE(*h);
  EXPECT_THAT(out, IsEmpty());

  bool customUsage = false;
  FlagSet custom("c");
  custom.SetOutput([](std::string_view) {});
  custom.SetUsage([&] { customUsage = true; });
  EXPECT_FALSE(custom.Parse({"-help"}));
  // A custom usage function runs in place of the built-in text, and Parse still returns the help
  // error.
  EXPECT_TRUE(customUsage);
}

TEST(FlagSet, DeclarationsAndSet) {
  FlagSet fs("x");
  int* n = fs.Int("n", 7, "count");
  std::string* name = fs.String("name", "a", "who");
  core::Duration* wait = fs.Duration("wait", 2s, "how long");
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(*name, "a");
  EXPECT_EQ(fs.Lookup("wait")->DefValue, "2s");
  EXPECT_EQ(fs.Lookup("nope"), nullptr);
  // Declaring a name twice, or one that begins with a dash, is a programming error and throws,
  // whereas bad user input comes back as a failed result.
  EXPECT_THROW(fs.Bool("n", false, "again"), std::logic_error);
  EXPECT_THROW(fs.Bool("-x", false, "dash"), std::logic_error);

  ASSERT_TRUE(fs.Set("wait", "1h"));
  EXPECT_EQ(*wait, 1h);
  EXPECT_TRUE(fs.IsSet("wait"));
  EXPECT_FALSE(fs.Set("n", "z"));
  // A value that does not parse leaves the flag unmarked, so it does not count as given.
  EXPECT_FALSE(fs.IsSet("n"));
  EXPECT_FALSE(fs.Set("missing", "1"));
}

}  // namespace
}  // namespace vistrel::config
