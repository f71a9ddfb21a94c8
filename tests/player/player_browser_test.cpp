// The player page in a real browser: headless Chromium, driven by
// playwright-core (tests/player/play.mjs), opens the status page, follows
// a camera's link and plays its recordings. Once against the API server
// alone, with the recordings routes a stub over real fMP4 files made by
// ffmpeg (the file being written grows with the clock); once against the
// built relay recording GStreamer's test camera.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.hpp"
#include "core/tasks.hpp"
#include "net/fixture.hpp"
#include "player/recordings_stub.hpp"
#include "relay/manager.hpp"
#include "support/child_process.hpp"
#include "support/loopback_server.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "player-test-token-0123456789abcdef";

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(start, end - start)) / name;
    if (!p.parent_path().empty() && ::access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return {};
}

// Runs a program to its end; its standard error when it fails.
std::string run(const std::string& program, const std::vector<std::string>& args) {
  testing::ChildProcess p(program, args);
  auto status = p.Wait(120s);
  if (status && *status == 0) return {};
  std::string out = program + " failed:";
  for (const auto& l : p.Lines()) out += "\n" + l;
  return out;
}

// Why the browser cannot run here, or empty.
std::string browserMissing(const std::string& node) {
  if (node.empty() || !fs::exists("/usr/bin/chromium") ||
      !fs::exists(std::string(VISTREL_SOURCE_DIR) + "/node_modules/playwright-core/package.json")) {
    return "the browser tests need node, /usr/bin/chromium and node_modules/playwright-core; "
           "scripts/install-deps.sh installs them";
  }
  return {};
}

// Runs play.mjs against the relay at base; its report, and its exit status.
std::pair<std::string, std::optional<int>> playInBrowser(const std::string& node, const std::string& base,
                                                         const std::string& token, const std::string& camera,
                                                         const std::string& name) {
  const std::string src = VISTREL_SOURCE_DIR;
  testing::ChildProcess browser(node, {src + "/tests/player/play.mjs", base, token, camera, name}, {}, src);
  auto status = browser.Wait(150s);
  std::string out;
  for (const auto& l : browser.Lines()) out += l + "\n";
  std::cerr << out;
  return {out, status};
}

