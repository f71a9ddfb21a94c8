// The C++ test camera (tools/testcam, built on our RTSP server) with real
// clients: ffmpeg and GStreamer's rtspsrc play it with and without
// credentials, a wrong password gets 401, the ninth viewer of eight gets
// 453, and our own client sees the clip's timestamps carried across loops.
#include <gtest/gtest.h>

#include <algorithm>

#include "media/h265/h265.hpp"
#include "media_tools.hpp"

namespace vistrel::media {
namespace {

using namespace testtools;

// VISTREL_BIN, when set, overrides the directory fixed at build time.
std::string testcamBinary() {
  const char* dir = std::getenv("VISTREL_BIN");
  return std::string(dir ? dir : VISTREL_BIN_DIR) + "/vistrel-testcam";
}

// Runs one camera process for as long as the object lives. A constructor cannot use ASSERT, so a
// failed start is recorded as a failure and leaves the port at 0; each test must check Up() before
// it uses URL().
class TestCam {
 public:
  explicit TestCam(std::vector<std::string> args) {
    // Port 0 lets the system choose, so several cameras can run at once. The real port is then
    // read from the line the camera prints.
    args.insert(args.begin(), {"--port", "0"});
    proc_ = std::make_unique<testing::ChildProcess>(testcamBinary(), args);
    auto line = proc_->WaitForLine("listening on 127\\.0\\.0\\.1:[0-9]+", 90s);
    if (!line) {
      std::string err;
      for (const auto& l : proc_->Lines()) err += l + "\n";
      ADD_FAILURE() << testcamBinary() << " did not start (build the vistrel-testcam target). Its output:\n" << err;
      return;
    }
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  // The exit status must be 0 within 10 s of SIGTERM, so every test that starts a camera also
  // checks how it shuts down.
  ~TestCam() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      auto st = proc_->Wait(10s);
      EXPECT_EQ(st, 0) << "the test camera did not stop cleanly";
      if (!st) proc_->Signal(SIGKILL);
    }
  }
  bool Up() const { return port_ > 0; }
  std::string URL(const std::string& userinfo = "") const {
    return "rtsp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) + "/cam";
  }

 private:
  std::unique_ptr<testing::ChildProcess> proc_;
  int port_ = 0;
};

// ffmpeg as the viewer: what it says while playing a few seconds.
std::string ffmpegPlay(const std::string& url, int seconds, int* status) {
  // With `-v error` ffmpeg prints nothing but errors, and they are merged into the output, so an
  // empty result means a clean run. The address stands in single quotes for the shell and must not
  // contain one. `timeout` ends a viewer that hangs.
  return Shell("timeout 60 ffmpeg -hide_banner -v error -rtsp_transport tcp -i '" + url + "' -t " +
                   std::to_string(seconds) + " -f null - 2>&1",
               status);
}

// GStreamer's rtspsrc as the viewer: decodes `frames` pictures or fails.
std::string gstreamerPlay(const std::string& url, const std::string& user, const std::string& password,
                          const std::string& codec, int frames, int* status) {
  // Any codec name other than "h264" takes the H.265 branch.
  std::string depay =
      codec == "h264" ? "rtph264depay ! h264parse ! avdec_h264" : "rtph265depay ! h265parse ! avdec_h265";
  // The script counts pictures behind the decoder, not packets, and exits with 0 only if `frames`
  // of them came. It stops at that count, at the first pipeline error or after 30 s; the 60 s
  // limit around it is for a script that hangs. Credentials are set as properties of rtspsrc, so
  // the address carries none.
  std::string script =
      "import sys, gi\n"
      "gi.require_version('Gst', '1.0')\n"
      "from gi.repository import Gst, GLib\n"
      "Gst.init(None)\n"
      "p = Gst.parse_launch('rtspsrc name=src protocols=tcp latency=200 ! " +
      depay +
      " ! fakesink name=sink signal-handoffs=true')\n"
      "src = p.get_by_name('src')\n"
      "src.set_property('location', sys.argv[1])\n"
      "if sys.argv[2]:\n"
      "    src.set_property('user-id', sys.argv[2])\n"
      "    src.set_property('user-pw', sys.argv[3])\n"
      "n = [0]\n"
      "loop = GLib.MainLoop()\n"
      "def handoff(sink, buf, pad):\n"
      "    n[0] += 1\n"
      "    if n[0] >= " +
      std::to_string(frames) +
      ":\n"
      "        GLib.idle_add(loop.quit)\n"
      "p.get_by_name('sink').connect('handoff', handoff)\n"
      "def message(bus, m):\n"
      "    if m.type == Gst.MessageType.ERROR:\n"
      "        print('error:', m.parse_error()[0].message, flush=True)\n"
      "        loop.quit()\n"
      "bus = p.get_bus()\n"
      "bus.add_signal_watch()\n"
      "bus.connect('message', message)\n"
      "GLib.timeout_add_seconds(30, loop.quit)\n"
      "p.set_state(Gst.State.PLAYING)\n"
      "loop.run()\n"
      "p.set_state(Gst.State.NULL)\n"
      "print('decoded', n[0])\n"
      "sys.exit(0 if n[0] >= " +
      std::to_string(frames) + " else 1)\n";
  // Removed with its script on return, which is after Shell has finished running it.
  TempDir dir;
  std::string path = dir / "play.py";
  WriteFile(path, ByteView(reinterpret_cast<const uint8_t*>(script.data()), script.size()));
  // An empty user is still passed as '', so that the script finds its argument and skips the
  // credentials.
  return Shell("timeout 60 " + std::string(VISTREL_PYTHON) + " " + path + " '" + url + "' '" + user + "' '" + password +
                   "' 2>&1",
               status);
}

class Testcam : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_FFMPEG(); }
  core::IoThreads io_{1};
};

