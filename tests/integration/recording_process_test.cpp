// Local recording through the built binary: a configured camera with a
// "record" object (GStreamer's RTSP server) is recorded into the
// recordings directory; after a kill -9 and a restart the file the crash
// left open is repaired, listed and plays through the playlist.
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

const std::string kToken = "recording-token-0123456789abcdef0123456";

class RecordingProcess : public ::testing::Test {
 protected:
  // Another run may have had the same process id and ended before TearDown, so leftovers under
  // this name are removed before the directory is created.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vistrel-rec-it-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes up to five attempts, because another process can take the free port between the moment
  // it is found and the moment the relay binds it. Each attempt sets port_ anew, so URLs must be
  // built after this returns. Every call uses the same recordings directory, which lets a second
  // relay find what the first one left. After the last attempt it records a test failure and
  // returns null.
  std::unique_ptr<ChildProcess> startRelay(int camPort) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = testing::FreeLoopbackPort();
      std::string path = (dir_ / "relay.json").string();
      // The colour key is there for the test to find again in a log line naming
      // cameras.record.colour.
      std::ofstream(path) << R"({"apiAddr": "127.0.0.1:)" << port_ << R"(", "relayBind": "127.0.0.1",
  "relayPortStart": 0, "discovery": false, "portMapping": false, "reachabilityCheck": false,
  "updateCheck": false, "detect": false, "token": ")"
                          << kToken << R"(", "recordingsDir": ")" << (dir_ / "rec").string() << R"(",
  "cameras": [{"name": "Yard", "host": "127.0.0.1", "port": )"
                          << camPort << R"(, "record": {"rtspUrl": "rtsp://127.0.0.1:)" << camPort
                          << R"(/cam", "audio": true, "colour": "blue"}}]})";
      auto p = std::make_unique<ChildProcess>(testing::RelayBinary(), std::vector<std::string>{"-config", path});
      // The pattern also matches a fatal line, so a relay that fails at startup ends the wait
      // early; the check below tells the two apart.
      auto line = p->WaitForLine("msg=\"control API listening|^fatal: ", 30s);
      if (line && line->rfind("fatal: ", 0) != 0) {
        for (int i = 0; i < 100; ++i) {
          int fd = testing::DialLoopback(port_);
          if (fd >= 0) {
            ::close(fd);
            return p;
          }
          // Wait serves both as the pause between connection tries and as the check for a relay
          // that has exited, so the loop pauses for about five seconds at most.
          if (p->Wait(50ms)) break;
        }
      }
      p->Wait(10s);
    }
    ADD_FAILURE() << "the relay never listened";
    return nullptr;
  }

  // The HTTP status is not looked at; callers judge the body alone. The path goes into the shell
  // command unquoted, so it must hold no character special to the shell.
  std::string get(const std::string& path) {
    return testing::RunShell("curl -s -H 'Authorization: Bearer " + kToken +
                             "' http://127.0.0.1:" + std::to_string(port_) + path)
        .first;
  }

  fs::path dir_;
  int port_ = 0;
};

TEST_F(RecordingProcess, RecordsAConfiguredCameraAndRepairsAfterAKill) {
  if (testing::RunShell("command -v ffmpeg >/dev/null && echo ok").first.empty()) FAIL() << "ffmpeg is missing";
  ChildProcess cam(VISTREL_PYTHON, {std::string(VISTREL_SOURCE_DIR) + "/tools/testcam/rtsp_camera.py", "--codec",
                                    "h264", "--gop", "25", "--audio", "aac"});
  auto listening = cam.WaitForLine("listening on 127\\.0\\.0\\.1:[0-9]+", 30s);
  ASSERT_TRUE(listening) << "the GStreamer test camera did not start; run scripts/install-deps.sh";
  int camPort = std::stoi(listening->substr(listening->rfind(':') + 1));

  // Declared outside the block because the restarted relay is asked for the same id, which must
  // therefore survive a restart.
  std::string id;
  {
    auto relay = startRelay(camPort);
    ASSERT_TRUE(relay);
    auto warned = relay->WaitForLine("key=cameras.record.colour", 1s);
    EXPECT_TRUE(warned);
    std::smatch m;
    std::string cams = get("/api/v1/cameras");
    ASSERT_TRUE(std::regex_search(cams, m, std::regex(R"re("id": ?"([0-9a-f]{12})")re"))) << cams;
    id = m[1];
    // Recording, with at least two complete fragments (two seconds).
    std::string list;
    // Polls up to 200 times, 100 ms apart, until the file still open reports 2000 ms or more. The
    // match refers into list, so list must stay unchanged until m[1] has been read.
    for (int i = 0; i < 200; ++i) {
      list = get("/api/v1/cameras/" + id + "/recordings");
      if (std::regex_search(list, m, std::regex(R"("duration":([0-9]+),"bytes":[0-9]+,"open":true)")) &&
          std::stoi(m[1]) >= 2000) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(std::stoi(m[1]), 2000) << list;
    std::string overview = get("/api/v1/recordings");
    EXPECT_NE(overview.find(R"("name":"Yard","role":"","state":"recording")"), std::string::npos) << overview;
    // SIGKILL cannot be caught, so the relay gets no chance to finish its file.
    relay->Signal(SIGKILL);
    relay->Wait(10s);
  }

  auto relay = startRelay(camPort);
  ASSERT_TRUE(relay);
  // Asked once without polling, so the repaired file must be listed by the time the relay accepts
  // connections.
  std::string list = get("/api/v1/cameras/" + id + "/recordings");
  std::smatch m;
  // The closing brace right after bytes keeps out entries that go on with "open":true, so only a
  // finished file matches.
  ASSERT_TRUE(std::regex_search(list, m, std::regex(R"(\{"start":([0-9]+),"duration":([0-9]+),"bytes":[0-9]+\})")))
      << list;
  EXPECT_GE(std::stoi(m[2]), 2000);
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/cameras/" + id + "/playlist.m3u8";
  // The null output makes ffmpeg read the whole playlist and discard the result. With only errors
  // printed and standard error redirected, empty output means it reported none.
  auto [errors, rc] = testing::RunShell("ffmpeg -hide_banner -v error -headers 'Authorization: Bearer " + kToken +
                                        "\r\n' -i '" + url + "' -f null - 2>&1");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "");
  // A clean stop finishes the file being written.
  relay->Signal(SIGTERM);
  EXPECT_TRUE(relay->Wait(20s));
  EXPECT_EQ(testing::RunShell("find '" + dir_.string() + "/rec' -name '*.part.mp4'").first, "");
}

}  // namespace
}  // namespace vistrel
