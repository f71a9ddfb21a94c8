// The writer driven with synthetic access units and audio frames: where
// files are cut, the times and durations in them, audio placement, the
// cut flag, stop requests, the pending cap, hooks that fail, masking and
// disk errors.
#include "record/segment_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "core/atomic_file.hpp"
#include "media/hex.hpp"
#include "media/rtp/packetizer.hpp"
#include "media/sdp/sdp.hpp"
#include "writer_fixture.hpp"

namespace vistrel::record {
namespace {

using namespace std::chrono_literals;
using media::AccessUnit;
using media::Bytes;
using media::ByteView;
using vistrel::testing::Hex;
using namespace vistrel::record::testing;

const Bytes kMain = Hex("674d400dd90141fb011000000300100000030320f142a480");    // 25 fps, no reordering
const Bytes kHigh = Hex("6764000dacd94141fb011000000300100000030320f1429960");  // 25 fps, reorder 2
const Bytes kPPS = Hex("68ce3c80");
const Bytes kOtherPPS = Hex("68ee3c80");
const Bytes kIDR = Hex("65888400");
const Bytes kP = Hex("419a2020");

constexpr int64_t T = 3600;  // one frame at 25 fps
constexpr int64_t kPts0 = 900000;
constexpr int64_t kWall0 = 1'700'000'000'000;  // 2023-11-14 UTC

const std::string kSdpVideo =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n";
const std::string kSdpAAC =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;"
    "config=1190\r\na=control:trackID=1\r\n";
const std::string kSdpOpus = "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 opus/48000/2\r\na=control:trackID=2\r\n";

struct RecordingTap : VideoTap {
  struct Unit {
    std::string codec;
    int64_t pts, dts, wall;
    bool key;
  };
  void AU(std::string_view codec, std::span<const ByteView>, int64_t pts, int64_t dts, int64_t wall,
          bool key) override {
    std::lock_guard lk(mu);
    units.push_back({std::string(codec), pts, dts, wall, key});
  }
  void Reset() override {
    std::lock_guard lk(mu);
    ++resets;
  }
  std::mutex mu;
  std::vector<Unit> units;
  int resets = 0;
};

class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = TempDir("writer");
    ASSERT_FALSE(dir_.empty());
    owner_ = std::make_shared<FakeOwner>(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A sink set up the way a session does it.
  void Start(WriterOptions o, const std::string& sdp = kSdpVideo) {
    o.camera = "cam";
    o.log = logs_.Logger();
    if (!o.detect.Tap) {
      o.detect.Tap = [this](const std::string&) { return tap_; };
      o.detect.SegmentOpened = [this](const std::string& cam, int64_t start, const std::string& day) {
        std::lock_guard lk(hookMu_);
        hooks_.push_back("opened " + cam + " " + std::to_string(start) + " " + day);
      };
      o.detect.SegmentClosed = [this](const std::string& cam, int64_t start, int64_t dur) {
        std::lock_guard lk(hookMu_);
        hooks_.push_back("closed " + cam + " " + std::to_string(start) + " " + std::to_string(dur));
      };
    }
    bool mask = o.mask;
    sink_ = Sink::New(owner_, std::move(o));
    sink_->OnFail([this] { ++failures_; });
    sink_->AttachTap();
    auto s = media::sdp::Parse(sdp);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(sink_->ChooseVideo(*s));
    if (mask) {
      auto m = sink_->AttachMask();
      ASSERT_TRUE(m) << m.error().Text();
    }
    sink_->ChooseAudio(*s);
  }

  static AccessUnit Picture(bool key, const Bytes& sps = kMain, const Bytes& pps = kPPS) {
    AccessUnit au;
    if (key) {
      if (!sps.empty()) au.Append(sps);
      if (!pps.empty()) au.Append(pps);
      au.Append(kIDR);
    } else {
      au.Append(kP);
    }
    return au;
  }

  // One picture at pts ticks after the stream's start, arriving at the wall
  // time that matches it.
  void Feed(int64_t pts, bool key, const Bytes& sps = kMain, const Bytes& pps = kPPS) {
    AccessUnit au = Picture(key, sps, pps);
    sink_->Unit(au, kPts0 + pts, kWall0 + pts / 90);
  }
  // Groups of pictures of `frames` pictures each, from picture `first` on.
  void Gops(int count, int frames, int first = 0) {
    for (int g = 0; g < count; ++g)
      for (int i = 0; i < frames; ++i) Feed(int64_t(first + g * frames + i) * T, i == 0);
  }
  void End() {
    sink_->Finish();
    sink_->Queue().Drain();
  }
  std::vector<std::string> Hooks() {
    std::lock_guard lk(hookMu_);
    return hooks_;
  }
  std::string Day() const { return dir_ + "/cam/2023-11-14"; }

  std::string dir_;
  std::shared_ptr<FakeOwner> owner_;
  std::shared_ptr<RecordingTap> tap_ = std::make_shared<RecordingTap>();
  std::shared_ptr<Sink> sink_;
  LogCapture logs_;
  std::atomic<int> failures_{0};
  std::mutex hookMu_;
  std::vector<std::string> hooks_;
};

TEST_F(Writer, FilesAreCutAtTheFirstKeyframePastTheLength) {
  // An existing camera directory keeps its mode; the day directory is new.
  ASSERT_EQ(::mkdir((dir_ + "/cam").c_str(), 0750), 0);
  WriterOptions o;
  o.fileLength = 4s;
  Start(o);
  Gops(9, 30);  // 1.2 s each: cuts at 4.8 s and 9.6 s
  End();

  const int64_t starts[] = {kWall0, kWall0 + 4800, kWall0 + 9600};
  const int64_t durs[] = {4800, 4800, 1200};
  ASSERT_EQ(owner_->closed.size(), 3u);
  EXPECT_EQ(FilesUnder(dir_, ".part.mp4").size(), 0u);
  std::vector<std::string> milestones, hooks;
  for (int f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    const auto& c = owner_->closed[size_t(f)];
    EXPECT_EQ(c.start, starts[f]);
    EXPECT_EQ(c.dur, durs[f]);
    EXPECT_EQ(c.path, Day() + "/" + FinishedName(starts[f], durs[f]));
    EXPECT_EQ(int64_t(fs::file_size(c.path)), c.bytes);
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Recording rec = ReadRecording(c.path);
    ASSERT_EQ(rec.init.tracks.size(), 1u);
    EXPECT_EQ(rec.init.tracks[0].sampleEntry, "avc1");
    EXPECT_EQ(rec.init.tracks[0].timescale, 90000u);
    size_t frags = f == 2 ? 1 : 4;
    ASSERT_EQ(rec.video.fragments.size(), frags);
    for (size_t i = 0; i < frags; ++i) {
      const auto& fr = rec.video.fragments[i];
      EXPECT_EQ(fr.sequence, i + 1);
      // Each fragment's decode time is the wall clock of its first picture.
      EXPECT_EQ(fr.base, uint64_t(starts[f] * 90 + int64_t(i) * 30 * T));
      ASSERT_EQ(fr.samples.size(), 30u);
      for (size_t k = 0; k < fr.samples.size(); ++k) {
        EXPECT_EQ(fr.samples[k].Sync(), k == 0) << k;
        EXPECT_EQ(fr.samples[k].duration, uint32_t(T)) << k;
        EXPECT_EQ(fr.samples[k].compositionOffset, 0);
      }
    }
    EXPECT_EQ(int64_t(rec.video.Duration()) / 90, durs[f]);
    milestones.insert(milestones.end(), {"opened " + std::to_string(starts[f]), "writing",
                                         "closed " + std::to_string(starts[f]), "evaluate"});
    hooks.push_back("opened cam " + std::to_string(starts[f]) + " " + Day());
    hooks.push_back("closed cam " + std::to_string(starts[f]) + " " + std::to_string(durs[f]));
  }
  milestones.push_back("not writing");
  EXPECT_EQ(owner_->Milestones(), milestones);
  EXPECT_EQ(Hooks(), hooks);

  // Growth is reported per fragment, up to the file's final size.
  ASSERT_EQ(owner_->grows.size(), 9u);
  EXPECT_EQ(owner_->grows[3].bytes, owner_->closed[0].bytes);
  EXPECT_EQ(owner_->grows[3].durMs, 4800);
  EXPECT_EQ(owner_->grows[4].durMs, 1200);
  EXPECT_EQ(owner_->opens[1].initLen, owner_->opens[1].bytes);
  EXPECT_EQ(owner_->opens[1].path, Day() + "/" + OpenName(starts[1]));

  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/cam").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(Day().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The tap saw every picture with its wall time.
  ASSERT_EQ(tap_->units.size(), 270u);
  EXPECT_EQ(tap_->units[130].wall, kWall0 + 130 * 40);
  EXPECT_EQ(tap_->units[130].codec, "h264");
  EXPECT_TRUE(tap_->units[120].key);
  EXPECT_EQ(tap_->resets, 1);  // when it was attached
}

TEST_F(Writer, BFramesKeepTheirCompositionOffsets) {
  WriterOptions o;
  Start(o);
  // Decoding order of each group: I0 P3 B1 B2 P6 B4 B5 P8 B7.
  const int order[] = {0, 3, 1, 2, 6, 4, 5, 8, 7};
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 9; ++i) Feed(int64_t(g * 9 + order[i]) * T, i == 0, kHigh);
  End();

