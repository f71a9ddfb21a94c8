// UDP waits shared by the SSDP search and the PCP / NAT-PMP exchange.
// Internal to portmap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/context.hpp"
#include "core/error.hpp"

namespace vistrel::portmap::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A socket whose receives end at a time of the caller's choosing, and
// which closes when the context ends. Used on one strand only.
class UDPWait : public std::enable_shared_from_this<UDPWait> {
 public:
  explicit UDPWait(const asio::any_io_executor& ex) : sock_(ex), timer_(ex) {}
  ~UDPWait();

  // Opens an IPv4 socket on any local port and closes it when ctx ends.
  core::Result<void> Open(const core::ContextPtr& ctx);
  // One datagram, or operation_aborted when `until` came first (the socket
  // stays usable), or another error once the socket is closed.
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReceiveUntil(asio::mutable_buffer buf,
                                                                              udp::endpoint& from,
                                                                              Clock::time_point until);
  udp::socket& Socket() { return sock_; }
  void Close();

 private:
  udp::socket sock_;
  asio::steady_timer timer_;
  uint64_t round_ = 0;
  core::ContextPtr ctx_;
  core::Context::CallbackId onDone_ = 0;
};

// The earlier of the two: now + limit, or the context's deadline.
Clock::time_point Until(const core::ContextPtr& ctx, core::Duration limit);

// This machine's address on the route towards addr:port; nothing is sent.
core::Result<asio::ip::address> LocalAddressTowards(const asio::ip::address& addr, uint16_t port);

}  // namespace vistrel::portmap::detail
