/*
 * Reads an H.265 sequence parameter set for its profile, picture size, reordering limits and
 * timing, and builds the codec string from the same bytes. The fields up to the conformance window
 * are mandatory and fail the parse when damaged. Everything after them is walked only to reach the
 * VUI, whose position depends on the length of each preceding structure, so from there on a
 * failure returns the SPS as filled so far. The short-term reference picture sets need real
 * decoding on that walk, because the size of one set can depend on the previous one.
 */
#include "media/h265/h265.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/encoding.hpp"
#include "media/bits.hpp"

namespace vistrel::media::h265 {

bool IsIRAP(const AccessUnit& au) {
  for (ByteView n : au) {
    if (IsIRAPType(TypeOf(n))) return true;
  }
  return false;
}

double SPS::FrameRate() const {
  if (!numUnitsInTick || !timeScale || *numUnitsInTick == 0) return 0;
  // Unlike in H.264 the tick counts whole pictures, so there is no halving: 25 over 1 is 25 frames
  // per second.
  return double(*timeScale) / double(*numUnitsInTick);
}

namespace {

void skipScalingListData(BitReader& r) {
  for (int sizeId = 0; sizeId < 4; ++sizeId) {
    // The 32x32 size has only two matrices, numbered 0 and 3, hence the step of 3.
    for (int matrixId = 0; matrixId < 6; matrixId += (sizeId == 3) ? 3 : 1) {
      if (!r.Flag()) {
        r.Ue();
      } else {
        // Gives 16 coefficients for 4x4 and 64 for the larger sizes, which are sent subsampled;
        // sizes from 16x16 up carry a separate DC value first.
        int coefNum = std::min(64, 1 << (4 + (sizeId << 1)));
        if (sizeId > 1) r.Se();
        for (int i = 0; i < coefNum && !r.Failed(); ++i) r.Se();
      }
      if (r.Failed()) return;
    }
  }
}

struct RefPicSet {
  std::vector<int32_t> s0, s1;  // negative and positive POC deltas
};

// Appends the set numbered idx to sets, which must already hold the idx sets before it. Both lists
// are kept nearest picture first, since a later predicted set refers to entries by position. False
// means the reader's position can no longer be relied on, and the caller must stop.
bool parseShortTermRefPicSet(BitReader& r, size_t idx, std::vector<RefPicSet>& sets) {
  RefPicSet out;
  bool inter = idx != 0 && r.Flag();
  if (inter) {
    const RefPicSet& ref = sets[idx - 1];  // delta_idx_minus1 is only sent in slice headers
    int sign = int(r.Bits(1));
    uint32_t abs = r.Ue();
    if (abs > 32767) return false;
    // Sign 1 with a coded value of 2 gives -3.
    int32_t deltaRps = (1 - 2 * sign) * int32_t(abs + 1);
    size_t n = ref.s0.size() + ref.s1.size();
    // One entry for each delta of the reference set, plus a last one for the reference picture
    // itself, whose delta is deltaRps.
    std::vector<bool> use(n + 1);
    for (size_t j = 0; j <= n; ++j) {
      bool used = r.Flag();
      // The second flag is only sent when the first is 0; a picture used by the current one is
      // kept without asking.
      use[j] = used ? true : r.Flag();
    }
    if (r.Failed()) return false;
    size_t neg = ref.s0.size(), pos = ref.s1.size();
    // Shifted positive deltas that turned negative come first, from the farthest back, then
    // deltaRps itself, then the shifted negatives, which keeps s0 ordered by distance. With s0
    // {-1, -3}, s1 {2}, deltaRps -1 and all entries kept, the new s0 is {-1, -2, -4} and s1 is
    // {1}.
    for (size_t j = pos; j-- > 0;) {
      int32_t d = ref.s1[j] + deltaRps;
      if (d < 0 && use[neg + j]) out.s0.push_back(d);
    }
    if (deltaRps < 0 && use[n]) out.s0.push_back(deltaRps);
    for (size_t j = 0; j < neg; ++j) {
      int32_t d = ref.s0[j] + deltaRps;
      if (d < 0 && use[j]) out.s0.push_back(d);
    }
    for (size_t j = neg; j-- > 0;) {
      int32_t d = ref.s0[j] + deltaRps;
      if (d > 0 && use[j]) out.s1.push_back(d);
    }
    if (deltaRps > 0 && use[n]) out.s1.push_back(deltaRps);
    for (size_t j = 0; j < pos; ++j) {
      int32_t d = ref.s1[j] + deltaRps;
      if (d > 0 && use[neg + j]) out.s1.push_back(d);
    }
    if (out.s0.size() > 16 || out.s1.size() > 16) return false;
  } else {
    uint32_t neg = r.Ue(), pos = r.Ue();
    if (neg > 16 || pos > 16) return false;
    int32_t poc = 0;
    for (uint32_t i = 0; i < neg; ++i) {
      // Deltas are coded as distances from the previous entry, minus 1: codes 0 and 1 give -1 and
      // -3. The cap keeps 16 steps well inside int32_t.
      poc -= int32_t(std::min<uint32_t>(r.Ue(), 32767) + 1);
      r.Flag();
      out.s0.push_back(poc);
    }
    poc = 0;
    for (uint32_t i = 0; i < pos; ++i) {
      poc += int32_t(std::min<uint32_t>(r.Ue(), 32767) + 1);
      r.Flag();
      out.s1.push_back(poc);
    }
  }
  // Done last because ref points into sets, and growing the vector may move its elements.
  sets.push_back(std::move(out));
  return !r.Failed();
}

// Reads the VUI up to its timing information.
void parseVuiTiming(BitReader& r, SPS& s) {
  if (r.Flag()) {
    if (r.Bits(8) == 255) r.Bits(32);
  }
  if (r.Flag()) r.Flag();
  if (r.Flag()) {
    r.Bits(4);
    if (r.Flag()) r.Bits(24);
  }
  if (r.Flag()) {
    r.Ue();
    r.Ue();
  }
  r.Bits(3);  // neutral_chroma, field_seq, frame_field_info_present
  if (r.Flag()) {
    r.Ue();
    r.Ue();
    r.Ue();
    r.Ue();
  }
  if (r.Failed()) return;
  if (r.Flag()) {
    uint32_t n = r.Bits(32), t = r.Bits(32);
    if (!r.Failed() && n > 0 && t > 0) {
      s.numUnitsInTick = n;
      s.timeScale = t;
    }
  }
}

}  // namespace

core::Result<SPS> ParseSPS(ByteView nalu) {
  if (nalu.size() < 3 || TypeOf(nalu) != kSPS) return core::Fail("h265: not an SPS");
  Bytes rbsp = RemoveEmulationPrevention(nalu.subspan(2));
  BitReader r(rbsp);
  SPS s;
  r.Bits(4);  // sps_video_parameter_set_id
  uint32_t maxSubLayersMinus1 = r.Bits(3);
  if (maxSubLayersMinus1 > 6) return core::Fail("h265: bad sub-layer count");
  r.Flag();
  s.profileSpace = uint8_t(r.Bits(2));
  s.tier = r.Flag();
  s.profile = uint8_t(r.Bits(5));
  s.compatibilityFlags = r.Bits(32);
  for (auto& b : s.constraintBytes) b = uint8_t(r.Bits(8));
  s.level = uint8_t(r.Bits(8));
  bool subProfile[8] = {}, subLevel[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    subProfile[i] = r.Flag();
    subLevel[i] = r.Flag();
  }
  // With more than one sub-layer the flag pairs are padded to eight, so 16 bits are used whatever
  // the count.
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.Bits(2);
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    // A sub-layer's profile block takes 88 bits and its level 8, each present only if flagged
    // above.
    if (subProfile[i]) r.Skip(88);
    if (subLevel[i]) r.Skip(8);
  }
  s.id = r.Ue();
  if (s.id > 15) return core::Fail("h265: bad SPS id");
  s.chromaFormat = r.Ue();
  if (s.chromaFormat > 3) return core::Fail("h265: bad chroma format");
  if (s.chromaFormat == 3) s.separateColourPlanes = r.Flag();
  s.codedWidth = r.Ue();
  s.codedHeight = r.Ue();
  if (r.Flag()) {
    s.confLeft = r.Ue();
    s.confRight = r.Ue();
    s.confTop = r.Ue();
    s.confBottom = r.Ue();
  }
  // The ranges are checked before adding the offsets, so that a huge value cannot wrap into range.
  uint32_t lumaMinus8 = r.Ue(), chromaMinus8 = r.Ue(), pocLsbMinus4 = r.Ue();
  if (r.Failed()) return core::Fail("h265: truncated SPS");
  if (s.codedWidth == 0 || s.codedHeight == 0 || s.codedWidth > 16888 || s.codedHeight > 16888) {
    return core::Fail("h265: bad picture size");
  }
  if (lumaMinus8 > 8 || chromaMinus8 > 8 || pocLsbMinus4 > 12) return core::Fail("h265: bad SPS");
  s.bitDepthLuma = lumaMinus8 + 8;
  s.bitDepthChroma = chromaMinus8 + 8;
  s.log2MaxPocLsb = pocLsbMinus4 + 4;
  bool orderingAll = r.Flag();
  // Without the flag only the highest sub-layer's values are sent. Otherwise each round overwrites
  // the one before, so the highest sub-layer wins either way.
  for (uint32_t i = orderingAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    s.maxDecPicBuffering = r.Ue() + 1;
    s.maxNumReorderPics = r.Ue();
    s.maxLatencyIncreasePlus1 = r.Ue();
  }
  if (r.Failed()) return core::Fail("h265: truncated SPS");
  if (s.maxNumReorderPics > 16 || s.maxDecPicBuffering > 16) return core::Fail("h265: bad picture buffering");

