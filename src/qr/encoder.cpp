/*
 * Encodes text as a QR symbol under the mask with the lowest penalty score. Encode chooses the
 * smallest fitting version, builds the interleaved data and error correction codewords once, then
 * draws and scores the symbol under each of the eight masks. Drawing goes through a Canvas whose
 * fixed flags keep data and mask off the patterns, so the patterns and the format area must be
 * marked before the data is placed.
 */
#include "qr/encoder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <string>

namespace vistrel::qr {

namespace detail {

namespace {

// Row v - 1 describes version v: total, ecPerBlock, blocks, alignCentre. Version 4 leaves 100 - 18
// × 2 = 64 data codewords, 32 in each of its 2 blocks; a row must divide evenly, as finalCodewords
// gives all blocks one length.
constexpr std::array<VersionInfo, kMaxVersion> kVersions{{
    {26, 10, 1, 0},
    {44, 16, 1, 18},
    {70, 26, 1, 22},
    {100, 18, 2, 26},
    {134, 24, 2, 30},
    {172, 16, 4, 34},
}};

constexpr int kModeByte = 0b0100;
constexpr uint8_t kPadBytes[2] = {236, 17};
constexpr uint16_t kFormatGenerator = 0x537;
// Without this XOR, level M with mask 0 would give fifteen light modules, since its data and
// remainder are both 0.
constexpr uint16_t kFormatXor = 0x5412;
constexpr int kLevelM = 0b00;

// GF(256) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1.
struct Field {
  // The 255-step cycle is repeated so that Mul can add two logarithms, at most 254 + 254 = 508,
  // and index without a modulo. log[0] is never set: zero has no logarithm, which is why Mul
  // handles it first.
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[size_t(i)] = uint8_t(x);
      log[size_t(x)] = uint8_t(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[size_t(i)] = exp[size_t(i - 255)];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[size_t(log[a]) + size_t(log[b])];
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// Coefficients of (x - α^0)…(x - α^(n-1)), highest power first, the leading
// 1 left out.
std::vector<uint8_t> generator(int n) {
  const Field& f = field();
  std::vector<uint8_t> poly{1};
  for (int i = 0; i < n; ++i) {
    // Multiplies poly by (x - α^i); minus is XOR here. For n = 2 poly goes {1}, {1, 1}, {1, 3, 2},
    // and {3, 2} is returned.
    std::vector<uint8_t> next(poly.size() + 1, 0);
    for (size_t j = 0; j < poly.size(); ++j) {
      next[j] ^= poly[j];
      next[j + 1] ^= f.Mul(poly[j], f.exp[size_t(i)]);
    }
    poly = std::move(next);
  }
  return std::vector<uint8_t>(poly.begin() + 1, poly.end());
}

class BitWriter {
 public:
  // Appends the low bits of value, highest first, opening a new byte whenever the last is full:
  // Put(0b0100, 4) leaves 0x40. Zero bits write nothing.
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (n_ % 8 == 0) out_.push_back(0);
      if ((value >> i) & 1) out_.back() |= uint8_t(0x80 >> (n_ % 8));
      ++n_;
    }
  }
  int Bits() const { return n_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  int n_ = 0;
};

bool maskHit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (y / 2 + x / 3) % 2 == 0;
    case 5: return (x * y) % 2 + (x * y) % 3 == 0;
    case 6: return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
    default: return ((x + y) % 2 + (x * y) % 3) % 2 == 0;
  }
}

// The symbol being drawn, with which modules belong to fixed patterns.
class Canvas {
 public:
  explicit Canvas(int size) : m_(size), fixed_(size_t(size) * size_t(size), 0) {}
  int Size() const { return m_.Size(); }
  void SetFixed(int x, int y, bool dark) {
    m_.Set(x, y, dark);
    fixed_[size_t(y) * size_t(Size()) + size_t(x)] = 1;
  }
  bool Fixed(int x, int y) const { return fixed_[size_t(y) * size_t(Size()) + size_t(x)] != 0; }
  void Set(int x, int y, bool dark) { m_.Set(x, y, dark); }
  bool At(int x, int y) const { return m_.At(x, y); }
  Matrix Take() { return std::move(m_); }

