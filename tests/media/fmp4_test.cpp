// Fragmented MP4: our writer's boxes read back by our reader, files written
// from a live RTSP source (the GStreamer camera) checked by ffmpeg and
// ffprobe, and our reader on files that ffmpeg's own muxer wrote.
#include "media/fmp4/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "core/encoding.hpp"
#include "hex.hpp"
#include "media/fmp4/writer.hpp"
#include "media/h264/h264.hpp"
#include "media_tools.hpp"

namespace vistrel::media::fmp4 {
namespace {

using namespace testtools;
using vistrel::testing::Hex;

// A 320x240 High-profile SPS and a PPS from libx264.
const Bytes kSPS = Hex("67 64 00 0d ac d9 41 41 fb 01 10 00 00 03 00 10 00 00 03 03 20 f1 42 99 60");
const Bytes kPPS = Hex("68 eb e3 cb 22 c0");

// A valid H.264 track that tests copy and then spoil in one place; the returned value is
// independent of other calls.
Track videoTrack() {
  Track t;
  t.id = 1;
  t.timescale = 90000;
  t.codec = Codec::H264;
  t.sets.sps = kSPS;
  t.sets.pps = kPPS;
  return t;
}

// Track id 2 lets it sit beside videoTrack in one init segment. InitSegmentReadsBack expects 2
// channels back from these config bytes.
Track aacTrack() {
  Track t;
  t.id = 2;
  t.timescale = 48000;
  t.codec = Codec::MPEG4Audio;
  t.aac = *MPEG4AudioConfig::Parse(Hex("11 90"));
  return t;
}

TEST(FMP4, InitSegmentReadsBack) {
  Track tracks[] = {videoTrack(), aacTrack()};
  auto init = InitSegment(RecordingBrands(), tracks);
  ASSERT_TRUE(init) << init.error().Text();
  auto boxes = WalkBoxes(*init);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[1].type, "moov");
  // The moov box must end exactly where the data does, so nothing may trail it.
  EXPECT_EQ(boxes[1].End(), int64_t(init->size()));
  // ftyp: mp42, minor 1, mp41 mp42 isom hlsf
  EXPECT_EQ(std::string(init->begin() + 8, init->begin() + 32), std::string("mp42\0\0\0\x01mp41mp42isomhlsf", 24));

  auto info = ParseInit(*init);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->majorBrand, "mp42");
  EXPECT_EQ(info->movieTimescale, 1000u);
  ASSERT_EQ(info->tracks.size(), 2u);
  const auto& v = info->tracks[0];
  EXPECT_EQ(v.id, 1u);
  EXPECT_EQ(v.timescale, 90000u);
  EXPECT_EQ(v.handler, "vide");
  EXPECT_EQ(v.sampleEntry, "avc1");
  EXPECT_EQ(v.sets.sps, kSPS);
  EXPECT_EQ(v.sets.pps, kPPS);
  // videoTrack sets no width or height, so these two values can only come from the SPS.
  EXPECT_EQ(v.width, 320u);
  EXPECT_EQ(v.height, 240u);
  const auto& a = info->tracks[1];
  EXPECT_EQ(a.id, 2u);
  EXPECT_EQ(a.timescale, 48000u);
  EXPECT_EQ(a.sampleEntry, "mp4a");
  EXPECT_EQ(a.audioConfig, Hex("11 90"));
  EXPECT_EQ(a.channels, 2);
}

