/*
 * Cuts one access unit at a time into 188-byte packets appended to the caller's buffer. WriteUnit
 * sets the order: beginUnit starts es_ with a delimiter, addNalu adds each NAL unit behind a start
 * code, and endUnit writes the tables when due, builds the PES header and splits header and es_
 * into packets. The continuity counters live in the object, so a stream must keep using the same
 * Muxer.
 */
#include "media/mpegts/muxer.hpp"

#include <algorithm>
#include <array>

#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media::mpegts {

namespace {

// Each entry is its index byte pushed through eight steps of the polynomial, so the CRC can go a
// byte at a time. Entry 1 is the polynomial itself.
constexpr std::array<uint32_t, 256> crcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000) ? (c << 1) ^ 0x04C11DB7 : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = crcTable();

// The inverse of the demuxer's readTime: the prefix fills the top four bits, and bytes 0, 2 and 4
// end in a marker bit of 1. Prefix 2 and 90000 give 21 00 05 BF 21.
void putTime(uint8_t* p, uint8_t prefix, int64_t t) {
  uint64_t v = uint64_t(t) & uint64_t(kTimeMask);
  p[0] = uint8_t(prefix << 4 | ((v >> 29) & 0x0E) | 1);
  p[1] = uint8_t(v >> 22);
  p[2] = uint8_t(((v >> 14) & 0xFE) | 1);
  p[3] = uint8_t(v >> 7);
  p[4] = uint8_t(((v << 1) & 0xFE) | 1);
}

bool isDelimiter(Codec c, ByteView n) {
  return c == Codec::H264 ? h264::TypeOf(n) == h264::kAUD : h265::TypeOf(n) == h265::kAUD;
}

}  // namespace

// Starts from all ones and has no final inversion, which is why data followed by its own
// big-endian CRC yields 0.
uint32_t CRC32(ByteView data) {
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t b : data) c = (c << 8) ^ kCrcTable[((c >> 24) ^ b) & 0xFF];
  return c;
}

core::Result<Muxer> Muxer::New(Codec video) {
  if (!IsVideo(video)) return core::Fail("unsupported codec " + core::Quote(CodecName(video)));
  return Muxer(video);
}

void Muxer::beginUnit() {
  es_.clear();
  static constexpr uint8_t kAUD264[] = {0, 0, 0, 1, 0x09, 0xF0};
  static constexpr uint8_t kAUD265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  if (codec_ == Codec::H264) {
    es_.insert(es_.end(), std::begin(kAUD264), std::end(kAUD264));
  } else {
    es_.insert(es_.end(), std::begin(kAUD265), std::end(kAUD265));
  }
}

void Muxer::addNalu(ByteView n) {
  // An empty unit would leave a bare start code, and a delimiter would repeat the one from
  // beginUnit.
  if (n.empty() || isDelimiter(codec_, n)) return;
  static constexpr uint8_t kStart[] = {0, 0, 0, 1};
  es_.insert(es_.end(), std::begin(kStart), std::end(kStart));
  es_.insert(es_.end(), n.begin(), n.end());
}

// Writes a section as a single packet, so body may have at most 188 - 5 - 4 = 179 bytes. The 0xFF
// fill left after the CRC is stuffing.
void Muxer::section(uint16_t pid, uint8_t& cc, const Bytes& body, Bytes& out) {
  size_t at = out.size();
  out.resize(at + kPacketSize, 0xFF);
  uint8_t* p = out.data() + at;
  p[0] = kSyncByte;
  p[1] = uint8_t(0x40 | (pid >> 8));  // payload unit start
  p[2] = uint8_t(pid);
  p[3] = uint8_t(0x10 | (cc++ & 0x0F));
  p[4] = 0;  // pointer field
  std::copy(body.begin(), body.end(), p + 5);
  uint32_t crc = CRC32(body);
  uint8_t* c = p + 5 + body.size();
  c[0] = uint8_t(crc >> 24);
  c[1] = uint8_t(crc >> 16);
  c[2] = uint8_t(crc >> 8);
  c[3] = uint8_t(crc);
}

