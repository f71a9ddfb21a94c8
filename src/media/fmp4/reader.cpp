/*
 * Turns the nested boxes of a fragmented MP4 into plain structs. ParseInit finds the moov and
 * fills one TrackInfo per trak; ParseMoof can take that result to supply sample defaults that a
 * fragment leaves out. Both split bodies with children, pick boxes by type with find and read
 * fields through a Cursor whose failure flag is tested after a group of reads. The views used on
 * the way point into the caller's bytes, while the results hold copies and offsets, and nothing is
 * kept between calls.
 */
#include "media/fmp4/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/encoding.hpp"

namespace vistrel::media::fmp4 {

namespace {

// The type is a copy, but the body is a view without the box header, valid only as long as the
// bytes it was cut from.
struct Child {
  std::string type;
  ByteView body;
};

// The boxes inside a body; stops at a size below 8 or past the end.
std::vector<Child> children(ByteView body) {
  std::vector<Child> out;
  size_t off = 0;
  // A box is accepted only if it fits in the rest, so off never passes the end and the subtraction
  // cannot wrap.
  while (body.size() - off >= 8) {
    uint64_t size = core::ReadBE32(body.data() + off);
    size_t header = 8;
    if (size == 1) {
      if (body.size() - off < 16) break;
      size = core::ReadBE64(body.data() + off + 8);
      header = 16;
    }
    // A size of 0 ends the list here too. With 100 bytes left, a size of 100 is taken and 101 is
    // not; the boxes before it are still returned.
    if (size < header || size > body.size() - off) break;
    out.push_back({std::string(reinterpret_cast<const char*>(body.data() + off + 4), 4),
                   body.subspan(off + header, size_t(size) - header)});
    off += size_t(size);
  }
  return out;
}

// Gives the first match or null. The pointer goes into cs, so the vector has to stay alive and
// unchanged while it is used.
const Child* find(const std::vector<Child>& cs, std::string_view type) {
  for (const auto& c : cs) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// A cursor over a box body that fails instead of reading past its end.
struct Cursor {
  ByteView b;
  size_t pos = 0;
  // Once set it stays set, and later reads give 0 or an empty view without moving pos. A parser
  // can read several fields in a row and test this once.
  bool bad = false;
  bool need(size_t n) {
    if (bad || b.size() - pos < n) bad = true;
    return !bad;
  }
  uint8_t u8() { return need(1) ? b[pos++] : 0; }
  uint16_t u16() {
    if (!need(2)) return 0;
    pos += 2;
    return core::ReadBE16(b.data() + pos - 2);
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    pos += 4;
    return core::ReadBE32(b.data() + pos - 4);
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    pos += 8;
    return core::ReadBE64(b.data() + pos - 8);
  }
  ByteView take(size_t n) {
    if (!need(n)) return {};
    pos += n;
    return b.subspan(pos - n, n);
  }
  void skip(size_t n) { take(n); }
};

void parseAvcC(ByteView body, TrackInfo& t) {
  Cursor c{body};
  // Five fixed bytes come first; the sixth has the SPS count in its low five bits, so 0xE1 means
  // one.
  c.skip(5);
  int nsps = c.u8() & 0x1F;
  for (int i = 0; i < nsps && !c.bad; ++i) {
    ByteView n = c.take(c.u16());
    // Only the first set is stored, but the others must be taken too, since the PPS count comes
    // after the last SPS.
    if (i == 0) t.sets.sps.assign(n.begin(), n.end());
  }
  int npps = c.u8();
  for (int i = 0; i < npps && !c.bad; ++i) {
    ByteView n = c.take(c.u16());
    if (i == 0) t.sets.pps.assign(n.begin(), n.end());
  }
}

void parseHvcC(ByteView body, TrackInfo& t) {
  Cursor c{body};
  // The array count follows 22 fixed bytes. Each array is a type byte, a 16-bit unit count and
  // units with 16-bit lengths.
  c.skip(22);
  int arrays = c.u8();
  for (int a = 0; a < arrays && !c.bad; ++a) {
    int type = c.u8() & 0x3F;
    int n = c.u16();
    for (int i = 0; i < n && !c.bad; ++i) {
      ByteView nalu = c.take(c.u16());
      // 32, 33 and 34 are the H.265 unit types of VPS, SPS and PPS. Other types are read past, and
      // the first non-empty unit of each kind is kept.
      Bytes* dst = type == 32 ? &t.sets.vps : type == 33 ? &t.sets.sps : type == 34 ? &t.sets.pps : nullptr;
      if (dst && dst->empty()) dst->assign(nalu.begin(), nalu.end());
    }
  }
}

// Reads a descriptor's tag and size; the cursor is left at its body.
bool descriptorHead(Cursor& c, uint8_t& tag, size_t& size) {
  tag = c.u8();
  size = 0;
  // Each byte adds seven bits, high ones first, and its top bit says that another follows: 0x81
  // 0x48 gives 1 << 7 | 72 = 200.
  for (int i = 0; i < 4; ++i) {
    uint8_t v = c.u8();
    size = size << 7 | (v & 0x7F);
    if (!(v & 0x80)) break;
  }
  return !c.bad && size <= c.b.size() - c.pos;
}

void parseEsds(ByteView body, TrackInfo& t) {
  Cursor c{body};
  c.skip(4);
  uint8_t tag;
  size_t size;
  // The descriptors are nested: 0x03 for the stream, 0x04 for the decoder configuration, 0x05 for
  // the codec's setup bytes. A wrong tag or size leaves audioConfig empty without failing the
  // track.
  if (!descriptorHead(c, tag, size) || tag != 0x03) return;
  c.skip(2);
  // The flags tell which optional fields stand before the next descriptor: a 2-byte stream ID, a
  // URL with a length byte, a 2-byte clock reference ID.
  uint8_t flags = c.u8();
  if (flags & 0x80) c.skip(2);
  if (flags & 0x40) c.skip(c.u8());
  if (flags & 0x20) c.skip(2);
  if (!descriptorHead(c, tag, size) || tag != 0x04) return;
  // Object type, stream type, buffer size and two bit rates: 1 + 1 + 3 + 4 + 4 bytes.
  c.skip(13);
  if (!descriptorHead(c, tag, size) || tag != 0x05) return;
  ByteView dsi = c.take(size);
  t.audioConfig.assign(dsi.begin(), dsi.end());
}

void parseSampleEntry(ByteView stsd, TrackInfo& t) {
  if (stsd.size() < 8) return;
  // Version, flags and entry count take 8 bytes. A track with several entries is described by its
  // first.
  auto entries = children(stsd.subspan(8));
  if (entries.empty()) return;
  const Child& e = entries.front();
  t.sampleEntry = e.type;
  if (e.type == "avc1" || e.type == "avc3" || e.type == "hvc1" || e.type == "hev1") {
    // A visual entry has 78 fixed bytes before its inner boxes, an audio entry 28. A shorter body
    // leaves the codec unset.
    if (e.body.size() < 78) return;
    t.width = core::ReadBE16(e.body.data() + 24);
    t.height = core::ReadBE16(e.body.data() + 26);
    auto inner = children(e.body.subspan(78));
    if (e.type[0] == 'a') {
      t.codec = Codec::H264;
      if (const Child* c = find(inner, "avcC")) parseAvcC(c->body, t);
    } else {
      t.codec = Codec::H265;
      if (const Child* c = find(inner, "hvcC")) parseHvcC(c->body, t);
    }
  } else if (e.type == "mp4a" || e.type == "Opus") {
    if (e.body.size() < 28) return;
    t.channels = core::ReadBE16(e.body.data() + 16);
    auto inner = children(e.body.subspan(28));
    if (e.type == "mp4a") {
      t.codec = Codec::MPEG4Audio;
      if (const Child* c = find(inner, "esds")) parseEsds(c->body, t);
    } else {
      t.codec = Codec::Opus;
    }
  }
}

core::Result<TrackInfo> parseTrak(ByteView body) {
  TrackInfo t;
  auto cs = children(body);
  const Child* tkhd = find(cs, "tkhd");
  const Child* mdia = find(cs, "mdia");
  if (!tkhd || !mdia) return core::Fail("fmp4: track without tkhd or mdia");
  Cursor h{tkhd->body};
  uint8_t v = h.u8();
  // Two times follow version and flags, 64-bit in version 1 and 32-bit otherwise, so the ID is at
  // byte 20 or 12. The mdhd timescale below is found the same way.
  h.skip(3 + (v == 1 ? 16 : 8));
  t.id = h.u32();
  if (h.bad) return core::Fail("fmp4: short tkhd");
  auto md = children(mdia->body);
  const Child* mdhd = find(md, "mdhd");
  if (!mdhd) return core::Fail("fmp4: track without mdhd");
  Cursor m{mdhd->body};
  v = m.u8();
  m.skip(3 + (v == 1 ? 16 : 8));
  t.timescale = m.u32();
  if (m.bad) return core::Fail("fmp4: short mdhd");
  if (const Child* hdlr = find(md, "hdlr"); hdlr && hdlr->body.size() >= 12) {
    t.handler.assign(reinterpret_cast<const char*>(hdlr->body.data() + 8), 4);
  }
  // A missing level below mdia is no error: codec and sampleEntry stay empty, which callers have
  // to expect.
  if (const Child* minf = find(md, "minf")) {
    auto mi = children(minf->body);
    if (const Child* stbl = find(mi, "stbl")) {
      auto st = children(stbl->body);
      if (const Child* stsd = find(st, "stsd")) parseSampleEntry(stsd->body, t);
    }
  }
  return t;
}

}  // namespace

std::vector<Box> WalkBoxes(ByteView data) {
  std::vector<Box> out;
  uint64_t off = 0;
  while (data.size() - off >= 8) {
    uint64_t size = core::ReadBE32(data.data() + off);
    int64_t header = 8;
    if (size == 1) {
      if (data.size() - off < 16) break;
      size = core::ReadBE64(data.data() + off + 8);
      header = 16;
    }
    if (size < 8 || size < uint64_t(header) || size > data.size() - off) break;
    out.push_back(
        {std::string(reinterpret_cast<const char*>(data.data() + off + 4), 4), int64_t(off), int64_t(size), header});
    off += size;
  }
  return out;
}

core::Result<Bytes> ReadAt(int fd, int64_t offset, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    // Asks for the part still missing, at an explicit offset that leaves the descriptor's own
    // position alone.
    ssize_t r = ::pread(fd, out.data() + got, n - got, off_t(offset + int64_t(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("fmp4: read: ") + std::strerror(errno));
    }
    if (r == 0) return core::Fail("fmp4: read: unexpected end of file");
    got += size_t(r);
  }
  return out;
}

core::Result<std::vector<Box>> WalkFile(int fd, int64_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(std::string("fmp4: stat: ") + std::strerror(errno));
  if (limit < 0 || limit > st.st_size) limit = st.st_size;
  std::vector<Box> out;
  int64_t off = 0;
  uint8_t h[16];
  while (limit - off >= 8) {
    // Sixteen bytes cover a 64-bit size in one read. With fewer left before the limit only 8 are
    // asked for, and a size of 1 then ends the walk.
    size_t want = limit - off >= 16 ? 16 : 8;
    ssize_t r = ::pread(fd, h, want, off_t(off));
    if (r < 8) break;
    uint64_t size = core::ReadBE32(h);
    int64_t header = 8;
    if (size == 1) {
      if (r < 16) break;
      size = core::ReadBE64(h + 8);
      header = 16;
    }
    if (size < 8 || size < uint64_t(header) || size > uint64_t(limit - off)) break;
    out.push_back({std::string(reinterpret_cast<const char*>(h + 4), 4), off, int64_t(size), header});
    // Jumps over the body unread, so the cost follows the number of boxes and not the length of
    // the file.
    off += int64_t(size);
  }
  return out;
}

core::Result<std::vector<Box>> WalkFile(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail("fmp4: open " + path + ": " + std::strerror(errno));
  auto r = WalkFile(fd, limit);
  ::close(fd);
  return r;
}

const TrackInfo* InitInfo::Find(uint32_t id) const {
  for (const auto& t : tracks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

core::Result<InitInfo> ParseInit(ByteView data) {
  InitInfo info;
  // Points into boxes, which must not change until the children are cut out below. The first moov
  // counts.
  const Box* moov = nullptr;
  auto boxes = WalkBoxes(data);
  for (const auto& b : boxes) {
    if (b.type == "ftyp" && b.size >= b.header + 4) {
      info.majorBrand.assign(reinterpret_cast<const char*>(data.data() + b.BodyOffset()), 4);
    } else if (b.type == "moov" && !moov) {
      moov = &b;
    }
  }
  if (!moov) return core::Fail("fmp4: no moov");
  auto cs = children(data.subspan(size_t(moov->BodyOffset()), size_t(moov->size - moov->header)));
  for (const auto& c : cs) {
    if (c.type == "mvhd") {
      Cursor m{c.body};
      uint8_t v = m.u8();
      m.skip(3 + (v == 1 ? 16 : 8));
      info.movieTimescale = m.u32();
    } else if (c.type == "trak") {
      auto t = parseTrak(c.body);
      if (!t) return std::unexpected(t.error());
      info.tracks.push_back(std::move(*t));
    }
  }
  // Comes after the loop so that every trak is known, even one that stands behind the mvex.
  if (const Child* mvex = find(cs, "mvex")) {
    for (const auto& c : children(mvex->body)) {
      if (c.type != "trex" || c.body.size() < 24) continue;
      uint32_t id = core::ReadBE32(c.body.data() + 4);
      for (auto& t : info.tracks) {
        if (t.id != id) continue;
        t.defaultDuration = core::ReadBE32(c.body.data() + 12);
        t.defaultSize = core::ReadBE32(c.body.data() + 16);
        t.defaultFlags = core::ReadBE32(c.body.data() + 20);
      }
    }
  }
  if (info.tracks.empty()) return core::Fail("fmp4: no track");
  return info;
}

uint64_t TrafInfo::Duration() const {
  // Kept in 64 bits, as the 32-bit durations of many samples can add up to more than 32 bits hold.
  uint64_t d = 0;
  for (const auto& s : samples) d += s.duration;
  return d;
}

// When several trafs name the same track, this gives the first one only.
const TrafInfo* FragmentInfo::Find(uint32_t trackId) const {
  for (const auto& t : trafs) {
    if (t.trackId == trackId) return &t;
  }
  return nullptr;
}

core::Result<FragmentInfo> ParseMoof(ByteView moof, int64_t moofOffset, const InitInfo* init,
                                     std::optional<int64_t> fileSize) {
  size_t maxSamples = kMaxSamplesPerMoof;
  if (fileSize) maxSamples = size_t(std::clamp<int64_t>(*fileSize, 0, int64_t(kMaxSamplesPerMoof)));
  auto top = WalkBoxes(moof);
  if (top.empty() || top.front().type != "moof") return core::Fail("fmp4: not a moof");
  const Box& mb = top.front();
  auto cs = children(moof.subspan(size_t(mb.BodyOffset()), size_t(mb.size - mb.header)));
  FragmentInfo f;
  int64_t nextData = moofOffset;  // where a traf without its own base continues
  size_t total = 0;               // samples over all runs
  for (const auto& c : cs) {
    if (c.type == "mfhd") {
      Cursor m{c.body};
      m.skip(4);
      f.sequence = m.u32();
      if (m.bad) return core::Fail("fmp4: short mfhd");
      continue;
    }
    if (c.type != "traf") continue;
    auto tc = children(c.body);
    const Child* tfhd = find(tc, "tfhd");
    if (!tfhd) return core::Fail("fmp4: traf without tfhd");
    TrafInfo t;
    Cursor h{tfhd->body};
    uint32_t flags = h.u32() & 0xFFFFFF;
    t.trackId = h.u32();
    const TrackInfo* ti = init ? init->Find(t.trackId) : nullptr;
    uint32_t defDur = ti ? ti->defaultDuration : 0, defSize = ti ? ti->defaultSize : 0,
             defFlags = ti ? ti->defaultFlags : 0;
    // The base is chosen in rising priority: the end of the previous traf's data (the moof's start
    // for the first), the moof's start if flagged, then an explicit offset.
    int64_t base = f.trafs.empty() ? moofOffset : nextData;
    if (flags & 0x020000) base = moofOffset;
    if (flags & 0x000001) {
      uint64_t b = h.u64();
      if (b > (uint64_t(1) << 62)) return core::Fail("fmp4: base data offset out of range");
      base = int64_t(b);
    }
    // The optional fields have no tags and stand in flag order, so even the unused description
    // index has to be read to reach the next one.
    if (flags & 0x000002) h.u32();
    if (flags & 0x000008) defDur = h.u32();
    if (flags & 0x000010) defSize = h.u32();
    if (flags & 0x000020) defFlags = h.u32();
    if (h.bad) return core::Fail("fmp4: short tfhd");
    if (const Child* tfdt = find(tc, "tfdt")) {
      Cursor d{tfdt->body};
      uint8_t v = d.u8();
      d.skip(3);
      uint64_t time = v == 1 ? d.u64() : d.u32();
      if (d.bad) return core::Fail("fmp4: short tfdt");
      t.baseDecodeTime = time;
    }
    int64_t data = base;
    for (const auto& r : tc) {
      if (r.type != "trun") continue;
      Cursor u{r.body};
      uint32_t vf = u.u32();
      uint8_t version = uint8_t(vf >> 24);
      uint32_t tf = vf & 0xFFFFFF;
      uint32_t count = u.u32();
      // The offset is signed and counts from the base, not from the previous run. Without it, a
      // run continues where the last one ended.
      if (tf & 0x001) data = base + int32_t(u.u32());
      std::optional<uint32_t> firstFlags;
      if (tf & 0x004) firstFlags = u.u32();
      size_t per = 4 * (((tf & 0x100) != 0) + ((tf & 0x200) != 0) + ((tf & 0x400) != 0) + ((tf & 0x800) != 0));
      if (u.bad) return core::Fail("fmp4: short trun");
      // Each flagged field costs 4 bytes per sample: with duration and size, 80 bytes left allow a
      // count of 10. Dividing avoids an overflow in count * per. With per at 0 the box sets no
      // bound, and the next check does.
      if (per > 0 && count > (u.b.size() - u.pos) / per) return core::Fail("fmp4: trun sample count past its box");
      if (count > maxSamples - total) return core::Fail("fmp4: moof describes too many samples");
      total += count;
      t.samples.reserve(t.samples.size() + count);
      for (uint32_t i = 0; i < count; ++i) {
        SampleInfo s;
        s.duration = (tf & 0x100) ? u.u32() : defDur;
        s.size = (tf & 0x200) ? u.u32() : defSize;
        // A sample's own flags win, then the first-sample flags for sample 0, then the defaults.
        s.flags = (tf & 0x400) ? u.u32() : (i == 0 && firstFlags) ? *firstFlags : defFlags;
        if (tf & 0x800) {
          uint32_t o = u.u32();
          // Version 0 offsets are unsigned and are capped to fit the signed field; version 1
          // offsets are signed already.
          s.compositionOffset = version == 0 ? int32_t(std::min<uint32_t>(o, INT32_MAX)) : int32_t(o);
        }
        s.dataOffset = data;
        // The size is subtracted from the file size so that nothing is added to data before it is
        // checked. In a file of 1000 bytes, a 100-byte sample may start at 900 but not at 901.
        if (fileSize && (data < 0 || data > *fileSize - int64_t(s.size)))
          return core::Fail("fmp4: sample data outside the file");
        data += s.size;
        t.samples.push_back(s);
      }
      if (u.bad) return core::Fail("fmp4: short trun");
    }
    nextData = data;
    f.trafs.push_back(std::move(t));
  }
  return f;
}

std::optional<uint64_t> BaseDecodeTime(ByteView moofBody, uint32_t trackId) {
  for (const auto& c : children(moofBody)) {
    if (c.type != "traf") continue;
    std::optional<uint32_t> id;
    std::optional<uint64_t> time;
    for (const auto& t : children(c.body)) {
      if (t.type == "tfhd" && t.body.size() >= 8) {
        id = core::ReadBE32(t.body.data() + 4);
      } else if (t.type == "tfdt" && t.body.size() >= 8) {
        uint32_t vf = core::ReadBE32(t.body.data());
        if (vf == 0) {
          time = core::ReadBE32(t.body.data() + 4);
        } else if (vf >> 24 == 1 && t.body.size() >= 12) {
          time = core::ReadBE64(t.body.data() + 4);
        }
      }
    }
    // Checked after the whole traf, so tfhd and tfdt may come in either order. An empty id equals
    // no track, and a matching traf without a time lets the search go on.
    if (id == trackId && time) return time;
  }
  return std::nullopt;
}

}  // namespace vistrel::media::fmp4
