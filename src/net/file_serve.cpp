/*
 * Answers a request with the bytes of a file or of another Content, whole or in ranges. ServeFile
 * opens the file on the disk pool and hands it to ServeContent, which checks the conditional
 * headers first, then the ranges, and so settles on 200, 206, 304, 412 or 416. The body goes out
 * through copyRange, which alternates a read on the disk pool with a write to the client, using
 * one buffer per answer. Headers have to be complete before WriteHeader, so lengths are computed
 * before any body byte is read.
 */
#include "net/file_serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/disk_pool.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace vistrel::net {

namespace {

using SysTime = std::chrono::system_clock::time_point;

// Upper limit for one read and for the answer's buffer: 262144 bytes. Longer content takes several
// rounds of read and write.
constexpr size_t kChunk = 256 << 10;

// Taking the function by value keeps it in the coroutine frame until it has run on the pool.
asio::awaitable<void> runOnPool(std::function<void()> fn) {
  fn();
  co_return;
}

// Owns the descriptor and closes it when the last shared_ptr goes. Reads name their own offset, so
// no file position is shared between them.
class FileContent final : public Content {
 public:
  FileContent(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  // Returns 0 at or past the end, and may return fewer bytes than asked for. The size fixed at
  // construction is the limit, so bytes appended to the file later are not served.
  core::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) override {
    if (off >= size_) return size_t(0);
    size_t want = size_t(std::min<uint64_t>(buf.size(), size_ - off));
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), want, off_t(off));
      if (n >= 0) return size_t(n);
      // A signal interrupted the read before any data arrived; the same read is tried again.
      if (errno == EINTR) continue;
      return core::Fail("read: " + core::ErrnoText(errno));
    }
  }

 private:
  int fd_;
  uint64_t size_;
};

// The last position is inclusive: start 0 and length 100 of 1000 give "bytes 0-99/1000". The
// length must be at least 1, or the subtraction goes wrong.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::optional<uint64_t> parseDecimal(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace

