/*
 * Gives each registered camera a listening port and relays the clients that connect there to the
 * camera. Registration opens the listener, stores the entry and spawns serve, which accepts
 * clients and spawns handle for each; handle runs the TLS handshake, consults the intercept and
 * guard hooks, dials the camera and pumps bytes both ways. The entry map, the endpoint references
 * and the cached snapshot share mu_, while an entry's connections and slot count have a mutex of
 * their own. Removal takes the entry off the map first, then ends its context, listener and
 * connections.
 */
#include "relay/manager.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/accept_errors.hpp"
#include "core/netaddr.hpp"
#include "core/sleep.hpp"
#include "relay/client_conn.hpp"
#include "relay/internal.hpp"

namespace vistrel::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes co_await hand back the error code as a value instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

core::Duration orDefault(core::Duration d, core::Duration def) {
  // Zero and negative durations both count as unset.
  return d > core::Duration::zero() ? d : def;
}

void tuneSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  // A silent peer is probed after 15 idle seconds and then every 15 seconds. Failures to set these
  // options are ignored: the connection works without them.
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

bool isWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// Runs fn on the strand once the time is up, unless the alarm is gone first.
// Lives and dies on the strand it was made on.
class Alarm {
 public:
  Alarm(asio::any_io_executor ex, core::Duration after, std::function<void()> fn) : st_(std::make_shared<State>(ex)) {
    st_->fn = std::move(fn);
    st_->timer.expires_after(after);
    // The wait holds the state, not the Alarm, so a completion that runs after the destructor
    // still finds valid memory and sees off. The error code can be ignored because the destructor
    // sets off before it cancels.
    st_->timer.async_wait([st = st_](boost::system::error_code) {
      if (st->off) return;
      st->off = true;
      st->fn();
    });
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() {
    st_->off = true;
    // Frees whatever fn captured, such as a connection, without waiting for the cancelled wait to
    // complete.
    st_->fn = nullptr;
    st_->timer.cancel();
  }
  // off alone would not do, since the destructor sets it too; a fired alarm is one that is off but
  // still has its fn.
  bool Fired() const { return st_->off && st_->fn != nullptr; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> fn;
    bool off = false;
  };
  std::shared_ptr<State> st_;
};

}  // namespace

// An open listening port together with the timer its accept loop sleeps on between retries. Both
// live on one strand, and done becomes ready once the acceptor has been closed there.
struct Manager::Listener {
  explicit Listener(asio::any_io_executor strand) : acc(strand), backoff(strand), done(donePromise.get_future()) {}

  // Closes on the listener's strand; safe from any thread.
  void Close() {
    // Lets one caller through, because a second set_value on the promise would throw.
    if (closed.exchange(true)) return;
    asio::dispatch(acc.get_executor(), [this, keep = shared()] {
      boost::system::error_code ec;
      acc.close(ec);
      // Wakes serve if it is waiting out a backoff, so that it notices the close at once.
      backoff.cancel();
      donePromise.set_value();
    });
  }
  std::shared_ptr<Listener> shared() { return self.lock(); }

  tcp::acceptor acc;
  asio::steady_timer backoff;
  int port = 0;
  std::string addr;  // as the listen call named it, for error texts
  std::atomic<bool> closed{false};
  // Must be declared before done, whose initialiser takes this promise's future.
  std::promise<void> donePromise;
  std::shared_future<void> done;
  // Weak, so that the listener does not keep itself alive. It has to be set before Close is
  // called, because Close takes its owning pointer from here.
  std::weak_ptr<Listener> self;
};

struct Manager::Entry {
  Camera cam;  // guarded by Manager::mu_
  // Fixed at registration, read by the tasks without a lock.
  std::string id, host, target;
  int port = 0;
  std::shared_ptr<Listener> listener;
  core::ContextPtr ctx;
  core::CancelFunc cancel;
  // Closes the listener when ctx ends; it may run on the thread that ends
  // the whole run (a signal's), so it is taken back before the entry goes.
  core::Context::CallbackId closeHook = 0;

