/*
 * Reads received bytes in place. Parse walks an RTP packet from its fixed header over the CSRC
 * list and extension to the payload, and FindSenderReport steps through a compound RTCP packet to
 * a sender report. Both check lengths before they read, and the payload is a view into the input.
 */
#include "media/rtp/packet.hpp"

#include "core/encoding.hpp"

namespace vistrel::media::rtp {

core::Result<Packet> Parse(ByteView d) {
  if (d.size() < 12) return core::Fail("rtp: packet too short");
  if ((d[0] >> 6) != 2) return core::Fail("rtp: bad version");
  bool padding = d[0] & 0x20;
  bool extension = d[0] & 0x10;
  size_t csrc = d[0] & 0x0F;
  Packet p;
  p.marker = d[1] & 0x80;
  p.payloadType = d[1] & 0x7F;
  p.sequence = core::ReadBE16(d.data() + 2);
  p.timestamp = core::ReadBE32(d.data() + 4);
  p.ssrc = core::ReadBE32(d.data() + 8);
  size_t pos = 12 + csrc * 4;
  if (pos > d.size()) return core::Fail("rtp: truncated CSRC list");
  if (extension) {
    if (pos + 4 > d.size()) return core::Fail("rtp: truncated header extension");
    size_t words = core::ReadBE16(d.data() + pos + 2);
    // The length counts 32-bit words after the extension's own 4 bytes, so a value of 2 moves pos
    // by 12.
    pos += 4 + words * 4;
    if (pos > d.size()) return core::Fail("rtp: truncated header extension");
  }
  size_t end = d.size();
  if (padding) {
    if (end == pos) return core::Fail("rtp: bad padding");
    // The last byte counts the padding including itself, so 0 is malformed and more than end - pos
    // would reach into the header.
    size_t pad = d[end - 1];
    if (pad == 0 || pad > end - pos) return core::Fail("rtp: bad padding");
    end -= pad;
  }
  p.payload = d.subspan(pos, end - pos);
  return p;
}

std::optional<SenderReport> FindSenderReport(ByteView d) {
  size_t pos = 0;
  while (pos + 4 <= d.size()) {
    if ((d[pos] >> 6) != 2) return std::nullopt;
    uint8_t type = d[pos + 1];
    // The field holds 32-bit words minus one: 6 gives 28 bytes. The result is at least 4, so the
    // loop advances on each pass.
    size_t len = (size_t(core::ReadBE16(d.data() + pos + 2)) + 1) * 4;
    if (pos + len > d.size()) return std::nullopt;
    if (type == 200 && len >= 28) {
      auto u32 = [&](size_t at) { return core::ReadBE32(d.data() + at); };
      SenderReport sr;
      sr.ssrc = u32(pos + 4);
      sr.ntpTime = uint64_t(u32(pos + 8)) << 32 | u32(pos + 12);
      sr.rtpTime = u32(pos + 16);
      return sr;
    }
    pos += len;
  }
  return std::nullopt;
}

int64_t NtpToNanos(uint64_t ntp) {
  int64_t sec = int64_t(ntp >> 32);
  // The fraction counts units of 2^-32 s: 0x80000000 gives 500,000,000 ns. The product stays below
  // 2^62 and cannot overflow.
  int64_t frac = int64_t(((ntp & 0xFFFFFFFFu) * 1'000'000'000ull) >> 32);
  return sec * 1'000'000'000 + frac;
}

}  // namespace vistrel::media::rtp
