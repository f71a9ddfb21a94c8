// Whole sessions against a real camera: GStreamer's RTSP server
// (tools/testcam/rtsp_camera.py) encoding a live test picture, recorded
// with short files; ffmpeg and ffprobe judge the files. A missing peer is
// a failure with a clear message, never a silent skip.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <thread>

#include "core/text.hpp"
#include "media/media_tools.hpp"
#include "record/session.hpp"
#include "writer_fixture.hpp"

namespace vistrel::record {
namespace {

using namespace std::chrono_literals;
using namespace vistrel::record::testing;
namespace tt = vistrel::media::testtools;
namespace asio = boost::asio;

struct Packet {
  double pts = 0, dts = 0, dur = 0;
  bool key = false;
};

std::vector<Packet> packets(const std::string& path, const char* stream) {
  std::vector<Packet> out;
  for (const auto& row : tt::Probe(path, std::string("-select_streams ") + stream +
                                             " -show_entries packet=pts_time,dts_time,duration_time,flags")) {
    if (row.size() < 4) continue;
    auto num = [](const std::string& v) { return v == "N/A" ? 0.0 : std::stod(v); };
    out.push_back({num(row[0]), num(row[1]), num(row[2]), row[3].find('K') != std::string::npos});
  }
  return out;
}

// co_spawn wants a result it can default-construct.
asio::awaitable<std::optional<core::Error>> runSession(core::ContextPtr ctx, std::string url,
                                                       std::shared_ptr<SessionOwner> owner, SessionOptions o) {
  auto op = RunSession(std::move(ctx), std::move(url), std::move(owner), std::move(o));
  co_return co_await std::move(op);
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FFMPEG();
    REQUIRE_GSTREAMER();
    dir_ = TempDir("session");
    ASSERT_FALSE(dir_.empty());
    owner_ = std::make_shared<FakeOwner>(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Records the camera until `files` files are finished (or the limit),
  // then ends the session; gives the session's error.
  core::Error record(const std::string& url, bool audio, size_t files, std::chrono::seconds limit = 20s,
                     core::Duration readTimeout = 10s) {
    SessionOptions o;
    o.readTimeout = readTimeout;
    o.writer.camera = "cam";
    // Not a whole number of groups of pictures: the camera's times are
    // rounded to its clock, so a keyframe can come a tick before 2 s.
    o.writer.fileLength = 1500ms;
    o.writer.audio = audio;
    o.writer.log = logs_.Logger();
    auto cancelable = core::NewCancelable();
    auto fut = asio::co_spawn(io_.Executor(), runSession(cancelable.first, url, owner_, o), asio::use_future);
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fut.wait_for(100ms) == std::future_status::ready) break;
      if (owner_->ClosedFiles().size() >= files) break;
    }
    cancelable.second();
    if (fut.wait_for(30s) != std::future_status::ready) std::abort();
    return *fut.get();
  }

  // Every file decodes cleanly, starts on a keyframe at the time its name
  // says, lasts as long as its name says, and its audio keeps up with the
  // video.
  void checkFiles(bool audio, double audioFrame) {
    auto closed = owner_->ClosedFiles();
    ASSERT_GE(closed.size(), 2u);
    EXPECT_TRUE(FilesUnder(dir_, ".part.mp4").empty());
    for (size_t i = 0; i < closed.size(); ++i) {
      SCOPED_TRACE("file " + std::to_string(i) + " " + closed[i].path);
      const auto& c = closed[i];
      auto name = ParseFinishedName(fs::path(c.path).filename().string());
      ASSERT_TRUE(name);
      EXPECT_EQ(name->startMs, c.start);
      EXPECT_EQ(name->durMs, c.dur);
      EXPECT_EQ(tt::DecodeErrors(c.path), "");

      auto video = packets(c.path, "v");
      ASSERT_FALSE(video.empty());
      EXPECT_TRUE(video.front().key);
      double first = video.front().dts * 1000, dur = 0;
      for (const auto& p : video) dur += p.dur * 1000;
      EXPECT_NEAR(first, double(c.start), 1.0);
      EXPECT_NEAR(dur, double(c.dur), 1.0);
      bool last = i + 1 == closed.size();
      if (!last) {
        // Cut at the first keyframe past the length (a keyframe a second).
        EXPECT_GE(c.dur, 1500);
        EXPECT_LT(c.dur, 2500);
      }
      if (!audio) continue;
      // Audio plays along with the pictures: it starts with the first one
      // shown and, where the file was cut, ends with the last one.
      double vStart = 1e300, vEnd = 0;
      for (const auto& p : video) {
        vStart = std::min(vStart, p.pts * 1000);
        vEnd = std::max(vEnd, (p.pts + p.dur) * 1000);
      }
      auto sound = packets(c.path, "a");
      ASSERT_FALSE(sound.empty());
      double aStart = sound.front().pts * 1000, aEnd = (sound.back().pts + sound.back().dur) * 1000;
      EXPECT_NEAR(aStart, vStart, audioFrame) << "audio starts at " << aStart << ", video at " << vStart;
      if (!last) {
        EXPECT_NEAR(aEnd, vEnd, audioFrame) << "audio ends at " << aEnd << ", video at " << vEnd;
      }
    }
  }

