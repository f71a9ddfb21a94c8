/*
 * Turns RTP payloads back into access units and audio frames, handed to a sink during Push. For
 * video, the shared Push judges sequence gaps and unit boundaries and calls the codec's parse() on
 * each payload, and finish() delivers the unit or counts it as dropped. Both parsers work on the
 * shared au_, the unit being built, and frag_, set while a fragmented NAL unit is incomplete. The
 * audio classes keep their own state, and the factories at the end choose a class from the SDP
 * format. Nothing here reorders packets.
 */
#include "media/rtp/depacketizer.hpp"

#include "core/encoding.hpp"
#include "media/bits.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media::rtp {

void VideoDepacketizer::Push(const Packet& pkt, int64_t pts, UnitSink sink) {
  bool gap = false;
  if (seqKnown_) {
    // The signed 16-bit difference survives the wrap: 0 after 65535 gives 1, and 65535 after 0
    // gives -1, a late packet.
    auto diff = int16_t(uint16_t(pkt.sequence - lastSeq_));
    if (diff <= 0 && diff >= -kMaxMisorderedPackets) {  // duplicate or late: its unit has already been judged
      ++stats_.dropped;
      return;
    }
    gap = diff != 1;  // lost packets, or numbering started again
  }
  seqKnown_ = true;
  lastSeq_ = pkt.sequence;

  // A new timestamp ends the old unit even if its marker packet was lost. finish() clears have_,
  // so the block below then opens a unit for this same packet.
  if (have_ && pkt.timestamp != ts_) {
    if (gap) broken_ = true;  // the lost packets may have been the old unit's tail
    finish(sink);
  }
  if (!have_) {
    have_ = true;
    broken_ = false;
    frag_ = false;
    ts_ = pkt.timestamp;
    pts_ = pts;
    au_.Clear();
  }
  if (gap) broken_ = true;  // ...or this unit's head
  // Once a unit is broken its remaining payloads are not parsed, but they still move the sequence
  // number on and can end the unit.
  if (!broken_ && !parse(pkt.payload)) broken_ = true;
  if (pkt.marker) finish(sink);
}

// A set frag_ means the last NAL unit never got its end fragment, so the whole unit is dropped
// rather than delivered with a cut.
void VideoDepacketizer::finish(UnitSink& sink) {
  if (!broken_ && !frag_ && !au_.Empty()) {
    au_.pts = pts_;
    ++stats_.units;
    sink(au_);
  } else {
    ++stats_.dropped;
  }
  have_ = false;
  frag_ = false;
  au_.Clear();
}

namespace {

class H264Depacketizer final : public VideoDepacketizer {
  // What a NAL unit may be, as opposed to a packet that carries NAL units:
  // also checked within aggregates and fragments, so that no unit we
  // deliver reads as a packet type when we send it on.
  static bool singleType(uint8_t header) { return (header & 0x1F) >= 1 && (header & 0x1F) <= 23; }

 protected:
  // Returning false condemns the whole access unit. Whatever is not a continuation is refused
  // while frag_ is set, since the fragments of a NAL unit must follow each other directly.
  bool parse(ByteView p) override {
    if (p.empty()) return false;
    uint8_t type = p[0] & 0x1F;
    if (singleType(p[0])) {
      if (frag_) return false;
      return au_.Append(p);
    }
    if (type == h264::kSTAPA) {
      if (frag_) return false;
      // After the one-byte header come pairs of a 2-byte size and a NAL unit: a size of 5 at
      // offset 1 puts the unit at 3 and the next size at 8.
      size_t pos = 1;
      while (pos < p.size()) {
        if (p.size() - pos < 2) return false;
        size_t n = core::ReadBE16(p.data() + pos);
        pos += 2;
        // The size tests must come first, because they prove that p[pos] lies inside the payload.
        if (n == 0 || n > p.size() - pos || !singleType(p[pos])) return false;
        if (!au_.Append(p.subspan(pos, n))) return false;
        pos += n;
      }
      return true;
    }
    if (type == h264::kFUA) {
      if (p.size() < 3) return false;
      bool start = p[1] & 0x80, end = p[1] & 0x40;
      if (start) {
        if (frag_ || !singleType(p[1])) return false;
        // The original header was split up: its top three bits are in the first byte and its type
        // in the second. 7C 85 becomes 65.
        uint8_t hdr = uint8_t((p[0] & 0xE0) | (p[1] & 0x1F));
        if (!au_.Begin(ByteView(&hdr, 1)) || !au_.Extend(p.subspan(2))) return false;
        // Start and end in the same packet make a whole NAL unit, so nothing stays open.
        frag_ = !end;
        return true;
      }
      if (!frag_) return false;  // its start was not seen
      if (!au_.Extend(p.subspan(2))) return false;
      if (end) frag_ = false;
      return true;
    }
    return false;  // interleaved mode and reserved types
  }
};

class H265Depacketizer final : public VideoDepacketizer {
 public:
  // With donl set, payloads carry decoding order numbers. They are skipped, not used to reorder
  // units.
  explicit H265Depacketizer(bool donl) : donl_(donl) {}

