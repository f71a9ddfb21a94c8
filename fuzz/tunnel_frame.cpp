// The control connection's frames from a hostile rendezvous: lines never
// pass the 4096-byte buffer, how the bytes arrive (in which pieces) never
// changes the lines read, a frame always has a kind, and a decoded frame
// written again reads back equal.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tunnel/frame.hpp"

using namespace vistrel::tunnel;

namespace {

// The lines a fixed buffer of kMaxFrameLine gives for the whole stream, and
// whether it ends on a line too long for it.
std::pair<std::vector<std::string>, bool> reference(std::string_view data) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = data.find('\n', start);
    size_t held = (lf == data.npos ? data.size() : lf + 1) - start;
    if (held > kMaxFrameLine || (lf == data.npos && held == kMaxFrameLine)) return {lines, true};
    if (lf == data.npos) return {lines, false};
    lines.emplace_back(data.substr(start, lf - start));
    start = lf + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  // The sizes of the reads, cycled: what the network would hand over.
  std::vector<size_t> pieces;
  for (int i = 0, n = in.Byte() % 8; i < n; ++i) pieces.push_back(1 + in.U16() % 5000);
  if (pieces.empty()) pieces.push_back(kMaxFrameLine);
  std::string_view stream = in.RestText();

  LineBuffer buf(kMaxFrameLine);
  std::vector<std::string> lines;
  bool full = false;
  size_t off = 0;
  for (size_t k = 0;; ++k) {
    while (auto l = buf.Next()) {
      FUZZ_CHECK(l->size() < kMaxFrameLine);
      FUZZ_CHECK(l->find('\n') == l->npos);
      lines.emplace_back(*l);
    }
    if (buf.Full()) {
      full = true;
      break;
    }
    if (off == stream.size()) break;
    auto space = buf.Space();
    FUZZ_CHECK(!space.empty());
    size_t n = std::min({space.size(), size_t(pieces[k % pieces.size()]), size_t(stream.size() - off)});
    std::memcpy(space.data(), stream.data() + off, n);
    buf.Commit(n);
    off += n;
  }
  auto [want, wantFull] = reference(stream);
  FUZZ_CHECK(lines == want);
  FUZZ_CHECK(full == wantFull);

  for (const auto& l : lines) {
    auto f = DecodeFrame(l);
    if (!f) {
      FUZZ_CHECK(f.error().Text().rfind("tunnel: ", 0) == 0);
      continue;
    }
    FUZZ_CHECK(!f->kind.empty());
    std::string out = EncodeFrame(*f);
    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    FUZZ_CHECK(out.find('\n') == out.size() - 1);
    auto back = DecodeFrame(std::string_view(out).substr(0, out.size() - 1));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *f);
  }
  return 0;
}