  ASSERT_EQ(owner_->closed.size(), 1u);
  Recording rec = ReadRecording(owner_->closed[0].path);
  ASSERT_EQ(rec.video.fragments.size(), 3u);
  // Two pictures of reordering: decoding starts two frames before the first
  // picture is shown, which is where the file starts.
  for (size_t g = 0; g < 3; ++g) {
    const auto& fr = rec.video.fragments[g];
    EXPECT_EQ(fr.base, uint64_t(kWall0 * 90 + int64_t(g) * 9 * T));
    for (size_t i = 0; i < 9; ++i) {
      int64_t pts = int64_t(g * 9 + size_t(order[i])) * T, dts = int64_t(g * 9 + i) * T - 2 * T;
      EXPECT_EQ(fr.samples[i].compositionOffset, pts - dts) << g << " " << i;
      EXPECT_EQ(fr.samples[i].duration, uint32_t(T));
    }
  }
  EXPECT_EQ(owner_->closed[0].dur, 27 * 40);
}

TEST_F(Writer, ParameterSets) {
  WriterOptions o;
  Start(o);
  // No sets in the description nor in the first keyframe: nothing to write with.
  Feed(0, true, {}, {});
  for (int i = 1; i < 25; ++i) Feed(i * T, false);
  EXPECT_TRUE(owner_->Events().empty());
  Gops(2, 25, 25);  // keyframes with their sets: the file starts at 1 s
  // A new picture parameter set two seconds later starts the next file at once.
  Feed(75 * T, true, kMain, kOtherPPS);
  for (int i = 76; i < 100; ++i) Feed(i * T, false);
  End();

  ASSERT_EQ(owner_->closed.size(), 2u);
  EXPECT_EQ(owner_->closed[0].start, kWall0 + 1000);
  EXPECT_EQ(owner_->closed[0].dur, 2000);
  EXPECT_EQ(owner_->closed[1].start, kWall0 + 3000);
  Recording second = ReadRecording(owner_->closed[1].path);
  ASSERT_EQ(second.init.tracks.size(), 1u);
  EXPECT_EQ(second.init.tracks[0].sets.pps, kOtherPPS);
  EXPECT_EQ(tap_->resets, 2);  // attached, then the new sets
}

TEST_F(Writer, UnitsWithoutADecodeTime) {
  Start(WriterOptions{});
  // Parameter sets as a unit of their own ahead of each keyframe, as some
  // cameras send them; the description has none.
  auto keyframe = [&](int i) {
    AccessUnit sets;
    sets.Append(kMain);
    sets.Append(kPPS);
    sink_->Unit(sets, kPts0 + i * T, kWall0 + i * 40);
    Feed(i * T, true, {}, {});
  };
  keyframe(0);
  for (int i = 1; i < 10; ++i) Feed(i * T, false);
  Feed(5 * T, false);                                // back in time beyond what the stream reorders: lost
  for (int i = 10; i < 25; ++i) Feed(i * T, false);  // nothing to follow until the next keyframe
  keyframe(25);
  for (int i = 26; i < 50; ++i) Feed(i * T, false);
  End();

  ASSERT_EQ(owner_->closed.size(), 1u);
  EXPECT_EQ(owner_->closed[0].start, kWall0);
  Recording rec = ReadRecording(owner_->closed[0].path);
  ASSERT_EQ(rec.video.fragments.size(), 2u);
  EXPECT_EQ(rec.video.fragments[0].samples.size(), 10u);
  EXPECT_EQ(rec.video.fragments[0].samples.back().duration, uint32_t(16 * T));  // up to the next keyframe
  EXPECT_EQ(rec.video.fragments[1].base, uint64_t(kWall0 * 90 + 25 * T));
  EXPECT_EQ(rec.video.fragments[1].samples.size(), 25u);
  EXPECT_EQ(tap_->units.size(), 35u);
  EXPECT_EQ(tap_->resets, 2);  // attached, and the lost unit; the units of sets alone lose nothing
}

TEST_F(Writer, LastSampleDurations) {
  struct Case {
    const char* name;
    std::vector<int64_t> pts;
    std::vector<uint32_t> want;
  } cases[] = {
      {"one picture gets 40 ms", {0}, {3600}},
      {"the last gets the one before it", {0, 3000, 6000}, {3000, 3000, 3000}},
      {"irregular spacing", {0, 3600, 10800}, {3600, 7200, 7200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Start(WriterOptions{});
    for (size_t i = 0; i < c.pts.size(); ++i) Feed(c.pts[i], i == 0);
    End();
    ASSERT_EQ(owner_->closed.size(), 1u);
    Recording rec = ReadRecording(owner_->closed[0].path);
    ASSERT_EQ(rec.video.fragments.size(), 1u);
    std::vector<uint32_t> got;
    for (auto& s : rec.video.fragments[0].samples) got.push_back(s.duration);
    EXPECT_EQ(got, c.want);
    int64_t sum = 0;
    for (auto d : c.want) sum += d;
    EXPECT_EQ(owner_->closed[0].dur, sum / 90);
  }
}

TEST_F(Writer, ChoosesTheAudioTrack) {
  const std::string aacWithoutConfig =
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 streamtype=5;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3\r\n";
  const std::string aacWithoutLayout =
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 "
      "streamtype=5;mode=AAC-hbr;config=1190\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    bool audio;
    std::optional<size_t> want;
  } cases[] = {
      {"not asked for", kSdpVideo + kSdpAAC, false, std::nullopt},
      {"AAC", kSdpVideo + kSdpAAC, true, 1},
      {"AAC before Opus", kSdpVideo + kSdpOpus + kSdpAAC, true, 2},
      {"Opus", kSdpVideo + kSdpOpus, true, 1},
      {"AAC without a config leaves it to Opus", kSdpVideo + aacWithoutConfig + kSdpOpus, true, 2},
      {"AAC that cannot be depacketised means no audio", kSdpVideo + aacWithoutLayout + kSdpOpus, true, std::nullopt},
      {"none", kSdpVideo, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions o;
    o.audio = c.audio;
    auto sink = Sink::New(owner_, o);
    auto s = media::sdp::Parse(c.sdp);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(sink->ChooseVideo(*s));
    EXPECT_EQ(sink->ChooseAudio(*s), c.want);
  }

  auto sink = Sink::New(owner_, {});
  auto s = media::sdp::Parse("v=0\r\ns=x\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n");
  ASSERT_TRUE(s);
  auto v = sink->ChooseVideo(*s);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrNoStream));
  EXPECT_EQ(v.error().Text(), "no stream to record: the camera has no H.264 or H.265 video");
}

TEST_F(Writer, AudioFollowsTheVideoAcrossCuts) {
  struct Case {
    const char* name;
    std::string sdp;
    const char* entry;
    int64_t frame;  // in 48 kHz ticks
    int lagMs;      // how much later than the video the audio arrives
  } cases[] = {
      {"AAC", kSdpVideo + kSdpAAC, "mp4a", 1024, 0},
      {"AAC arriving late", kSdpVideo + kSdpAAC, "mp4a", 1024, 150},
      {"Opus arriving early", kSdpVideo + kSdpOpus, "Opus", 960, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WriterOptions o;
    o.fileLength = 2s;
    o.audio = true;
    Start(o, c.sdp);
    // Audio from 100 ms before the first picture to 200 ms after the last.
    Bytes frame(100, 0x21);
    int64_t a = kPts0 * 48000 / 90000 - 4800;
    int fed = 0, beforeVideo = 0;
    auto audioUntil = [&](int64_t videoTicks) {
      for (; a * 90000 / 48000 < videoTicks; a += c.frame, ++fed) {
        sink_->AudioFrame(frame, a, 48000);
        if (a * 90000 / 48000 < kPts0) ++beforeVideo;
      }
    };
    for (int i = 0; i < 125; ++i) {
      audioUntil(kPts0 + int64_t(i) * T - c.lagMs * 90);
      Feed(int64_t(i) * T, i % 25 == 0);
    }
    audioUntil(kPts0 + 125 * T + 200 * 90);
    End();

    ASSERT_EQ(owner_->closed.size(), 3u);
    size_t written = 0;
    for (size_t f = 0; f < 3; ++f) {
      SCOPED_TRACE(f);
      const auto& file = owner_->closed[f];
      Recording rec = ReadRecording(file.path);
      ASSERT_EQ(rec.init.tracks.size(), 2u);
      EXPECT_EQ(rec.init.tracks[1].sampleEntry, c.entry);
      EXPECT_EQ(rec.init.tracks[1].timescale, 48000u);
      ASSERT_FALSE(rec.audio.fragments.empty());
      // The file's audio starts with its first picture, within one frame.
      int64_t start = int64_t(rec.audio.fragments[0].base) - file.start * 48;
      EXPECT_GE(start, 0);
      EXPECT_LT(start, c.frame);
      // No gaps or overlaps from fragment to fragment.
      uint64_t next = rec.audio.fragments[0].base;
      for (const auto& fr : rec.audio.fragments) {
        EXPECT_EQ(fr.base, next);
        for (const auto& s : fr.samples) {
          EXPECT_EQ(s.duration, uint32_t(c.frame));
          next += s.duration;
        }
      }
      // A file cut at a keyframe ends its audio there too, within one frame.
      int64_t audioEnd = int64_t(next) - file.start * 48, videoEnd = file.dur * 48;
      if (f < 2) {
        EXPECT_LE(std::llabs(audioEnd - videoEnd), c.frame) << audioEnd << " vs " << videoEnd;
      }
      written += rec.audio.Samples();
    }
    // Only what came before the first picture is missing; audio after the
    // last picture went into the last fragment.
    EXPECT_EQ(written, size_t(fed - beforeVideo));
  }
}

TEST_F(Writer, AudioPlaysWithThePicturesOfBFrameStreams) {
  WriterOptions o;
  o.audio = true;
  Start(o, kSdpVideo + kSdpAAC);
  const int order[] = {0, 3, 1, 2, 6, 4, 5, 8, 7};
  int64_t a = kPts0 * 48000 / 90000;
  Bytes frame(50, 0x21);
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < 9; ++i) {
      for (; a * 90000 / 48000 < kPts0 + int64_t(g * 9 + i) * T; a += 1024) sink_->AudioFrame(frame, a, 48000);
      Feed(int64_t(g * 9 + order[i]) * T, i == 0, kHigh);
    }
  }
  End();
  ASSERT_EQ(owner_->closed.size(), 1u);
  Recording rec = ReadRecording(owner_->closed[0].path);
  ASSERT_FALSE(rec.audio.fragments.empty());
  // The first picture is shown two frames after the file's start (its
  // decode time); the sound taken with it plays then too.
  const auto& first = rec.video.fragments[0].samples[0];
  EXPECT_EQ(first.compositionOffset, 2 * T);
  EXPECT_EQ(int64_t(rec.audio.fragments[0].base) - kWall0 * 48, 2 * T * 48000 / 90000);
}

