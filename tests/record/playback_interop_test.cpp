// Real players on the playback routes: an H.264 clip made by ffmpeg is
// recorded by the writer (two finished files and one being written) and
// served on loopback; ffmpeg plays the playlist and curl fetches ranges.
#include <gtest/gtest.h>

#include <filesystem>

#include "media/media_tools.hpp"
#include "playback_fixture.hpp"
#include "record/playlist.hpp"

namespace vistrel::record {
namespace {

using namespace vistrel::record::testing;
namespace tt = vistrel::media::testtools;

constexpr int64_t W0 = 1714557600000;
constexpr int kFrames = 150;  // 6 s at 25 fps, a keyframe every second

// The clip's pictures: a new one at every slice that starts a picture;
// parameter sets and SEI go with the picture after them.
std::vector<media::AccessUnit> pictures(const std::string& annexB) {
  auto bytes = tt::ReadFile(annexB);
  media::AccessUnit nalus;
  EXPECT_TRUE(media::SplitAnnexB(bytes, nalus));
  std::vector<media::AccessUnit> out;
  std::vector<media::ByteView> before;
  for (media::ByteView n : nalus) {
    if (n.size() < 2) continue;
    int type = n[0] & 0x1f;
    if (type < 1 || type > 5) {
      if (type != 9) before.push_back(n);
      continue;
    }
    if ((n[1] & 0x80) != 0 || out.empty()) {  // first_mb_in_slice is 0
      out.emplace_back();
      for (auto b : before) out.back().Append(b);
      before.clear();
    }
    out.back().Append(n);
  }
  return out;
}

class PlaybackInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FFMPEG();
    dir_ = TempDir("playback-interop");
    ASSERT_FALSE(dir_.empty());
    tt::MakeClip(dir_ + "/clip.h264", "-c:v libx264 -preset ultrafast -g 25 -bf 0", false, kFrames / 25, "h264");
    pics_ = pictures(dir_ + "/clip.h264");
    ASSERT_EQ(pics_.size(), size_t(kFrames));
    store_ = std::make_unique<Store>(StoreOptions{dir_ + "/rec", logs_.Logger()});
  }
  void TearDown() override {
    open_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void record(Recorder& r, int64_t wall0, int frames) {
    for (int i = 0; i < frames; ++i) r.Picture(pics_[size_t(i)], int64_t(i) * 3600, wall0);
  }

  std::string dir_;
  LogCapture logs_;
  std::vector<media::AccessUnit> pics_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Recorder> open_;
};

TEST_F(PlaybackInterop, FFmpegPlaysFinishedAndGrowingFilesAndRangesMatchTheDisk) {
  // Two files 1.5 s apart, then a reconnection 10 s later into a file
  // still being written: five of its six groups are complete.
  const int64_t w1 = W0 + 6000 + 1500, w2 = w1 + 6000 + 10000;
  {
    Recorder a(*store_, "cam", logs_.Logger());
    record(a, W0, kFrames);
  }
  {
    Recorder b(*store_, "cam", logs_.Logger());
    record(b, w1, kFrames);
  }
  open_ = std::make_unique<Recorder>(*store_, "cam", logs_.Logger());
  record(*open_, w2, kFrames);
  open_->Settle();
  auto growing = store_->openOf("cam");
  ASSERT_TRUE(growing);
  ASSERT_EQ(growing->fragDur, 5000);

  auto src = std::make_shared<FakeSource>(*store_);
  net::Router rt;
  RegisterAPI(rt, src);
  Served s(rt.AsHandler());
  const std::string base = "http://127.0.0.1:" + std::to_string(s.Port()) + "/api/v1/cameras/cam/";

  std::string playlist = s.Get("/api/v1/cameras/cam/playlist.m3u8?id=cam").body;
  size_t first = playlist.find("#EXT-X-DISCONTINUITY");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(playlist.find("#EXT-X-DISCONTINUITY", first + 1), std::string::npos) << playlist;

  for (const char* query : {"", "?id=cam"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(tt::DecodeErrors(base + "playlist.m3u8" + query), "");
    // Every picture of the finished files and of the complete fragments.
    auto frames = tt::Probe(base + "playlist.m3u8" + query, "-count_frames -show_entries stream=nb_read_frames");
    // (ffprobe lists the stream once under its program, once on its own.)
    ASSERT_FALSE(frames.empty());
    for (const auto& row : frames) EXPECT_EQ(row.at(0), std::to_string(2 * kFrames + 125));
  }

  // curl's ranges, of a finished file and of the growing one.
  auto finished = store_->find("cam", W0);
  ASSERT_TRUE(finished);
  for (auto [start, path, range] : {std::tuple{W0, finished->path, std::string("100-5099")},
                                    std::tuple{w2, growing->path, std::to_string(growing->fragEnd - 4000) + "-"}}) {
    SCOPED_TRACE(path);
    std::string got = tt::Shell("curl -s -r " + range + " " + base + "segments/" + std::to_string(start) + ".mp4");
    size_t dash = range.find('-');
    int64_t off = std::stoll(range.substr(0, dash));
    int64_t len = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) - off + 1 : growing->fragEnd - off;
    EXPECT_EQ(got.size(), size_t(len));
    EXPECT_EQ(got, ReadBytes(path, off, len));
  }

  // Once the growing file is finished, the same playlist's addresses still
  // play, now from the finished file.
  open_.reset();
  auto done = store_->find("cam", w2);
  ASSERT_TRUE(done);
  EXPECT_FALSE(fs::exists(growing->path));
  std::string range = "Range: bytes=0-" + std::to_string(growing->fragEnd - 1) + "\r\n";
  auto r = s.Get("/api/v1/cameras/cam/segments/" + std::to_string(w2) + ".mp4", range);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(r.body, ReadBytes(done->path, 0, growing->fragEnd));
  EXPECT_EQ(tt::DecodeErrors(base + "playlist.m3u8"), "");
}

}  // namespace
}  // namespace vistrel::record
