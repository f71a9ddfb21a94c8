/*
 * Accepts TCP connections on one strand and runs each as a coroutine, either on the caller's
 * executor or spread over event loops with a thread of their own. Serve opens the listener if
 * Listen has not, then acceptLoop wraps each socket in a plain or TLS stream and gives it to
 * track, whose completion handler calls untrack. Shutdown sets closing under the shared mutex
 * before it looks at the connections, closes idle ones until its limit and cuts the rest. The
 * destructor waits for the coroutines to end before it joins the threads.
 */
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/accept_errors.hpp"
#include "core/netaddr.hpp"
#include "net/conn_internal.hpp"
#include "net/http_server.hpp"

namespace vistrel::net {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // The logger is read from opts, not from o, which has been moved from by then; this relies on
  // opts being declared before log. The acceptor likewise needs strand first.
  Impl(asio::any_io_executor ex, ServerOptions o)
      : ex(ex), strand(asio::make_strand(ex)), opts(std::move(o)), log(core::OrDefault(opts.log)), acceptor(strand) {
    // A child context of its own lets Shutdown cancel the connections without cancelling the
    // context the caller passed in.
    auto [c, cancel] = core::Context::WithCancel(opts.ctx);
    base = c;
    cut = cancel;
    draining = std::make_shared<std::atomic<bool>>(false);
    for (unsigned i = 0; i < opts.ioThreads; ++i) workers.push_back(std::make_unique<Worker>());
  }

  // One event loop and its thread.
  struct Worker {
    // The guard keeps run() from returning while the loop has nothing to do. The thread is the
    // last member, so everything its function touches already exists when it starts.
    Worker()
        : guard(io.get_executor()), thread([this] {
            io.run();
            std::lock_guard lk(m);
            ran = true;
            cv.notify_all();
          }) {}
    ~Worker() {
      // Without the guard, run() returns as soon as no work is left; the thread then sets ran and
      // wakes the wait below.
      guard.reset();
      // A connection's last handler may finish on another thread still
      // holding an executor of this loop, which counts as work: the loop ends
      // when it lets go. Only what stays past that is cut.
      {
        std::unique_lock lk(m);
        if (!cv.wait_for(lk, 2s, [&] { return ran; })) io.stop();
      }
      thread.join();
    }
    // One thread alone runs this loop, so its handlers never overlap and connections on it need no
    // strand for that.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    std::thread thread;
  };

  asio::any_io_executor ex;
  asio::any_io_executor strand;  // the acceptor's
  ServerOptions opts;
  core::LoggerPtr log;
  tcp::acceptor acceptor;
  TLSContext handshakeTLS;  // what each TLS handshake starts on
  core::ContextPtr base;
  core::CancelFunc cut;
  std::shared_ptr<std::atomic<bool>> draining;
  std::vector<std::unique_ptr<Worker>> workers;  // empty: connections run on ex
  size_t nextWorker = 0;                         // the acceptor's strand only

  // Guards the fields below, and also the closing and replacing of the acceptor, which Listen and
  // Shutdown may do from different threads.
  mutable std::mutex mu;
  // Signalled when a connection or an accept loop ends; Shutdown and the destructor wait on it.
  std::condition_variable cv;
  bool listening = false;
  bool closing = false;
  // Taken from the socket after binding, so a configured port 0 shows up here as the port the
  // system picked.
  std::string bound;
  uint16_t port = 0;
  std::unordered_set<std::shared_ptr<detail::Conn>> conns;
  size_t tasks = 0;      // connection coroutines still running, cut or not
  size_t accepting = 0;  // accept loops still running

  core::Result<void> listen();
  core::Result<void> setUpTLS();
  bool track(std::shared_ptr<detail::Conn> c);
  void untrack(const std::shared_ptr<detail::Conn>& c);
};

