/*
 * Checks that duration text parses to exact nanosecond values, that malformed text gives a fixed
 * error message, and that durations print in one canonical form. A table of independent rows
 * drives each test. Parsing accepts more spellings than formatting produces: 1h30m is read as 90
 * minutes, but the formatter writes out the zero seconds as well.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace vistrel::core {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    std::string in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"-1.5h", -90min},
      {"+5m", 5min},
      {"250ms", 250ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},
      {"3\xCE\xBCs", 3us},
      {"7ns", 7ns},
      {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"0.000000001s", 1ns},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1h ", "time: unknown unit \"h \" in duration \"1h \""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  // Blanks are not trimmed: in "1h " the unit is taken to be "h " with its space, which is
  // unknown.
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The INT64_MIN row has a magnitude of 2^63 ns, one more than a positive int64 can hold, so simply
// negating the input would overflow there.
TEST(Duration, Format) {
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {65s, "1m5s"},
      {1h, "1h0m0s"},
      {-90min, "-1h30m0s"},
      {60s, "1m0s"},
      {2h + 3ms, "2h0m0.003s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace vistrel::core
