/*
 * Sends single HTTP calls to a fixed base URL and hands back status and body without judging them.
 * Do builds the request from a Call and moves the reply into an Answer, which the caller then
 * tests with OK and reads through JSON or RefusalMessage. Client stores no token: each Call brings
 * its own.
 */
#include "cloud/client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/text.hpp"
#include "net/http.hpp"

namespace vistrel::cloud {

namespace bj = boost::json;

std::string Answer::StatusLine() const {
  auto text = net::StatusText(status);
  return std::to_string(status) + (text.empty() ? "" : " " + std::string(text));
}

// The cut is tested before parsing so that the error names the limit, not a syntax error at the
// place where the body stops.
core::Result<bj::value> Answer::JSON() const {
  if (truncated) return core::Fail("the answer is longer than " + std::to_string(cap) + " bytes");
  boost::system::error_code ec;
  auto v = bj::parse(body, ec);
  if (ec) return core::Fail("not JSON: " + ec.message());
  return v;
}

// Parses the body directly, not through JSON(), so a reply that is no JSON, such as an HTML page,
// leads to the fallback.
std::string RefusalMessage(const Answer& a, Fallback f) {
  boost::system::error_code ec;
  auto v = bj::parse(a.body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string() && !e->as_string().empty()) {
      return std::string(e->as_string());
    }
  }
  if (f == Fallback::StatusLine) return a.StatusLine();
  auto body = core::TrimSpace(a.body);
  if (body.size() > kMessageCut) body = body.substr(0, kMessageCut);
  return std::string(body);
}

std::string TrimBase(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

namespace {

net::HTTPClientOptions httpOptions(const Options& o) {
  net::HTTPClientOptions h;
  h.timeout = o.timeout > core::Duration::zero() ? o.timeout : kTimeout;
  h.maxResponseBytes = o.maxAnswer ? o.maxAnswer : kMaxAnswer;
  h.caFile = o.caFile;
  return h;
}

}  // namespace

Client::Client(Options opts)
    : base_(TrimBase(opts.baseURL)),
      maxAnswer_(opts.maxAnswer ? opts.maxAnswer : kMaxAnswer),
      http_(httpOptions(opts)) {}

// The coroutine uses base_ and http_ while it runs, so the Client must outlive the awaited call.
boost::asio::awaitable<core::Result<Answer>> Client::Do(core::ContextPtr ctx, Call c, size_t maxAnswer) const {
  net::HTTPRequest req;
  req.method = c.method;
  req.url = base_ + c.path;
  req.maxResponseBytes = maxAnswer ? maxAnswer : maxAnswer_;
  if (!c.token.empty()) req.headers.Set("Authorization", "Bearer " + c.token);
  if (c.body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = bj::serialize(*c.body);
  }
  auto r = co_await http_.Do(std::move(ctx), std::move(req));
  if (!r) co_return core::Fail(r.error());
  Answer a;
  a.status = r->status;
  a.body = std::move(r->body);
  a.truncated = r->truncated;
  a.cap = maxAnswer ? maxAnswer : maxAnswer_;
  co_return a;
}

}  // namespace vistrel::cloud
