/*
 * Matches a request's method and path against the registered routes and hands it to the first one
 * that fits both. Handle checks a pattern and appends it to a shared table; Serve and the handler
 * from AsHandler both run serveTable over that table, which stores the path values before calling
 * the route's handler, or else answers 404 or 405. The table has no lock and a running request
 * keeps a pointer into it, so routes must be added before serving starts.
 */
#include <algorithm>
#include <stdexcept>

#include "net/http.hpp"
#include "net/http_internal.hpp"

namespace vistrel::net {

namespace {

// Empty segments are kept: "/a//b" gives "a", "", "b", "/a/" gives "a", "", and "/" gives one
// empty segment, so a trailing slash makes a different route. The results are views into the
// caller's path.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(name[0] >= '0' && name[0] <= '9');
}

}  // namespace

struct Router::Route {
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
};

struct Router::Table {
  std::vector<Route> routes;
};

Router::Router() : table_(std::make_shared<Table>()) {}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  if (method.empty()) throw std::invalid_argument("http route without a method");
  if (pattern.empty() || pattern[0] != '/') {
    throw std::invalid_argument("http route pattern must begin with /: " + std::string(pattern));
  }
  if (!h) throw std::invalid_argument("http route without a handler: " + std::string(pattern));
  Route r;
  r.method = std::string(method);
  for (std::string_view seg : splitSegments(pattern)) {
    Route::Segment s;
    if (!seg.empty() && seg.front() == '{') {
      // The name lies between the braces: "{id}" gives "id", while "{}" fails for its empty name
      // and "{id" for its missing brace.
      if (seg.back() != '}' || !validName(seg.substr(1, seg.size() - 2))) {
        throw std::invalid_argument("bad wildcard in http route pattern: " + std::string(pattern));
      }
      s.text = std::string(seg.substr(1, seg.size() - 2));
      s.wildcard = true;
      for (const auto& other : r.segments) {
        if (other.wildcard && other.text == s.text) {
          throw std::invalid_argument("duplicate wildcard in http route pattern: " + std::string(pattern));
        }
      }
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("bad wildcard in http route pattern: " + std::string(pattern));
      }
      s.text = std::string(seg);
    }
    r.segments.push_back(std::move(s));
  }
  // Reached only once the whole pattern has passed, so a refused pattern leaves the table as it
  // was.
  r.handler = std::move(h);
  table_->routes.push_back(std::move(r));
}

namespace {

asio::awaitable<void> serveTable(std::shared_ptr<const Router::Table> table, Request& req, ResponseWriter& w);

}  // namespace

Handler Router::AsHandler() const {
  // The handler shares the table, not the Router, so it keeps working after the Router is gone.
  std::shared_ptr<const Table> table = table_;
  return [table](Request& req, ResponseWriter& w) { return serveTable(table, req, w); };
}

asio::awaitable<void> Router::Serve(Request& req, ResponseWriter& w) const {
  return serveTable(table_, req, w);
}

namespace {

asio::awaitable<void> serveTable(std::shared_ptr<const Router::Table> table, Request& req, ResponseWriter& w) {
  // Segments are split on the path as sent, then decoded one by one, so an
  // encoded slash stays inside its segment.
  std::vector<std::string> segments;
  bool decodable = true;
  for (std::string_view seg : splitSegments(req.EscapedPath())) {
    auto d = detail::Unescape(seg, false);
    if (!d) {
      decodable = false;
      break;
    }
    segments.push_back(std::move(*d));
  }

  std::vector<std::string> allowed;
  const Router::Route* chosen = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  if (decodable) {
    for (const auto& route : table->routes) {
      // A wildcard stands for exactly one non-empty segment: "/users/{id}" matches "/users/7" but
      // neither "/users/" nor "/users/7/x".
      if (route.segments.size() != segments.size()) continue;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        const auto& s = route.segments[i];
        match = s.wildcard ? !segments[i].empty() : s.text == segments[i];
      }
      if (!match) continue;
      // A GET route also answers HEAD, and the first fit wins, so a HEAD route for the same path
      // has to be registered before the GET one to be reached.
      bool methodOK = route.method == req.method || (req.method == "HEAD" && route.method == "GET");
      if (methodOK) {
        chosen = &route;
        for (size_t i = 0; i < segments.size(); ++i) {
          if (route.segments[i].wildcard) values.emplace_back(route.segments[i].text, segments[i]);
        }
        break;
      }
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
    }
  }

  if (chosen != nullptr) {
    req.pathValues = std::move(values);
    co_await chosen->handler(req, w);
    co_return;
  }
  if (allowed.empty()) {
    co_await WriteError(w, 404, "404 page not found");
    co_return;
  }
  // Several routes may share the path: POST, GET and a second GET end up as "GET, HEAD, POST".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  co_await WriteError(w, 405, "Method Not Allowed");
}

}  // namespace

}  // namespace vistrel::net
