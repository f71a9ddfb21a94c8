/*
 * Cuts encoded frames into RTP packets and builds the matching SDP formats. begin writes the
 * 12-byte header into a buffer reused for each packet, the caller fills in the payload behind it,
 * and emit hands the buffer to the sink, so each begin needs its emit before the next one. Every
 * begin uses up a sequence number. The video classes send a NAL unit whole when it fits and in
 * fragments otherwise.
 */
#include "media/rtp/packetizer.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "media/sdp/marshal.hpp"

namespace vistrel::media::rtp {

namespace {

constexpr size_t kHeader = 12;

class H264 final : public VideoPacketizer {
 public:
  using VideoPacketizer::VideoPacketizer;

 protected:
  // last marks the access unit's final NAL unit; the marker bit then goes on its single packet or
  // on its last fragment only.
  void nalu(ByteView n, uint32_t ts, bool last, PacketSink& sink) override {
    if (n.size() <= max_) {
      std::copy(n.begin(), n.end(), begin(n.size(), ts, last));
      emit(sink);
      return;
    }
    // FU-A: the indicator keeps F and NRI, the header carries the type.
    uint8_t indicator = uint8_t((n[0] & 0xE0) | 28), type = n[0] & 0x1F;
    // The NAL header byte is not sent as data, since the receiver rebuilds it from the indicator
    // and the FU header. With max_ at 1400 a chunk is 1398 bytes, and a unit of 3000 goes out as
    // 1398, 1398 and 203.
    size_t off = 1, chunk = max_ - 2;
    while (off < n.size()) {
      size_t len = std::min(chunk, n.size() - off);
      // A unit that gets here is longer than max_, so it needs at least two chunks and no fragment
      // carries both the start and the end bit.
      bool first = off == 1, end = off + len == n.size();
      uint8_t* p = begin(2 + len, ts, last && end);
      p[0] = indicator;
      p[1] = uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
      std::copy(n.begin() + ptrdiff_t(off), n.begin() + ptrdiff_t(off + len), p + 2);
      emit(sink);
      off += len;
    }
  }
};

class H265 final : public VideoPacketizer {
 public:
  using VideoPacketizer::VideoPacketizer;