 private:
  Matrix m_;
  std::vector<uint8_t> fixed_;
};

// A finder pattern centred at (cx, cy) with its light separator.
void drawFinder(Canvas& c, int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy) {
    for (int dx = -4; dx <= 4; ++dx) {
      int x = cx + dx, y = cy + dy;
      if (x < 0 || y < 0 || x >= c.Size() || y >= c.Size()) continue;
      // Square rings around the centre: 0, 1 and 3 are dark, 2 is light, and 4 is the separator,
      // which partly falls outside the symbol and is clipped above.
      int ring = std::max(std::abs(dx), std::abs(dy));
      c.SetFixed(x, y, ring != 2 && ring != 4);
    }
  }
}

void drawAlignment(Canvas& c, int centre) {
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) c.SetFixed(centre + dx, centre + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
  }
}

// Both copies of the format bits, and the dark module beside the lower one.
void drawFormat(Canvas& c, int mask) {
  const uint16_t bits = formatBits(mask);
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  const int n = c.Size();
  for (int i = 0; i <= 5; ++i) c.SetFixed(8, i, bit(i));
  // Row 6 belongs to the timing pattern, so bit 6 moves down to row 7; the bits after it pass over
  // column 6 in the same way, from 7 to 5.
  c.SetFixed(8, 7, bit(6));
  c.SetFixed(8, 8, bit(7));
  c.SetFixed(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) c.SetFixed(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) c.SetFixed(n - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) c.SetFixed(8, n - 15 + i, bit(i));
  c.SetFixed(8, n - 8, true);
}

// Codeword bits in the two-column zigzag from the bottom right, upward
// first, stepping over the vertical timing pattern; bits that run out are
// light.
void placeData(Canvas& c, std::span<const uint8_t> codewords) {
  const int n = c.Size();
  const size_t totalBits = codewords.size() * 8;
  size_t i = 0;
  bool upward = true;
  for (int right = n - 1; right >= 1; right -= 2) {
    // Column 6 is the vertical timing pattern. With n = 21 the pairs start at 20, 18, … 8, then 5,
    // 3, 1, so that column 0 is still reached.
    if (right == 6) right = 5;
    for (int step = 0; step < n; ++step) {
      int y = upward ? n - 1 - step : step;
      for (int x = right; x >= right - 1; --x) {
        if (c.Fixed(x, y)) continue;
        bool dark = false;
        if (i < totalBits) dark = ((codewords[i / 8] >> (7 - i % 8)) & 1) != 0;
        c.Set(x, y, dark);
        ++i;
      }
    }
    upward = !upward;
  }
}

// Score of a run of equal modules that just ended.
int runScore(int run) {
  return run >= 5 ? 3 + (run - 5) : 0;
}

constexpr std::array<bool, 11> kFinderThenLight{true, false, true, true, true, false, true, false, false, false, false};
constexpr std::array<bool, 11> kLightThenFinder{false, false, false, false, true, false, true, true, true, false, true};

}  // namespace

const VersionInfo& versionInfo(int version) {
  // at() throws std::out_of_range for a version outside 1 to kMaxVersion; 0 wraps to a huge index.
  return kVersions.at(size_t(version - 1));
}

int capacity(int version, bool highBytes) {
  // Mode (4 bits), length (8) and terminator (4) take two bytes: version 1 holds 16 - 2 = 14
  // bytes, version 6 holds 106, or 104 with high bytes.
  return versionInfo(version).DataCodewords() - 2 - (highBytes ? 2 : 0);
}

bool hasHighBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) { return uint8_t(ch) >= 128; });
}