namespace {

// Picks the certificate for one handshake from the server name.
int chooseCertificate(SSL* ssl, int* alert, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  // Null when the client sent no server name; the callback then gets an empty string.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  TLSContext chosen;
  // An exception cannot unwind through OpenSSL's C frames, so it is logged and turned into a fatal
  // alert for this handshake alone.
  try {
    chosen = impl->opts.chooseCertificate(name != nullptr ? name : "");
  } catch (const std::exception& e) {
    impl->log->Error("choosing the TLS certificate failed", {{"err", std::string(e.what())}});
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // An empty choice falls back to the default settings; only when those are missing too is the
  // name refused.
  if (!chosen) chosen = impl->opts.tls;
  if (!chosen) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  // The connection holds its own reference to the chosen settings.
  SSL_set_SSL_CTX(ssl, chosen->native_handle());
  return SSL_TLSEXT_ERR_OK;
}

// Marks the accept loop as running for as long as its frame lives: the
// workers' event loops, which its accepts use, must outlive it.
struct Accepting {
  explicit Accepting(Server::Impl& i) : impl(i) {
    std::lock_guard lk(impl.mu);
    ++impl.accepting;
  }
  ~Accepting() {
    std::lock_guard lk(impl.mu);
    --impl.accepting;
    impl.cv.notify_all();
  }
  Server::Impl& impl;
};

asio::awaitable<core::Result<void>> acceptLoop(std::shared_ptr<Server::Impl> impl) {
  // Every way out of the loop destroys this and so lowers the count. The impl parameter outlives
  // it, which keeps its reference valid.
  Accepting running(*impl);
  auto backoff = 0ms;
  for (;;) {
    // Shutdown may come before the first accept (even before the listener
    // opened); its posted close then has nothing to cancel.
    {
      std::lock_guard lk(impl->mu);
      if (impl->closing) {
        ErrorCode ignored;
        impl->acceptor.close(ignored);
        co_return core::Fail(ErrServerClosed);
      }
    }
    asio::any_io_executor connEx = impl->ex;
    // Round robin: with three workers the sockets go to 0, 1, 2, 0 and so on. The accepted socket
    // is bound to that loop from the start, so its connection stays there.
    if (!impl->workers.empty()) connEx = impl->workers[impl->nextWorker++ % impl->workers.size()]->io.get_executor();
    auto [ec, socket] = co_await impl->acceptor.async_accept(connEx, asio::as_tuple(asio::use_awaitable));
    {
      // Tested before ec, because Shutdown's close makes the pending accept fail: that must read
      // as a closed server, not as an accept error. A socket accepted at that moment is closed as
      // it goes out of scope.
      std::lock_guard lk(impl->mu);
      if (impl->closing) co_return core::Fail(ErrServerClosed);
    }
    if (ec) {
      if (core::TemporaryAcceptError(ec)) {
        // The pauses run 5, 10, 20 ms and so on up to 640 ms, then stay at 1 s; the next
        // successful accept resets them. Retrying at once would spin while the cause lasts.
        backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        impl->log->Log(impl->opts.errorLevel, "http: Accept error; retrying",
                       {{"err", core::LowerErrorText(ec.message())}, {"retryIn", backoff}});
        // Shutdown does not cancel this timer, so the loop may notice closing up to a second late.
        asio::steady_timer t(impl->strand, backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return core::Fail("accept tcp " + impl->bound + ": " + core::LowerErrorText(ec.message()));
    }
    backoff = 0ms;
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Only builds the stream. The handshake comes later, in the connection's own coroutine, so a
    // slow client does not hold up the accept loop.
    AnyStream stream = impl->handshakeTLS ? MakeTLSServerStream(std::move(socket), impl->handshakeTLS)
                                          : MakeTCPStream(std::move(socket));
    ConnOptions co;
    co.handler = impl->opts.handler;
    co.limits = impl->opts.limits;
    co.base = impl->opts.base;
    co.ctx = impl->base;
    co.log = impl->log;
    co.errorLevel = impl->opts.errorLevel;
    auto conn =
        std::make_shared<detail::Conn>(std::move(stream), std::move(co), impl->draining, !impl->workers.empty());
    if (!impl->track(conn)) co_return core::Fail(ErrServerClosed);
  }
}

}  // namespace

bool Server::Impl::track(std::shared_ptr<detail::Conn> c) {
  {
    std::lock_guard lk(mu);
    // Shutdown has already looked at the connections: this one would be missed.
    if (closing) return false;
    conns.insert(c);
    ++tasks;
  }
  // A weak reference, so that a running connection does not keep the server's state alive. The
  // handler's copy of c keeps the connection itself alive until Run has ended.
  std::weak_ptr<Impl> weak = shared_from_this();
  auto ex = c->Executor();
  asio::co_spawn(ex, c->Run(), [weak, c](std::exception_ptr e) {
    auto impl = weak.lock();
    if (!impl) return;
    // A failed connection is still untracked below; otherwise its count would never drop and the
    // destructor would wait out its full time.
    if (e) impl->log->Error("http connection failed", {{"err", core::ExceptionText(e)}});
    impl->untrack(c);
  });
  return true;
}

void Server::Impl::untrack(const std::shared_ptr<detail::Conn>& c) {
  std::lock_guard lk(mu);
  conns.erase(c);
  --tasks;
  cv.notify_all();
}

core::Result<void> Server::Impl::setUpTLS() {
  // Without a callback one context serves every handshake, and a null opts.tls means plain TCP.
  // With a callback, handshakes start on a context that has no certificate, and chooseCertificate
  // swaps in the chosen one once the server name is known.
  if (!opts.chooseCertificate) {
    handshakeTLS = opts.tls;
    return {};
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_tlsext_servername_callback(native, chooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(native, this);
  handshakeTLS = ctx;
  return {};
}

core::Result<void> Server::Impl::listen() {
  const std::string& addr = opts.addr;
  auto fail = [&](const std::string& op, const ErrorCode& ec) {
    return core::Fail("listen tcp " + addr + ": " + op + ": " + core::LowerErrorText(ec.message()));
  };
  auto split = core::SplitHostPort(addr);
  if (!split) return core::Fail("listen tcp", split.error());
  const auto& [host, portText] = *split;
  unsigned long portNum = 0;
  // An empty port stays 0, which lets the system choose. "80x" fails on the leftover text, 70000
  // on the range, and "-1" too, as strtoul wraps it to a huge value.
  if (!portText.empty()) {
    char* end = nullptr;
    portNum = std::strtoul(portText.c_str(), &end, 10);
    if (*end != '\0' || portNum > 65535) return core::Fail("listen tcp: address " + addr + ": invalid port");
  }

  std::vector<tcp::endpoint> candidates;
  // The IPv6 wildcard comes first since one such socket can take IPv4 as well; the second
  // candidate is used only if an IPv6 socket cannot be opened.
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), uint16_t(portNum));
    candidates.emplace_back(asio::ip::address_v4::any(), uint16_t(portNum));
  } else {
    ErrorCode ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, uint16_t(portNum));
    } else {
      tcp::resolver resolver(ex);
      // A blocking lookup: the calling thread waits here for a host given by name.
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return core::Fail("listen tcp: lookup " + host + ": no such host");
      // Like Go, prefer an IPv4 address.
      std::optional<tcp::endpoint> v4, any;
      for (const auto& r : results) {
        if (!any) any = r.endpoint();
        if (!v4 && r.endpoint().address().is_v4()) v4 = r.endpoint();
      }
      tcp::endpoint ep = v4 ? *v4 : *any;
      // The lookup was made without a service, so its endpoints lack the wanted port.
      ep.port(uint16_t(portNum));
      candidates.push_back(ep);
    }
  }

