/*
 * Reads the camera list from the roster, the vault or both and spreads each result to the hooks
 * and the camera registry. Sync does one read; RosterSync puts its reads through one serializer,
 * whether they come from start-up, the timer or a request. The state kept between reads, namely
 * the tracked ids and the last lists, has no lock and relies on reads not overlapping. Start must
 * finish its first read before the periodic task is spawned, and Stop must end that task before
 * the object goes.
 */
#include "app/rostersync.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/netaddr.hpp"
#include "core/sleep.hpp"
#include "relay/camera.hpp"
#include "relay/manager.hpp"

namespace vistrel::app {

SyncChoice chooseSync(const config::Config& c) {
  return {c.RosterEnabled(), c.VaultEnabled()};
}

RosterCameras newRosterCameras(const config::Config& c) {
  RosterCameras t;
  // Port 0 becomes 554 before the id is made, otherwise a configured camera would not match its
  // registry id and could be removed with the roster's.
  for (const auto& cam : c.Cameras) t.keep.insert(relay::idFor(cam.Host, cam.Port == 0 ? 554 : cam.Port));
  return t;
}

// Registers first, then removes the difference from the last list. With tracked ids {a, b}, keep
// {b} and new targets giving {c}, a is removed, b stays because it is configured, and {c} is
// tracked next.
void applyRoster(const core::Logger& log, api::Registry& reg, RosterCameras* tracker,
                 const std::vector<roster::Target>& targets) {
  std::set<std::string> ids;
  for (const auto& t : targets) {
    auto cam = reg.RegisterManual(t.Name, t.Host, t.Port);
    if (!cam) {
      log.Error("failed to register a camera from the account", {{"host", t.Host}, {"err", cam.error()}});
      continue;
    }
    ids.insert(cam->ID);
  }
  // Without a tracker the list only adds cameras.
  if (!tracker) return;
  for (const auto& id : tracker->ids) {
    if (ids.contains(id) || tracker->keep.contains(id)) continue;
    auto r = reg.Remove(id);
    // A camera already gone from the registry counts as removed; another error keeps the id
    // tracked.
    if (!r && !r.error().Is(relay::ErrCameraNotFound)) {
      log.Error("failed to remove a camera the account no longer lists here", {{"id", id}, {"err", r.error()}});
      ids.insert(id);  // tried again next time
      continue;
    }
    log.Info("camera no longer in the account's list for this machine, removed", {{"id", id}});
  }
  tracker->ids = std::move(ids);
}

Sync::Sync(config::Config cfg, core::LoggerPtr log, std::shared_ptr<api::Registry> reg, SyncHooks hooks,
           SyncOptions opts)
    : cfg_(std::move(cfg)),
      log_(core::OrDefault(std::move(log))),
      reg_(std::move(reg)),
      hooks_(std::move(hooks)),
      opts_(std::move(opts)),
      choice_(chooseSync(cfg_)) {
  // Settled before the client is built, because the roster client and the vault fetch both use
  // these options.
  if (opts_.cloud.baseURL.empty()) opts_.cloud.baseURL = cfg_.CloudURL;
  opts_.cloud.baseURL = cloud::TrimBase(opts_.cloud.baseURL);
  if (opts_.limit <= core::Duration::zero()) opts_.limit = kReadLimit;
  cloud_ = std::make_shared<cloud::Client>(opts_.cloud);
  // The vault registers cameras in the same registry without tracking them, so with both sources
  // on nothing is removed: a camera the roster drops may still be the vault's.
  if (choice_.roster && !choice_.vault) tracker_ = newRosterCameras(cfg_);
}

// The roster's result alone is returned. A vault failure is only logged, and a vault-only read
// ends in ErrNoRoster even when it succeeded.
asio::awaitable<core::Result<rosterread::Info>> Sync::Read(core::ContextPtr ctx) {
  if (choice_.roster) {
    auto r = co_await syncRoster(ctx);
    if (choice_.vault) (void)co_await syncVault(ctx);
    co_return r;
  }
  if (choice_.vault) (void)co_await syncVault(ctx);
  co_return core::Fail(rosterread::ErrNoRoster);
}

asio::awaitable<core::Result<rosterread::Info>> Sync::syncRoster(core::ContextPtr parent) {
  auto [ctx, cancel] = core::Context::WithTimeout(parent, opts_.limit);
  roster::Client client(cloud_);
  auto got = co_await client.Get(ctx, cfg_.TunnelToken, cfg_.RosterKey);
  // The limit covers the fetch only; applying the list below is not timed.
  cancel();
  if (!got) {
    const auto& e = got.error();
    if (e.Is(roster::ErrNothingPublished)) {
      log_->Info("no camera list has been published for this machine yet",
                 {{"hint", "add the cameras from the phone or the desktop app"}});
    } else if (e.Is(roster::ErrCredentialRefused)) {
      log_->Error("this machine's credential was refused — run `relay pair` again");
    } else if (e.Is(roster::ErrNotSealed) || e.Is(roster::ErrWrongKey)) {
      log_->Error("the published camera list is not sealed to this machine's key",
                  {{"hint", "rosterKey in the config is not the one this relay paired with"}, {"err", e}});
    } else {
      log_->Warn("could not read the published camera list", {{"err", e}});
    }
    co_return core::Fail(e);
  }
  // A reference into got, so got must outlive each use of d; only the separate plaintext is moved
  // out of it later.
  const roster::Data& d = got->data;
  if (hooks_.setAccountToken) hooks_.setAccountToken(d.apiToken);
  if (hooks_.setSites) hooks_.setSites(d.siteTokens, d.SiteScopes());
  // Privacy comes before previews, plans and registration, so that no consumer handles a private
  // camera before its masking is known. With a plan control present, the privacy feed does not get
  // the roster directly.
  if (hooks_.plans) {
    hooks_.plans->PrivacyFirst(d);
  } else if (hooks_.privacy) {
    hooks_.privacy->ApplyRoster(d);
  }
  if (hooks_.previews) hooks_.previews->ApplyRoster(d);
  if (hooks_.plans) hooks_.plans->Update(d);
  auto targets = d.Targets();
  applyRoster(*log_, *reg_, tracker_ ? &*tracker_ : nullptr, targets);

  // A periodic read that changed nothing says so only at debug level.
  bool changed = lastRoster_ != got->plaintext;
  // Starts empty, so the first successful read always differs and is logged at info level.
  lastRoster_ = std::move(got->plaintext);
  log_->Log(changed ? core::Level::Info : core::Level::Debug, "camera list read from the account",
            {{"cameras", targets.size()}, {"via", "roster"}, {"accountToken", !d.apiToken.empty()}});
  co_return rosterread::Info{got->updatedAt};
}

asio::awaitable<core::Result<void>> Sync::syncVault(core::ContextPtr parent) {
  auto [ctx, cancel] = core::Context::WithTimeout(parent, opts_.limit);
  auto got = co_await vault::Fetch(ctx, opts_.cloud, cfg_.VaultEmail, cfg_.VaultPassphrase);
  cancel();
  if (!got) {
    log_->Warn("could not read the account's camera list", {{"err", got.error()}});
    co_return core::Fail(got.error());
  }
  auto targets = got->Targets();
  std::vector<vault::Target> priv;
  for (const auto& t : targets) {
    if (t.Private) priv.push_back(t);
  }
  // Private cameras are handed over before the loop below registers them.
  if (hooks_.privacy) hooks_.privacy->ApplyVault(priv);
  for (const auto& t : targets) {
    auto cam = reg_->RegisterManual(t.Name, t.Host, t.Port);
    if (!cam) log_->Error("failed to register a camera from the account", {{"host", t.Host}, {"err", cam.error()}});
  }
  bool changed = lastVault_ != targets;
  lastVault_ = targets;
  log_->Log(changed ? core::Level::Info : core::Level::Debug, "camera list read from the account",
            {{"cameras", targets.size()}, {"account", cfg_.VaultEmail}, {"via", "vault"}});
  co_return core::Result<void>{};
}

namespace {

// A free coroutine, so that its frame owns the Sync. A lambda coroutine would reach its capture
// through the lambda object, which may be gone when it resumes.
asio::awaitable<core::Result<rosterread::Info>> readWith(std::shared_ptr<Sync> sync, core::ContextPtr ctx) {
  co_return co_await sync->Read(std::move(ctx));
}

}  // namespace

RosterSync::RosterSync(core::ContextPtr ctx, core::CancelFunc cancel, asio::any_io_executor ex,
                       std::shared_ptr<Sync> sync, core::LoggerPtr log, core::Duration gap)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      strand_(asio::make_strand(ex)),
      sync_(std::move(sync)),
      tasks_(log) {
  rosterread::Options o;
  o.gap = gap;
  o.log = log;
  o.finished = [log](const rosterread::Finished& f) {
    // Only reads on request are logged here; Sync logs the outcome of the others itself.
    if (!f.refresh) return;
    auto took = std::chrono::round<std::chrono::milliseconds>(f.took);
    if (f.err) {
      log->Info("roster read on request",
                {{"outcome", "failed"}, {"requests", f.requests}, {"took", took}, {"err", *f.err}});
    } else {
      log->Info("roster read on request", {{"outcome", "read"}, {"requests", f.requests}, {"took", took}});
    }
  };
  std::shared_ptr<Sync> s = sync_;
  serializer_ = std::make_unique<rosterread::Serializer>(
      ctx_, ex, [s](core::ContextPtr c) { return readWith(s, std::move(c)); }, std::move(o));
}

std::shared_ptr<RosterSync> RosterSync::Start(core::ContextPtr parent, asio::any_io_executor ex,
                                              const config::Config& cfg, core::LoggerPtr log,
                                              std::shared_ptr<api::Registry> reg, SyncHooks hooks, Options opts) {
  log = core::OrDefault(std::move(log));
  // Callers must expect null here; RefreshHook does.
  if (!chooseSync(cfg).Any()) return nullptr;
  auto sync = std::make_shared<Sync>(cfg, log, std::move(reg), std::move(hooks), opts.sync);
  auto [ctx, cancel] = core::Context::WithCancel(parent);
  auto rs = std::make_shared<RosterSync>(ctx, cancel, ex, std::move(sync), log,
                                         opts.gap > core::Duration::zero() ? opts.gap : kReadGap);
  // The first read comes before the API serves; its outcome is logged by
  // the read itself.
  (void)rs->serializer_->DoBlocking(ctx, false);
  auto interval = opts.interval > core::Duration::zero() ? opts.interval : cfg.VaultInterval;
  // The coroutine holds a bare this, not a shared pointer, so the object must not go before the
  // task has ended. The destructor sees to that through Stop.
  rs->tasks_.Spawn(rs->strand_, rs->periodic(interval), "periodic roster read");
  return rs;
}

RosterSync::~RosterSync() {
  Stop();
}

// The order matters: cancelling wakes the timer, waiting lets the periodic coroutine leave, and
// only then is the serializer it calls closed. The destructor calls this again after an explicit
// Stop, so each step must bear repeating.
void RosterSync::Stop() {
  cancel_();
  tasks_.Close();
  tasks_.Wait();
  serializer_->Close();
}

asio::awaitable<void> RosterSync::periodic(core::Duration interval) {
  // Runs on the strand, so the cancel posted there cannot overtake a wait.
  auto timer = std::make_shared<asio::steady_timer>(strand_);
  core::Unhook unhook{ctx_, core::CancelOnDone(ctx_, timer)};
  while (!ctx_->Done()) {
    // Set anew after each read, so the interval runs from the end of one read to the start of the
    // next: with 60 s and a read of 5 s, reads start 65 s apart.
    timer->expires_after(interval);
    boost::system::error_code ec;
    // The error code keeps a cancelled wait from throwing; the context check that follows decides
    // whether to leave.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx_->Done()) break;
    (void)co_await serializer_->Do(ctx_, false);
  }
}

// Translates the serializer's two known errors into the API's own, so that the API need not know
// the serializer; others pass unchanged.
asio::awaitable<core::Result<api::RosterReadInfo>> RosterSync::Refresh(core::ContextPtr ctx) {
  auto r = co_await serializer_->Do(std::move(ctx), true);
  if (!r) {
    if (r.error().Is(rosterread::ErrReadStillRunning)) co_return core::Fail(api::ErrReadStillRunning);
    if (r.error().Is(rosterread::ErrNoRoster)) co_return core::Fail(api::ErrNoRoster);
    co_return core::Fail(r.error());
  }
  api::RosterReadInfo info;
  // UpdatedAt counts milliseconds since the epoch, so 1500 is 1.5 s after it; 0 leaves the time
  // unset.
  if (r->UpdatedAt != 0) info.updatedAt = core::SystemTime(std::chrono::milliseconds(r->UpdatedAt));
  co_return info;
}

namespace {

// Holds the RosterSync in the coroutine frame until the refresh ends, even if the hook itself is
// dropped meanwhile.
asio::awaitable<core::Result<api::RosterReadInfo>> refreshWith(std::shared_ptr<RosterSync> sync, core::ContextPtr ctx) {
  co_return co_await sync->Refresh(std::move(ctx));
}

asio::awaitable<core::Result<api::RosterReadInfo>> noRoster(core::ContextPtr) {
  co_return core::Fail(api::ErrNoRoster);
}

}  // namespace

api::RosterRefreshFunc RefreshHook(std::shared_ptr<RosterSync> sync, const config::Config& cfg) {
  // A vault-only configuration has a RosterSync but is still refused, since its reads carry no
  // roster result.
  if (!cfg.RosterEnabled() || !sync) return noRoster;
  return [sync](core::ContextPtr ctx) { return refreshWith(sync, std::move(ctx)); };
}

}  // namespace vistrel::app
