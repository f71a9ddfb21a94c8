// The steps of Encode, apart for tests that check each against a reference.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qr/qr.hpp"

namespace vistrel::qr::detail {

inline constexpr int kMaxVersion = 6;

// Level M layout of one version.
struct VersionInfo {
  int total;        // codewords in the symbol
  int ecPerBlock;   // error correction codewords per block
  int blocks;       // data blocks, all of one length at these versions
  int alignCentre;  // row and column of the alignment pattern; 0 for none
  int DataCodewords() const { return total - ecPerBlock * blocks; }
};
const VersionInfo& versionInfo(int version);

// Bytes a version holds; two fewer when any byte is 128 or above.
int capacity(int version, bool highBytes);
bool hasHighBytes(std::string_view text);
// The smallest version that holds text, or none.
std::optional<int> chooseVersion(std::string_view text);

// Mode, length, bytes, terminator and pad bytes: the version's data codewords.
std::vector<uint8_t> dataCodewords(std::string_view text, int version);
// Reed-Solomon remainder over GF(256) (0x11D) with roots α^0 … α^(n-1).
std::vector<uint8_t> errorCorrection(std::span<const uint8_t> data, int n);
// Data split into blocks, each block's error correction, interleaved.
std::vector<uint8_t> finalCodewords(std::string_view text, int version);

// The symbol with the codewords placed and one mask (0..7) applied.
Matrix draw(int version, std::span<const uint8_t> codewords, int mask);

// The 15 format bits for level M and mask, as drawn.
uint16_t formatBits(int mask);

// The four penalty rules, each over rows and columns.
int penaltyRuns(const Matrix& m);
int penaltyBlocks(const Matrix& m);
int penaltyFinderLike(const Matrix& m);
int penaltyBalance(const Matrix& m);
int penalty(const Matrix& m);

}  // namespace vistrel::qr::detail