  std::mutex mu;  // never held together with Manager::mu_
  // Holds both sides of a relayed connection, the client's and the camera's, so one slot in active
  // can stand for two members here.
  std::set<std::shared_ptr<ClientConn>> conns;
  // Set by shutdownEntry; from then on track and acquire refuse.
  bool closed = false;
  int active = 0;

  // False means shutdownEntry has already collected the connections and will not see this one, so
  // the caller must close it itself.
  bool track(const std::shared_ptr<ClientConn>& c) {
    std::lock_guard lk(mu);
    if (closed) return false;
    conns.insert(c);
    return true;
  }
  void forget(const std::shared_ptr<ClientConn>& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
  }
  void release() {
    std::lock_guard lk(mu);
    --active;
  }
};

Manager::Manager(Options opts)
    : opts_(std::move(opts)), log_(core::OrDefault(opts_.log)), resolver_(opts_.resolver), tasks_(log_) {
  if (!opts_.executor) throw std::invalid_argument("relay: an executor is required");
  if (!opts_.ctx) opts_.ctx = core::Context::Background();
  if (opts_.bindHost.empty()) opts_.bindHost = "0.0.0.0";
  opts_.dialTimeout = orDefault(opts_.dialTimeout, 10s);
  opts_.idleTimeout = orDefault(opts_.idleTimeout, 120s);
  opts_.halfCloseTimeout = orDefault(opts_.halfCloseTimeout, 10s);
  opts_.handshakeTimeout = orDefault(opts_.handshakeTimeout, 10s);
  opts_.acceptBackoffMin = orDefault(opts_.acceptBackoffMin, 5ms);
  opts_.acceptBackoffMax = orDefault(opts_.acceptBackoffMax, 1s);
  if (!opts_.disableSplice) {
    // splice(2) into a socket whose peer is gone raises SIGPIPE; a relay
    // must see that as an error on the connection, not die of it.
    struct sigaction old {};
    // Only the default action is replaced; a handler the program has installed stays in place.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  }
}

Manager::~Manager() {
  Shutdown();
}

core::Result<Camera> Manager::RegisterManual(const std::string& name, const std::string& host, int port) {
  if (host.empty()) return core::Fail("host is required");
  // A manual port has to be valid as given, whereas UpsertDiscovered turns zero or a negative one
  // into 554, the standard RTSP port.
  if (port < 1 || port > 65535) return core::Fail("invalid port " + std::to_string(port));
  return registerCamera(name.empty() ? host : name, host, port, kSourceManual, "");
}

core::Result<Camera> Manager::UpsertDiscovered(const std::string& name, const std::string& host, int port,
                                               const std::string& xaddr) {
  if (host.empty()) return core::Fail("host is required");
  if (port <= 0) port = 554;
  if (port > 65535) return core::Fail("invalid port " + std::to_string(port));
  return registerCamera(name.empty() ? host : name, host, port, kSourceDiscovered, xaddr);
}

// Adds a camera, or refreshes the one already registered for this host and port. The id is looked
// up twice: the listener is opened between the two without mu_, so that a slow bind or name lookup
// does not hold up other callers, and in that gap another thread may have registered the same
// camera or shut the registry down.
core::Result<Camera> Manager::registerCamera(std::string name, std::string host, int port, std::string_view source,
                                             std::string xaddr) {
  const std::string id = idFor(host, port);
  {
    std::lock_guard lk(mu_);
    if (shutdown_) return core::Fail("registry is shut down");
    if (auto it = entries_.find(id); it != entries_.end()) {
      Camera& c = it->second->cam;
      // Every change to a published field drops the cached list; the next Snapshot builds a new
      // one.
      snapshot_.reset();
      c.LastSeen = std::chrono::system_clock::now();
      // A registration that brings no address keeps the one already known.
      if (!xaddr.empty()) c.XAddr = xaddr;
      // A manual registration takes over the name and the source, while a later discovery changes
      // neither.
      if (source == kSourceManual) {
        c.Source = std::string(kSourceManual);
        c.Name = name;
      }
      return c;
    }
  }

  auto l = listen();
  if (!l) return core::Fail("allocate relay listener", l.error());
  auto listener = *l;

  auto now = std::chrono::system_clock::now();
  Camera cam;
  cam.ID = id;
  cam.Name = name;
  cam.Host = host;
  cam.Port = port;
  cam.Source = std::string(source);
  cam.XAddr = xaddr;
  cam.PublicHost = opts_.publicHost;
  cam.PublicPort = listener->port;
  cam.TLS = opts_.tls != nullptr;
  cam.CreatedAt = now;
  cam.LastSeen = now;
  // The empty host leaves PublicHost as it is; the call is made to build RTSPURL.
  cam = cam.WithPublicHost("");

  auto e = std::make_shared<Entry>();
  e->id = id;
  e->host = host;
  e->port = port;
  e->target = core::JoinHostPort(host, port);
  e->listener = listener;
  std::tie(e->ctx, e->cancel) = core::Context::WithCancel(opts_.ctx);
  // The listener goes when the camera's context ends, whoever ends it.
  e->closeHook = e->ctx->OnDone([weak = std::weak_ptr<Listener>(listener)] {
    if (auto l = weak.lock()) l->Close();
  });

  Camera result;
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (shutdown_ || it != entries_.end()) {
      std::optional<Camera> winner;
      // Copied while mu_ is still held, since the stored camera may change as soon as it is
      // released.
      if (it != entries_.end()) winner = it->second->cam;
      // Ending the context can run its hook, so mu_ is released first.
      lk.unlock();
      e->cancel();
      listener->Close();
      // Shutdown empties the map under the same lock that sets the flag, so having no winner means
      // the registry is down.
      if (!winner) return core::Fail("registry is shut down");
      return *winner;
    }
    // The reference may have been noted before the camera was registered; NoteEndpointRef handles
    // the opposite order.
    if (auto r = refs_.find(host); r != refs_.end()) cam.EndpointRef = r->second;
    e->cam = cam;
    entries_.emplace(id, e);
    snapshot_.reset();
    result = cam;
  }

  if (!tasks_.Spawn(listener->acc.get_executor(), serve(e, listener), "relay accept loop")) listener->Close();
  announce(result.PublicPort, true);
  log_->Info("camera registered", {{"id", result.ID},
                                   {"name", result.Name},
                                   {"target", e->target},
                                   {"publicPort", result.PublicPort},
                                   {"source", result.Source},
                                   {"tls", result.TLS}});
  return result;
}

