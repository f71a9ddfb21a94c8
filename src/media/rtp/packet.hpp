// RTP packets (RFC 3550) as views into the receive buffer, and the sender
// reports of RTCP that align media clocks.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "media/access_unit.hpp"

namespace vistrel::media::rtp {

// A parsed RTP packet; payload points into the bytes it was parsed from and
// lives as long as they do.
struct Packet {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  ByteView payload;
};

// Checks the version, CSRC list, header extension and padding.
core::Result<Packet> Parse(ByteView data);

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtpTime = 0;
};

// The first sender report of a compound RTCP packet, if it holds one.
std::optional<SenderReport> FindSenderReport(ByteView compound);

// NTP 32.32 time as nanoseconds since 1900.
int64_t NtpToNanos(uint64_t ntp);

}  // namespace vistrel::media::rtp
