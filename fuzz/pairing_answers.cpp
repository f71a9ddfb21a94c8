// What the cloud answers a pairing request or a collection, and what Google
// answers the device flow, read as `relay pair` and `relay login` read them:
// any status, any body. What is taken holds what the commands go on with,
// the statuses with a meaning of their own keep it, and every failure has a
// text to print.
#include <string>

#include "account/account.hpp"
#include "fuzz_input.hpp"
#include "pairing/pairing.hpp"

using namespace vistrel;

namespace {

bool pollCode(const boost::json::object& o) {
  auto* e = o.if_contains("error");
  if (e == nullptr || !e->is_string()) return false;
  std::string_view v = e->get_string();
  return v == "authorization_pending" || v == "slow_down" || v == "access_denied" || v == "expired_token";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int which = in.Byte() % 4;
  const int status = 100 + in.U16() % 500;
  const bool truncated = in.Bool();
  const std::string body(in.RestText());

  if (which < 2) {
    cloud::Answer a;
    a.status = status;
    a.body = body;
    a.truncated = truncated;
    a.cap = body.size();
    auto check = [&](const core::Error& e) {
      FUZZ_CHECK(!e.Text().empty());
      if (status == 404) FUZZ_CHECK(e.Is(pairing::ErrGone));
      if (status == 501) FUZZ_CHECK(e.Is(pairing::ErrNoTunnel));
    };
    if (which == 0) {
      auto s = pairing::detail::startedFrom(a);
      if (s) {
        FUZZ_CHECK(status < 400 && !truncated);
        FUZZ_CHECK(!s->userCode.empty() && !s->deviceSecret.empty());
      } else {
        check(s.error());
      }
    } else {
      auto c = pairing::detail::collectedFrom(a);
      if (c) {
        FUZZ_CHECK(status < 400 && !truncated);
        if (*c) FUZZ_CHECK(!(*c)->relayId.empty() && !(*c)->token.empty());
      } else {
        check(c.error());
      }
    }
    return 0;
  }

  auto f = account::detail::formAnswer(status, body, truncated);
  if (!f) {
    FUZZ_CHECK(!f.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(!truncated);
  FUZZ_CHECK(f->status < 400 || pollCode(f->fields));
  if (which == 2) {
    auto c = account::detail::deviceCodeFrom(*f);
    if (c) FUZZ_CHECK(!c->deviceCode.empty() && !c->userCode.empty());
    return 0;
  }
  auto p = account::detail::pollAnswerFrom(*f);
  if (p) {
    FUZZ_CHECK(p->idToken.empty() || !p->slowDown);
  } else {
    FUZZ_CHECK(!p.error().Text().empty());
  }
  return 0;
}
