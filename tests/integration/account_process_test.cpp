// The relay binary against the fake cloud: the account's cameras and tokens
// across reads, the refresh route with every outcome and its log line, ten
// refreshes sharing one read, quiet periodic reads, and the vault with the
// service's real Argon2id parameters.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "fixtures/fake_cloud.hpp"
#include "support/child_process.hpp"
#include "support/loopback_server.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CloudRefusal;

// Checks the relay from outside. Each test gives the fake cloud a roster or a vault, runs the
// relay as a child process on a configuration file written for that test, then looks at curl
// answers, log lines and the cloud's request counts. start() chooses the port that config() writes
// into the file and http() later calls, so it has to run before a request is made. The fixture's
// key pair joins the two sides: the cloud gets the public half, and roster configurations carry
// the private half. Each test ends with SIGTERM and expects exit status 0.
const std::string kToken = "master-token-0123456789abcdef0123456789";
const std::string kCredential = "relay-credential-0123456789";

// A status of 0 means that no HTTP answer came: curl prints 000 then, and output without a newline
// leaves the defaults.
struct Reply {
  int status = 0;
  std::string body;
};

class AccountProcess : public ::testing::Test {
 protected:
  AccountProcess() : key_(roster::NewKey().value()), cloud_(cloudOptions(key_)) {}
  static testing::FakeCloudOptions cloudOptions(const roster::KeyPair& k) {
    testing::FakeCloudOptions o;
    o.rosterPublicKey = k.publicKey;
    o.slowDelay = 20s;  // past the refresh route's 15 s
    return o;           // the vault's parameters stay the service's real ones
  }
  void SetUp() override {
    // The pid and the test name keep tests that run in parallel out of each other's directory;
    // what an earlier process with the same pid left is removed first.
    dir_ = fs::temp_directory_path() / ("vistrel-account-it-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The account argument is pasted in as raw JSON members, without a comma before or after. port_
  // must be set already.
  std::string config(const std::string& account) {
    std::string path = (dir_ / "relay.json").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a relay is told to read it.
    std::ofstream(path) << R"({"apiAddr": "127.0.0.1:)" << port_ << R"(", "relayBind": "127.0.0.1",
  "relayPortStart": 0, "discovery": false, "portMapping": false, "reachabilityCheck": false,
  "updateCheck": false, "detect": false, "logLevel": "info", "token": ")"
                        << kToken << R"(", "cloudUrl": ")" << cloud_.URL() << "\", " << account
                        << R"(, "cameras": [{"name": "configured", "host": "127.0.0.1", "port": 9}]})"
                        << "\n";
    return path;
  }
  // The default of one hour keeps periodic reads out of a test's run time, so a test that counts
  // requests sees only those it caused.
  std::string rosterAccount(const std::string& interval = "1h") {
    return R"("rosterKey": ")" + key_.privateKey + R"(", "tunnelId": "relay-a", "tunnelToken": ")" + kCredential +
           R"(", "vaultInterval": ")" + interval + "\"";
  }

  // Starts the relay and waits until its API listens.
  std::unique_ptr<ChildProcess> start(const std::string& account) {
    // A port found free can be taken by another process before the relay binds it, so each attempt
    // picks a new port and writes the configuration again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testing::FreeLoopbackPort();
      std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", cloud_.CAFile()}};
      for (char** v = environ; *v; ++v) {
        std::string kv = *v;
        // Variables of the relay's own prefix in the tester's environment are entered without a
        // value. The name ends at the first '=', so BRENVOX_RELAY_A=b=c gives the key
        // BRENVOX_RELAY_A.
        if (kv.rfind("BRENVOX_RELAY_", 0) == 0) env[kv.substr(0, kv.find('='))] = std::nullopt;
      }
      auto p = std::make_unique<ChildProcess>(testing::RelayBinary(),
                                              std::vector<std::string>{"-config", config(account)}, env);
      // The second alternative ends the wait as soon as a start fails, instead of after the full
      // 90 s.
      auto line = p->WaitForLine("msg=\"control API listening|^fatal: ", 90s);
      if (line && line->rfind("fatal: ", 0) != 0) {
        // The log line alone doesn't prove that the port is open, so it is dialled up to 100
        // times. Wait(50ms) is both the pause between tries and the check for a relay that has
        // exited, which leads to the next attempt.
        for (int i = 0; i < 100; ++i) {
          int fd = testing::DialLoopback(port_);
          if (fd >= 0) {
            ::close(fd);
            return p;
          }
          if (p->Wait(50ms)) break;
        }
      }
      p->Wait(10s);
    }
    // ADD_FAILURE doesn't stop the test, so callers must assert the returned pointer before using
    // it.
    ADD_FAILURE() << "the relay never listened";
    return nullptr;
  }

