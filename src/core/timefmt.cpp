/*
 * Converts time points to RFC 3339 text and back, and to local dates and Unix milliseconds. The
 * public formatters choose a fraction style and a zone and leave the work to format, which uses
 * split to get whole seconds for the C calendar functions and a non-negative remainder.
 * ParseRFC3339 checks the fixed positions first, then the optional fraction and the zone, and
 * computes the result with chrono's calendar, so the host's time zone plays no part in parsing.
 */
#include "core/timefmt.hpp"

#include <cstdio>
#include <ctime>

namespace vistrel::core {

namespace {

// Millis writes three digits even when they are zeros; Trimmed writes no fraction at all for a
// whole second.
enum class Frac { None, Millis, Trimmed };

struct Split {
  std::time_t secs;
  int64_t nanos;  // 0..999999999
};

Split split(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 must borrow a second: -1 ns gives s = 0
  // and r = -1, corrected to s = -1 and r = 999999999.
  if (r < 0) {
    r += 1000000000;
    s -= 1;
  }
  return {static_cast<std::time_t>(s), r};
}

// Fills the buffer from the right, padding with zeros: 5 at width 2 gives "05". Digits beyond
// width are dropped, v must not be negative and width must not exceed 16.
void putDigits(std::string& out, long v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = char('0' + v % 10);
    v /= 10;
  }
  out.append(buf, size_t(width));
}

// Formats without printf: API answers write two of these per camera.
std::string format(SystemTime t, Frac frac, bool utc) {
  Split sp = split(t);
  std::tm tm{};
  if (utc) {
    gmtime_r(&sp.secs, &tm);
  } else {
    localtime_r(&sp.secs, &tm);
  }
  std::string out;
  // The longest usual form, nine fraction digits and a numeric offset, takes 35 characters.
  out.reserve(36);
  putDigits(out, tm.tm_year + 1900, 4);
  out.push_back('-');
  putDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  putDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  putDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  putDigits(out, tm.tm_min, 2);
  out.push_back(':');
  putDigits(out, tm.tm_sec, 2);
  if (frac == Frac::Millis) {
    out.push_back('.');
    // Truncates rather than rounds, so 999999999 ns gives ".999" and never carries into the
    // seconds.
    putDigits(out, long(sp.nanos / 1000000), 3);
  } else if (frac == Frac::Trimmed && sp.nanos != 0) {
    long nanos = long(sp.nanos);
    int width = 9;
    // Each zero removed also narrows the width, which keeps leading zeros right: 120000000 becomes
    // 12 at width 2, ".12", and 1000000 becomes 1 at width 3, ".001". The test for nonzero nanos
    // above is what lets this loop end.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    putDigits(out, nanos, width);
  }
  long off = utc ? 0 : tm.tm_gmtoff;
  // A local zone whose offset is zero is written as "Z" too.
  if (off == 0) {
    out.push_back('Z');
  } else {
    out.push_back(off < 0 ? '-' : '+');
    // putDigits needs a non-negative value, so the sign goes out first: -12600 seconds gives
    // "-03:30".
    if (off < 0) off = -off;
    putDigits(out, off / 3600, 2);
    out.push_back(':');
    putDigits(out, (off / 60) % 60, 2);
  }
  return out;
}

// Reads exactly n decimal digits at pos; out is left alone on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(SystemTime t) {
  return format(t, Frac::Trimmed, false);
}
std::string FormatRFC3339Millis(SystemTime t) {
  return format(t, Frac::Millis, false);
}
std::string FormatRFC3339(SystemTime t) {
  return format(t, Frac::None, false);
}
std::string FormatRFC3339NanoUTC(SystemTime t) {
  return format(t, Frac::Trimmed, true);
}
std::string FormatRFC3339UTC(SystemTime t) {
  return format(t, Frac::None, true);
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + Quote(s) + ": not RFC 3339"); };
  int Y, M, D, h, m, sec;
  // The size test comes before any indexing. The date and time take 19 characters and the zone at
  // least one more, hence 20.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is accepted for leap seconds and lands on the next minute: 23:59:60 becomes 00:00:00
  // of the following day.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 100000000 ns, so ".12" adds up to 120000000. After nine
    // digits scale is 0, and further digits are accepted without effect.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(Y), std::chrono::month(unsigned(M)), std::chrono::day(unsigned(D))};
  // The range check above lets 30 February through; this one refuses it.
  if (!ymd.ok()) return bad();
  auto days = std::chrono::sys_days(ymd);
  // Subtracting the offset turns the written time into UTC: 03:04:05+01:00 becomes 02:04:05.
  auto tp = std::chrono::time_point_cast<std::chrono::nanoseconds>(days) + std::chrono::hours(h) +
            std::chrono::minutes(m) + std::chrono::seconds(sec) - std::chrono::seconds(off) +
            std::chrono::nanoseconds(nanos);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(tp.time_since_epoch()));
}

std::string LocalDate(SystemTime t) {
  Split sp = split(t);
  std::tm tm{};
  localtime_r(&sp.secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int64_t UnixMillis(SystemTime t) {
  // The cast truncates toward zero, so a time 1.5 ms before 1970 gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemTime FromUnixMillis(int64_t ms) {
  return SystemTime(std::chrono::milliseconds(ms));
}

}  // namespace vistrel::core
