/*
 * Walks an H.264 sequence parameter set bit by bit and derives the picture size, buffering limits,
 * frame rate and codec string from it. One BitReader passes from step to step, so a field nobody
 * wants must still be consumed at its exact width or everything after it shifts. Damage before the
 * VUI rejects the SPS, while a cut inside the VUI only leaves the values after the cut unset. The
 * frame rate and the DPB bound work on the parsed struct; the codec string needs no parsing and
 * reads the raw NAL bytes.
 */
#include "media/h264/h264.hpp"

#include <algorithm>
#include <cstdio>

#include "media/bits.hpp"

namespace vistrel::media::h264 {

// One IDR slice is enough. An empty access unit gives false, and an empty NAL unit never matches
// because TypeOf returns 0 for it.
bool IsIDR(const AccessUnit& au) {
  for (ByteView n : au) {
    if (TypeOf(n) == kIDR) return true;
  }
  return false;
}

double SPS::FrameRate() const {
  if (!numUnitsInTick || !timeScale || *numUnitsInTick == 0) return 0;
  // H.264 ticks count fields, two to a frame: a time scale of 50 with 1 unit per tick gives 25
  // frames per second.
  return double(*timeScale) / 2.0 / double(*numUnitsInTick);
}

namespace {

// Consumes one scaling list without keeping it. Deltas are present only until next becomes 0; from
// then on the last value repeats and no more bits may be read. With last at 8, a delta of -8 in
// the first position ends the list at once.
void skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      // Modulo 256 in unsigned arithmetic: a hostile delta_scale may be any 32-bit value.
      next = int((uint32_t(last) + uint32_t(r.Se())) & 0xFF);
    }
    last = next == 0 ? last : next;
    if (r.Failed()) return;
  }
}

void skipHrd(BitReader& r) {
  uint32_t cpbCnt = r.Ue() + 1;
  // The count is bounded before the loop. A value of 0xFFFFFFFF wraps to 0 here and simply runs no
  // iterations.
  if (cpbCnt > 32) {
    r.Skip(1u << 30);  // sets Failed
    return;
  }
  r.Bits(4);  // bit_rate_scale
  r.Bits(4);  // cpb_size_scale
  for (uint32_t i = 0; i < cpbCnt && !r.Failed(); ++i) {
    r.Ue();
    r.Ue();
    r.Flag();
  }
  r.Bits(5);  // initial_cpb_removal_delay_length_minus1
  r.Bits(5);  // cpb_removal_delay_length_minus1
  r.Bits(5);  // dpb_output_delay_length_minus1
  r.Bits(5);  // time_offset_length
}

// Reads the VUI; a truncated VUI keeps what was read before the cut.
void parseVui(BitReader& r, SPS& s) {
  if (r.Flag()) {  // aspect_ratio_info_present_flag
    // 255 means the aspect ratio is written out, as a 16-bit width and a 16-bit height; other
    // values are table indexes with nothing following.
    if (r.Bits(8) == 255) r.Bits(32);
  }
  if (r.Flag()) r.Flag();  // overscan
  if (r.Flag()) {          // video_signal_type_present_flag
    r.Bits(4);
    if (r.Flag()) r.Bits(24);
  }
  if (r.Flag()) {  // chroma_loc_info_present_flag
    r.Ue();
    r.Ue();
  }
  if (r.Failed()) return;
  if (r.Flag()) {  // timing_info_present_flag
    uint32_t n = r.Bits(32), t = r.Bits(32);
    r.Flag();  // fixed_frame_rate_flag
    if (r.Failed()) return;
    // Zero in either field counts as no timing, so FrameRate never sees a stored zero from here.
    if (n > 0 && t > 0) {
      s.numUnitsInTick = n;
      s.timeScale = t;
    }
  }
  bool nal = r.Flag();
  if (nal) skipHrd(r);
  bool vcl = r.Flag();
  if (vcl) skipHrd(r);
  // This flag is sent once if at least one of the two HRD blocks is present, not once per block.
  if (nal || vcl) r.Flag();  // low_delay_hrd_flag
  r.Flag();                  // pic_struct_present_flag
  if (r.Failed()) return;
  if (r.Flag()) {  // bitstream_restriction_flag
    r.Flag();
    r.Ue();
    r.Ue();
    r.Ue();
    r.Ue();
    uint32_t reorder = r.Ue(), dpb = r.Ue();
    // Both values are stored together or not at all, so a reader never finds one without the
    // other.
    if (!r.Failed() && reorder <= 16 && dpb <= 16) {
      s.maxNumReorderFrames = reorder;
      s.maxDecFrameBuffering = dpb;
    }
  }
}

}  // namespace