core::Result<std::shared_ptr<Manager::Listener>> Manager::listen() {
  // With no start port configured, the system picks one.
  if (opts_.portStart <= 0) return listenTCP(0);
  auto [first, last] = detail::PortWindow(opts_.portStart);
  std::optional<core::Error> lastErr;
  // An empty window skips the loop and leaves lastErr unset, so a failing fallback then reports
  // just its own error.
  for (int p = first; p <= last; ++p) {
    auto l = listenTCP(p);
    if (l) return l;
    lastErr = l.error();
  }
  auto fb = listenTCP(0);
  if (fb || !lastErr) return fb;
  return core::Fail(core::Error::Wrapping(
      "port range exhausted (" + lastErr->Text() + ") and fallback failed: " + fb.error().Text(), fb.error()));
}

core::Result<std::shared_ptr<Manager::Listener>> Manager::listenTCP(int port) {
  auto l = std::make_shared<Listener>(asio::make_strand(opts_.executor));
  // Close depends on this pointer, so it is set before the listener is handed to anyone.
  l->self = l;
  l->addr = core::JoinHostPort(opts_.bindHost, port);
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return core::Fail("listen tcp " + l->addr + ": " + std::string(op) + ": " + core::LowerErrorText(ec.message()));
  };

  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (isWildcard(opts_.bindHost)) {
    // With v6_only switched off further down, one IPv6 wildcard socket accepts IPv4 clients too.
    ep = tcp::endpoint(asio::ip::address_v6::any(), uint16_t(port));
    dualStack = true;
  } else if (auto addr = asio::ip::make_address(opts_.bindHost, ec); !ec) {
    ep = tcp::endpoint(addr, uint16_t(port));
  } else {
    // The bind host is not a numeric address, so it is looked up, blocking the calling thread.
    tcp::resolver res(opts_.executor);
    auto found = res.resolve(opts_.bindHost, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      return core::Fail("listen tcp " + l->addr + ": lookup " + opts_.bindHost + ": " +
                        (ec ? core::LowerErrorText(ec.message()) : std::string("no such host")));
    }
    // The first IPv4 address wins; without one, the first result of any kind is used.
    ep = found.begin()->endpoint();
    for (const auto& r : found) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
  }

  l->acc.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: the IPv4 wildcard is all there is.
    ep = tcp::endpoint(asio::ip::address_v4::any(), uint16_t(port));
    // The IPv4 socket has no v6_only option to set, so the step below must be skipped.
    dualStack = false;
    ec.clear();
    l->acc.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  // Both options have to be set before bind to take effect. The second is tried only if the first
  // worked, so one check covers both.
  if (dualStack) l->acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) l->acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  l->acc.bind(ep, ec);
  if (ec) return fail("bind", ec);
  l->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  // Port 0 asks the system to choose, so the real number is read back here; it is what
  // registration publishes.
  l->port = l->acc.local_endpoint(ec).port();
  if (ec) return fail("getsockname", ec);
  return l;
}