  uint32_t chroma = s.separateColourPlanes ? 0 : s.chromaFormat;
  static constexpr uint32_t kSubW[4] = {1, 2, 2, 1}, kSubH[4] = {1, 2, 1, 1};
  uint64_t cx = uint64_t(kSubW[chroma]) * (uint64_t(s.confLeft) + s.confRight);
  // Window offsets count chroma samples: 1088 coded lines in 4:2:0 with a bottom offset of 4 leave
  // 1088 - 2 * 4 = 1080.
  uint64_t cy = uint64_t(kSubH[chroma]) * (uint64_t(s.confTop) + s.confBottom);
  if (cx >= s.codedWidth || cy >= s.codedHeight) return core::Fail("h265: conformance window larger than the picture");
  s.width = uint32_t(s.codedWidth - cx);
  s.height = uint32_t(s.codedHeight - cy);

  // The rest only matters for the VUI timing; a failure here keeps what we have.
  r.Ue();  // log2_min_luma_coding_block_size_minus3
  r.Ue();
  r.Ue();
  r.Ue();
  r.Ue();
  r.Ue();
  // The second flag, telling whether lists are sent, exists only when the first is set, so the
  // short circuit matters.
  if (r.Flag() && r.Flag()) skipScalingListData(r);
  r.Flag();  // amp
  r.Flag();  // sao
  if (r.Flag()) {
    r.Bits(8);
    r.Ue();
    r.Ue();
    r.Flag();
  }
  uint32_t numSets = r.Ue();
  // The limit bounds the loop and the memory taken by sets.
  if (r.Failed() || numSets > 64) return s;
  std::vector<RefPicSet> sets;
  for (uint32_t i = 0; i < numSets; ++i) {
    if (!parseShortTermRefPicSet(r, i, sets)) return s;
  }
  if (r.Flag()) {
    uint32_t lt = r.Ue();
    if (lt > 32) return s;
    for (uint32_t i = 0; i < lt; ++i) {
      // The width of this field is the POC LSB length read earlier, from 4 to 16 bits.
      r.Bits(int(s.log2MaxPocLsb));
      r.Flag();
    }
  }
  r.Flag();  // sps_temporal_mvp_enabled_flag
  r.Flag();  // strong_intra_smoothing_enabled_flag
  if (!r.Failed() && r.Flag()) parseVuiTiming(r, s);
  return s;
}

