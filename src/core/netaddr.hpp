// Network addresses as text: host:port splitting and joining, IP literals
// and the classes of address the relay treats apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "core/error.hpp"

namespace vistrel::core {

// Splits "host:port", "[v6]:port" or ":port" as Go's net.SplitHostPort
// does; errors read "address <addr>: missing port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// SplitHostPort with a port ParsePort accepts; nothing otherwise.
std::optional<std::pair<std::string, int>> SplitHostPortNumber(std::string_view hostport);
// A decimal port from 1 to 65535, at most five digits.
std::optional<int> ParsePort(std::string_view text);
// "host:port", the host in square brackets when it contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

// The address with an IPv4-mapped IPv6 address written as IPv4.
boost::asio::ip::address Unmap(const boost::asio::ip::address& a);
// An IPv4 or IPv6 literal without zone or prefix, unmapped.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text);
// "ip:port" of an endpoint, its address unmapped.
template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return JoinHostPort(Unmap(ep.address()).to_string(), ep.port());
}

// Each reads an IPv4-mapped address as IPv4.
bool IsLoopback(const boost::asio::ip::address& a);   // 127.0.0.0/8, ::1
bool IsLinkLocal(const boost::asio::ip::address& a);  // 169.254.0.0/16, fe80::/10
bool IsPrivate(const boost::asio::ip::address& a);    // 10/8, 172.16/12, 192.168/16, fc00::/7

}  // namespace vistrel::core
