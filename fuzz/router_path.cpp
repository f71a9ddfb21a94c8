// The router with a route table and a request target of the input's
// choosing: the route chosen is the first whose pattern fits the path
// segment by segment, its parameters are the path's own segments, the
// answer without one is 404 or a 405 naming the methods that fit, and
// the same request is always routed the same way.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "fuzz_input.hpp"
#include "http_fakes.hpp"

using namespace vistrel;

namespace {

struct Pattern {
  std::string method;
  std::vector<std::string> segments;  // "{name}" for a wildcard
};

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || core::HexValue(s[i + 1]) < 0 || core::HexValue(s[i + 2]) < 0) return std::nullopt;
    out.push_back(char(core::HexValue(s[i + 1]) * 16 + core::HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool isWildcard(const std::string& seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

bool fits(const Pattern& p, const std::vector<std::string>& segs) {
  if (p.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (isWildcard(p.segments[i]) ? segs[i].empty() : p.segments[i] != segs[i]) return false;
  }
  return true;
}

struct Outcome {
  int status = 0;
  int route = -1;
  std::vector<std::pair<std::string, std::string>> values;
  std::string allow;
  bool operator==(const Outcome&) const = default;
};

// The handler of route `index`: notes that it ran, and with what values.
boost::asio::awaitable<void> record(int index, int* hit, std::vector<std::pair<std::string, std::string>>* values,
                                    std::vector<std::pair<std::string, std::string>> got) {
  *hit = index;
  *values = std::move(got);
  co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  fuzz::Input in(data, size);
  size_t count = in.Byte() % 17;
  std::string target(in.Text(in.Byte()));
  std::string reqMethod = kMethods[in.Byte() % 6];

  net::Router router;
  std::vector<Pattern> table;
  int hit = -1;
  std::vector<std::pair<std::string, std::string>> values;
  for (size_t i = 0; i < count && !in.Empty(); ++i) {
    std::string method = kMethods[in.Byte() % 6];
    std::string pattern(in.Text(in.Byte()));
    int index = int(table.size());
    try {
      router.Handle(method, pattern, [index, &hit, &values](net::Request& r, net::ResponseWriter&) {
        return record(index, &hit, &values, r.pathValues);
      });
    } catch (const std::invalid_argument&) {
      // A pattern the code would never register: a programming fault.
      continue;
    }
    table.push_back({method, split(pattern)});
  }

  net::Request req;
  if (!req.SetTarget(target)) return 0;
  req.method = reqMethod;
  auto serve = [&] {
    hit = -1;
    values.clear();
    auto w = fuzz::Run(router.AsHandler(), req);
    return Outcome{w.status, hit, values, std::string(w.headers.Get("Allow"))};
  };
  Outcome first = serve();
  FUZZ_CHECK(serve() == first);

  // The path's segments, split as sent and decoded one by one.
  std::vector<std::string> segs;
  for (const auto& raw : split(req.EscapedPath())) {
    auto d = unescape(raw);
    if (!d) {
      FUZZ_CHECK(first.status == 404 && first.route < 0);
      return 0;
    }
    segs.push_back(std::move(*d));
  }
  int want = -1;
  std::vector<std::string> allowed;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!fits(table[i], segs)) continue;
    if (table[i].method == req.method || (req.method == "HEAD" && table[i].method == "GET")) {
      want = int(i);
      break;
    }
    allowed.push_back(table[i].method);
    if (table[i].method == "GET") allowed.push_back("HEAD");
  }
  FUZZ_CHECK(first.route == want);
  if (want >= 0) {
    FUZZ_CHECK(first.status == 200);
    // Each parameter is its segment of the path, and names its wildcard.
    const Pattern& p = table[size_t(want)];
    size_t k = 0;
    for (size_t i = 0; i < p.segments.size(); ++i) {
      if (!isWildcard(p.segments[i])) continue;
      FUZZ_CHECK(k < first.values.size());
      FUZZ_CHECK(first.values[k].first == p.segments[i].substr(1, p.segments[i].size() - 2));
      FUZZ_CHECK(first.values[k].second == segs[i] && !segs[i].empty());
      FUZZ_CHECK(req.path.find(first.values[k].second) != std::string::npos);
      ++k;
    }
    FUZZ_CHECK(k == first.values.size());
    return 0;
  }
  if (allowed.empty()) {
    FUZZ_CHECK(first.status == 404);
    return 0;
  }
  FUZZ_CHECK(first.status == 405);
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  FUZZ_CHECK(first.allow == allow);
  return 0;
}
