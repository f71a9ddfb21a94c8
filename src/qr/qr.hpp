// QR codes for the console: byte mode at error correction level M,
// versions 1 to 6, drawn with half blocks so that one text line holds two
// module rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vistrel::qr {

// A square of modules, row by row, true for dark.
class Matrix {
 public:
  Matrix() = default;
  explicit Matrix(int size) : size_(size), modules_(size_t(size) * size_t(size), 0) {}

  // Modules per side: 4 × version + 17 for an encoded symbol.
  int Size() const { return size_; }
  // x is the column, y the row.
  bool At(int x, int y) const { return modules_[index(x, y)] != 0; }
  void Set(int x, int y, bool dark) { modules_[index(x, y)] = dark ? 1 : 0; }

  bool operator==(const Matrix&) const = default;

 private:
  size_t index(int x, int y) const { return size_t(y) * size_t(size_) + size_t(x); }

  int size_ = 0;
  std::vector<uint8_t> modules_;
};

// The smallest symbol that holds text, with the mask of lowest penalty; an
// error when text is too long for version 6.
core::Result<Matrix> Encode(std::string_view text);

// The symbol with a quiet zone of 4 modules, black on white, ready to print.
std::string Terminal(const Matrix& m);

// Every byte but A-Z, a-z, 0-9 and "-._~" as %XX.
std::string escapeURI(std::string_view text);

// The configuration file's token, trimmed; "" on any read or parse problem.
std::string tokenFromFile(const std::string& configPath);

}  // namespace vistrel::qr