TEST_F(Writer, CutDiscardsWhatIsHeld) {
  WriterOptions o;
  Start(o);
  Gops(2, 25);
  for (int i = 50; i < 60; ++i) Feed(i * T, i == 50);
  owner_->cutFlag = true;
  for (int i = 60; i < 80; ++i) Feed(i * T, i == 75);
  End();
  // The file keeps its two complete groups of pictures.
  ASSERT_EQ(owner_->closed.size(), 1u);
  EXPECT_EQ(owner_->closed[0].dur, 2000);
  EXPECT_EQ(ReadRecording(owner_->closed[0].path).video.fragments.size(), 2u);

  // Cut before the first fragment: no file at all.
  TearDown();
  SetUp();
  Start(o);
  for (int i = 0; i < 10; ++i) Feed(i * T, i == 0);
  owner_->cutFlag = true;
  End();
  EXPECT_TRUE(FilesUnder(dir_).empty());
  EXPECT_EQ(owner_->Milestones(),
            (std::vector<std::string>{"opened " + std::to_string(kWall0), "writing", "abandoned", "not writing"}));
  EXPECT_EQ(Hooks().back(), "closed cam " + std::to_string(kWall0) + " 0");
}

TEST_F(Writer, StopRequestEndsAtTheNextKeyframe) {
  WriterOptions o;
  Start(o);
  Gops(1, 25);
  for (int i = 25; i < 40; ++i) Feed(i * T, i == 25);
  owner_->stop = true;
  for (int i = 40; i < 60; ++i) Feed(i * T, i == 50);
  sink_->Queue().Drain();
  auto err = sink_->Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrStoppedAtBoundary));
  EXPECT_EQ(failures_, 1);
  End();
  ASSERT_EQ(owner_->closed.size(), 1u);
  EXPECT_EQ(owner_->closed[0].dur, 2000);  // up to the keyframe at 2 s
  EXPECT_EQ(owner_->opens.size(), 1u);
}

