// RTP depacketisers: H.264 (RFC 6184), H.265 (RFC 7798), MPEG-4 audio
// (RFC 3640, AAC-hbr and AAC-lbr) and Opus (RFC 7587).
//
// They never fail: a lost or reordered packet, a fragment whose start was
// not seen, a malformed payload or a unit past the size limits makes the
// unit it belongs to disappear, and counts as dropped in Stats().
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"
#include "media/function_ref.hpp"
#include "media/rtp/packet.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media::rtp {

// A video packet numbered at most this far behind the last one is late
// and dropped; one further back means the sender numbers afresh (a camera
// that restarted its stream), and the depacketiser follows it at once.
inline constexpr int kMaxMisorderedPackets = 100;

inline constexpr size_t kMaxAudioFramesPerPacket = 64;
inline constexpr size_t kMaxAudioFrameBytes = 64 * 1024;

struct Stats {
  uint64_t units = 0;    // units or frames delivered
  uint64_t dropped = 0;  // units lost to gaps, bad payloads or limits
};

class VideoDepacketizer {
 public:
  // Receives a complete access unit; it is valid during the call only, and
  // the sink may move it away.
  using UnitSink = FunctionRef<void(AccessUnit&)>;

  virtual ~VideoDepacketizer() = default;

  // Takes the next packet with its presentation time. A unit is complete at
  // the marker bit or when the timestamp changes, so one packet can complete
  // up to two units (the previous one, then its own).
  void Push(const Packet& pkt, int64_t pts, UnitSink sink);
  const Stats& GetStats() const { return stats_; }

 protected:
  // Adds the payload's NAL units to au_; false when it is malformed.
  virtual bool parse(ByteView payload) = 0;

  AccessUnit au_;
  bool frag_ = false;  // a fragmented NAL unit is open in au_

 private:
  void finish(UnitSink& sink);

  bool have_ = false, broken_ = false;
  uint32_t ts_ = 0;
  int64_t pts_ = 0;
  bool seqKnown_ = false;
  uint16_t lastSeq_ = 0;
  Stats stats_;
};

std::unique_ptr<VideoDepacketizer> NewH264Depacketizer();
// donl: the session's sprop-max-don-diff is above 0, so NAL units carry
// decoding order numbers.
std::unique_ptr<VideoDepacketizer> NewH265Depacketizer(bool donl = false);
// For an H.264 or H.265 format of a session description.
core::Result<std::unique_ptr<VideoDepacketizer>> NewVideoDepacketizer(const sdp::Format& f);

// One encoded audio frame; data is valid during the sink call only.
struct AudioFrame {
  ByteView data;
  int64_t pts = 0;       // in the media's clock ticks
  int64_t duration = 0;  // in the same ticks, 0 when unknown
};

class AudioDepacketizer {
 public:
  using FrameSink = FunctionRef<void(const AudioFrame&)>;
  virtual ~AudioDepacketizer() = default;
  virtual void Push(const Packet& pkt, int64_t pts, FrameSink sink) = 0;
  const Stats& GetStats() const { return stats_; }

 protected:
  Stats stats_;
};

// clockRate: the RTP clock of the format (frame offsets are converted to it).
core::Result<std::unique_ptr<AudioDepacketizer>> NewMPEG4AudioDepacketizer(const sdp::MPEG4AudioParams& p,
                                                                           uint32_t clockRate);
std::unique_ptr<AudioDepacketizer> NewOpusDepacketizer();
// For an MPEG-4 audio or Opus format of a session description.
core::Result<std::unique_ptr<AudioDepacketizer>> NewAudioDepacketizer(const sdp::Format& f);

// The duration of an Opus packet in 48 kHz ticks from its TOC byte, 0 when
// the packet is malformed.
int64_t OpusPacketDuration(ByteView packet);

}  // namespace vistrel::media::rtp
