/*
 * Gets the sealed roster with one GET and takes the answer through its status, JSON, base64, Open
 * with the private key and Parse, in that order. The first step that fails ends the call, so a
 * Fetched comes back only when all have succeeded. A refused credential and an absent roster end
 * in sentinels of their own, which keeps them apart from other failures.
 */
#include "roster/client.hpp"

#include <boost/json/value.hpp>

#include "core/encoding.hpp"

namespace vistrel::roster {

namespace bj = boost::json;

namespace {

const std::string kOp = "roster: GET " + std::string(kRosterPath);

}  // namespace

boost::asio::awaitable<core::Result<Fetched>> Client::Get(core::ContextPtr ctx, std::string credential,
                                                          std::string privateKey) const {
  cloud::Call call;
  call.path = std::string(kRosterPath);
  call.token = std::move(credential);
  auto answer = co_await cloud_->Do(std::move(ctx), std::move(call));
  if (!answer) co_return core::Fail(kOp, answer.error());
  if (answer->status == 401 || answer->status == 403) co_return core::Fail(ErrCredentialRefused);
  if (answer->status == 404) co_return core::Fail(ErrNothingPublished);
  if (answer->status != 200) {
    co_return core::Fail(
        core::Error(kOp + ": " + answer->StatusLine() + ": " + cloud::RefusalMessage(*answer, cloud::Fallback::Body))
            .WithStatus(answer->status));
  }

  auto v = answer->JSON();
  if (!v) co_return core::Fail(kOp, v.error());
  // Stays empty when the answer is null or its roster is missing or null; the empty blob is then
  // reported as nothing published, not as a malformed answer.
  std::string blob64;
  Fetched out;
  if (v->is_object()) {
    const auto& o = v->as_object();
    if (const auto* r = o.if_contains("roster")) {
      if (r->is_string()) {
        blob64 = std::string(r->as_string());
      } else if (!r->is_null()) {
        co_return core::Fail(kOp + ": roster is not a text");
      }
    }
    if (const auto* u = o.if_contains("updatedAt")) {
      // A number with a fraction or exponent is a double to Boost.JSON and is refused; null leaves
      // 0.
      if (u->is_int64()) {
        out.updatedAt = u->as_int64();
      } else if (!u->is_null()) {
        co_return core::Fail(kOp + ": updatedAt is not an integer");
      }
    }
  } else if (!v->is_null()) {
    co_return core::Fail(kOp + ": the answer is not an object");
  }

  auto blob = core::Base64Decode(blob64);
  if (!blob) co_return core::Fail("roster: the blob is not base64: illegal base64 data");
  if (blob->empty()) co_return core::Fail(ErrNothingPublished);
  auto plain = Open(privateKey, *blob);
  if (!plain) co_return core::Fail(plain.error());
  auto data = Parse(*plain);
  if (!data) co_return core::Fail(data.error());
  out.data = std::move(*data);
  // Moved only now, because Parse reads it through a view.
  out.plaintext = std::move(*plain);
  co_return out;
}

}  // namespace vistrel::roster