TEST_F(Writer, NoKeyframeForTooLong) {
  WriterOptions o;
  Start(o);
  Feed(0, true);
  Bytes big(1 << 20, 0x9a);
  big[0] = 0x41;
  int i = 1;
  for (; i < 60 && !sink_->Err(); ++i) {
    AccessUnit au;
    au.Append(big);
    sink_->Unit(au, kPts0 + i * T, 0);
  }
  auto err = sink_->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "no keyframe for too long");
  EXPECT_EQ(i, 50);  // 48 MiB held, the next unit is refused
  owner_->cutFlag = true;
  End();
}

TEST_F(Writer, ADiskThatFallsBehindEndsTheSession) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  owner_->onGrew = [released] { released.wait(); };  // the disk is stuck after the first fragment
  Start(WriterOptions{});
  Bytes big(4 << 20, 0x88);
  big[0] = 0x65;  // an IDR slice
  int i = 0;
  for (; i < 40 && !sink_->Err(); ++i) {
    AccessUnit au;
    au.Append(kMain);
    au.Append(kPPS);
    au.Append(big);
    sink_->Unit(au, kPts0 + i * 25 * T, 0);
  }
  auto err = sink_->Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrDiskBehind));
  EXPECT_LE(i, 16);  // 48 MiB behind at most, plus the group being written
  go.set_value();
  owner_->cutFlag = true;
  End();
}

