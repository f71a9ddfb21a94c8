// The API of the built binary, reached by real clients: curl over TLS with
// the relay's own certificate, and a headless browser on the status page.
#include <sys/socket.h>
#include <sys/stat.h>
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

// Runs the relay as a child process on a configuration file in a directory of the test's own and
// reaches it over loopback with curl, headless Chromium or raw sockets. SetUp picks a port,
// config() writes it into the file, and startListening() returns once a connection succeeds,
// changing the port after a failed attempt. Tests therefore build their URLs only after the start.
// The test of an occupied port starts the process itself, because there the failed bind is the
// expected result.
const std::string kToken = "status-page-token-0123456789abcdef0123";

class ApiProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vistrel-api-it-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = testing::FreeLoopbackPort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // extra follows the token member directly, so it must be empty or start with a comma.
  std::string config(const std::string& extra) {
    std::string path = (dir_ / "relay.json").string();
    std::ofstream(path) << R"({"apiAddr": "127.0.0.1:)" << port_ << R"(", "relayBind": "127.0.0.1",
  "relayPortStart": 0, "discovery": false, "portMapping": false, "reachabilityCheck": false,
  "updateCheck": false, "detect": false, "token": ")"
                        << kToken << "\"" << extra << "}\n";
    return path;
  }

  // Starts the relay with config(extra) and waits until its API listens. A
  // port chosen free can be taken by a test running in parallel before the
  // relay binds it: then another one is tried.
  std::unique_ptr<ChildProcess> startListening(const std::string& extra) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      // config() runs again on each attempt, which is how a port changed at the end of the loop
      // reaches the file.
      auto p = std::make_unique<ChildProcess>(testing::RelayBinary(),
                                              std::vector<std::string>{"-config", config(extra)}, env());
      // The quote is left open after "listening" so that the line ending in "(TLS)" matches too.
      // The fatal alternative saves waiting 30 s for a relay that has already given up.
      auto line = p->WaitForLine("msg=\"control API listening|^fatal: ", 30s);
      if (line && line->rfind("fatal: ", 0) != 0) {
        // Listening is logged just before the bind; make sure it held.
        for (int i = 0; i < 100; ++i) {
          int fd = testing::DialLoopback(port_);
          if (fd >= 0) {
            ::close(fd);
            return p;
          }
          // Serves as the pause between dials and also notices a relay that exited after logging
          // the line.
          if (p->Wait(std::chrono::milliseconds(50))) break;
        }
      }
      p->Wait(10s);
      port_ = testing::FreeLoopbackPort();
    }
    // This only records the failure; the caller has to assert the pointer.
    ADD_FAILURE() << "the relay never listened";
    return nullptr;
  }

  std::map<std::string, std::optional<std::string>> env() {
    std::map<std::string, std::optional<std::string>> e;
    for (char** v = environ; *v; ++v) {
      std::string kv = *v;
      if (kv.rfind("BRENVOX_RELAY_", 0) == 0) e[kv.substr(0, kv.find('='))] = std::nullopt;
    }
    return e;
  }

  fs::path dir_;
  int port_ = 0;
};