void Manager::announce(int port, bool added) {
  if (port != 0 && opts_.onPort) opts_.onPort(port, added);
}

// Takes one of the camera's connection slots. Each true answer must be matched by one release,
// which handle's Scope does, or serve when the handler could not be started.
bool Manager::acquire(const std::shared_ptr<Entry>& e, const std::string& remote) {
  {
    std::lock_guard lk(e->mu);
    if (!e->closed && e->active < kMaxConnsPerCamera) {
      ++e->active;
      return true;
    }
  }
  log_->Warn("relay connection limit reached, refusing",
             {{"id", e->id}, {"limit", kMaxConnsPerCamera}, {"remote", remote}});
  return false;
}

// The accept loop of one camera, running on the listener's strand until the listener closes or
// accept fails for good. Temporary errors are retried after a growing pause.
asio::awaitable<void> Manager::serve(std::shared_ptr<Entry> e, std::shared_ptr<Listener> l) {
  core::Duration backoff{0};
  for (;;) {
    // Each connection gets a strand of its own. dial puts the camera's socket on the same one,
    // which Pump requires.
    auto connStrand = asio::any_io_executor(asio::make_strand(opts_.executor));
    auto [ec, sock] = co_await l->acc.async_accept(connStrand, kAwait);
    if (ec) {
      // Closing the listener makes the pending accept fail; that is the normal end and is not
      // logged.
      if (e->ctx->Done() || l->closed) co_return;
      std::string err = "accept tcp " + l->addr + ": accept4: " + core::LowerErrorText(ec.message());
      if (!core::TemporaryAcceptError(ec)) {
        log_->Warn("relay accept failed", {{"id", e->id}, {"err", err}});
        co_return;
      }
      // With the default limits the pauses run 5, 10, 20 ms and so on to 640 ms, then stay at 1 s.
      // A successful accept starts the series again.
      backoff =
          backoff == core::Duration::zero() ? opts_.acceptBackoffMin : std::min(backoff * 2, opts_.acceptBackoffMax);
      log_->Warn("relay accept error, retrying", {{"id", e->id}, {"err", err}, {"backoff", backoff}});
      l->backoff.expires_after(backoff);
      co_await l->backoff.async_wait(kAwait);
      // The pause may have been cut short by Close, so the state is checked before accepting
      // again.
      if (e->ctx->Done() || l->closed) co_return;
      continue;
    }
    backoff = core::Duration::zero();

    boost::system::error_code rec;
    auto peer = sock.remote_endpoint(rec);
    std::string remote = rec ? std::string() : core::EndpointText(peer);
    if (!acquire(e, remote)) {
      sock.close(rec);
      continue;
    }
    tuneSocket(sock);
    auto c = opts_.tls ? std::make_shared<ClientConn>(std::move(sock), *opts_.tls)
                       : std::make_shared<ClientConn>(std::move(sock));
    if (!tasks_.Spawn(connStrand, handle(e, c), "relay connection")) {
      // The handler never started, so no Scope exists to give back the slot and close the socket.
      e->release();
      c->Close();
    }
  }
}