  std::optional<core::Error> firstErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    ErrorCode ec;
    // Built in a local acceptor, so each failure below closes the half-made socket and leaves the
    // server's acceptor untouched.
    tcp::acceptor a(strand);
    a.open(ep.protocol(), ec);
    if (ec) {
      // Without IPv6, an empty host falls back to IPv4 alone.
      if (host.empty() && i == 0) continue;
      return fail("socket", ec);
    }
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    // Has to be set before bind: it lets a restarted server take the port while old connections
    // linger in TIME_WAIT.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) return fail("bind", ec);
    a.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    auto local = a.local_endpoint(ec);
    std::lock_guard lk(mu);
    // A shutdown that came while binding has already closed what it found.
    if (closing) return core::Fail(ErrServerClosed);
    acceptor = std::move(a);
    listening = true;
    port = local.port();
    bound = core::EndpointText(local);
    return {};
  }
  return core::Fail("listen tcp " + addr + ": no address to listen on");
}

Server::Server(asio::any_io_executor ex, ServerOptions opts) : impl_(std::make_shared<Impl>(ex, std::move(opts))) {}

Server::~Server() {
  bool needCut;
  {
    std::lock_guard lk(impl_->mu);
    needCut = !impl_->closing || impl_->tasks > 0;
  }
  // With no time allowed, Shutdown closes what is idle and cuts the rest at once. It is skipped if
  // an earlier one left nothing running.
  if (needCut) (void)Shutdown(core::Duration::zero());
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, 5s, [&] { return impl_->tasks == 0 && impl_->accepting == 0; })) {
    impl_->log->Warn("http server: connections still running after it was cut", {{"count", impl_->tasks}});
  }
  // Joining the workers with the lock held could deadlock, as a connection ending on one of them
  // needs the lock in untrack.
  lk.unlock();
  // Done here rather than with the last reference to Impl, which could be dropped on a worker's
  // own thread, and a thread cannot join itself.
  impl_->workers.clear();
}