// The length bytes are literals and must change with the arrays: 12 - 3 + 4 = 13 for the first and
// 17 - 3 + 4 = 18 for the second.
void Muxer::writeTables(Bytes& out) {
  // Sections carry their length up to and including the CRC.
  Bytes pat = {0x00,
               0xB0,
               13,
               0x00,
               0x01,
               0xC1,
               0x00,
               0x00,
               0x00,
               0x01,
               uint8_t(0xE0 | (kPMTPID >> 8)),
               uint8_t(kPMTPID & 0xFF)};
  section(0, ccPAT_, pat, out);
  uint8_t type = codec_ == Codec::H264 ? kStreamTypeH264 : kStreamTypeH265;
  Bytes pmt = {0x02,
               0xB0,
               18,
               0x00,
               0x01,
               0xC1,
               0x00,
               0x00,
               uint8_t(0xE0 | (kVideoPID >> 8)),
               uint8_t(kVideoPID & 0xFF),
               0xF0,
               0x00,
               type,
               uint8_t(0xE0 | (kVideoPID >> 8)),
               uint8_t(kVideoPID & 0xFF),
               0xF0,
               0x00};
  section(kPMTPID, ccPMT_, pmt, out);
}

void Muxer::endUnit(int64_t pts, int64_t dts, bool randomAccess, Bytes& out) {
  if (randomAccess || !tablesWritten_) {
    writeTables(out);
    tablesWritten_ = true;
  }
  pts &= kTimeMask;
  dts &= kTimeMask;
  // Equal times send the PTS alone, a 14-byte header instead of 19. Comparing after the masks
  // makes times a whole wrap apart count as equal.
  bool withDts = pts != dts;
  uint8_t head[19] = {0, 0, 1, 0xE0, 0, 0, 0x84, uint8_t(withDts ? 0xC0 : 0x80), uint8_t(withDts ? 10 : 5)};
  putTime(head + 9, withDts ? 3 : 2, pts);
  if (withDts) putTime(head + 14, 1, dts);
  size_t headLen = withDts ? 19 : 14;
  size_t pesLen = headLen - 6 + es_.size();
  if (pesLen <= 0xFFFF) {
    head[4] = uint8_t(pesLen >> 8);
    head[5] = uint8_t(pesLen);
  }  // else 0: unbounded, allowed for video

  size_t total = headLen + es_.size();
  size_t done = 0;
  bool first = true;
  out.reserve(out.size() + (total / 176 + 2) * kPacketSize);
  while (done < total) {
    size_t at = out.size();
    out.resize(at + kPacketSize);
    uint8_t* p = out.data() + at;
    // Adaptation field: the clock reference (and the random-access mark) on
    // a unit's first packet, stuffing on its last.
    size_t af = first ? 8 : 0;  // whole field, length byte included
    size_t left = total - done;
    // When the rest would not fill the packet, the field grows to take up the slack: 100 bytes
    // left give a field of 84. With 183 left it is just a length byte of 0.
    if (left < kPacketSize - 4 - af) af = kPacketSize - 4 - left;
    size_t n = kPacketSize - 4 - af;
    p[0] = kSyncByte;
    p[1] = uint8_t((first ? 0x40 : 0) | (kVideoPID >> 8));
    p[2] = uint8_t(kVideoPID & 0xFF);
    // The 8-bit counter wraps at 256, a multiple of 16, so its low four bits stay continuous.
    p[3] = uint8_t((af > 0 ? 0x30 : 0x10) | (ccVideo_++ & 0x0F));
    uint8_t* q = p + 4;
    if (af > 0) {
      q[0] = uint8_t(af - 1);
      if (af > 1) {
        std::fill(q + 1, q + af, 0xFF);
        q[1] = 0;
        if (first) {
          // The clock reference is the unit's decode time: 33 bits of base, six reserved bits set
          // to 1 and a zero extension. A first packet's field has at least 8 bytes, so it fits.
          q[1] = uint8_t(0x10 | (randomAccess ? 0x40 : 0));
          uint64_t base = uint64_t(dts);
          q[2] = uint8_t(base >> 25);
          q[3] = uint8_t(base >> 17);
          q[4] = uint8_t(base >> 9);
          q[5] = uint8_t(base >> 1);
          q[6] = uint8_t((base & 1) << 7 | 0x7E);
          q[7] = 0;
        }
      }
      q += af;
    }
    size_t k = done;
    // The header ends within the first packet, as es_ holds at least a delimiter. From here on k
    // is at least headLen, which the offsets into es_ rely on.
    if (k < headLen) {
      size_t h = std::min(n, headLen - k);
      std::copy(head + k, head + k + h, q);
      q += h;
      k += h;
    }
    size_t rest = done + n - k;
    std::copy(es_.begin() + ptrdiff_t(k - headLen), es_.begin() + ptrdiff_t(k - headLen + rest), q);
    done += n;
    first = false;
  }
}

}  // namespace vistrel::media::mpegts
