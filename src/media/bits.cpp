/*
 * Reads codec headers bit by bit from the top of each byte and strips emulation-prevention bytes.
 * Every read goes through Bits or Skip, which check the remaining length first, and once failed_
 * is set the position no longer moves.
 */
#include "media/bits.hpp"

namespace vistrel::media {

uint32_t BitReader::Bits(int n) {
  if (n <= 0) return 0;
  if (failed_ || n > 32 || pos_ + size_t(n) > data_.size() * 8) {
    failed_ = true;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
    ++pos_;
  }
  return v;
}

// Counts zeros up to the first 1, then reads that many more bits: 00101 has two zeros, so 3 + 01
// gives 4.
uint32_t BitReader::Ue() {
  int zeros = 0;
  while (!failed_ && Bits(1) == 0) {
    if (++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  if (failed_) return 0;
  if (zeros == 0) return 0;
  uint64_t v = (uint64_t(1) << zeros) - 1 + Bits(zeros);
  if (v > 0xFFFFFFFEu) {
    failed_ = true;
    return 0;
  }
  return uint32_t(v);
}

int32_t BitReader::Se() {
  // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  uint32_t k = Ue();
  if (k & 1) return int32_t((k + 1) / 2);
  return -int32_t(k / 2);
}

void BitReader::Skip(size_t n) {
  if (failed_ || pos_ + n > data_.size() * 8) {
    failed_ = true;
    return;
  }
  pos_ += n;
}

void RemoveEmulationPrevention(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(in.size());
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      // The count restarts after a dropped byte, so 00 00 03 03 keeps its second 03.
      zeros = 0;
      continue;
    }
    zeros = (b == 0) ? zeros + 1 : 0;
    out.push_back(b);
  }
}

std::vector<uint8_t> RemoveEmulationPrevention(std::span<const uint8_t> in) {
  std::vector<uint8_t> out;
  RemoveEmulationPrevention(in, out);
  return out;
}

}  // namespace vistrel::media
