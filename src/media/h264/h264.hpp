// H.264 helpers: NAL unit types, key frames, SPS parsing and the codec
// string browsers and MP4 readers use ("avc1.PPCCLL").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "media/access_unit.hpp"

namespace vistrel::media::h264 {

// NAL unit types (low 5 bits of the first byte), including the RTP
// payload structures of RFC 6184.
enum NaluType : uint8_t {
  kNonIDR = 1,
  kDataPartitionA = 2,
  kIDR = 5,
  kSEI = 6,
  kSPS = 7,
  kPPS = 8,
  kAUD = 9,
  kEndOfSequence = 10,
  kEndOfStream = 11,
  kFiller = 12,
  kSTAPA = 24,
  kSTAPB = 25,
  kMTAP16 = 26,
  kMTAP24 = 27,
  kFUA = 28,
  kFUB = 29,
};

inline uint8_t TypeOf(ByteView nalu) {
  return nalu.empty() ? 0 : nalu[0] & 0x1F;
}

// A random-access point: the unit holds an IDR slice.
bool IsIDR(const AccessUnit& au);

struct SPS {
  uint8_t profile = 0;      // profile_idc
  uint8_t constraints = 0;  // the constraint_set flags byte
  uint8_t level = 0;        // level_idc
  uint32_t id = 0;
  uint32_t chromaFormat = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool separateColourPlanes = false;
  uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
  uint32_t log2MaxFrameNum = 4;
  uint32_t pocType = 0;
  uint32_t log2MaxPocLsb = 4;            // POC type 0
  bool deltaPicOrderAlwaysZero = false;  // POC type 1
  uint32_t maxNumRefFrames = 0;
  bool frameMbsOnly = true;
  uint32_t widthMbs = 0, heightMapUnits = 0;
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;  // in crop units
  // Picture size after cropping.
  uint32_t width = 0, height = 0;
  // From the VUI when present.
  std::optional<uint32_t> numUnitsInTick, timeScale;
  std::optional<uint32_t> maxNumReorderFrames, maxDecFrameBuffering;

  // Frames per second from the VUI timing (time_scale / 2 / num_units_in_tick), 0 when absent.
  double FrameRate() const;
};

// Parses an SPS NAL unit (header byte included, emulation prevention still
// in place).
core::Result<SPS> ParseSPS(ByteView nalu);

// The largest decoded picture buffer the SPS's level allows, in frames (at
// most 16): the bound on picture reordering when the VUI does not say.
uint32_t MaxDpbFrames(const SPS& sps);

// "avc1." and bytes 1 to 3 of the SPS NAL unit as lower-case hex; just
// "avc1" for an SPS of fewer than 4 bytes.
std::string CodecString(ByteView spsNalu);

}  // namespace vistrel::media::h264
