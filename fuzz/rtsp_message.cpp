// RTSP requests and answers as a camera or a viewer sends them: the parser
// keeps to its limits, takes only bytes it was given, reads a message the
// same whether it comes at once, in pieces or with more bytes behind it,
// and a request we write from a parsed one reads back the same.
//
// Input: one byte that chooses the pieces, then the bytes of the stream.
#include <algorithm>

#include "fuzz_input.hpp"
#include "media/rtsp/message.hpp"

using namespace vistrel::media::rtsp;

namespace {

bool clean(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool same(const Message& a, const Message& b) {
  if (a.response != b.response || a.status != b.status || a.reason != b.reason || a.method != b.method ||
      a.uri != b.uri || a.body != b.body || a.headers.size() != b.headers.size())
    return false;
  for (size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name || a.headers[i].value != b.headers[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  uint32_t seed = in.Byte();
  std::string_view text = in.RestText();

  Message whole;
  auto r = ParseMessage(text, whole);

  // Pieces: a few fuzz-chosen cuts and the ones just before the end, each
  // parsed as the bytes received so far. Before the message is complete
  // the answer is "more"; once an error, always an error.
  size_t taken = r && *r ? **r : text.size();
  std::vector<size_t> cuts;
  for (size_t at = 0, i = 0; i < 24 && at < taken; ++i) {
    seed = seed * 1103515245 + 12345;
    at += 1 + (seed >> 16) % (taken / 8 + 1);
    cuts.push_back(std::min(at, taken));
  }
  for (size_t back = 1; back <= 4 && back <= taken; ++back) cuts.push_back(taken - back);
  std::sort(cuts.begin(), cuts.end());
  bool failed = false;
  for (size_t cut : cuts) {
    Message part;
    auto p = ParseMessage(text.substr(0, cut), part);
    if (!p) {
      failed = true;
      continue;
    }
    FUZZ_CHECK(!failed);
    if (cut < taken || !r) FUZZ_CHECK(!*p);
  }
  if (!r) return 0;
  if (!*r) {
    // Waiting for more holds less than the largest message.
    FUZZ_CHECK(text.size() < kMaxHeadBytes + 4 + kMaxBodyBytes);
    FUZZ_CHECK(!failed);
    return 0;
  }

  size_t n = **r;
  FUZZ_CHECK(n > 0 && n <= text.size());
  FUZZ_CHECK(whole.headers.size() <= kMaxHeaders);
  FUZZ_CHECK(whole.body.size() <= kMaxBodyBytes);
  FUZZ_CHECK(n - whole.body.size() <= kMaxHeadBytes + 4);
  FUZZ_CHECK(text.substr(n - whole.body.size(), whole.body.size()) == whole.body);
  if (whole.response) {
    FUZZ_CHECK(whole.status >= 100 && whole.status <= 599);
    FUZZ_CHECK(clean(whole.reason));
  } else {
    FUZZ_CHECK(!whole.method.empty() && clean(whole.method) && clean(whole.uri));
  }
  for (const auto& h : whole.headers) {
    FUZZ_CHECK(!h.name.empty() && clean(h.name) && clean(h.value));
    FUZZ_CHECK(h.name.find(':') == std::string::npos);
    FUZZ_CHECK(whole.Get(h.name) != nullptr);
  }

  // Alone, the message parses the same as with the bytes behind it.
  Message alone;
  auto a = ParseMessage(text.substr(0, n), alone);
  FUZZ_CHECK(a && *a && **a == n);
  FUZZ_CHECK(same(alone, whole));

  // A request we write with the parsed start line and headers reads back
  // the same.
  if (!whole.response && whole.body.empty() && whole.method.find(' ') == std::string::npos &&
      whole.uri.find(' ') == std::string::npos) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : whole.headers) headers.emplace_back(h.name, h.value);
    std::string out = FormatRequest(whole.method, whole.uri, headers);
    Message back;
    auto b = ParseMessage(out, back);
    if (whole.Get("Content-Length") == nullptr) {
      FUZZ_CHECK(b && *b && **b == out.size());
      FUZZ_CHECK(same(back, whole));
    }
  }
  return 0;
}
