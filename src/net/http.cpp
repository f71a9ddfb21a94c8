/*
 * Implements the parts of the HTTP vocabulary that need no connection: header lookup and editing,
 * target and query parsing, small reply helpers and HTTP dates. A target goes through
 * detail::ParseTarget, which splits it, decodes the path with Unescape and re-encodes it with
 * EscapePath to learn whether the sent spelling must be kept. The query stays undecoded until
 * QueryPairs splits it on demand. WriteError ends in Reply, which sets the header before the
 * status and the status before the body. ParseHTTPDate tries three layouts with the Scan cursor
 * and leaves the range checks to makeTime.
 */
#include "net/http.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "net/http_internal.hpp"

namespace vistrel::net {

namespace {

// Go's shouldEscape for paths: unreserved bytes and "$&+,/:;=@" stay.
bool pathByteStays(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is not listed, so a literal percent sign in a decoded path is written as "%25" and cannot
  // be taken for the start of an escape.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

}  // namespace

// ---- Headers ----

std::optional<std::string_view> Headers::Find(std::string_view name) const {
  // The view returned points into the stored string, so it holds only until the header list is
  // next changed.
  for (const auto& [k, v] : fields_) {
    if (core::EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// An absent field and one with an empty value look the same here; Find tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (core::EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// The new field goes to the end of the list, not to the old one's place. The value must not be a
// view of a field being replaced, since Del destroys that string before Add copies it.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a usual request's or answer's fields at once.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFold(f.first, name); });
}

// ---- Request ----

std::vector<std::pair<std::string, std::string>> Request::QueryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Pairs are cut out before decoding, so an escaped "%26" or "%3B" stays part of a key or
    // value: "a=1%262&b" gives ("a", "1&2") and ("b", "").
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A semicolon is no separator any more; such pairs are dropped, as Go does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates: "a=b=c" is the key "a" with the value "b=c".
    size_t eq = pair.find('=');
    auto key = detail::Unescape(pair.substr(0, eq), true);
    auto value = detail::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Parses the whole query again on each call; a handler that needs many parameters does better with
// one call of QueryPairs.
std::string Request::Query(std::string_view name) const {
  for (auto& [k, v] : QueryPairs()) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : QueryPairs()) {
    if (k == name) out.push_back(std::move(v));
  }
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  for (auto& [k, v] : QueryPairs()) {
    if (k == name) return true;
  }
  return false;
}

core::Result<void> Request::SetTarget(std::string_view newTarget) {
  // Parsing into a fresh Request leaves this one untouched on failure, and clears an old rawQuery
  // or rawPath that the new target does not have.
  Request parsed;
  if (auto r = detail::ParseTarget(newTarget, parsed); !r) return r;
  target = std::string(newTarget);
  path = std::move(parsed.path);
  rawPath = std::move(parsed.rawPath);
  rawQuery = std::move(parsed.rawQuery);
  // An origin-form target such as "/a" names no host, so the one already known is kept.
  if (!parsed.host.empty()) host = std::move(parsed.host);
  return {};
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return {};
}

asio::awaitable<core::Result<std::string>> Request::ReadBody(size_t limit) {
  // The first outcome is kept, errors included, and the source is not asked twice. The limit of a
  // later call therefore has no effect.
  if (bodyResult_) co_return *bodyResult_;
  if (!body_) {
    bodyResult_ = std::string();
    co_return *bodyResult_;
  }
  auto r = co_await body_->ReadAll(limit);
  bodyResult_ = r;
  co_return r;
}

// ---- ResponseWriter and helpers ----

asio::awaitable<core::Result<void>> ResponseWriter::Reply(int status, std::string_view contentType,
                                                          std::string_view body) {
  // An empty contentType leaves whatever the handler set before. This comes ahead of WriteHeader
  // and Write because header changes no longer count once the header has been sent.
  if (!contentType.empty()) Header().Set("Content-Type", contentType);
  WriteHeader(status);
  co_return co_await Write(body);
}

asio::awaitable<core::Result<void>> WriteError(ResponseWriter& w, int status, std::string_view text) {
  // A length declared for the intended body would not fit the error text, and Write would fail
  // with ErrContentLength if the text were longer.
  w.Header().Del("Content-Length");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The copy lives in this coroutine's frame, so the view given to Reply stays valid while the
  // write is suspended.
  std::string body(text);
  body += '\n';
  co_return co_await w.Reply(status, "text/plain; charset=utf-8", body);
}

Handler Chain(Handler h, std::vector<Middleware> layers) {
  // Wrapping from the last layer to the first makes the first one outermost: {A, B} gives A(B(h)).
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// ---- Dates ----

namespace {

// Sunday comes first to match weekday::c_encoding(), which FormatHTTPDate uses as the index.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text.
struct Scan {
  std::string_view s;
  // Once false it stays false, so ParseHTTPDate can run through a whole layout and test the
  // outcome once at the end.
  bool ok = true;
  bool lit(std::string_view t) {
    if (!ok || s.substr(0, t.size()) != t) return ok = false;
    s.remove_prefix(t.size());
    return true;
  }
  int num(size_t digits, bool allowSpacePad = false) {
    // A failure returns 0, which is also a valid number; only ok tells the two apart.
    if (!ok || s.size() < digits) return ok = false;
    int v = 0;
    for (size_t i = 0; i < digits; ++i) {
      char c = s[i];
      // Lets asctime's padded day through: " 2" is read as 2, while two spaces still fail at the
      // second one.
      if (c == ' ' && allowSpacePad && i == 0) continue;
      if (c < '0' || c > '9') return ok = false;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(digits);
    return v;
  }
  int month() {
    // Gives 0 for January to 11 for December; makeTime adds the 1 that std::chrono::month expects.
    for (int i = 0; i < 12; ++i) {
      if (s.substr(0, 3) == kMonths[size_t(i)]) {
        s.remove_prefix(3);
        return i;
      }
    }
    ok = false;
    return 0;
  }
  template <size_t N>
  bool oneOf(const std::array<const char*, N>& words) {
    for (const char* w : words) {
      std::string_view ws(w);
      if (s.substr(0, ws.size()) == ws) {
        s.remove_prefix(ws.size());
        return true;
      }
    }
    return ok = false;
  }
};

std::optional<std::chrono::system_clock::time_point> makeTime(int y, int mon, int d, int h, int mi, int sec) {
  // Negative hours, minutes and seconds need no test because Scan::num yields none. A second of 60
  // is accepted for leap seconds and runs over into the next minute.
  if (mon < 0 || mon > 11 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mon + 1)),
                                  std::chrono::day(unsigned(d))};
  // Catches days that the month lacks, such as 30 Feb, which pass the plain 1 to 31 test.
  if (!ymd.ok()) return std::nullopt;
  auto since = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) +
               std::chrono::seconds(sec);
  // Years 0 to 9999 are written, the clock holds about 1678 to 2261.
  using Clock = std::chrono::system_clock;
  // The comparison is made in whole seconds, since converting to the clock's finer unit first
  // could overflow for a far-off year.
  constexpr auto lo = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min());
  constexpr auto hi = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  if (since < lo || since > hi) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since));
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  // Rounds down rather than towards zero, so that times before 1970 keep a non-negative time of
  // day: half a second before the epoch is 23:59:59 on 31 Dec 1969.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(secs - days);
  std::chrono::weekday wd(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()], unsigned(ymd.day()),
                kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  // RFC 1123: "Mon, 02 Jan 2006 15:04:05 GMT"
  {
    Scan c{text};
    // The weekday is only matched as a word, not compared with the date. For "Monday, ..." this
    // takes "Mon", the next literal fails on "day", and the text goes on to the RFC 850 attempt.
    c.oneOf(kDays);
    c.lit(", ");
    int d = c.num(2);
    c.lit(" ");
    int mon = c.month();
    c.lit(" ");
    int y = c.num(4);
    c.lit(" ");
    int h = c.num(2);
    c.lit(":");
    int mi = c.num(2);
    c.lit(":");
    int sec = c.num(2);
    c.lit(" GMT");
    // The text must be used up, so trailing characters are refused. When the layout fits but the
    // date is impossible, makeTime's nullopt is the answer and the other forms are not tried.
    if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
  }
  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
  {
    Scan c{text};
    c.oneOf(kLongDays);
    c.lit(", ");
    int d = c.num(2);
    c.lit("-");
    int mon = c.month();
    c.lit("-");
    int y = c.num(2);
    c.lit(" ");
    int h = c.num(2);
    c.lit(":");
    int mi = c.num(2);
    c.lit(":");
    int sec = c.num(2);
    c.lit(" GMT");
    // Two-digit years pivot at 69: 06 becomes 2006, 68 becomes 2068 and 94 becomes 1994.
    y += y < 69 ? 2000 : 1900;
    if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
  }
  // asctime: "Mon Jan  2 15:04:05 2006"
  {
    Scan c{text};
    c.oneOf(kDays);
    c.lit(" ");
    int mon = c.month();
    c.lit(" ");
    int d = c.num(2, true);
    c.lit(" ");
    int h = c.num(2);
    c.lit(":");
    int mi = c.num(2);
    c.lit(":");
    int sec = c.num(2);
    c.lit(" ");
    int y = c.num(4);
    if (c.ok && c.s.empty()) return makeTime(y, mon, d, h, mi, sec);
  }
  return std::nullopt;
}

