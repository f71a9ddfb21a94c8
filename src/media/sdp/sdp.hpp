// Session descriptions (RFC 8866) as RTSP cameras send them in answer to
// DESCRIBE: media, formats with rtpmap and fmtp, control attributes; and
// the codec parameters the fmtp lines carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "media/codec.hpp"

namespace vistrel::media::sdp {

// Limits on what a description may hold.
inline constexpr size_t kMaxBytes = 64 * 1024;
inline constexpr size_t kMaxLines = 2048;
inline constexpr size_t kMaxMedia = 32;
inline constexpr size_t kMaxFormatsPerMedia = 64;
inline constexpr size_t kMaxParams = 64;

struct Format {
  uint8_t payloadType = 0;
  std::string encoding;    // from rtpmap as written ("H264"), or the static type's name
  uint32_t clockRate = 0;  // 0 when unknown
  uint32_t channels = 0;   // 0 when not given
  // fmtp parameters in order, names in lower case, values trimmed.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of a parameter (name in any case), or null.
  const std::string* Param(std::string_view name) const;
  // The codec this relay understands the format as, if any.
  std::optional<Codec> CodecOf() const;
};

struct Media {
  std::string type;  // "video", "audio", "application", ...
  uint16_t port = 0;
  std::string protocol;  // "RTP/AVP"
  std::string control;   // a=control, empty when absent
  std::vector<Format> formats;

  // The first format of the codec, or null.
  const Format* Find(Codec c) const;
};

struct Session {
  std::string name;     // s=
  std::string control;  // session-level a=control
  std::vector<Media> media;

  // Index of the first media that has a format of the codec.
  std::optional<size_t> FindMedia(Codec c) const;
};

// Fails on text that does not begin with a "v=" line and on anything past
// the limits. What cannot be read costs only what it describes, so that a
// camera's slip in a media we do not use does not cost the others: other
// lines that are not "<letter>=<value>" are skipped, an unreadable m= line
// gives a media without formats, a payload type that is no number up to 127
// is left out, and so is a format whose rtpmap cannot be read.
core::Result<Session> Parse(std::string_view text);

// Codec parameters from fmtp. Parameter sets that do not decode are left
// out rather than failing the description.
struct H264Params {
  ParameterSets sets;
  std::optional<std::array<uint8_t, 3>> profileLevelId;
  int packetizationMode = 0;
};
H264Params ParseH264Params(const Format& f);

struct H265Params {
  ParameterSets sets;
  int maxDonDiff = 0;  // above 0: NAL units carry decoding order numbers
};
H265Params ParseH265Params(const Format& f);

// MPEG4-GENERIC audio (RFC 3640).
struct MPEG4AudioParams {
  MPEG4AudioConfig config;
  std::string mode;  // "AAC-hbr", "AAC-lbr", ...
  int sizeLength = 0, indexLength = 0, indexDeltaLength = 0;
  int ctsDeltaLength = 0, dtsDeltaLength = 0, auxDataSizeLength = 0;
  bool randomAccessIndication = false;
  int streamStateIndication = 0;
};
// Fails without a usable config or AU-header layout.
core::Result<MPEG4AudioParams> ParseMPEG4AudioParams(const Format& f);

struct OpusParams {
  OpusConfig config;
};
OpusParams ParseOpusParams(const Format& f);

// The video a reader takes from a description: the first media with an
// H.264 format, else the first with an H.265 format; with the parameter
// sets the description carries.
struct VideoChoice {
  size_t media = 0;
  Format format;
  Codec codec = Codec::H264;
  ParameterSets sets;
};
std::optional<VideoChoice> ChooseVideo(const Session& s);

// The format a reader takes from one media, the way ChooseVideo and
// ChooseAudio take it: the first H.264 format, else H.265, else MPEG-4 audio
// with usable parameters, else Opus; failing those the first format with a
// clock rate. Null when there is none.
const Format* ChooseFormat(const Media& m);

// The audio: the first media with an MPEG-4 audio format whose parameters
// are usable, else the first with an Opus format.
struct AudioChoice {
  size_t media = 0;
  Format format;
  Codec codec = Codec::MPEG4Audio;
  uint32_t clockRate = 0;
  std::optional<MPEG4AudioParams> mpeg4;  // for MPEG-4 audio
  OpusConfig opus;                        // for Opus
};
std::optional<AudioChoice> ChooseAudio(const Session& s);

// Standard base64 with or without padding; nullopt on bad input.
std::optional<Bytes> DecodeBase64(std::string_view s);

}  // namespace vistrel::media::sdp
