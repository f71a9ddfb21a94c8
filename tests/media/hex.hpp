// Hex helpers for byte fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"

namespace vistrel::testing {

// Pairs hex digits into bytes, skipping every other character so that fixtures can be spaced
// freely, and encodes bytes back through the core helper.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = core::HexValue(c);
    if (v < 0) continue;  // spaces and separators
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit without a partner is dropped.
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& b) {
  return core::HexEncode(b);
}

}  // namespace vistrel::testing