std::optional<int> chooseVersion(std::string_view text) {
  const bool high = hasHighBytes(text);
  for (int v = 1; v <= kMaxVersion; ++v) {
    if (text.size() <= size_t(capacity(v, high))) return v;
  }
  return std::nullopt;
}

std::vector<uint8_t> dataCodewords(std::string_view text, int version) {
  const int dataBits = versionInfo(version).DataCodewords() * 8;
  BitWriter w;
  w.Put(kModeByte, 4);
  // Eight bits are enough, as the largest capacity is 106. The text must fit the version; nothing
  // here cuts it.
  w.Put(uint32_t(text.size()), 8);
  for (char ch : text) w.Put(uint8_t(ch), 8);
  w.Put(0, std::min(4, dataBits - w.Bits()));
  if (w.Bits() % 8 != 0) w.Put(0, 8 - w.Bits() % 8);
  // "A" in version 1 fills 4 + 8 + 8 + 4 = 24 bits, or 3 bytes, so 13 pad bytes follow, 236 first.
  for (int k = 0; w.Bits() < dataBits; ++k) w.Put(kPadBytes[k % 2], 8);
  return w.Take();
}

std::vector<uint8_t> errorCorrection(std::span<const uint8_t> data, int n) {
  const Field& f = field();
  const std::vector<uint8_t> g = generator(n);
  std::vector<uint8_t> rem(size_t(n), 0);
  for (uint8_t d : data) {
    // One step of long division: the leading term is taken off, the remainder shifts up, and the
    // generator times factor is subtracted by XOR. n must be at least 1 for front().
    uint8_t factor = d ^ rem.front();
    std::rotate(rem.begin(), rem.begin() + 1, rem.end());
    rem.back() = 0;
    for (size_t j = 0; j < rem.size(); ++j) rem[j] ^= f.Mul(g[j], factor);
  }
  return rem;
}

std::vector<uint8_t> finalCodewords(std::string_view text, int version) {
  const VersionInfo& vi = versionInfo(version);
  const std::vector<uint8_t> data = dataCodewords(text, version);
  const size_t perBlock = size_t(vi.DataCodewords() / vi.blocks);
  std::vector<std::vector<uint8_t>> ec;
  for (int b = 0; b < vi.blocks; ++b) {
    ec.push_back(errorCorrection(std::span(data).subspan(size_t(b) * perBlock, perBlock), vi.ecPerBlock));
  }
  std::vector<uint8_t> out;
  out.reserve(size_t(vi.total));
  // Takes one codeword from each block in turn: version 4 emits data 0, 32, 1, 33 and so on, then
  // the correction codewords alike.
  for (size_t i = 0; i < perBlock; ++i) {
    for (int b = 0; b < vi.blocks; ++b) out.push_back(data[size_t(b) * perBlock + i]);
  }
  for (size_t i = 0; i < size_t(vi.ecPerBlock); ++i) {
    for (int b = 0; b < vi.blocks; ++b) out.push_back(ec[size_t(b)][i]);
  }
  return out;
}

uint16_t formatBits(int mask) {
  const int data = (kLevelM << 3) | mask;
  int rem = data;
  // Remainder by the generator of degree ten, one bit a turn. Mask 1 leaves 0x137, so 0x537 before
  // the XOR and 0x5125 after.
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * kFormatGenerator);
  return uint16_t(((data << 10) | rem) ^ kFormatXor);
}

Matrix draw(int version, std::span<const uint8_t> codewords, int mask) {
  const int n = 4 * version + 17;
  Canvas c(n);
  // Timing lines run the full width, so they come before the finders, which overwrite their ends.
  for (int i = 0; i < n; ++i) {
    c.SetFixed(6, i, i % 2 == 0);
    c.SetFixed(i, 6, i % 2 == 0);
  }
  drawFinder(c, 3, 3);
  drawFinder(c, n - 4, 3);
  drawFinder(c, 3, n - 4);
  if (int centre = versionInfo(version).alignCentre; centre != 0) drawAlignment(c, centre);
  // Reserved before the data is placed; the real bits follow once the mask
  // is known.
  drawFormat(c, 0);
  placeData(c, codewords);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!c.Fixed(x, y) && maskHit(mask, x, y)) c.Set(x, y, !c.At(x, y));
    }
  }
  drawFormat(c, mask);
  return c.Take();
}