// Appends the ranges in header order, neither sorted nor merged. With size 1000, "bytes=0-99,-100"
// gives start 0 length 100 and start 900 length 100. On Invalid, out may already hold earlier
// ranges.
RangeError ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeError::Invalid;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = header.find(',');
    std::string_view ra = core::Trim(header.substr(0, comma), " \t");
    // Empty list elements are skipped, so "bytes=" alone yields None with no ranges, and
    // ServeContent then sends everything.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view startText = core::Trim(ra.substr(0, dash), " \t");
      std::string_view endText = core::Trim(ra.substr(dash + 1), " \t");
      ByteRange r;
      if (startText.empty()) {
        // A suffix: the last n bytes.
        auto n = parseDecimal(endText);
        if (!n) return RangeError::Invalid;
        if (*n == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the content means all of it. Empty content leaves nothing to take
          // and counts as no overlap.
          uint64_t take = std::min(*n, size);
          if (take == 0) {
            noOverlap = true;
          } else {
            r.start = size - take;
            r.length = take;
            out.push_back(r);
          }
        }
      } else {
        auto start = parseDecimal(startText);
        if (!start) return RangeError::Invalid;
        // A start past the end is dropped without looking at its end text; other ranges in the
        // list can still be served.
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (endText.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseDecimal(endText);
            if (!end || *end < r.start) return RangeError::Invalid;
            // The end is inclusive and cut to the content: with size 1000, "900-5000" gives last
            // 999 and length 100. Since start is below size here, size - 1 cannot wrap.
            uint64_t last = std::min(*end, size - 1);
            r.length = last - r.start + 1;
          }
          out.push_back(r);
        }
      }
      if (out.size() > kMaxRanges) {
        out.clear();
        return RangeError::TooMany;
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One range that can be served is enough; the others that missed are then ignored.
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

namespace {

// None means the header is absent or does not apply, so another check may decide. True and False
// are the outcome of a condition that was evaluated.
enum class Cond { None, True, False };

bool isZeroTime(const std::optional<SysTime>& t) {
  return !t || t->time_since_epoch() <= std::chrono::system_clock::duration::zero();
}

// HTTP dates carry whole seconds. A file changed at 12:00:00.7 is announced as 12:00:00, and
// without the cut it would look newer than its own date when the client sends that back.
SysTime truncSeconds(SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Every entity tag in the list is compared with ours, and we have none: only
// "*" can match.
bool listHasStar(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (core::Trim(list.substr(0, comma), " \t") == "*") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Cond checkIfMatch(const Request& r) {
  auto im = r.headers.Find("If-Match");
  if (!im) return Cond::None;
  return listHasStar(*im) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, const std::optional<SysTime>& mod) {
  auto v = r.headers.Get("If-Unmodified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return truncSeconds(*mod) <= *t ? Cond::True : Cond::False;
}

// The reverse of If-Match: a star asks to go on only if nothing exists, and the content does
// exist. Any other list gives True, which also keeps If-Modified-Since from being consulted.
Cond checkIfNoneMatch(const Request& r) {
  auto inm = r.headers.Find("If-None-Match");
  if (!inm) return Cond::None;
  return listHasStar(*inm) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Request& r, const std::optional<SysTime>& mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto v = r.headers.Get("If-Modified-Since");
  if (v.empty() || isZeroTime(mod)) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return truncSeconds(*mod) <= *t ? Cond::False : Cond::True;
}

// Stricter than the other date checks: an unknown time or unreadable date is False, not None, and
// the times must be equal. A client joining a new piece to an old copy needs to have the same
// content.
Cond checkIfRange(const Request& r, const std::optional<SysTime>& mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto v = r.headers.Get("If-Range");
  if (v.empty()) return Cond::None;
  // An entity tag never matches: we give none.
  if (v.front() == '"' || v.substr(0, 2) == "W/") return Cond::False;
  if (isZeroTime(mod)) return Cond::False;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::False;
  return truncSeconds(*mod) == *t ? Cond::True : Cond::False;
}

asio::awaitable<void> notModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
  co_return;
}

// Sixty random digits make it very unlikely that the boundary occurs in the content, and stay
// within the 70 characters MIME allows.
std::string randomBoundary() {
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 60; ++i) b.push_back(core::kHexDigits[rd() % 16]);
  return b;
}

// Copies [off, off+len) of the content to the writer. False on a read or
// write failure; the connection then cannot complete the answer.
asio::awaitable<bool> copyRange(ResponseWriter& w, std::shared_ptr<Content> content, uint64_t off, uint64_t len,
                                std::span<char> buf) {
  while (len > 0) {
    size_t want = size_t(std::min<uint64_t>(len, buf.size()));
    core::Result<size_t> got = size_t(0);
    // The lambda may refer to locals because this coroutine stays suspended until the read has
    // finished.
    co_await RunDiskWork([&] { got = content->ReadAt(off, std::span<char>(buf.data(), want)); });
    // Zero bytes here means the content ended before the promised length, for example because the
    // file was truncated. Going on would loop forever.
    if (!got || *got == 0) co_return false;
    auto wr = co_await w.Write(std::string_view(buf.data(), *got));
    if (!wr) co_return false;
    off += *got;
    len -= *got;
  }
  co_return true;
}

}  // namespace

// Moves blocking work off the connection's thread. The caller is suspended meanwhile and resumes
// on its own executor.
asio::awaitable<void> RunDiskWork(std::function<void()> fn) {
  co_await asio::co_spawn(core::DiskPool().get_executor(), runOnPool(std::move(fn)), asio::use_awaitable);
}

// Looks from the last dot on, ignoring ASCII case, so "clip.MP4" is video/mp4. A dot in a
// directory name, as in "a.b/file", yields ".b/file", which matches nothing and gives an empty
// result.
std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot)) ext.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  static const std::array<std::pair<const char*, const char*>, 22> kTypes = {{
      {".mp4", "video/mp4"},
      {".m4s", "video/iso.segment"},
      {".ts", "video/mp2t"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".jsonl", "application/jsonl"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  }};
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

asio::awaitable<void> ServeContent(Request& req, ResponseWriter& w, std::shared_ptr<Content> content,
                                   ServeOptions opts) {
  const uint64_t size = content->Size();
  Headers& h = w.Header();
  std::optional<SysTime> mod = isZeroTime(opts.modTime) ? std::nullopt : opts.modTime;
  if (mod) h.Set("Last-Modified", FormatHTTPDate(*mod));

  // Preconditions, in the order RFC 7232 section 6 gives.
  Cond c = checkIfMatch(req);
  // The date counts only when If-Match is absent.
  if (c == Cond::None) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::False) {
    w.WriteHeader(412);
    co_return;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::False:
      if (req.method == "GET" || req.method == "HEAD") {
        co_await notModified(w);
      } else {
        w.WriteHeader(412);
      }
      co_return;
    case Cond::None:
      if (checkIfModifiedSince(req, mod) == Cond::False) {
        co_await notModified(w);
        co_return;
      }
      break;
    case Cond::True: break;
  }
  std::string_view rangeHeader = req.headers.Get("Range");
  // The client's partial copy is out of date, so the range is dropped and the whole content goes
  // out with 200.
  if (!rangeHeader.empty() && checkIfRange(req, mod) == Cond::False) rangeHeader = {};

  // A type already set by the caller wins, then the option, then the file name. The copy in ctype
  // is needed later for the part headers.
  std::string ctype(h.Get("Content-Type"));
  if (ctype.empty()) {
    ctype = opts.contentType;
    if (ctype.empty()) ctype = TypeByExtension(opts.name);
    if (ctype.empty()) ctype = "application/octet-stream";
    h.Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    RangeError re = ParseRanges(rangeHeader, size, ranges);
    // TooMany comes back with an empty list and so falls through to the full answer.
    if (re != RangeError::None && re != RangeError::TooMany) {
      if (re == RangeError::NoOverlap) h.Set("Content-Range", "bytes */" + std::to_string(size));
      co_await WriteError(w, 416, re == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
      co_return;
    }
    // More bytes than the whole, or too many pieces: a confused or hostile
    // client; send it all.
    uint64_t sum = 0;
    for (const auto& r : ranges) {
      // Comparing with what is left keeps sum within size and avoids overflow. With size 1000,
      // 0-599 and 300-899 ask for 600 each; the second exceeds the remaining 400, so all ranges
      // are dropped.
      if (r.length > size - sum) {
        ranges.clear();
        break;
      }
      sum += r.length;
    }
  }
  if (!h.Has("Content-Encoding")) h.Set("Accept-Ranges", "bytes");

  const bool head = req.method == "HEAD";
  // As large as the most one read has to hold, and not zeroed: small ranges
  // are the common request and must not pay for a whole chunk.
  uint64_t most = head ? 0 : ranges.empty() ? size : 0;
  for (const auto& r : ranges) most = std::max(most, r.length);
  // At least one byte, so that empty content still gets a valid buffer; a 100-byte range gets 100
  // bytes.
  size_t bufSize = size_t(std::min<uint64_t>(kChunk, std::max<uint64_t>(most, 1)));
  auto storage = std::make_unique_for_overwrite<char[]>(bufSize);
  std::span<char> buf(storage.get(), bufSize);

  if (ranges.size() == 1) {
    const ByteRange& r = ranges[0];
    h.Set("Content-Range", contentRange(r, size));
    h.Set("Content-Length", std::to_string(r.length));
    w.WriteHeader(206);
    if (!head) co_await copyRange(w, content, r.start, r.length, buf);
    co_return;
  }
  if (ranges.size() > 1) {
    std::string boundary = randomBoundary();
    std::vector<std::string> partHeads;
    // All part headers are built up front because Content-Length must cover them, the ranges and
    // the closing line before the first byte is sent.
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary ends the previous part's data, so the first part has
      // none.
      std::string ph = i == 0 ? "" : "\r\n";
      ph += "--" + boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) + "\r\n";
      if (!ctype.empty()) ph += "Content-Type: " + ctype + "\r\n";
      ph += "\r\n";
      total += ph.size() + ranges[i].length;
      partHeads.push_back(std::move(ph));
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    total += closing.size();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.Set("Content-Length", std::to_string(total));
    w.WriteHeader(206);
    if (head) co_return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (!co_await w.Write(partHeads[i])) co_return;
      if (!co_await copyRange(w, content, ranges[i].start, ranges[i].length, buf)) co_return;
    }
    (void)co_await w.Write(closing);
    co_return;
  }
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (!head) co_await copyRange(w, content, 0, size, buf);
}

