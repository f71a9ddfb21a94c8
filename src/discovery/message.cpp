/*
 * Writes WS-Discovery probes, reads the answers to them and finds the local addresses to probe
 * from. ParseProbeMatches walks the envelope by local names and, for each match, has Hosts read
 * the service addresses, NameFromScopes the name and NormaliseEndpointRef the identity. Parts of
 * an answer that cannot be used are skipped rather than reported as errors. ListInterfaces takes a
 * snapshot of the system's interfaces, from which SourceIPs picks the IPv4 addresses.
 */
#include "discovery/message.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/xml.hpp"
#include "discovery/discovery.hpp"
#include "net/http_internal.hpp"

namespace vistrel::discovery {

namespace {

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens separate groups of 8, 4, 4, 4 and 12 hex digits; the version and variant bits are
    // not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (core::HexValue(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

// No port (the scheme's own) or one a connection can use; past 65535 the
// URL library's number wraps, so the text is read here.
bool usablePort(std::string_view p) {
  if (p.empty()) return true;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first character that is not a digit, so end must have reached the end
  // of p. "554" passes; "0", "80x" and "70000" do not.
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the random source failed");
  // Marks the UUID as version 4, the random kind: the high four bits of byte 6 become 4, so 0xAB
  // turns into 0x4B. The next line sets the variant in the top two bits of byte 8, so 0xFF turns
  // into 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where isUUID
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(core::kHexDigits[b[i] >> 4]);
    out.push_back(core::kHexDigits[b[i] & 15]);
  }
  return out;
}

std::string ProbeMessage(std::string_view messageUUID) {
  std::string m = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"";
  m.append(ns::kSOAP).append("\" xmlns:w=\"").append(ns::kAddressing);
  m.append("\" xmlns:d=\"").append(ns::kDiscovery).append("\" xmlns:dn=\"").append(ns::kNetwork).append("\">");
  // messageUUID is inserted without XML escaping, so it must hold no markup; the output of NewUUID
  // qualifies.
  m.append("<e:Header><w:MessageID>uuid:").append(messageUUID).append("</w:MessageID>");
  m.append("<w:To e:mustUnderstand=\"true\">").append(ns::kTo).append("</w:To>");
  m.append("<w:Action e:mustUnderstand=\"true\">").append(ns::kDiscovery).append("/Probe</w:Action></e:Header>");
  m.append("<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>");
  return m;
}

std::vector<std::pair<std::string, std::string>> Hosts(std::string_view xaddrs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view a : core::Fields(xaddrs)) {
    auto u = core::ParseURI(a);
    if (!u || !u->has_authority()) continue;
    if (!usablePort(u->port())) continue;
    // An escaped name decodes to any bytes at all; no camera writes one.
    if (u->host_type() == boost::urls::host_type::name && u->encoded_host().contains('%')) continue;
    std::string host = u->host_address();
    if (host.empty()) continue;
    out.emplace_back(std::move(host), std::string(a));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> FirstHost(std::string_view xaddrs) {
  auto all = Hosts(xaddrs);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::string NameFromScopes(std::string_view scopes) {
  for (std::string_view s : core::Fields(scopes)) {
    if (!s.starts_with(ns::kNameScope)) continue;
    std::string_view rest = s.substr(ns::kNameScope.size());
    // A name that cannot be unescaped is kept in its raw form.
    std::string name = net::detail::Unescape(rest, false).value_or(std::string(rest));
    // Underscores turn into spaces before the trim, so "_Front_Door_" ends as "Front Door". A name
    // that is blank after that sends the loop on to the next scope.
    for (auto& c : name) {
      if (c == '_') c = ' ';
    }
    std::string_view t = core::Trim(name);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string NormaliseEndpointRef(std::string_view ref) {
  ref = core::Trim(ref, " \t\r\n");
  if (core::HasPrefixFold(ref, "urn:uuid:")) {
    ref.remove_prefix(9);
  } else if (core::HasPrefixFold(ref, "uuid:")) {
    ref.remove_prefix(5);
  }
  // Tested after the prefix is gone, so a bare UUID is accepted as well.
  if (!isUUID(ref)) return {};
  std::string out = core::ToLower(ref);
  if (out == "00000000-0000-0000-0000-000000000000") return {};
  return out;
}

std::vector<Match> ParseProbeMatches(std::string_view datagram) {
  pugi::xml_document doc;
  // load_buffer parses a copy of its own, so the datagram is not modified. Text that does not
  // parse gives no matches.
  if (!doc.load_buffer(datagram.data(), datagram.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  pugi::xml_node root = doc.document_element();
  if (core::xml::LocalName(root.name()) != "Envelope") return {};
  pugi::xml_node matches = core::xml::Find(root, {"Body", "ProbeMatches"});
  std::vector<Match> out;
  // When Body or ProbeMatches is absent, matches is an empty node and the loop does not run.
  for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element || core::xml::LocalName(m.name()) != "ProbeMatch") continue;
    auto all = Hosts(core::xml::Text(core::xml::Find(m, {"XAddrs"})));
    if (all.empty()) continue;
    Match match;
    match.host = all.front().first;
    match.xaddr = all.front().second;
    // Moved only after host and xaddr have been copied from the first entry.
    match.addrs = std::move(all);
    match.name = NameFromScopes(core::xml::Text(core::xml::Find(m, {"Scopes"})));
    // Recorded before the host stands in for the name, as the two cases look alike afterwards.
    match.unnamed = match.name.empty();
    if (match.unnamed) match.name = match.host;
    match.endpointRef = NormaliseEndpointRef(core::xml::Text(core::xml::Find(m, {"EndpointReference", "Address"})));
    out.push_back(std::move(match));
  }
  return out;
}

std::vector<Interface> ListInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // Frees the list on every way out, including an exception while out grows.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface* itf = nullptr;
    // getifaddrs gives one entry per address, so entries are grouped by name: an interface with an
    // IPv4 and an IPv6 address becomes one Interface with two addresses. The pointer is looked up
    // again for each entry because push_back may move the elements.
    for (auto& i : out) {
      if (i.name == a->ifa_name) itf = &i;
    }
    if (!itf) {
      out.push_back({a->ifa_name,
                     (a->ifa_flags & IFF_UP) != 0,
                     (a->ifa_flags & IFF_MULTICAST) != 0,
                     (a->ifa_flags & IFF_LOOPBACK) != 0,
                     {}});
      itf = &out.back();
    }
    // An entry without an address still registers its interface and flags.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The kernel's value is in network byte order, while address_v4 takes an integer in host
      // order.
      boost::asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
      itf->addresses.push_back(v4.to_string());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      // Only the 16 address bytes are copied, so a link-local address is listed without its zone.
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      itf->addresses.push_back(boost::asio::ip::address_v6(b).to_string());
    }
  }
  return out;
}

std::vector<std::string> SourceIPs(const std::vector<Interface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    if (!i.up || !i.multicast || i.loopback) continue;
    for (const auto& text : i.addresses) {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address(text, ec);
      if (ec) continue;
      a = core::Unmap(a);
      if (a.is_v4()) out.push_back(a.to_string());
    }
  }
  // The result is never empty; binding to the wildcard address leaves the choice of source to the
  // system.
  if (out.empty()) out.emplace_back("0.0.0.0");
  return out;
}

}  // namespace vistrel::discovery
