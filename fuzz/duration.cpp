// Durations as configuration files, variables and flags write them: what
// parses, written out, parses back to the same value, and any duration
// written out parses back to itself; the sanitizers watch the arithmetic.
#include <string>

#include "core/duration.hpp"
#include "fuzz_input.hpp"

using vistrel::core::Duration;
using vistrel::core::FormatDuration;
using vistrel::core::ParseDuration;

namespace {

void roundTrip(Duration d) {
  std::string text = FormatDuration(d);
  auto back = ParseDuration(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == d);
  FUZZ_CHECK(FormatDuration(*back) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  // Any value at all, from the first eight bytes.
  uint64_t raw = uint64_t(in.U32()) << 32 | in.U32();
  roundTrip(Duration(int64_t(raw)));

  std::string_view text = vistrel::fuzz::AsText(data, size);
  auto d = ParseDuration(text);
  if (!d) {
    FUZZ_CHECK(!d.error().Text().empty());
    return 0;
  }
  roundTrip(*d);
  // A sign only turns the value over (the most negative has no opposite).
  if (!text.empty() && text[0] != '-' && text[0] != '+') {
    auto neg = ParseDuration("-" + std::string(text));
    FUZZ_CHECK(neg.has_value() && *neg == -*d);
    auto pos = ParseDuration("+" + std::string(text));
    FUZZ_CHECK(pos.has_value() && *pos == *d);
  }
  return 0;
}
