// Routers that forward a port: UPnP IGD over SSDP and SOAP (Gateway), and
// PCP or NAT-PMP over UDP 5351 (PMP).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace vistrel::portmap {

// Every failed search for a router wraps this.
inline const core::Sentinel ErrNoRouter{"no router offered to open a port"};
// Carried by refusals that mean the port is forwarded elsewhere already.
inline const core::Sentinel ErrConflict{"the port is forwarded elsewhere"};

// A UPnP refusal: "AddPortMapping: the router refused with 718 (ConflictInMappingEntry)",
// or "AddPortMapping: HTTP 500" without a code.
struct Error {
  std::string Action;
  int Code = 0;  // UPnP error code, 0 when none
  std::string Detail;

  std::string Text() const;
  bool Conflict() const { return Code == 718 || Code == 725; }
  // The text, ErrConflict's identity when it is one, and the code as status.
  core::Error AsError() const;
};

// A PCP or NAT-PMP refusal: "pcp: that external port is already taken (code 9)".
struct PMPError {
  uint16_t Code = 0;
  std::string Protocol;  // "pcp" or "nat-pmp"

  std::string Text() const;
  bool Conflict() const { return Code == (Protocol == "pcp" ? 9 : 4); }
  core::Error AsError() const;
};

// Whether a router's refusal says the port is forwarded elsewhere.
inline bool Conflict(const core::Error& e) {
  return e.Is(ErrConflict);
}

// The internal and the external port are the same, protocol TCP.
class Router {
 public:
  virtual ~Router() = default;
  // The control URL, or "pcp://" / "natpmp://" and the router's address.
  virtual std::string Describe() const = 0;
  virtual boost::asio::awaitable<core::Result<std::string>> ExternalIP(core::ContextPtr ctx) const = 0;
  virtual boost::asio::awaitable<core::Result<void>> Map(core::ContextPtr ctx, int port, std::string description,
                                                         core::Duration lease) const = 0;
  virtual boost::asio::awaitable<core::Result<void>> Unmap(core::ContextPtr ctx, int port) const = 0;
};

// Where the searches look. The defaults are the real ones; tests point
// them at fakes on loopback or in network namespaces.
struct DiscoverOptions {
  core::Duration upnpWait{};  // 4 s when zero
  core::Duration pmpWait{};   // 3 s when zero
  std::string ssdpAddr = "239.255.255.250";
  int ssdpPort = 1900;
  // The PCP and NAT-PMP router; empty: this machine's IPv4 address towards
  // the internet with its last byte set to 1.
  std::string pmpGateway;
  int pmpPort = 5351;
  // Only routed to (no packet is sent) to learn this machine's IPv4 address.
  std::string publicAddr = "8.8.8.8";
  core::LoggerPtr log{};  // the default logger when null
};

class Gateway final : public Router {
 public:
  std::string ControlURL;
  std::string Service;  // the service type found
  std::string LocalIP;  // this machine's address towards the router

  std::string Describe() const override { return ControlURL; }
  boost::asio::awaitable<core::Result<std::string>> ExternalIP(core::ContextPtr ctx) const override;
  boost::asio::awaitable<core::Result<void>> Map(core::ContextPtr ctx, int port, std::string description,
                                                 core::Duration lease) const override;
  boost::asio::awaitable<core::Result<void>> Unmap(core::ContextPtr ctx, int port) const override;

  // One SOAP action with its arguments (name, value) in order; the answer's body.
  boost::asio::awaitable<core::Result<std::string>> Call(core::ContextPtr ctx, std::string action,
                                                         std::vector<std::pair<std::string, std::string>> args) const;
};

class PMP final : public Router {
 public:
  std::string Gateway;  // the router's IPv4 address
  int Port = 5351;
  std::string LocalIP;
  bool PCP = false;  // the router answered PCP (else NAT-PMP)
  std::array<uint8_t, 12> Nonce{};

  std::string Describe() const override { return (PCP ? "pcp://" : "natpmp://") + Gateway; }
  boost::asio::awaitable<core::Result<std::string>> ExternalIP(core::ContextPtr ctx) const override;
  boost::asio::awaitable<core::Result<void>> Map(core::ContextPtr ctx, int port, std::string description,
                                                 core::Duration lease) const override;
  boost::asio::awaitable<core::Result<void>> Unmap(core::ContextPtr ctx, int port) const override;
};

// Asks SSDP for an Internet Gateway Device and takes the first whose
// description offers a service that maps ports.
boost::asio::awaitable<core::Result<std::shared_ptr<Gateway>>> Discover(core::ContextPtr ctx, core::Duration wait,
                                                                        DiscoverOptions opts = {});
// Asks the guessed gateway for PCP, then NAT-PMP.
boost::asio::awaitable<core::Result<std::shared_ptr<PMP>>> DiscoverPMP(core::ContextPtr ctx, core::Duration wait,
                                                                       DiscoverOptions opts = {});

}  // namespace vistrel::portmap
