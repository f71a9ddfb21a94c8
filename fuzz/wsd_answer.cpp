// WS-Discovery answers from anything on the LAN: each match is built from
// its own ProbeMatch element only, and the address it gives the relay has
// a usable host and port.
#include <charconv>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/xml.hpp"
#include "discovery/message.hpp"
#include "fuzz_input.hpp"

using namespace vistrel::discovery;

namespace {

// The character data of every element with that local name, in document order.
std::vector<std::string> textsOf(const pugi::xml_document& doc, std::string_view local) {
  std::vector<std::string> out;
  for (pugi::xml_node n = doc.document_element(); n;) {
    if (n.type() == pugi::node_element && vistrel::core::xml::LocalName(n.name()) == local) {
      out.push_back(vistrel::core::xml::Text(n));
    }
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
  return out;
}

// A host the relay may resolve and compare: no spaces, controls, escapes
// or delimiters of its own.
bool plainHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '%' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

void checkFirstHost(std::string_view xaddrs, const std::pair<std::string, std::string>& got) {
  auto [host, addr] = got;
  bool listed = false;
  for (auto f : vistrel::core::Fields(xaddrs)) listed = listed || f == addr;
  FUZZ_CHECK(listed);
  auto u = vistrel::core::ParseURI(addr);
  FUZZ_CHECK(u.has_value() && u->has_authority());
  FUZZ_CHECK(u->host_address() == host);
  FUZZ_CHECK(plainHost(host));
  if (u->has_port() && !u->port().empty()) {
    std::string_view p = u->port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    FUZZ_CHECK(ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram = vistrel::fuzz::AsText(data, size);

  // The pieces on their own, on the whole text.
  if (auto first = FirstHost(datagram)) checkFirstHost(datagram, *first);
  std::string name = NameFromScopes(datagram);
  for (char c : name) FUZZ_CHECK(c != '_');
  if (!name.empty()) FUZZ_CHECK(vistrel::core::Trim(name) == name);

  auto matches = ParseProbeMatches(datagram);
  if (matches.empty()) return 0;

  // Each match's fields come from the answer's own elements.
  pugi::xml_document doc;
  FUZZ_CHECK(doc.load_buffer(data, size, pugi::parse_default, pugi::encoding_utf8));
  auto xaddrs = textsOf(doc, "XAddrs");
  auto scopes = textsOf(doc, "Scopes");
  auto addresses = textsOf(doc, "Address");
  FUZZ_CHECK(matches.size() <= textsOf(doc, "ProbeMatch").size());
  for (const auto& m : matches) {
    bool fromXAddrs = false;
    for (const auto& x : xaddrs) {
      auto first = FirstHost(x);
      if (first && first->second == m.xaddr && first->first == m.host) {
        checkFirstHost(x, *first);
        fromXAddrs = true;
      }
    }
    FUZZ_CHECK(fromXAddrs);
    // Every address the sender check may pick is one FirstHost would take
    // from a list of its own.
    FUZZ_CHECK(!m.addrs.empty() && m.addrs.front().first == m.host && m.addrs.front().second == m.xaddr);
    for (const auto& a : m.addrs) {
      auto alone = FirstHost(a.second);
      FUZZ_CHECK(alone && *alone == a);
    }
    if (m.unnamed) FUZZ_CHECK(m.name == m.host);
    bool named = m.name == m.host;
    for (const auto& s : scopes) named = named || NameFromScopes(s) == m.name;
    FUZZ_CHECK(named);
    if (!m.endpointRef.empty()) {
      FUZZ_CHECK(m.endpointRef.size() == 36);
      bool fromAddress = false;
      for (const auto& a : addresses) {
        std::string lower = vistrel::core::ToLower(a);
        fromAddress = fromAddress || lower.find(m.endpointRef) != std::string::npos;
      }
      FUZZ_CHECK(fromAddress);
    }
  }
  return 0;
}
