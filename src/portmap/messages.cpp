/*
 * Builds the messages sent to routers and parses what comes back, as plain functions over text and
 * bytes that keep no state between calls. On the UPnP side, the location found in a search answer
 * leads to the device description, whose control URL and service type then serve the SOAP calls.
 * On the PCP and NAT-PMP side, datagrams are decoded at fixed offsets once their length is
 * checked, refusals become errors, and map answers are also compared with the port asked for.
 * Callers can filter datagrams with the length predicates first and judge only the accepted one.
 */
#include "portmap/messages.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <pugixml.hpp>

#include "core/encoding.hpp"
#include "core/markup.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/xml.hpp"
#include "portmap/router.hpp"

namespace vistrel::portmap {

namespace {

const char* kSOAPEnv = "http://schemas.xmlsoap.org/soap/envelope/";
const char* kSOAPEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
// Devices nest a few levels at most; a deeper tree is not searched further.
constexpr int kMaxDeviceDepth = 16;

// The encoding is fixed to UTF-8, so pugixml does not guess it from the bytes. load_buffer parses
// a copy, so the document does not depend on the caller's text staying alive.
bool parseXML(pugi::xml_document& doc, std::string_view text) {
  return bool(doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8));
}

// The first element of that local name, depth first, or an empty node.
// pugixml's own walker keeps the search iterative however deep the tree.
pugi::xml_node findAnywhere(pugi::xml_node n, std::string_view local) {
  struct Finder : pugi::xml_tree_walker {
    std::string_view local;
    pugi::xml_node found;
    bool for_each(pugi::xml_node& node) override {
      // The prefix is left out of the comparison because routers choose their own: "s:Fault" and
      // "SOAP-ENV:Fault" both match "Fault".
      if (node.type() == pugi::node_element && core::xml::LocalName(node.name()) == local) {
        found = node;
        // Returning false stops the walk. A parent is visited before its children, so the first
        // match in document order is kept.
        return false;
      }
      return true;
    }
  } f;
  f.local = local;
  // The walk visits descendants only, so the start node itself is never the match.
  n.traverse(f);
  return f.found;
}

std::string trimmedText(pugi::xml_node n) {
  return std::string(core::Trim(core::xml::Text(n)));
}

// The control URL of the first service of that type in the device's tree.
std::optional<std::string> findService(pugi::xml_node device, std::string_view type, int depth) {
  for (auto service : core::xml::Children(core::xml::Find(device, {"serviceList"}), "service")) {
    if (!core::EqualFold(trimmedText(core::xml::Find(service, {"serviceType"})), type)) continue;
    std::string control = trimmedText(core::xml::Find(service, {"controlURL"}));
    // A service without a control URL is passed over, so a later one of the same type, here or in
    // a sub-device, can still be found.
    if (!control.empty()) return control;
  }
  // The root device is depth 0, and a device's own services are read before this check, so depth
  // 16 is still searched but its sub-devices are not.
  if (depth >= kMaxDeviceDepth) return std::nullopt;
  for (auto sub : core::xml::Children(core::xml::Find(device, {"deviceList"}), "device")) {
    if (auto found = findService(sub, type, depth + 1)) return found;
  }
  return std::nullopt;
}

// Network byte order, high byte first: 5351 (0x14E7) becomes 0x14, 0xE7.
void putBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// The 24 bytes common to PCP requests: version, opcode, two reserved bytes, lifetime, then the
// client address in 16 bytes.
std::vector<uint8_t> pcpHeader(uint8_t opcode, uint32_t lifetime, std::string_view localIP) {
  std::vector<uint8_t> out;
  // Room for a whole map request, so appending its 36-byte body to the header does not reallocate.
  out.reserve(kPCPMapAnswer);
  out.push_back(kPCPVersion);
  out.push_back(opcode);
  out.push_back(0);
  out.push_back(0);
  putBE32(out, lifetime);
  std::array<uint8_t, 16> addr{};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(localIP), ec);
  if (!ec && ip.is_v4()) {
    // The IPv4-mapped form: ten zero bytes, two of 0xff, then the four address bytes at offsets 12
    // to 15.
    addr[10] = addr[11] = 0xff;
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), addr.begin() + 12);
  } else if (!ec && ip.is_v6()) {
    addr = ip.to_v6().to_bytes();
  }
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

}  // namespace

