/*
 * Runs the device sign-in over HTTP form posts. Start posts for a device code and a user code, and
 * Poll then posts the device code again and again until an ID token or a final error comes back.
 * Both go through post, which hands the raw reply to formAnswer; the result is then read by
 * deviceCodeFrom or pollAnswerFrom, which do no I/O. Options are completed in the constructor and
 * only read afterwards, so the polling interval and start time live in the Poll coroutine.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "account/account.hpp"
#include "core/sleep.hpp"
#include "core/text.hpp"
#include "net/http.hpp"

namespace vistrel::account {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultTimeout = 30s;
constexpr int64_t kDefaultInterval = 5;  // seconds
constexpr int64_t kSlowDownStep = 5;     // seconds

std::string formOf(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Everything outside the unreserved set is escaped, so a '&' or '=' inside a value cannot
    // split the form: "openid email" goes out as openid%20email.
    out += boost::urls::encode(k, boost::urls::unreserved_chars);
    out += '=';
    out += boost::urls::encode(v, boost::urls::unreserved_chars);
  }
  return out;
}

// Outside the coroutines: GCC 12 fails on braced lists inside them.
std::string startForm(const DeviceOptions& o) {
  return formOf({{"client_id", o.clientID}, {"scope", "openid email"}});
}

std::string tokenForm(const DeviceOptions& o, const std::string& deviceCode) {
  return formOf({{"client_id", o.clientID},
                 {"client_secret", o.clientSecret},
                 {"device_code", deviceCode},
                 {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
}

std::string textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  // A missing key and a value of another type both give an empty string, so callers test only for
  // empty.
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int64_t secondsOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return v->get_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v->get_uint64());
  // Converting a double outside int64_t's range is undefined, hence the bounds; NaN fails both
  // comparisons and gives 0. A fraction is cut: 4.9 becomes 4.
  if (v->is_double() && v->get_double() >= -1e12 && v->get_double() <= 1e12) return int64_t(v->get_double());
  return 0;
}

// Seconds of the protocol as a duration, kept far from overflow.
core::Duration secondsAs(int64_t n, core::Duration second) {
  // Negative counts become zero and large ones stop at ten years, 315360000 seconds.
  return second * std::clamp<int64_t>(n, 0, int64_t(10) * 365 * 24 * 3600);
}

std::string statusLine(int status) {
  auto t = net::StatusText(status);
  return std::to_string(status) + (t.empty() ? "" : " " + std::string(t));
}

// These errors are protocol states that pollAnswerFrom interprets, so formAnswer must let them
// through even with a failing status.
bool pollCode(std::string_view e) {
  return e == "authorization_pending" || e == "slow_down" || e == "access_denied" || e == "expired_token";
}

net::HTTPClientOptions httpOptions(const DeviceOptions& o) {
  net::HTTPClientOptions h;
  h.timeout = o.timeout > core::Duration::zero() ? o.timeout : kDefaultTimeout;
  h.maxResponseBytes = kMaxGoogleAnswer;
  h.caFile = o.caFile;
  return h;
}

}  // namespace

// http_ is built from opts_, not from the moved-from parameter; this relies on opts_ being
// declared first in the class.
DeviceClient::DeviceClient(DeviceOptions opts) : opts_(std::move(opts)), http_(httpOptions(opts_)) {
  if (opts_.deviceURL.empty()) opts_.deviceURL = std::string(kGoogleDeviceURL);
  if (opts_.tokenURL.empty()) opts_.tokenURL = std::string(kGoogleTokenURL);
  if (opts_.second <= core::Duration::zero()) opts_.second = 1s;
}

namespace detail {

core::Result<FormAnswer> formAnswer(int status, std::string_view body, bool truncated) {
  FormAnswer a{status, {}};
  boost::system::error_code ec;
  // A truncated body is not parsed at all; it counts as no object and leaves the fields empty.
  auto v = truncated ? bj::value() : bj::parse(bj::string_view(body.data(), body.size()), ec);
  bool object = !truncated && !ec && v.is_object();
  if (object) a.fields = std::move(v.get_object());
  std::string err = textOf(a.fields, "error");
  // A 400 with "authorization_pending" passes as an answer, while a 400 with "invalid_client"
  // fails here with its description, or with the status line when there is none.
  if (a.status >= 400 && !pollCode(err)) {
    std::string desc = textOf(a.fields, "error_description");
    if (!desc.empty()) return core::Fail("Google: " + desc);
    return core::Fail("Google answered " + statusLine(a.status));
  }
  if (!object) return core::Fail("Google answered " + statusLine(a.status) + " with no JSON object");
  return a;
}

core::Result<DeviceCode> deviceCodeFrom(const FormAnswer& a) {
  DeviceCode c;
  c.deviceCode = textOf(a.fields, "device_code");
  c.userCode = textOf(a.fields, "user_code");
  c.verificationURL = textOf(a.fields, "verification_url");
  // RFC 8628 names this field verification_uri; it is read only when verification_url is absent or
  // empty.
  if (c.verificationURL.empty()) c.verificationURL = textOf(a.fields, "verification_uri");
  c.expiresIn = secondsOf(a.fields, "expires_in");
  c.interval = secondsOf(a.fields, "interval");
  if (c.deviceCode.empty() || c.userCode.empty()) return core::Fail("Google answered without a code");
  return c;
}

core::Result<PollAnswer> pollAnswerFrom(const FormAnswer& a) {
  PollAnswer p;
  p.idToken = textOf(a.fields, "id_token");
  // A token wins over any error field in the same answer.
  if (!p.idToken.empty()) return p;
  std::string err = textOf(a.fields, "error");
  // An empty idToken without an error tells Poll to go round again.
  if (err == "authorization_pending") return p;
  if (err == "slow_down") {
    p.slowDown = true;
    return p;
  }
  if (err == "access_denied") return core::Fail(ErrGoogleDenied);
  if (err == "expired_token") return core::Fail(ErrCodeExpired);
  return core::Fail("Google answered without an ID token (" + err + ")");
}

}  // namespace detail

asio::awaitable<core::Result<detail::FormAnswer>> DeviceClient::post(core::ContextPtr ctx, std::string url,
                                                                     std::string form) const {
  net::HTTPRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = std::move(form);
  auto r = co_await http_.Do(std::move(ctx), std::move(req));
  if (!r) co_return core::Fail("reaching Google", r.error());
  co_return detail::formAnswer(r->status, r->body, r->truncated);
}

asio::awaitable<core::Result<DeviceCode>> DeviceClient::Start(core::ContextPtr ctx) const {
  auto a = co_await post(std::move(ctx), opts_.deviceURL, startForm(opts_));
  if (!a) co_return core::Fail(a.error());
  co_return detail::deviceCodeFrom(*a);
}

asio::awaitable<core::Result<std::string>> DeviceClient::Poll(core::ContextPtr ctx, DeviceCode code) const {
  const auto started = std::chrono::steady_clock::now();
  auto interval = secondsAs(code.interval > 0 ? code.interval : kDefaultInterval, opts_.second);
  const std::string form = tokenForm(opts_, code.deviceCode);
  for (;;) {
    // The wait comes before the first request too, and a wait cut short ends the poll with the
    // context's error.
    if (co_await core::SleepFor(ctx, interval)) co_return core::Fail(*ctx->Err());
    // Checked after the wait, so no request is sent for a code whose lifetime ran out meanwhile.
    // With expiresIn at 0 or less there is no local limit, and only the answers, a failure or the
    // context end the loop.
    if (code.expiresIn > 0 && std::chrono::steady_clock::now() - started >= secondsAs(code.expiresIn, opts_.second)) {
      co_return core::Fail(ErrCodeExpired);
    }
    auto a = co_await post(ctx, opts_.tokenURL, form);
    if (!a) co_return core::Fail(a.error());
    auto p = detail::pollAnswerFrom(*a);
    if (!p) co_return core::Fail(p.error());
    if (!p->idToken.empty()) co_return p->idToken;
    // The increase lasts for the rest of the poll and adds up: from 5 seconds, two such answers
    // give 10, then 15.
    if (p->slowDown) interval += secondsAs(kSlowDownStep, opts_.second);
  }
}

}  // namespace vistrel::account
