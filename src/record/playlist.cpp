/*
 * Cuts recorded MP4 files into byte-range pieces and writes them out as an HLS playlist, leaving
 * the files as they are. PlaylistFiles takes a snapshot from the store, fills in missing init
 * lengths and fragment indexes by reading the files, and lets Pieces group the fragments.
 * PlaylistText then only formats that result and touches no file. What is learnt about finished
 * files goes back into the store for later requests, while the growing file is indexed anew each
 * time.
 */
#include "record/playlist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>

namespace vistrel::record {

namespace {

// An int64_t takes at most 20 characters with its sign, so the buffer always suffices and the
// conversion's error code needs no check.
void appendInt(std::string& out, int64_t v) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// Two or more digits with leading zeros.
void appendPadded(std::string& out, int64_t v, int width) {
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  // Pads but never cuts: 7 at width 3 gives "007", 1234 at width 2 stays "1234". Values should not
  // be negative, as zeros would land before the sign.
  for (int pad = width - int(r.ptr - buf.data()); pad > 0; --pad) out.push_back('0');
  out.append(buf.data(), r.ptr);
}

// ms as seconds with three decimals, exactly as "%.3f" prints them.
void appendSeconds(std::string& out, int64_t ms) {
  // Negating as unsigned is defined even for the smallest int64_t. The sign is written separately
  // because the whole seconds can be 0: -500 gives "-0.500".
  uint64_t u = ms < 0 ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  if (ms < 0) out.push_back('-');
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u / 1000);
  out.append(buf.data(), r.ptr);
  out.push_back('.');
  appendPadded(out, int64_t(u % 1000), 3);
}

void appendUTCMillis(std::string& out, int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds(ms)};
  // Rounds down rather than towards zero, so times before 1970 fall on the right day: -1 ms is
  // 23:59:59.999 on 1969-12-31.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{t - day};
  appendPadded(out, int(ymd.year()), 4);
  out.push_back('-');
  appendPadded(out, unsigned(ymd.month()), 2);
  out.push_back('-');
  appendPadded(out, unsigned(ymd.day()), 2);
  out.push_back('T');
  appendPadded(out, hms.hours().count(), 2);
  out.push_back(':');
  appendPadded(out, hms.minutes().count(), 2);
  out.push_back(':');
  appendPadded(out, hms.seconds().count(), 2);
  out.push_back('.');
  appendPadded(out, hms.subseconds().count(), 3);
  out.push_back('Z');
}

uint64_t bigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// pread may return less than asked, so it repeats until all n bytes are there. Reaching the end of
// the file early counts as failure.
bool readFull(int fd, unsigned char* buf, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t got = ::pread(fd, buf, n, off_t(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= size_t(got);
    off += got;
  }
  return true;
}

}  // namespace

std::vector<Piece> Pieces(std::span<const Frag> frags, int64_t initLen, int64_t end, int64_t durMs) {
  // A last fragment starting at or after durMs would give a piece of zero or negative length, so
  // such an index is ignored as a whole.
  if (frags.empty() || frags.back().startMs >= durMs) return {{initLen, end, 0, durMs}};
  std::vector<Piece> out;
  size_t i = 0;
  while (i < frags.size()) {
    // Expects fragments in order of time. With starts 0, 2000, 4000, 6000, 8000 and durMs 10000,
    // the first piece stops at 6000 and the second takes the remaining 4000 ms. Each piece ends
    // where the next begins, in bytes and in time; the last one ends at `end` and durMs.
    size_t j = i + 1;
    while (j < frags.size() && frags[j].startMs - frags[i].startMs < kPieceMs) ++j;
    bool last = j == frags.size();
    int64_t nextStart = last ? durMs : frags[j].startMs;
    out.push_back({frags[i].off, last ? end : frags[j].off, frags[i].startMs, nextStart - frags[i].startMs});
    i = j;
  }
  return out;
}

