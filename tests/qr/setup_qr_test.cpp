// The built binary's `qr` command with a configuration of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qr/decode.hpp"
#include "qr/qr.hpp"
#include "support/child_process.hpp"

namespace vistrel::qr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vistrel::testing::ChildProcess;

const std::string kHeader = "\n  Point the Vistrel app at this, from Settings \u2192 the relay.\n\n";
const std::string kFooter =
    "\n  It carries this machine's address and its API token. That token opens the\n"
    "  camera list of this relay and nothing else \u2014 it is not the account.\n\n";

// Status stays -1 when the program misses the deadline in run(), so a timeout can't pass for exit
// code 0 or 1. Standard error is kept as lines because the tests judge its last one.
struct Outcome {
  int status = -1;
  std::string out;
  std::vector<std::string> err;
};

class SetupQR : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vistrel-setupqr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_ = dir_ + "/relay.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a program is started on it. A second call replaces the earlier text, as the loop
  // over the failure cases needs.
  void writeConfig(const std::string& text) { std::ofstream(config_) << text; }

  // The program runs without BRENVOX_RELAY_CONFIG unless env sets it, and
  // with a home of its own so that no default file of the machine is read.
  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
              const std::string& program = vistrel::testing::RelayBinary()) {
    // try_emplace keeps a value the caller gave and otherwise adds the nullopt entry that removes
    // the variable. The two home entries below are assigned outright, so a caller can't override
    // them.
    env.try_emplace("BRENVOX_RELAY_CONFIG", std::nullopt);
    env["HOME"] = dir_;
    env["XDG_CONFIG_HOME"] = dir_ + "/xdg";
    ChildProcess p(program, args, env);
    Outcome r;
    auto st = p.Wait(20s);
    // An ASSERT can't be used in a function that returns a value, so a timeout is recorded here
    // and the caller still gets an Outcome.
    EXPECT_TRUE(st) << "the command did not end";
    r.status = st.value_or(-1);
    r.out = p.Stdout();
    r.err = p.Lines();
    return r;
  }

  std::string dir_, config_;
};

TEST_F(SetupQR, PrintsTheAddressAndTokenAsACode) {
  ASSERT_TRUE(testing::haveProgram("zbarimg")) << "zbarimg is missing: scripts/install-deps.sh installs zbar-tools";
  writeConfig(R"({
  "//note": "x",
  "apiAddr": ":9000",
  "publicHost": " 192.0.2.7 ",
  "tlsSelfSigned": true,
  "token": "  a+b/c=  "
})");
  // Follows from the config above: blanks around host and token are trimmed, tlsSelfSigned gives
  // https and :9000 the port. In the token, + / = become %2B %2F %3D; a bare + could be read back
  // as a space.
  const std::string payload = "vistrel://setup?v=1&b=https%3A%2F%2F192.0.2.7%3A9000&t=a%2Bb%2Fc%3D";
  // The file named by the flag, or by the variable when the flag is absent.
  const std::pair<std::vector<std::string>, std::map<std::string, std::optional<std::string>>> ways[] = {
      {{"qr", "-config", config_}, {}},
      {{"qr"}, {{"BRENVOX_RELAY_CONFIG", config_}}},
      {{"qr", "--config=" + config_}, {{"BRENVOX_RELAY_CONFIG", dir_ + "/other.json"}}},
  };
  // The third way points the variable at an other.json that is never written, so it passes only if
  // the flag wins.
  for (const auto& [args, env] : ways) {
    SCOPED_TRACE(args.back());
    Outcome r = run(args, env);
    ASSERT_EQ(r.status, 0) << (r.err.empty() ? "" : r.err.back());
    auto code = Encode(payload);
    ASSERT_TRUE(code);
    EXPECT_EQ(r.out, kHeader + Terminal(*code) + "\n      https://192.0.2.7:9000\n" + kFooter);

    ASSERT_TRUE(r.out.starts_with(kHeader));
    // Cuts out the drawing, from the end of the header to the first blank line; the + 1 keeps the
    // newline that ends the last row.
    const std::string printed = r.out.substr(kHeader.size(), r.out.find("\n\n", kHeader.size()) + 1 - kHeader.size());
    auto rows = testing::rowsOfTerminal(printed);
    ASSERT_TRUE(rows);
    EXPECT_EQ(testing::zbarDecode(*rows), payload);
  }
}

TEST_F(SetupQR, FailuresEndWithTheFatalLine) {
  const std::string tooLong(200, 'x');
  // The part before the token is 54 bytes and the 200 x's need no escaping, so the message must
  // name 254 bytes against the limit of 106.
  const size_t payloadLen = std::string("vistrel://setup?v=1&b=http%3A%2F%2F192.0.2.7%3A8088&t=").size() + 200;
  struct Case {
    std::string name, config;
    std::vector<std::string> extraArgs;
    std::string fatal;
  };
  const Case cases[] = {
      {"no token",
       R"({"publicHost": "192.0.2.7"})",
       {},
       "no token in the config file: set one, or run the relay once to have it generated"},
      {"blank token",
       R"({"publicHost": "192.0.2.7", "token": "   "})",
       {},
       "no token in the config file: set one, or run the relay once to have it generated"},
      {"too long",
       R"({"publicHost": "192.0.2.7", "token": ")" + tooLong + R"("})",
       {},
       "drawing the code: qr: " + std::to_string(payloadLen) + " bytes will not fit in version 6 (max 106)"},
      {"stray word", R"({"publicHost": "192.0.2.7", "token": "t"})", {"extra"}, "\"extra\" is not an argument of qr"},
      {"unknown flag",
       R"({"publicHost": "192.0.2.7", "token": "t"})",
       {"-nope"},
       "flag provided but not defined: -nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    std::vector<std::string> args{"qr", "-config", config_};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), "fatal: " + c.fatal);
  }
}

// In a network namespace of its own the machine has loopback alone, so
// with a loopback API address there is nothing to announce.
TEST_F(SetupQR, NoAddressToPublish) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // Being root is not enough, since a container may forbid new namespaces, so a command without
  // effect is tried first.
  if (vistrel::testing::RunShell("unshare -n true 2>/dev/null").second != 0) {
    GTEST_SKIP() << "unshare -n is not available here";
  }
  writeConfig(R"({"apiAddr": "127.0.0.1:9000", "token": "t"})");
  // Here unshare is the program and the relay its argument. It replaces itself with the relay, so
  // status and output are the relay's own.
  Outcome r = run({"-n", vistrel::testing::RelayBinary(), "qr", "-config", config_}, {}, "/usr/bin/unshare");
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.back(),
            "fatal: this machine could not work out one address to publish for itself \u2014 set publicHost in the "
            "config to say which");
}

TEST_F(SetupQR, HelpListsTheFlagAndSucceeds) {
  Outcome r = run({"qr", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string err;
  for (const auto& l : r.err) err += l + "\n";
  EXPECT_NE(err.find("-config"), std::string::npos) << err;
  EXPECT_NE(err.find("path to the relay's config file"), std::string::npos) << err;
}

}  // namespace
}  // namespace vistrel::qr
