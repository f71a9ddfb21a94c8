// Reading printed codes back: half-block text to module rows, rows to a
// PBM image, and the image through zbarimg.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"

namespace vistrel::qr::testing {

using Rows = std::vector<std::vector<bool>>;

// Two module rows per line; nullopt when a line lacks the colours or holds
// anything but the four half-block cells, or the lines differ in width.
inline std::optional<Rows> rowsOfTerminal(std::string_view text) {
  constexpr std::string_view kStart = "\x1b[30;47m", kEnd = "\x1b[0m";
  Rows rows;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.starts_with(kStart) || !line.ends_with(kEnd)) return std::nullopt;
    line = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
    std::vector<bool> upper, lower;
    while (!line.empty()) {
      if (line.starts_with(" ")) {
        upper.push_back(false), lower.push_back(false), line.remove_prefix(1);
      } else if (line.starts_with("\u2588")) {
        upper.push_back(true), lower.push_back(true), line.remove_prefix(3);
      } else if (line.starts_with("\u2580")) {
        upper.push_back(true), lower.push_back(false), line.remove_prefix(3);
      } else if (line.starts_with("\u2584")) {
        upper.push_back(false), lower.push_back(true), line.remove_prefix(3);
      } else {
        return std::nullopt;
      }
    }
    if (!rows.empty() && upper.size() != rows.front().size()) return std::nullopt;
    rows.push_back(std::move(upper));
    rows.push_back(std::move(lower));
  }
  return rows;
}

// What zbarimg reads from the rows drawn at `scale` pixels per module, byte
// for byte; nullopt when it finds no code.
inline std::optional<std::string> zbarDecode(const Rows& rows, int scale = 4) {
  char dir[] = "/tmp/vistrel-qr-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return std::nullopt;
  const std::string image = std::string(dir) + "/code.pbm";
  {
    std::ofstream f(image);
    f << "P1\n" << rows.front().size() * size_t(scale) << " " << rows.size() * size_t(scale) << "\n";
    for (const auto& row : rows) {
      std::string line;
      for (bool dark : row) line.append(size_t(scale), dark ? '1' : '0');
      for (int i = 0; i < scale; ++i) f << line << "\n";
    }
  }
  // -Sbinary keeps the bytes as they are instead of guessing a character set.
  auto [out, status] = vistrel::testing::RunShell("zbarimg --raw -q -Sbinary " + image + " 2>/dev/null");
  std::remove(image.c_str());
  ::rmdir(dir);
  if (status != 0) return std::nullopt;
  return out;
}

inline bool haveProgram(const std::string& name) {
  return vistrel::testing::RunShell("command -v " + name + " >/dev/null 2>&1").second == 0;
}

}  // namespace vistrel::qr::testing
