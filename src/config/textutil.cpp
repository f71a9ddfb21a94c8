/*
 * Converts setting texts to booleans and integers, formats floating-point numbers, and handles
 * slash-separated paths and directory creation. The number parsers check syntax and range
 * themselves and report the two failures separately. Join and Dir both pass their result through
 * Clean, which works on the text alone and does not look at the file system.
 */
#include "config/textutil.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/atomic_file.hpp"

namespace vistrel::config::text {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

core::Error numError(std::string_view fn, std::string_view s, NumError e) {
  return core::Error(std::string(fn) + ": parsing " + core::Quote(s) + ": " +
                     (e == NumError::Range ? "value out of range" : "invalid syntax"));
}

// Checks that each underscore stands between digits, with a base prefix counting as a digit. The
// variable saw holds the kind of the last character: '^' for the start, '0' for a digit, '_' for
// an underscore, '!' for anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0" and "1_"
// fail.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Only these exact spellings count; "yes" or "tRUE" is a syntax error.
core::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(numError("strconv.ParseBool", s, NumError::Syntax));
}

// Decimal only: "010" is 10 here, while ParseIntAnyBase reads it as 8.
core::Result<int> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(numError("strconv.Atoi", s, NumError::Syntax));
  uint64_t v = 0;
  bool range = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(numError("strconv.Atoi", s, NumError::Syntax));
    // After an overflow the digits are no longer added up, but the scan continues, so
    // "99999999999x" is reported as bad syntax and not as out of range.
    if (!range) {
      v = v * 10 + uint64_t(c - '0');
      // One more than the maximum is let through because the smallest int has that magnitude: with
      // a 32-bit int, "-2147483648" is valid. The check after the loop rejects the same digits
      // without the minus sign.
      if (v > uint64_t(std::numeric_limits<int>::max()) + 1) range = true;
    }
  }
  if (range || (!neg && v > uint64_t(std::numeric_limits<int>::max()))) {
    return std::unexpected(numError("strconv.Atoi", s, NumError::Range));
  }
  // Negated in 64 bits, since the magnitude of the smallest int does not fit an int.
  return neg ? int(-int64_t(v)) : int(v);
}

// Reads an optional sign, an optional base prefix and digits, and writes *out only when it returns
// None.
NumError ParseIntAnyBase(std::string_view s0, int64_t min, int64_t max, int64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return NumError::Syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError::Syntax;
  std::string_view unsignedPart = s;
  unsigned base = 10;
  // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal case,
  // where 'x' is no valid digit, and a lone "0" leaves no digits and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters count from 10 upwards, so the comparison with the base below rejects 'g' in
      // hexadecimal and every letter in decimal.
      d = unsigned(lower(c) - 'a' + 10);
    } else {
      return NumError::Syntax;
    }
    if (d >= base) return NumError::Syntax;
    // Tests whether v * base + d would exceed 64 bits before computing it, as unsigned arithmetic
    // would wrap silently.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return NumError::Range;
    v = v * base + d;
  }
  // Checked against the text that still has its prefix, because "0x_1f" is valid only when the
  // prefix counts as a digit.
  if (underscores && !underscoreOK(unsignedPart)) return NumError::Syntax;
  if (neg) {
    // Adding 1 before negating avoids overflow when min is the smallest int64_t. For a min of
    // -2147483648 the largest allowed magnitude is 2147483648. The negation below uses the same
    // trick.
    if (v > uint64_t(-(min + 1)) + 1) return NumError::Range;
    *out = v == 0 ? 0 : -int64_t(v - 1) - 1;
  } else {
    if (v > uint64_t(max)) return NumError::Range;
    *out = int64_t(v);
  }
  return NumError::None;
}

// Takes the shortest digits that read back to the same value and lays them out again. Exponents
// from -4 to 5 give plain notation, so 100000 stays "100000" and 1000000 becomes "1e+06".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // to_chars writes no terminating null, so the length comes from the returned pointer.
  std::string_view sci(buf, size_t(res.ptr - buf));
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += "0";
    return out + std::to_string(a);
  }
  // For 1234.5 the digits are "12345" and exp is 3, so the point goes after four digits. For
  // 0.00012 the digits are "12" and dp is -3, which puts three zeros after "0.".
  int dp = exp + 1;  // digits before the decimal point
  std::string out = sign;
  if (dp <= 0) {
    out += "0." + std::string(size_t(-dp), '0') + digits;
  } else if (size_t(dp) >= digits.size()) {
    out += digits + std::string(size_t(dp) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(dp)) + "." + digits.substr(size_t(dp));
  }
  return out;
}

}  // namespace vistrel::config::text

namespace vistrel::config::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  // dotdot marks the length of output that a later ".." must not remove: the root slash, or
  // leading ".." elements. Thus "a/../../b" becomes "../b", and "/../x" becomes "/x".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && p[i - 1] != '/') --i;
  return Clean(p.substr(0, i));
}

// Empty elements are skipped and add no slash; if all are empty the result is "" and not ".".
std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::optional<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    // A relative XDG_CONFIG_HOME gives no directory at all; HOME is not tried in its place.
    if (xdg[0] != '/') return std::nullopt;
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home) + "/.config";
}

core::Result<void> MkdirAll(const std::string& p, unsigned mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::PathError("mkdir", p, ENOTDIR));
  }
  // Skips trailing slashes and then the last element to find the parent, which must exist before
  // mkdir can succeed. For "a/b/" the recursion gets "a".
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) {
    if (auto r = MkdirAll(p.substr(0, j - 1), mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have created the directory since the first check, so a failed mkdir
    // still succeeds if a directory is there now.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::PathError("mkdir", p, err));
  }
  return {};
}

}  // namespace vistrel::config::path
