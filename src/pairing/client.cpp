/*
 * Builds the pairing calls and turns the cloud's answers into values. Each method of Client hands
 * a cloud::Call to the shared cloud client and passes the answer on to judge, which settles
 * refusals before a field is read. A pairing begins with Start; its deviceSecret then goes to
 * Wait, which repeats Collect, while its userCode goes to Approve under an account session.
 * Nothing about a pairing is kept here, so the caller carries the secret and the code between
 * calls.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/sleep.hpp"
#include "core/text.hpp"
#include "pairing/pairing.hpp"

namespace vistrel::pairing {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// A text field; absent and null read as empty, another type is an error.
core::Result<std::string> text(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return core::Fail(std::string(key) + " is not a text");
  return std::string(v->get_string());
}

// A whole number of seconds; absent and null read as 0.
core::Result<int64_t> seconds(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64()) return v->get_int64();
  // The bound keeps the cast from wrapping: 9223372036854775808 fits uint64_t but not int64_t, so
  // it matches no branch and ends as the error below.
  if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) return int64_t(v->get_uint64());
  // A fraction is cut toward zero, so 5.0 and 5.9 both read as 5. The limits matter because
  // converting a double beyond int64_t's range is undefined.
  if (v->is_double() && v->get_double() >= -1e15 && v->get_double() <= 1e15) return int64_t(v->get_double());
  return core::Fail(std::string(key) + " is not a number of seconds");
}

// Every answer of a pairing call: a refusal mapped to its text, else the
// body as a JSON object (none for an empty body, or when the call reads no
// answer: then any 2xx body is success).
core::Result<bj::object> judge(const cloud::Answer& a, std::string_view method, std::string_view path,
                               bool readAnswer = true) {
  // These two come before the general test so that a caller can tell them by their sentinel;
  // further down they would be plain refusals with a status.
  if (a.status == 404) return core::Fail(ErrGone);
  if (a.status == 501) return core::Fail(ErrNoTunnel);
  std::string op = std::string(method) + " " + std::string(path);
  if (a.status >= 400) {
    return core::Fail(
        core::Error(op + ": " + cloud::RefusalMessage(a, cloud::Fallback::StatusLine)).WithStatus(a.status));
  }
  // An empty object is not yet a success for the callers that read it: startedFrom then finds no
  // code and collectedFrom no state, and both fail.
  if (!readAnswer || core::TrimSpace(a.body).empty()) return bj::object();
  auto v = a.JSON();
  if (!v) return core::Fail(op, v.error());
  if (v->is_null()) return bj::object();
  if (!v->is_object()) return core::Fail(op + ": the answer is not an object");
  return std::move(v->get_object());
}

}  // namespace

std::string FormatUserCode(std::string_view code) {
  if (code.size() != 8) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

namespace detail {

core::Result<Started> startedFrom(const cloud::Answer& a) {
  auto o = judge(a, "POST", kPairingsPath);
  if (!o) return core::Fail(o.error());
  const std::string op = "POST " + std::string(kPairingsPath);
  Started s;
  for (auto [field, key] : {std::pair{&s.userCode, "userCode"},
                            {&s.deviceSecret, "deviceSecret"},
                            {&s.verificationUri, "verificationUri"},
                            {&s.verificationUriComplete, "verificationUriComplete"}}) {
    auto t = text(*o, key);
    if (!t) return core::Fail(op, t.error());
    *field = std::move(*t);
  }
  // An answer without an interval leaves 0 here, which Wait replaces with kDefaultInterval.
  for (auto [field, key] : {std::pair{&s.expiresIn, "expiresIn"}, {&s.interval, "interval"}}) {
    auto n = seconds(*o, key);
    if (!n) return core::Fail(op, n.error());
    *field = *n;
  }
  // Only these two are required: without the code there is nothing to approve, and without the
  // secret nothing can be collected.
  if (s.userCode.empty() || s.deviceSecret.empty()) return core::Fail(op + ": the answer has no code");
  return s;
}

core::Result<std::optional<Credential>> collectedFrom(const cloud::Answer& a) {
  auto o = judge(a, "POST", kCollectPath);
  if (!o) return core::Fail(o.error());
  const std::string op = "POST " + std::string(kCollectPath);
  auto state = text(*o, "state");
  if (!state) return core::Fail(op, state.error());
  // Pending is a success without a value, which is how Wait tells "ask again" from a failure that
  // ends the loop.
  if (*state == "pending") return std::nullopt;
  // A missing state lands here too, since text reads it as empty.
  if (*state != "approved") return core::Fail(op + ": the pairing is " + core::Quote(*state));
  Credential c;
  for (auto [field, key] :
       {std::pair{&c.relayId, "relayId"}, {&c.token, "token"}, {&c.name, "name"}, {&c.tunnelAddr, "tunnelAddr"}}) {
    auto t = text(*o, key);
    if (!t) return core::Fail(op, t.error());
    *field = std::move(*t);
  }
  // An empty name or tunnelAddr is let through; the id and the token are what make a credential.
  if (c.relayId.empty() || c.token.empty()) return core::Fail(op + ": approved, but without a relay credential");
  return c;
}

}  // namespace detail

asio::awaitable<core::Result<Started>> Client::Start(core::ContextPtr ctx, std::string name, std::string rosterKey,
                                                     std::string apiAddr) const {
  bj::object body{{"name", name}};
  if (!rosterKey.empty()) body["rosterKey"] = rosterKey;
  if (!apiAddr.empty()) body["apiAddr"] = apiAddr;
  cloud::Call call{"POST", std::string(kPairingsPath), "", bj::value(std::move(body))};
  auto a = co_await cloud_->Do(std::move(ctx), std::move(call));
  if (!a) co_return core::Fail(a.error());
  co_return detail::startedFrom(*a);
}

asio::awaitable<core::Result<std::optional<Credential>>> Client::Collect(core::ContextPtr ctx,
                                                                         std::string deviceSecret) const {
  // The secret travels in the body, not the path, so it stays out of the method and path that
  // judge puts in its error texts.
  cloud::Call call{"POST", std::string(kCollectPath), "", bj::value(bj::object{{"deviceSecret", deviceSecret}})};
  auto a = co_await cloud_->Do(std::move(ctx), std::move(call));
  if (!a) co_return core::Fail(a.error());
  co_return detail::collectedFrom(*a);
}

asio::awaitable<core::Result<Credential>> Client::Wait(core::ContextPtr ctx, std::string deviceSecret,
                                                       core::Duration interval) const {
  if (interval <= core::Duration::zero()) interval = kDefaultInterval;
  for (;;) {
    auto c = co_await Collect(ctx, deviceSecret);
    // The cloud hands a credential out only once: one that arrived as ctx
    // ended is still returned, not dropped.
    if (c && *c) co_return std::move(**c);
    // Tested before the failure of the call, so that a Collect cut short by ctx reports ctx's own
    // error.
    if (ctx->Done()) co_return core::Fail(*ctx->Err());
    // There is no retry: one failed Collect, whatever the cause, ends the wait.
    if (!c) co_return core::Fail(c.error());
    if (co_await core::SleepFor(ctx, interval)) co_return core::Fail(*ctx->Err());
  }
}

asio::awaitable<core::Result<void>> Client::Approve(core::ContextPtr ctx, std::string sessionToken,
                                                    std::string userCode) const {
  // Whatever is not an unreserved character is percent-encoded, so "AB/CD" becomes "AB%2FCD" and
  // stays one path segment. The hyphen from FormatUserCode is unreserved and goes through
  // unchanged.
  std::string path =
      std::string(kPairingsPath) + "/" + boost::urls::encode(userCode, boost::urls::unreserved_chars) + "/approve";
  cloud::Call call{"POST", path, std::move(sessionToken), std::nullopt};
  auto a = co_await cloud_->Do(std::move(ctx), std::move(call));
  if (!a) co_return core::Fail(a.error());
  auto o = judge(*a, "POST", path, false);
  if (!o) co_return core::Fail(o.error());
  co_return core::Result<void>{};
}

}  // namespace vistrel::pairing