// Serves one client from handshake to close. It relies on serve having taken a slot for it, and
// Scope returns that slot on every path, including the early ones below.
asio::awaitable<void> Manager::handle(std::shared_ptr<Entry> e, std::shared_ptr<ClientConn> client) {
  // Whatever way the handler ends, its slot is given back and both sides
  // are closed and forgotten.
  struct Scope {
    std::shared_ptr<Entry> e;
    std::shared_ptr<ClientConn> client, camera;
    ~Scope() {
      for (auto* c : {&client, &camera}) {
        // The camera side stays null until the dial has succeeded.
        if (!*c) continue;
        (*c)->Close();
        e->forget(*c);
      }
      e->release();
    }
  } scope{e, client, nullptr};

  if (!e->track(client)) co_return;

  if (client->IsTLS()) {
    // Confined to this block, so the alarm is gone once the handshake is over and cannot close a
    // connection in use.
    Alarm limit(client->get_executor(), opts_.handshakeTimeout, [client] { client->Close(); });
    auto [ec] = co_await client->TLS()->async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) {
      // The alarm ends a slow handshake by closing the socket, which surfaces as some other error;
      // Fired tells the timeout apart.
      log_->Debug("relay tls handshake failed",
                  {{"id", e->id},
                   {"client", client->RemoteAddr()},
                   {"err", limit.Fired() ? "i/o timeout" : core::LowerErrorText(ec.message())}});
      co_return;
    }
  }

  // (co_await stays out of conditions: GCC 12 miscompiles it there.)
  if (opts_.intercept) {
    bool served = co_await opts_.intercept(e->host, e->port, client);
    // The intercept has dealt with the client itself, so the camera is not dialled.
    if (served) co_return;
  }

  std::string addr = e->target;
  if (opts_.guard) {
    GuardAnswer a = opts_.guard(e->host, e->port);
    if (a.refuse) co_return;
    // The guard may send the dial elsewhere; log lines about failed dials still name the
    // registered target.
    if (!a.dialAddr.empty()) addr = a.dialAddr;
  }

  auto camera = co_await dial(e, client, addr);
  if (!camera) {
    log_->Warn("relay dial failed", {{"id", e->id}, {"target", e->target}, {"err", camera.error()}});
    co_return;
  }
  // From here on Scope closes the camera side as well.
  scope.camera = *camera;
  // The entry may have been shut down during the dial, in which case the new connection must not
  // outlive it.
  if (!e->track(*camera)) co_return;
  // The camera may have been marked private while we were dialling.
  if (opts_.guard && opts_.guard(e->host, e->port).refuse) co_return;

  log_->Debug("relay connection open", {{"id", e->id}, {"client", client->RemoteAddr()}});
  co_await detail::Pump(client, *camera, {opts_.idleTimeout, opts_.halfCloseTimeout, !opts_.disableSplice});
  log_->Debug("relay connection closed", {{"id", e->id}, {"client", client->RemoteAddr()}});
}

