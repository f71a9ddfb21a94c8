// Drives the built vistrel-relay binary as a user would: a configuration
// file, a camera on loopback, signals, and the log lines on standard error.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/child_process.hpp"
#include "support/loopback_server.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

class RelayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share files even within
    // one process.
    dir_ = fs::temp_directory_path() / ("vistrel-it-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The extra text lands between the last setting and the closing brace, so it must be empty or
  // begin with a comma. The stream is a temporary that closes at the end of its statement, so the
  // file is complete when the path is returned. A second call in the same test overwrites the
  // first file.
  std::string writeConfig(const std::string& extra) {
    std::string path = (dir_ / "relay.json").string();
    std::ofstream(path) << R"({
  "apiAddr": "127.0.0.1:0", "relayBind": "127.0.0.1", "publicHost": "127.0.0.1",
  "relayPortStart": 0, "discovery": false, "portMapping": false,
  "reachabilityCheck": false, "updateCheck": false, "detect": false)"
                        << extra << "\n}\n";
    return path;
  }

  // Every BRENVOX_RELAY_ variable of the test's own environment is dropped.
  std::map<std::string, std::optional<std::string>> cleanEnv() {
    std::map<std::string, std::optional<std::string>> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // An empty optional marks a variable to remove, while a string sets one. The key is the part
      // before the equals sign: BRENVOX_RELAY_X=1 gives BRENVOX_RELAY_X.
      if (kv.rfind("BRENVOX_RELAY_", 0) == 0) env[kv.substr(0, kv.find('='))] = std::nullopt;
    }
    env["STATE_DIRECTORY"] = dir_.string();
    return env;
  }

  // What the relay printed, for a failure's message.
  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  // Looks for plain text, not a pattern, and returns the first line holding it. A missing text
  // gives lines.size(), so comparing the result with the size tells present from absent.
  size_t indexOf(const std::vector<std::string>& lines, const std::string& needle) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    return lines.size();
  }

  fs::path dir_;
};

TEST_F(RelayProcess, VersionAndHelpExitCleanly) {
  ChildProcess v(testing::RelayBinary(), {"version"}, cleanEnv());
  EXPECT_EQ(v.Wait(10s), 0);
  EXPECT_EQ(v.Stdout(), "vistrel-relay 2026.11.8\n");

  ChildProcess h(testing::RelayBinary(), {"-h"}, cleanEnv());
  EXPECT_EQ(h.Wait(10s), 0);
  bool namesConfig = false;
  for (const auto& l : h.Lines())
    namesConfig = namesConfig || l.find("path to a JSON config file") != std::string::npos;
  EXPECT_TRUE(namesConfig);
  // Asking for help must not start the relay.
  EXPECT_EQ(indexOf(h.Lines(), "starting companion relay"), h.Lines().size());
}

