// Writing the relay credential into a configuration file a person wrote:
// what is not one JSON object is refused; otherwise the result parses with
// its keys in order, holds every other member unchanged and the new
// credential, and writing another credential over it gives what writing that
// one at once gives.
#include <algorithm>
#include <cmath>
#include <string>

#include <boost/json.hpp>

#include "config/credential.hpp"
#include "config/file.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

using namespace vistrel;
namespace bj = boost::json;

namespace {

const char* const kKeys[] = {"tunnelId", "tunnelToken", "tunnelAddr", "rosterKey"};

// What the edit must give: every credential key, in any spelling, holds its
// new value; the others stay; the missing ones join.
bj::object expected(const bj::object& in, const config::CredentialKeys& c, bool withRosterKey) {
  const std::string* values[] = {&c.tunnelId, &c.tunnelToken, &c.tunnelAddr, &c.rosterKey};
  bool written[] = {true, true, !c.tunnelAddr.empty(), withRosterKey};
  bj::object out = in;
  for (size_t i = 0; i < 4; ++i) {
    if (!written[i]) continue;
    for (auto& kv : out) {
      if (core::EqualFoldKey(kv.key(), kKeys[i])) kv.value() = bj::string(*values[i]);
    }
    out[kKeys[i]] = bj::string(*values[i]);
  }
  return out;
}

// Equal as JSON, numbers with a fraction within a few bits: Boost.JSON 1.81
// reads a long decimal fraction slightly differently depending on the bytes
// that follow it, so the same untouched text can read back a bit apart.
bool same(const bj::value& a, const bj::value& b) {
  // A double with no fraction left is written as an integer.
  if (a.is_number() && b.is_number() && (a.is_double() || b.is_double())) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.is_object() && b.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& kv : p) {
      const bj::value* w = q.if_contains(kv.key());
      if (w == nullptr || !same(kv.value(), *w)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!same(p[i], q[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t flags = in.Byte();
  bool withRosterKey = flags & 1;
  bool withAddr = flags & 2;
  // A second credential from the input, so escaping is exercised too.
  config::CredentialKeys a{"relay-a", "token-a", "key-a", withAddr ? "rv.test:443" : ""};
  // Credentials are ASCII; bytes past it would be written as U+FFFD.
  auto ascii = [&] {
    std::string t(in.Text(in.Byte() % 16));
    for (char& ch : t) ch &= 0x7f;
    return t;
  };
  std::string id = ascii(), token = ascii(), key = ascii();
  config::CredentialKeys b{id, token, key, withAddr ? "x\"\\\n\x01" : ""};
  std::string_view text = in.RestText();

  auto parsed = config::detail::parseJSON(text);
  bool editable = parsed && (parsed->is_object() || parsed->is_null());
  auto once = config::EditCredential(text, b, withRosterKey);
  // A document this refuses is one the loader could not read either.
  if (!once) {
    FUZZ_CHECK(!editable || once.error().Text() == "a number out of range");
    return 0;
  }
  FUZZ_CHECK(editable);

  auto back = config::detail::parseJSON(*once);
  FUZZ_CHECK(back && back->is_object());
  const bj::object& got = back->get_object();
  for (size_t i = 1; i < got.size(); ++i) FUZZ_CHECK((got.begin() + i - 1)->key() < (got.begin() + i)->key());

  // Invalid UTF-8 is written as U+FFFD, so only valid text reads back equal.
  boost::system::error_code ec;
  bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (!ec) {
    bj::object before = parsed->is_object() ? parsed->get_object() : bj::object();
    FUZZ_CHECK(same(*back, bj::value(expected(before, b, withRosterKey))));
  }

  auto first = config::EditCredential(text, a, withRosterKey);
  FUZZ_CHECK(first);
  auto over = config::EditCredential(*first, b, withRosterKey);
  FUZZ_CHECK(over);
  auto overBack = config::detail::parseJSON(*over);
  FUZZ_CHECK(overBack && same(*overBack, *back));
  return 0;
}
