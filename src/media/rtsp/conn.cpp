/*
 * Opens a TCP connection for a coroutine: the host becomes a list of endpoints, which are tried
 * one after another until one connects. The resolver and socket sit in shared state, so that the
 * end of the context can cancel whichever wait is pending. Failures pass through one helper, which
 * puts the context's error first.
 */
#include "media/rtsp/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "core/netaddr.hpp"

namespace vistrel::media::rtsp {

namespace {

// What a dial in progress holds, shared with the context's callback.
struct DialState {
  explicit DialState(asio::any_io_executor ex) : resolver(ex), socket(ex) {}
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
};

}  // namespace

asio::awaitable<core::Result<ConnPtr>> DialTCP(core::ContextPtr ctx, std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex);
  std::string hostPort = core::JoinHostPort(host, port);
  // Once the context has ended its own error is returned, so the "operation aborted" of a
  // cancelled wait doesn't hide the cause.
  auto fail = [&](std::string why) -> core::Result<ConnPtr> {
    if (ctx && ctx->Err()) return std::unexpected(*ctx->Err());
    return core::Fail("rtsp: dial " + hostPort + ": " + why);
  };
  core::Context::CallbackId cb = 0;
  if (ctx) {
    // Weak, so a callback posted late neither prolongs the dial state nor touches it after the
    // coroutine has finished.
    std::weak_ptr<DialState> weak = st;
    cb = ctx->OnDone([weak, ex] {
      // Asio sockets and resolvers must not be used concurrently, so the cancel is posted to the
      // executor instead of running on the thread that ends the context.
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) {
          s->resolver.cancel();
          boost::system::error_code ec;
          s->socket.close(ec);
        }
      });
    });
  }
  // Removes the callback on every way out of the coroutine; id 0 means none was registered.
  struct Unregister {
    core::ContextPtr ctx;
    core::Context::CallbackId id;
    ~Unregister() {
      if (ctx && id) ctx->RemoveCallback(id);
    }
  } unregister{ctx, cb};
  if (ctx && ctx->Done()) co_return fail("canceled");

  std::vector<asio::ip::tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, port);
  } else {
    auto [rec, results] =
        co_await st->resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(rec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
    if (endpoints.empty()) co_return fail("no address");
  }
  std::string last = "no address";
  for (const auto& ep : endpoints) {
    if (ctx && ctx->Done()) co_return fail("canceled");
    boost::system::error_code oec;
    // async_connect opens only a closed socket, with the endpoint's protocol; without this an IPv6
    // address after a failed IPv4 one would meet an IPv4 socket.
    st->socket.close(oec);
    auto [cec] = co_await st->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (!cec) {
      // The context may end just as the connect succeeds, before the posted close runs; the
      // connection is then dropped.
      if (ctx && ctx->Done()) co_return fail("canceled");
      st->socket.set_option(asio::ip::tcp::no_delay(true), oec);
      co_return std::make_unique<TcpConn>(std::move(st->socket));
    }
    last = cec.message();
  }
  // Only the last attempt's reason is reported: refused, then unreachable, gives unreachable.
  co_return fail(last);
}

}  // namespace vistrel::media::rtsp
