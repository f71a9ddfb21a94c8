// The built relay behind the fake rendezvous: its tunnel comes up against a
// certificate it was told to trust, a real client (ffprobe) reads a
// GStreamer camera through a tunnel stream, and the API and recordings are
// served over the inner TLS to a viewer that pinned the relay's key.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fixtures/fake_rendezvous.hpp"
#include "support/child_process.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

// Written into the relay's config, proved by the viewer and searched for in the relay's log, so
// all three have to use this one constant.
const std::string kToken = "tunnel-master-token-0123456789abcdef0123";

// One HTTP exchange on a negotiated stream: the status and the body.
std::pair<int, std::string> get(testing::FakeViewer& v, const std::string& path, const std::string& extra = "") {
  // The "Connection: close" header makes the end of the stream the end of the answer, which is
  // what ReadToEnd needs. It also uses the stream up, so callers open and negotiate a new one per
  // request. Lines in extra must each end in CRLF, or they run into the next header.
  v.Write("GET " + path + " HTTP/1.1\r\nHost: relay\r\n" + extra + "Connection: close\r\n\r\n");
  std::string answer = v.ReadToEnd(10s);
  std::smatch m;
  // Without a status line the result is status 0 and the raw answer, so a failing check can print
  // what arrived instead.
  if (!std::regex_search(answer, m, std::regex("^HTTP/1\\.1 (\\d+) "))) return {0, answer};
  size_t body = answer.find("\r\n\r\n");
  return {std::stoi(m[1]), body == std::string::npos ? "" : answer.substr(body + 4)};
}

class TunnelProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep runs and tests going on at the same time out of each other's
    // directories; remove_all clears what an earlier process with the same pid left.
    dir_ = fs::temp_directory_path() / ("vistrel-tunnel-it-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::optional<std::string>> env() {
    std::map<std::string, std::optional<std::string>> e;
    for (char** p = environ; *p; ++p) {
      std::string kv = *p;
      // rfind with position 0 matches only at the start of the string, so this is a prefix test. A
      // match is entered under its name, the part before '=', with no value.
      if (kv.rfind("BRENVOX_RELAY_", 0) == 0) e[kv.substr(0, kv.find('='))] = std::nullopt;
    }
    e["STATE_DIRECTORY"] = dir_.string();
    return e;
  }

  // Puts extra between the token and the closing brace, so it must be empty or begin with a comma.
  // Each call overwrites the same relay.json.
  std::string writeConfig(const std::string& extra) {
    std::string path = (dir_ / "relay.json").string();
    // The stream is a temporary, destroyed at the semicolon, so the file is flushed and closed
    // before a relay is started on it.
    std::ofstream(path) << R"({"apiAddr": "127.0.0.1:0", "relayBind": "127.0.0.1", "relayPortStart": 0,
  "discovery": false, "portMapping": false, "reachabilityCheck": false, "updateCheck": false, "detect": false,
  "token": ")" << kToken << "\""
                        << extra << "}\n";
    return path;
  }

  fs::path dir_;
};

TEST_F(TunnelProcess, HalfAConfigurationIsNoTunnel) {
  // One case has only the token, the other has everything but the token. Either way the relay must
  // still serve its API and exit with 0.
  for (std::string extra : {R"(, "tunnelToken": "t")", R"(, "tunnelAddr": "127.0.0.1:9", "tunnelId": "r")"}) {
    ChildProcess relay(testing::RelayBinary(), {"-config", writeConfig(extra)}, env());
    ASSERT_TRUE(relay.WaitForLine("msg=\"control API listening", 15s)) << extra;
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(20s), 0);
    int warned = 0;
    for (const auto& l : relay.Lines()) {
      // Adds 1 for each matching line; exactly one warning is expected, so a repeated one fails as
      // well.
      warned += l.find(
                    "level=WARN msg=\"the tunnel is half-configured and therefore off; it needs tunnelAddr, "
                    "tunnelId and tunnelToken\"") != std::string::npos;
      EXPECT_EQ(l.find("tunnel disconnected"), std::string::npos) << l;
    }
    EXPECT_EQ(warned, 1) << extra;
  }
}

