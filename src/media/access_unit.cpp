/*
 * Stores NAL units back to back in one buffer with an offset and length for each, and fills such a
 * unit from Annex B or length-prefixed data. Both splitters clear the output first and add through
 * Append, which enforces the limits. When they fail, the units added before the error stay in the
 * output.
 */
#include "media/access_unit.hpp"

#include <string>

namespace vistrel::media {

bool AccessUnit::Append(ByteView nalu) {
  if (spans_.size() >= kMaxNalusPerAccessUnit || data_.size() + nalu.size() > kMaxAccessUnitBytes) return false;
  // The offset is the buffer's size before the copy, so the span has to be recorded first. The
  // byte limit keeps both values well within 32 bits.
  spans_.push_back({uint32_t(data_.size()), uint32_t(nalu.size())});
  data_.insert(data_.end(), nalu.begin(), nalu.end());
  return true;
}

// Growing the last span is enough because its bytes end the buffer. Fails when no unit has been
// begun.
bool AccessUnit::Extend(ByteView more) {
  if (spans_.empty() || data_.size() + more.size() > kMaxAccessUnitBytes) return false;
  data_.insert(data_.end(), more.begin(), more.end());
  spans_.back().len += uint32_t(more.size());
  return true;
}

void AccessUnit::PopBack() {
  if (spans_.empty()) return;
  data_.resize(spans_.back().off);
  spans_.pop_back();
}

core::Result<> SplitAnnexB(ByteView s, AccessUnit& out) {
  out.Clear();
  // Position just after the start code that begins at or after i, or npos.
  auto nextStart = [&](size_t i, size_t& codeAt) -> size_t {
    for (; i + 3 <= s.size(); ++i) {
      if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
        codeAt = i;
        return i + 3;
      }
    }
    return std::string::npos;
  };
  size_t codeAt = 0;
  size_t pos = nextStart(0, codeAt);
  if (pos == std::string::npos) return core::Fail("annex b: no start code");
  for (size_t i = 0; i < codeAt; ++i) {
    if (s[i] != 0) return core::Fail("annex b: data before the first start code");
  }
  while (pos != std::string::npos) {
    // A 4-byte start code is found as its last three bytes, with the extra zero left to the
    // trimming below. In 00 00 00 01 67 00 00 01 68, pos is 4 and codeAt 5, giving 67, then 68.
    size_t next = nextStart(pos, codeAt);
    size_t end = next == std::string::npos ? s.size() : codeAt;
    while (end > pos && s[end - 1] == 0) --end;
    if (end > pos && !out.Append(s.subspan(pos, end - pos))) return core::Fail("annex b: access unit too large");
    pos = next;
  }
  return {};
}

core::Result<> SplitLengthPrefixed(ByteView d, AccessUnit& out, int lengthSize) {
  out.Clear();
  if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return core::Fail("length-prefixed: bad length size");
  size_t pos = 0;
  while (pos < d.size()) {
    // Compares against the bytes left instead of adding to pos, so a huge length cannot wrap
    // around.
    if (d.size() - pos < size_t(lengthSize)) return core::Fail("length-prefixed: truncated length");
    uint64_t len = 0;
    for (int i = 0; i < lengthSize; ++i) len = (len << 8) | d[pos + size_t(i)];
    pos += size_t(lengthSize);
    if (len > d.size() - pos) return core::Fail("length-prefixed: NAL unit runs past the end");
    // A zero length is skipped and adds no unit.
    if (len > 0 && !out.Append(d.subspan(pos, size_t(len))))
      return core::Fail("length-prefixed: access unit too large");
    pos += size_t(len);
  }
  return {};
}

}  // namespace vistrel::media