namespace {

// Blocks on the disk. ServeFile therefore calls it through RunDiskWork, while OpenFileContent runs
// it on the calling thread.
core::Result<std::shared_ptr<Content>> openFile(const std::string& path, std::optional<uint64_t> limit,
                                                SysTime* modTime) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail("open " + path + ": " + core::ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return core::Fail("stat " + path + ": " + core::ErrnoText(err));
  }
  // Opening a directory for reading succeeds, so the type has to be checked. Asking the open
  // descriptor rather than the path ensures it is the same file that gets served.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail("open " + path + ": not a regular file");
  }
  uint64_t size = uint64_t(st.st_size);
  if (limit) size = std::min(size, *limit);
  if (modTime != nullptr) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    *modTime = SysTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  }
  // From here the FileContent owns the descriptor; the error paths above close it themselves.
  return std::shared_ptr<Content>(std::make_shared<FileContent>(fd, size));
}

}  // namespace

core::Result<std::shared_ptr<Content>> OpenFileContent(const std::string& path, std::optional<uint64_t> limit) {
  return openFile(path, limit, nullptr);
}

// An error is returned only when opening fails, before anything is written to w, so the caller can
// still send its own answer. A copy that breaks off later still returns success.
asio::awaitable<core::Result<void>> ServeFile(Request& req, ResponseWriter& w, std::string path, FileOptions opts) {
  core::Result<std::shared_ptr<Content>> content = core::Fail("not opened");
  std::optional<SysTime> mod;
  co_await RunDiskWork([&] {
    SysTime t;
    content = openFile(path, opts.prefix, &t);
    // A file served as a prefix gets no time, hence no Last-Modified, and date conditions do not
    // apply to it.
    if (content && !opts.prefix && !opts.noModTime) mod = t;
  });
  if (!content) co_return std::unexpected(content.error());
  ServeOptions so;
  so.contentType = opts.contentType;
  so.name = path;
  so.modTime = mod;
  co_await ServeContent(req, w, std::move(*content), std::move(so));
  co_return core::Result<void>{};
}

}  // namespace vistrel::net
