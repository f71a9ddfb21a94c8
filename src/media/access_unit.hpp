// Access units: the NAL units of one picture, as the depacketisers deliver
// them and as the muxers and packetisers take them, plus the conversions
// between the byte-stream (Annex B) and length-prefixed forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace vistrel::media {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// What one access unit may hold; a camera sending more gets the unit dropped.
inline constexpr size_t kMaxAccessUnitBytes = 16 * 1024 * 1024;
inline constexpr size_t kMaxNalusPerAccessUnit = 1024;

// One access unit: NAL units in decoding order, each without start code or
// length prefix, stored back to back in one buffer. `pts` is the
// presentation time in the media's clock ticks (90 kHz for video) on the
// session's time line. Clear() keeps the buffers, so a unit reused for the
// next picture allocates nothing once warmed up.
class AccessUnit {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ByteView;

    Iterator() = default;
    Iterator(const AccessUnit* au, size_t i) : au_(au), i_(i) {}
    ByteView operator*() const { return (*au_)[i_]; }
    ByteView operator[](difference_type n) const { return (*au_)[i_ + size_t(n)]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    Iterator& operator--() {
      --i_;
      return *this;
    }
    Iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    Iterator& operator+=(difference_type n) {
      i_ += size_t(n);
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      i_ -= size_t(n);
      return *this;
    }
    friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    const AccessUnit* au_ = nullptr;
    size_t i_ = 0;
  };

  int64_t pts = 0;

  size_t Count() const { return spans_.size(); }
  bool Empty() const { return spans_.empty(); }
  ByteView operator[](size_t i) const { return ByteView(data_.data() + spans_[i].off, spans_[i].len); }
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, spans_.size()}; }
  // Bytes of all NAL units together.
  size_t ByteSize() const { return data_.size(); }
  // The NAL units as views (allocates; for callers that want a list).
  std::vector<ByteView> Views() const { return {begin(), end()}; }

  void Clear() {
    data_.clear();
    spans_.clear();
    pts = 0;
  }
  // Adds a whole NAL unit; false (and nothing added) past the limits.
  bool Append(ByteView nalu);
  // Fragment reassembly: Begin starts a NAL unit with its first bytes,
  // Extend adds to the last one. False past the limits.
  bool Begin(ByteView head) { return Append(head); }
  bool Extend(ByteView more);
  void PopBack();

 private:
  struct Span {
    uint32_t off, len;
  };
  std::vector<uint8_t> data_;
  std::vector<Span> spans_;
};

// Appends each non-empty NAL unit with a 4-byte big-endian length (the MP4
// sample form).
template <class Nalus>
void AppendLengthPrefixed(const Nalus& nalus, Bytes& out) {
  size_t total = 0;
  for (ByteView n : nalus) total += n.empty() ? 0 : 4 + n.size();
  out.reserve(out.size() + total);
  for (ByteView n : nalus) {
    if (n.empty()) continue;
    uint32_t len = uint32_t(n.size());
    uint8_t p[4] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    out.insert(out.end(), p, p + 4);
    out.insert(out.end(), n.begin(), n.end());
  }
}

// Appends each non-empty NAL unit after a 00 00 00 01 start code.
template <class Nalus>
void AppendAnnexB(const Nalus& nalus, Bytes& out) {
  size_t total = 0;
  for (ByteView n : nalus) total += n.empty() ? 0 : 4 + n.size();
  out.reserve(out.size() + total);
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  for (ByteView n : nalus) {
    if (n.empty()) continue;
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), n.begin(), n.end());
  }
}

// Splits a byte stream with 3- or 4-byte start codes into out (cleared
// first). Bytes before the first start code are an error; trailing zero
// bytes of a NAL unit belong to the next start code and are dropped.
core::Result<> SplitAnnexB(ByteView stream, AccessUnit& out);

// Splits length-prefixed NAL units (lengthSize 1, 2 or 4 bytes) into out.
core::Result<> SplitLengthPrefixed(ByteView data, AccessUnit& out, int lengthSize = 4);

}  // namespace vistrel::media