core::Result<void> Server::Listen() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closing) return core::Fail(ErrServerClosed);
    if (impl_->listening) return {};
  }
  // TLS is ready before the socket listens, so acceptLoop never sees a half-made setup.
  if (auto r = impl_->setUpTLS(); !r) return r;
  return impl_->listen();
}

std::string Server::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

uint16_t Server::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

asio::awaitable<core::Result<void>> Server::Serve() {
  auto impl = impl_;
  bool listening;
  {
    std::lock_guard lk(impl->mu);
    if (impl->closing) co_return core::Fail(ErrServerClosed);
    listening = impl->listening;
  }
  if (!listening) {
    if (auto r = Listen(); !r) co_return r;
  }
  // The loop runs on the acceptor's strand while the caller keeps its own executor; its frame
  // holds impl.
  co_return co_await asio::co_spawn(impl->strand, acceptLoop(impl), asio::use_awaitable);
}

// Blocks the calling thread, so it must not be called from the only thread that runs the
// connections: they could not finish meanwhile.
core::Result<void> Server::Shutdown(core::Duration limit) {
  auto impl = impl_;
  {
    std::lock_guard lk(impl->mu);
    // From here on track refuses newcomers, so each connection is either in conns already or never
    // starts.
    impl->closing = true;
  }
  impl->draining->store(true);
  // The acceptor may only be used on its strand, where an accept may be pending; closing it ends
  // that accept.
  asio::post(impl->strand, [impl] {
    // Listen may be putting the acceptor in place on another thread.
    std::lock_guard lk(impl->mu);
    ErrorCode ec;
    impl->acceptor.close(ec);
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(impl->mu);
  // With a limit of 120 ms and a busy connection, the sweeps come at about 0, 50, 100 and 120 ms.
  // The lock is held during a sweep, so CloseIfIdle must not call untrack directly.
  for (;;) {
    for (const auto& c : impl->conns) c->CloseIfIdle();
    if (impl->conns.empty()) return {};
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Connections turn idle when their answer is done; look again soon.
    impl->cv.wait_until(lk, std::min(deadline, now + 50ms), [&] { return impl->conns.empty(); });
  }
  // A copy, because connections ending after the unlock erase themselves from conns; it also keeps
  // each one alive for its Cut.
  auto left = impl->conns;
  lk.unlock();
  impl->cut();
  for (const auto& c : left) c->Cut();
  // The cut connections may still be unwinding at this point; the destructor is what waits for
  // them.
  return core::Fail(core::ErrDeadlineExceeded);
}

}  // namespace vistrel::net
