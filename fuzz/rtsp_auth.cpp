// RTSP authentication headers, both ways. A camera's WWW-Authenticate
// values: the parser keeps its limits and reads back what it parsed once
// written again; the chosen challenge is the strongest usable one, with
// fields taken from the input; whatever Digest challenge we answer, our own
// server's check accepts the answer, and not with a wrong password. A
// viewer's Authorization value: the server's check accepts it only when it
// carries the right response for the server's realm, nonce and password.
//
// Input: records (two-byte length, then bytes): up to four challenge
// values, the user, the password, the method, the URI and an Authorization
// value; then the bytes of a mutation of our own answer.
#include <algorithm>

#include "core/text.hpp"
#include "fuzz_input.hpp"
#include "media/rtsp/auth.hpp"
#include "media/rtsp/server_auth.hpp"

using namespace vistrel::media::rtsp;

namespace {

std::string quoted(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

int rank(const Challenge& c) {
  if (c.scheme == Challenge::Scheme::Basic) return 0;
  return c.algorithm.starts_with("SHA-256") ? 2 : 1;
}

bool sameChallenge(const Challenge& a, const Challenge& b) {
  return a.scheme == b.scheme && a.realm == b.realm && a.nonce == b.nonce && a.opaque == b.opaque &&
         a.algorithm == b.algorithm && a.qopAuth == b.qopAuth && a.stale == b.stale;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// The parser's own result, checked and written back.
void checkParsed(std::string_view value) {
  auto h = ParseAuthHeader(value);
  if (!h) return;
  FUZZ_CHECK(!h->scheme.empty() && h->scheme.find(' ') == std::string::npos && contains(value, h->scheme));
  FUZZ_CHECK(h->params.size() <= 32);
  std::string out = h->scheme;
  for (size_t i = 0; i < h->params.size(); ++i) {
    const auto& [k, v] = h->params[i];
    FUZZ_CHECK(!k.empty() && contains(value, k));
    FUZZ_CHECK(k.find_first_of("=, ") == std::string::npos);
    FUZZ_CHECK(v.size() <= value.size());
    out += (i ? ", " : " ") + k + "=" + quoted(v);
  }
  auto back = ParseAuthHeader(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->scheme == h->scheme && back->params == h->params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  size_t count = in.Byte() % 5;
  std::vector<std::string_view> values;
  for (size_t i = 0; i < count; ++i) {
    auto r = in.Record();
    values.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
  }
  auto text = [&] {
    auto r = in.Record();
    return std::string(reinterpret_cast<const char*>(r.data()), r.size());
  };
  std::string user = text(), password = text(), method = text(), uri = text(), authorization = text();

  for (auto v : values) checkParsed(v);
  checkParsed(authorization);

  // The choice among all is the first of the best chosen from each alone.
  auto chosen = ChooseChallenge(values);
  std::optional<Challenge> best;
  for (size_t i = 0; i < values.size(); ++i) {
    auto one = ChooseChallenge(std::span(values).subspan(i, 1));
    if (one && (!best || rank(*one) > rank(*best))) best = *one;
  }
  FUZZ_CHECK(chosen.has_value() == best.has_value());
  if (!chosen) {
    FUZZ_CHECK(chosen.error().Is(ErrAuthSetup));
  } else {
    FUZZ_CHECK(sameChallenge(*chosen, *best));
    const Challenge& c = *chosen;
    bool fromInput = false;
    for (auto v : values) {
      auto h = ParseAuthHeader(v);
      if (!h) continue;
      auto field = [&](std::string_view k, const std::string& got) {
        const std::string* p = h->Get(k);
        return p ? *p == got : got.empty();
      };
      if (field("realm", c.realm) &&
          (c.scheme == Challenge::Scheme::Basic || (field("nonce", c.nonce) && field("opaque", c.opaque))))
        fromInput = true;
    }
    FUZZ_CHECK(fromInput);
    if (c.scheme == Challenge::Scheme::Digest) {
      FUZZ_CHECK(!c.nonce.empty());
      FUZZ_CHECK(c.algorithm == "MD5" || c.algorithm == "MD5-SESS" || c.algorithm == "SHA-256" ||
                 c.algorithm == "SHA-256-SESS");

      // What we answer, our server takes: for the right password only.
      Authenticator a(c, user, password);
      std::string answer = a.Header(method, uri);
      FUZZ_CHECK(CheckDigest(answer, method, c.realm, c.nonce, user, password));
      FUZZ_CHECK(!CheckDigest(answer, method, c.realm, c.nonce, user, password + "x"));
      FUZZ_CHECK(!CheckDigest(answer, method + "x", c.realm, c.nonce, user, password));
      FUZZ_CHECK(!CheckDigest(a.Header(method, uri), method, c.realm, c.nonce + "x", user, password));

      // Our answer changed by the fuzzer: taken only while what the
      // response covers still says the same.
      auto m = in.Rest();
      if (!m.empty()) {
        std::string changed = answer;
        size_t at = m[0] * changed.size() / 256;
        size_t cut = m.size() > 1 ? m[1] % 8 : 0;
        changed.replace(at, std::min(cut, changed.size() - at),
                        std::string(reinterpret_cast<const char*>(m.data()) + std::min<size_t>(2, m.size()),
                                    m.size() - std::min<size_t>(2, m.size())));
        if (CheckDigest(changed, method, c.realm, c.nonce, user, password)) {
          auto x = ParseAuthHeader(answer), y = ParseAuthHeader(changed);
          FUZZ_CHECK(x && y);
          auto get = [](const AuthHeader& h, std::string_view k) {
            const std::string* p = h.Get(k);
            return p ? *p : std::string();
          };
          for (const char* k : {"username", "realm", "nonce", "uri", "nc", "cnonce"})
            FUZZ_CHECK(get(*x, k) == get(*y, k));
          FUZZ_CHECK(vistrel::core::ToLower(get(*x, "response")) == vistrel::core::ToLower(get(*y, "response")));
          FUZZ_CHECK(vistrel::core::ToLower(get(*x, "qop")) == vistrel::core::ToLower(get(*y, "qop")));
          std::string ya = vistrel::core::ToUpper(get(*y, "algorithm"));
          FUZZ_CHECK(vistrel::core::ToUpper(get(*x, "algorithm")) == (ya.empty() ? "MD5" : ya));
        }
      }
    }
  }

  // A viewer's value: accepted only with the right response, computed here
  // from what the value itself says.
  const std::string realm = "vistrel", nonce = "0123456789abcdef0123456789abcdef";
  if (CheckDigest(authorization, method, realm, nonce, user, password)) {
    auto h = ParseAuthHeader(authorization);
    FUZZ_CHECK(h && vistrel::core::ToLower(h->scheme) == "digest");
    auto get = [&](std::string_view k) {
      const std::string* p = h->Get(k);
      return p ? *p : std::string();
    };
    FUZZ_CHECK(get("username") == user && get("realm") == realm && get("nonce") == nonce);
    std::string alg = get("algorithm").empty() ? "MD5" : get("algorithm");
    std::string qop = get("qop").empty() ? "" : "auth";
    std::string want = DigestResponse(alg, user, realm, password, method, get("uri"), nonce,
                                      qop.empty() ? "" : get("nc"), qop.empty() ? "" : get("cnonce"), qop);
    FUZZ_CHECK(!want.empty() && vistrel::core::ToLower(get("response")) == want);
  }
  // Basic is never enough for the server.
  FUZZ_CHECK(!CheckDigest("Basic " + authorization, method, realm, nonce, user, password));
  return 0;
}
