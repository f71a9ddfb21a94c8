// MPEG-TS (ISO/IEC 13818-1) constants shared by the muxer and the demuxer.
#pragma once

#include <cstdint>

#include "media/access_unit.hpp"

namespace vistrel::media::mpegts {

inline constexpr size_t kPacketSize = 188;
inline constexpr uint8_t kSyncByte = 0x47;

// Stream types of the program map.
inline constexpr uint8_t kStreamTypeAACADTS = 0x0F;
inline constexpr uint8_t kStreamTypeH264 = 0x1B;
inline constexpr uint8_t kStreamTypeH265 = 0x24;

// Presentation and decode times are 33-bit counts of a 90 kHz clock.
inline constexpr int64_t kTimeMask = (int64_t(1) << 33) - 1;

// The CRC-32 of the program-specific sections (polynomial 0x04C11DB7, no reflection).
uint32_t CRC32(ByteView data);

}  // namespace vistrel::media::mpegts