TEST_F(Testcam, FFmpegPlaysWithAndWithoutCredentials) {
  TestCam open({"--audio", "--bframes", "2", "--seconds", "3"});
  TestCam locked({"--user", "viewer", "--password", "s3cret", "--seconds", "3"});
  ASSERT_TRUE(open.Up());
  ASSERT_TRUE(locked.Up());
  struct Case {
    const char* name;
    std::string url;
    bool plays;
  };
  const Case cases[] = {
      {"open camera, across a loop", open.URL(), true},
      {"right credentials", locked.URL("viewer:s3cret"), true},
      {"wrong password", locked.URL("viewer:wrong"), false},
      {"no credentials", locked.URL(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int st = 0;
    // Four seconds of a 3 s clip cross the point where it starts over once.
    std::string out = ffmpegPlay(c.url, 4, &st);
    if (c.plays) {
      EXPECT_EQ(st, 0) << out;
      // Stricter than the exit status: ffmpeg can finish with 0 after printing decoding errors.
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(st, 0);
      EXPECT_NE(out.find("401"), std::string::npos) << out;
    }
  }
  auto streams = Probe("-rtsp_transport tcp " + open.URL(), "-show_entries stream=codec_name,width,sample_rate");
  // Video comes first and audio second, the order in which the rows are read below.
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0][0], "h264");
  EXPECT_EQ(streams[1][0], "aac");
}

TEST_F(Testcam, GStreamerPlaysH264AndH265) {
  REQUIRE_GSTREAMER();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string codec, user, password;
  };
  const Case cases[] = {
      {"H.264 with AAC", {"--audio", "--seconds", "3"}, "h264", "", ""},
      {"H.265 with B-frames behind Digest",
       {"--codec", "h265", "--bframes", "2", "--seconds", "3", "--user", "viewer", "--password", "s3cret"},
       "h265",
       "viewer",
       "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCam cam(c.args);
    ASSERT_TRUE(cam.Up());
    int st = 0;
    // At 25 pictures a second, the spacing OurClientSeesTheClipTimesAcrossLoops checks, a 3 s clip
    // has 75 pictures, so 100 reach into the second loop.
    std::string out = gstreamerPlay(cam.URL(), c.user, c.password, c.codec, 100, &st);
    EXPECT_EQ(st, 0) << out;
  }
}