 protected:
  // As for H.264: a NAL unit, not a packet type, and forbidden_zero_bit clear.
  static bool singleType(uint8_t header) { return !(header & 0x80) && ((header >> 1) & 0x3F) < h265::kAggregation; }

  bool parse(ByteView p) override {
    if (p.size() < 2) return false;
    if (p[0] & 0x80) return false;  // forbidden_zero_bit
    uint8_t type = (p[0] >> 1) & 0x3F;
    size_t skip = donl_ ? 2 : 0;
    if (type < h265::kAggregation) {
      // A header alone is a whole NAL unit (end of sequence, end of bitstream).
      if (frag_ || p.size() < 2 + skip) return false;
      if (!donl_) return au_.Append(p);
      // Joins the 2-byte header to what follows the order number in bytes 2 and 3.
      return au_.Begin(p.subspan(0, 2)) && au_.Extend(p.subspan(4));
    }
    if (type == h265::kAggregation) {
      if (frag_) return false;
      // With order numbers the first unit has two bytes before its size and each later one has
      // one. The first size is then at 4, and after a 10-byte unit the next is at 4 + 2 + 10 + 1 =
      // 17.
      size_t pos = 2 + skip;
      bool first = true;
      while (pos < p.size()) {
        if (!first && donl_) ++pos;  // DOND
        first = false;
        if (pos + 2 > p.size()) return false;
        size_t n = core::ReadBE16(p.data() + pos);
        pos += 2;
        // An H.265 NAL unit header has two bytes, so a smaller size cannot be a unit.
        if (n < 2 || n > p.size() - pos || !singleType(p[pos])) return false;
        if (!au_.Append(p.subspan(pos, n))) return false;
        pos += n;
      }
      return true;
    }
    if (type == h265::kFragmentation) {
      if (p.size() < 3) return false;
      bool start = p[2] & 0x80, end = p[2] & 0x40;
      uint8_t ftype = p[2] & 0x3F;
      if (start) {
        if (frag_ || p.size() < 3 + skip || ftype >= h265::kAggregation) return false;
        // Puts the real type in place of the packet type and keeps the outer bits and the second
        // byte: 62 01 93 carries type 19 and becomes 26 01.
        uint8_t hdr[2] = {uint8_t((p[0] & 0x81) | (ftype << 1)), p[1]};
        if (!au_.Begin(ByteView(hdr, 2)) || !au_.Extend(p.subspan(3 + skip))) return false;
        frag_ = !end;
        return true;
      }
      if (!frag_) return false;
      // An order number appears in the start fragment alone, so here the data begins right after
      // the three header bytes.
      if (!au_.Extend(p.subspan(3))) return false;
      if (end) frag_ = false;
      return true;
    }
    return false;  // PACI and reserved types
  }

 private:
  bool donl_;
};

class MPEG4AudioDepacketizer final : public AudioDepacketizer {
 public:
  MPEG4AudioDepacketizer(const sdp::MPEG4AudioParams& p, uint32_t clock) : p_(p) {
    int rate = p.config.sampleRate > 0 ? p.config.sampleRate : int(clock);
    // Converts a frame's samples to RTP clock ticks: 1024 samples at 24000 Hz on a 48000 clock
    // last 2048. Without a sample rate the clock stands in for it.
    frameTicks_ = int64_t(p.config.frameLength) * clock / uint32_t(rate);
    if (frameTicks_ <= 0) frameTicks_ = p.config.frameLength;
  }

