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

#include "core/uri.hpp"
#include "discovery/discovery.hpp"

namespace vistrel::discovery {

namespace {

std::string_view localName(std::string_view q) {
  auto colon = q.rfind(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

std::string text(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment; nothing when an escape is broken.
std::optional<std::string> pathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (hexValue(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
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
  return ec == std::errc() && end == p.data() + p.size() && v >= 1 && v <= 65535;
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("the random source failed");
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string ProbeMessage(std::string_view messageUUID) {
  std::string m = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope xmlns:e=\"";
  m.append(ns::kSOAP).append("\" xmlns:w=\"").append(ns::kAddressing);
  m.append("\" xmlns:d=\"").append(ns::kDiscovery).append("\" xmlns:dn=\"").append(ns::kNetwork).append("\">");
  m.append("<e:Header><w:MessageID>uuid:").append(messageUUID).append("</w:MessageID>");
  m.append("<w:To e:mustUnderstand=\"true\">").append(ns::kTo).append("</w:To>");
  m.append("<w:Action e:mustUnderstand=\"true\">").append(ns::kDiscovery).append("/Probe</w:Action></e:Header>");
  m.append("<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>");
  return m;
}

std::vector<std::pair<std::string, std::string>> Hosts(std::string_view xaddrs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view a : fields(xaddrs)) {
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
  for (std::string_view s : fields(scopes)) {
    if (!s.starts_with(ns::kNameScope)) continue;
    std::string_view rest = s.substr(ns::kNameScope.size());
    std::string name = pathUnescape(rest).value_or(std::string(rest));
    for (auto& c : name) {
      if (c == '_') c = ' ';
    }
    std::string_view t = trim(name);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string NormaliseEndpointRef(std::string_view ref) {
  while (!ref.empty() && (ref.front() == ' ' || ref.front() == '\t' || ref.front() == '\r' || ref.front() == '\n')) {
    ref.remove_prefix(1);
  }
  while (!ref.empty() && (ref.back() == ' ' || ref.back() == '\t' || ref.back() == '\r' || ref.back() == '\n')) {
    ref.remove_suffix(1);
  }
  if (hasPrefixFold(ref, "urn:uuid:")) {
    ref.remove_prefix(9);
  } else if (hasPrefixFold(ref, "uuid:")) {
    ref.remove_prefix(5);
  }
  if (!isUUID(ref)) return {};
  std::string out(ref);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (out == "00000000-0000-0000-0000-000000000000") return {};
  return out;
}

std::vector<Match> ParseProbeMatches(std::string_view datagram) {
  pugi::xml_document doc;
  if (!doc.load_buffer(datagram.data(), datagram.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  pugi::xml_node root = doc.document_element();
  if (localName(root.name()) != "Envelope") return {};
  pugi::xml_node matches = child(child(root, "Body"), "ProbeMatches");
  std::vector<Match> out;
  for (pugi::xml_node m = matches.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element || localName(m.name()) != "ProbeMatch") continue;
    auto all = Hosts(text(child(m, "XAddrs")));
    if (all.empty()) continue;
    Match match;
    match.host = all.front().first;
    match.xaddr = all.front().second;
    match.addrs = std::move(all);
    match.name = NameFromScopes(text(child(m, "Scopes")));
    match.unnamed = match.name.empty();
    if (match.unnamed) match.name = match.host;
    match.endpointRef = NormaliseEndpointRef(text(child(child(m, "EndpointReference"), "Address")));
    out.push_back(std::move(match));
  }
  return out;
}

std::vector<Interface> ListInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Interface* itf = nullptr;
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
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      boost::asio::ip::address_v4 v4(ntohl(sin->sin_addr.s_addr));
      itf->addresses.push_back(v4.to_string());
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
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
      if (a.is_v4()) {
        out.push_back(a.to_v4().to_string());
      } else if (a.to_v6().is_v4_mapped()) {
        out.push_back(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string());
      }
    }
  }
  if (out.empty()) out.emplace_back("0.0.0.0");
  return out;
}

}  // namespace vistrel::discovery