// Each case starts from a track that InitSegment accepts and changes one thing, so a refusal can
// be pinned to that change.
TEST(FMP4, InitSegmentRefusesWhatCannotBeDescribed) {
  struct Case {
    const char* name;
    Track track;
  };
  Track noPPS = videoTrack();
  noPPS.sets.pps.clear();
  Track badSPS = videoTrack();
  badSPS.sets.sps = Hex("67 64 00");
  Track h265 = videoTrack();
  h265.codec = Codec::H265;  // no VPS
  Track noASC = aacTrack();
  noASC.aac.raw.clear();
  Track zeroId = videoTrack();
  zeroId.id = 0;
  const Case cases[] = {{"no PPS", noPPS},
                        {"short SPS", badSPS},
                        {"H.265 without VPS", h265},
                        {"AAC without config", noASC},
                        {"track 0", zeroId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Track t[] = {c.track};
    EXPECT_FALSE(InitSegment(RecordingBrands(), t));
  }
  // Both tracks are valid alone; sharing id 1 is what must be refused, since fragments find their
  // track by id.
  Track twice[] = {videoTrack(), videoTrack()};
  EXPECT_FALSE(InitSegment(RecordingBrands(), twice));
}

TEST(FMP4, FragmentLayout) {
  Bytes v1 = Hex("00 00 00 02 65 88"), v2 = Hex("00 00 00 03 41 9a 01"), v3 = Hex("00 00 00 01 41");
  Bytes a1 = Hex("21 10 05"), a2 = Hex("21 10 06 07");
  // The fields are duration, composition offset, a non-sync flag and the data. The second sample's
  // negative offset checks that offsets are written as signed.
  Sample video[] = {{3600, 3600, false, v1}, {3600, -3600, true, v2}, {3600, 0, true, v3}};
  Sample audio[] = {{1024, 0, false, a1}, {1024, 0, false, a2}};
  // The first decode time is 2 to the power 32, one more than a 32-bit field can hold, so it
  // proves that 64-bit times survive. The third run has no samples.
  TrackRun runs[] = {{1, 0x1'0000'0000ULL, video}, {2, 96000, audio}, {3, 5, {}}};
  Bytes out = Hex("aa bb");  // appended after what is there
  AppendFragment(7, runs, out);
  // Skips the two bytes that were already in the buffer. AppendFragment must leave them alone and
  // must not count them in its offsets.
  ByteView frag(out.data() + 2, out.size() - 2);

  auto boxes = WalkBoxes(frag);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].type, "moof");
  EXPECT_EQ(boxes[1].type, "mdat");
  // The 8-byte box header plus the five sample sizes makes 33 bytes, so the payloads lie back to
  // back with no padding.
  EXPECT_EQ(boxes[1].size, 8 + 6 + 7 + 5 + 3 + 4);

  // The second argument is the file position of the moof. Passing 1000 rather than 0 shows whether
  // the reader adds it to each data offset.
  auto f = ParseMoof(frag.subspan(0, size_t(boxes[0].size)), 1000);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->sequence, 7u);
  ASSERT_EQ(f->trafs.size(), 2u);  // the empty run is left out
  const auto& vt = f->trafs[0];
  EXPECT_EQ(vt.trackId, 1u);
  EXPECT_EQ(vt.baseDecodeTime, 0x1'0000'0000ULL);
  ASSERT_EQ(vt.samples.size(), 3u);
  EXPECT_EQ(vt.Duration(), 3u * 3600);
  EXPECT_TRUE(vt.samples[0].Sync());
  EXPECT_FALSE(vt.samples[1].Sync());
  EXPECT_EQ(vt.samples[1].flags, kNonSyncSampleFlags);
  EXPECT_EQ(vt.samples[0].compositionOffset, 3600);
  EXPECT_EQ(vt.samples[1].compositionOffset, -3600);
  const auto& at = f->trafs[1];
  EXPECT_EQ(at.trackId, 2u);
  EXPECT_EQ(at.baseDecodeTime, 96000u);
  ASSERT_EQ(at.samples.size(), 2u);
  EXPECT_EQ(at.samples[1].size, 4u);
  // Data offsets are file offsets (the moof sits at 1000 here): video first, then audio.
  const Bytes* want[] = {&v1, &v2, &v3, &a1, &a2};
  size_t k = 0;
  for (const auto& t : f->trafs) {
    for (const auto& s : t.samples) {
      // Taking off the same 1000 turns the file offset back into an index into frag.
      ByteView got = frag.subspan(size_t(s.dataOffset - 1000), s.size);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want[k]->begin(), want[k]->end())) << "sample " << k;
      ++k;
    }
  }
  // BaseDecodeTime wants the contents of the moof, so the 8-byte header is cut off first. Track 3
  // had an empty run and therefore no traf, which gives nullopt rather than zero.
  EXPECT_EQ(BaseDecodeTime(frag.subspan(8, size_t(boxes[0].size) - 8), 1), 0x1'0000'0000ULL);
  EXPECT_EQ(BaseDecodeTime(frag.subspan(8, size_t(boxes[0].size) - 8), 2), 96000u);
  EXPECT_EQ(BaseDecodeTime(frag.subspan(8, size_t(boxes[0].size) - 8), 3), std::nullopt);

  // Audio alone: all samples sync and no offsets, so the run carries neither field.
  TrackRun audioOnly[] = {{2, 0, audio}};
  Bytes plain;
  AppendFragment(1, audioOnly, plain);
  auto pf = ParseMoof(plain);
  ASSERT_TRUE(pf);
  // The flags are 0x000301, the sum of 0x001, 0x100 and 0x200. Per-sample flags (0x400) and
  // composition offsets (0x800) must be missing.
  const uint8_t trunFlags[] = {0x00, 0x03, 0x01};  // data offset, durations, sizes
  auto trun = std::search(plain.begin(), plain.end(), std::begin("trun"), std::end("trun") - 1);
  ASSERT_NE(trun, plain.end());
  // trun points at the four type letters, so the version byte is at +4 and the three flag bytes
  // run from +5 to +7.
  EXPECT_TRUE(std::equal(trun + 5, trun + 8, trunFlags));
  EXPECT_EQ(*(trun + 4), 1);  // version 1
}

