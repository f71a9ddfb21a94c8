// The WS-Discovery prober: asks the LAN for ONVIF network video
// transmitters and reports each camera that answers for its own address.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/resolver.hpp"

namespace vistrel::discovery {

namespace asio = boost::asio;

inline constexpr std::string_view kGroup = "239.255.255.250";
inline constexpr int kPort = 3702;

struct Device {
  std::string Name;
  std::string Host;  // from the service address, without brackets or port
  int Port = 554;    // RTSP; the service address's port is ONVIF's
  std::string XAddr;
  std::string EndpointRef;  // normalised, or empty
};

struct Options {
  core::LoggerPtr log{};      // the default logger when null
  core::Duration timeout{};   // listening window per source; 2 s when zero
  std::string group{kGroup};  // where probes go: the multicast group, or
  int port = kPort;           // any IPv4 address and port tests choose
  // Source addresses to probe from; empty: every IPv4 address of the
  // interfaces that are up, multicast-capable and not loopback (0.0.0.0
  // when there is none).
  std::vector<std::string> sources{};
  core::Duration resolveTimeout{};  // for answers naming a host; 2 s when zero
  net::ResolverOptions resolver{};
};

using Callback = std::function<void(const Device&)>;

class Prober {
 public:
  Prober(asio::any_io_executor ex, Options opts);

  // Probes at once and then every interval (60 s when zero or less) until
  // ctx ends, handing each device of a successful cycle to cb. The prober
  // must outlive the task.
  asio::awaitable<void> Run(core::ContextPtr ctx, core::Duration interval, Callback cb) const;
  // One probe cycle over every source.
  asio::awaitable<core::Result<std::vector<Device>>> Probe(core::ContextPtr ctx) const;

 private:
  asio::awaitable<void> run(core::ContextPtr ctx, core::Duration interval, Callback cb) const;
  asio::awaitable<core::Result<std::vector<Device>>> probe(core::ContextPtr ctx) const;
  asio::awaitable<core::Result<std::vector<Device>>> probeFrom(core::ContextPtr ctx, std::string source) const;

  asio::any_io_executor strand_;
  Options opts_;
  net::Resolver resolver_;
  core::LoggerPtr log_;
};

// "urn:uuid:6F1E…" → "6f1e…"; empty for anything that is not a UUID and for
// the all-zero UUID. Also how endpoint references are compared.
std::string NormaliseEndpointRef(std::string_view ref);

}  // namespace vistrel::discovery
