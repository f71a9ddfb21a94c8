#include <boost/json/object.hpp>

#include "account/account.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"

namespace vistrel::account {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Identity of every refusal; the text is the message.
const core::Sentinel kRefused{"account: refused"};

// The length of the white space character at the front of s (Unicode's
// White_Space in UTF-8), 0 when there is none.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : 0; };
  uint8_t c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte by byte, dropping a space character as soon as the kept text ends in
// one: bytes on either side of a dropped space can join into another (the
// pieces of U+2000 around a tab), and that one goes too.
std::string withoutSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    for (size_t n = 1; n <= 3 && n <= out.size(); ++n) {
      if (spaceAt(std::string_view(out).substr(out.size() - n)) == n) {
        out.resize(out.size() - n);
        break;
      }
    }
  }
  return out;
}

std::string textOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Bytes a URI may not hold, escaped as a browser would before parsing:
// mail readers hand links over with non-ASCII text or "|" in them, and such
// a link still carries its token.
std::string escapedForParsing(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto b = uint8_t(ch);
    if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

core::Error Refused::AsError() const {
  return core::Error::Wrapping(Message, core::Error(kRefused)).WithStatus(Status);
}

std::optional<Refused> Refused::Of(const core::Error& e) {
  if (!e.Is(kRefused)) return std::nullopt;
  return Refused{e.Status().value_or(0), e.Text()};
}

std::string TokenFromPaste(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  const std::string escaped = escapedForParsing(t);
  auto u = core::ParseURI(escaped);
  if (u && u->has_scheme()) {
    // Boost.URL 1.81 asserts walking the parameters of an empty query
    // that a fragment follows ("…?#x"); an empty query has no token anyway.
    if (u->encoded_query().empty()) return "";
    for (auto p : u->params()) {
      if (p.key == "token") return std::string(core::TrimSpace(p.value));
    }
    return "";
  }
  return withoutSpace(t);
}

asio::awaitable<core::Result<bj::value>> Client::call(core::ContextPtr ctx, std::string method, std::string path,
                                                      std::string token, std::optional<bj::value> body,
                                                      bool readAnswer) const {
  cloud::Call c{method, path, std::move(token), std::move(body)};
  auto a = co_await cloud_.Do(std::move(ctx), std::move(c));
  if (!a) co_return core::Fail("reaching " + cloud_.BaseURL(), a.error());
  if (a->status >= 400) {
    co_return core::Fail(Refused{a->status, cloud::RefusalMessage(*a, cloud::Fallback::StatusLine)}.AsError());
  }
  if (!readAnswer || core::TrimSpace(a->body).empty()) co_return bj::value();
  auto v = a->JSON();
  if (!v) co_return core::Fail(method + " " + path, v.error());
  co_return std::move(*v);
}

asio::awaitable<core::Result<Session>> Client::session(core::ContextPtr ctx, std::string path, bj::value body) const {
  auto v = co_await call(std::move(ctx), "POST", path, "", std::move(body), true);
  if (!v) co_return core::Fail(v.error());
  Session s;
  if (v->is_object()) {
    s.token = textOf(v->get_object(), "token");
    s.email = textOf(v->get_object(), "email");
  }
  if (s.token.empty()) co_return core::Fail("POST " + path + ": the answer has no session token");
  co_return s;
}

asio::awaitable<core::Result<void>> Client::AskForLink(core::ContextPtr ctx, std::string email) const {
  bj::object body;
  body["email"] = email;
  auto v = co_await call(std::move(ctx), "POST", std::string(kMagicPath), "", bj::value(std::move(body)), false);
  if (!v) co_return core::Fail(v.error());
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<Session>> Client::SpendLink(core::ContextPtr ctx, std::string pasted) const {
  std::string token = TokenFromPaste(pasted);
  if (token.empty()) co_return core::Fail(ErrNotALink);
  bj::object body;
  body["token"] = token;
  auto s = co_await session(std::move(ctx), std::string(kMagicVerifyPath), bj::value(std::move(body)));
  if (!s) co_return core::Fail(s.error());
  co_return std::move(*s);
}

asio::awaitable<core::Result<Session>> Client::GoogleSession(core::ContextPtr ctx, std::string idToken) const {
  bj::object body;
  body["idToken"] = idToken;
  auto s = co_await session(std::move(ctx), std::string(kGooglePath), bj::value(std::move(body)));
  if (!s) co_return core::Fail(s.error());
  co_return std::move(*s);
}

asio::awaitable<core::Result<void>> Client::EndSession(core::ContextPtr ctx, std::string token) const {
  auto v = co_await call(std::move(ctx), "DELETE", std::string(kSessionPath), std::move(token), std::nullopt, false);
  if (!v) co_return core::Fail(v.error());
  co_return core::Result<void>{};
}

}  // namespace vistrel::account
