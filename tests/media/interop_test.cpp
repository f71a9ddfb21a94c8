// Interop with a real RTSP server: GStreamer's RTSP server, driven by
// tools/testcam/rtsp_camera.py, plays the camera. Clips are made with
// ffmpeg at test time. A missing peer is a failure with a clear message,
// never a silent skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>

#include <sstream>
#include "media_tools.hpp"

#include "core/tasks.hpp"
#include "media/codec.hpp"
#include "media/dts.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/rtsp/client.hpp"
#include "support/child_process.hpp"

namespace vistrel::media {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs a camera process, plays its stream with our RTSP client and checks the times, parameter
// sets and errors that come out. A test starts a Camera, passes its URL to receive(), and gets
// back a Received record or the first error; checkTimes() and checkAudio() then judge the record.
// Packets are handled on the io thread while the test thread blocks, so the two share the record
// under a mutex. Clips and certificates live in one directory for the whole suite, which lets a
// clip be reused by name.
std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is a wait status, not an exit code: on Linux an exit with 1 arrives as 256. Callers
  // therefore only compare it with zero.
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

using Camera = testtools::GstCamera;

// Times are in 90 kHz ticks, so one frame at 25 fps lasts 3600.
struct VideoUnit {
  int64_t pts, dts;
  bool key;
};

// Filled by the packet callback inside receive(). Video units are kept in arrival order, which is
// decoding order.
struct Received {
  Codec codec = Codec::H264;
  ParameterSets sets;
  std::vector<VideoUnit> video;
  // A unit whose decode time can't be derived leaves its error here and is not added to video, so
  // it doesn't count towards the target.
  std::vector<std::string> dtsErrors;
  // Parallel lists: entry i of both belongs to the same audio frame.
  std::vector<int64_t> audioPts, audioDur;
  // Ticks per second of audioPts; stays 0 when no audio was asked for.
  uint32_t audioClock = 0;
  std::optional<Codec> audioCodec;
};

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vistrel-media-interop-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the local array. On failure dir_
    // stays empty, and SetUp() then fails each test.
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so a missing tool is reported
    // here and not as a confusing stream error later.
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(fs::exists(VISTREL_PYTHON)) << VISTREL_PYTHON << " is missing; run scripts/install-deps.sh";
    int st = 0;
    shell(std::string(VISTREL_PYTHON) +
              " -c \"import gi; gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer\""
              " 2>&1",
          &st);
    ASSERT_EQ(st, 0) << "python3-gi with gir1.2-gst-rtsp-server-1.0 is missing; run scripts/install-deps.sh";
    shell("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0) << "ffmpeg and ffprobe are missing; run scripts/install-deps.sh";
  }

  // A 4 s 320x240 clip of 25 fps with a key frame every second, made once.
  static std::string clip(const std::string& name, const std::string& videoArgs, bool audio) {
    // The name alone identifies a clip: a second call with the same name returns the first file
    // whatever its other arguments are. Different encoder settings need different names.
    std::string path = dir_ + "/" + name + ".mp4";
    if (fs::exists(path)) return path;
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25";
    if (audio) cmd += " -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -c:a aac -b:a 64k";
    // The test sources never end, so -t sets the length: 4 s at 25 fps gives 100 frames, which
    // leaves room for the tests that wait for 90.
    cmd += " -t 4 " + videoArgs + " -pix_fmt yuv420p " + path + " 2>&1";
    int st = 0;
    std::string out = shell(cmd, &st);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return path;
  }

