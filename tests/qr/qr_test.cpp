/*
 * Checks the QR encoder from both ends: its inner steps against hand-worked scores and
 * libqrencode's symbols, and its printed output by reading it back. Small builders turn strings of
 * 0 and 1, counts or seeds into matrices and texts, so a failing case can be repeated exactly.
 * Printed codes go from Encode through Terminal to rowsOfTerminal, and then to a comparison with
 * the matrix or to zbarimg. The tests for escapeURI and tokenFromFile stand apart from the
 * encoder. The tests that need qrencode or zbarimg fail when the program is missing; they do not
 * skip.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "qr/decode.hpp"
#include "qr/encoder.hpp"
#include "qr/qr.hpp"

namespace vistrel::qr {
namespace {

using testing::haveProgram;
using testing::rowsOfTerminal;
using testing::zbarDecode;

// n bytes of a URL-like text, the first byte é (0xE9) when high.
std::string textOf(size_t n, bool high = false) {
  std::string s;
  // The pattern is 23 characters long and starts again after that, so byte 24 is another v. It is
  // plain ASCII, which leaves the length as the only thing that decides the version.
  for (size_t i = 0; s.size() < n; ++i) s += "vistrel://setup?v=1&b=x"[i % 23];
  // The byte is replaced, not added, so the length stays n. An empty text has no byte to replace
  // and stays empty.
  if (high && n > 0) s[0] = '\xe9';
  return s;
}

// Bytes from a fixed generator, 1 to 255 (high ones included) or ASCII.
std::string noiseOf(size_t n, uint32_t seed, bool ascii) {
  std::string s;
  while (s.size() < n) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same text on every platform. The
    // byte is taken from the top because the low bits of such a generator repeat after short
    // periods.
    seed = seed * 1664525u + 1013904223u;
    uint8_t b = uint8_t(seed >> 24);
    // Maps onto the printable range 0x20 to 0x7E: 94 gives 0x7E and 95 starts again at 0x20.
    if (ascii) b = uint8_t(0x20 + b % 95);
    // A zero is dropped and the loop draws again, so the text still reaches n bytes.
    if (b != 0) s += char(b);
  }
  return s;
}

// Rows run downwards and characters to the right, with '1' for dark. The side comes from the
// number of rows alone, so each row must have that many characters.
Matrix matrixOf(const std::vector<std::string>& rows) {
  Matrix m(int(rows.size()));
  for (size_t y = 0; y < rows.size(); ++y) {
    for (size_t x = 0; x < rows[y].size(); ++x) m.Set(int(x), int(y), rows[y][x] == '1');
  }
  return m;
}

// Turns rows into columns, so that one case written as a row can test the scan in both directions.
Matrix transposed(const Matrix& m) {
  Matrix t(m.Size());
  for (int y = 0; y < m.Size(); ++y) {
    for (int x = 0; x < m.Size(); ++x) t.Set(y, x, m.At(x, y));
  }
  return t;
}

// A blank square with one row given.
Matrix blankWithRow(const std::string& row) {
  std::vector<std::string> rows(row.size(), std::string(row.size(), '0'));
  // With the row in the middle, each column holds at most one dark module. No column can then form
  // a finder pattern, and the score comes from the row alone.
  rows[row.size() / 2] = row;
  return matrixOf(rows);
}

// A side × side square whose first `dark` modules, row by row, are dark.
Matrix withDark(int side, int dark) {
  Matrix m(side);
  // Fills from the top left: 46 dark modules at side 10 are four full rows and six modules of the
  // fifth. dark must not exceed side times side.
  for (int i = 0; i < dark; ++i) m.Set(i % side, i / side, true);
  return m;
}

// The mask number in the first copy of the format bits.
int maskOf(const Matrix& m) {
  for (int mask = 0; mask < 8; ++mask) {
    const uint16_t bits = detail::formatBits(mask);
    bool same = true;
    // Bits 0 to 5 run down column 8 from the top. Bits 6 to 8 turn the corner and step over row 6
    // and column 6, which hold the timing patterns.
    for (int i = 0; i <= 5; ++i) same = same && m.At(8, i) == (((bits >> i) & 1) != 0);
    same = same && m.At(8, 7) == (((bits >> 6) & 1) != 0) && m.At(8, 8) == (((bits >> 7) & 1) != 0) &&
           m.At(7, 8) == (((bits >> 8) & 1) != 0);
    // Bits 9 to 14 run left along row 8, from x = 5 to x = 0.
    for (int i = 9; i < 15; ++i) same = same && m.At(14 - i, 8) == (((bits >> i) & 1) != 0);
    if (same) return mask;
  }
  return -1;
}

// No two neighbours in a row or column are alike, so it has neither runs nor blocks of one colour
// and must score 0 for both.
Matrix checkerboard(int side) {
  Matrix m(side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) m.Set(x, y, (x + y) % 2 == 0);
  }
  return m;
}

// The lengths come in pairs around each limit, the last that fits a version and the first that
// needs the next: 14 bytes stay in version 1 and 15 move to version 2.
TEST(QrEncode, ChoosesTheSmallestVersionThatHolds) {
  struct Case {
    size_t len;
    bool high;
    int version;  // 0: does not fit
  };
  const Case cases[] = {
      {0, false, 1},
      {14, false, 1},
      {15, false, 2},
      {26, false, 2},
      {27, false, 3},
      {42, false, 3},
      {43, false, 4},
      {62, false, 4},
      {63, false, 5},
      {84, false, 5},
      {85, false, 6},
      {106, false, 6},
      {107, false, 0},
      // One byte of 128 or more costs two bytes in every version.
      {12, true, 1},
      {13, true, 2},
      {24, true, 2},
      {25, true, 3},
      {40, true, 3},
      {41, true, 4},
      {60, true, 4},
      {61, true, 5},
      {82, true, 5},
      {83, true, 6},
      {104, true, 6},
      {105, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + (c.high ? " bytes, one high" : " bytes"));
    auto m = Encode(textOf(c.len, c.high));
    if (c.version == 0) {
      ASSERT_FALSE(m);
      // The message gives the text's own length and the limit for its kind of content, so a high
      // byte lowers the stated maximum by two as well.
      EXPECT_EQ(m.error().Text(), "qr: " + std::to_string(c.len) + " bytes will not fit in version 6 (max " +
                                      (c.high ? "104" : "106") + ")");
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Size(), 4 * c.version + 17);
  }
}

// libqrencode is an independent encoder: at the same version, one of our
// eight masked symbols must be its symbol module for module. That checks
// the bit stream, Reed-Solomon, interleaving, placement, every mask it
// picks and the format bits; only the choice of mask is ours.
TEST(QrEncode, SymbolsMatchLibqrencodeAtItsMask) {
  ASSERT_TRUE(haveProgram("qrencode")) << "qrencode is missing: scripts/install-deps.sh installs it";
  char dir[] = "/tmp/vistrel-qr-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string input = std::string(dir) + "/in";

  std::vector<std::string> texts;
  for (size_t len : {1, 7, 14, 15, 20, 26, 27, 35, 42, 43, 50, 62, 63, 70, 84, 85, 95, 106}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) texts.push_back(noiseOf(len, seed * 7919 + uint32_t(len), true));
  }
  // These texts hold high bytes, so the lengths follow the lower limits and end at 104. Many high
  // bytes cost no more than one does, or the longest texts would find no version.
  for (size_t len : {3, 12, 13, 24, 25, 40, 41, 60, 61, 82, 83, 104}) {
    for (uint32_t seed = 1; seed <= 3; ++seed) texts.push_back(noiseOf(len, seed * 104729 + uint32_t(len), false));
  }

  std::set<int> masksSeen;
  int differentChoice = 0;
  for (const auto& text : texts) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    auto version = detail::chooseVersion(text);
    ASSERT_TRUE(version);
    std::ofstream(input, std::ios::binary) << text;
    // The text goes through a file, so no byte of it needs quoting for the shell. Byte mode, level
    // M, no margin and our own version are all fixed, which leaves the mask as the only free
    // choice.
    auto [ascii, status] = vistrel::testing::RunShell("qrencode -8 -l M -m 0 -t ASCII -v " + std::to_string(*version) +
                                                      " -r " + input + " -o -");
    ASSERT_EQ(status, 0);
    std::vector<std::string> rows;
    for (size_t pos = 0; pos < ascii.size();) {
      size_t nl = ascii.find('\n', pos);
      std::string line = ascii.substr(pos, nl - pos), row;
      // qrencode prints each module two characters wide, so reading every second one is enough:
      // "##  ##" becomes 101.
      for (size_t i = 0; i + 1 < line.size(); i += 2) row += line[i] == '#' ? '1' : '0';
      rows.push_back(row);
      pos = nl + 1;
    }
    const Matrix reference = matrixOf(rows);
    ASSERT_EQ(reference.Size(), 4 * *version + 17);

    // The codewords do not depend on the mask, so they are computed once and drawn with each mask
    // until one equals the reference.
    const auto codewords = detail::finalCodewords(text, *version);
    int found = -1;
    for (int mask = 0; mask < 8 && found < 0; ++mask) {
      if (detail::draw(*version, codewords, mask) == reference) found = mask;
    }
    EXPECT_GE(found, 0) << "no mask gives libqrencode's symbol";
    masksSeen.insert(found);

    // libqrencode scores masks by rules of its own; where it chose another
    // mask, ours must rank lower by ours (or tie with a lower number).
    auto encoded = Encode(text);
    ASSERT_TRUE(encoded);
    if (*encoded != reference && found >= 0) {
      const int ours = detail::penalty(*encoded), theirs = detail::penalty(reference);
      EXPECT_TRUE(ours < theirs || (ours == theirs && maskOf(*encoded) < found))
          << "ours " << ours << " with mask " << maskOf(*encoded) << ", theirs " << theirs << " with mask " << found;
      ++differentChoice;
    }
  }
  // The seeds are fixed, so this count only moves when the texts, the encoder or libqrencode
  // change.
  EXPECT_EQ(masksSeen.size(), 8u) << "the texts no longer reach every mask";
  std::printf("libqrencode chose another mask for %d of %zu texts\n", differentChoice, texts.size());
  // The file has to go first, since rmdir removes only an empty directory.
  std::remove(input.c_str());
  ::rmdir(dir);
}

// A run of n modules of one colour, light or dark, scores n - 2 once n is at least 5: 5 gives 3, 6
// gives 4 and 7 gives 5.
TEST(QrPenalty, RunsScoreThreeFromFiveAndOneMoreEach) {
  EXPECT_EQ(detail::penaltyRuns(Matrix(5)), 30);  // five rows and five columns of 5
  EXPECT_EQ(detail::penaltyRuns(checkerboard(9)), 0);
  // Row 0 dark: 7 rows of 7 (5 each) and 7 columns of 6 after one dark (4 each).
  EXPECT_EQ(
      detail::penaltyRuns(matrixOf({"1111111", "0000000", "0000000", "0000000", "0000000", "0000000", "0000000"})), 63);
}

// Squares may overlap. A plain 3 × 3 matrix holds four of them at 3 points each, which makes 12;
// in the last case only the top left square is of one colour.
TEST(QrPenalty, BlocksScoreEachSquareOfFour) {
  EXPECT_EQ(detail::penaltyBlocks(Matrix(3)), 12);
  EXPECT_EQ(detail::penaltyBlocks(checkerboard(6)), 0);
  EXPECT_EQ(detail::penaltyBlocks(matrixOf({"110", "110", "001"})), 3 + 0 + 0 + 0);
}

TEST(QrPenalty, FinderLikePatternsCountEachSideWithinTheMatrix) {
  struct Case {
    std::string row;
    int score;
  };
  const Case cases[] = {
      {"10111010000", 40},
      {"00001011101", 40},
      // Light on both sides is two occurrences.
      {"000010111010000", 80},
      // The edge of the matrix is not light.
      {"101110100", 0},
      {"001011101", 0},
      // Only the 1:1:3:1:1 pattern at one module a step counts.
      {"1100111111001100000000", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    Matrix m = blankWithRow(c.row);
    // The pattern is 1011101 with four light modules before or after it, at 40 points for each
    // such side. The cases at the edge have only two, and the modules beyond the matrix do not
    // make up the rest.
    EXPECT_EQ(detail::penaltyFinderLike(m), c.score);
    EXPECT_EQ(detail::penaltyFinderLike(transposed(m)), c.score);
  }
}

// Each full 5 points of distance from 50 % cost 10: 46 % is 4 away and costs nothing, 45 % costs
// 10, 60 % costs 20 and 0 % costs 100.
TEST(QrPenalty, BalanceUsesTheDarkShareRoundedDown) {
  struct Case {
    int side, dark, score;
  };
  const Case cases[] = {
      {10, 50, 0},   {10, 46, 0},  {10, 45, 10}, {10, 54, 0},
      {10, 55, 10},  {10, 60, 20}, {10, 0, 100}, {21, 241, 0},  // 54.6 %: 54, not 55
      {21, 200, 10},                                            // 45.4 %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dark) + " of " + std::to_string(c.side * c.side));
    EXPECT_EQ(detail::penaltyBalance(withDark(c.side, c.dark)), c.score);
  }
}

TEST(QrTerminal, HalfBlocksWithAQuietZone) {
  const std::string lineStart = "\x1b[30;47m", lineEnd = "\x1b[0m\n";
  const std::string blank = lineStart + std::string(10, ' ') + lineEnd;
  // Four light modules surround the code, so a side of 2 becomes 10 columns and 10 rows, printed
  // as 5 lines. Only the middle line shows the code: its first column is dark above light, its
  // second light above dark.
  EXPECT_EQ(Terminal(matrixOf({"10", "01"})),
            blank + blank + lineStart + "    \u2580\u2584    " + lineEnd + blank + blank);
  EXPECT_EQ(Terminal(matrixOf({"11", "00"})),
            blank + blank + lineStart + "    \u2580\u2580    " + lineEnd + blank + blank);
  EXPECT_EQ(Terminal(matrixOf({"11", "11"})),
            blank + blank + lineStart + "    \u2588\u2588    " + lineEnd + blank + blank);

  // These lengths give the smallest and the largest symbol, with sides of 21 and 41.
  for (size_t len : {14, 106}) {
    auto m = Encode(textOf(len));
    ASSERT_TRUE(m);
    const int side = m->Size() + 8;
    const std::string text = Terminal(*m);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), (side + 1) / 2);
    auto rows = rowsOfTerminal(text);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), size_t(side + 1));
    // A symbol's side is always odd, so the last line has a lower half to spare: side 21 becomes
    // 29 with the quiet zone, 15 lines and 30 rows. The loop includes that extra row, which must
    // be light.
    for (int y = 0; y <= side; ++y) {
      ASSERT_EQ((*rows)[size_t(y)].size(), size_t(side));
      for (int x = 0; x < side; ++x) {
        const int mx = x - 4, my = y - 4;
        const bool inside = mx >= 0 && my >= 0 && mx < m->Size() && my < m->Size();
        ASSERT_EQ((*rows)[size_t(y)][size_t(x)], inside && m->At(mx, my)) << "at " << x << "," << y;
      }
    }
  }
}

TEST(QrTerminal, PrintedCodesDecodeToTheExactBytes) {
  ASSERT_TRUE(haveProgram("zbarimg")) << "zbarimg is missing: scripts/install-deps.sh installs zbar-tools";
  std::vector<std::string> texts;
  for (size_t len : {1, 14, 15, 26, 27, 42, 43, 62, 63, 84, 85, 106})
    texts.push_back(noiseOf(len, uint32_t(len), true));
  // A setup link of realistic size: 104 bytes, just under the 106 that version 6 takes.
  texts.push_back("vistrel://setup?v=1&b=http%3A%2F%2F192.168.1.5%3A8088&t=" + std::string(48, 'a'));
  texts.push_back("caf\xc3\xa9 \xe2\x86\x92 relay");  // UTF-8
  for (size_t len : {12, 13, 60, 104}) texts.push_back(noiseOf(len, uint32_t(len) * 31, false));
  for (const auto& text : texts) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    auto m = Encode(text);
    ASSERT_TRUE(m);
    // Going through the printed text keeps the quiet zone in the rows, so zbarimg gets the light
    // margin a reader needs.
    auto rows = rowsOfTerminal(Terminal(*m));
    ASSERT_TRUE(rows);
    EXPECT_EQ(zbarDecode(*rows), text);
  }
}

// Escaping works on bytes, not characters: é becomes %C3%A9, and a lone 0xFF is escaped too. Hex
// digits are upper case and a space is %20, not a plus sign.
TEST(QrEscapeURI, EscapesAllButUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b/c", "a%2Bb%2Fc"},
      {"http://[::1]:8088", "http%3A%2F%2F%5B%3A%3A1%5D%3A8088"},
      {" %=&?#", "%20%25%3D%26%3F%23"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeURI(in), want) << in;
}

// The key is matched without regard to case and the last match wins. A value that is no string,
// broken JSON or a top level that is no object gives an empty result instead of an error.
TEST(QrTokenFromFile, ReadsTheTrimmedTokenOrNothing) {
  char dir[] = "/tmp/vistrel-qr-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/relay.json";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"token": "  abc+/= \n"})", "abc+/="},
      {R"({"apiAddr": ":9000", "TOKEN": "upper"})", "upper"},
      {R"({"//token": "comment", "token": "real"})", "real"},
      {R"({"token": "first", "Token": "last"})", "last"},
      {R"({"apiAddr": ":9000"})", ""},
      {R"({"token": 42})", ""},
      {R"({"token": "abc")", ""},
      {R"(["token"])", ""},
      {"", ""},
  };
  for (const auto& [file, want] : cases) {
    // Opening the path again truncates it, and the temporary closes it before tokenFromFile reads,
    // so each case sees only its own text.
    std::ofstream(path) << file;
    EXPECT_EQ(tokenFromFile(path), want) << file;
  }
  std::remove(path.c_str());
  EXPECT_EQ(tokenFromFile(path), "") << "missing file";
  ::rmdir(dir);
}

}  // namespace
}  // namespace vistrel::qr