  void Push(const Packet& pkt, int64_t pts, FrameSink sink) override {
    bool gap = seqKnown_ && uint16_t(pkt.sequence - lastSeq_) != 1;
    seqKnown_ = true;
    lastSeq_ = pkt.sequence;
    // A gap or a new timestamp means the missing pieces will not come. Packets with whole frames
    // stand alone, so for them a gap does not matter.
    if (fragSize_ > 0 && (gap || pkt.timestamp != fragTs_)) dropFragment();

    ByteView d = pkt.payload;
    if (d.size() < 2) return drop();
    size_t headerBits = core::ReadBE16(d.data());
    // The section length is in bits and padded to whole bytes, so 20 bits take 3 bytes.
    size_t headerBytes = (headerBits + 7) / 8;
    if (2 + headerBytes > d.size()) return drop();
    BitReader r(d.subspan(2, headerBytes));
    sizes_.clear();
    bool first = true;
    while (r.Position() < headerBits) {
      if (sizes_.size() >= kMaxAudioFramesPerPacket) return drop();
      uint32_t size = r.Bits(p_.sizeLength);
      uint32_t index = r.Bits(first ? p_.indexLength : p_.indexDeltaLength);
      if (p_.ctsDeltaLength > 0 && r.Flag()) r.Bits(p_.ctsDeltaLength);
      if (p_.dtsDeltaLength > 0 && r.Flag()) r.Bits(p_.dtsDeltaLength);
      if (p_.randomAccessIndication) r.Flag();
      r.Bits(p_.streamStateIndication);
      if (r.Failed() || index != 0) return drop();  // interleaving is not supported
      sizes_.push_back(size);
      first = false;
    }
    // A header that runs past the stated bit count means the field lengths do not match the
    // stream, so none of the sizes can be used.
    if (sizes_.empty() || r.Position() != headerBits) return drop();
    size_t pos = 2 + headerBytes;
    if (p_.auxDataSizeLength > 0) {
      if (pos >= d.size()) return drop();
      BitReader a(d.subspan(pos));
      size_t auxBits = a.Bits(p_.auxDataSizeLength);
      // The size field and its data are padded together: an 8-bit field stating 12 bits takes (8 +
      // 12 + 7) / 8 = 3 bytes.
      pos += (size_t(p_.auxDataSizeLength) + auxBits + 7) / 8;
      if (a.Failed() || pos > d.size()) return drop();
    }
    ByteView data = d.subspan(pos);

    // Each fragment repeats the size of the full frame, so a single size larger than the data
    // marks a fragment.
    if (sizes_.size() == 1 && (sizes_[0] > data.size() || fragSize_ > 0)) {
      // One frame spread over several packets.
      if (sizes_[0] > kMaxAudioFrameBytes) return drop();
      if (fragSize_ == 0) {
        fragSize_ = sizes_[0];
        fragTs_ = pkt.timestamp;
        fragPts_ = pts;
        frag_.clear();
      } else if (fragSize_ != sizes_[0]) {
        dropFragment();
        return drop();
      }
      if (frag_.size() + data.size() > fragSize_) {
        dropFragment();
        return drop();
      }
      frag_.insert(frag_.end(), data.begin(), data.end());
      // The byte count decides that a frame is complete. A marker before that means part of it is
      // missing.
      if (frag_.size() == fragSize_) {
        ++stats_.units;
        sink(AudioFrame{frag_, fragPts_, frameTicks_});
        fragSize_ = 0;
      } else if (pkt.marker) {
        dropFragment();
      }
      return;
    }
    size_t total = 0;
    for (uint32_t s : sizes_) total += s;
    // Checked before the first sink call, so a short packet delivers none of its frames. Surplus
    // bytes are ignored.
    if (total > data.size()) return drop();
    pos = 0;
    for (size_t i = 0; i < sizes_.size(); ++i) {
      ++stats_.units;
      // The frames follow each other in time: with 1024 ticks each, the third is at pts + 2048.
      // The views last no longer than the packet's payload.
      sink(AudioFrame{data.subspan(pos, sizes_[i]), pts + int64_t(i) * frameTicks_, frameTicks_});
      pos += sizes_[i];
    }
  }

 private:
  void drop() { ++stats_.dropped; }
  void dropFragment() {
    fragSize_ = 0;
    frag_.clear();
    ++stats_.dropped;
  }