std::string CodecString(ByteView nalu) {
  // Escapes start after the 2-byte header, as for the SPS reader.
  if (nalu.size() < 2) return "hvc1";
  Bytes b(nalu.begin(), nalu.begin() + 2);
  Bytes rbsp = RemoveEmulationPrevention(nalu.subspan(2));
  b.insert(b.end(), rbsp.begin(), rbsp.end());
  // Guarantees the fixed offsets used below: byte 3 for profile space, tier and profile, 4 to 7
  // for compatibility flags, 8 to 13 for constraints and 14 for the level.
  if (b.size() < 15) return "hvc1";
  std::string out = "hvc1.";
  uint8_t space = b[3] >> 6;
  if (space > 0) out.push_back(char('A' + space - 1));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.", unsigned(b[3] & 0x1F));
  out += buf;
  uint32_t flags = core::ReadBE32(b.data() + 4);
  uint32_t reversed = 0;
  // The string wants the flags with flag 0 as the lowest bit, the reverse of the stream:
  // 0x60000000 becomes 6.
  for (int i = 0; i < 32; ++i) {
    if (flags & (1u << i)) reversed |= 1u << (31 - i);
  }
  std::snprintf(buf, sizeof buf, "%x.%c%u", reversed, (b[3] & 0x20) ? 'H' : 'L', unsigned(b[14]));
  out += buf;
  // Trailing zero constraint bytes are dropped, but zeros between others stay: 90 00 01 00 00 00
  // gives ".90.0.1", and six zeros add nothing.
  int last = -1;
  for (int i = 0; i < 6; ++i) {
    if (b[8 + size_t(i)] != 0) last = i;
  }
  for (int i = 0; i <= last; ++i) {
    std::snprintf(buf, sizeof buf, ".%X", unsigned(b[8 + size_t(i)]));
    out += buf;
  }
  return out;
}

}  // namespace vistrel::media::h265
