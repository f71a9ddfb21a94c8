// What a client puts in a request for a file: Range, the date conditions
// and If-Range. Every range given back lies within the content, in order
// of its bounds, and their number is capped; dates written out read back
// the same; the answer the file server gives is the one the headers ask for,
// with exactly the content's bytes.
#include <charconv>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "http_fakes.hpp"
#include "net/file_serve.hpp"

using namespace vistrel;
using namespace std::chrono;
using SysTime = system_clock::time_point;

namespace {

class Bytes final : public net::Content {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  core::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) override {
    if (off >= data_.size()) return size_t(0);
    size_t n = std::min(buf.size(), size_t(data_.size() - off));
    std::copy_n(data_.data() + off, n, buf.data());
    return n;
  }

 private:
  std::string data_;
};

uint64_t number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  FUZZ_CHECK(ec == std::errc() && end == s.data() + s.size());
  return v;
}

// "bytes a-b/size" as the content's [a, b].
std::pair<uint64_t, uint64_t> contentRange(std::string_view v, uint64_t size) {
  FUZZ_CHECK(v.starts_with("bytes "));
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  FUZZ_CHECK(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
  uint64_t a = number(v.substr(0, dash)), b = number(v.substr(dash + 1, slash - dash - 1));
  FUZZ_CHECK(number(v.substr(slash + 1)) == size);
  FUZZ_CHECK(a <= b && b < size);
  return {a, b};
}

void checkRanges(std::string_view header, uint64_t size) {
  std::vector<net::ByteRange> ranges;
  auto err = net::ParseRanges(header, size, ranges);
  if (err == net::RangeError::NoOverlap) FUZZ_CHECK(ranges.empty());
  if (err != net::RangeError::None) return;
  FUZZ_CHECK(ranges.size() <= net::kMaxRanges);
  for (const auto& r : ranges) {
    FUZZ_CHECK(r.length >= 1);
    FUZZ_CHECK(r.start < size && r.length <= size - r.start);
  }
}

void checkDate(std::string_view text) {
  auto t = net::ParseHTTPDate(text);
  if (!t) return;
  FUZZ_CHECK(floor<seconds>(*t) == *t);
  std::string out = net::FormatHTTPDate(*t);
  FUZZ_CHECK(out.size() == 29);
  auto back = net::ParseHTTPDate(out);
  FUZZ_CHECK(back.has_value() && *back == *t);
  FUZZ_CHECK(net::FormatHTTPDate(*back) == out);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

const char* const kConditions[] = {"Range",         "If-Range", "If-Modified-Since", "If-Unmodified-Since",
                                   "If-None-Match", "If-Match"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t method = in.Byte(), present = in.Byte();
  uint64_t bigSize = uint64_t(in.U32()) << 32 | in.U32();
  size_t contentSize = in.U16() % 5000;
  // The file's time, with a fraction of a second that the dates lack.
  SysTime mod = SysTime(seconds(1767323045)) + milliseconds(in.U16() % 1000);

  std::string_view values[6];
  for (auto& v : values) v = in.Text(in.Byte());
  std::string_view range = values[0];

  // The parsers on their own, the range one for any size.
  checkRanges(range, bigSize);
  checkRanges(range, contentSize);
  for (int i = 1; i < 4; ++i) checkDate(values[i]);
  checkDate(in.RestText());
  checkDate(net::FormatHTTPDate(SysTime(nanoseconds(int64_t(bigSize)))));

  // The file server answering a request with these headers. An empty
  // Range or date counts as none; an empty entity tag list is still one.
  net::Request req;
  req.method = method % 3 == 0 ? "GET" : method % 3 == 1 ? "HEAD" : "POST";
  bool given[6];
  for (int i = 0; i < 6; ++i) {
    bool sent = present >> i & 1;
    if (sent) req.headers.Add(kConditions[i], values[i]);
    given[i] = sent && (i >= 4 || !values[i].empty());
  }
  const std::string content = pattern(contentSize);
  auto w = fuzz::Run(
      [&](net::Request& r, net::ResponseWriter& rw) {
        return net::ServeContent(r, rw, std::make_shared<Bytes>(content), {"", "clip.mp4", mod});
      },
      req);

  const bool head = req.method == "HEAD", getOrHead = req.method != "POST";
  auto date = [&](int i) { return given[i] ? net::ParseHTTPDate(values[i]) : std::nullopt; };
  const SysTime modSecs = floor<seconds>(mod);
  if (!head && (w.status == 200 || w.status == 206)) {
    FUZZ_CHECK(w.body.size() == number(w.headers.Get("Content-Length")));
  }
  // The server drops what a HEAD answer writes; the content is not read for one.
  if (head && (w.status == 200 || w.status == 206)) FUZZ_CHECK(w.body.empty());
  switch (w.status) {
    case 200:
      FUZZ_CHECK(number(w.headers.Get("Content-Length")) == content.size());
      if (!head) FUZZ_CHECK(w.body == content);
      break;
    case 206: {
      FUZZ_CHECK(given[0]);
      // If-Range by date: only the file's own time lets ranges through.
      if (given[1] && getOrHead) FUZZ_CHECK(date(1) == modSecs);
      std::vector<net::ByteRange> ranges;
      FUZZ_CHECK(net::ParseRanges(range, content.size(), ranges) == net::RangeError::None);
      FUZZ_CHECK(!ranges.empty() && ranges.size() <= net::kMaxRanges);
      if (ranges.size() == 1) {
        auto [a, b] = contentRange(w.headers.Get("Content-Range"), content.size());
        FUZZ_CHECK(a == ranges[0].start && b - a + 1 == ranges[0].length);
        if (!head) FUZZ_CHECK(w.body == content.substr(a, b - a + 1));
        break;
      }
      std::string_view ct = w.headers.Get("Content-Type");
      FUZZ_CHECK(ct.starts_with("multipart/byteranges; boundary="));
      if (head) break;
      std::string sep = "--" + std::string(ct.substr(ct.find('=') + 1));
      std::string_view body = w.body;
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) {
          FUZZ_CHECK(body.starts_with("\r\n"));
          body.remove_prefix(2);
        }
        FUZZ_CHECK(body.starts_with(sep + "\r\nContent-Range: "));
        body.remove_prefix(sep.size() + 17);
        size_t eol = body.find("\r\n");
        auto [a, b] = contentRange(body.substr(0, eol), content.size());
        FUZZ_CHECK(a == ranges[i].start && b - a + 1 == ranges[i].length);
        size_t headEnd = body.find("\r\n\r\n");
        FUZZ_CHECK(headEnd != std::string_view::npos);
        body.remove_prefix(headEnd + 4);
        FUZZ_CHECK(body.substr(0, b - a + 1) == std::string_view(content).substr(a, b - a + 1));
        body.remove_prefix(b - a + 1);
      }
      FUZZ_CHECK(body == "\r\n" + sep + "--\r\n");
      break;
    }
    case 304: {
      FUZZ_CHECK(getOrHead && w.body.empty());
      auto ims = date(2);
      FUZZ_CHECK(given[4] || (ims && *ims >= modSecs));
      break;
    }
    case 412: {
      auto ius = date(3);
      FUZZ_CHECK(given[5] || given[4] || (ius && *ius < modSecs));
      break;
    }
    case 416:
      FUZZ_CHECK(given[0]);
      if (w.headers.Has("Content-Range"))
        FUZZ_CHECK(w.headers.Get("Content-Range") == "bytes */" + std::to_string(content.size()));
      break;
    default: FUZZ_CHECK(false);
  }
  // A date that says the file has not changed since is obeyed.
  if (getOrHead && !given[4] && !given[5] && !given[3] && date(2) && *date(2) >= modSecs) FUZZ_CHECK(w.status == 304);
  return 0;
}
