/*
 * Keeps a set of wanted TCP ports open at the router for as long as its task runs. Add and Remove
 * only edit shared state under a mutex and wake the task; the task alone talks to the router, one
 * port at a time. It finds a router, maps what is wanted, renews on a schedule and at the end
 * takes back what it holds. A Mapper runs once, through either Run or Start. Status reads the same
 * state at any time.
 */
#include "portmap/mapper.hpp"

#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "core/tasks.hpp"

namespace vistrel::portmap {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDefaultLease = 1h;
// A third of the default lease, so renewals at 20 and 40 minutes both fall inside it and one may
// fail without the mapping lapsing.
constexpr auto kDefaultRenew = 20min;
constexpr auto kDefaultRelease = 5s;

const char* kNoRouterWhy =
    "Nessun router su questa rete si offre di aprire una porta: né UPnP né NAT-PMP/PCP hanno risposto. Va aperta a "
    "mano, oppure si usa il tunnel.";

// UPnP is tried first, NAT-PMP and PCP only if it found nothing. After each failure the context is
// checked, so that a cancelled search is not reported as a missing router.
asio::awaitable<core::Result<std::shared_ptr<Router>>> findOnLAN(core::ContextPtr ctx, DiscoverOptions opts,
                                                                 core::LoggerPtr log) {
  opts.log = log;
  auto gw = co_await Discover(ctx, opts.upnpWait, opts);
  if (gw) co_return std::shared_ptr<Router>(*gw);
  if (auto e = ctx->Err()) co_return std::unexpected(*e);
  log->Debug("no UPnP gateway; trying NAT-PMP and PCP", {{"why", gw.error()}});
  auto pmp = co_await DiscoverPMP(ctx, opts.pmpWait, opts);
  if (pmp) co_return std::shared_ptr<Router>(*pmp);
  if (auto e = ctx->Err()) co_return std::unexpected(*e);
  co_return core::Fail(
      core::Error::Wrapping("upnp: " + gw.error().Text() + "; pmp: " + pmp.error().Text(), core::Error(ErrNoRouter)));
}

}  // namespace

// Empty fields are left out, and tried is not written.
boost::json::object Status::ToJson() const {
  boost::json::object o;
  auto ports = [](const std::vector<int>& v) {
    boost::json::array a;
    for (int p : v) a.emplace_back(p);
    return a;
  };
  if (!gateway.empty()) o["gateway"] = gateway;
  if (!externalIp.empty()) o["externalIp"] = externalIp;
  if (!open.empty()) o["open"] = ports(open);
  if (!refused.empty()) o["refused"] = ports(refused);
  if (!reason.empty()) o["reason"] = reason;
  return o;
}

struct Mapper::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Options o)
      : opts(std::move(o)), log(core::OrDefault(opts.log)), strand(asio::make_strand(opts.executor)), wake(strand) {
    if (opts.lease <= core::Duration::zero()) opts.lease = kDefaultLease;
    if (opts.renewEvery <= core::Duration::zero()) opts.renewEvery = kDefaultRenew;
    if (opts.releaseLimit <= core::Duration::zero()) opts.releaseLimit = kDefaultRelease;
    if (!opts.find) {
      // Captures copies and not this, so the stored function does not depend on Impl's address or
      // lifetime.
      opts.find = [d = opts.discover, l = log](core::ContextPtr ctx) { return findOnLAN(std::move(ctx), d, l); };
    }
  }

  // Has to stay declared before log and strand, and strand before wake: members are initialised in
  // this order, each from an earlier one.
  Options opts;
  core::LoggerPtr log;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;  // the task's sleep; cancelled to look at `pending`

  mutable std::mutex mu;
  bool started = false;
  bool working = false;  // the task takes work from `pending`
  std::shared_ptr<Router> gateway;
  std::map<int, std::string> wanted;
  // The result of the latest attempt per port. A wanted port with no entry has not been tried yet.
  std::map<int, bool> mapped;
  // What the router may hold for us: ports it accepted (or was asked for
  // when the run ended mid-call) and that were not taken back since.
  std::set<int> held;
  // Ports whose state at the router may differ from what is wanted.
  std::set<int> pending;
  std::string external;
  std::string why;
  core::CancelFunc stop;  // of the task Start began

  // Run and Start share this flag and it is never cleared, so the first caller wins and a second
  // run is impossible.
  bool claim() {
    std::lock_guard lk(mu);
    if (started) return false;
    started = true;
    return true;
  }

  // Under mu: the task looks at `pending` soon.
  void kickLocked() {
    // Before a router is found and after the release, changes are just recorded. The cancel is
    // posted because the task uses the timer on the strand, and a timer may not be used from two
    // threads at once.
    if (!working) return;
    asio::post(strand, [self = shared_from_this()] { self->wake.cancel(); });
  }

  std::string description(const std::string& what) const { return opts.name + " — " + what; }

  asio::awaitable<void> run(core::ContextPtr ctx);
  asio::awaitable<void> sync(core::ContextPtr ctx, std::shared_ptr<Router> router, int port);
  asio::awaitable<void> releaseAll(std::shared_ptr<Router> router);
};

