/*
 * Converts between durations and text such as "1h30m" or "1.5ms", counting in nanoseconds. Parsing
 * adds up number and unit pairs in an unsigned total and applies the sign at the end; formatting
 * takes the magnitude, picks a unit by size and puts the sign back in front. Both work unsigned
 * because the most negative duration, -2^63 ns, has no positive counterpart in int64_t.
 */
#include "core/duration.hpp"

#include <cstdint>
#include <limits>

namespace vistrel::core {

namespace {

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                             // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000ULL}, {"m", 60ULL * 1000000000ULL}, {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit; a sign may precede it, so "-0" passes as well.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::unexpected(invalid(orig));

  // One more than the largest int64_t, because a negative duration may reach 2^63.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying; the flag stays set, so a wrapped v is not used.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) overflow = true;
    }
    if (overflow) return std::unexpected(invalid(orig));
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool fracOverflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (fracOverflow) continue;
        // Leaves room for one more digit without wrapping. Digits past this point are consumed but
        // ignored.
        if (f > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          fracOverflow = true;
          continue;
        }
        f = f * 10 + uint64_t(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" parse, ".s" does not.
    if (!pre && !post) return std::unexpected(invalid(orig));
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(Error("time: missing unit in duration " + Quote(orig)));
    // The unit runs up to the next digit or point, so "1h30m" gives "h" and leaves "30m" for the
    // next round.
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == unitText) unit = &cand;
    }
    if (unit == nullptr) {
      return std::unexpected(Error("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)));
    }
    // For hours the limit is 2562047; "2562048h" is rejected before the product can wrap.
    if (v > kMax / unit->ns) return std::unexpected(invalid(orig));
    v *= unit->ns;
    if (f > 0) {
      // "1.5h" has f = 5 and scale = 10, which adds 1.8e12 ns to 3.6e12. Parts below a nanosecond
      // are cut off: "1.5ns" is 1 ns.
      v += uint64_t(double(f) * (double(unit->ns) / scale));
      if (v > kMax) return std::unexpected(invalid(orig));
    }
    total += v;
    if (total > kMax) return std::unexpected(invalid(orig));
  }
  // Negates without overflow: a total of 2^63 gives the int64_t minimum, and 0 wraps and comes
  // back to 0.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return std::unexpected(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    // Takes digits from the right and starts keeping them at the first non-zero one: 1050 with
    // prec 3 gives "1.05", 2000 gives "2".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned subtraction gives the right magnitude even for the int64_t minimum.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = fracText(u, 3) + "\xC2\xB5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secsFrac = u % 1000000000ULL;
    uint64_t secs = u / 1000000000ULL;
    // Seconds and fraction are joined into nanoseconds for fracText: 90.5 s gives "30.5s" here and
    // "1m30.5s" in the end. Smaller units stay once a larger one appears, so an hour is "1h0m0s".
    std::string sec = fracText(secs % 60 * 1000000000ULL + secsFrac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      sec = std::to_string(mins % 60) + "m" + sec;
      uint64_t hours = mins / 60;
      if (hours > 0) sec = std::to_string(hours) + "h" + sec;
    }
    out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace vistrel::core
