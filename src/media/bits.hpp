// Bit-level reading of codec headers (MSB first, exp-Golomb codes) and the
// removal of emulation-prevention bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vistrel::media {

// Reading past the end or an over-long exp-Golomb code never throws: it
// yields zeros and sets Failed(), which callers check once at the end.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  uint32_t Bits(int n);  // n in [0, 32]
  bool Flag() { return Bits(1) != 0; }
  uint32_t Ue();
  int32_t Se();
  void Skip(size_t n);
  bool Failed() const { return failed_; }
  size_t BitsLeft() const { return failed_ ? 0 : data_.size() * 8 - pos_; }
  size_t Position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Copies a NAL unit into out with every 00 00 03 turned into 00 00.
void RemoveEmulationPrevention(std::span<const uint8_t> in, std::vector<uint8_t>& out);
std::vector<uint8_t> RemoveEmulationPrevention(std::span<const uint8_t> in);

}  // namespace vistrel::media