  sdp::MPEG4AudioParams p_;
  int64_t frameTicks_;
  std::vector<uint32_t> sizes_;
  bool seqKnown_ = false;
  uint16_t lastSeq_ = 0;
  // Full size of the frame being assembled; 0 means that no fragment is in progress.
  size_t fragSize_ = 0;
  uint32_t fragTs_ = 0;
  int64_t fragPts_ = 0;
  Bytes frag_;
};

class OpusDepacketizer final : public AudioDepacketizer {
 public:
  void Push(const Packet& pkt, int64_t pts, FrameSink sink) override {
    if (pkt.payload.empty() || pkt.payload.size() > kMaxAudioFrameBytes) {
      ++stats_.dropped;
      return;
    }
    ++stats_.units;
    sink(AudioFrame{pkt.payload, pts, OpusPacketDuration(pkt.payload)});
  }
};

}  // namespace

std::unique_ptr<VideoDepacketizer> NewH264Depacketizer() {
  return std::make_unique<H264Depacketizer>();
}

std::unique_ptr<VideoDepacketizer> NewH265Depacketizer(bool donl) {
  return std::make_unique<H265Depacketizer>(donl);
}

core::Result<std::unique_ptr<VideoDepacketizer>> NewVideoDepacketizer(const sdp::Format& f) {
  auto c = f.CodecOf();
  if (c == Codec::H264) {
    auto p = sdp::ParseH264Params(f);
    if (p.packetizationMode > 1) return core::Fail("rtp: H.264 interleaved packetisation is not supported");
    return NewH264Depacketizer();
  }
  if (c == Codec::H265) return NewH265Depacketizer(sdp::ParseH265Params(f).maxDonDiff > 0);
  return core::Fail("rtp: not an H.264 or H.265 format");
}

core::Result<std::unique_ptr<AudioDepacketizer>> NewMPEG4AudioDepacketizer(const sdp::MPEG4AudioParams& p,
                                                                           uint32_t clockRate) {
  // A size length of 0 could keep the header loop from advancing, and one above 32 would not fit
  // the 32-bit sizes. The clock may become a divisor in the constructor.
  if (p.sizeLength <= 0 || p.sizeLength > 32 || clockRate == 0) return core::Fail("rtp: bad mpeg-4 audio parameters");
  return std::make_unique<MPEG4AudioDepacketizer>(p, clockRate);
}

std::unique_ptr<AudioDepacketizer> NewOpusDepacketizer() {
  return std::make_unique<OpusDepacketizer>();
}

core::Result<std::unique_ptr<AudioDepacketizer>> NewAudioDepacketizer(const sdp::Format& f) {
  auto c = f.CodecOf();
  if (c == Codec::MPEG4Audio) {
    auto p = sdp::ParseMPEG4AudioParams(f);
    if (!p) return std::unexpected(p.error());
    return NewMPEG4AudioDepacketizer(*p, f.clockRate);
  }
  if (c == Codec::Opus) return NewOpusDepacketizer();
  return core::Fail("rtp: not an MPEG-4 audio or Opus format");
}

// Reads the duration in 48 kHz ticks from the first byte, with the configuration in its upper five
// bits and the frame count code in its lower two. Returns 0 if it cannot be told.
int64_t OpusPacketDuration(ByteView p) {
  if (p.empty()) return 0;
  uint8_t config = p[0] >> 3;
  // Tenths keep the 2.5 ms frame a whole number.
  int64_t tenthsMs;  // frame length in 0.1 ms
  if (config < 12) {
    static constexpr int64_t kSilk[4] = {100, 200, 400, 600};
    tenthsMs = kSilk[config % 4];
  } else if (config < 16) {
    tenthsMs = config % 2 ? 200 : 100;
  } else {
    static constexpr int64_t kCelt[4] = {25, 50, 100, 200};
    tenthsMs = kCelt[config % 4];
  }
  int64_t frames;
  switch (p[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (p.size() < 2) return 0;
      // Code 3 puts the number of frames in the low six bits of a second byte.
      frames = p[1] & 0x3F;
      break;
  }
  // A first byte of FC means one 20 ms frame: 200 * 1 * 48 / 10 = 960. Three 60 ms frames would
  // give 8640, above the limit of 5760, and so return 0.
  int64_t ticks = tenthsMs * frames * 48 / 10;
  return ticks <= 120 * 48 ? ticks : 0;  // an Opus packet lasts at most 120 ms
}

}  // namespace vistrel::media::rtp