struct ThrowingTap : VideoTap {
  void AU(std::string_view, std::span<const ByteView>, int64_t, int64_t, int64_t, bool) override {
    throw std::runtime_error("tap broke");
  }
  void Reset() override { throw std::runtime_error("reset broke"); }
};

TEST_F(Writer, HooksThatFailNeverStopTheRecording) {
  WriterOptions o;
  o.fileLength = 1s;
  o.detect.Tap = [](const std::string&) { return std::make_shared<ThrowingTap>(); };
  o.detect.SegmentOpened = [](const std::string&, int64_t, const std::string&) { throw std::runtime_error("x"); };
  o.detect.SegmentClosed = [](const std::string&, int64_t, int64_t) { throw std::runtime_error("y"); };
  Start(o);
  Gops(3, 25);
  End();
  EXPECT_EQ(owner_->closed.size(), 3u);
  EXPECT_FALSE(sink_->Err());
  for (const char* hook : {"hook=AU", "hook=Reset", "hook=SegmentOpened", "hook=SegmentClosed"}) {
    EXPECT_GE(logs_.Count(hook), 1u) << hook;
  }
  EXPECT_EQ(
      logs_.Count("level=ERROR msg=\"recordings: a detection hook panicked\" camera=cam hook=AU panic=\"tap broke\""),
      75u);

  WriterOptions broken;
  broken.camera = "cam";
  broken.detect.Tap = [](const std::string&) -> std::shared_ptr<VideoTap> { throw std::runtime_error("no tap"); };
  broken.log = logs_.Logger();
  auto sink = Sink::New(owner_, broken);
  sink->AttachTap();
  EXPECT_EQ(logs_.Count("hook=Tap panic=\"no tap\""), 1u);
}

