/*
 * Builds and parses the names that recordings carry on disk, so that a start time in milliseconds
 * becomes a path and can be read back from a file's name. The builders take their input unchecked,
 * while the parsers accept a name only if all of it matches.
 */
#include "record/layout.hpp"

#include <ctime>

namespace vistrel::record {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads 1 to maxDigits decimal digits from the front of s.
std::optional<int64_t> takeNumber(std::string_view& s, size_t maxDigits) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && isDigit(s[n])) {
    // Too many digits fail the read instead of ending it early. The callers' limits of 15 and 10
    // keep v well inside int64_t.
    if (++n > maxDigits) return std::nullopt;
    v = v * 10 + (s[n - 1] - '0');
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

}  // namespace

bool ValidCameraID(std::string_view id) {
  // A letter or digit must come first, which rules out "." and "..".
  if (id.empty() || id.size() > 64 || !isAlnum(id[0])) return false;
  for (char c : id) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string DayName(int64_t startMs) {
  // The day is that of the start, so a file running past midnight stays under the day it began.
  std::time_t t = std::time_t(startMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string SegmentPath(std::string_view dir, std::string_view camera, int64_t startMs) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(camera).append("/").append(DayName(startMs)).append("/").append(OpenName(startMs));
  return p;
}

std::string OpenName(int64_t startMs) {
  return std::to_string(startMs) + ".part.mp4";
}
std::string FinishedName(int64_t startMs, int64_t durMs) {
  return std::to_string(startMs) + "_" + std::to_string(durMs) + ".mp4";
}
std::string ZonesName(int64_t startMs) {
  return std::to_string(startMs) + ".zones.json";
}
std::string DetectionsName(int64_t startMs) {
  return std::to_string(startMs) + ".det.jsonl";
}

std::optional<FinishedFileName> ParseFinishedName(std::string_view name) {
  auto start = takeNumber(name, 15);
  if (!start || !name.starts_with('_')) return std::nullopt;
  name.remove_prefix(1);
  auto dur = takeNumber(name, 10);
  // What remains must be exactly the suffix: "5000_120.mp4" gives 5000 and 120, "5000_120.mp4x"
  // nothing.
  if (!dur || name != ".mp4") return std::nullopt;
  return FinishedFileName{*start, *dur};
}

std::optional<int64_t> ParseOpenName(std::string_view name) {
  auto start = takeNumber(name, 15);
  if (!start || name != ".part.mp4") return std::nullopt;
  return start;
}

}  // namespace vistrel::record
