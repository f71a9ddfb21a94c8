// The player page in a real browser: headless Chromium, driven by
// playwright-core (tests/player/play.mjs), opens the status page, follows
// a camera's link and plays its recordings through the API server. The
// recordings routes are a stub over real fMP4 files made by ffmpeg; the
// file being written grows with the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "core/tasks.hpp"
#include "net/fixture.hpp"
#include "player/recordings_stub.hpp"
#include "relay/manager.hpp"
#include "support/child_process.hpp"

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

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PlayerBrowser, PlaysARangeAndFollowsTheLiveEdge) {
  const std::string src = VISTREL_SOURCE_DIR;
  const std::string node = findProgram("node"), ffmpeg = findProgram("ffmpeg");
  const std::string chromium = "/usr/bin/chromium";
  if (node.empty() || ffmpeg.empty() || !fs::exists(chromium) ||
      !fs::exists(src + "/node_modules/playwright-core/package.json")) {
    GTEST_SKIP() << "the browser test needs node, ffmpeg, " << chromium
                 << " and node_modules/playwright-core; scripts/install-deps.sh installs them";
  }

  char tmpl[] = "/tmp/vistrel-player-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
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
    testing::ChildProcess browser(node, {src + "/tests/player/play.mjs", base, kToken, cam->ID}, {}, src);
    auto status = browser.Wait(150s);
    std::string out;
    for (const auto& l : browser.Lines()) out += l + "\n";
    EXPECT_EQ(status, 0) << out;
    std::cerr << out;
  }
  registry->Shutdown();
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << "the token reached the log: " << l;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vistrel
