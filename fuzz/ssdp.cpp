// SSDP answers from anything on the LAN: the location the mapper fetches is
// one trimmed header value of the answer, and a LOCATION header we write is
// read back as written.
#include <string>

#include "core/text.hpp"
#include "fuzz_input.hpp"
#include "portmap/messages.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view value = in.Text(in.Byte());
  // Answers are read into a buffer of this size; the rest is cut.
  std::string_view answer = in.RestText().substr(0, portmap::kSSDPAnswerMax);

  if (auto loc = portmap::SSDPLocation(answer)) {
    FUZZ_CHECK(core::Trim(*loc) == *loc);
    FUZZ_CHECK(loc->find('\n') == std::string::npos);
    FUZZ_CHECK(answer.find(*loc) != std::string_view::npos);
  }

  // A header line of our own, before or after the answer's own headers.
  std::string clean(core::Trim(value));
  if (clean.find('\n') != std::string::npos) return 0;
  auto firstLine = answer.find('\n');
  std::string rest = firstLine == std::string_view::npos ? std::string() : std::string(answer.substr(firstLine + 1));
  auto got = portmap::SSDPLocation("HTTP/1.1 200 OK\r\nLocation: " + clean + "\r\n" + rest);
  FUZZ_CHECK(got && *got == clean);
  return 0;
}