std::string makeTempDir() {
  char tmpl[] = "/tmp/vistrel-player-XXXXXX";
  return ::mkdtemp(tmpl) ? tmpl : "";
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PlayerBrowser, PlaysARangeAndFollowsTheLiveEdge) {
  const std::string node = findProgram("node"), ffmpeg = findProgram("ffmpeg");
  if (auto missing = browserMissing(node); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is missing: run scripts/install-deps.sh";
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  // An H.264 + AAC clip with a key frame every 2 s, then two recordings cut
  // from it without re-encoding, one fragment per key frame.
  const std::string clip = dir + "/clip.mp4", done = dir + "/done.mp4", open = dir + "/open.mp4";
  ASSERT_EQ(run(ffmpeg, {"-v",
                         "error",
                         "-f",
                         "lavfi",
                         "-i",
                         "testsrc2=size=320x180:rate=25",
                         "-f",
                         "lavfi",
                         "-i",
                         "sine=frequency=440:sample_rate=48000",
                         "-t",
                         "80",
                         "-c:v",
                         "libx264",
                         "-preset",
                         "veryfast",
                         "-pix_fmt",
                         "yuv420p",
                         "-g",
                         "50",
                         "-keyint_min",
                         "50",
                         "-sc_threshold",
                         "0",
                         "-c:a",
                         "aac",
                         "-b:a",
                         "64k",
                         clip}),
            "");
  const std::vector<std::string> fragmented = {"-c", "copy", "-movflags", "frag_keyframe+empty_moov+default_base_moof"};
  std::vector<std::string> args = {"-v", "error", "-i", clip, "-t", "20"};
  args.insert(args.end(), fragmented.begin(), fragmented.end());
  args.push_back(done);
  ASSERT_EQ(run(ffmpeg, args), "");
  args = {"-v", "error", "-i", clip};
  args.insert(args.end(), fragmented.begin(), fragmented.end());
  args.push_back(open);
  ASSERT_EQ(run(ffmpeg, args), "");

  testing::LogLines logs;
  core::IoThreads io{2};
  relay::Options ro;
  ro.log = logs.Logger();
  ro.bindHost = "127.0.0.1";
  ro.executor = io.Executor();
  auto registry = std::make_shared<relay::Manager>(ro);
  auto cam = registry->RegisterManual("Porch", "127.0.0.1", 554);
  ASSERT_TRUE(cam) << cam.error().Text();
  api::Options o;
  o.log = logs.Logger();
  o.registry = std::make_shared<api::RegistryOf<relay::Manager>>(registry);
  o.token = kToken;
  o.version = "test";
  api::Server api(o);

  // The open file has been written for 16 s; the finished one ended 10 s
  // before it began, so the playlist has a discontinuity between them.
  testing::RecordingsStub stub(cam->ID, "Porch");
  const int64_t openStart = nowMs() - 16'000;
  ASSERT_TRUE(stub.Add(done, openStart - 30'000, false));
  ASSERT_TRUE(stub.Add(open, openStart, true));
  stub.Register(api.Routes());

  net::ServerOptions so;
  so.handler = api.Handler();
  so.log = logs.Logger();
  {
    testing::TestServer http(so);
    const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
    auto [report, status] = playInBrowser(node, base, kToken, cam->ID, "Porch");
    EXPECT_EQ(status, 0) << report;
  }
  registry->Shutdown();
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << "the token reached the log: " << l;
  fs::remove_all(dir);
}

// The built relay recording one configured camera.
struct Relay {
  std::unique_ptr<testing::ChildProcess> process;
  int port = 0;

  // Starts it and waits until its API listens; a port chosen free can be
  // taken by a test running in parallel, then another one is tried.
  bool Start(const std::string& dir, int camPort) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = testing::FreeLoopbackPort();
      std::string path = dir + "/relay.json";
      std::ofstream(path) << R"({"apiAddr": "127.0.0.1:)" << port << R"(", "relayBind": "127.0.0.1",
  "relayPortStart": 0, "discovery": false, "portMapping": false, "reachabilityCheck": false,
  "updateCheck": false, "detect": false, "token": ")"
                          << kToken << R"(", "recordingsDir": ")" << dir << R"(/rec",
  "cameras": [{"name": "Yard", "host": "127.0.0.1", "port": )"
                          << camPort << R"(, "record": {"rtspUrl": "rtsp://127.0.0.1:)" << camPort
                          << R"(/cam", "audio": true}}]})";
      process =
          std::make_unique<testing::ChildProcess>(testing::RelayBinary(), std::vector<std::string>{"-config", path});
      auto line = process->WaitForLine("msg=\"control API listening|^fatal: ", 30s);
      if (line && line->rfind("fatal: ", 0) != 0) {
        for (int i = 0; i < 100; ++i) {
          if (int fd = testing::DialLoopback(port); fd >= 0) {
            ::close(fd);
            return true;
          }
          if (process->Wait(50ms)) break;
        }
      }
      process->Wait(10s);
    }
    return false;
  }

  bool Stop() {
    process->Signal(SIGTERM);
    return process->Wait(20s) == 0;
  }

  std::string Get(const std::string& path) const {
    return testing::RunShell("curl -s -H 'Authorization: Bearer " + kToken +
                             "' http://127.0.0.1:" + std::to_string(port) + path)
        .first;
  }

  // Waits until the camera's file being written holds at least ms of video.
  bool Recorded(const std::string& id, int ms) const {
    std::regex open(R"("duration":([0-9]+),"bytes":[0-9]+,"open":true)");
    for (int i = 0; i < 300; ++i) {
      std::smatch m;
      std::string list = Get("/api/v1/cameras/" + id + "/recordings");
      if (std::regex_search(list, m, open) && std::stoi(m[1]) >= ms) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// The real recorder and playback routes: a file finished by a restart, and
// the file being written after it.
TEST(PlayerBrowser, PlaysTheRecordingsOfTheBuiltRelay) {
  const std::string node = findProgram("node");
  if (auto missing = browserMissing(node); !missing.empty()) GTEST_SKIP() << missing;
  const std::string dir = makeTempDir();
  ASSERT_FALSE(dir.empty());
  testing::ChildProcess cam(VISTREL_PYTHON, {std::string(VISTREL_SOURCE_DIR) + "/tools/testcam/rtsp_camera.py",
                                             "--codec", "h264", "--gop", "25", "--audio", "aac"});
  auto listening = cam.WaitForLine("listening on 127\\.0\\.0\\.1:[0-9]+", 30s);
  ASSERT_TRUE(listening) << "the GStreamer test camera did not start; run scripts/install-deps.sh";
  int camPort = std::stoi(listening->substr(listening->rfind(':') + 1));

  Relay relay;
  ASSERT_TRUE(relay.Start(dir, camPort)) << "the relay never listened";
  std::smatch m;
  std::string cams = relay.Get("/api/v1/cameras");
  ASSERT_TRUE(std::regex_search(cams, m, std::regex(R"re("id": ?"([0-9a-f]{12})")re"))) << cams;
  const std::string id = m[1];
  ASSERT_TRUE(relay.Recorded(id, 6000));
  ASSERT_TRUE(relay.Stop());
  ASSERT_TRUE(relay.Start(dir, camPort)) << "the relay never listened again";
  ASSERT_TRUE(relay.Recorded(id, 5000));

  auto [report, status] = playInBrowser(node, "http://127.0.0.1:" + std::to_string(relay.port), kToken, id, "Yard");
  EXPECT_EQ(status, 0) << report;
  EXPECT_TRUE(relay.Stop());
  for (const auto& l : relay.process->Lines()) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << "the token reached the log: " << l;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vistrel
