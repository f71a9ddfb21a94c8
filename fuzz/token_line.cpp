// The viewer's token line inside the inner TLS: at most 4097 bytes are ever
// taken as the line, whatever the pieces the bytes come in; what a line
// decodes to, written again, decodes equal; and the bytes after the line
// are kept for the stream, not lost.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_input.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/negotiate.hpp"

using namespace vistrel::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  size_t piece = 1 + in.U16() % 6000;
  std::string_view stream = in.RestText();

  // As the negotiation reads it: until a line feed or a full buffer.
  LineBuffer buf(kMaxTokenLine);
  std::optional<std::string> line;
  size_t off = 0;
  for (;;) {
    if (auto l = buf.Next()) {
      line = std::string(*l);
      break;
    }
    if (buf.Full() || off == stream.size()) break;
    auto space = buf.Space();
    size_t n = std::min({space.size(), piece, stream.size() - off});
    std::memcpy(space.data(), stream.data() + off, n);
    buf.Commit(n);
    off += n;
  }
  size_t lf = stream.find('\n');
  if (lf != stream.npos && lf < kMaxTokenLine) {
    FUZZ_CHECK(line && *line == stream.substr(0, lf));
    // What follows the line is what the stream starts with.
    std::string rest(buf.Pending());
    rest.append(stream.substr(off));
    FUZZ_CHECK(rest == stream.substr(lf + 1));
  } else {
    FUZZ_CHECK(!line);
  }
  if (!line) return 0;

  auto t = ParseTokenLine(*line);
  if (!t) return 0;
  std::string out = EncodeTokenLine(*t);
  FUZZ_CHECK(out.back() == '\n' && out.find('\n') == out.size() - 1);
  auto back = ParseTokenLine(std::string_view(out).substr(0, out.size() - 1));
  FUZZ_CHECK(back && *back == *t);
  return 0;
}