TEST_F(RelayProcess, RelaysAStaticCameraAndStopsInOrderOnSIGTERM) {
  testing::EchoServer camera;
  // The second camera has an empty host, so its registration must fail with a logged error while
  // the first camera is still served.
  std::string cfg = writeConfig(R"(, "token": "0123456789abcdef0123456789abcdef-long",
  "cameras": [{"name": "porch", "host": "127.0.0.1", "port": )" +
                                std::to_string(camera.Port()) + R"(}, {"name": "bad", "host": "", "port": 0}])");
  ChildProcess relay(testing::RelayBinary(), {"-config", cfg}, cleanEnv());
  auto reg = relay.WaitForLine("msg=\"camera registered\".*name=porch", 15s);
  ASSERT_TRUE(reg) << "no registration line";
  std::smatch m;
  // The configured start port is 0, so the port to dial is known only from the log line.
  ASSERT_TRUE(std::regex_search(*reg, m, std::regex(R"(publicPort=(\d+))")));
  int port = std::stoi(m[1]);

  int fd = testing::DialLoopback(port);
  ASSERT_GE(fd, 0);
  std::string sent(1 << 20, '\0');
  // The first term repeats every 256 bytes and the second changes every 512, so lost or swapped
  // blocks show up. Byte 0 is 0 and byte 512 is 1, though the first term is 0 for both.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char((i * 131) ^ (i >> 9));
  // Writing runs on its own thread because the echo comes back meanwhile. If nobody read it, the
  // buffers could fill and block both directions. A write may take only part of the data, so the
  // offset advances by what was accepted.
  std::thread writer([&] {
    for (size_t off = 0; off < sent.size();) {
      ssize_t n = ::write(fd, sent.data() + off, sent.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  // Ends when the writer's half-close has travelled through the relay to the camera and the end of
  // stream comes back.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  // The writer uses fd, so it must finish before the descriptor is closed.
  writer.join();
  ::close(fd);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "relayed bytes differ";

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(20s), 0);
  // Read only after the relay has exited, so the shutdown lines can be checked too.
  const auto& lines = relay.Lines();
  size_t start = indexOf(lines, "msg=\"starting companion relay\""),
         registered = indexOf(lines, "msg=\"camera registered\""),
         failed = indexOf(lines, "msg=\"failed to register static camera\""),
         signal = indexOf(lines, "msg=\"shutdown signal received\""),
         stopped = indexOf(lines, "msg=\"companion relay stopped\"");
  // Since a missing line has the index lines.size(), this chain ending below the size proves that
  // all five lines exist, and that makes the indexing further down valid. The order of the
  // registered and failed lines is left open.
  EXPECT_LT(start, registered);
  EXPECT_LT(registered, signal);
  EXPECT_LT(failed, signal);
  EXPECT_LT(signal, stopped);
  ASSERT_LT(stopped, lines.size());
  EXPECT_NE(lines[failed].find("err=\"host is required\""), std::string::npos) << lines[failed];
  EXPECT_NE(lines[start].find("version=2026.11.8"), std::string::npos) << lines[start];
  EXPECT_EQ(indexOf(lines, "no token configured"), lines.size());
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, std::regex(R"(^time=\S+ level=(DEBUG|INFO|WARN|ERROR) msg=)"))) << l;
  }
}

TEST_F(RelayProcess, InterruptAlsoStopsAndGeneratedTokenIsNeverLogged) {
  ChildProcess relay(testing::RelayBinary(), {"-config", writeConfig("")}, cleanEnv());
  ASSERT_TRUE(relay.WaitForLine("no token configured; generated a random one", 15s));
  relay.Signal(SIGINT);
  EXPECT_EQ(relay.Wait(20s), 0) << joined(relay.Lines());
  EXPECT_LT(indexOf(relay.Lines(), "companion relay stopped"), relay.Lines().size());
  // A run of 48 lowercase hex digits in any line counts as a leaked token.
  for (const auto& l : relay.Lines()) EXPECT_FALSE(std::regex_search(l, std::regex("[0-9a-f]{48}"))) << l;
}

TEST_F(RelayProcess, FatalErrorsExitWithStatusOne) {
  std::string badJson = (dir_ / "bad.json").string();
  std::ofstream(badJson) << "{\"apiAddr\": ";
  std::string garbage = (dir_ / "garbage.pem").string();
  std::ofstream(garbage) << "not a certificate\n";
  // Each want is the beginning of the last line printed, so text that varies, such as the system's
  // reason after "open ", can be left off. The two certificate cases also fix an order: a lone
  // certificate is refused for its missing key, and only a full pair gets as far as being loaded.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-config", (dir_ / "missing.json").string()}, "fatal: read config file: open "},
      {{"-config", badJson}, "fatal: parse config file " + badJson + ": "},
      {{"-nope"}, "fatal: flag provided but not defined: -nope"},
      {{"-token", "x", "extra"}, "fatal: \"extra\" is not a command"},
      {{"-tls-cert", garbage}, "fatal: tls-cert and tls-key must be set together"},
      {{"-tls-cert", garbage, "-tls-key", garbage, "-discovery=false"}, "fatal: load TLS keypair: tls: "},
  };
  for (const auto& c : cases) {
    ChildProcess p(testing::RelayBinary(), c.args, cleanEnv());
    EXPECT_EQ(p.Wait(15s), 1) << c.want;
    // Stops here on empty output, because back() needs at least one line.
    ASSERT_FALSE(p.Lines().empty()) << c.want;
    EXPECT_EQ(p.Lines().back().rfind(c.want, 0), 0u) << p.Lines().back();
  }
}

TEST_F(RelayProcess, TLSWarnsAboutAShortToken) {
  std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  // Creates a self-signed certificate and a key without a passphrase, so the relay can load both
  // unattended.
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=test "
      "-keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string cfg =
      writeConfig(R"(, "token": "aaaaaaaaaaaaaaaaaaaa", "tlsCert": ")" + cert + R"(", "tlsKey": ")" + key + "\"");
  ChildProcess relay(testing::RelayBinary(), {"-config", cfg}, cleanEnv());
  auto warn = relay.WaitForLine("msg=\"the token is short", 15s);
  ASSERT_TRUE(warn);
  // The configured token is twenty letters long, which is below the minimum of 32 that the warning
  // names.
  EXPECT_NE(warn->find("length=20 atLeast=32"), std::string::npos) << *warn;
  ASSERT_TRUE(relay.WaitForLine("msg=\"starting companion relay\".*tls=true", 5s));
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(20s), 0);
  EXPECT_EQ(indexOf(relay.Lines(), "TLS is disabled"), relay.Lines().size());
}

}  // namespace
}  // namespace vistrel
