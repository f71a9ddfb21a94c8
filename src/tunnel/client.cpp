/*
 * Keeps one control connection to the rendezvous and, for each session announced on it, dials back
 * a new connection and joins that to a camera, a recording, the relay's own API or the web
 * channel. The run loop says hello, waits for welcome, then gives each open frame a task of its
 * own, and starts again after a delay when the connection ends. One context, life, stands behind
 * the session, the back-off and the streams, so ending it ends them. A stream passes its target
 * checks first, then dial-back and attach, then negotiation where it applies, then serving.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/netaddr.hpp"
#include "core/sleep.hpp"
#include "core/tasks.hpp"
#include "net/resolver.hpp"
#include "net/tls_stream.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/negotiate.hpp"
#include "tunnel/onvif_filter.hpp"
#include "tunnel/tunnel.hpp"

namespace vistrel::tunnel {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

auto handshakeOp(net::Stream* s) {
  return asio::async_initiate<decltype(kAwait), void(ErrorCode)>(
      [s](auto h) { s->AsyncHandshake(net::DoneHandler(std::move(h))); }, kAwait);
}

// A failed option leaves the socket usable, so ec is not looked at. The first keep-alive probe
// goes out after 15 quiet seconds and further ones follow 15 seconds apart, so a dead peer shows
// as an error even on an idle connection. The number of probes stays the system's.
void tuneSocket(tcp::socket& s) {
  ErrorCode ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// The reason a dial stopped early, once its context ended.
std::optional<std::string> stoppedBy(const core::ContextPtr& ctx) {
  // Null while the context still runs. Callers ask this before they look at an I/O error: a
  // context that ends closes the socket, and the operation then reports a mere abort, which would
  // hide the timeout.
  auto err = ctx->Err();
  if (!err) return std::nullopt;
  return err->Is(core::ErrDeadlineExceeded) ? "i/o timeout" : "operation was canceled";
}

// TCP to "host:port" within ctx (whose deadline is the dial's limit), the
// socket on `ex`. Errors read like Go's: "dial tcp 127.0.0.1:9: connect:
// connection refused".
asio::awaitable<core::Result<tcp::socket>> dialTCP(asio::any_io_executor ex, std::string addr, core::Duration limit,
                                                   core::ContextPtr ctx,
                                                   std::shared_ptr<const net::Resolver> resolver) {
  auto hp = core::SplitHostPortNumber(addr);
  if (!hp) co_return core::Fail("dial tcp " + addr + ": invalid address");
  auto [host, port] = *hp;
  // One limit covers the name lookup and the addresses tried after it, not each address on its
  // own. With 10 s and a first address that hangs, the second is not tried.
  auto [dctx, cancel] = core::Context::WithTimeout(ctx, limit);
  auto sock = std::make_shared<tcp::socket>(ex);
  // Weakly held: the callback may be destroyed after the io_context.
  core::Unhook unhook{dctx, dctx->OnDone([weak = std::weak_ptr<tcp::socket>(sock), ex] {
                        if (weak.expired()) return;
                        // The callback may run on another thread, and a socket must not be closed
                        // while its own executor is using it, so the close is posted there.
                        asio::post(ex, [weak] {
                          ErrorCode ec;
                          if (auto sock = weak.lock()) sock->close(ec);
                        });
                      })};

  auto resolve = resolver->Resolve(host, limit, dctx);
  auto found = co_await std::move(resolve);
  if (auto why = stoppedBy(dctx)) co_return core::Fail("dial tcp " + addr + ": " + *why);
  if (!found) co_return core::Fail("dial tcp", found.error());
  std::string lastErr = "dial tcp " + addr + ": no address";
  for (const auto& a : *found) {
    tcp::endpoint ep(a, uint16_t(port));
    auto [ec] = co_await sock->async_connect(ep, kAwait);
    if (auto why = stoppedBy(dctx)) co_return core::Fail("dial tcp " + addr + ": " + *why);
    if (!ec) {
      tuneSocket(*sock);
      // Unhooked before cancel(), which ends dctx and would otherwise close the socket being
      // handed over. The context is asked once more because it may have ended after the previous
      // check but before the unhooking, with a close already posted.
      dctx->RemoveCallback(std::exchange(unhook.id, 0));
      if (auto why = stoppedBy(dctx)) co_return core::Fail("dial tcp " + addr + ": " + *why);
      cancel();
      co_return std::move(*sock);
    }
    lastErr = "dial tcp " + core::EndpointText(ep) + ": connect: " + core::LowerErrorText(ec.message());
    // Closing lets the next async_connect open the socket afresh with that endpoint's protocol, so
    // an IPv4 address can follow an IPv6 one. Only the error of the last address is returned.
    ErrorCode ignored;
    sock->close(ignored);
  }
  co_return core::Fail(lastErr);
}

// Zero durations take the documented defaults.
Options withDefaults(Options o) {
  const Options d;
  auto fill = [](core::Duration& v, core::Duration def) {
    // Negative values count as unset too: -1 s becomes the default, so no timer starts with a time
    // already past.
    if (v <= core::Duration::zero()) v = def;
  };
  fill(o.config.PingInterval, d.config.PingInterval);
  fill(o.firstByte, d.firstByte);
  fill(o.handshake, d.handshake);
  fill(o.tokenLine, d.tokenLine);
  fill(o.refusalLinger, d.refusalLinger);
  fill(o.dialTimeout, d.dialTimeout);
  fill(o.retryFirst, d.retryFirst);
  fill(o.retryDoubleBelow, d.retryDoubleBelow);
  fill(o.cameraDialTimeout, d.cameraDialTimeout);
  return o;
}

}  // namespace

// The control connection, shared by the session and its pinger.
struct Control {
  Control(net::AnyStream s, asio::any_io_executor ex) : conn(std::move(s)), pingTimer(std::move(ex)) {}
  net::AnyStream conn;
  asio::steady_timer pingTimer;
  bool done = false;
};

struct Client::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o)
      : opts(std::make_shared<const Options>(withDefaults(std::move(o)))),
        log(core::OrDefault(opts->log)),
        resolver(std::make_shared<const net::Resolver>()),
        tasks(log) {
    auto [l, c] = core::NewCancelable();
    life = l;
    cancelLife = c;
    // A constructor has no result to return, so a failure is kept in tlsErr and comes back from
    // each dial to a well-formed address. The run loop then treats it like a lost connection.
    auto made = net::NewClientTLS(!opts->config.Insecure, opts->rendezvousCA);
    if (made) {
      clientTLS = *made;
    } else {
      tlsErr = made.error().Wrap("tunnel");
    }
  }

  asio::awaitable<void> runLoop();
  asio::awaitable<core::Error> session();
  asio::awaitable<core::Result<net::AnyStream>> dial(core::ContextPtr ctx);
  asio::awaitable<void> ping(std::shared_ptr<Control> c);
  void open(Frame f);
  asio::awaitable<void> serveOpen(Frame f);
  asio::awaitable<void> serveCamera(net::AnyStream viewer, std::string target, std::string bare, bool onvif,
                                    core::ContextPtr sctx, core::CancelFunc scancel);

  std::shared_ptr<const Options> opts;
  core::LoggerPtr log;
  std::shared_ptr<const net::Resolver> resolver;
  net::TLSContext clientTLS;
  std::optional<core::Error> tlsErr;
  core::TaskGroup tasks;
  tunnel::Splices splices;
  // Ends with Close or with the context given to Run: the control session,
  // its back-off and every stream.
  core::ContextPtr life;
  core::CancelFunc cancelLife;
  std::atomic<size_t> streams{0};
};

// Used for the control connection and for every dial-back. dialTimeout covers TCP and the TLS
// handshake together: dialTCP gets the same figure but applies it under dctx, so it cannot add
// time. With 10 s and a connect that took 4 s, 6 s are left for the handshake.
asio::awaitable<core::Result<net::AnyStream>> Client::Impl::dial(core::ContextPtr ctx) {
  auto ex = co_await asio::this_coro::executor;
  const std::string& addr = opts->config.Addr;
  auto hp = core::SplitHostPort(addr);
  if (!hp) co_return core::Fail("tunnel: bad rendezvous address " + core::Quote(addr), hp.error());
  if (tlsErr) co_return core::Fail(*tlsErr);
  auto [dctx, cancel] = core::Context::WithTimeout(ctx, opts->dialTimeout);
  auto connect = dialTCP(ex, addr, opts->dialTimeout, dctx, resolver);
  auto sock = co_await std::move(connect);
  if (!sock) co_return core::Fail(sock.error());
  auto s = net::MakeTLSClientOver(net::MakeTCPStream(std::move(*sock)), clientTLS, hp->first);
  core::Unhook unhook{dctx, dctx->OnDone(net::CloserOf(s))};
  auto op = handshakeOp(&s.Get());
  auto [ec] = co_await std::move(op);
  // Ending the dial's context from here on must not close the stream.
  dctx->RemoveCallback(std::exchange(unhook.id, 0));
  // Asked again after the unhooking: if the context ended first, its callback may have closed the
  // stream already, even though the handshake itself gave no error.
  if (auto why = stoppedBy(dctx)) co_return core::Fail("tls handshake with " + addr + ": " + *why);
  if (ec) co_return core::Fail("tls handshake with " + addr + ": " + IOErrorText(ec, false));
  cancel();
  co_return s;
}

// After the hello this is the only writer on the control connection, and it must stay so, since
// two async_write calls on one stream may not overlap. A cancelled timer also ends the wait, hence
// the second look at done. A failed write just ends the pinger; the session learns of the loss
// from its own read.
asio::awaitable<void> Client::Impl::ping(std::shared_ptr<Control> c) {
  const std::string line = EncodeFrame(Frame{.kind = "ping"});
  while (!c->done) {
    c->pingTimer.expires_after(opts->config.PingInterval);
    co_await c->pingTimer.async_wait(kAwait);
    if (c->done) break;
    auto [ec, n] = co_await asio::async_write(c->conn, asio::buffer(line), kAwait);
    if (ec) break;
  }
}

// Reads one frame from the control connection.
static asio::awaitable<core::Result<Frame>> readFrame(net::AnyStream* s, LineBuffer* lines) {
  // Takes a held line before reading, as one read can bring several frames. Next() has to run
  // before Full(), which reports a full buffer only once it has been searched for a line feed. A
  // line that does not decode is returned as an error and so ends the session.
  for (;;) {
    if (auto l = lines->Next()) co_return DecodeFrame(*l);
    if (lines->Full()) co_return core::Fail(ErrFrameTooLong);
    auto space = lines->Space();
    auto [ec, n] = co_await s->async_read_some(asio::buffer(space.data(), space.size()), kAwait);
    if (ec) co_return core::Fail(IOErrorText(ec, false));
    lines->Commit(n);
  }
}

asio::awaitable<core::Error> Client::Impl::session() {
  auto ex = co_await asio::this_coro::executor;
  const Config& cfg = opts->config;
  if (cfg.Insecure) log->Warn("tunnel TLS verification is off; anyone can be at the other end");
  auto dialing = dial(life);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return dialed.error();
  auto c = std::make_shared<Control>(std::move(*dialed), ex);
  // The control connection ends with the client.
  core::Unhook unhook{life, life->OnDone(net::CloserOf(c->conn))};
  // Runs on each way out of the session. Cancelling the timer wakes the pinger, which sees done
  // and ends without waiting out its interval.
  struct EndSession {
    std::shared_ptr<Control> c;
    ~EndSession() {
      c->done = true;
      c->pingTimer.cancel();
      c->conn.Get().Close();
    }
  } end{c};

  const std::string hello =
      EncodeFrame(Frame{.kind = "hello", .version = 1, .relayId = cfg.RelayID, .token = cfg.Token});
  {
    auto [ec, n] = co_await asio::async_write(c->conn, asio::buffer(hello), kAwait);
    if (ec) co_return core::Error("tunnel: sending hello: " + IOErrorText(ec, false));
  }
  LineBuffer lines(kMaxFrameLine);
  // The same LineBuffer serves the loop below, because the read that brought the welcome may
  // already hold the start of the next frame.
  auto first = co_await readFrame(&c->conn, &lines);
  if (!first) co_return first.error();
  if (first->kind == "error") co_return core::Error("tunnel: rendezvous refused us: " + first->message);
  if (first->kind != "welcome") co_return core::Error("tunnel: expected welcome, got " + core::Quote(first->kind));
  log->Info("tunnel up", {{"rendezvous", cfg.Addr}, {"relay", cfg.RelayID}});

  tasks.Spawn(ex, ping(c), "tunnel ping");
  for (;;) {
    auto f = co_await readFrame(&c->conn, &lines);
    if (!f) co_return f.error();
    if (f->kind == "open") {
      open(std::move(*f));
    } else if (f->kind == "error") {
      co_return core::Error("tunnel: " + f->message);
    }
  }
}

asio::awaitable<void> Client::Impl::runLoop() {
  auto ex = co_await asio::this_coro::executor;
  core::Duration delay = opts->retryFirst;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  core::Unhook unhook{life, core::CancelOnDone(life, timer)};
  while (!life->Done()) {
    auto err = co_await session();
    if (life->Done()) break;
    log->Warn("tunnel disconnected", {{"err", err}, {"retryIn", delay}});
    timer->expires_after(delay);
    co_await timer->async_wait(kAwait);
    // Doubles only while below the bound, so the wait can end up above it: starting at 1 s with a
    // bound of 30 s, the waits are 1, 2, 4, 8, 16 and 32 s, and then stay at 32 s.
    if (delay < opts->retryDoubleBelow) delay *= 2;
  }
}

// Returns at once, so a slow dial-back does not hold up reads on the control connection. Each
// stream has its own strand: streams can run side by side, while the steps inside one stream do
// not overlap.
void Client::Impl::open(Frame f) {
  auto strand = asio::make_strand(opts->executor);
  tasks.Spawn(strand, serveOpen(std::move(f)), "tunnel stream");
}

asio::awaitable<void> Client::Impl::serveOpen(Frame f) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  const Hooks& h = opts->hooks;
  const std::string& target = f.target;

  // The target checks come before any dial-back: a refused session is
  // never attached.
  std::string kind;
  net::Handler recHandler;
  bool web = false;
  // For rec+cam1 the kind is rec and the camera cam1. The handler is fetched only for an allowed
  // camera, and a null handler is a refusal, whether a hook is missing, the camera is not allowed
  // or the hook returned none.
  if (startsWith(target, "rec+") || startsWith(target, "meta+")) {
    kind = startsWith(target, "rec+") ? "rec" : "meta";
    std::string cam = target.substr(kind.size() + 1);
    if (h.Recording && h.AllowTarget && h.AllowTarget(cam)) recHandler = h.Recording(kind, cam);
    if (!recHandler) {
      log->Warn("tunnel: refused a recordings target that is not a known camera's, or that this relay does not offer",
                {{"target", target}});
      co_return;
    }
  } else {
    if (target == "relay:api" && !h.Local) {
      log->Warn("tunnel: refused the relay's own API, which this relay does not offer through the tunnel");
      co_return;
    }
    web = startsWith(target, "web+");
    // The search starts at 4, past the prefix's own plus sign: web+cam:80 passes and
    // web+onvif+cam:80 does not, so a second prefix never gets to AllowTarget or the web hook.
    if (web && target.find('+', 4) != std::string::npos) {
      log->Warn("tunnel: refused a web+ target that is not a plain host:port", {{"target", target}});
      co_return;
    }
    if (target != "relay:api" && (!h.AllowTarget || !h.AllowTarget(web ? target.substr(4) : target))) {
      log->Warn("tunnel: refused a target that is not a known camera", {{"target", target}});
      co_return;
    }
    if (web && !h.Web) {
      log->Warn("tunnel: refused a web+ target; this relay does not offer the web channel", {{"target", target}});
      co_return;
    }
  }
  bool onvif = startsWith(target, "onvif+");
  std::string bare = onvif ? target.substr(6) : web ? target.substr(4) : target;

  ++streams;
  struct Count {
    std::atomic<size_t>& n;
    ~Count() { --n; }
  } count{streams};
  auto [sctx, scancel] = core::Context::WithCancel(life);

  auto dialing = dial(sctx);
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    log->Warn("tunnel: could not dial back for a session", {{"session", f.session}, {"err", dialed.error()}});
    co_return;
  }
  net::AnyStream s = std::move(*dialed);
  // Close and the end of the client's run cut the stream wherever it is.
  core::Unhook unhook{sctx, sctx->OnDone(net::CloserOf(s))};
  const std::string attach = EncodeFrame(Frame{.kind = "attach", .token = f.token, .session = f.session});
  {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(attach), kAwait);
    if (ec) {
      s.Get().Close();
      co_return;
    }
  }

  if (web) {
    auto serve = h.Web(bare, std::move(s));
    co_await std::move(serve);
    co_return;
  }
  if (target == "relay:api") {
    // The web channel's magic comes where a TLS record or a plain request would.
    std::string ahead;
    {
      // The block ends the deadline before the stream is passed on. One byte is read first, and
      // only a Q leads to a wait for four, so a viewer that starts with something else is not held
      // up for bytes it may not send yet.
      StreamDeadline first(ex, net::CloserOf(s));
      first.Set(opts->firstByte);
      auto ec = co_await ReadAhead(&s, &ahead, 1);
      if (!ec && h.Web && ahead[0] == 'Q') ec = co_await ReadAhead(&s, &ahead, 4);
      if (ec || first.Fired()) {
        log->Warn("tunnel: the viewer sent nothing after the attach",
                  {{"err", IOErrorText(ec, first.Fired())}, {"target", target}});
        s.Get().Close();
        co_return;
      }
    }
    bool magic = h.Web && ahead.substr(0, 4) == "QWC1";
    // What was read goes back in front of the stream, so the web hook or Negotiate sees it from
    // the first byte, magic included.
    s = net::MakePrefixedStream(std::move(s), std::move(ahead));
    if (magic) {
      auto serve = h.Web(target, std::move(s));
      co_await std::move(serve);
      co_return;
    }
  }

  auto negotiating = Negotiate(std::move(s), target, opts, log);
  auto neg = co_await std::move(negotiating);
  if (!neg) co_return;

  if (target == "relay:api" || !kind.empty()) {
    const net::Handler& handler = kind.empty() ? h.Local : recHandler;
    ServeLimits limits = kind.empty() ? opts->api : kind == "rec" ? opts->rec : opts->meta;
    auto serve = ServeHTTP(std::move(neg->stream), handler, limits, neg->innerTLS, neg->scope, log);
    co_await std::move(serve);
  } else {
    auto serve = serveCamera(std::move(neg->stream), target, bare, onvif, sctx, scancel);
    co_await std::move(serve);
  }
}

asio::awaitable<void> Client::Impl::serveCamera(net::AnyStream viewer, std::string target, std::string bare, bool onvif,
                                                core::ContextPtr sctx, core::CancelFunc scancel) {
  auto ex = co_await asio::this_coro::executor;
  const Hooks& h = opts->hooks;
  // Registered before the guard is asked and the camera dialled, so the record already holds a
  // closer for the viewer and the cancel of a dial under way.
  auto rec = splices.Add(bare, onvif, net::CloserOf(viewer), scancel);
  struct Remove {
    tunnel::Splices& splices;
    std::shared_ptr<Splices::Record> rec;
    ~Remove() { splices.Remove(rec); }
  } remove{splices, rec};

  // Without a guard the target is dialled as it stands. With one, the dial goes to the address in
  // the guard's answer, not to bare.
  GuardAnswer g = h.Guard ? h.Guard(bare, onvif) : GuardAnswer{bare, false};
  // A blocked camera's video is offered to the Live hook, and closed if there is no hook or it
  // returns false. Blocked ONVIF goes on, to be filtered below.
  if (g.blocked && !onvif) {
    if (h.Live) {
      auto live = h.Live(bare, std::move(viewer));
      bool served = co_await std::move(live);
      if (served) co_return;
    }
    log->Warn("tunnel: refused a camera that is private or cannot be told apart from one", {{"target", target}});
    if (viewer) viewer.Get().Close();
    co_return;
  }
  if (!g.blocked && g.addr.empty()) {
    log->Warn("tunnel: refused a target that does not resolve", {{"target", target}});
    viewer.Get().Close();
    co_return;
  }

  net::AnyStream camera;
  if (opts->dialCam) {
    auto dialing = opts->dialCam(ex, g.addr, sctx);
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      log->Warn("tunnel: camera did not answer", {{"target", target}, {"err", dialed.error()}});
      viewer.Get().Close();
      co_return;
    }
    camera = std::move(*dialed);
  } else {
    auto dialing = dialTCP(ex, g.addr, opts->cameraDialTimeout, sctx, resolver);
    auto dialed = co_await std::move(dialing);
    if (!dialed) {
      log->Warn("tunnel: camera did not answer", {{"target", target}, {"err", dialed.error()}});
      viewer.Get().Close();
      co_return;
    }
    camera = net::MakeTCPStream(std::move(*dialed));
  }

  bool blocked = g.blocked;
  if (!splices.AttachCamera(rec, net::CloserOf(camera))) {
    camera.Get().Close();
    viewer.Get().Close();
    co_return;
  }
  if (h.Guard) {
    // The camera may have turned private while it was being dialled.
    GuardAnswer again = h.Guard(bare, onvif);
    if (again.blocked && !onvif) {
      camera.Get().Close();
      viewer.Get().Close();
      co_return;
    }
    // Blocked only ever turns on here: false and then true brings in the filter, while a first
    // answer of true is not lifted by a later false.
    blocked = blocked || again.blocked;
  }

  if (blocked) {
    auto serve = FilteredONVIF(std::move(viewer), std::move(camera), log);
    co_await std::move(serve);
  } else if (onvif) {
    auto serve = LimitedSplice(std::move(viewer), std::move(camera), opts->onvifSplice);
    co_await std::move(serve);
  } else {
    auto serve = PlainSplice(std::move(viewer), std::move(camera));
    co_await std::move(serve);
  }
}

Client::Client(Options opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Client::~Client() {
  Close();
}

namespace {

// The client's run holds its state, not the Client: the handle may go first.
asio::awaitable<void> runClient(std::shared_ptr<Client::Impl> self, core::ContextPtr ctx) {
  // The context given here ends the session, its back-off and the streams.
  core::Unhook unhook{ctx, ctx->OnDone(self->cancelLife)};
  // The strand keeps the session, its back-off and its pinger from running at the same time, so
  // Control needs no lock. Once life has ended runLoop returns at once, so a closed client cannot
  // be run again.
  auto strand = asio::make_strand(self->opts->executor);
  auto op = asio::co_spawn(strand, self->runLoop(), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace

asio::awaitable<void> Client::Run(core::ContextPtr ctx) {
  return runClient(impl_, std::move(ctx));
}

// Reaches only the streams that serveCamera registered; API, recordings and web streams are not in
// splices.
void Client::CloseWhere(const std::function<bool(const std::string& target, bool onvif)>& pred) {
  impl_->splices.CloseWhere(pred);
}

// The destructor calls this too, so it must stand being run twice. The wait comes last because
// streams end through life: waiting before cancelLife could last as long as a viewer stays.
void Client::Close() {
  impl_->tasks.Close();
  impl_->cancelLife();
  impl_->tasks.Wait();
}

size_t Client::Streams() const {
  return impl_->streams.load();
}

size_t Client::Splices() const {
  return impl_->splices.Size();
}

// The name passed in is ignored. The certificate is asked for at each call, so changed tokens show
// in the next handshake without a restart.
net::CertificateChooser ChooserOf(std::shared_ptr<CertSource> src, core::LoggerPtr log) {
  log = core::OrDefault(std::move(log));
  return [src = std::move(src), log](std::string_view) -> net::TLSContext {
    auto made = src->GetCertificate();
    if (!made) {
      log->Error("tunnel: could not make the inner TLS certificate", {{"err", made.error()}});
      return nullptr;
    }
    return *made;
  };
}

}  // namespace vistrel::tunnel