// Connects to the camera on the client's strand, trying each resolved address in turn. One limit
// covers the lookup and all attempts together, so a slow first address leaves less time for the
// rest.
asio::awaitable<core::Result<std::shared_ptr<ClientConn>>> Manager::dial(std::shared_ptr<Entry> e,
                                                                         std::shared_ptr<ClientConn> client,
                                                                         std::string addr) {
  auto ex = client->get_executor();
  auto hp = core::SplitHostPortNumber(addr);
  if (!hp) co_return core::Fail("dial tcp " + addr + ": invalid address");
  auto [host, port] = *hp;

  auto cam = std::make_shared<ClientConn>(tcp::socket(ex));
  // The alarm runs on this strand, so it may call CloseNow directly; the context hook below can
  // run on another thread and has to go through Close.
  Alarm limit(ex, opts_.dialTimeout, [cam] { cam->CloseNow(); });
  // Ending the camera's context (Remove, Shutdown, the run's end) stops the dial too.
  core::Unhook unhook{e->ctx, e->ctx->OnDone([weak = std::weak_ptr<ClientConn>(cam)] {
                        if (auto c = weak.lock()) c->Close();
                      })};

  // Tells why the dial was cut short, if it was. The alarm has to be asked first: its CloseNow
  // also marks the connection closed, so in the other order a timeout would be reported as a
  // cancellation.
  auto stopped = [&]() -> std::optional<core::Error> {
    if (limit.Fired()) return core::Error("dial tcp " + addr + ": i/o timeout");
    if (cam->Closed()) return core::Error("dial tcp " + addr + ": operation was canceled");
    return std::nullopt;
  };

  // The lookup counts against the dial's limit and ends with the camera's
  // context; a numeric address never waits for one.
  auto found = co_await resolver_.Resolve(host, opts_.dialTimeout, e->ctx);
  if (auto s = stopped()) co_return core::Fail(*s);
  if (!found) co_return core::Fail("dial tcp", found.error());
  std::vector<tcp::endpoint> eps;
  for (const auto& a : *found) eps.emplace_back(a, uint16_t(port));
  boost::system::error_code ec;

  std::string lastErr;
  for (const auto& ep : eps) {
    // async_connect reopens a closed socket, so without this check a dial already stopped would
    // carry on with the next address.
    if (auto s = stopped()) co_return core::Fail(*s);
    auto& sock = cam->LowestLayer();
    auto [cerr] = co_await sock.async_connect(ep, kAwait);
    // Checked even when the connect succeeded, because the socket may have been closed before this
    // coroutine resumed.
    if (auto s = stopped()) co_return core::Fail(*s);
    if (!cerr) {
      tuneSocket(sock);
      co_return cam;
    }
    lastErr = "dial tcp " + core::EndpointText(ep) + ": connect: " + core::LowerErrorText(cerr.message());
    // async_connect then opens a fresh socket of the right family, for example when an IPv4
    // address follows an IPv6 one. If all attempts fail, the last error is returned.
    sock.close(ec);
  }
  co_return core::Fail(lastErr);
}

// Ends everything that belongs to an entry already taken off the map. It must be called without
// mu_, as it takes the entry's own mutex and may wait for the listener.
void Manager::shutdownEntry(const std::shared_ptr<Entry>& e) {
  // Nothing of ours may still be posting into the executor once this
  // returns: the run tears the executor down afterwards.
  e->ctx->RemoveCallbackAndWait(e->closeHook);
  std::set<std::shared_ptr<ClientConn>> conns;
  {
    std::lock_guard lk(e->mu);
    // Set under the same lock as the swap, so a connection is either in the collected set or
    // refused by track; none slips between.
    e->closed = true;
    conns.swap(e->conns);
  }
  e->cancel();
  // The hook that would have done this has been taken back above, so the listener is closed
  // explicitly.
  e->listener->Close();
  // Done outside the lock. The handlers' later forget calls find nothing to erase, which does no
  // harm.
  for (const auto& c : conns) c->Close();

  // Give the port back before returning when this thread is not one the
  // listener's close has to run on.
  bool onIoThread = false;
  if (const auto* io = opts_.executor.target<asio::io_context::executor_type>()) {
    onIoThread = io->running_in_this_thread();
  }
  // Waiting on an I/O thread could block the very thread that has to run the close. Elsewhere the
  // limit keeps the wait from lasting forever if the executor no longer runs.
  if (!onIoThread) e->listener->done.wait_for(2s);
}

core::Result<void> Manager::Remove(const std::string& id) {
  std::shared_ptr<Entry> e;
  int port = 0;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return core::Fail(ErrCameraNotFound);
    e = it->second;
    port = e->cam.PublicPort;
    // Once erased, a second Remove reports the camera as not found and the same id can be
    // registered anew. Running tasks keep the entry alive through their own pointers.
    entries_.erase(it);
    snapshot_.reset();
  }
  shutdownEntry(e);
  announce(port, false);
  log_->Info("camera removed", {{"id", id}});
  return {};
}

