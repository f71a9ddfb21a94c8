// The WS-Discovery messages and the pure steps of a probe, apart so that
// tests and the fake camera can use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel::discovery {

namespace ns {
inline constexpr std::string_view kSOAP = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kNetwork = "http://www.onvif.org/ver10/network/wsdl";
inline constexpr std::string_view kTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/";
}  // namespace ns

// A random (version 4) UUID in lower case.
std::string NewUUID();

// The Probe datagram for network video transmitters.
std::string ProbeMessage(std::string_view messageUUID);

// One ProbeMatch as announced, before the sender check.
struct Match {
  std::string host;
  std::string xaddr;
  std::string name;
  std::string endpointRef;
  // Every usable service address, in the answer's order, as (host,
  // address); host and xaddr above are the first. A camera lists one per
  // interface it has.
  std::vector<std::pair<std::string, std::string>> addrs;
  // The name came from no scope: it is the host.
  bool unnamed = false;
};

// The matches of an answer; nothing when it is not a ProbeMatches answer.
std::vector<Match> ParseProbeMatches(std::string_view datagram);

// The service addresses with a host name, in order: (host, address).
std::vector<std::pair<std::string, std::string>> Hosts(std::string_view xaddrs);
// The first of them.
std::optional<std::pair<std::string, std::string>> FirstHost(std::string_view xaddrs);

// The name from the ONVIF name scope, or empty.
std::string NameFromScopes(std::string_view scopes);

// An interface as the system lists it.
struct Interface {
  std::string name;
  bool up = false;
  bool multicast = false;
  bool loopback = false;
  std::vector<std::string> addresses;  // IPv4, IPv6 and IPv4-mapped texts
};

std::vector<Interface> ListInterfaces();

// The IPv4 source addresses to probe from; "0.0.0.0" when there is none.
std::vector<std::string> SourceIPs(const std::vector<Interface>& interfaces);

}  // namespace vistrel::discovery