  // Presentation times of the clip's video packets in decoding order, in 90 kHz ticks.
  static std::vector<int64_t> clipPts(const std::string& path) {
    std::string out =
        shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " + path + " 2>&1");
    std::vector<int64_t> pts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Rounded, not cut off, since decimal seconds are seldom exact in binary: 0.04 s becomes
      // 3600 ticks.
      if (!line.empty()) pts.push_back(std::llround(std::stod(line) * 90000));
    }
    return pts;
  }

  // Plays the URL until `units` video access units arrived (or the limit).
  core::Result<Received> receive(const std::string& url, rtsp::ClientOptions opts, size_t units, bool audio,
                                 std::chrono::seconds limit = 40s) {
    Received rx;
    std::mutex mu;
    std::promise<void> enough;
    bool done = false;
    rtsp::Client c(io_.Executor(), opts);
    // Starts a coroutine on the io thread and blocks the test thread for its result. On a timeout
    // it aborts the process, because returning would destroy locals that the coroutine may still
    // be using.
    auto run = [&](auto a) {
      auto f = asio::co_spawn(io_.Executor(), std::move(a), asio::use_future);
      if (f.wait_for(60s) != std::future_status::ready) std::abort();
      return f.get();
    };
    if (auto r = run(c.Start(core::Context::Background(), url)); !r) return std::unexpected(r.error());
    auto d = run(c.Describe());
    if (!d) return std::unexpected(d.error());

    auto video = sdp::ChooseVideo(d->session);
    if (!video) return core::Fail("no H.264 or H.265 video");
    size_t vi = video->media;
    rx.codec = video->codec;
    rx.sets = video->sets;
    auto vdep = rtp::NewVideoDepacketizer(video->format);
    if (!vdep) return std::unexpected(vdep.error());
    DtsExtractor dts(rx.codec);
    // With an SPS from the session description, the extractor knows the stream's parameters before
    // the first access unit arrives.
    if (!rx.sets.sps.empty()) dts.SetSPS(rx.sets.sps);

    // Optional, because 0 is a valid media index and can't stand for "no audio".
    std::optional<size_t> ai;
    std::unique_ptr<rtp::AudioDepacketizer> adep;
    if (audio) {
      auto choice = sdp::ChooseAudio(d->session);
      if (!choice) return core::Fail("no audio");
      ai = choice->media;
      rx.audioCodec = choice->codec;
      rx.audioClock = choice->clockRate;
      auto a = rtp::NewAudioDepacketizer(choice->format);
      if (!a) return std::unexpected(a.error());
      adep = std::move(*a);
    }
    // Each track to be played is set up on its own, and all of them before Play().
    if (auto r = run(c.Setup(*d, vi)); !r) return std::unexpected(r.error());
    if (ai) {
      if (auto r = run(c.Setup(*d, *ai)); !r) return std::unexpected(r.error());
    }
    // Registered before Play(), so that the first packets find a handler.
    c.OnPacket([&](const rtsp::TimedPacket& p) {
      std::lock_guard lk(mu);
      // Packets go on arriving until Close() takes effect; those after the target are ignored.
      if (done) return;
      if (p.media == vi) {
        vdep.value()->Push(p.packet, p.pts, [&](AccessUnit& au) {
          rx.sets.Update(rx.codec, au);
          auto t = dts.Extract(au, au.pts);
          if (!t) {
            rx.dtsErrors.push_back(t.error().Text());
            return;
          }
          rx.video.push_back({au.pts, *t, IsRandomAccess(rx.codec, au)});
          // The comparison is for equality because a promise can be set only once: should one
          // Push() deliver several units, a further set_value() would throw.
          if (rx.video.size() == units) {
            done = true;
            enough.set_value();
          }
        });
      } else if (ai && p.media == *ai) {
        adep->Push(p.packet, p.pts, [&](const rtp::AudioFrame& f) {
          rx.audioPts.push_back(f.pts);
          rx.audioDur.push_back(f.duration);
        });
      }
    });
    if (auto r = run(c.Play()); !r) return std::unexpected(r.error());
    auto waited = enough.get_future().wait_for(limit);
    // Close() and Wait() run on success and on timeout alike, so the session has ended before the
    // record is read and the objects captured by the callback go away.
    c.Close();
    auto w = run(c.Wait());
    std::lock_guard lk(mu);
    if (waited != std::future_status::ready) {
      return core::Fail("only " + std::to_string(rx.video.size()) + " of " + std::to_string(units) +
                        " access units arrived; the session ended with: " + (w ? "no error" : w.error().Text()));
    }
    return rx;
  }

  // Decode times rise strictly and never pass presentation times; the
  // presentation times are the clip's, in the same decoding order.
  static void checkTimes(const Received& rx, const std::vector<int64_t>& clip, bool bframes) {
    ASSERT_FALSE(rx.video.empty());
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(rx.dtsErrors.empty()) << rx.dtsErrors.front();
    EXPECT_TRUE(rx.video.front().key);
    // Two signs of reordering: a presentation time apart from the decode time, or one lower than
    // its predecessor's. Presentation times 0, 7200, 3600 show the second at the third unit.
    // Without B-frames neither may occur.
    bool reordered = false;
    for (size_t i = 0; i < rx.video.size(); ++i) {
      const auto& u = rx.video[i];
      if (i > 0) {
        EXPECT_GT(u.dts, rx.video[i - 1].dts) << i;
      }
      EXPECT_LE(u.dts, u.pts) << i;
      if (u.pts != u.dts) reordered = true;
      if (i > 0 && u.pts < rx.video[i - 1].pts) reordered = true;
    }
    EXPECT_EQ(reordered, bframes);
    if (clip.empty()) return;  // a live camera: no clip to compare with
    ASSERT_GE(clip.size(), rx.video.size());
    for (size_t i = 0; i < rx.video.size(); ++i) {
      // RTP times start at an arbitrary value, so both sides are taken relative to their first
      // unit. Stream times 907200 and 918000 match clip times 7200 and 18000, as both differ by
      // 10800. Two ticks of slack absorb rounding.
      int64_t got = rx.video[i].pts - rx.video[0].pts, want = clip[i] - clip[0];
      ASSERT_LE(std::llabs(got - want), 2) << "unit " << i << ": " << got << " vs " << want;
    }
  }

  // frameTicks is the length of one audio frame in the audio clock, so consecutive frames must lie
  // that far apart, with no gap or overlap.
  static void checkAudio(const Received& rx, int64_t frameTicks) {
    // Keeps the loop from passing on next to nothing. Ninety video units at 25 fps last 3.6 s, in
    // which about 168 AAC frames of 1024 samples fit at 48 kHz.
    ASSERT_GT(rx.audioPts.size(), 20u);
    for (size_t i = 1; i < rx.audioPts.size(); ++i) {
      // The server rounds its nanosecond times to the RTP clock: a tick either way.
      EXPECT_LE(std::llabs(rx.audioPts[i] - rx.audioPts[i - 1] - frameTicks), 2) << i;
      EXPECT_EQ(rx.audioDur[i], frameTicks) << i;
    }
    // Audio and video share one time line: they start together.
    double v = double(rx.video.front().pts) / 90000, a = double(rx.audioPts.front()) / rx.audioClock;
    // Each side was divided by its own clock first, since equal tick counts mean different times
    // on the two tracks.
    EXPECT_LT(std::abs(v - a), 0.25) << "video starts at " << v << " s, audio at " << a << " s";
  }

  // One thread, so packet callbacks don't overlap. Each test gets a fresh fixture and with it a
  // fresh thread.
  core::IoThreads io_{1};
  // Static, because the suite's setup runs before any fixture object exists.
  static std::string dir_;
};