  void recordAndCheck(std::vector<std::string> camArgs, bool audio, double audioFrameMs) {
    tt::GstCamera cam(std::move(camArgs));
    ASSERT_TRUE(cam.Up());
    core::Error err = record(cam.URL(), audio, 2);
    EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Text();
    checkFiles(audio, audioFrameMs);
    auto events = owner_->Milestones();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "not writing");
  }

  std::string dir_;
  std::shared_ptr<FakeOwner> owner_;
  LogCapture logs_;
  core::IoThreads io_{2};
};

TEST_F(Session, H264WithAAC) {
  recordAndCheck({"--codec", "h264", "--audio", "aac", "--gop", "25"}, true, 1024 / 48.0);
}

TEST_F(Session, H264WithBFramesAndAAC) {
  // x264enc's fast presets make no B-frames: a clip made by ffmpeg has them.
  std::string clip = tt::MakeClip(dir_ + "/clip.mp4", "-c:v libx264 -preset veryfast -bf 2 -g 25", true, 6);
  recordAndCheck({"--clip", clip, "--codec", "h264", "--audio", "aac"}, true, 1024 / 48.0);
  // The pictures are reordered, and the files say so.
  auto video = packets(owner_->ClosedFiles().front().path, "v");
  EXPECT_TRUE(std::any_of(video.begin(), video.end(), [](const Packet& p) { return p.pts != p.dts; }));
}

TEST_F(Session, H265WithAAC) {
  recordAndCheck({"--codec", "h265", "--audio", "aac", "--gop", "25"}, true, 1024 / 48.0);
}

TEST_F(Session, H264WithOpus) {
  recordAndCheck({"--codec", "h264", "--audio", "opus", "--gop", "25"}, true, 20.0);
}

TEST_F(Session, ACameraThatFallsSilentEndsTheSessionWithItsFileComplete) {
  // GStreamer keeps the connection open after a clip's end, silent.
  std::string clip = tt::MakeClip(dir_ + "/clip.mp4", "-c:v libx264 -preset veryfast -g 25", true, 2);
  tt::GstCamera cam({"--clip", clip, "--codec", "h264", "--audio", "aac"});
  ASSERT_TRUE(cam.Up());
  core::Error err = record(cam.URL(), true, 99, 20s, 2s);
  EXPECT_TRUE(err.Is(media::rtsp::ErrTimeout)) << err.Text();
  auto closed = owner_->ClosedFiles();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].dur, 2000);  // the whole clip, its last picture included
  EXPECT_EQ(tt::DecodeErrors(closed[0].path), "");
  EXPECT_EQ(packets(closed[0].path, "v").size(), 50u);
}

TEST_F(Session, HowSessionsEnd) {
  tt::GstCamera locked({"--codec", "h264", "--user", "viewer", "--password", "secret"});
  ASSERT_TRUE(locked.Up());
  struct Case {
    const char* name;
    std::string url;
    std::function<void(const core::Error&)> check;
  } cases[] = {
      {"not an RTSP address", "http://127.0.0.1/cam",
       [](const core::Error& e) {
         EXPECT_TRUE(e.Is(ErrNoStream));
         EXPECT_TRUE(e.Text().starts_with("no stream to record: ")) << e.Text();
       }},
      {"refused credentials keep their status", locked.URL(),
       [](const core::Error& e) { EXPECT_EQ(e.Status(), 401) << e.Text(); }},
      {"nobody listening", "rtsp://127.0.0.1:1/cam",
       [](const core::Error& e) {
         EXPECT_NE(core::ToLower(e.Text()).find("connection refused"), std::string::npos) << e.Text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error err = record(c.url, false, 1);
    c.check(err);
  }
  EXPECT_TRUE(owner_->Events().empty());
}

}  // namespace
}  // namespace vistrel::record
