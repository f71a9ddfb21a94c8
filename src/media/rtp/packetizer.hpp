// RTP packetisers: H.264 (RFC 6184, packetization mode 1: single NAL unit
// packets and FU-A), H.265 (RFC 7798: single NAL unit packets and
// fragmentation units) and MPEG-4 audio (RFC 3640, AAC-hbr, one frame per
// packet). The caller gives each unit its RTP timestamp; the packetiser
// keeps the sequence numbers and the SSRC. The session description's format
// for each comes with it.
#pragma once

#include <cstdint>
#include <memory>

#include "media/access_unit.hpp"
#include "media/codec.hpp"
#include "media/function_ref.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media::rtp {

inline constexpr size_t kDefaultMaxPayload = 1400;

// Receives one whole RTP packet; the bytes are valid during the call only.
using PacketSink = FunctionRef<void(ByteView packet)>;

class Packetizer {
 public:
  // maxPayload: the largest payload (after the 12-byte header); at least 64.
  Packetizer(uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence, size_t maxPayload = kDefaultMaxPayload);
  virtual ~Packetizer() = default;

  uint8_t PayloadType() const { return pt_; }
  uint32_t SSRC() const { return ssrc_; }
  // The sequence number of the next packet.
  uint16_t NextSequence() const { return seq_; }

 protected:
  // Writes a header for a payload of n bytes into buf_ and returns where the payload goes.
  uint8_t* begin(size_t n, uint32_t timestamp, bool marker);
  void emit(PacketSink& sink);

  uint8_t pt_;
  uint32_t ssrc_;
  uint16_t seq_;
  size_t max_;
  Bytes buf_;
};

// H.264 and H.265: one access unit at a time; the marker bit is set on
// the unit's last packet. Empty NAL units are skipped.
class VideoPacketizer : public Packetizer {
 public:
  using Packetizer::Packetizer;

  template <class Nalus>
  void Packetize(const Nalus& nalus, uint32_t timestamp, PacketSink sink) {
    size_t n = 0, last = 0;
    for (ByteView v : nalus) {
      if (!v.empty()) last = n;
      ++n;
    }
    size_t i = 0;
    for (ByteView v : nalus) {
      if (!v.empty()) nalu(v, timestamp, i == last, sink);
      ++i;
    }
  }

 protected:
  virtual void nalu(ByteView n, uint32_t timestamp, bool last, PacketSink& sink) = 0;
};

std::unique_ptr<VideoPacketizer> NewH264Packetizer(uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence,
                                                   size_t maxPayload = kDefaultMaxPayload);
std::unique_ptr<VideoPacketizer> NewH265Packetizer(uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence,
                                                   size_t maxPayload = kDefaultMaxPayload);

// MPEG-4 audio, AAC-hbr: 13-bit sizes and 3-bit indexes, one frame per
// packet with the marker bit set.
class MPEG4AudioPacketizer : public Packetizer {
 public:
  using Packetizer::Packetizer;
  void Packetize(ByteView frame, uint32_t timestamp, PacketSink sink);
};

// Formats for a session description.
sdp::Format H264Format(uint8_t payloadType, const ParameterSets& sets);
sdp::Format H265Format(uint8_t payloadType, const ParameterSets& sets);
sdp::Format MPEG4AudioFormat(uint8_t payloadType, const MPEG4AudioConfig& config);

// Random values for a new stream's SSRC, first sequence number and first timestamp.
uint32_t RandomU32();

}  // namespace vistrel::media::rtp
