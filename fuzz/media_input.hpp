// Helpers of the media harnesses: known parameter sets written as hex, and the
// escaping an encoder applies to a NAL unit.
#pragma once

#include <string>
#include <string_view>

#include "media/access_unit.hpp"

namespace vistrel::fuzz {

inline media::Bytes Hex(std::string_view h) {
  media::Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(uint8_t(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// 03 after two zeros that a byte of 0 to 3 follows, or that end the unit.
inline media::Bytes AddEmulationPrevention(media::ByteView rbsp) {
  media::Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (zeros >= 2) out.push_back(3);
  return out;
}

}  // namespace vistrel::fuzz
