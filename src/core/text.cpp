/*
 * Trims, splits and compares text, mostly byte by byte with case folding limited to ASCII, so the
 * locale has no influence. TrimSpace and EqualFoldKey decode UTF-8 instead, one to find Unicode
 * white space at either end, the other to fold keys. The trimming and splitting functions return
 * views into the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/utf8.hpp"

namespace vistrel::core {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

bool unicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// One key character folded for comparison; non-ASCII runes other than the
// two that fold onto ASCII letters stay as they are.
std::pair<int32_t, size_t> foldKeyAt(std::string_view s, size_t i) {
  auto [cp, n] = DecodeRune(s, i);
  // Invalid bytes map below zero, where no code point lies: 0x80 becomes -129 and 0xFF becomes
  // -256.
  if (cp < 0) return {-1 - static_cast<unsigned char>(s[i]), 1};  // keep invalid bytes distinct
  if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
  if (cp == 0x212A) cp = 'k';  // Kelvin sign
  if (cp == 0x017F) cp = 's';  // long s
  return {cp, n};
}

}  // namespace

std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t first = s.find_first_not_of(cutset);
  // Every byte is in cutset; the empty result still points at the end of s.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(cutset) - first + 1);
}

std::string_view TrimLineValue(std::string_view s) {
  size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return s.substr(s.size());
  s.remove_prefix(first);
  // A value of only "\r\n" gets this far. find_last_not_of then returns npos, and npos + 1 wraps
  // to 0, which gives an empty view.
  return s.substr(0, s.find_last_not_of(" \t\r\n") + 1);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = DecodeRune(s, 0);
    if (cp < 0 || !unicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to where the last rune starts. With "a"
    // followed by C2 A0, j goes from 2 to 1 and the two bytes decode as U+00A0.
    size_t j = s.size() - 1;
    while (j > 0 && s.size() - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    auto [cp, n] = DecodeRune(s, j);
    // The rune must end exactly where s does. For "a" followed by a stray 0x80, j reaches 0 but
    // the rune covers one byte of two, so trimming stops.
    if (cp < 0 || j + n != s.size() || !unicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = s.find_first_not_of(kASCIISpace);
  while (i != std::string_view::npos) {
    size_t end = s.find_first_of(kASCIISpace, i);
    out.push_back(s.substr(i, end == std::string_view::npos ? s.npos : end - i));
    i = end == std::string_view::npos ? end : s.find_first_not_of(kASCIISpace, end);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads a.size() bytes of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char x, char y) { return lower(x) == lower(y); });
  return it != hay.end();
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

bool EqualFoldKey(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // The lengths are not compared up front, since folded keys may differ in size: the Kelvin sign
  // takes three bytes and matches a one-byte 'k'. Hence i and j advance separately.
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = foldKeyAt(a, i);
    auto [cb, nb] = foldKeyAt(b, j);
    if (ca != cb) return false;
    i += na, j += nb;
  }
  // If either key has bytes left, the other is only a prefix of it.
  return i == a.size() && j == b.size();
}

}  // namespace vistrel::core
