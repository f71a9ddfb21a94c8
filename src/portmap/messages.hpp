// What the mapper writes to routers and reads back from them: the SSDP
// search and its answers, the device description, SOAP envelopes and
// faults, and the PCP and NAT-PMP datagrams. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vistrel::portmap {

// The search, sent as it is to the SSDP group.
inline constexpr std::string_view kMSearch =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
// Answers longer than this are cut here.
inline constexpr size_t kSSDPAnswerMax = 2048;
// Descriptions and SOAP answers are read up to this size.
inline constexpr size_t kXMLAnswerMax = 1 << 20;

// The services that can map a port, in the order they are looked for.
inline constexpr std::array<std::string_view, 3> kServiceTypes = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
};

// The LOCATION header of an SSDP answer, trimmed; nothing when it has none.
std::optional<std::string> SSDPLocation(std::string_view answer);

struct ControlPoint {
  std::string controlURL;  // absolute
  std::string service;     // one of kServiceTypes
};
// The first service of kServiceTypes in the device description, each type
// searched through the whole device tree (a device's own services before
// its sub-devices); its control URL resolved against URLBase, or against
// the description's own location without one.
core::Result<ControlPoint> ParseDescription(std::string_view xml, std::string_view location);

using SOAPArgs = std::vector<std::pair<std::string, std::string>>;
// A SOAP 1.1 request: "u:<action>" in the service's namespace, holding the
// arguments in order, their values escaped.
std::string SOAPEnvelope(std::string_view service, std::string_view action, const SOAPArgs& args);
// A failed call: the UPnP fault's code and description, the fault string
// without a code, or "HTTP <status>".
core::Error SOAPFailure(std::string_view action, int status, std::string_view body);
// The text of the first element of that local name in the answer, trimmed;
// nothing when the answer is not XML or holds no such element.
std::optional<std::string> SOAPValue(std::string_view body, std::string_view name);

// PCP (version 2) and NAT-PMP (version 0) datagrams.
inline constexpr uint8_t kPCPVersion = 2;
inline constexpr uint8_t kPCPAnnounce = 0;
inline constexpr uint8_t kPCPMap = 1;
inline constexpr size_t kPCPHeader = 24;
inline constexpr size_t kPCPMapAnswer = 60;
inline constexpr uint8_t kNATPMPMapTCP = 2;
inline constexpr size_t kNATPMPAddressAnswer = 12;
inline constexpr size_t kNATPMPMapAnswer = 16;
// Answers are read into a buffer of this size.
inline constexpr size_t kPMPAnswerMax = 1100;

using Nonce = std::array<uint8_t, 12>;

// An announce (lifetime 0) with this machine's address, IPv4-mapped (zeros
// when it is no address).
std::vector<uint8_t> PCPAnnounce(std::string_view localIP);
// A map request for TCP, the same internal and suggested external port.
std::vector<uint8_t> PCPMapRequest(std::string_view localIP, const Nonce& nonce, uint16_t port, uint32_t lifetime);
std::vector<uint8_t> NATPMPAddressRequest();
std::vector<uint8_t> NATPMPMapRequest(uint16_t port, uint32_t lifetime);

struct PCPAnswer {
  uint8_t version = 0;
  uint8_t opcode = 0;  // with the response bit
  uint8_t result = 0;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  // Map answers only.
  Nonce nonce{};
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  std::array<uint8_t, 16> externalAddress{};
};
// Read by the layout of the request asked (the answer's own opcode aside);
// nothing when shorter than that answer (see PCPAnswers).
std::optional<PCPAnswer> ReadPCPAnswer(std::span<const uint8_t> data, uint8_t asked);

struct NATPMPAnswer {
  uint8_t version = 0;
  uint8_t opcode = 0;  // with the response bit
  uint16_t result = 0;
  uint32_t epoch = 0;
  std::array<uint8_t, 4> address{};  // address answers
  uint16_t internalPort = 0;         // map answers
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;
};
// Read by the layout of the request asked (0: the address, else a mapping);
// nothing when shorter than that answer (see NATPMPAnswers).
std::optional<NATPMPAnswer> ReadNATPMPAnswer(std::span<const uint8_t> data, uint8_t asked);

// Whether a datagram from the router answers the request: long enough for
// its answer (24 bytes, 60 for a PCP map; 12 for a NAT-PMP address, 16 for
// a mapping). Shorter datagrams count as no answer; the rest are read.
bool PCPAnswers(std::span<const uint8_t> d, uint8_t opcode);
bool NATPMPAnswers(std::span<const uint8_t> d, uint8_t opcode);

// What an answer means: the router's refusal, another port than asked for
// while mapping, or success (a NAT-PMP address answer gives the address).
core::Result<void> PCPAnnounceOutcome(std::span<const uint8_t> d);
core::Result<void> PCPMapOutcome(std::span<const uint8_t> d, uint16_t port, uint32_t lifetime);
core::Result<std::string> NATPMPAddressOutcome(std::span<const uint8_t> d);
core::Result<void> NATPMPMapOutcome(std::span<const uint8_t> d, uint16_t port, uint32_t lifetime);

}  // namespace vistrel::portmap