struct FakeFeed : MaskFeed {
  struct Unit {
    std::string codec;
    int64_t pts, dts;
  };
  void Feed(std::string_view codec, std::span<const ByteView>, int64_t pts, int64_t dts,
            std::chrono::system_clock::time_point) override {
    units.push_back({std::string(codec), pts, dts});
  }
  void Release() override { ++released; }
  std::vector<Unit> units;
  int released = 0;
};

TEST_F(Writer, MaskedRecording) {
  // No way to mask: the session cannot record this camera.
  struct Case {
    const char* name;
    MaskHooks hooks;
    std::string want;
  } refused[] = {
      {"no privacy service", {}, "cannot mask the camera: pack_failed"},
      {"no feed",
       {[](const std::string&, std::shared_ptr<MaskConsumer>) { return MaskAttachment{}; }},
       "cannot mask the camera: pack_failed"},
      {"a reason",
       {[](const std::string&, std::shared_ptr<MaskConsumer>) {
         return MaskAttachment{nullptr, "model_missing"};
       }},
       "cannot mask the camera: model_missing"},
  };
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    WriterOptions mo;
    mo.camera = "cam";
    mo.mask = true;
    mo.maskHooks = c.hooks;
    auto sink = Sink::New(owner_, mo);
    auto r = sink->AttachMask();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(r.error().Is(ErrMaskUnavailable));
    EXPECT_EQ(MaskUnavailableReason(r.error()), c.want.substr(c.want.rfind(' ') + 1));
  }

  auto feed = std::make_shared<FakeFeed>();
  std::shared_ptr<MaskConsumer> consumer;
  WriterOptions o;
  o.mask = true;
  o.maskHooks.Attach = [&](const std::string& cam, std::shared_ptr<MaskConsumer> c) {
    EXPECT_EQ(cam, "cam");
    consumer = c;
    return MaskAttachment{feed, ""};
  };
  Start(o, kSdpVideo);
  ASSERT_TRUE(consumer);

  // The camera's own pictures go to the masking process only.
  auto pay = media::rtp::NewH264Packetizer(96, 1, 100);
  for (int i = 0; i < 10; ++i) {
    AccessUnit au = Picture(i == 0);
    pay->Packetize(au, uint32_t(i * T), [&](ByteView pkt) {
      auto p = media::rtp::Parse(pkt);
      ASSERT_TRUE(p);
      sink_->VideoPacket(*p, kPts0 + i * T);
    });
  }
  ASSERT_EQ(feed->units.size(), 10u);
  EXPECT_EQ(feed->units[3].codec, "h264");
  EXPECT_EQ(feed->units[3].pts, kPts0 + 3 * T);
  EXPECT_EQ(feed->units[3].dts, kPts0 + 3 * T);
  EXPECT_TRUE(owner_->Events().empty());

  // The masked pictures are recorded, each file with the zones it began with.
  const Zones z1 = {{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.25}}};
  const Zones z2 = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  auto masked = [&](int i, const Zones& z) {
    AccessUnit au = Picture(i % 25 == 0);
    auto v = au.Views();
    consumer->Video(v, kPts0 + i * T, kWall0 + i * 40, i % 25 == 0, z);
  };
  for (int i = 0; i < 40; ++i) masked(i, z1);
  for (int i = 40; i < 75; ++i) masked(i, z2);  // recorded from the keyframe at 2 s
  for (int i = 75; i < 80; ++i) masked(i, {});
  sink_->Queue().Drain();
  consumer->Down("masker_failed");
  sink_->Queue().Drain();

  ASSERT_EQ(owner_->closed.size(), 3u);
  EXPECT_EQ(owner_->closed[0].start, kWall0);
  EXPECT_EQ(owner_->closed[0].dur, 1000 + 15 * 40);  // ends with the last picture before the change
  EXPECT_EQ(owner_->closed[1].start, kWall0 + 2000);
  EXPECT_EQ(owner_->closed[2].start, kWall0 + 3000);
  auto zones = [&](int64_t start) { return core::ReadFile(Day() + "/" + ZonesName(start)); };
  EXPECT_EQ(zones(kWall0).value_or(""), "{\"zones\":[[[0.1,0.2],[0.3,0.4],[0.5,0.25]]]}");
  EXPECT_EQ(zones(kWall0 + 2000).value_or(""), "{\"zones\":[[[0,0],[1,0],[1,1],[0,1]]]}");
  EXPECT_FALSE(zones(kWall0 + 3000));  // no zones, no file
  EXPECT_TRUE(FilesUnder(dir_, ".tmp").empty());
  auto events = owner_->Milestones();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "not writing");
  EXPECT_EQ(events.back(), "state paused masker_failed");

  sink_->ReleaseMask();
  EXPECT_EQ(feed->released, 1);
  masked(100, {});  // nothing after release
  End();
  EXPECT_EQ(owner_->closed.size(), 3u);
}

TEST_F(Writer, DiskErrorsEndTheSession) {
  ASSERT_TRUE(core::MakeDirs(Day()));
  std::string taken = Day() + "/" + OpenName(kWall0);
  ASSERT_TRUE(core::WriteFileAtomic(taken, "not ours"));
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    const char* name;
    std::function<std::string(int64_t)> path;
    std::string want;
  } cases[] = {
      {"the name is taken", nullptr, "open " + taken + ": file exists"},
      {"a file where a directory goes", [&](int64_t) { return dir_ + "/file/day/x.part.mp4"; },
       "mkdir " + dir_ + "/file: not a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner_ = std::make_shared<FakeOwner>(dir_);
    owner_->pathOverride = c.path;
    failures_ = 0;
    Start(WriterOptions{});
    Gops(2, 25);
    sink_->Queue().Drain();
    auto err = sink_->Err();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.want);
    EXPECT_EQ(failures_, 1);
    End();
    EXPECT_TRUE(owner_->opens.empty());
  }
  EXPECT_EQ(core::ReadFile(taken).value_or(""), "not ours");
}

}  // namespace
}  // namespace vistrel::record