asio::awaitable<void> Mapper::Impl::run(core::ContextPtr ctx) {
  // Keeps Impl alive while the coroutine is suspended; the frame itself has only a plain this.
  auto self = shared_from_this();
  auto found = co_await opts.find(ctx);
  if (!found) {
    if (ctx->Done()) co_return;
    {
      std::lock_guard lk(mu);
      why = kNoRouterWhy;
    }
    log->Info("no router will open a port for us",
              {{"why", found.error()}, {"consequence", "una porta va aperta a mano, o si usa il tunnel"}});
    co_return;
  }
  std::shared_ptr<Router> router = *found;
  {
    std::lock_guard lk(mu);
    gateway = router;
  }
  auto ext = co_await router->ExternalIP(ctx);
  // A router that does not tell its address can still map ports, so this failure leaves the
  // address empty and goes on.
  std::string externalIP = ext ? *ext : std::string();
  {
    std::lock_guard lk(mu);
    external = externalIP;
  }
  if (externalIP.empty()) {
    log->Info("router found", {{"how", router->Describe()}});
  } else {
    log->Info("router found", {{"how", router->Describe()}, {"externalIP", externalIP}});
  }

  // Held weakly: the context's callback may outlive the io_context.
  auto onDone = ctx->OnDone([weak = std::weak_ptr<Impl>(self)] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand, [weak] {
      if (auto self = weak.lock()) self->wake.cancel();
    });
  });
  auto nextRenewal = Clock::now();  // the first round maps everything wanted
  {
    std::lock_guard lk(mu);
    working = true;
  }
  while (!ctx->Done()) {
    std::set<int> todo;
    bool renewing = Clock::now() >= nextRenewal;
    {
      std::lock_guard lk(mu);
      // Takes the whole batch. Changes made during this round collect in the emptied set and are
      // handled in the next.
      todo.swap(pending);
      if (renewing) {
        for (const auto& [port, what] : wanted) todo.insert(port);
      }
    }
    if (renewing) {
      // Skips renewals that were missed: due at 20 min but reached at 45 min, the next one moves
      // through 40 to 60.
      auto now = Clock::now();
      while (nextRenewal <= now) nextRenewal += opts.renewEvery;
    }
    for (int port : todo) {
      if (ctx->Done()) break;
      co_await sync(ctx, router, port);
    }
    if (ctx->Done()) break;
    {
      std::lock_guard lk(mu);
      // No wake-up is lost after this check: the coroutine does not suspend before the wait has
      // begun, so a cancel posted meanwhile runs on the strand only then and ends that wait.
      if (!pending.empty()) continue;
    }
    wake.expires_at(nextRenewal);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (onDone) ctx->RemoveCallbackAndWait(onDone);
  co_await releaseAll(router);
}

// Brings one port at the router in line with wanted. The lock is released during router calls, so
// wanted can change meanwhile; it is compared again afterwards, and a difference puts the port
// back into pending.
asio::awaitable<void> Mapper::Impl::sync(core::ContextPtr ctx, std::shared_ptr<Router> router, int port) {
  std::string what;
  bool map = false;
  {
    std::lock_guard lk(mu);
    if (auto it = wanted.find(port); it != wanted.end()) {
      what = it->second;
      // Neither wanted nor held, for instance a port added and removed again before the task got
      // to it.
      map = true;
    } else if (!held.contains(port)) {
      co_return;
    }
  }
  if (!map) {
    auto r = co_await router->Unmap(ctx, port);
    {
      std::lock_guard lk(mu);
      held.erase(port);
      // Wanted again while it was being taken back.
      if (wanted.contains(port)) pending.insert(port);
    }
    if (!r) log->Debug("could not remove a mapping", {{"port", port}, {"err", r.error()}});
    co_return;
  }

  std::string desc = description(what);
  auto r = co_await router->Map(ctx, port, desc, opts.lease);
  if (!r && ctx->Done()) {
    // Cut short by the end of the run: the router may have done it anyway.
    std::lock_guard lk(mu);
    held.insert(port);
    co_return;
  }
  {
    std::lock_guard lk(mu);
    if (r) held.insert(port);
    auto it = wanted.find(port);
    if (it != wanted.end()) {
      // A failed renewal turns an open port into a refused one. It is tried again at the next
      // renewal, or sooner if its text changes.
      mapped[port] = r.has_value();
      // Its text changed while the call was out: map it again with the new one.
      if (it->second != what) pending.insert(port);
    } else if (r) {
      // Removed while the call was out: take the mapping back.
      pending.insert(port);
    }
  }
  if (r) co_return;
  if (Conflict(r.error())) {
    log->Warn("that port is already forwarded to somebody else",
              {{"port", port},
               {"what", what},
               {"consequence",
                "quella telecamera non è raggiungibile da fuori; cambia porta o togli la vecchia regola dal router"}});
  } else {
    log->Warn("the router would not open a port", {{"port", port}, {"what", what}, {"err", r.error()}});
  }
}