void Manager::Shutdown() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    // Flag and swap share one lock, so a registration in progress either got its entry in before
    // the swap and is ended here, or sees the flag and gives up.
    shutdown_ = true;
    all.swap(entries_);
    snapshot_.reset();
  }
  for (auto& [id, e] : all) shutdownEntry(e);
  // The accept loops and handlers use this manager's members, so they have to finish before it can
  // be destroyed.
  tasks_.Wait();
}

void Manager::NoteEndpointRef(const std::string& host, const std::string& ref) {
  if (host.empty() || ref.empty()) return;
  std::string was;
  {
    std::lock_guard lk(mu_);
    // Creates an empty slot for a new host, so the first reference does not count as a change. It
    // is kept even when no camera has that host yet.
    auto& slot = refs_[host];
    if (!slot.empty() && slot != ref) was = slot;
    slot = ref;
    snapshot_.reset();
    for (auto& [id, e] : entries_) {
      if (e->cam.Host == host) e->cam.EndpointRef = ref;
    }
  }
  if (!was.empty())
    log_->Warn("camera announced another endpoint reference", {{"host", host}, {"was", was}, {"now", ref}});
}

std::vector<Camera> Manager::List() const {
  return *Snapshot();
}

// Returns the cameras sorted by name, then by id, so equal names keep a fixed order. The list is
// built on the first call after a change and then shared; changes drop it and never edit it, so
// one a caller holds stays as it was.
std::shared_ptr<const std::vector<Camera>> Manager::Snapshot() const {
  std::lock_guard lk(mu_);
  if (snapshot_) return snapshot_;
  // Sorting pointers avoids moving whole cameras about; they stay valid because mu_ is held
  // throughout.
  std::vector<const Camera*> order;
  order.reserve(entries_.size());
  for (const auto& [id, e] : entries_) order.push_back(&e->cam);
  std::sort(order.begin(), order.end(),
            [](const Camera* a, const Camera* b) { return a->Name != b->Name ? a->Name < b->Name : a->ID < b->ID; });
  auto out = std::make_shared<std::vector<Camera>>();
  out->reserve(order.size());
  for (const Camera* c : order) out->push_back(*c);
  snapshot_ = std::move(out);
  return snapshot_;
}

void Manager::CloseConnsWhere(const ConnPredicate& match) {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : entries_) all.push_back(e);
  }
  // The predicate runs with no lock of ours held: it belongs to the caller.
  for (const auto& e : all) {
    if (!match(e->host, e->port)) continue;
    std::vector<std::shared_ptr<ClientConn>> snapshot;
    {
      std::lock_guard lk(e->mu);
      // Copied so that the closing happens without the entry's lock. The connections stay in the
      // set until their handlers forget them.
      snapshot.assign(e->conns.begin(), e->conns.end());
    }
    for (const auto& c : snapshot) c->Close();
  }
}

bool Manager::AllowsTunnelTarget(const std::string& target) const {
  std::lock_guard lk(mu_);
  if (target.starts_with("onvif+")) {
    std::string_view rest = std::string_view(target).substr(6);
    for (const auto& [id, e] : entries_) {
      std::string t = e->cam.ONVIFTarget();
      // A camera without a usable ONVIF address yields an empty string, which must not match a
      // bare "onvif+".
      if (!t.empty() && t == rest) return true;
    }
    return false;
  }
  for (const auto& [id, e] : entries_) {
    if (e->target == target) return true;
  }
  return false;
}

std::vector<std::string> Manager::RTSPTargetsOfONVIF(const std::string& target) const {
  std::vector<std::string> out;
  // An empty target would match every camera that has no usable ONVIF address.
  if (target.empty()) return out;
  for (const auto& c : List()) {
    // Several cameras can share one ONVIF service, for instance ports 554 and 8554 of one host, so
    // the search goes on after a match.
    if (c.ONVIFTarget() == target) out.push_back(core::JoinHostPort(c.Host, c.Port));
  }
  return out;
}

}  // namespace vistrel::relay