core::Result<SPS> ParseSPS(ByteView nalu) {
  if (nalu.size() < 4 || TypeOf(nalu) != kSPS) return core::Fail("h264: not an SPS");
  // The inserted escape bytes have to go before any bit is read, since one left in place would
  // shift the fields behind it.
  Bytes rbsp = RemoveEmulationPrevention(nalu.subspan(1));
  BitReader r(rbsp);
  SPS s;
  s.profile = uint8_t(r.Bits(8));
  s.constraints = uint8_t(r.Bits(8));
  s.level = uint8_t(r.Bits(8));
  s.id = r.Ue();
  if (s.id > 31) return core::Fail("h264: bad SPS id");
  switch (s.profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      s.chromaFormat = r.Ue();
      if (s.chromaFormat > 3) return core::Fail("h264: bad chroma format");
      if (s.chromaFormat == 3) s.separateColourPlanes = r.Flag();
      // Checked before adding 8, so that a huge value cannot wrap into range.
      uint32_t lumaMinus8 = r.Ue(), chromaMinus8 = r.Ue();
      if (lumaMinus8 > 6 || chromaMinus8 > 6) return core::Fail("h264: bad bit depth");
      s.bitDepthLuma = lumaMinus8 + 8;
      s.bitDepthChroma = chromaMinus8 + 8;
      r.Flag();        // qpprime_y_zero_transform_bypass_flag
      if (r.Flag()) {  // seq_scaling_matrix_present_flag
        // 4:4:4 carries four more 8x8 lists, for the two chroma planes. The first six lists have
        // 16 entries, the rest 64.
        int lists = s.chromaFormat != 3 ? 8 : 12;
        for (int i = 0; i < lists && !r.Failed(); ++i) {
          if (r.Flag()) skipScalingList(r, i < 6 ? 16 : 64);
        }
      }
      break;
    }
    // Other profiles do not send these fields, so the struct's defaults stand: 4:2:0 with 8-bit
    // samples.
    default: break;
  }
  uint32_t frameNumMinus4 = r.Ue();
  if (frameNumMinus4 > 12) return core::Fail("h264: bad log2_max_frame_num");
  s.log2MaxFrameNum = frameNumMinus4 + 4;
  s.pocType = r.Ue();
  if (s.pocType == 0) {
    uint32_t pocLsbMinus4 = r.Ue();
    if (pocLsbMinus4 > 12) return core::Fail("h264: bad log2_max_pic_order_cnt_lsb");
    s.log2MaxPocLsb = pocLsbMinus4 + 4;
  } else if (s.pocType == 1) {
    s.deltaPicOrderAlwaysZero = r.Flag();
    r.Se();
    r.Se();
    uint32_t cycle = r.Ue();
    if (cycle > 255) return core::Fail("h264: bad POC cycle");
    for (uint32_t i = 0; i < cycle && !r.Failed(); ++i) r.Se();
  } else if (s.pocType != 2) {
    return core::Fail("h264: bad POC type");
  }
  s.maxNumRefFrames = r.Ue();
  r.Flag();  // gaps_in_frame_num_value_allowed_flag
  s.widthMbs = r.Ue() + 1;
  s.heightMapUnits = r.Ue() + 1;
  s.frameMbsOnly = r.Flag();
  if (!s.frameMbsOnly) r.Flag();  // mb_adaptive_frame_field_flag
  r.Flag();                       // direct_8x8_inference_flag
  if (r.Flag()) {
    s.cropLeft = r.Ue();
    s.cropRight = r.Ue();
    s.cropTop = r.Ue();
    s.cropBottom = r.Ue();
  }
  // One check covers the reads since the start, before the sizes are used. Past this point a short
  // SPS is accepted.
  if (r.Failed()) return core::Fail("h264: truncated SPS");
  if (s.widthMbs > 1024 || s.heightMapUnits > 1024) return core::Fail("h264: picture too large");
  bool vui = r.Flag();
  if (vui && !r.Failed()) parseVui(r, s);

  uint32_t chromaArrayType = s.separateColourPlanes ? 0 : s.chromaFormat;
  uint32_t subW = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
  uint32_t subH = chromaArrayType == 1 ? 2 : 1;
  uint32_t cropUnitX = chromaArrayType == 0 ? 1 : subW;
  // Crop offsets count chroma samples, and in field-capable streams vertical ones count twice as
  // much. For 1080 lines in 4:2:0 frames, 68 map units give 1088 lines and a bottom crop of 4
  // removes 4 * 2 = 8.
  uint32_t cropUnitY = (chromaArrayType == 0 ? 1 : subH) * (s.frameMbsOnly ? 1 : 2);
  uint64_t w = uint64_t(s.widthMbs) * 16;
  uint64_t h = uint64_t(s.heightMapUnits) * 16 * (s.frameMbsOnly ? 1 : 2);
  uint64_t cx = uint64_t(cropUnitX) * (uint64_t(s.cropLeft) + s.cropRight);
  uint64_t cy = uint64_t(cropUnitY) * (uint64_t(s.cropTop) + s.cropBottom);
  // The 64-bit sums cannot wrap, and using >= also rejects a width or height that wrapped to 0
  // when 1 was added.
  if (cx >= w || cy >= h) return core::Fail("h264: cropping larger than the picture");
  s.width = uint32_t(w - cx);
  s.height = uint32_t(h - cy);
  return s;
}