  // The arguments become part of a shell command, so they must be free of quotes and other
  // characters the shell treats specially.
  Reply http(const std::string& method, const std::string& path, const std::string& token) {
    // -w puts the status code on a line of its own after the body. The limit of 40 s outlasts both
    // the refresh route's 15 s and the slow cloud's 20 s.
    std::string cmd = "curl -s --max-time 40 -X " + method + " -w '\\n%{http_code}' -H 'Authorization: Bearer " +
                      token + "' http://127.0.0.1:" + std::to_string(port_) + path;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    // Cutting at the last newline keeps newlines inside the body: "{}\n\n200" gives status 200 and
    // the body "{}\n".
    auto nl = out.rfind('\n');
    Reply r;
    if (nl == std::string::npos) return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    return r;
  }
  Reply refresh(const std::string& token = kToken) { return http("POST", "/api/v1/roster/refresh", token); }
  std::string cameras(const std::string& token = kToken) { return http("GET", "/api/v1/cameras", token).body; }

  static roster::Camera camera(const std::string& name, int port, const std::string& id, const std::string& site) {
    return {.name = name, .host = "127.0.0.1", .port = port, .id = id, .site = site};
  }

  // Must stay declared before cloud_: members are built in this order, and cloud_ takes its
  // options from the finished key.
  roster::KeyPair key_;
  testing::FakeCloud cloud_;
  fs::path dir_;
  int port_ = 0;
};

TEST_F(AccountProcess, CamerasAndTokensFollowTheRosterAcrossReads) {
  roster::Data d;
  d.apiToken = "account-token-0123456789";
  d.siteTokens = {{"home", "home-site-token-0123456789"}};
  // Only "home" has a token, so the Shed's site "shop" has none. The third camera has the host and
  // port of the one in the configuration, to show later that dropping it from the roster leaves
  // the configured one in place.
  d.cameras = {camera("Porch", 10554, "porch", "home"), camera("Shed", 10555, "shed", "shop"),
               camera("Configured again", 9, "cfg", "")};
  cloud_.PublishRoster(d, 1767225600000);  // 2026-01-01T00:00:00Z
  auto relay = start(rosterAccount());
  ASSERT_TRUE(relay);
  // The first read came before the API served.
  auto read = relay->WaitForLine("msg=\"camera list read from the account\"", 1s);
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("cameras=3 via=roster accountToken=true"), std::string::npos) << *read;
  // The loop keeps the last match of each line. If the listening line were absent, listenAt would
  // stay 0 and the comparison below would fail, since no index is less than 0.
  size_t readAt = 0, listenAt = 0;
  for (size_t i = 0; i < relay->Lines().size(); ++i) {
    if (relay->Lines()[i].find("camera list read from the account") != std::string::npos) readAt = i;
    if (relay->Lines()[i].find("control API listening") != std::string::npos) listenAt = i;
  }
  EXPECT_LT(readAt, listenAt);

  std::string all = cameras();
  EXPECT_NE(all.find("\"Porch\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"Shed\""), std::string::npos);
  // The comma closes the number, so a port such as 90 doesn't match.
  EXPECT_NE(all.find("\"port\": 9,"), std::string::npos);
  EXPECT_EQ(http("GET", "/api/v1/cameras", "account-token-0123456789").status, 200);
  std::string home = cameras("home-site-token-0123456789");
  EXPECT_NE(home.find("\"Porch\""), std::string::npos) << home;
  EXPECT_EQ(home.find("\"Shed\""), std::string::npos) << home;
  // A known token without the right to refresh gets 403. Once the roster no longer lists it, the
  // same token gets 401 below.
  EXPECT_EQ(refresh("home-site-token-0123456789").status, 403);

  // The next roster drops the shed, the configured camera and the site.
  d.cameras = {camera("Porch", 10554, "porch", "home")};
  d.siteTokens.clear();
  // One second (1000 ms) after the first roster, which is the 00:00:01Z expected in the answer's
  // updatedAt.
  cloud_.PublishRoster(d, 1767225601000);
  // A 200 comes after the read is done, so the camera list can be checked at once, without
  // polling.
  auto r = refresh();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("\"read\": true"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"updatedAt\": \"2026-01-01T00:00:01Z\""), std::string::npos) << r.body;
  all = cameras();
  EXPECT_NE(all.find("\"Porch\""), std::string::npos) << all;
  EXPECT_EQ(all.find("\"Shed\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"port\": 9,"), std::string::npos) << "the configuration's camera stays: " << all;
  EXPECT_TRUE(relay->WaitForLine("msg=\"camera no longer in the account's list for this machine, removed\"", 1s));
  EXPECT_EQ(http("GET", "/api/v1/cameras", "home-site-token-0123456789").status, 401);
  EXPECT_TRUE(relay->WaitForLine("msg=\"roster read on request\" outcome=read requests=1 took=", 1s));
  EXPECT_TRUE(cloud_.Violations().empty());
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(30s), 0);
}