TEST(FMP4, BoxWalkStops) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> types;
  };
  // A size field of 1 means that the real size follows in 64 bits: there 0x14 is 20, a 16-byte
  // header and 4 bytes of data. A bad box ends the walk, but the boxes found before it are kept.
  const Case cases[] = {
      {"plain boxes", Hex("00000008 66726565 0000000c 6d646174 01020304"), {"free", "mdat"}},
      {"64-bit size", Hex("00000001 6d646174 00000000 00000014 01020304 00000008 66726565"), {"mdat", "free"}},
      {"size 0 ends the walk", Hex("00000008 66726565 00000000 6d646174 0102"), {"free"}},
      {"size below 8", Hex("00000004 66726565 00000008 66726565"), {}},
      {"box past the end", Hex("00000008 66726565 00000010 6d646174 0102"), {"free"}},
      {"64-bit header cut short", Hex("00000001 6d646174 0000"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto boxes = WalkBoxes(c.data);
    std::vector<std::string> got;
    for (const auto& b : boxes) got.push_back(b.type);
    EXPECT_EQ(got, c.types);
  }
  // The same from a file, and within a limit.
  TempDir dir;
  std::string path = dir / "boxes";
  WriteFile(path, cases[1].data);
  auto all = WalkFile(path);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // The first box has the long header of 16 bytes and is 20 bytes in all, which puts the second at
  // offset 20.
  EXPECT_EQ((*all)[0].header, 16);
  EXPECT_EQ((*all)[1].offset, 20);
  // The second box covers bytes 20 to 27 and needs a limit of 28. At 27 it is cut by one byte and
  // must be left out.
  auto limited = WalkFile(path, 27);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  EXPECT_FALSE(WalkFile(dir / "missing"));
}

TEST(FMP4, HostileMoofs) {
  struct Case {
    const char* name;
    Bytes moof;
  };
  // An empty trun has no per-sample fields, so its count costs the sender nothing and has to be
  // capped. The single count 0x100001 is 1048577; the split pair 0x80001 and 0x80000 adds up to
  // the same number, so the cap must hold across truns. In the last case, adding the data offset
  // 0x7fffffff to the base would overflow a signed 64-bit value.
  const Case cases[] = {
      {"not a moof", Hex("00000008 6d646174")},
      {"traf without tfhd", Hex("00000018 6d6f6f66 00000010 74726166 00000008 66726565")},
      {"trun claims more samples than it holds",
       Hex("00000034 6d6f6f66 0000002c 74726166 00000010 74666864 00020000 00000001"
           "00000014 7472756e 01000301 7fffffff 00000000")},
      {"empty trun claims a million and one samples",
       Hex("00000030 6d6f6f66 00000028 74726166 00000010 74666864 00020000 00000001"
           "00000010 7472756e 00000000 00100001")},
      {"empty truns each within the cap, together past it",
       Hex("00000040 6d6f6f66 00000038 74726166 00000010 74666864 00020000 00000001"
           "00000010 7472756e 00000000 00080001 00000010 7472756e 00000000 00080000")},
      {"base data offset at the end of the 64-bit range",
       Hex("00000040 6d6f6f66 00000038 74726166 00000018 74666864 00000001 00000001 7fffffff ffffffff"
           "00000018 7472756e 00000201 00000001 7fffffff 00000010")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseMoof(c.moof));
  }
}

TEST(FMP4, MoofSamplesMustFitTheFile) {
  // A thousand empty samples from a 48-byte moof; ten samples of 100 bytes
  // after a 56-byte moof (from tfhd's default size); one before the file.
  const Bytes thousand =
      Hex("00000030 6d6f6f66 00000028 74726166 00000010 74666864 00020000 00000001"
          "00000010 7472756e 00000000 000003e8");
  // The data offset 0x38 is 56, the length of the moof, and ten samples of 0x64 bytes follow it,
  // so the last one ends at 56 + 1000 = 1056.
  const Bytes tenOf100 =
      Hex("00000038 6d6f6f66 00000030 74726166 00000014 74666864 00020010 00000001 00000064"
          "00000014 7472756e 00000001 0000000a 00000038");
  // The data offset 0xffffff00 is -256 when read as signed, so with the moof at 0 the sample would
  // begin before the file.
  const Bytes before =
      Hex("00000038 6d6f6f66 00000030 74726166 00000014 74666864 00020010 00000001 00000064"
          "00000014 7472756e 00000001 00000001 ffffff00");
  struct Case {
    const char* name;
    const Bytes& moof;
    std::optional<int64_t> fileSize;
    bool ok;
  };
  // The samples of the first moof have no size, so a check on bytes alone would let any count
  // through. With a known file size the count itself is limited: 1000 samples pass in 1000 bytes
  // and fail in 999. Without a size neither check can be made, and the same moofs are accepted.
  const Case cases[] = {
      {"more samples than bytes, size unknown", thousand, std::nullopt, true},
      {"more samples than bytes", thousand, 999, false},
      {"as many bytes as samples", thousand, 1000, true},
      {"data within the file", tenOf100, 56 + 1000, true},
      {"the last sample past the end", tenOf100, 56 + 999, false},
      {"data before the file, size unknown", before, std::nullopt, true},
      {"data before the file", before, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ParseMoof(c.moof, 0, nullptr, c.fileSize);
    EXPECT_EQ(f.has_value(), c.ok) << (f ? "" : f.error().Text());
  }
}

// Writes a capture the way the recordings are written: one fragment per
// group of pictures, video on track 1 at 90 kHz with times counted from
// startMs, audio on track 2 at its clock.
Bytes writeRecording(const Captured& cap, int64_t startMs, bool withAudio) {
  // The timescale is left at the default of Track. The times written below are 90 kHz ticks and
  // depend on that default being 90000.
  Track v;
  v.id = 1;
  v.codec = cap.codec;
  v.sets = cap.sets;
  std::vector<Track> tracks{v};
  uint32_t aclock = 0;
  // The fallback length of an audio frame, used where no following frame gives a real one. For
  // Opus it becomes 960, which is 20 ms at 48 kHz.
  int64_t frameTicks = 1024;
  if (withAudio) {
    Track a;
    a.id = 2;
    a.codec = cap.audio->codec;
    if (a.codec == Codec::MPEG4Audio) {
      a.aac = cap.audio->mpeg4->config;
    } else {
      a.opus = cap.audio->opus;
      frameTicks = 960;
    }
    aclock = cap.audio->clockRate;
    a.timescale = aclock;
    tracks.push_back(a);
  }
  auto init = InitSegment(RecordingBrands(), tracks);
  EXPECT_TRUE(init) << init.error().Text();
  Bytes file = *init;

  int64_t firstDts = cap.video.front().dts;
  // Video and audio run on different clocks, so both are compared in nanoseconds: 3600 ticks at 90
  // kHz are 40000000 ns. The product is formed before the division, which fits 64 bits for about
  // 28 hours of ticks.
  int64_t firstPtsNs = cap.video.front().pts * 1'000'000'000 / 90000;
  size_t nextAudio = 0;
  bool aNextSet = false;
  uint64_t aNext = 0;
  uint32_t seq = 0;
  std::vector<Bytes> payloads;
  for (size_t i = 0; i < cap.video.size();) {
    // The group is the half-open range from i to j. Starting at i + 1 gives it at least one unit,
    // so the outer loop always advances.
    size_t j = i + 1;
    while (j < cap.video.size() && !cap.video[j].key) ++j;
    payloads.clear();
    std::vector<Sample> vs;
    // The payloads are built in a pass of their own, so the vector no longer changes once samples
    // are made from its elements, and it lasts until AppendFragment has run.
    for (size_t k = i; k < j; ++k) {
      Bytes p;
      AppendLengthPrefixed(cap.video[k].au, p);
      payloads.push_back(std::move(p));
    }
    for (size_t k = i; k < j; ++k) {
      const auto& u = cap.video[k];
      // The next unit is looked up in the whole capture, not just the group, so the last sample of
      // a fragment reaches to the start of the next one. The very last unit repeats the previous
      // step, and a lone unit gets 3600.
      int64_t dur =
          k + 1 < cap.video.size() ? cap.video[k + 1].dts - u.dts : (k > 0 ? u.dts - cap.video[k - 1].dts : 3600);
      // A duration below 1 is raised to 1, which keeps a zero or negative step from wrapping round
      // in the unsigned field.
      vs.push_back({uint32_t(std::max<int64_t>(dur, 1)), int32_t(u.pts - u.dts), !u.key, payloads[k - i]});
    }
    // With startMs 1000 and a group that begins 90000 ticks after the first unit, the run starts
    // at 90000 + 90000 = 180000.
    std::vector<TrackRun> runs{{1, uint64_t(startMs * 90 + (cap.video[i].dts - firstDts)), vs}};
    std::vector<Sample> as;
    if (withAudio) {
      bool last = j == cap.video.size();
      // Audio goes with the pictures up to the presentation time of the next group's first unit.
      // The last group takes all that is left.
      int64_t cutNs = last ? INT64_MAX : cap.video[j].pts * 1'000'000'000 / 90000;
      std::vector<int64_t> ns;
      size_t from = nextAudio;
      while (nextAudio < cap.audioFrames.size()) {
        int64_t t = cap.audioFrames[nextAudio].pts * 1'000'000'000 / aclock;
        if (t >= cutNs) break;
        ++nextAudio;
        // Audio from before the first picture is dropped. Moving from along with it keeps from + k
        // the index of the frame whose time is ns[k].
        if (t < firstPtsNs) {
          from = nextAudio;
          continue;
        }
        ns.push_back(t);
      }
      for (size_t k = 0; k < ns.size(); ++k) {
        // The gap to the next kept frame is turned back into audio ticks. The last frame of the
        // group has no successor here and takes the fallback, as does a gap that is not positive.
        int64_t dur = k + 1 < ns.size() ? (ns[k + 1] - ns[k]) * aclock / 1'000'000'000 : frameTicks;
        as.push_back({uint32_t(dur > 0 ? dur : frameTicks), 0, false, cap.audioFrames[from + k].frame});
      }
      if (!as.empty()) {
        if (!aNextSet) {
          // Set once, at the first audio that is kept: with startMs 1000 and a frame 10 ms after
          // the first picture, 48 kHz gives 48000 + 480 = 48480. Later runs start where the summed
          // durations end, so they join without gaps or overlaps.
          aNext = uint64_t(startMs * aclock / 1000 + (ns.front() - firstPtsNs) * aclock / 1'000'000'000);
          aNextSet = true;
        }
        runs.push_back({2, aNext, as});
        for (const auto& s : as) aNext += s.duration;
      }
    }
    AppendFragment(++seq, runs, file);
    i = j;
  }
  return file;
}

// GoogleTest builds a new fixture for each test, so every test has its own io_ and dir_.
class FMP4Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FFMPEG();
    REQUIRE_GSTREAMER();
  }
  core::IoThreads io_{1};
  TempDir dir_;
};

TEST_F(FMP4Interop, RecordingFromALiveSourceDecodesWithOurTimes) {
  struct Case {
    const char* name;
    std::string videoArgs;  // a clip made with these, or a live picture when empty
    std::string codec;
    bool audio;
  };
  const Case cases[] = {
      {"H.264 with B-frames and AAC", "-c:v libx264 -preset veryfast -profile:v high -bf 2 -g 25", "h264", true},
      {"H.265 with B-frames",
       "-c:v libx265 -preset veryfast -x265-params log-level=error:bframes=3:keyint=25 -tag:v hvc1", "h265", false},
      {"live H.264 with Opus", "", "h264", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--codec", c.codec};
    if (!c.videoArgs.empty()) {
      std::string clip = MakeClip(dir_ / (c.codec + ".mp4"), c.videoArgs, c.audio);
      args.insert(args.end(), {"--clip", clip});
      if (c.audio) args.insert(args.end(), {"--audio", "aac"});
    } else if (c.audio) {
      args.insert(args.end(), {"--audio", "opus"});
    }
    GstCamera cam(args);
    ASSERT_TRUE(cam.Up());
    auto cap = Capture(io_, cam.URL(), 75, c.audio);
    ASSERT_TRUE(cap) << cap.error().Text();
    if (c.audio) {
      ASSERT_GT(cap->audioFrames.size(), 50u);
    }

    // In 90 kHz ticks this is 159050304011070, far past 32 bits, so the test also covers long
    // decode times in real players' code.
    const int64_t startMs = 1'767'225'600'123;  // times as the recordings write them
    Bytes file = writeRecording(*cap, startMs, c.audio);
    // The two H.264 cases share this name. The later one overwrites the file only after the
    // earlier one has finished its checks.
    std::string path = dir_ / (c.codec + "_rec.mp4");
    WriteFile(path, file);
    EXPECT_EQ(DecodeErrors(path), "");

    // Every picture decodes, at the presentation time we wrote.
    std::vector<int64_t> want;
    int64_t firstDts = cap->video.front().dts;
    // The writer stores dts - firstDts as decode time and pts - dts as offset; their sum is pts -
    // firstDts, on top of the start time.
    for (const auto& u : cap->video) want.push_back(startMs * 90 + u.pts - firstDts);
    // The capture is in decode order, which differs from presentation order when there are
    // B-frames, so both lists are sorted before they are compared.
    std::sort(want.begin(), want.end());
    auto frames = Probe(path, "-select_streams v:0 -show_entries frame=pts,key_frame");
    ASSERT_EQ(frames.size(), want.size());
    std::vector<int64_t> got;
    size_t keys = 0;
    for (const auto& f : frames) {
      // key_frame comes first in ffprobe's field order, pts second
      keys += f.at(0) == "1";
      got.push_back(std::stoll(f.at(1)));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(keys, size_t(std::count_if(cap->video.begin(), cap->video.end(), [](auto& u) { return u.key; })));

    // Our reader agrees: each fragment starts at its group's decode time and lasts until the next.
    auto boxes = WalkFile(path);
    ASSERT_TRUE(boxes);
    // The init segment is everything up to the end of the second box, the moov.
    auto init = ParseInit(ByteView(file).subspan(0, size_t((*boxes)[1].End())));
    ASSERT_TRUE(init);
    uint64_t expect = uint64_t(startMs * 90);
    size_t samples = 0;
    for (const auto& b : *boxes) {
      if (b.type != "moof") continue;
      auto f = ParseMoof(ByteView(file).subspan(size_t(b.offset), size_t(b.size)), b.offset, &*init);
      ASSERT_TRUE(f);
      const TrafInfo* v = f->Find(1);
      ASSERT_NE(v, nullptr);
      // A group of 25 units of 3600 ticks moves the expected start of the next fragment on by
      // 90000. A gap or overlap between fragments shows up here as a mismatch.
      EXPECT_EQ(v->baseDecodeTime, expect);
      expect += v->Duration();
      samples += v->samples.size();
      if (c.audio) {
        EXPECT_NE(f->Find(2), nullptr);
      }
    }
    EXPECT_EQ(samples, cap->video.size());
  }
}

TEST_F(FMP4Interop, StreamingInitAndFragmentsPlayConcatenated) {
  // Without B-frames decode and presentation times agree, which is why the samples below can carry
  // a composition offset of 0.
  std::string clip = MakeClip(dir_ / "live.mp4", "-c:v libx264 -preset veryfast -bf 0 -g 25", false);
  GstCamera cam({"--clip", clip, "--codec", "h264"});
  ASSERT_TRUE(cam.Up());
  auto cap = Capture(io_, cam.URL(), 60, false);
  ASSERT_TRUE(cap) << cap.error().Text();

  Track t[] = {{1, 90000, Codec::H264, cap->sets, {}, {}}};
  auto init = InitSegment(StreamingBrands(), t);
  ASSERT_TRUE(init);
  std::string initPath = dir_ / "init.mp4";
  WriteFile(initPath, *init);
  // Fragments of about half a second, sent to a page one by one.
  std::string list = "file '" + initPath + "'\n";
  int64_t firstDts = cap->video.front().dts;
  uint32_t seq = 0;
  for (size_t i = 0; i < cap->video.size();) {
    // A fragment ends before a key frame or before the unit that lies 45000 ticks or more after
    // its start. With 3600 ticks a unit, 13 units fit (the last at 43200), and the 12 up to the
    // next key frame form the second fragment.
    size_t j = i + 1;
    while (j < cap->video.size() && !cap->video[j].key && cap->video[j].dts - cap->video[i].dts < 45000) ++j;
    std::vector<Bytes> payloads;
    for (size_t k = i; k < j; ++k) {
      payloads.emplace_back();
      AppendLengthPrefixed(cap->video[k].au, payloads.back());
    }
    std::vector<Sample> s;
    for (size_t k = i; k < j; ++k) {
      // The last unit has no successor and is given 3600 ticks, 40 ms.
      int64_t end = k + 1 < cap->video.size() ? cap->video[k + 1].dts : cap->video[k].dts + 3600;
      s.push_back({uint32_t(end - cap->video[k].dts), 0, !cap->video[k].key, payloads[k - i]});
    }
    // Times count from zero here, not from a wall-clock start as in writeRecording.
    TrackRun run[] = {{1, uint64_t(cap->video[i].dts - firstDts), s}};
    Bytes frag;
    AppendFragment(++seq, run, frag);
    std::string p = dir_ / ("frag" + std::to_string(seq) + ".m4s");
    WriteFile(p, frag);
    list += "file '" + p + "'\n";
    i = j;
  }
  EXPECT_GE(seq, 5u);  // two per second: at each key frame and half a second later
  // The page appends segments byte by byte: so does this file.
  std::string joined = dir_ / "joined.mp4";
  Bytes all = *init;
  // Fragments are joined in the order of their sequence numbers, because their decode times must
  // rise through the file.
  for (uint32_t k = 1; k <= seq; ++k) {
    Bytes f = ReadFile(dir_ / ("frag" + std::to_string(k) + ".m4s"));
    all.insert(all.end(), f.begin(), f.end());
  }
  WriteFile(joined, all);
  EXPECT_EQ(DecodeErrors(joined), "");
  // One frame for each captured unit shows that none was lost where two fragments meet.
  EXPECT_EQ(Probe(joined, "-select_streams v:0 -show_entries frame=pts").size(), cap->video.size());
}

TEST_F(FMP4Interop, ReaderOnFFmpegsFragmentedFiles) {
  std::string clip = MakeClip(dir_ / "src.mp4", "-c:v libx264 -preset veryfast -bf 2 -g 25", true);
  std::string frag = dir_ / "ffmpeg_frag.mp4";
  int st = 0;
  // The streams are copied, not encoded again, so only the container is ffmpeg's work. Its
  // messages are sent to stdout so that a failure can print them.
  std::string out = Shell("ffmpeg -hide_banner -v error -y -i " + clip +
                              " -c copy -movflags frag_keyframe+empty_moov+default_base_moof " + frag + " 2>&1",
                          &st);
  ASSERT_EQ(st, 0) << out;
  auto boxes = WalkFile(frag);
  ASSERT_TRUE(boxes);
  // At least ftyp, moov and one pair of moof and mdat.
  ASSERT_GE(boxes->size(), 4u);
  EXPECT_EQ((*boxes)[0].type, "ftyp");
  EXPECT_EQ((*boxes)[1].type, "moov");
  Bytes file = ReadFile(frag);
  auto init = ParseInit(ByteView(file).subspan(0, size_t((*boxes)[1].End())));
  ASSERT_TRUE(init) << init.error().Text();
  ASSERT_EQ(init->tracks.size(), 2u);
  const TrackInfo& v = init->tracks[0];
  EXPECT_EQ(v.codec, Codec::H264);
  EXPECT_EQ(v.width, 320u);
  EXPECT_FALSE(v.sets.sps.empty());
  EXPECT_EQ(init->tracks[1].codec, Codec::MPEG4Audio);
  EXPECT_EQ(init->tracks[1].timescale, 48000u);
  auto tb = Probe(frag, "-select_streams v:0 -show_entries stream=time_base");
  ASSERT_EQ(tb.size(), 1u);
  // Equal time bases let the decode times below be compared with those of ffprobe without scaling.
  EXPECT_EQ("1/" + std::to_string(v.timescale), tb[0][0]);

  // Every video packet ffprobe sees, in order, with its size, decode time and key flag.
  auto packets = Probe(frag, "-select_streams v:0 -show_entries packet=dts,size,flags");
  std::vector<std::tuple<int64_t, uint32_t, bool>> got;
  for (const auto& b : *boxes) {
    if (b.type != "moof") continue;
    auto f = ParseMoof(ByteView(file).subspan(size_t(b.offset), size_t(b.size)), b.offset, &*init);
    ASSERT_TRUE(f) << f.error().Text();
    const TrafInfo* t = f->Find(v.id);
    // A fragment need not hold video, so one without it is passed over.
    if (!t) continue;
    ASSERT_TRUE(t->baseDecodeTime);
    uint64_t time = *t->baseDecodeTime;
    // The short lookup must agree with the full parse. It takes the contents of the box, hence the
    // 8 bytes off both the offset and the size.
    EXPECT_EQ(BaseDecodeTime(ByteView(file).subspan(size_t(b.offset + 8), size_t(b.size - 8)), v.id), time);
    for (const auto& s : t->samples) {
      // Checked with ASSERT because the next step reads from the file buffer at this offset.
      ASSERT_LE(s.dataOffset + s.size, int64_t(file.size()));
      // Each sample begins with a NAL unit length that fits inside it.
      uint32_t first = core::ReadBE32(file.data() + s.dataOffset);
      // The length does not count its own 4 bytes: a sample of 6 bytes can hold a first NAL unit
      // of at most 2. More units may follow, so the sum may be smaller than the sample.
      EXPECT_LE(first + 4, s.size);
      // The time is recorded before the duration is added, so each entry holds the start of its
      // own sample.
      got.emplace_back(int64_t(time), s.size, s.Sync());
      time += s.duration;
    }
  }
  // The sizes must match first, since the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), packets.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::get<0>(got[i]), std::stoll(packets[i][0]));
    EXPECT_EQ(std::get<1>(got[i]), std::stoul(packets[i][1]));
    // ffprobe marks a key packet with the letter K in its flags column.
    EXPECT_EQ(std::get<2>(got[i]), packets[i][2].find('K') != std::string::npos);
  }
}

}  // namespace
}  // namespace vistrel::media::fmp4