uint32_t MaxDpbFrames(const SPS& s) {
  // MaxDpbMbs per level (Table A-1); level 1b is 11 with constraint_set3.
  uint32_t mbs = 0;
  switch (s.level) {
    case 9: mbs = 396; break;
    case 10: mbs = 396; break;
    case 11: mbs = (s.constraints & 0x10) && s.profile != 100 ? 396 : 900; break;
    case 12:
    case 13:
    case 20: mbs = 2376; break;
    case 21: mbs = 4752; break;
    case 22:
    case 30: mbs = 8100; break;
    case 31: mbs = 18000; break;
    case 32: mbs = 20480; break;
    case 40:
    case 41: mbs = 32768; break;
    case 42: mbs = 34816; break;
    case 50: mbs = 110400; break;
    case 51:
    case 52: mbs = 184320; break;
    default: mbs = 696320; break;  // levels 6.x and unknown: the largest
  }
  uint64_t frameMbs = uint64_t(s.widthMbs) * s.heightMapUnits * (s.frameMbsOnly ? 1 : 2);
  if (frameMbs == 0) return 16;
  // The level's macroblock budget divided by the frame size: 1920x1088 is 120 * 68 = 8160
  // macroblocks, so level 4.0 allows 32768 / 8160 = 4 frames. A frame too big for its level still
  // gets 1.
  return uint32_t(std::clamp<uint64_t>(mbs / frameMbs, 1, 16));
}

std::string CodecString(ByteView sps) {
  if (sps.size() < 4) return "avc1";
  char buf[16];
  // Bytes 1 to 3 are profile, constraint flags and level: 64 00 28 gives "avc1.640028".
  std::snprintf(buf, sizeof buf, "avc1.%02x%02x%02x", sps[1], sps[2], sps[3]);
  return buf;
}

}  // namespace vistrel::media::h264
