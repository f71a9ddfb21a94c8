// The recording tool killed at random moments while it records a real
// camera: the next start repairs every file, each decodes cleanly, and a
// crash costs at most the group of pictures being written.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "media/media_tools.hpp"
#include "support/child_process.hpp"
#include "writer_fixture.hpp"

namespace vistrel::record {
namespace {

using namespace std::chrono_literals;
using namespace vistrel::record::testing;
namespace tt = vistrel::media::testtools;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Crash, KilledRecordingsAreRepairedAndLoseAtMostOneGroupOfPictures) {
  REQUIRE_FFMPEG();
  REQUIRE_GSTREAMER();
  const std::string tool = std::string(VISTREL_BIN_DIR) + "/vistrel-record";
  ASSERT_TRUE(fs::exists(tool)) << tool << " is not built";
  tt::GstCamera cam({"--codec", "h264", "--audio", "aac", "--gop", "25"});  // a keyframe a second
  ASSERT_TRUE(cam.Up());
  std::string dir = TempDir("crash");
  ASSERT_FALSE(dir.empty());
  const std::vector<std::string> args = {"-dir", dir, "-audio", "-file-length", "2s", "cam=" + cam.URL()};

  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> after(0, 2500);
  // Some of this run on disk: a file it began that holds a fragment.
  int64_t began = 0;
  auto writing = [&] {
    for (const auto& p : FilesUnder(dir, ".part.mp4")) {
      auto start = ParseOpenName(fs::path(p).filename().string());
      std::error_code ec;
      if (start && *start >= began && fs::file_size(p, ec) > 16384) return true;
    }
    return false;
  };
  std::vector<int64_t> kills;
  for (int round = 0; round < 4; ++round) {
    began = wallMs();
    vistrel::testing::ChildProcess rec(tool, args);
    for (auto until = std::chrono::steady_clock::now() + 15s; !writing() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(writing()) << "nothing written in round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(after(rng)));
    kills.push_back(wallMs());
    rec.Signal(SIGKILL);
    ASSERT_TRUE(rec.Wait(10s));
  }
  // The next start repairs what the last one left.
  {
    vistrel::testing::ChildProcess rec(tool, args);
    rec.WaitForLine("recordings: (repaired|removed) a file left open", 10s);
    rec.Signal(SIGINT);
    auto status = rec.Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
  }

  EXPECT_TRUE(FilesUnder(dir, ".part.mp4").empty());
  std::vector<FinishedFileName> files;
  for (const auto& path : FilesUnder(dir, ".mp4")) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tt::DecodeErrors(path), "");
    auto name = ParseFinishedName(fs::path(path).filename().string());
    ASSERT_TRUE(name);
    files.push_back(*name);
  }
  // What was written before each kill reaches to within a group of
  // pictures (and the audio it waits for) of the kill.
  for (int64_t kill : kills) {
    int64_t end = 0;
    for (const auto& f : files) {
      if (f.startMs < kill) end = std::max(end, f.startMs + f.durMs);
    }
    EXPECT_LE(kill - end, 1500) << "killed at " << kill << ", recorded up to " << end;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vistrel::record
