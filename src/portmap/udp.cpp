/*
 * Times UDP receives on a socket tied to a context, and finds the local address that faces a peer.
 * Open has to succeed first: it binds the socket and registers a callback that closes it when the
 * context ends. ReceiveUntil then sets one receive against a timer, and round_ tells a late timer
 * handler that its receive is over.
 */
#include "portmap/udp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/netaddr.hpp"

namespace vistrel::portmap::detail {

UDPWait::~UDPWait() {
  if (ctx_ && onDone_) ctx_->RemoveCallback(onDone_);
}

core::Result<void> UDPWait::Open(const core::ContextPtr& ctx) {
  boost::system::error_code ec;
  sock_.open(udp::v4(), ec);
  if (!ec) sock_.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return core::Fail("listen udp4 :0: " + ec.message());
  ctx_ = ctx;
  // The callback holds a weak pointer so that the context does not keep the wait alive;
  // shared_from_this needs a shared_ptr to own it already. The post moves Close onto the socket's
  // executor.
  std::weak_ptr<UDPWait> weak = shared_from_this();
  auto ex = sock_.get_executor();
  onDone_ = ctx->OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->Close();
    });
  });
  return {};
}

asio::awaitable<std::tuple<boost::system::error_code, size_t>> UDPWait::ReceiveUntil(asio::mutable_buffer buf,
                                                                                     udp::endpoint& from,
                                                                                     Clock::time_point until) {
  // A timer handler that was already queued when its round ended must not
  // cut the next round short.
  uint64_t round = ++round_;
  auto self = shared_from_this();
  timer_.expires_at(until);
  timer_.async_wait([self, round](const boost::system::error_code& ec) {
    if (!ec && self->round_ == round) {
      boost::system::error_code ignored;
      self->sock_.cancel(ignored);
    }
  });
  auto r = co_await sock_.async_receive_from(buf, from, asio::as_tuple(asio::use_awaitable));
  // With round 1 running, round_ becomes 2 here, so a handler that expired just as the datagram
  // came sees the mismatch and cancels nothing.
  ++round_;
  timer_.cancel();
  co_return r;
}

void UDPWait::Close() {
  boost::system::error_code ignored;
  sock_.close(ignored);
  timer_.cancel();
}

Clock::time_point Until(const core::ContextPtr& ctx, core::Duration limit) {
  auto t = Clock::now() + limit;
  // A deadline already past is returned as it is, which makes the timer expire at once.
  if (auto d = ctx->Deadline(); d && *d < t) t = *d;
  return t;
}

core::Result<asio::ip::address> LocalAddressTowards(const asio::ip::address& addr, uint16_t port) {
  udp::endpoint to(addr, port);
  std::string where = "dial udp " + core::JoinHostPort(addr.to_string(), port);
  int fd = ::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(where + ": socket: " + core::ErrnoText(errno));
  // Connecting a UDP socket only chooses the route and the source address.
  int r = ::connect(fd, to.data(), socklen_t(to.size()));
  // Saved now, since close() may overwrite errno before the message is built.
  int err = errno;
  udp::endpoint local;
  socklen_t len = socklen_t(local.capacity());
  if (r == 0) {
    r = ::getsockname(fd, local.data(), &len);
    err = errno;
  }
  ::close(fd);
  if (r != 0) return core::Fail(where + ": connect: " + core::ErrnoText(err));
  local.resize(len);
  return core::Unmap(local.address());
}

}  // namespace vistrel::portmap::detail
