// MPEG-TS: our muxer into our demuxer, our demuxer on what ffmpeg and
// libx264 wrote (checked against ffprobe and ffmpeg's own bitstream), and
// our muxer's output decoded by ffmpeg.
#include "media/mpegts/demuxer.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media/mpegts/muxer.hpp"
#include "media_tools.hpp"

namespace vistrel::media::mpegts {
namespace {

using namespace testtools;
using vistrel::testing::Hex;

// Sends access units through the muxer and demuxer, and compares each of the two with ffmpeg.
// Tests that demux pass collect(), which copies what the handlers receive into a Demuxed record,
// and read that record only after Push() and a final Flush(), as the last unit has no successor to
// mark its end. The synthetic tests share sampleUnits() as input and expectation; the others start
// from clips ffmpeg encodes. Expected times are reduced to 33 bits where they may pass the wrap.
struct Unit {
  std::vector<Bytes> nalus;
  int64_t pts = 0, dts = 0;
  bool key = false;
};

struct Demuxed {
  std::vector<Unit> video;
  std::vector<std::pair<Bytes, int64_t>> audio;
  // Taken from the latest audio frame; 0 when there was none.
  int sampleRate = 0;
};

// The handlers hold a reference to d, so it must outlive the demuxer. The tests declare it first
// for that reason.
Demuxer::Handlers collect(Demuxed& d) {
  Demuxer::Handlers h;
  h.video = [&d](VideoUnit& u) {
    Unit x;
    // The NAL units arrive as views, so their bytes are copied to outlast the callback.
    for (ByteView n : u.au) x.nalus.emplace_back(n.begin(), n.end());
    x.pts = u.au.pts;
    x.dts = u.dts;
    x.key = u.randomAccess;
    d.video.push_back(std::move(x));
  };
  h.audio = [&d](const AudioUnit& a) {
    d.audio.emplace_back(Bytes(a.frame.begin(), a.frame.end()), a.pts);
    d.sampleRate = a.config.sampleRate;
  };
  return h;
}

// A NAL unit of n bytes, at least 1, whose first byte is the header. The rest depends on position
// (10, 17, 24 and so on, modulo 256), so lost or moved bytes show up. Neighbouring bytes always
// differ by 7, so two zeros never meet and no start code can appear inside.
Bytes filled(size_t n, uint8_t head) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  b[0] = head;
  return b;
}

std::vector<Unit> sampleUnits() {
  // MPEG-TS times have 33 bits. The last unit's times, wrap + 3600 and wrap, therefore come back
  // as 3600 and 0.
  const int64_t wrap = int64_t(1) << 33;
  std::vector<Unit> units;
  // The low five bits of the first byte give the H.264 type: 0x67 is an SPS, 0x68 a PPS and 0x65
  // an IDR slice.
  units.push_back({{Hex("67 64 00 1f ac"), Hex("68 eb e3"), filled(3000, 0x65)}, 7200, 3600, true});
  units.push_back({{Hex("09 f0"), filled(900, 0x41)}, 18000, 7200, false});  // our delimiter replaces its own
  // The PES length field has 16 bits and ends at 65,535; for video the standard allows 0 there
  // instead.
  units.push_back({{filled(100'000, 0x41)}, 10800, 10800, false});           // past a PES length
  units.push_back({{filled(1, 0x41)}, wrap - 3600, wrap - 3600, false});     // one byte of payload
  units.push_back({{Hex("67 64 00 1f ac"), Hex("68 eb e3"), filled(183, 0x65)}, wrap + 3600, wrap, true});
  return units;
}

TEST(MPEGTS, MuxedUnitsComeBackWhateverThePieces) {
  auto mux = Muxer::New(Codec::H264);
  ASSERT_TRUE(mux);
  Bytes ts;
  for (const auto& u : sampleUnits()) {
    std::vector<ByteView> views(u.nalus.begin(), u.nalus.end());
    mux->WriteUnit(views, u.pts, u.dts, u.key, ts);
  }
  ASSERT_EQ(ts.size() % kPacketSize, 0u);
  // One byte at a time, one byte short of a packet so that the cut drifts through all positions,
  // exact packets, five packets and a part, and everything at once. The result must not depend on
  // the cut.
  for (size_t piece : {size_t(1), size_t(187), size_t(188), size_t(1000), ts.size()}) {
    SCOPED_TRACE(piece);
    Demuxed d;
    Demuxer dm(collect(d));
    for (size_t i = 0; i < ts.size(); i += piece) dm.Push(ByteView(ts).subspan(i, std::min(piece, ts.size() - i)));
    dm.Flush();
    EXPECT_EQ(dm.GetStats().errors, 0u) << dm.GetStats().lastError;
    EXPECT_EQ(dm.VideoCodec(), Codec::H264);
    // Built anew for each piece size, since the delimiters are erased from it below.
    auto want = sampleUnits();
    ASSERT_EQ(d.video.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      // The demuxer hands on no delimiters, so the one in the second sample (0x09, type 9) must
      // not be expected.
      std::erase_if(want[i].nalus, [](const Bytes& n) { return (n[0] & 0x1F) == h264::kAUD; });
      EXPECT_EQ(d.video[i].nalus, want[i].nalus);
      EXPECT_EQ(d.video[i].pts, want[i].pts & kTimeMask);
      EXPECT_EQ(d.video[i].dts, want[i].dts & kTimeMask);
      EXPECT_EQ(d.video[i].key, want[i].key);
    }
  }
}

TEST(MPEGTS, LostPacketDropsItsUnitOnly) {
  auto mux = Muxer::New(Codec::H264);
  ASSERT_TRUE(mux);
  Bytes ts;
  auto units = sampleUnits();
  size_t cut = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    std::vector<ByteView> views(units[i].nalus.begin(), units[i].nalus.end());
    // ts.size() is where this unit's packets begin. At no more than 184 payload bytes each, its
    // 100,000 bytes need at least 544 packets, so the tenth after the start is well inside.
    if (i == 2) cut = ts.size() + 10 * kPacketSize;  // inside the large unit
    mux->WriteUnit(views, units[i].pts, units[i].dts, units[i].key, ts);
  }
  // The cut comes before the insertion below, which would shift the offset by three bytes.
  ts.erase(ts.begin() + ptrdiff_t(cut), ts.begin() + ptrdiff_t(cut + kPacketSize));
  // The middle byte, 0x47, is a false sync byte, so taking the first one that turns up would not
  // restore alignment.
  ts.insert(ts.begin() + 2 * kPacketSize, {1, 0x47, 3});  // and noise after the tables: alignment is found again
  Demuxed d;
  Demuxer dm(collect(d));
  dm.Push(ts);
  dm.Flush();
  ASSERT_EQ(d.video.size(), units.size() - 1);
  // The unit now at index 2 was at index 3 before, which shows that the large unit is the one
  // missing. Its time lies below the wrap and needs no mask.
  EXPECT_EQ(d.video[2].pts, units[3].pts);
  EXPECT_GE(dm.GetStats().errors, 1u);
}

TEST(MPEGTS, OnlyVideoCodecsMux) {
  auto m = Muxer::New(Codec::Opus);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unsupported codec \"opus\"");
  EXPECT_TRUE(Muxer::New(Codec::H265));
}

TEST(MPEGTS, GarbageBeforeAStreamIsCountedAndSkipped) {
  // A fixed seed gives the same noise on every run. Unsigned overflow wraps by definition, and the
  // bytes come from bits 16 to 23 because the lowest bits of such a generator repeat quickly.
  uint32_t x = 12345;
  Bytes ts(188 * 200);
  for (auto& b : ts) {
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  // Sync bytes in place, so that headers and payloads get parsed.
  for (size_t i = 0; i < ts.size(); i += 188) ts[i] = kSyncByte;
  // A table packet whose adaptation field leaves no payload, not even the pointer field.
  Bytes noPayload(kPacketSize, 0xFF);
  // This is PID 0 with a unit start; 0x30 announces both an adaptation field and a payload. The
  // field length 0xb7 is 183, and 4 header bytes, 1 length byte and 183 more fill all 188.
  std::copy_n(Hex("47 40 00 30 b7 00").begin(), 6, noPayload.begin());
  ts.insert(ts.end(), noPayload.begin(), noPayload.end());
  auto mux = Muxer::New(Codec::H264);
  ASSERT_TRUE(mux);
  for (const auto& u : sampleUnits()) {
    std::vector<ByteView> views(u.nalus.begin(), u.nalus.end());
    mux->WriteUnit(views, u.pts, u.dts, u.key, ts);
  }
  Demuxed d;
  Demuxer dm(collect(d));
  dm.Push(ts);
  dm.Flush();
  // Noise packets count too, as their sync bytes are in place.
  EXPECT_EQ(dm.GetStats().packets, ts.size() / kPacketSize);
  EXPECT_GT(dm.GetStats().errors, 0u);
  auto want = sampleUnits();
  ASSERT_EQ(d.video.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.video[i].pts, want[i].pts & kTimeMask) << i;
    // The last NAL unit of every sample is the filled one, so no delimiter has to be removed
    // first.
    EXPECT_EQ(d.video[i].nalus.back(), want[i].nalus.back()) << i;
  }
}

class MPEGTSInterop : public ::testing::Test {
 protected:
  // Missing tools fail the test here, before its body runs.
  void SetUp() override { REQUIRE_FFMPEG(); }
  TempDir dir_;
};

// NAL units of an Annex B file, delimiters left out.
std::vector<Bytes> annexBNalus(const Bytes& data, Codec c) {
  AccessUnit au;
  auto r = SplitAnnexB(data, au);
  EXPECT_TRUE(r) << r.error().Text();
  std::vector<Bytes> out;
  for (ByteView n : au) {
    // The type sits in different header bits in the two codecs, so each needs its own function.
    bool aud = c == Codec::H264 ? h264::TypeOf(n) == h264::kAUD : h265::TypeOf(n) == h265::kAUD;
    if (!aud) out.emplace_back(n.begin(), n.end());
  }
  return out;
}

TEST_F(MPEGTSInterop, DemuxerAgreesWithFFmpeg) {
  struct Case {
    const char* name;
    std::string args;
    Codec codec;
    const char* raw;
  };
  const Case cases[] = {
      {"H.264 with B-frames and AAC", "-c:v libx264 -preset veryfast -bf 2 -g 25", Codec::H264, "h264"},
      {"H.265", "-c:v libx265 -preset veryfast -x265-params log-level=error:bframes=2:keyint=25", Codec::H265, "hevc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the H.264 case gets an audio track, which the check at the end relies on. Three seconds
    // at 25 fps make the 75 units expected below.
    std::string ts = MakeClip(dir_ / (std::string(c.raw) + ".ts"), c.args, c.codec == Codec::H264, 3, "mpegts");
    Demuxed d;
    Demuxer dm(collect(d));
    dm.Push(ReadFile(ts));
    dm.Flush();
    EXPECT_EQ(dm.GetStats().errors, 0u) << dm.GetStats().lastError;
    EXPECT_EQ(dm.VideoCodec(), c.codec);

    auto packets = Probe(ts, "-select_streams v:0 -show_entries packet=pts,dts,flags");
    ASSERT_EQ(d.video.size(), packets.size());
    EXPECT_EQ(d.video.size(), 75u);
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      // ffprobe gives MPEG-TS times in 90 kHz ticks, so they compare without conversion.
      EXPECT_EQ(d.video[i].pts, std::stoll(packets[i][0]));
      EXPECT_EQ(d.video[i].dts, std::stoll(packets[i][1]));
      EXPECT_EQ(d.video[i].key, packets[i][2].find('K') != std::string::npos);
    }
    // The same NAL units as ffmpeg's own bitstream of the track.
    std::string raw = dir_ / (std::string(c.raw) + ".es");
    int st = 0;
    // -c copy passes the encoded data on without re-encoding, so the NAL units can be compared
    // byte for byte.
    std::string out =
        Shell("ffmpeg -hide_banner -v error -y -i " + ts + " -map 0:v -c copy -f " + c.raw + " " + raw + " 2>&1", &st);
    ASSERT_EQ(st, 0) << out;
    std::vector<Bytes> ours;
    // Joined into one list, because annexBNalus() returns the raw file's NAL units without unit
    // boundaries.
    for (const auto& u : d.video) ours.insert(ours.end(), u.nalus.begin(), u.nalus.end());
    EXPECT_EQ(ours, annexBNalus(ReadFile(raw), c.codec));

    if (c.codec == Codec::H264) {
      auto audio = Probe(ts, "-select_streams a:0 -show_entries packet=pts");
      ASSERT_EQ(d.audio.size(), audio.size());
      for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(d.audio[i].second, std::stoll(audio[i][0])) << i;
      EXPECT_EQ(d.sampleRate, 48000);
    }
  }
}

TEST_F(MPEGTSInterop, MuxerOutputDecodes) {
  struct Case {
    const char* name;
    std::string args;
    Codec codec;
  };
  const Case cases[] = {
      {"H.264 with B-frames", "-c:v libx264 -preset veryfast -bf 2 -g 25", Codec::H264},
      {"H.265", "-c:v libx265 -preset veryfast -x265-params log-level=error:bframes=2:keyint=25", Codec::H265},
  };
  // Times just before the 33-bit wrap, which they pass half-way through.
  const int64_t offset = (int64_t(1) << 33) - 90000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write the same file names; each overwrites the previous one's files.
    std::string src = MakeClip(dir_ / "src.ts", c.args, false, 3, "mpegts");
    Demuxed d;
    Demuxer dm(collect(d));
    dm.Push(ReadFile(src));
    dm.Flush();
    ASSERT_EQ(d.video.size(), 75u);
    auto mux = Muxer::New(c.codec);
    ASSERT_TRUE(mux);
    Bytes ts;
    for (const auto& u : d.video) {
      std::vector<ByteView> views(u.nalus.begin(), u.nalus.end());
      mux->WriteUnit(views, u.pts + offset, u.dts + offset, u.key, ts);
    }
    std::string path = dir_ / "ours.ts";
    WriteFile(path, ts);
    EXPECT_EQ(DecodeErrors(path), "");
    auto packets = Probe(path, "-select_streams v:0 -show_entries packet=pts,dts,flags");
    ASSERT_EQ(packets.size(), d.video.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      // Both sides are masked, so it doesn't matter whether ffprobe continues counting past the
      // wrap. A source time of 90000 plus the offset is exactly 2^33 and becomes 0.
      EXPECT_EQ(std::stoll(packets[i][0]) & kTimeMask, (d.video[i].pts + offset) & kTimeMask);
      EXPECT_EQ(std::stoll(packets[i][1]) & kTimeMask, (d.video[i].dts + offset) & kTimeMask);
      EXPECT_EQ(packets[i][2].find('K') != std::string::npos, d.video[i].key);
    }
    // Asking for frames makes ffprobe decode, so this checks that each packet yields a picture,
    // beyond the packet count above.
    EXPECT_EQ(Probe(path, "-select_streams v:0 -show_entries frame=pts").size(), d.video.size());
  }
}

}  // namespace
}  // namespace vistrel::media::mpegts