std::string PlaylistText(std::span<const PlaylistFile> files, std::string_view suffix) {
  int64_t longest = 0;
  size_t pieces = 0;
  for (const auto& f : files) {
    pieces += f.pieces.size();
    for (const auto& p : f.pieces) longest = std::max(longest, p.durMs);
  }
  std::string uriTail = ".mp4";
  uriTail += suffix;

  std::string out;
  out.reserve(200 + files.size() * (100 + suffix.size()) + pieces * (110 + suffix.size()));
  out += "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:";
  // Rounded up so that no piece exceeds the announced target: 6000 ms gives 6, 6001 ms gives 7.
  appendInt(out, (longest + 999) / 1000);
  out += "\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  const PlaylistFile* prev = nullptr;
  for (const auto& f : files) {
    if (prev != nullptr) {
      // Positive for a hole, negative for an overlap. After a file ending at 120000, a start at
      // 121500 is continuous and one at 123000 gets the tag.
      int64_t gap = f.start - (prev->start + prev->dur);
      if (gap > kDiscontinuityMs || gap < -kDiscontinuityMs) out += "#EXT-X-DISCONTINUITY\n";
    }
    prev = &f;
    std::string uri = "segments/";
    appendInt(uri, f.start);
    uri += uriTail;
    // Each file has its own init part, so the map is repeated per file and points at that file's
    // first initLen bytes.
    out += "#EXT-X-MAP:URI=\"";
    out += uri;
    out += "\",BYTERANGE=\"";
    appendInt(out, f.initLen);
    out += "@0\"\n";
    for (const auto& p : f.pieces) {
      out += "#EXT-X-PROGRAM-DATE-TIME:";
      appendUTCMillis(out, f.start + p.startMs);
      out += "\n#EXTINF:";
      appendSeconds(out, p.durMs);
      out += ",\n#EXT-X-BYTERANGE:";
      // HLS wants length@offset while a Piece holds its end: off 800 and end 5000 become
      // "4200@800".
      appendInt(out, p.end - p.off);
      out.push_back('@');
      appendInt(out, p.off);
      out.push_back('\n');
      out += uri;
      out.push_back('\n');
    }
  }
  // Written even if the last file is still growing, so the player does not reload; later fragments
  // need a new request.
  out += "#EXT-X-ENDLIST\n";
  return out;
}

std::vector<PlaylistFile> PlaylistFiles(Store& store, const std::string& cam, int64_t from, int64_t to) {
  Snapshot snap = store.snapshot(cam, from, to);
  std::vector<PlaylistFile> out;
  out.reserve(snap.files.size() + 1);
  for (File& f : snap.files) {
    int64_t initLen = f.initLen;
    if (initLen <= 0) {
      initLen = InitLength(f.path);
      // Nothing after the init part: nothing to play.
      if (initLen <= 0) continue;
      store.setInitLen(f, initLen);
    }
    if (f.frags.empty()) {
      // A file that cannot be indexed is played as one piece, and asked
      // again next time.
      if (auto ix = indexFragments(f.path, initLen, f.bytes)) {
        // The store gets its index before the move below empties `ix`.
        store.setFrags(f, *ix);
        f.frags = std::move(*ix);
      }
    }
    out.push_back({f.start, f.dur, initLen, Pieces(f.frags, initLen, f.bytes, f.dur)});
  }
  if (snap.open) {
    const OpenFile& o = *snap.open;
    // An open file without a complete fragment has nothing to play, and one that ends before
    // `from` is left out: start 100000 with fragDur 4000 is dropped for `from` 105000.
    if (o.fragEnd > 0 && (from == 0 || o.start + o.fragDur >= from)) {
      // The growing file's index changes with every fragment: not kept.
      std::vector<Frag> frags;
      if (auto ix = indexFragments(o.path, o.initLen, o.fragEnd)) frags = std::move(*ix);
      out.push_back({o.start, o.fragDur, o.initLen, Pieces(frags, o.initLen, o.fragEnd, o.fragDur)});
    }
  }
  return out;
}

// Walks the top-level boxes by their headers alone, without reading their contents. Boxes of 24
// and 700 bytes before the first moof give 724. A file that cannot be opened or breaks off before
// a moof gives 0.
int64_t InitLength(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  int64_t found = 0;
  if (::fstat(fd, &st) == 0) {
    const int64_t size = st.st_size;
    int64_t off = 0;
    unsigned char h[16];
    while (off + 8 <= size && readFull(fd, h, 8, off)) {
      int64_t boxSize = int64_t(bigEndian(h, 4)), header = 8;
      // In MP4 a size of 1 means that the real size follows the type as 64 bits, which makes the
      // header 16 bytes long.
      if (boxSize == 1) {
        header = 16;
        if (off + 16 > size || !readFull(fd, h + 8, 8, off + 8)) break;
        uint64_t big = bigEndian(h + 8, 8);
        // Compared as unsigned before the cast, so a huge value cannot turn negative and slip past
        // the checks below.
        if (big > uint64_t(size)) break;
        boxSize = int64_t(big);
      }
      // A size below the header's would stall the walk, with 0 repeating the same box forever, and
      // one past the end means the box is incomplete.
      if (boxSize < header || boxSize > size - off) break;
      if (std::string_view(reinterpret_cast<const char*>(h + 4), 4) == "moof") {
        found = off;
        break;
      }
      off += boxSize;
    }
  }
  ::close(fd);
  return found;
}

std::string FormatUTCMillis(int64_t ms) {
  std::string out;
  appendUTCMillis(out, ms);
  return out;
}

std::optional<int64_t> ParseMillis(std::string_view text) {
  // from_chars would accept a minus sign, so the first character must be a digit. Overflow and
  // trailing characters such as "12x" are refused below.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Since only digits may precede the extension, a name with a slash or dots in front is refused,
// and ".mp4" alone fails as empty.
std::optional<int64_t> ParseSegmentName(std::string_view name) {
  constexpr std::string_view kExt = ".mp4";
  if (!name.ends_with(kExt)) return std::nullopt;
  return ParseMillis(name.substr(0, name.size() - kExt.size()));
}

}  // namespace vistrel::record