std::string Interop::dir_;

TEST_F(Interop, H264WithBFramesAndAAC) {
  std::string path = clip("h264_bf", "-c:v libx264 -preset veryfast -profile:v high -bf 2 -g 25", true);
  Camera cam({"--clip", path, "--codec", "h264", "--audio", "aac"});
  ASSERT_TRUE(cam.Up());
  // Stops ten frames before the clip's end.
  auto rx = receive(cam.URL(), {}, 90, true);
  ASSERT_TRUE(rx) << rx.error().Text();
  checkTimes(*rx, clipPts(path), true);
  // An AAC frame holds 1024 samples, and the RTP clock ticks once per sample.
  checkAudio(*rx, 1024);
  auto sps = h264::ParseSPS(rx->sets.sps);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 320u);
  EXPECT_EQ(sps->height, 240u);
  // The two hex digits after the dot are the profile: High is 100, or 0x64. The constraint flags
  // and level that follow are left unchecked.
  EXPECT_EQ(CodecString(Codec::H264, rx->sets.sps).substr(0, 7), "avc1.64");
}

TEST_F(Interop, H264WithoutBFrames) {
  std::string path = clip("h264_nobf", "-c:v libx264 -preset veryfast -profile:v main -bf 0 -g 25", false);
  Camera cam({"--clip", path, "--codec", "h264"});
  ASSERT_TRUE(cam.Up());
  auto rx = receive(cam.URL(), {}, 90, false);
  ASSERT_TRUE(rx) << rx.error().Text();
  // With -bf 0 decoding order is display order, so each decode time must equal its presentation
  // time.
  checkTimes(*rx, clipPts(path), false);
}

