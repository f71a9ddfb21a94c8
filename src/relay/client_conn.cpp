/*
 * Wraps an accepted or dialled socket, notes its peer and closes it on its own strand.
 */
#include "relay/client_conn.hpp"

#include <boost/asio/dispatch.hpp>

#include "core/netaddr.hpp"

namespace vistrel::relay {

ClientConn::ClientConn(Socket s) : ex_(s.get_executor()), sock_(std::move(s)) {
  setRemote();
}

ClientConn::ClientConn(Socket s, boost::asio::ssl::context& tls) : ex_(s.get_executor()), sock_(ex_) {
  // The socket is moved only now, after ex_ was taken from it.
  tls_.emplace(std::move(s), tls);
  setRemote();
}

void ClientConn::setRemote() {
  boost::system::error_code ec;
  auto ep = LowestLayer().remote_endpoint(ec);
  // If the peer has already gone, the address stays empty.
  if (!ec) remote_ = core::EndpointText(ep);
}

void ClientConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // The captured pointer keeps the connection alive until the close has run.
  boost::asio::dispatch(ex_, [self = shared_from_this()] { self->CloseNow(); });
}

void ClientConn::CloseNow() {
  closed_.store(true, std::memory_order_release);
  boost::system::error_code ec;
  LowestLayer().close(ec);
}

}  // namespace vistrel::relay