TEST_F(Testcam, OurClientSeesTheClipTimesAcrossLoops) {
  TestCam cam({"--codec", "h265", "--bframes", "3", "--seconds", "2", "--gop", "25"});
  ASSERT_TRUE(cam.Up());
  // Three loops of a 2 s clip.
  auto cap = Capture(io_, cam.URL(), 150, false);
  ASSERT_TRUE(cap) << cap.error().Text();
  EXPECT_EQ(cap->codec, Codec::H265);
  std::vector<int64_t> pts;
  bool reordered = false;
  for (size_t i = 0; i < cap->video.size(); ++i) {
    const auto& u = cap->video[i];
    pts.push_back(u.pts);
    EXPECT_LE(u.dts, u.pts) << i;
    if (i > 0) {
      // Decoding times must rise strictly from each picture to the next, also where the clip
      // starts over. Presentation times may step back, as pictures with B-frames arrive in
      // decoding order; `reordered` makes sure that this did happen.
      EXPECT_GT(u.dts, cap->video[i - 1].dts) << i;
      reordered |= u.pts < cap->video[i - 1].pts;
    }
  }
  EXPECT_TRUE(reordered);
  // Every picture one frame after the one before, seams included.
  std::sort(pts.begin(), pts.end());
  size_t uneven = 0;
  // 3600 ticks of the 90 kHz clock are one picture at 25 a second. The last 8 sorted times are
  // left out: the capture stops in decoding order, so pictures shown between the last ones may not
  // have arrived. With 150 pictures, i ends at 141.
  for (size_t i = 1; i + 8 < pts.size(); ++i) uneven += pts[i] - pts[i - 1] != 3600;
  EXPECT_EQ(uneven, 0u);
  size_t keys = size_t(std::count_if(cap->video.begin(), cap->video.end(), [](const auto& u) { return u.key; }));
  // 150 pictures with a key every 25 give keys at 0, 25, 50, 75, 100 and 125.
  EXPECT_EQ(keys, 6u);
}

TEST_F(Testcam, NinthViewerOfEightGets453) {
  TestCam cam({"--max-viewers", "8", "--seconds", "2"});
  ASSERT_TRUE(cam.Up());
  // Goes through all the steps up to Play and returns the first error, whichever request the
  // camera refuses. Video alone is enough to take a seat.
  auto viewer = [&](rtsp::Client& c) -> core::Result<> {
    if (auto r = Await(io_, c.Start(core::Context::Background(), cam.URL())); !r) return r;
    auto d = Await(io_, c.Describe());
    if (!d) return std::unexpected(d.error());
    if (auto r = Await(io_, c.Setup(*d, 0)); !r) return r;
    return Await(io_, c.Play());
  };
  // The clients stay in this list, connected, so that all eight seats are taken when the ninth
  // asks.
  std::vector<std::unique_ptr<rtsp::Client>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::make_unique<rtsp::Client>(io_.Executor()));
    auto r = viewer(*eight.back());
    ASSERT_TRUE(r) << "viewer " << i + 1 << ": " << r.error().Text();
  }
  rtsp::Client ninth(io_.Executor());
  auto refused = viewer(ninth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status(), 453) << refused.error().Text();

  // One leaves (TEARDOWN): a seat is free again.
  eight.front()->Close();
  (void)Await(io_, eight.front()->Wait());
  core::Result<> admitted = core::Fail("not tried");
  // The camera may free the seat a little after the leaving client has finished, so a refusal is
  // tried again, up to 50 times with 100 ms between.
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    // Each attempt uses a new client and closes it whatever the result, so no attempt holds a seat
    // against the next.
    rtsp::Client again(io_.Executor());
    admitted = viewer(again);
    again.Close();
    (void)Await(io_, again.Wait());
    if (!admitted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(admitted) << admitted.error().Text();
  for (auto& c : eight) {
    c->Close();
    (void)Await(io_, c->Wait());
  }
}

}  // namespace
}  // namespace vistrel::media