std::optional<std::string> SSDPLocation(std::string_view answer) {
  bool first = true;
  while (!answer.empty()) {
    auto nl = answer.find('\n');
    // Without a newline nl is npos, and substr then takes the rest, so an unterminated last line
    // is still read.
    std::string_view line = answer.substr(0, nl);
    answer = nl == std::string_view::npos ? std::string_view() : answer.substr(nl + 1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits the line, so the colons inside the URL stay in the value.
    if (core::EqualFold(core::Trim(line.substr(0, colon)), "LOCATION")) {
      return std::string(core::Trim(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

core::Result<ControlPoint> ParseDescription(std::string_view xml, std::string_view location) {
  pugi::xml_document doc;
  if (!parseXML(doc, xml)) return core::Fail("the gateway's description is not XML");
  pugi::xml_node root = core::xml::Find(doc, {"root"});
  pugi::xml_node device = core::xml::Find(root, {"device"});
  // The type is the outer loop, so preference goes by type and not by position: a
  // WANIPConnection:1 in a sub-device wins over a WANPPPConnection:1 in the root device.
  for (std::string_view type : kServiceTypes) {
    auto control = findService(device, type, 0);
    if (!control) continue;
    std::string baseText = trimmedText(core::xml::Find(root, {"URLBase"}));
    if (baseText.empty()) baseText = std::string(location);
    auto base = core::ParseURI(baseText);
    auto ref = core::ParseURIReference(*control);
    // Once a service is chosen, a URL that does not parse or resolve ends the search with an
    // error; the remaining types are not tried.
    if (!base || !ref) return core::Fail("the gateway's control URL " + core::Quote(*control) + " does not resolve");
    boost::urls::url resolved;
    // An absolute control URL stands by itself, while a relative one such as "/ctl/IPConn" takes
    // scheme, host and port from the base.
    if (auto r = boost::urls::resolve(*base, *ref, resolved); !r) {
      return core::Fail("the gateway's control URL " + core::Quote(*control) + " does not resolve");
    }
    return ControlPoint{std::string(resolved.buffer()), std::string(type)};
  }
  return core::Fail("the gateway describes no service that can map a port");
}

// Values and the service name are escaped, but the action and the argument names are written as
// given, so they must already be valid XML names.
std::string SOAPEnvelope(std::string_view service, std::string_view action, const SOAPArgs& args) {
  std::string out = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"";
  out += kSOAPEnv;
  out += "\" s:encodingStyle=\"";
  out += kSOAPEncoding;
  out += "\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"";
  out += core::EscapeMarkup(service, core::Markup::XML);
  out += "\">";
  for (const auto& [name, value] : args) {
    out += "<" + name + ">";
    out += core::EscapeMarkup(value, core::Markup::XML);
    out += "</" + name + ">";
  }
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>\r\n";
  return out;
}

core::Error SOAPFailure(std::string_view action, int status, std::string_view body) {
  // Starts with what is known without a body, code 0 and the HTTP status; the steps below replace
  // it only when the body yields something better.
  Error e{std::string(action), 0, "HTTP " + std::to_string(status)};
  pugi::xml_document doc;
  if (!body.empty() && parseXML(doc, body)) {
    pugi::xml_node fault = findAnywhere(doc, "Fault");
    pugi::xml_node upnp = fault ? findAnywhere(fault, "UPnPError") : pugi::xml_node();
    std::string code = upnp ? trimmedText(core::xml::Find(upnp, {"errorCode"})) : std::string();
    int n = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
    // The code counts only when the whole text is a number: "718" gives 718, while "718x" or an
    // empty text falls through to the fault string.
    if (!code.empty() && ec == std::errc() && end == code.data() + code.size()) {
      e.Code = n;
      e.Detail = trimmedText(core::xml::Find(upnp, {"errorDescription"}));
      if (e.Detail.empty()) e.Detail = "no description";
    } else if (fault) {
      std::string text = trimmedText(core::xml::Find(fault, {"faultstring"}));
      if (!text.empty()) e.Detail = std::move(text);
    }
  }
  return e.AsError();
}

std::optional<std::string> SOAPValue(std::string_view body, std::string_view name) {
  pugi::xml_document doc;
  if (!parseXML(doc, body)) return std::nullopt;
  pugi::xml_node n = findAnywhere(doc, name);
  if (!n) return std::nullopt;
  // An element that is present but empty gives an empty string, which callers can tell apart from
  // a missing element.
  return trimmedText(n);
}

std::vector<uint8_t> PCPAnnounce(std::string_view localIP) {
  return pcpHeader(kPCPAnnounce, 0, localIP);
}

std::vector<uint8_t> PCPMapRequest(std::string_view localIP, const Nonce& nonce, uint16_t port, uint32_t lifetime) {
  auto out = pcpHeader(kPCPMap, lifetime, localIP);
  // The map body is 36 bytes: nonce 12, protocol 1, reserved 3, two ports of 2, external address
  // 16. With the header that makes 60.
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(6);  // TCP
  out.insert(out.end(), 3, 0);
  putBE16(out, port);
  putBE16(out, port);
  out.insert(out.end(), 16, 0);
  return out;
}

std::vector<uint8_t> NATPMPAddressRequest() {
  return {0, 0};
}

std::vector<uint8_t> NATPMPMapRequest(uint16_t port, uint32_t lifetime) {
  // Twelve bytes: version, opcode, two reserved, the internal and the suggested external port,
  // then the lifetime. PCP puts the lifetime before the ports instead.
  std::vector<uint8_t> out = {0, kNATPMPMapTCP, 0, 0};
  putBE16(out, port);
  putBE16(out, port);
  putBE32(out, lifetime);
  return out;
}

std::optional<PCPAnswer> ReadPCPAnswer(std::span<const uint8_t> d, uint8_t asked) {
  // The reads below use fixed offsets, so the length check must come first. The last map field
  // ends at byte 60, the minimum checked for a map answer.
  if (!PCPAnswers(d, asked)) return std::nullopt;
  PCPAnswer a;
  a.version = d[0];
  a.opcode = d[1];
  // The result is the single byte at offset 3; NAT-PMP has a two-byte result at offset 2.
  a.result = d[3];
  a.lifetime = core::ReadBE32(&d[4]);
  a.epoch = core::ReadBE32(&d[8]);
  if (asked != kPCPMap) return a;
  std::copy(&d[24], &d[36], a.nonce.begin());
  a.internalPort = core::ReadBE16(&d[40]);
  a.externalPort = core::ReadBE16(&d[42]);
  std::copy(&d[44], &d[60], a.externalAddress.begin());
  return a;
}

std::optional<NATPMPAnswer> ReadNATPMPAnswer(std::span<const uint8_t> d, uint8_t asked) {
  if (!NATPMPAnswers(d, asked)) return std::nullopt;
  NATPMPAnswer a;
  a.version = d[0];
  a.opcode = d[1];
  a.result = core::ReadBE16(&d[2]);
  a.epoch = core::ReadBE32(&d[4]);
  // An address answer carries neither ports nor a lifetime, so those fields stay 0.
  if (asked == 0) {
    std::copy(&d[8], &d[12], a.address.begin());
  } else {
    a.internalPort = core::ReadBE16(&d[8]);
    a.externalPort = core::ReadBE16(&d[10]);
    a.lifetime = core::ReadBE32(&d[12]);
  }
  return a;
}

bool PCPAnswers(std::span<const uint8_t> d, uint8_t opcode) {
  return d.size() >= (opcode == kPCPMap ? kPCPMapAnswer : kPCPHeader);
}

bool NATPMPAnswers(std::span<const uint8_t> d, uint8_t opcode) {
  return d.size() >= (opcode == 0 ? kNATPMPAddressAnswer : kNATPMPMapAnswer);
}

namespace {

core::Result<PCPAnswer> pcpAnswer(std::span<const uint8_t> d, uint8_t asked) {
  auto a = ReadPCPAnswer(d, asked);
  if (!a) return core::Fail("pcp: not an answer to the request");
  // The version is checked before the result, because another version may place its result
  // elsewhere and the byte would be misread.
  if (a->version != kPCPVersion) return core::Fail("pcp: router answered version " + std::to_string(a->version));
  if (a->result != 0) return core::Fail(PMPError{a->result, "pcp"}.AsError());
  return *a;
}

core::Result<NATPMPAnswer> natpmpAnswer(std::span<const uint8_t> d, uint8_t asked) {
  auto a = ReadNATPMPAnswer(d, asked);
  if (!a) return core::Fail("nat-pmp: not an answer to the request");
  if (a->result != 0) return core::Fail(PMPError{a->result, "nat-pmp"}.AsError());
  return *a;
}

core::Result<void> samePort(const char* protocol, uint16_t asked, uint16_t given, uint32_t lifetime) {
  // A lifetime of 0 asks for removal, where the port in the answer does not matter. Asked for 8443
  // and given 8444, a request for 3600 seconds fails and one for 0 succeeds.
  if (lifetime > 0 && given != asked) {
    return core::Fail(std::string(protocol) + ": asked for " + std::to_string(asked) + " and was given " +
                      std::to_string(given));
  }
  return {};
}

}  // namespace

core::Result<void> PCPAnnounceOutcome(std::span<const uint8_t> d) {
  auto a = pcpAnswer(d, kPCPAnnounce);
  if (!a) return std::unexpected(a.error());
  return {};
}

core::Result<void> PCPMapOutcome(std::span<const uint8_t> d, uint16_t port, uint32_t lifetime) {
  auto a = pcpAnswer(d, kPCPMap);
  if (!a) return std::unexpected(a.error());
  return samePort("pcp", port, a->externalPort, lifetime);
}

core::Result<std::string> NATPMPAddressOutcome(std::span<const uint8_t> d) {
  auto a = natpmpAnswer(d, 0);
  if (!a) return std::unexpected(a.error());
  // The four bytes are already in network order, which is what address_v4 takes.
  return boost::asio::ip::address_v4(a->address).to_string();
}

core::Result<void> NATPMPMapOutcome(std::span<const uint8_t> d, uint16_t port, uint32_t lifetime) {
  auto a = natpmpAnswer(d, kNATPMPMapTCP);
  if (!a) return std::unexpected(a.error());
  return samePort("nat-pmp", port, a->externalPort, lifetime);
}

}  // namespace vistrel::portmap