TEST_F(TunnelProcess, ServesACameraTheAPIAndRecordingsThroughTheRendezvous) {
  if (testing::RunShell("command -v ffprobe >/dev/null && echo ok").first.empty()) FAIL() << "ffprobe is missing";
  ChildProcess cam(VISTREL_PYTHON, {std::string(VISTREL_SOURCE_DIR) + "/tools/testcam/rtsp_camera.py", "--codec",
                                    "h264", "--gop", "25", "--audio", "aac"});
  auto listening = cam.WaitForLine("listening on 127\\.0\\.0\\.1:[0-9]+", 30s);
  ASSERT_TRUE(listening) << "the GStreamer test camera did not start; run scripts/install-deps.sh";
  int camPort = std::stoi(listening->substr(listening->rfind(':') + 1));
  std::string camTarget = "127.0.0.1:" + std::to_string(camPort);

  testing::FakeRendezvous rv("relay-it", "relay-credential-it");
  // The relay verifies the rendezvous with the system's roots: the fake's
  // certificate is the only one it trusts here.
  std::string trust = (dir_ / "rendezvous.pem").string();
  std::ofstream(trust) << rv.CertPEM();
  auto e = env();
  e["SSL_CERT_FILE"] = trust;
  std::string cfg = writeConfig(R"(, "tlsSelfSigned": true, "tunnelAddr": ")" + rv.Addr() +
                                R"(", "tunnelId": "relay-it", "tunnelToken": "relay-credential-it",
  "tunnelPlaintext": false, "recordingsDir": ")" +
                                (dir_ / "rec").string() + R"(",
  "cameras": [{"name": "Yard", "host": "127.0.0.1", "port": )" +
                                std::to_string(camPort) + R"(, "record": {"rtspUrl": "rtsp://)" + camTarget +
                                R"(/cam", "audio": true}}])");
  // Declared after the camera and the rendezvous, so it is destroyed before them when an assertion
  // leaves the test early.
  ChildProcess relay(testing::RelayBinary(), {"-config", cfg}, e);
  auto own = relay.WaitForLine("msg=\"using this relay's own certificate\"", 15s);
  ASSERT_TRUE(own);
  std::smatch m;
  // The quote is optional in the pattern, and the group starts after "sha256/". m only points into
  // the log line, so the fingerprint is copied out before m is used again.
  ASSERT_TRUE(std::regex_search(*own, m, std::regex("fingerprint=\"?sha256/([A-Za-z0-9+/=]+)")));
  std::string fingerprint = m[1];
  auto up = relay.WaitForLine("msg=\"tunnel up\"", 15s);
  ASSERT_TRUE(up) << "the tunnel did not come up";
  EXPECT_NE(up->find("rendezvous=" + rv.Addr() + " relay=relay-it"), std::string::npos) << *up;

  // The viewer the app would be: the relay's key is the one it pinned, and
  // it proves the master token.
  testing::ViewerOptions master{.token = kToken, .pinnedFingerprint = fingerprint};
  auto api = rv.Open("relay:api");
  ASSERT_TRUE(api);
  ASSERT_EQ(api->Negotiate(master), "{\"ok\":true}");
  auto [status, cameras] = get(*api, "/api/v1/cameras");
  EXPECT_EQ(status, 200) << cameras;
  EXPECT_NE(cameras.find("\"name\": \"Yard\""), std::string::npos) << cameras;

  auto stranger = rv.Open("relay:api");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->Negotiate({.token = "not-a-token", .checkProof = false}), "{\"ok\":false,\"error\":\"token\"}");
  auto plain = rv.Open("relay:api");
  ASSERT_TRUE(plain);
  // HTTP sent without negotiating first must get the stream closed, unlike the wrong token above,
  // which is told its error.
  plain->Write("GET /api/healthz HTTP/1.1\r\nHost: relay\r\n\r\n");
  EXPECT_TRUE(plain->WaitClosed(5s));
  EXPECT_FALSE(rv.Open("127.0.0.1:9", 500ms)) << "not a camera of this relay";

  // ffprobe reads the camera through a tunnel stream.
  auto live = rv.Open(camTarget);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->Negotiate(master), "{\"ok\":true}");
  int port = live->Expose();
  // The stream is already negotiated, so ffprobe can speak plain RTSP to the local port. TCP
  // transport keeps the media on that one connection, and 2>&1 puts ffprobe's errors into the
  // failure message.
  auto [streams, rc] = testing::RunShell(
      "timeout 30 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 "
      "rtsp://127.0.0.1:" +
      std::to_string(port) + "/cam 2>&1");
  EXPECT_EQ(rc, 0) << streams;
  EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

  // Recordings: the list once two seconds are written, the playlist, and a
  // byte range of the file it names.
  std::string list;
  // Up to 200 tries with 100 ms pauses, at least 20 s in all. list lives outside the loop because
  // m points into it and is read after the loop.
  for (int i = 0; i < 200; ++i) {
    auto meta = rv.Open("meta+" + camTarget);
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta->Negotiate(master), "{\"ok\":true}");
    auto [st, body] = get(*meta, "/recordings");
    list = body;
    if (st == 200 && std::regex_search(list, m, std::regex(R"("duration":([0-9]+))")) && std::stoi(m[1]) >= 2000) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(std::stoi(m[1]), 2000) << list;
  auto rec = rv.Open("rec+" + camTarget);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Negotiate(master), "{\"ok\":true}");
  auto [pst, playlist] = get(*rec, "/playlist.m3u8");
  ASSERT_EQ(pst, 200) << playlist;
  ASSERT_TRUE(std::regex_search(playlist, m, std::regex(R"((segments/[0-9]+\.mp4))"))) << playlist;
  std::string segment = m[1];
  auto part = rv.Open("rec+" + camTarget);
  ASSERT_TRUE(part);
  ASSERT_EQ(part->Negotiate(master), "{\"ok\":true}");
  // An MP4 box starts with a four-byte size and then its four-byte type. Range ends are inclusive,
  // so 4-7 is exactly the type, and 206 shows that the range was honoured.
  auto [rst, bytes] = get(*part, "/" + segment, "Range: bytes=4-7\r\n");
  EXPECT_EQ(rst, 206);
  EXPECT_EQ(bytes, "ftyp") << "the type of the file's first box";

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(30s), 0);
  // The message is evaluated only when the check fails, so [0] is not reached on an empty list.
  EXPECT_TRUE(rv.Violations().empty()) << rv.Violations()[0];
  // Read after the relay has exited, so lines logged during shutdown are searched for both secrets
  // too.
  for (const auto& l : relay.Lines()) {
    EXPECT_EQ(l.find("relay-credential-it"), std::string::npos) << l;
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace vistrel