int penaltyRuns(const Matrix& m) {
  const int n = m.Size();
  int score = 0;
  for (int line = 0; line < n; ++line) {
    int rowRun = 1, colRun = 1;
    for (int i = 1; i < n; ++i) {
      if (m.At(i, line) == m.At(i - 1, line)) {
        ++rowRun;
      } else {
        score += runScore(rowRun);
        rowRun = 1;
      }
      if (m.At(line, i) == m.At(line, i - 1)) {
        ++colRun;
      } else {
        score += runScore(colRun);
        colRun = 1;
      }
    }
    // A run that reaches the edge has no later change to end it, so it is scored here.
    score += runScore(rowRun) + runScore(colRun);
  }
  return score;
}

int penaltyBlocks(const Matrix& m) {
  int score = 0;
  for (int y = 0; y + 1 < m.Size(); ++y) {
    for (int x = 0; x + 1 < m.Size(); ++x) {
      bool d = m.At(x, y);
      // Squares overlap: a uniform 3 × 3 area holds four and costs 12.
      if (m.At(x + 1, y) == d && m.At(x, y + 1) == d && m.At(x + 1, y + 1) == d) score += 3;
    }
  }
  return score;
}

int penaltyFinderLike(const Matrix& m) {
  const int n = m.Size();
  const int len = int(kFinderThenLight.size());
  int score = 0;
  auto matches = [&](const std::array<bool, 11>& pat, auto at) {
    for (int k = 0; k < len; ++k) {
      if (at(k) != pat[size_t(k)]) return false;
    }
    return true;
  };
  for (int line = 0; line < n; ++line) {
    for (int start = 0; start + len <= n; ++start) {
      auto row = [&](int k) { return m.At(start + k, line); };
      auto col = [&](int k) { return m.At(line, start + k); };
      // A finder shape with four light modules on both sides matches twice and costs 80.
      for (const auto* pat : {&kFinderThenLight, &kLightThenFinder}) {
        if (matches(*pat, row)) score += 40;
        if (matches(*pat, col)) score += 40;
      }
    }
  }
  return score;
}

int penaltyBalance(const Matrix& m) {
  const int n = m.Size();
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) dark += m.At(x, y) ? 1 : 0;
  }
  const int percent = dark * 100 / (n * n);
  // Whole steps of five points count: 46 to 54 percent cost 0, 43 costs 10, since 7 / 5 is 1.
  return std::abs(percent - 50) / 5 * 10;
}

int penalty(const Matrix& m) {
  return penaltyRuns(m) + penaltyBlocks(m) + penaltyFinderLike(m) + penaltyBalance(m);
}

}  // namespace detail

core::Result<Matrix> Encode(std::string_view text) {
  auto version = detail::chooseVersion(text);
  if (!version) {
    const int max = detail::capacity(detail::kMaxVersion, detail::hasHighBytes(text));
    return core::Fail("qr: " + std::to_string(text.size()) + " bytes will not fit in version " +
                      std::to_string(detail::kMaxVersion) + " (max " + std::to_string(max) + ")");
  }
  const std::vector<uint8_t> codewords = detail::finalCodewords(text, *version);
  Matrix best;
  int bestScore = std::numeric_limits<int>::max();
  for (int mask = 0; mask < 8; ++mask) {
    Matrix m = detail::draw(*version, codewords, mask);
    int score = detail::penalty(m);
    // Strictly less, so a tie keeps the lower mask number.
    if (score < bestScore) {
      bestScore = score;
      best = std::move(m);
    }
  }
  return best;
}

}  // namespace vistrel::qr
