// Taking the camera list from the account: the roster (relay credential and
// roster key) or the older vault (e-mail and passphrase), read at start-up,
// periodically and on request through the read serializer, and spread to
// the API's tokens and scopes, privacy, previews, the recording plans and
// the camera registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/server.hpp"
#include "cloud/client.hpp"
#include "config/config.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "roster/client.hpp"
#include "rosterread/serializer.hpp"
#include "scope/scope.hpp"
#include "vault/vault.hpp"

namespace vistrel::app {

namespace asio = boost::asio;

inline constexpr core::Duration kReadGap = std::chrono::seconds(2);
inline constexpr core::Duration kReadLimit = std::chrono::seconds(45);

// The recording plans drawn from the roster; the recording side implements
// it. Calls come from the reading task, one roster at a time.
class PlanControl {
 public:
  virtual ~PlanControl() = default;
  // Masking in place for the new list before any other consumer sees it.
  virtual void PrivacyFirst(const roster::Data& d) = 0;
  virtual void Update(const roster::Data& d) = 0;
};

// The privacy service as the synchronisation feeds it.
class PrivacyFeed {
 public:
  virtual ~PrivacyFeed() = default;
  // The roster's private cameras and zones, when no plan control does it.
  virtual void ApplyRoster(const roster::Data& d) = 0;
  // The vault's private cameras (name, host, port).
  virtual void ApplyVault(const std::vector<vault::Target>& privateCameras) = 0;
};

// The preview service's camera list.
class PreviewFeed {
 public:
  virtual ~PreviewFeed() = default;
  virtual void ApplyRoster(const roster::Data& d) = 0;
};

// Where a read's result goes; a missing one is a feature this run lacks.
struct SyncHooks {
  std::function<void(const std::string& token)> setAccountToken;
  std::function<void(std::map<std::string, std::string> siteTokens, std::map<std::string, scope::Scope> sites)>
      setSites;
  std::shared_ptr<PrivacyFeed> privacy;
  std::shared_ptr<PreviewFeed> previews;
  std::shared_ptr<PlanControl> plans;
};

// Which sources the configuration reads.
struct SyncChoice {
  bool roster = false;
  bool vault = false;
  bool Any() const { return roster || vault; }
};
SyncChoice chooseSync(const config::Config& c);

// The cameras the roster registered, so that the roster removes them again
// when it drops them; the configuration's own cameras are never removed.
struct RosterCameras {
  std::set<std::string> ids;
  std::set<std::string> keep;
};
RosterCameras newRosterCameras(const config::Config& c);

// Registers every target; with a tracker, removes what the last roster
// registered and this one no longer lists.
void applyRoster(const core::Logger& log, api::Registry& reg, RosterCameras* tracker,
                 const std::vector<roster::Target>& targets);

struct SyncOptions {
  cloud::Options cloud;     // base URL (and, in tests, the trusted roots)
  core::Duration limit{0};  // one read; kReadLimit when zero
};

// One read of the chosen sources: the serializer's read function.
class Sync {
 public:
  Sync(config::Config cfg, core::LoggerPtr log, std::shared_ptr<api::Registry> reg, SyncHooks hooks,
       SyncOptions opts = {});

  const SyncChoice& Choice() const { return choice_; }
  asio::awaitable<core::Result<rosterread::Info>> Read(core::ContextPtr ctx);

 private:
  asio::awaitable<core::Result<rosterread::Info>> syncRoster(core::ContextPtr ctx);
  asio::awaitable<core::Result<void>> syncVault(core::ContextPtr ctx);

  config::Config cfg_;
  core::LoggerPtr log_;
  std::shared_ptr<api::Registry> reg_;
  SyncHooks hooks_;
  SyncOptions opts_;
  SyncChoice choice_;
  std::shared_ptr<const cloud::Client> cloud_;
  // Only the reading task touches these.
  std::optional<RosterCameras> tracker_;
  std::optional<std::string> lastRoster_;
  std::optional<std::vector<vault::Target>> lastVault_;
};

// The read side of start-up: the serializer around Sync, the first read
// (waited for), the periodic reads and the API's refresh operation.
class RosterSync {
 public:
  struct Options {
    core::Duration interval{0};  // cfg.VaultInterval when zero
    core::Duration gap{0};       // kReadGap when zero
    SyncOptions sync;
  };
  // Nothing when the configuration reads no source. Blocks until the first
  // read has ended; not on one of the executor's threads.
  static std::shared_ptr<RosterSync> Start(core::ContextPtr ctx, asio::any_io_executor ex, const config::Config& cfg,
                                           core::LoggerPtr log, std::shared_ptr<api::Registry> reg, SyncHooks hooks,
                                           Options opts);
  static std::shared_ptr<RosterSync> Start(core::ContextPtr ctx, asio::any_io_executor ex, const config::Config& cfg,
                                           core::LoggerPtr log, std::shared_ptr<api::Registry> reg, SyncHooks hooks) {
    return Start(std::move(ctx), std::move(ex), cfg, std::move(log), std::move(reg), std::move(hooks), Options{});
  }
  // Ends the periodic reads and waits for them and for a read in progress;
  // later requests fail as the ended context does.
  void Stop();
  ~RosterSync();

  // A read on request, as the API's refresh route runs it.
  asio::awaitable<core::Result<api::RosterReadInfo>> Refresh(core::ContextPtr ctx);

  RosterSync(core::ContextPtr ctx, core::CancelFunc cancel, asio::any_io_executor ex, std::shared_ptr<Sync> sync,
             core::LoggerPtr log, core::Duration gap);

 private:
  asio::awaitable<void> periodic(core::Duration interval);

  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Sync> sync_;
  std::unique_ptr<rosterread::Serializer> serializer_;
  core::TaskGroup tasks_;
};

// The refresh operation the API gets: the serializer's read on request when
// the roster is read, otherwise the "no roster" refusal.
api::RosterRefreshFunc RefreshHook(std::shared_ptr<RosterSync> sync, const config::Config& cfg);

}  // namespace vistrel::app