// ---- Targets ----

namespace detail {

// plusIsSpace is set for query text; in a path '+' is an ordinary character. The result may hold
// any byte, NUL included, since "%00" is decoded too.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: for "%4" the index i + 2 equals the size, and the text is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = core::HexValue(s[i + 1]);
      int lo = core::HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the '%'.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // The bytes are taken as unsigned so that those from 0x80 up index the digit table properly:
  // 0xC3 becomes "%C3".
  for (unsigned char c : path) {
    if (pathByteStays(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(core::kHexDigitsUpper[c >> 4]);
      out.push_back(core::kHexDigitsUpper[c & 15]);
    }
  }
  return out;
}

// Expects a fresh Request, because rawQuery and host are written only when the target has them. On
// failure req may already be partly filled.
core::Result<void> ParseTarget(std::string_view target, Request& req) {
  if (target.empty()) return core::Fail("empty request target");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return core::Fail("invalid character in request target");
  }
  if (target == "*") {
    req.path = "*";
    return {};
  }
  std::string_view rest = target;
  if (target[0] != '/') {
    // Absolute form: scheme "://" authority path.
    size_t sep = target.find("://");
    if (sep == std::string_view::npos || sep == 0) return core::Fail("invalid request target");
    for (char c : target.substr(0, sep)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                c == '.';
      if (!ok) return core::Fail("invalid request target");
    }
    rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // Drops user information; the last '@' counts, so the host is what follows it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    req.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view encodedPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(rest.substr(q + 1));
    // A fragment is never sent; drop one if it is.
    if (size_t h = req.rawQuery.find('#'); h != std::string::npos) req.rawQuery.resize(h);
  }
  if (size_t h = encodedPath.find('#'); h != std::string_view::npos) encodedPath = encodedPath.substr(0, h);
  auto decoded = Unescape(encodedPath, false);
  if (!decoded) return core::Fail("invalid URL escape in request target");
  req.path = std::move(*decoded);
  if (req.path.empty()) req.path = "/";
  req.rawPath.clear();
  // Keeps the sent spelling only when decoding lost something. "/a%20b" re-encodes to itself and
  // leaves rawPath empty; "/a%2Fb" decodes to "/a/b", which re-encodes differently, so the
  // original is stored.
  if (EscapePath(req.path) != encodedPath && !encodedPath.empty()) req.rawPath = std::string(encodedPath);
  return {};
}

}  // namespace detail

}  // namespace vistrel::net