asio::awaitable<void> Mapper::Impl::releaseAll(std::shared_ptr<Router> router) {
  std::set<int> ports;
  {
    std::lock_guard lk(mu);
    // Cleared under the same lock that takes held, so a later Add wakes nobody.
    working = false;
    ports.swap(held);
    mapped.clear();
    pending.clear();
  }
  // One limit for all of them: the run's end does not wait on a dead router.
  auto [limit, cancel] = core::Context::WithTimeout(core::Context::Background(), opts.releaseLimit);
  // Uses the limit's context because the run's own is already over here.
  for (int port : ports) {
    auto r = co_await router->Unmap(limit, port);
    if (!r) log->Debug("could not remove a mapping on the way out", {{"port", port}, {"err", r.error()}});
  }
  cancel();
}

Mapper::Mapper(Options opts)
    : impl_(std::make_shared<Impl>(std::move(opts))), tasks_(std::make_unique<core::TaskGroup>(impl_->log)) {}

Mapper::~Mapper() {
  Close();
}

// Close does not end a run begun here; only ctx does. The local copy keeps the state alive if the
// Mapper goes first.
asio::awaitable<void> Mapper::Run(core::ContextPtr ctx) {
  if (!impl_->claim()) co_return;
  auto impl = impl_;
  co_await asio::co_spawn(impl->strand, impl->run(std::move(ctx)), asio::use_awaitable);
}

bool Mapper::Start(core::ContextPtr ctx) {
  if (!impl_->claim()) return false;
  // A child context lets Close end the task without ending the caller's context. Its cancel
  // function is stored before the task is spawned.
  auto [child, cancel] = core::Context::WithCancel(ctx);
  {
    std::lock_guard lk(impl_->mu);
    impl_->stop = cancel;
  }
  return tasks_->Spawn(impl_->strand, impl_->run(child), "port mapper");
}

bool Mapper::Started() const {
  std::lock_guard lk(impl_->mu);
  return impl_->started;
}

void Mapper::Add(const core::ContextPtr& ctx, int port, std::string what) {
  if (port <= 0 || port > 65535 || (ctx && ctx->Done())) return;
  std::lock_guard lk(impl_->mu);
  auto it = impl_->wanted.find(port);
  // The same port with the same text changes nothing. A new text for a known port replaces the old
  // one and has it mapped again.
  if (it != impl_->wanted.end() && it->second == what) return;
  impl_->wanted[port] = std::move(what);
  impl_->pending.insert(port);
  impl_->kickLocked();
}

void Mapper::Remove(const core::ContextPtr&, int port) {
  std::lock_guard lk(impl_->mu);
  impl_->wanted.erase(port);
  impl_->mapped.erase(port);
  // A port whose first mapping call is still out is not held yet; sync sees after the call that it
  // is no longer wanted and takes it back.
  if (impl_->held.contains(port)) {
    impl_->pending.insert(port);
    impl_->kickLocked();
  }
}

portmap::Status Mapper::Status() const {
  std::lock_guard lk(impl_->mu);
  portmap::Status s;
  s.externalIp = impl_->external;
  if (!impl_->gateway) {
    s.reason = impl_->why;
    return s;
  }
  s.gateway = impl_->gateway->Describe();
  s.tried = true;
  // With 8080 mapped and 8081 not attempted yet, open is 8080, refused is 8081 and tried is false,
  // which tells "not yet" from a real refusal.
  for (const auto& [port, what] : impl_->wanted) {
    auto it = impl_->mapped.find(port);
    (it != impl_->mapped.end() && it->second ? s.open : s.refused).push_back(port);
    s.tried = s.tried && it != impl_->mapped.end();
  }
  return s;
}

void Mapper::Close() {
  core::CancelFunc stop;
  {
    std::lock_guard lk(impl_->mu);
    stop = impl_->stop;
  }
  // Called without mu, as is the wait below: the ending task needs the lock to release its ports.
  if (stop) stop();
  tasks_->Close();
  tasks_->Wait();
}

}  // namespace vistrel::portmap