 protected:
  void nalu(ByteView n, uint32_t ts, bool last, PacketSink& sink) override {
    if (n.size() <= max_ || n.size() < 3) {
      std::copy(n.begin(), n.end(), begin(n.size(), ts, last));
      emit(sink);
      return;
    }
    // Fragmentation unit: payload header of type 49 with the unit's layer and
    // temporal id, then the FU header with the unit's type.
    uint8_t h0 = uint8_t((n[0] & 0x81) | (49 << 1)), h1 = n[1], type = (n[0] >> 1) & 0x3F;
    // The two-byte NAL header is left out, as h0, h1 and the FU header replace it. Those take
    // three bytes of each payload, so max_ 1400 leaves 1397 for data.
    size_t off = 2, chunk = max_ - 3;
    while (off < n.size()) {
      size_t len = std::min(chunk, n.size() - off);
      bool first = off == 2, end = off + len == n.size();
      uint8_t* p = begin(3 + len, ts, last && end);
      p[0] = h0;
      p[1] = h1;
      p[2] = uint8_t((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
      std::copy(n.begin() + ptrdiff_t(off), n.begin() + ptrdiff_t(off + len), p + 3);
      emit(sink);
      off += len;
    }
  }
};

}  // namespace

// The payload type is cut to 7 bits to keep it off the marker bit, and a limit below 64 is raised
// to 64, which keeps the fragment chunks above zero.
Packetizer::Packetizer(uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence, size_t maxPayload)
    : pt_(payloadType & 0x7F), ssrc_(ssrc), seq_(firstSequence), max_(std::max<size_t>(maxPayload, 64)) {
  buf_.reserve(kHeader + max_);
}

// The caller must write all n bytes, because the buffer may still hold those of an earlier packet.
// The returned pointer is good until the next begin, which may reallocate.
uint8_t* Packetizer::begin(size_t n, uint32_t ts, bool marker) {
  buf_.resize(kHeader + n);
  uint8_t* p = buf_.data();
  // Version 2, with no padding, extension or CSRC entries.
  p[0] = 0x80;
  p[1] = uint8_t((marker ? 0x80 : 0) | pt_);
  p[2] = uint8_t(seq_ >> 8);
  p[3] = uint8_t(seq_);
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
  p[8] = uint8_t(ssrc_ >> 24);
  p[9] = uint8_t(ssrc_ >> 16);
  p[10] = uint8_t(ssrc_ >> 8);
  p[11] = uint8_t(ssrc_);
  // Wraps from 65535 to 0, as RTP sequence numbers do.
  ++seq_;
  return p + kHeader;
}

void Packetizer::emit(PacketSink& sink) {
  sink(ByteView(buf_));
}

std::unique_ptr<VideoPacketizer> NewH264Packetizer(uint8_t pt, uint32_t ssrc, uint16_t seq, size_t maxPayload) {
  return std::make_unique<H264>(pt, ssrc, seq, maxPayload);
}

std::unique_ptr<VideoPacketizer> NewH265Packetizer(uint8_t pt, uint32_t ssrc, uint16_t seq, size_t maxPayload) {
  return std::make_unique<H265>(pt, ssrc, seq, maxPayload);
}

void MPEG4AudioPacketizer::Packetize(ByteView frame, uint32_t ts, PacketSink sink) {
  // One AU header of 16 bits: 13-bit size (frames up to 8191 bytes), index 0.
  size_t len = std::min<size_t>(frame.size(), 8191);
  uint8_t* p = begin(4 + len, ts, true);
  // The first two bytes give the length of the AU headers in bits, not bytes.
  p[0] = 0;
  p[1] = 16;
  // The size sits above the 3 index bits: 300 is 9 * 32 + 12, which gives the bytes 9 and 12 << 3
  // = 0x60.
  p[2] = uint8_t(len >> 5);
  p[3] = uint8_t((len & 0x1F) << 3);
  std::copy(frame.begin(), frame.begin() + ptrdiff_t(len), p + 4);
  emit(sink);
}

sdp::Format H264Format(uint8_t pt, const ParameterSets& sets) {
  sdp::Format f;
  f.payloadType = pt;
  f.encoding = "H264";
  f.clockRate = 90000;
  f.params.emplace_back("packetization-mode", "1");
  // The three bytes after the NAL header hold profile, constraint flags and level: an SPS starting
  // 67 42 C0 1F gives 42C01F.
  if (sets.sps.size() >= 4)
    f.params.emplace_back("profile-level-id", core::ToUpper(core::HexEncode(ByteView(sets.sps).subspan(1, 3))));
  if (!sets.sps.empty() && !sets.pps.empty()) {
    f.params.emplace_back("sprop-parameter-sets", core::Base64Encode(sets.sps) + "," + core::Base64Encode(sets.pps));
  }
  return f;
}

sdp::Format H265Format(uint8_t pt, const ParameterSets& sets) {
  sdp::Format f;
  f.payloadType = pt;
  f.encoding = "H265";
  f.clockRate = 90000;
  if (!sets.vps.empty()) f.params.emplace_back("sprop-vps", core::Base64Encode(sets.vps));
  if (!sets.sps.empty()) f.params.emplace_back("sprop-sps", core::Base64Encode(sets.sps));
  if (!sets.pps.empty()) f.params.emplace_back("sprop-pps", core::Base64Encode(sets.pps));
  return f;
}

sdp::Format MPEG4AudioFormat(uint8_t pt, const MPEG4AudioConfig& c) {
  sdp::Format f;
  f.payloadType = pt;
  f.encoding = "mpeg4-generic";
  f.clockRate = uint32_t(c.sampleRate);
  f.channels = uint32_t(c.channels > 0 ? c.channels : 0);
  std::string config = core::HexEncode(c.raw);
  // The lengths must agree with the AU header that MPEG4AudioPacketizer writes: 13 size bits and 3
  // index bits make its 16.
  f.params = {{"streamtype", "5"},  {"profile-level-id", "1"}, {"mode", "AAC-hbr"}, {"sizelength", "13"},
              {"indexlength", "3"}, {"indexdeltalength", "3"}, {"config", config}};
  return f;
}

uint32_t RandomU32() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = std::random_device{}();
  return v;
}

}  // namespace vistrel::media::rtp
