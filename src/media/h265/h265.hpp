// H.265 helpers: NAL unit types, random-access points, SPS parsing and the
// ISO/IEC 14496-15 codec string ("hvc1.1.6.L123.80").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "media/access_unit.hpp"

namespace vistrel::media::h265 {

// NAL unit types (bits 1 to 6 of the first byte), including the RTP
// payload structures of RFC 7798.
enum NaluType : uint8_t {
  kTrailN = 0,
  kTrailR = 1,
  kRADLN = 6,
  kRADLR = 7,
  kRASLN = 8,
  kRASLR = 9,
  kBLAWLP = 16,
  kBLAWRADL = 17,
  kBLANLP = 18,
  kIDRWRADL = 19,
  kIDRNLP = 20,
  kCRA = 21,
  kVPS = 32,
  kSPS = 33,
  kPPS = 34,
  kAUD = 35,
  kEOS = 36,
  kEOB = 37,
  kFD = 38,
  kPrefixSEI = 39,
  kSuffixSEI = 40,
  kAggregation = 48,
  kFragmentation = 49,
  kPACI = 50,
};

inline uint8_t TypeOf(ByteView nalu) {
  return nalu.empty() ? 0 : (nalu[0] >> 1) & 0x3F;
}
inline bool IsIRAPType(uint8_t t) {
  return t >= kBLAWLP && t <= kCRA;
}
inline bool IsLeadingType(uint8_t t) {
  return t >= kRADLN && t <= kRASLR;
}
inline bool IsVCLType(uint8_t t) {
  return t < 32;
}

// A random-access point: the unit holds an IRAP picture (types 16 to 21).
bool IsIRAP(const AccessUnit& au);

struct SPS {
  uint8_t profileSpace = 0;
  bool tier = false;  // high tier
  uint8_t profile = 0;
  uint32_t compatibilityFlags = 0;           // as sent: flag 0 in the top bit
  std::array<uint8_t, 6> constraintBytes{};  // progressive_source_flag onwards
  uint8_t level = 0;                         // general_level_idc
  uint32_t id = 0;
  uint32_t chromaFormat = 1;
  bool separateColourPlanes = false;
  uint32_t codedWidth = 0, codedHeight = 0;  // pic_width/height_in_luma_samples
  uint32_t confLeft = 0, confRight = 0, confTop = 0, confBottom = 0;
  uint32_t width = 0, height = 0;  // after the conformance window
  uint32_t bitDepthLuma = 8, bitDepthChroma = 8;
  uint32_t log2MaxPocLsb = 4;
  // For the highest sub-layer.
  uint32_t maxDecPicBuffering = 1, maxNumReorderPics = 0, maxLatencyIncreasePlus1 = 0;
  // From the VUI when present and parsable.
  std::optional<uint32_t> numUnitsInTick, timeScale;

  double FrameRate() const;
};

// Parses an SPS NAL unit (2-byte header included, emulation prevention
// still in place).
core::Result<SPS> ParseSPS(ByteView nalu);

// The codec string of ISO/IEC 14496-15 from an SPS NAL unit; "hvc1" alone
// for an SPS shorter than 15 bytes once emulation prevention is removed.
std::string CodecString(ByteView spsNalu);

}  // namespace vistrel::media::h265