TEST_F(AccountProcess, TenConcurrentRefreshesShareOneRead) {
  cloud_.PublishRoster(roster::Data{}, 1);
  auto relay = start(rosterAccount());
  ASSERT_TRUE(relay);
  ASSERT_EQ(refresh().status, 200);
  // The next read waits out the gap after that one, so all ten join it.
  int before = cloud_.Requests("/api/v1/relay/roster");
  std::vector<std::future<Reply>> ten;
  // The async policy gives each request its own thread. The default policy may put a call off
  // until get(), which would send the requests one after another.
  for (int i = 0; i < 10; ++i) ten.push_back(std::async(std::launch::async, [this] { return refresh(); }));
  for (auto& f : ten) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(cloud_.Requests("/api/v1/relay/roster"), before + 1);
  // The space after 10 keeps a larger number such as 100 from matching.
  EXPECT_TRUE(relay->WaitForLine("msg=\"roster read on request\" outcome=read requests=10 ", 1s));
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(30s), 0);
}

TEST_F(AccountProcess, EveryRefusalHasItsStatusAndLogLine) {
  cloud_.PublishRoster(roster::Data{}, 1);
  auto relay = start(rosterAccount());
  ASSERT_TRUE(relay);
  struct Case {
    CloudRefusal refusal;
    int status;
    // Text expected in a log line written after the refresh; empty means that no line is checked.
    std::string line;
  } cases[] = {
      {CloudRefusal::NotFound, 502, "level=INFO msg=\"no camera list has been published for this machine yet\""},
      {CloudRefusal::Unauthorized, 502, "level=ERROR msg=\"this machine's credential was refused"},
      {CloudRefusal::Forbidden, 502, "level=ERROR msg=\"this machine's credential was refused"},
      {CloudRefusal::OtherKey, 502, "err=\"roster: this key does not open it\""},
      {CloudRefusal::Truncated, 502,
       "level=ERROR msg=\"the published camera list is not sealed to this machine's key\""},
      {CloudRefusal::ServerError, 502, "500 Internal Server Error: upstream exploded"},
      {CloudRefusal::Oversized, 502, "the answer is longer than 1048576 bytes"},
      {CloudRefusal::Slow, 202, ""},
  };
  // Slow has to stay last: its read still runs after the 202, and a refresh sent then could join
  // it instead of meeting the next refusal.
  for (const auto& c : cases) {
    cloud_.SetRefusal(c.refusal);
    // Taken before the refresh. Unauthorized and Forbidden expect the same text, so without this
    // mark the second could pass on the first one's line.
    size_t seen = relay->Lines().size();
    auto r = refresh();
    EXPECT_EQ(r.status, c.status) << c.line << ": " << r.body;
    if (c.status == 202) {
      EXPECT_NE(r.body.find("\"pending\": true"), std::string::npos) << r.body;  // the read goes on
    }
    if (c.status == 502) {
      EXPECT_NE(r.body.find("\"error\": \"roster_unavailable\""), std::string::npos) << r.body;
    }
    if (!c.line.empty()) {
      // The line must be a new one: the same text may stand above already.
      bool fresh = false;
      // Up to 40 rounds of 50 ms, about 2 s, because the line may reach the test after the HTTP
      // answer does.
      for (int i = 0; i < 40 && !fresh; ++i) {
        relay->WaitForLine("^$never", 50ms);  // takes in what the relay wrote meanwhile
        for (size_t k = seen; k < relay->Lines().size(); ++k)
          fresh |= relay->Lines()[k].find(c.line) != std::string::npos;
      }
      EXPECT_TRUE(fresh) << c.line;
    }
  }
  cloud_.SetRefusal(CloudRefusal::None);
  relay->Signal(SIGTERM);
  // Longer than in the other tests, since the slow read may still be waiting for its answer.
  EXPECT_EQ(relay->Wait(40s), 0);
}

