/*
 * Maps codecs to names and codec strings, tracks a video stream's parameter sets and parses the
 * AAC configuration. The video cases rest on the H.264 and H.265 helpers, while Parse reads its
 * fields in order through a BitReader, where each field decides what follows.
 */
#include "media/codec.hpp"

#include "media/bits.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media {

std::string_view CodecName(Codec c) {
  switch (c) {
    case Codec::H264: return "h264";
    case Codec::H265: return "h265";
    case Codec::MPEG4Audio: return "aac";
    case Codec::Opus: return "opus";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::optional<Codec> CodecFromName(std::string_view n) {
  if (n == "h264") return Codec::H264;
  if (n == "h265") return Codec::H265;
  if (n == "aac") return Codec::MPEG4Audio;
  if (n == "opus") return Codec::Opus;
  return std::nullopt;
}

bool ParameterSets::Update(Codec c, const AccessUnit& au) {
  // Slots 0, 1 and 2 stand for VPS, SPS and PPS. A null pointer means the unit carried none, and
  // the stored set is then kept.
  const ByteView* last[3] = {};
  ByteView found[3];
  for (ByteView n : au) {
    if (n.empty()) continue;
    int k = -1;
    if (c == Codec::H264) {
      uint8_t t = h264::TypeOf(n);
      k = t == h264::kSPS ? 1 : t == h264::kPPS ? 2 : -1;
    } else if (c == Codec::H265) {
      uint8_t t = h265::TypeOf(n);
      k = t == h265::kVPS ? 0 : t == h265::kSPS ? 1 : t == h265::kPPS ? 2 : -1;
    }
    if (k >= 0) {
      found[k] = n;
      last[k] = &found[k];
    }
  }
  Bytes* dst[3] = {&vps, &sps, &pps};
  bool changed = false;
  for (int k = 0; k < 3; ++k) {
    if (!last[k]) continue;
    // Compares lengths as well as bytes. The views point into au, so a changed set is copied.
    if (!std::equal(last[k]->begin(), last[k]->end(), dst[k]->begin(), dst[k]->end())) {
      dst[k]->assign(last[k]->begin(), last[k]->end());
      changed = true;
    }
  }
  return changed;
}

bool IsRandomAccess(Codec c, const AccessUnit& au) {
  if (c == Codec::H264) return h264::IsIDR(au);
  if (c == Codec::H265) return h265::IsIRAP(au);
  // Audio can be joined at any unit.
  return true;
}

std::string CodecString(Codec c, ByteView sps) {
  if (c == Codec::H264) return h264::CodecString(sps);
  if (c == Codec::H265) return h265::CodecString(sps);
  if (c == Codec::Opus) return "opus";
  return "mp4a.40.2";
}

// For the bytes 12 10 the fields are 00010, 0100 and 0010: object type 2, rate index 4 for 44100
// Hz and 2 channels. The next bit, 0, selects 1024 samples.
core::Result<MPEG4AudioConfig> MPEG4AudioConfig::Parse(ByteView asc) {
  static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  BitReader r(asc);
  auto objectType = [&] {
    int t = int(r.Bits(5));
    // 31 is an escape: the type is 32 plus the next six bits.
    return t == 31 ? 32 + int(r.Bits(6)) : t;
  };
  auto rate = [&]() -> int {
    uint32_t i = r.Bits(4);
    // Index 15 means the rate itself follows in 24 bits; 13 and 14 give -1, which the callers
    // reject.
    if (i == 15) return int(r.Bits(24));
    return i < 13 ? kRates[i] : -1;
  };
  MPEG4AudioConfig c;
  c.objectType = objectType();
  c.sampleRate = rate();
  c.channels = int(r.Bits(4));
  // Checked before the values, since a failed read yields zeros that would pass for a bad config.
  if (r.Failed()) return core::Fail("mpeg-4 audio: truncated config");
  if (c.objectType == 0 || c.sampleRate <= 0 || c.channels > 7) return core::Fail("mpeg-4 audio: bad config");
  // Channel configuration 7 stands for eight channels; the lower values equal their count.
  if (c.channels == 7) c.channels = 8;
  // Types 5 and 29 wrap another one: the output rate and the core coder's type follow, and the
  // latter replaces objectType for the switch below.
  if (c.objectType == 5 || c.objectType == 29) {
    c.extensionSampleRate = rate();
    c.objectType = objectType();
    if (c.objectType == 22) r.Bits(4);
    if (c.extensionSampleRate <= 0 || c.objectType == 0) return core::Fail("mpeg-4 audio: bad config");
  }
  switch (c.objectType) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23: c.frameLength = r.Flag() ? 960 : 1024; break;
    default: break;
  }
  if (r.Failed()) return core::Fail("mpeg-4 audio: truncated config");
  c.raw.assign(asc.begin(), asc.end());
  return c;
}

}  // namespace vistrel::media
