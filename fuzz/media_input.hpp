// Helpers of the media harnesses: the media tests' hex reader for known
// parameter sets, and the escaping an encoder applies to a NAL unit.
#pragma once

#include "media/access_unit.hpp"
#include "media/hex.hpp"

namespace vistrel::fuzz {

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