TEST_F(AccountProcess, AnUnchangedPeriodicReadIsQuiet) {
  roster::Data d;
  d.cameras = {camera("Porch", 10554, "porch", "")};
  cloud_.PublishRoster(d, 1);
  auto relay = start(rosterAccount("1s"));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->WaitForLine("msg=\"control API listening\"", 1s));
  int before = cloud_.Requests("/api/v1/relay/roster");
  // From here on each new line is a failure, so the start-up lines must have been taken in before
  // this count.
  size_t lines = relay->Lines().size();
  // Waits at most 10 s (100 times 100 ms) for three more periodic reads; the check below tells
  // success from running out of time.
  for (int i = 0; i < 100 && cloud_.Requests("/api/v1/relay/roster") < before + 3; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(cloud_.Requests("/api/v1/relay/roster"), before + 3);
  relay->WaitForLine("never written", 200ms);  // reads what was written meanwhile
  for (size_t i = lines; i < relay->Lines().size(); ++i) ADD_FAILURE() << "logged: " << relay->Lines()[i];
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(30s), 0);
}

TEST_F(AccountProcess, TheVaultWithTheServicesRealKeyDerivation) {
  // The vault entry has no port of its own: the 10600 expected below comes from its rtspUri.
  cloud_.SetVault(R"({"schema":1,"cameras":[{"id":"v1","name":"Vault garage","host":"127.0.0.1",
                      "rtspUri":"rtsp://127.0.0.1:10600/main"}]})");
  auto relay = start(R"("vaultEmail": "owner@example.test", "vaultPassphrase": "correct horse battery staple")");
  ASSERT_TRUE(relay);
  auto line = relay->WaitForLine("msg=\"camera list read from the account\"", 1s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("cameras=1 account=owner@example.test via=vault"), std::string::npos) << *line;
  std::string all = cameras();
  EXPECT_NE(all.find("\"Vault garage\""), std::string::npos) << all;
  EXPECT_NE(all.find("\"port\": 10600"), std::string::npos) << all;
  auto r = refresh();
  // This configuration has a vault but no roster key, so the refresh route has nothing to read and
  // answers with a conflict.
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("\"error\": \"no_roster\""), std::string::npos) << r.body;
  EXPECT_TRUE(cloud_.Violations().empty());
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(30s), 0);
}

}  // namespace
}  // namespace vistrel