TEST_F(ApiProcess, SelfSignedCertificateIsMadeKeptAndPinnedByCurl) {
  const std::string extra = R"(, "tlsSelfSigned": true)";
  // Declared outside the block so that the second run can be compared with the first.
  std::string fingerprint;
  {
    auto started = startListening(extra);
    ASSERT_TRUE(started);
    ChildProcess& relay = *started;
    auto used = relay.WaitForLine("msg=\"using this relay's own certificate\"", 20s);
    ASSERT_TRUE(used);
    EXPECT_NE(used->find("made=true"), std::string::npos) << *used;
    std::smatch m;
    // A SHA-256 hash is 32 bytes, which base64 writes as 43 characters and one '='. The group
    // leaves out the "sha256/" prefix, because curl's pin option needs its own form with two
    // slashes.
    ASSERT_TRUE(std::regex_search(*used, m, std::regex(R"(fingerprint="?sha256/([A-Za-z0-9+/]{43}=))")));
    fingerprint = m[1];
    // The relay logs this note in Italian and it is compared word for word, so a change to the
    // text has to be made here as well.
    EXPECT_NE(used->find("note=\"un client si fida di questo relay fidandosi di questo file, e di nient'altro\""),
              std::string::npos);
    ASSERT_TRUE(relay.WaitForLine("msg=\"control API listening \\(TLS\\)\"", 10s));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "tls-key.pem").c_str(), &st), 0);
    // The mask drops the file type bits; 0600 lets only the owner read and write the private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(fs::exists(dir_ / "tls-cert.pem"));

    // The host must be a name the certificate covers, since curl checks it when -k is absent.
    std::string url = "https://localhost:" + std::to_string(port_);
    // curl checks the chain against the file and the key against the pin.
    auto [tls, rc] = testing::RunShell("curl -sS --max-time 10 --cacert " + (dir_ / "tls-cert.pem").string() +
                                       " --pinnedpubkey sha256//" + fingerprint + " " + url + "/api/v1/tls");
    ASSERT_EQ(rc, 0) << tls;
    EXPECT_NE(tls.find("\"fingerprint\": \"" + fingerprint + "\""), std::string::npos) << tls;
    // This pin has the right form but belongs to another key. -k turns off the chain check and not
    // the pin check, so the failure comes from the pin.
    auto [wrongPin, rc2] = testing::RunShell("curl -sS --max-time 10 -k --pinnedpubkey sha256//" +
                                             std::string(43, 'A') + "= " + url + "/api/healthz 2>&1");
    EXPECT_NE(rc2, 0) << wrongPin;
    auto [cams, rc3] = testing::RunShell("curl -sS --max-time 10 -k -H 'Authorization: Bearer " + kToken + "' " + url +
                                         "/api/v1/cameras");
    EXPECT_EQ(rc3, 0);
    EXPECT_NE(cams.find("\"cameras\": []"), std::string::npos) << cams;
    // With -k the unknown issuer can't be the cause of a failure, which leaves the version limit.
    auto [tls12, rc4] = testing::RunShell("curl -sS --max-time 10 -k --tls-max 1.1 " + url + "/api/healthz 2>&1");
    EXPECT_NE(rc4, 0) << "TLS 1.1 was accepted: " << tls12;
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(20s), 0);
  }
  // The first process is gone, but dir_ still holds its key and certificate. The second run must
  // load them (made=false) and show the same fingerprint, or clients that pinned it would be cut
  // off.
  auto restarted = startListening(extra);
  ASSERT_TRUE(restarted);
  ChildProcess& again = *restarted;
  auto used = again.WaitForLine("msg=\"using this relay's own certificate\"", 20s);
  ASSERT_TRUE(used);
  EXPECT_NE(used->find("made=false"), std::string::npos) << *used;
  EXPECT_NE(used->find("sha256/" + fingerprint), std::string::npos);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(20s), 0);
}

