/*
 * Renders a symbol as terminal text, joining two module rows into one line of half blocks.
 */
#include "qr/qr.hpp"

namespace vistrel::qr {

namespace {

constexpr int kQuietZone = 4;
constexpr std::string_view kLineStart = "\x1b[30;47m";  // black on white
constexpr std::string_view kLineEnd = "\x1b[0m\n";
constexpr std::string_view kBoth = "\u2588";
constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";

}  // namespace

std::string Terminal(const Matrix& m) {
  const int n = m.Size();
  const int side = n + 2 * kQuietZone;
  // Coordinates off the symbol count as light. That draws the quiet zone and also the missing
  // lower row of the last line: with n = 21, side is 29 and the 15th line has one row.
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < n && y < n && m.At(x, y);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    out += kLineStart;
    for (int x = 0; x < side; ++x) {
      const bool upper = dark(x, y), lower = dark(x, y + 1);
      if (upper && lower) {
        out += kBoth;
      } else if (upper) {
        out += kUpper;
      } else if (lower) {
        out += kLower;
      } else {
        out += ' ';
      }
    }
    out += kLineEnd;
  }
  return out;
}

}  // namespace vistrel::qr