TEST_F(Interop, H265WithBFramesAndAAC) {
  std::string path = clip(
      "h265_bf", "-c:v libx265 -preset veryfast -x265-params log-level=error:bframes=3:keyint=25 -tag:v hvc1", true);
  Camera cam({"--clip", path, "--codec", "h265", "--audio", "aac"});
  ASSERT_TRUE(cam.Up());
  auto rx = receive(cam.URL(), {}, 90, true);
  ASSERT_TRUE(rx) << rx.error().Text();
  EXPECT_EQ(rx->codec, Codec::H265);
  checkTimes(*rx, clipPts(path), true);
  checkAudio(*rx, 1024);
  auto sps = h265::ParseSPS(rx->sets.sps);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->width, 320u);
  EXPECT_EQ(sps->height, 240u);
  // H.265 has a VPS beside the SPS and PPS.
  EXPECT_TRUE(rx->sets.Complete(Codec::H265));
  EXPECT_EQ(CodecString(Codec::H265, rx->sets.sps).substr(0, 9), "hvc1.1.6.");
}

TEST_F(Interop, DigestAuthentication) {
  // Without --clip there are no known times to compare with, so checkTimes() gets an empty list
  // below. The space in the password also exercises escaping, as %20 in the URL.
  Camera cam({"--codec", "h264", "--user", "viewer", "--password", "s3cret pass"});
  ASSERT_TRUE(cam.Up());
  rtsp::ClientOptions given;
  given.user = "viewer";
  given.password = "s3cret pass";
  auto rx = receive(cam.URL(), given, 30, false);
  ASSERT_TRUE(rx) << rx.error().Text();
  checkTimes(*rx, {}, false);
  // The same credentials in the URL's user information.
  auto fromURL = receive("rtsp://viewer:s3cret%20pass@" + cam.URL().substr(7), {}, 10, false);
  ASSERT_TRUE(fromURL) << fromURL.error().Text();
}

TEST_F(Interop, WrongPasswordIs401) {
  Camera cam({"--codec", "h264", "--user", "viewer", "--password", "s3cret"});
  ASSERT_TRUE(cam.Up());
  struct Case {
    const char* name;
    std::string url;
    // Without a value the options carry no credentials at all.
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"wrong password", cam.URL(), "wrong"},
      {"no credentials", cam.URL(), std::nullopt},
      {"wrong password in the URL", "rtsp://viewer:wrong@" + cam.URL().substr(7), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rtsp::ClientOptions o;
    if (tc.password) {
      o.user = "viewer";
      o.password = tc.password;
    }
    // receive() passes on the error of the first step that fails, which keeps the server's status
    // readable here.
    auto rx = receive(tc.url, o, 1, false);
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().Status(), 401) << rx.error().Text();
  }
}

TEST_F(Interop, TLSWithOpus) {
  std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  int st = 0;
  // Self-signed, and -nodes leaves the key without a passphrase, so the camera can load it
  // unattended.
  std::string out = shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                              " -days 2 -subj /CN=localhost 2>&1",
                          &st);
  ASSERT_EQ(st, 0) << out;
  Camera cam({"--codec", "h264", "--audio", "opus", "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(cam.Up());
  rtsp::ClientOptions insecure;
  insecure.insecureSkipVerify = true;
  auto rx = receive(cam.URL("rtsps"), insecure, 25, true);
  ASSERT_TRUE(rx) << rx.error().Text();
  EXPECT_EQ(rx->audioCodec, Codec::Opus);
  // Opus always uses a 48 kHz RTP clock, so 960 ticks are 20 ms.
  checkAudio(*rx, 960);

  // A certificate nobody vouches for is refused by default.
  auto refused = receive(cam.URL("rtsps"), {}, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("TLS handshake"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace vistrel::media
