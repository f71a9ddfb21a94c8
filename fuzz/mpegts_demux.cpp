// MPEG-TS from cameras and files, and our muxer's output read back.
//
// Input byte 0, bit 0 clear: the rest is a stream, pushed whole and in
// pieces whose sizes bits 2-7 seed. Every unit keeps to the access unit
// limits and 33-bit times, says what the demuxer promises (no empty NAL
// unit, no leading delimiter, random access as its NAL units say), and the
// counts match what was delivered. A stream whose packets all start with a
// sync byte gives the same units whatever the pieces.
//
// Bit 0 set: the rest is access units (bit 1: H.265) that the muxer
// writes and the demuxer, fed in pieces, must give back: the same NAL
// units, delimiters aside, the same times modulo 2^33, and an error
// counted for each unit left with nothing.
#include <algorithm>
#include <optional>
#include <vector>

#include "fuzz_input.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media/mpegts/demuxer.hpp"
#include "media/mpegts/muxer.hpp"
#include "media_input.hpp"

using namespace vistrel::media;
using namespace vistrel::media::mpegts;
using vistrel::fuzz::Input;

namespace {

struct Unit {
  std::vector<Bytes> nalus;
  int64_t pts = 0, dts = 0;
  bool key = false;
  friend bool operator==(const Unit&, const Unit&) = default;
};

struct Frame {
  Bytes data;
  int64_t pts = 0;
  int sampleRate = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Out {
  std::vector<Unit> video;
  std::vector<Frame> audio;
  Demuxer::Stats stats;
  std::optional<Codec> codec;
};

bool isDelimiter(Codec c, ByteView n) {
  return c == Codec::H264 ? h264::TypeOf(n) == h264::kAUD : h265::TypeOf(n) == h265::kAUD;
}

// Feeds the stream in pieces of 1 to 400 bytes from a small generator, or
// whole when seed is 0.
Out demux(ByteView ts, uint32_t seed) {
  Out out;
  Demuxer::Handlers h;
  h.video = [&out](VideoUnit& u) {
    const AccessUnit& au = u.au;
    FUZZ_CHECK(!au.Empty() && au.Count() <= kMaxNalusPerAccessUnit && au.ByteSize() <= kMaxAccessUnitBytes);
    FUZZ_CHECK(au.pts >= 0 && au.pts <= kTimeMask && u.dts >= 0 && u.dts <= kTimeMask);
    FUZZ_CHECK(!isDelimiter(u.codec, au[0]));
    FUZZ_CHECK(u.randomAccess == IsRandomAccess(u.codec, au));
    Unit x{{}, au.pts, u.dts, u.randomAccess};
    for (ByteView n : au) {
      FUZZ_CHECK(!n.empty());
      x.nalus.emplace_back(n.begin(), n.end());
    }
    out.video.push_back(std::move(x));
  };
  h.audio = [&out](const AudioUnit& a) {
    FUZZ_CHECK(a.frame.size() < 8192 && a.pts >= 0 && a.pts <= kTimeMask && a.config.sampleRate > 0);
    out.audio.push_back({Bytes(a.frame.begin(), a.frame.end()), a.pts, a.config.sampleRate});
  };
  Demuxer d(h);
  if (seed == 0) {
    d.Push(ts);
  } else {
    uint32_t x = seed;
    for (size_t i = 0; i < ts.size();) {
      x = x * 1103515245 + 12345;
      size_t n = std::min<size_t>(1 + (x >> 16) % 400, ts.size() - i);
      d.Push(ts.subspan(i, n));
      i += n;
    }
  }
  d.Flush();
  out.stats = d.GetStats();
  out.codec = d.VideoCodec();
  FUZZ_CHECK(out.stats.videoUnits == out.video.size() && out.stats.audioFrames == out.audio.size());
  if (!out.video.empty()) FUZZ_CHECK(out.codec.has_value());
  return out;
}

void checkRaw(Input& in, uint32_t seed) {
  ByteView ts = in.Rest();
  Out whole = demux(ts, 0);
  Out pieces = demux(ts, seed);
  bool aligned = true;
  for (size_t i = 0; i < ts.size() && aligned; i += kPacketSize) aligned = ts[i] == kSyncByte;
  if (!aligned) return;
  FUZZ_CHECK(whole.stats.packets == ts.size() / kPacketSize && pieces.stats.packets == whole.stats.packets);
  FUZZ_CHECK(whole.video == pieces.video && whole.audio == pieces.audio && whole.codec == pieces.codec);
  FUZZ_CHECK(whole.stats.errors == pieces.stats.errors);
}

// A NAL unit as an encoder writes it: escaped, and never ending in a zero
// byte (its stop bit).
Bytes escape(ByteView rbsp) {
  Bytes body(rbsp.begin(), rbsp.end());
  if (body.empty() || body.back() == 0) body.push_back(0x80);
  return vistrel::fuzz::AddEmulationPrevention(body);
}

void checkRoundTrip(Input& in, Codec codec, uint32_t seed) {
  auto mux = Muxer::New(codec);
  FUZZ_CHECK(mux.has_value());
  Bytes ts;
  std::vector<Unit> want;
  size_t empty = 0;
  for (size_t u = 0; u < 64 && !in.Empty(); ++u) {
    uint8_t ctl = in.Byte();
    int64_t pts = int64_t(in.U32()) | int64_t(ctl & 0x80) << 25;  // bit 32 from the control byte
    int64_t dts = pts - in.U16();
    std::vector<Bytes> nalus;
    for (size_t k = 0, n = 1 + (ctl & 3); k < n; ++k) {
      auto body = in.Bytes((ctl & 0x40) ? in.U16() : in.Byte());
      nalus.push_back(escape(body));
    }
    std::vector<ByteView> views(nalus.begin(), nalus.end());
    mux->WriteUnit(views, pts, dts, ctl & 4, ts);

    Unit x{{}, pts & kTimeMask, dts & kTimeMask, false};
    AccessUnit au;
    for (const auto& n : nalus) {
      if (isDelimiter(codec, n)) continue;
      x.nalus.push_back(n);
      au.Append(n);
    }
    if (x.nalus.empty()) {
      ++empty;  // only our delimiter went out: the demuxer drops the unit
      continue;
    }
    x.key = IsRandomAccess(codec, au);
    want.push_back(std::move(x));
  }
  FUZZ_CHECK(ts.size() % kPacketSize == 0);
  Out got = demux(ts, seed);
  FUZZ_CHECK(got.stats.packets == ts.size() / kPacketSize);
  FUZZ_CHECK(got.stats.errors == empty);
  FUZZ_CHECK(got.video == want && got.audio.empty());
  if (!ts.empty()) FUZZ_CHECK(got.codec == codec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  uint8_t mode = in.Byte();
  uint32_t seed = (mode >> 2) + 1u;
  if (mode & 1) {
    checkRoundTrip(in, (mode & 2) ? Codec::H265 : Codec::H264, seed);
  } else {
    checkRaw(in, seed);
  }
  return 0;
}
