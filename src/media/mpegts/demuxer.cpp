/*
 * Rebuilds 188-byte packets from pieces of any size and turns them into access units and audio
 * frames for the handlers. Push aligns on sync bytes and gives whole packets to packet(), which
 * routes by PID: table sections go through psi() to table(), which learns the PIDs, and media
 * payloads collect in a Pes until completePes() hands them to video() or audio(). Media that
 * arrives before the program map has named its PID is ignored. Handlers run inside Push and Flush,
 * and a last PES of unstated length comes out at Flush.
 */
#include "media/mpegts/demuxer.hpp"

#include <algorithm>
#include <cstring>

#include "core/encoding.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media::mpegts {

namespace {

// The extra 1024 bytes leave room for the PES header, which takes at most 9 + 255 = 264 bytes, and
// for some start codes.
constexpr size_t kMaxPesBytes = kMaxAccessUnitBytes + 1024;

// The 33 bits lie in five bytes as groups of 3, 15 and 15, each followed by a marker bit that the
// shifts drop. The bytes 21 00 05 BF 21 give 2 << 15 | 191 << 7 | 16 = 90000, one second.
int64_t readTime(const uint8_t* p) {
  return (int64_t(p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
         int64_t(p[4] >> 1);
}

bool isDelimiter(Codec c, ByteView n) {
  return c == Codec::H264 ? h264::TypeOf(n) == h264::kAUD : h265::TypeOf(n) == h265::kAUD;
}

}  // namespace

Demuxer::Demuxer(Handlers h) : h_(std::move(h)) {}

void Demuxer::error(std::string why) {
  ++stats_.errors;
  stats_.lastError = std::move(why);
}

void Demuxer::Push(ByteView data) {
  size_t i = 0;
  if (!partial_.empty()) {
    // Between calls partial_ holds less than a packet, so the subtraction cannot wrap. With 100
    // bytes held, the next 88 complete the packet and parsing goes on at offset 88.
    size_t take = std::min(kPacketSize - partial_.size(), data.size());
    partial_.insert(partial_.end(), data.begin(), data.begin() + ptrdiff_t(take));
    i = take;
    if (partial_.size() < kPacketSize) return;
    packet(partial_.data());
    partial_.clear();
  }
  while (i < data.size()) {
    if (data[i] != kSyncByte) {
      // Lost alignment: the next sync byte that another follows a packet later.
      error("mpegts: lost packet alignment");
      size_t j = i + 1;
      for (; j < data.size(); ++j) {
        // A candidate whose next packet boundary lies beyond this data has nothing to compare with
        // yet and is accepted on its own.
        if (data[j] == kSyncByte && (j + kPacketSize >= data.size() || data[j + kPacketSize] == kSyncByte)) break;
      }
      if (j == data.size()) return;
      i = j;
      continue;
    }
    if (data.size() - i < kPacketSize) {
      partial_.assign(data.begin() + ptrdiff_t(i), data.end());
      return;
    }
    packet(data.data() + i);
    i += kPacketSize;
  }
}

void Demuxer::Flush() {
  partial_.clear();
  if (videoPid_ && videoPes_.active) completePes(*videoPid_, videoPes_);
  if (audioPid_ && audioPes_.active) completePes(*audioPid_, audioPes_);
}

void Demuxer::packet(const uint8_t* p) {
  ++stats_.packets;
  // Returning before the counter is recorded lets the next packet of that PID show a gap, which
  // marks a PES in progress as broken.
  if (p[1] & 0x80) {
    error("mpegts: transport error indicator set");
    return;
  }
  bool start = p[1] & 0x40;
  uint16_t pid = core::ReadBE16(p + 1) & 0x1FFF;
  uint8_t afc = (p[3] >> 4) & 3;
  int cc = p[3] & 0x0F;
  size_t off = 4;
  bool discontinuity = false;
  if (afc & 2) {
    size_t afLen = p[4];
    if (afLen > 0) discontinuity = p[5] & 0x80;
    // Four header bytes, the length byte, then the field itself: a length of 183 ends exactly at
    // 188 with no payload, and 184 is an error.
    off = 5 + afLen;
    if (off > kPacketSize) {
      error("mpegts: adaptation field too long");
      return;
    }
  }
  // Packets without payload do not advance the continuity counter, so they must leave before it is
  // compared.
  if (!(afc & 1)) return;
  const uint8_t* payload = p + off;
  size_t n = kPacketSize - off;

  if (pid == 0) {
    psi(pid, payload, n, start, pat_);
    return;
  }
  if (pmtPid_ && pid == *pmtPid_) {
    psi(pid, payload, n, start, pmt_);
    return;
  }
  Pes* pes = videoPid_ && pid == *videoPid_ ? &videoPes_ : audioPid_ && pid == *audioPid_ ? &audioPes_ : nullptr;
  if (!pes) return;
  // The counter is -1 until the PID's first packet, and has four bits, so 0 rightly follows 15. A
  // signalled discontinuity excuses a jump.
  if (pes->cc >= 0 && !discontinuity) {
    if (cc == pes->cc) return;  // a duplicate packet
    if (cc != ((pes->cc + 1) & 0x0F) && pes->active) pes->broken = true;
  }
  pes->cc = cc;
  if (start) {
    // A gap just before this start has already marked the old PES broken, as its tail may be lost;
    // the new one begins clean.
    if (pes->active) completePes(pid, *pes);
    pes->data.assign(payload, payload + n);
    pes->active = true;
    pes->broken = false;
  } else if (pes->active && !pes->broken) {
    if (pes->data.size() + n > kMaxPesBytes) {
      // It stays active though broken, so the next start or Flush reports it once instead of
      // dropping it silently.
      pes->broken = true;
      return;
    }
    pes->data.insert(pes->data.end(), payload, payload + n);
  } else {
    return;
  }
  // A PES that states its length completes without waiting for the next one.
  if (pes->active && !pes->broken && pes->data.size() >= 6) {
    // The field counts what follows the first 6 bytes, so 100 means complete at 106. Zero means no
    // stated length.
    size_t len = core::ReadBE16(pes->data.data() + 4);
    if (len > 0 && pes->data.size() >= 6 + len) completePes(pid, *pes);
  }
}

void Demuxer::psi(uint16_t pid, const uint8_t* payload, size_t n, bool start, Section& sec) {
  if (start) {
    // An adaptation field may leave no payload at all, not even the pointer field.
    if (n == 0 || 1 + size_t(payload[0]) >= n) {
      error("mpegts: bad pointer field");
      sec.active = false;
      return;
    }
    sec.data.assign(payload + 1 + payload[0], payload + n);
    sec.active = true;
  } else if (sec.active) {
    // A section takes at most 3 + 4095 = 4098 bytes. The test comes before the append, so the
    // packet that completes one of that size still gets in.
    if (sec.data.size() > 4096) {
      sec.active = false;
      return;
    }
    sec.data.insert(sec.data.end(), payload, payload + n);
  } else {
    return;
  }
  if (sec.data.size() < 3) return;
  size_t len = core::ReadBE16(sec.data.data() + 1) & 0x0FFF;
  if (sec.data.size() < 3 + len) return;
  sec.active = false;
  table(pid, ByteView(sec.data.data(), 3 + len));
}

void Demuxer::table(uint16_t pid, ByteView s) {
  // A CRC run over a section with its own CRC at the end gives 0. The minimum of 12 bytes also
  // keeps the subtraction below from wrapping.
  if (s.size() < 12 || CRC32(s) != 0) {
    error("mpegts: bad table section");
    return;
  }
  size_t end = s.size() - 4;
  if (pid == 0) {
    if (s[0] != 0x00) return;
    for (size_t i = 8; i + 4 <= end; i += 4) {
      uint16_t program = core::ReadBE16(s.data() + i);
      // Program number 0 names the network table rather than a program.
      if (program == 0) continue;
      if (!pmtPid_) pmtPid_ = uint16_t(core::ReadBE16(s.data() + i + 2) & 0x1FFF);
      break;
    }
    return;
  }
  if (s[0] != 0x02) return;
  size_t i = 12 + (core::ReadBE16(s.data() + 10) & 0x0FFF);
  for (; i + 5 <= end; i += 5 + (core::ReadBE16(s.data() + i + 3) & 0x0FFF)) {
    uint8_t type = s[i];
    uint16_t esPid = core::ReadBE16(s.data() + i + 1) & 0x1FFF;
    // The first match wins and stays for the demuxer's life, so repeated maps change nothing.
    if (!videoPid_ && (type == kStreamTypeH264 || type == kStreamTypeH265)) {
      videoPid_ = esPid;
      videoCodec_ = type == kStreamTypeH264 ? Codec::H264 : Codec::H265;
    } else if (!audioPid_ && type == kStreamTypeAACADTS) {
      audioPid_ = esPid;
    }
  }
}

void Demuxer::completePes(uint16_t pid, Pes& pes) {
  // Cleared before the checks, so that every return leaves the Pes ready for its next start.
  pes.active = false;
  if (pes.broken) {
    error("mpegts: packets lost within a PES");
    return;
  }
  const Bytes& d = pes.data;
  if (d.size() < 9 || d[0] != 0 || d[1] != 0 || d[2] != 1) {
    error("mpegts: malformed PES header");
    return;
  }
  size_t hdr = 9 + d[8];
  uint8_t flags = d[7] >> 6;
  // A time takes 5 bytes, so d[8] must be at least 5 for a PTS and 10 for PTS and DTS.
  if (hdr > d.size() || (flags & 2 && d[8] < 5) || (flags == 3 && d[8] < 10)) {
    error("mpegts: malformed PES header");
    return;
  }
  if (!(flags & 2)) {
    error("mpegts: PES without a presentation time");
    return;
  }
  int64_t pts = readTime(d.data() + 9);
  int64_t dts = flags == 3 ? readTime(d.data() + 14) : pts;
  size_t end = d.size();
  // A PES cut short by a new start or by Flush may hold less than it states, hence the minimum.
  if (size_t len = core::ReadBE16(d.data() + 4); len > 0) end = std::min(end, 6 + len);
  if (end < hdr) {
    error("mpegts: malformed PES header");
    return;
  }
  ByteView es(d.data() + hdr, end - hdr);
  if (videoPid_ && pid == *videoPid_) {
    video(es, pts, dts);
  } else {
    audio(es, pts);
  }
}

void Demuxer::video(ByteView es, int64_t pts, int64_t dts) {
  au_.Clear();
  Codec codec = *videoCodec_;
  // Start codes: 00 00 01, a preceding zero belongs to the 4-byte form.
  size_t i = 0;
  auto nextStart = [&](size_t from) -> size_t {
    for (size_t k = from; k + 3 <= es.size(); ++k) {
      // A byte above 1 cannot belong to a start code beginning at k, k + 1 or k + 2, so the search
      // moves on by three.
      if (es[k + 2] > 1) {
        k += 2;
        continue;
      }
      if (es[k] == 0 && es[k + 1] == 0 && es[k + 2] == 1) return k;
    }
    return es.size();
  };
  size_t sc = nextStart(0);
  for (i = 0; i < sc; ++i) {
    if (es[i] != 0) {
      error("mpegts: data before the first start code");
      return;
    }
  }
  while (sc < es.size()) {
    size_t begin = sc + 3;
    size_t next = nextStart(begin);
    // Zeros before the next start code are its fourth byte or padding, since a NAL unit does not
    // end in a zero byte.
    size_t end = next;
    while (end > begin && es[end - 1] == 0) --end;
    ByteView n = es.subspan(begin, end - begin);
    if (!n.empty() && !(au_.Empty() && isDelimiter(codec, n)) && !au_.Append(n)) {
      error("mpegts: access unit too large");
      return;
    }
    sc = next;
  }
  if (au_.Empty()) {
    error("empty access unit");
    return;
  }
  au_.pts = pts;
  ++stats_.videoUnits;
  VideoUnit u{codec, au_, dts, IsRandomAccess(codec, au_)};
  if (h_.video) h_.video(u);
}

// One PES may hold several ADTS frames while its PTS belongs to the first. The frame views point
// into the PES buffer, so a handler must copy what it keeps.
void Demuxer::audio(ByteView es, int64_t pts) {
  size_t off = 0;
  int64_t index = 0;
  while (es.size() - off >= 7) {
    const uint8_t* b = es.data() + off;
    if (b[0] != 0xFF || (b[1] & 0xF0) != 0xF0) {
      error("mpegts: bad ADTS header");
      return;
    }
    size_t header = (b[1] & 1) ? 7 : 9;
    // The 13-bit length includes the header: 256 with a 7-byte header leaves a frame of 249 bytes.
    size_t len = size_t(b[3] & 3) << 11 | size_t(b[4]) << 3 | b[5] >> 5;
    if (len < header || len > es.size() - off) {
      error("mpegts: bad ADTS frame length");
      return;
    }
    uint8_t profile = b[2] >> 6, sfi = (b[2] >> 2) & 0x0F, ch = uint8_t((b[2] & 1) << 2 | b[3] >> 6);
    Bytes head = {b[2], uint8_t(b[3] & 0xC0)};
    if (!aac_ || head != aacHeader_) {
      uint8_t ot = uint8_t(profile + 1);
      // Packs 5 bits of object type, 4 of rate index and 4 of channels. Profile 1, index 4 and 2
      // channels give 12 10.
      Bytes asc = {uint8_t(ot << 3 | sfi >> 1), uint8_t((sfi & 1) << 7 | ch << 3)};
      auto c = MPEG4AudioConfig::Parse(asc);
      if (!c) {
        error(c.error().Text());
        return;
      }
      aac_ = std::move(*c);
      aacHeader_ = head;
    }
    int64_t rate = aac_->sampleRate;
    // Counting from the PTS keeps rounding from adding up: at 44100 Hz and 1024 samples the
    // offsets are 0, 2089, 4179.
    int64_t t = (pts + index * aac_->frameLength * 90000 / rate) & kTimeMask;
    ++stats_.audioFrames;
    if (h_.audio) h_.audio(AudioUnit{*aac_, es.subspan(off + header, len - header), t});
    off += len;
    ++index;
  }
}

}  // namespace vistrel::media::mpegts
