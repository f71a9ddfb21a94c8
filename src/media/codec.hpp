// The codecs the media layer carries and the codec parameters that muxers
// and packetisers need: H.264/H.265 parameter sets, the MPEG-4 audio
// AudioSpecificConfig and the Opus channel count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "media/access_unit.hpp"

namespace vistrel::media {

enum class Codec : uint8_t { H264, H265, MPEG4Audio, Opus };

// "h264", "h265", "aac" or "opus": the names the rest of the relay passes around.
std::string_view CodecName(Codec c);
std::optional<Codec> CodecFromName(std::string_view name);
inline bool IsVideo(Codec c) {
  return c == Codec::H264 || c == Codec::H265;
}

// Parameter sets of a video stream, each one NAL unit without start code
// (vps stays empty for H.264).
struct ParameterSets {
  Bytes vps, sps, pps;

  // SPS and PPS known, and the VPS for H.265.
  bool Complete(Codec c) const { return !sps.empty() && !pps.empty() && (c != Codec::H265 || !vps.empty()); }
  // Takes the last VPS, SPS and PPS of the unit; true when any of them changed.
  bool Update(Codec c, const AccessUnit& au);
  friend bool operator==(const ParameterSets&, const ParameterSets&) = default;
};

// A random-access point: H.264 IDR, H.265 IRAP.
bool IsRandomAccess(Codec c, const AccessUnit& au);

// The codec string of RFC 6381 for the stream's SPS ("avc1.64001f",
// "hvc1.1.6.L123.80").
std::string CodecString(Codec c, ByteView sps);

// MPEG-4 AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1), as carried in the
// session description's `config` and in an MP4 `esds`.
struct MPEG4AudioConfig {
  int objectType = 0;           // 2 = AAC LC
  int sampleRate = 0;           // of the core coder, in Hz
  int extensionSampleRate = 0;  // SBR/PS output rate, 0 without
  int channels = 0;             // 0 when a program config element says it
  int frameLength = 1024;       // samples per frame: 1024 or 960
  Bytes raw;                    // the config as received

  static core::Result<MPEG4AudioConfig> Parse(ByteView asc);
};

struct OpusConfig {
  int channels = 2;
};

}  // namespace vistrel::media
