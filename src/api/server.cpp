/*
 * Serves the relay's HTTP API as a chain of steps around a route table. A direct request passes
 * recovery, logging, old-path rewriting and authentication before its route; a tunnel request
 * passes only recovery and logging before a smaller table. Authentication weighs the token against
 * the master, account and site tokens and leaves a scope in the request's context, where null
 * means full access. Settings that can change while serving are read and replaced under reachMu_,
 * the armed probe under probeMu_. The handlers built here point back at the Server, so it has to
 * outlive them.
 */
#include "api/server.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "api/identity.hpp"
#include "api/player_page.hpp"
#include "core/json_out.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace vistrel::api {

namespace bj = boost::json;
using net::Request;
using net::ResponseWriter;

namespace {

// In bytes; a longer refresh body is answered with 413.
constexpr size_t kRosterBodyLimit = 1024;
constexpr auto kRosterRefreshLimit = std::chrono::seconds(15);

// The rest of the chain, shared so that a request does not copy it.
using Next = std::shared_ptr<const net::Handler>;

// Old-path first segments already announced in this process.
std::mutex gLegacyMu;
// Holds at most four entries, because legacyTarget accepts only /healthz, /tls, /reachability and
// /cameras as first segments.
std::set<std::string> gLegacySeen;

// C++ forbids co_await inside a catch block, so the handlers only keep the failure text and the
// answer is sent after them.
asio::awaitable<void> recoverStep(Next next, core::LoggerPtr log, Request& r, ResponseWriter& w) {
  std::string failure;
  try {
    co_await (*next)(r, w);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log->Error("panic serving request", {{"path", r.path}, {"panic", failure}});
  // Once a reply has begun, a second one would corrupt it, so then the failure is only logged.
  if (!w.Written()) co_await writeError(w, 500, "internal error");
}

asio::awaitable<void> logStep(Next next, core::LoggerPtr log, Request& r, ResponseWriter& w) {
  auto start = std::chrono::steady_clock::now();
  // Copied before the call because legacyStep rewrites r.path further in; the log line thus shows
  // the path the client asked for.
  std::string method = r.method, path = r.path, remote = r.remoteAddress;
  co_await (*next)(r, w);
  log->Info("http request", {{"method", method},
                             {"path", path},
                             {"status", w.Status()},
                             {"remote", remote},
                             {"dur", std::chrono::steady_clock::now() - start}});
}

// The new path for a path from before /api/v1, or empty.
std::string legacyTarget(const std::string& path) {
  if (path == "/healthz") return "/api/healthz";
  // The slash in the prefix keeps other names out: /cameras/7 becomes /api/v1/cameras/7, while
  // /cameras2 gives an empty result and passes unchanged.
  if (path == "/tls" || path == "/reachability" || path == "/cameras" || path.rfind("/cameras/", 0) == 0) {
    return "/api/v1" + path;
  }
  return {};
}

asio::awaitable<void> legacyStep(Next next, core::LoggerPtr log, Request& r, ResponseWriter& w) {
  std::string now = legacyTarget(r.path);
  if (!now.empty()) {
    // The search starts at 1 to skip the leading slash: /cameras/7 gives /cameras. With no second
    // slash, npos keeps the whole path, as for /tls.
    std::string first = r.path.substr(0, r.path.find('/', 1));
    bool announce;
    {
      // The block ends the lock before logging and before the co_await below. insert reports true
      // only for the first request with this segment, so each is announced once per process.
      std::lock_guard lk(gLegacyMu);
      announce = gLegacySeen.insert(first).second;
    }
    if (announce) {
      log->Info("a client asked for a path from before /api/v1",
                {{"path", r.path}, {"now", now}, {"agent", r.Header("User-Agent")}});
    }
    r.path = now;
    // The raw form would still spell the old path, so it is dropped together with the rewrite.
    r.rawPath.clear();
  }
  co_await (*next)(r, w);
}

// Paths are compared in their new form, which works for old clients because legacyStep has already
// run: GET /healthz arrives here as /api/healthz.
bool openToAnyone(const Request& r) {
  return r.method == "GET" && (r.path == "/api/healthz" || r.path == "/api/v1/here" || r.path == "/api/v1/probe" ||
                               r.path == "/api/v1/tls" || IsPlayerAsset(r.path));
}

// The pages a person opens in a browser, where the token may come in the
// address because a link cannot send a header.
bool isPage(const Request& r) {
  return r.path == "/" || IsPlayerPage(r.path);
}

std::string bearerOf(const Request& r) {
  std::string_view h = r.Header("Authorization");
  // The prefix is seven characters and must match exactly, including case and the space. Anything
  // else counts as no token, and spaces around the token are trimmed.
  if (h.size() >= 7 && h.substr(0, 7) == "Bearer ") return std::string(core::Trim(h.substr(7)));
  return {};
}

// The bearer token, or on the pages alone the `token` parameter.
std::string tokenOf(const Request& r) {
  std::string token = bearerOf(r);
  // A bearer header wins; the parameter is looked at only when the header gave nothing.
  if (token.empty() && isPage(r)) token = r.Query("token");
  return token;
}

// An unknown token gets 401, and a known site token asking outside its few routes gets 403. Only
// after both checks does the next step run.
asio::awaitable<void> authStep(Next next, const Server* s, Request& r, ResponseWriter& w) {
  if (openToAnyone(r)) {
    co_await (*next)(r, w);
    co_return;
  }
  auto c = s->Classify(tokenOf(r));
  if (!c.known) {
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"brenvox-relay\"");
    if (isPage(r)) {
      co_await w.Reply(401, "text/plain; charset=utf-8",
                       "unauthorized: append ?token=... or send an Authorization: Bearer header\n");
    } else {
      co_await writeError(w, 401, "unauthorized");
    }
    co_return;
  }
  // A null scope is the master or account token, which skips the site check and leaves the
  // context's scope as it was.
  if (c.scope) {
    if (!siteMayAsk(*c.scope, r)) {
      co_await writeError(w, 403, "forbidden");
      co_return;
    }
    // Set before the next step so that route handlers can read it through ScopeOf and filter their
    // answers.
    r.context.scope = c.scope;
  }
  co_await (*next)(r, w);
}

// Empty parts are kept, so the leading slash yields an empty first element:
// /api/v1/cameras/7/recordings gives six parts, with the id at index 4. The views point into path,
// which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

asio::awaitable<void> writeJSON(ResponseWriter& w, int status, const bj::value& v) {
  // The text is a local of the coroutine, so it stays alive while Reply is suspended.
  std::string body = core::json::Indent(v);
  body.push_back('\n');
  co_await w.Reply(status, "application/json; charset=utf-8", body);
}

asio::awaitable<void> writeError(ResponseWriter& w, int status, std::string_view text) {
  bj::object o;
  o["error"] = text;
  co_await writeJSON(w, status, o);
}

// Follows the same precedence as tokenOf, so a token sent in a header does not end up in the
// page's links.
std::string QueryToken(const Request& r) {
  return isPage(r) && bearerOf(r).empty() ? r.Query("token") : std::string();
}

const scope::Scope* ScopeOf(const Request& r) {
  // The cast checks nothing, so whoever fills context.scope must store a scope::Scope there.
  return static_cast<const scope::Scope*>(r.context.scope.get());
}

bool siteMayAsk(const scope::Scope& s, const Request& r) {
  // A request with a separate raw path is refused, which lets the decision rest on r.path alone.
  if (r.method != "GET" || !r.rawPath.empty()) return false;
  const std::string& p = r.path;
  // The lists name no camera to check, so their handlers have to filter by the scope.
  if (p == "/api/v1/cameras" || p == "/api/v1/previews" || p == "/api/v1/recordings") return true;
  auto seg = segments(p);
  if (seg.size() < 6 || seg[0] != "" || seg[1] != "api" || seg[2] != "v1" || seg[3] != "cameras") return false;
  std::string id(seg[4]);
  // Six parts is a camera's recordings or playlist, seven is one named segment; in both the scope
  // must contain the id. Every other shape falls through to a refusal.
  if (seg.size() == 6 && (seg[5] == "recordings" || seg[5] == "playlist.m3u8")) return s.ID(id);
  if (seg.size() == 7 && seg[5] == "segments" && !seg[6].empty()) return s.ID(id);
  return false;
}

// The site maps start empty rather than null because Classify and ProofTokens dereference them
// unchecked. buildDirect only stores callbacks, so it can run before the body sets the ONVIF
// clients.
Server::Server(Options opts)
    : log_(core::OrDefault(opts.log)),
      reg_(std::move(opts.registry)),
      token_(std::move(opts.token)),
      publicHost_(std::move(opts.publicHost)),
      tls_(opts.tls),
      version_(std::move(opts.version)),
      started_(std::chrono::steady_clock::now()),
      siteTokens_(std::make_shared<const std::map<std::string, std::string>>()),
      sites_(std::make_shared<const std::map<std::string, scope::Scope>>()),
      routes_(buildDirect()) {
  // One client stands in for each interface the options left null.
  auto own = std::make_shared<ONVIFClient>();
  onvif_ = opts.onvif ? opts.onvif : own;
  ptz_ = opts.ptz ? opts.ptz : own;
  daynight_ = opts.daynight ? opts.daynight : own;
}

void Server::SetCertificate(const std::string& path) {
  std::unique_lock lk(reachMu_);
  certPath_ = path;
}

void Server::SetReachability(bj::object report) {
  std::unique_lock lk(reachMu_);
  reachability_ = std::move(report);
}

void Server::SetPortMapper(PortStatusFunc status) {
  // An empty function is ignored and an earlier mapper stays in place.
  if (!status) return;
  std::unique_lock lk(reachMu_);
  ports_ = std::move(status);
}

// Both maps are built before the lock and swapped under it together, so a reader cannot pair new
// tokens with old scopes. A Classify call already running keeps the old maps alive through its own
// pointers.
void Server::SetSites(std::map<std::string, std::string> siteTokens, std::map<std::string, scope::Scope> sites) {
  auto t = std::make_shared<const std::map<std::string, std::string>>(std::move(siteTokens));
  auto s = std::make_shared<const std::map<std::string, scope::Scope>>(std::move(sites));
  std::unique_lock lk(reachMu_);
  siteTokens_ = std::move(t);
  sites_ = std::move(s);
}

void Server::SetAccountToken(const std::string& token) {
  std::unique_lock lk(reachMu_);
  accountToken_ = token;
}

void Server::SetRelayID(const std::string& id) {
  std::unique_lock lk(reachMu_);
  relayID_ = id;
}

void Server::SetPrivacy(PrivacyFunc isPrivate) {
  std::unique_lock lk(reachMu_);
  isPrivate_ = std::move(isPrivate);
}

// Unlike SetPortMapper, this accepts an empty function, which makes the refresh route answer 404.
void Server::SetRosterRefresh(RosterRefreshFunc refresh) {
  std::unique_lock lk(reachMu_);
  rosterRefresh_ = std::move(refresh);
}

Server::Classification Server::Classify(std::string_view token) const {
  if (token.empty()) return {};
  std::string account;
  std::shared_ptr<const std::map<std::string, std::string>> siteTokens;
  std::shared_ptr<const std::map<std::string, scope::Scope>> sites;
  {
    // Only copies are made under the lock; the comparisons run on them afterwards without holding
    // up the setters.
    std::shared_lock lk(reachMu_);
    account = accountToken_;
    siteTokens = siteTokens_;
    sites = sites_;
  }
  // Every comparison runs before any decision, so the time taken does not
  // tell which token (or which byte) was close.
  bool master = ConstantTimeEqual(token, token_);
  bool acct = !account.empty() && ConstantTimeEqual(token, account);
  std::vector<const std::string*> matched;
  // The loop does not stop at a match, since several sites may share a token and their scopes are
  // merged below.
  for (const auto& [site, t] : *siteTokens) {
    if (!t.empty() && ConstantTimeEqual(token, t)) matched.push_back(&site);
  }
  if (master || acct) return {true, nullptr};
  if (matched.empty()) return {};
  auto s = std::make_shared<scope::Scope>();
  for (const auto* site : matched) {
    // A site without a scope entry adds nothing. If no matched site has one, the token is still
    // known but its scope stays as constructed, not null, so it never turns into full access.
    if (auto it = sites->find(*site); it != sites->end()) s->Merge(it->second);
  }
  return {true, std::move(s)};
}

std::pair<std::string, std::vector<std::string>> Server::ProofTokens() const {
  std::shared_lock lk(reachMu_);
  std::vector<std::string> others;
  // The linear search keeps first-seen order: account token a with site tokens b and a gives a, b.
  auto add = [&](const std::string& t) {
    if (!t.empty() && std::find(others.begin(), others.end(), t) == others.end()) others.push_back(t);
  };
  add(accountToken_);
  for (const auto& [site, t] : *siteTokens_) add(t);  // std::map: site ids in text order
  return {token_, others};
}

// Arming again replaces the earlier challenge and deadline.
std::function<void()> Server::ServeProbe(const std::string& challenge, core::Duration lifetime) {
  {
    std::lock_guard lk(probeMu_);
    probeChallenge_ = challenge;
    probeUntil_ = std::chrono::steady_clock::now() + lifetime;
  }
  return [this, challenge] {
    std::lock_guard lk(probeMu_);
    // Comparing first keeps a late withdrawal of an older challenge from clearing a newer one.
    if (probeChallenge_ == challenge) probeChallenge_.clear();
  };
}

// The lambda calls a free coroutine, which copies the shared next and the logger into its own
// frame. Were the lambda itself the coroutine, its captures could be gone after a suspension.
net::Handler Server::recoverer(net::Handler next) const {
  return [next = std::make_shared<const net::Handler>(std::move(next)), log = log_](Request& r, ResponseWriter& w) {
    return recoverStep(next, log, r, w);
  };
}

net::Handler Server::logRequests(net::Handler next) const {
  return [next = std::make_shared<const net::Handler>(std::move(next)), log = log_](Request& r, ResponseWriter& w) {
    return logStep(next, log, r, w);
  };
}

net::Handler Server::legacyPaths(net::Handler next) const {
  return [next = std::make_shared<const net::Handler>(std::move(next)), log = log_](Request& r, ResponseWriter& w) {
    return legacyStep(next, log, r, w);
  };
}

net::Handler Server::auth(net::Handler next) const {
  return [next = std::make_shared<const net::Handler>(std::move(next)), this](Request& r, ResponseWriter& w) {
    return authStep(next, this, r, w);
  };
}

#define VISTREL_ROUTE(fn) [this](Request& r, ResponseWriter& w) { return fn(r, w); }

net::Router Server::buildDirect() {
  net::Router rt;
  rt.Handle("GET", "/api/healthz", VISTREL_ROUTE(handleHealthz));
  rt.Handle("GET", "/api/v1/reachability", VISTREL_ROUTE(handleReachability));
  rt.Handle("GET", "/api/v1/probe", VISTREL_ROUTE(handleProbe));
  rt.Handle("GET", "/api/v1/tls", VISTREL_ROUTE(handleTLS));
  rt.Handle("GET", "/api/v1/here", VISTREL_ROUTE(handleHere));
  rt.Handle("GET", "/api/v1/cameras", VISTREL_ROUTE(handleListCameras));
  rt.Handle("POST", "/api/v1/cameras", VISTREL_ROUTE(handleCreateCamera));
  rt.Handle("DELETE", "/api/v1/cameras/{id}", VISTREL_ROUTE(handleDeleteCamera));
  rt.Handle("POST", "/api/v1/cameras/{id}/profiles", VISTREL_ROUTE(handleCameraProfiles));
  rt.Handle("POST", "/api/v1/cameras/{id}/ptz/move", VISTREL_ROUTE(handlePTZMove));
  rt.Handle("POST", "/api/v1/cameras/{id}/ptz/stop", VISTREL_ROUTE(handlePTZStop));
  rt.Handle("POST", "/api/v1/cameras/{id}/ptz/presets", VISTREL_ROUTE(handlePTZPresets));
  rt.Handle("POST", "/api/v1/cameras/{id}/ptz/goto", VISTREL_ROUTE(handlePTZGoto));
  rt.Handle("POST", "/api/v1/cameras/{id}/ptz/save", VISTREL_ROUTE(handlePTZSave));
  rt.Handle("POST", "/api/v1/cameras/{id}/daynight", VISTREL_ROUTE(handleDayNight));
  rt.Handle("POST", "/api/v1/roster/refresh", VISTREL_ROUTE(handleRosterRefresh));
  rt.Handle("GET", "/", VISTREL_ROUTE(handleRoot));
  AddPlayerRoutes(rt);
  return rt;
}

// Has no token check and does not see routes added through Routes(). Its camera list has a handler
// of its own.
net::Router Server::buildTunnel() {
  net::Router rt;
  rt.Handle("GET", "/api/healthz", VISTREL_ROUTE(handleHealthz));
  rt.Handle("GET", "/api/v1/cameras", VISTREL_ROUTE(handleTunnelCameras));
  rt.Handle("POST", "/api/v1/roster/refresh", VISTREL_ROUTE(handleRosterRefresh));
  return rt;
}

#undef VISTREL_ROUTE

// Each wrap goes outside the one before, so the steps run in the reverse of this order. Old paths
// must be rewritten before auth, which compares new ones, and recovery must be outermost to catch
// failures of every step.
net::Handler Server::Handler() {
  net::Handler h = routes_.AsHandler();
  h = auth(std::move(h));
  h = legacyPaths(std::move(h));
  h = logRequests(std::move(h));
  return recoverer(std::move(h));
}

net::Handler Server::TunnelHandler() {
  net::Handler h = buildTunnel().AsHandler();
  h = logRequests(std::move(h));
  return recoverer(std::move(h));
}

asio::awaitable<void> Server::handleRosterRefresh(Request& r, ResponseWriter& w) {
  RosterRefreshFunc refresh;
  {
    std::shared_lock lk(reachMu_);
    // Copied so that the lock is not held across the co_await below.
    refresh = rosterRefresh_;
  }
  if (!refresh) {
    co_await net::WriteError(w, 404, "404 page not found");
    co_return;
  }
  // A request that did not come in directly must carry inner TLS, or it is refused before its body
  // is read.
  if (r.context.origin != "direct" && !r.context.innerTLS) {
    co_await writeError(w, 403, "plaintext");
    co_return;
  }
  // Only the size and readability of the body matter; its content is not used.
  auto body = co_await r.ReadBody(kRosterBodyLimit);
  if (!body) {
    co_await writeError(w, body.error().Is(net::ErrBodyTooLarge) ? 413 : 400,
                        body.error().Is(net::ErrBodyTooLarge) ? "too_large" : "bad_request");
    co_return;
  }
  // Derived from the request's context, so the read ends with the request or after the limit,
  // whichever comes first.
  auto [ctx, cancel] = core::Context::WithTimeout(r.ctx, kRosterRefreshLimit);
  auto res = co_await refresh(ctx);
  cancel();
  if (res) {
    bj::object o{{"read", true}};
    if (res->updatedAt) o["updatedAt"] = core::FormatRFC3339UTC(*res->updatedAt);
    co_await writeJSON(w, 200, o);
  } else if (res.error().Is(ErrNoRoster)) {
    co_await writeError(w, 409, "no_roster");
  } else if (res.error().Is(ErrReadStillRunning)) {
    // The read goes on, so this is 202 and not an error; the client can ask again.
    bj::object o;
    o["pending"] = true;
    o["read"] = false;
    co_await writeJSON(w, 202, o);
  } else {
    // Other failures share one fixed word, and the error's own text is not sent.
    co_await writeError(w, 502, "roster_unavailable");
  }
}

}  // namespace vistrel::api