TEST_F(ApiProcess, AddressInUseEndsTheRunAfterClosingRelayPorts) {
  // Another program holds the API's port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  testing::EchoServer camera;
  // startListening() isn't used here: it would take the failed bind for a lost port and try
  // another one.
  ChildProcess relay(
      testing::RelayBinary(),
      {"-config", config(R"(, "cameras": [{"host": "127.0.0.1", "port": )" + std::to_string(camera.Port()) + "}]")},
      env());
  EXPECT_EQ(relay.Wait(20s), 1);
  ::close(holder);
  ASSERT_FALSE(relay.Lines().empty());
  // Comparing the whole last line also shows that nothing was logged after the fatal message.
  EXPECT_EQ(relay.Lines().back(),
            "fatal: http server: listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(ApiProcess, StatusPageRendersInABrowser) {
  // A missing browser fails the test instead of skipping it, so the page can't go unchecked
  // unnoticed.
  if (!fs::exists("/usr/bin/chromium")) FAIL() << "chromium is not installed: run scripts/install-deps.sh";
  testing::EchoServer camera;
  auto dump = [&](const std::string& url) {
    std::string profile = (dir_ / "chromium-profile").string();
    // A fresh profile for each load, so nothing the browser stored earlier, such as a cookie, can
    // affect the load with the wrong token.
    fs::remove_all(profile);
    return testing::RunShell(
               "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
               "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
               profile + " '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1' --dump-dom '" + url +
               "' 2>/dev/null")
        .first;
  };
  auto started = startListening("");
  ASSERT_TRUE(started);
  ChildProcess& relay = *started;
  std::string base = "http://127.0.0.1:" + std::to_string(port_);

  std::string empty = dump(base + "/?token=" + kToken);
  EXPECT_NE(empty.find("<h1>Brenvox Camera Viewer — Companion Relay</h1>"), std::string::npos) << empty;
  EXPECT_NE(empty.find("No cameras registered yet. Discovery may still be running, or register one via"),
            std::string::npos);
  EXPECT_NE(empty.find("disabled"), std::string::npos);

  // -d makes this a POST. Without -f curl also exits with 0 on an HTTP error, so the search for
  // publicPort below is what proves that the camera was made.
  auto [made, rc] = testing::RunShell("curl -sS --max-time 10 -H 'Authorization: Bearer " + kToken +
                                      "' -d '{\"name\": \"<b>Porch</b>\", \"host\": \"127.0.0.1\", \"port\": " +
                                      std::to_string(camera.Port()) + "}' " + base + "/api/v1/cameras");
  ASSERT_EQ(rc, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex(R"("publicPort": (\d+))"))) << made;
  std::string page = dump(base + "/?token=" + kToken);
  // The DOM is printed as HTML again, so a name treated as text shows as &lt;b&gt;, while one
  // taken as markup would show as a real b element.
  EXPECT_NE(page.find("&lt;b&gt;Porch&lt;/b&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("rtsp://127.0.0.1:" + std::string(m[1])), std::string::npos);
  EXPECT_EQ(page.find("No cameras registered yet"), std::string::npos);

  std::string denied = dump(base + "/?token=wrong");
  EXPECT_NE(denied.find("unauthorized: append ?token=..."), std::string::npos) << denied;
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(20s), 0);
}

// A request being served when the stop signal comes still gets its answer;
// idle connections close at once and new ones are refused.
TEST_F(ApiProcess, RequestInFlightAtSIGTERMIsAnswered) {
  auto started = startListening("");
  ASSERT_TRUE(started);
  ChildProcess& relay = *started;
  int idle = testing::DialLoopback(port_);
  int busy = testing::DialLoopback(port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(busy, 0);
  auto sendAll = [](int fd, const std::string& s) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send counts as a failure.
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  };
  const std::string body = R"({"name": "Late", "host": "127.0.0.1", "port": 9})";
  // Content-Length announces all 48 bytes of the body, but only the first 10 go out before the
  // signal, so the request stays unfinished until the other 38 follow.
  const std::string head = "POST /api/v1/cameras HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  // The handler is reading the body when the signal comes.
  ASSERT_TRUE(sendAll(busy, head + body.substr(0, 10)));
  // Gives the relay time to read the header and start on the body; a signal sent too early could
  // find the request not yet begun.
  std::this_thread::sleep_for(300ms);
  relay.Signal(SIGTERM);
  ASSERT_TRUE(relay.WaitForLine("msg=\"shutdown signal received\"", 10s));
  std::this_thread::sleep_for(300ms);

  char c;
  // 0 means that the relay closed the connection in order; a reset would give -1.
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0) << "the idle connection was not closed";
  int late = testing::DialLoopback(port_);
  EXPECT_LT(late, 0) << "a new connection was accepted while stopping";
  if (late >= 0) ::close(late);

  ASSERT_TRUE(sendAll(busy, body.substr(10)));
  std::string answer;
  char buf[4096];
  // Reads until the relay closes the connection, so the test also depends on it not being kept
  // open after the answer.
  for (ssize_t n; (n = ::recv(busy, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"name\": \"Late\""), std::string::npos) << answer;
  ::close(idle);
  ::close(busy);
  EXPECT_EQ(relay.Wait(20s), 0);
  EXPECT_TRUE(relay.WaitForLine("msg=\"companion relay stopped\"", 1s));
}

}  // namespace
}  // namespace vistrel
