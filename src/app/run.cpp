#include "app/run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "api/server.hpp"
#include "app/pair.hpp"
#include "app/plans.hpp"
#include "app/recording.hpp"
#include "app/rostersync.hpp"
#include "app/setupqr.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "core/tasks.hpp"
#include "core/version.hpp"
#include "discovery/discovery.hpp"
#include "net/http_server.hpp"
#include "net/tls.hpp"
#include "portmap/mapper.hpp"
#include "reach/reach.hpp"
#include "relay/manager.hpp"
#include "selfcert/selfcert.hpp"
#include "tunnel/tunnel.hpp"

namespace vistrel::app {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Clean-ups registered during start-up run last-first on every way out.
class Cleanups {
 public:
  ~Cleanups() { RunAll(); }
  void Push(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void RunAll() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

constexpr size_t kShortTokenBytes = 32;
constexpr unsigned kIoThreads = 2;
constexpr auto kHeaderReadLimit = 10s;
constexpr auto kHTTPShutdownLimit = 10s;
constexpr auto kProbeTimeout = 2s;

// Serves the API until it is shut down; its result is handed over under mu.
asio::awaitable<void> serveAPI(net::Server& http, core::LoggerPtr log, std::string addr, bool tlsOn, std::mutex& mu,
                               std::optional<core::Result<void>>& out, core::CancelFunc wake) {
  log->Info(tlsOn ? "control API listening (TLS)" : "control API listening", {{"addr", addr}});
  auto r = co_await http.Serve();
  {
    std::lock_guard lk(mu);
    out = std::move(r);
  }
  wake();
}

// Probes the LAN until ctx ends and registers what answers.
asio::awaitable<void> runDiscovery(std::shared_ptr<discovery::Prober> prober, core::ContextPtr ctx,
                                   core::Duration interval, std::shared_ptr<relay::Manager> registry,
                                   core::LoggerPtr log) {
  // A named callback, not a temporary in the co_await: GCC 12 destroys such
  // temporaries twice, and this one owns a reference to the registry.
  discovery::Callback found = [registry, log](const discovery::Device& d) {
    auto cam = registry->UpsertDiscovered(d.Name, d.Host, d.Port, d.XAddr);
    if (!cam) {
      log->Warn("failed to register discovered camera", {{"host", d.Host}, {"err", cam.error()}});
      return;
    }
    registry->NoteEndpointRef(d.Host, d.EndpointRef);
  };
  co_await prober->Run(std::move(ctx), interval, std::move(found));
}

// Background tasks end with the run's context: on every way out the
// context is cancelled before they are waited for.
struct BackgroundTasks {
  explicit BackgroundTasks(core::LoggerPtr log, core::CancelFunc cancel)
      : group(std::move(log)), cancel(std::move(cancel)) {}
  ~BackgroundTasks() { Stop(); }
  void Stop() {
    cancel();
    group.Close();
    group.Wait();
  }
  core::TaskGroup group;
  core::CancelFunc cancel;
};

// The tunnel's streams end before what they serve is closed.
struct TunnelCloser {
  std::shared_ptr<tunnel::Client> c;
  ~TunnelCloser() { Close(); }
  void Close() {
    if (c) c->Close();
  }
};

// The tunnel client with start-up's hooks; an error when its certificate
// cannot be made. The privacy hooks (Guard, Live) and the web channel are
// not there yet: their targets are served unguarded or refused.
core::Result<std::shared_ptr<tunnel::Client>> newTunnel(const config::Config& cfg, core::LoggerPtr log,
                                                        std::shared_ptr<relay::Manager> registry,
                                                        std::shared_ptr<api::Server> apiServer,
                                                        std::shared_ptr<record::Manager> recorder,
                                                        const net::TLSContext& tls, asio::any_io_executor ex) {
  auto certs = tunnel::NewCertSource(tls, [apiServer] { return apiServer->ProofTokens(); });
  if (!certs) return core::Fail(certs.error());
  tunnel::Options o;
  o.config = {cfg.TunnelAddr, cfg.TunnelID, cfg.TunnelToken, cfg.TunnelInsecure, 30s};
  o.log = log;
  o.executor = ex;
  o.firstByte = 30s;
  o.handshake = 15s;
  o.tokenLine = 15s;
  auto& h = o.hooks;
  h.AllowTarget = [registry](const std::string& t) { return registry->AllowsTunnelTarget(t); };
  h.Local = apiServer->TunnelHandler();
  if (recorder) {
    h.Recording = [recorder](const std::string& kind, const std::string& target) {
      return recorder->TunnelHandler(kind, target);
    };
  }
  h.Certificate = tunnel::ChooserOf(*certs, log);
  h.Authorize = [apiServer](const std::string& token) {
    auto c = apiServer->Classify(token);
    return tunnel::Authorization{c.known, c.scope};
  };
  h.RTSPOfONVIF = [registry](const std::string& t) { return registry->RTSPTargetsOfONVIF(t); };
  h.Plaintext = cfg.TunnelPlaintext;
  return std::make_shared<tunnel::Client>(std::move(o));
}

// The periodic reads end, and a read in progress is waited for, on every
// way out.
struct RosterSyncStopper {
  std::shared_ptr<RosterSync> s;
  ~RosterSyncStopper() { Stop(); }
  void Stop() {
    if (s) s->Stop();
  }
};

struct PlansStopper {
  std::shared_ptr<RecordingControl> p;
  ~PlansStopper() { Stop(); }
  void Stop() {
    if (p) p->Stop();
  }
};

// The mapper's release at the end is waited for before the I/O threads stop.
struct MapperCloser {
  std::shared_ptr<portmap::Mapper> m;
  ~MapperCloser() { Close(); }
  void Close() {
    if (m) m->Close();
  }
};

// The reachability check's view of the configuration, the API and the
// mapper.
reach::TaskOptions reachOptions(const config::Config& cfg, core::LoggerPtr log, std::shared_ptr<api::Server> apiServer,
                                std::shared_ptr<portmap::Mapper> mapper, bool tlsOn) {
  reach::TaskOptions o;
  o.log = log;
  o.stunServers = cfg.StunServers;
  o.cloudURL = cfg.Cloud();
  o.apiAddr = cfg.APIAddr;
  o.tls = tlsOn;
  o.publish = [apiServer](const reach::Report& r) { apiServer->SetReachability(r.ToJSON()); };
  o.serveProbe = [apiServer](const std::string& challenge) {
    return apiServer->ServeProbe(challenge, std::chrono::seconds(45));
  };
  if (mapper) {
    o.mapper.started = [mapper] { return mapper->Started(); };
    o.mapper.start = [mapper](core::ContextPtr ctx) { mapper->Start(std::move(ctx)); };
    o.mapper.settled = [mapper] { return mapper->Status().Settled(); };
    o.mapper.isOpen = [mapper](int port) {
      auto open = mapper->Status().open;
      return std::find(open.begin(), open.end(), port) != open.end();
    };
  }
  return o;
}

// The port mapper and the registry's hook that hands it every relay port.
// The hook runs on the registry's threads: Add and Remove only take note,
// the mapper's own task talks to the router.
std::pair<std::shared_ptr<portmap::Mapper>, relay::PortFunc> newPortMapper(core::LoggerPtr log, core::ContextPtr ctx,
                                                                           asio::any_io_executor ex) {
  portmap::Options o;
  o.log = log;
  o.name = "Vistrel";
  o.executor = ex;
  auto mapper = std::make_shared<portmap::Mapper>(std::move(o));
  relay::PortFunc hook = [mapper, ctx](int port, bool added) {
    if (added) {
      mapper->Add(ctx, port, "telecamera su " + std::to_string(port));
    } else {
      mapper->Remove(ctx, port);
    }
  };
  return {mapper, hook};
}

struct RecorderCloser {
  std::shared_ptr<record::Manager> m;
  ~RecorderCloser() { Close(); }
  void Close() {
    if (m) m->Close();
  }
};

}  // namespace

core::Result<void> run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "version" || args[0] == "-version" || args[0] == "--version")) {
    std::printf("vistrel-relay %s\n", std::string(core::Version()).c_str());
    std::fflush(stdout);
    return {};
  }
  if (!args.empty() && args[0] == "qr") return runSetupQR({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "pair") return runPair({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "login") return runLogin({args.begin() + 1, args.end()});
  if (!args.empty()) {
    for (const char* sub : {"update", "service"}) {
      if (args[0] == sub) return core::Fail(std::string(sub) + ": this subcommand is not available in this build yet");
    }
  }

  // Interrupt and termination end the run's parent context; the handlers
  // are removed again when the relay returns.
  auto [ctx, cancel] = core::NewCancelable();
  asio::io_context sigIo;
  asio::signal_set signals(sigIo, SIGINT, SIGTERM);
  signals.async_wait([cancel = cancel](const boost::system::error_code& ec, int) {
    if (!ec) cancel();
  });
  std::thread sigThread([&] { sigIo.run(); });

  auto result = runRelay(ctx, args);

  boost::system::error_code ignored;
  signals.cancel(ignored);
  signals.clear(ignored);
  sigIo.stop();
  sigThread.join();
  cancel();
  return result;
}

core::Result<void> runRelay(core::ContextPtr parent, const std::vector<std::string>& args) {
  Cleanups cleanups;
  auto [ctx, cancelRun] = core::Context::WithCancel(parent);
  cleanups.Push(cancelRun);

  auto loaded = config::Load(args);
  if (!loaded) {
    if (loaded.error().Is(config::ErrHelp)) return {};
    return core::Fail(loaded.error());
  }
  config::Config cfg = std::move(*loaded);

  auto log = std::make_shared<core::Logger>(core::ParseLevel(cfg.LogLevel));
  core::Logger::SetDefault(log);
  config::warnUnknownKeys(*log, cfg);

  if (cfg.TLSSelfSigned) {
    if (cfg.TLSCert.empty() || cfg.TLSKey.empty()) {
      auto paths = selfcert::defaultPaths(cfg.ConfigPath);
      cfg.TLSCert = paths.cert;
      cfg.TLSKey = paths.key;
    }
    auto made = selfcert::Ensure(cfg.TLSCert, cfg.TLSKey, {cfg.PublicHost});
    if (!made) return core::Fail("making this relay a certificate", made.error());
    log->Info("using this relay's own certificate",
              {{"made", made->made},
               {"cert", made->certPath},
               {"fingerprint", "sha256/" + made->fingerprint},
               {"note", "un client si fida di questo relay fidandosi di questo file, e di nient'altro"}});
  }

  bool tlsOn = cfg.TLSEnabled();
  log->Info("starting companion relay", {{"version", core::Version()},
                                         {"apiAddr", cfg.APIAddr},
                                         {"relayBind", cfg.RelayBind},
                                         {"portStart", cfg.RelayPortStart},
                                         {"discovery", cfg.Discovery},
                                         {"tls", tlsOn}});
  if (cfg.GeneratedToken) {
    log->Warn("no token configured; generated a random one — set a stable token in config for production");
  }
  if (tlsOn && cfg.Token.size() < kShortTokenBytes) {
    log->Warn(
        "the token is short: with TLS on, anyone who reaches the API can try to guess it offline from the key's "
        "proof — use a long random token",
        {{"length", cfg.Token.size()}, {"atLeast", kShortTokenBytes}});
  }
  if (!tlsOn) {
    log->Warn(
        "TLS is disabled; the relay exposes internal cameras in cleartext — enable TLS and run behind a "
        "firewall/tunnel for production");
  }

  net::TLSContext tls;
  if (tlsOn) {
    auto loadedTLS = net::LoadServerTLS(cfg.TLSCert, cfg.TLSKey);
    if (!loadedTLS) return core::Fail("load TLS keypair", loadedTLS.error());
    tls = *loadedTLS;
  }

  // Declared after the clean-ups so that it stops (joining its threads)
  // before they run.
  core::IoThreads io(kIoThreads);

  std::shared_ptr<portmap::Mapper> mapper;
  relay::PortFunc onPort;
  if (cfg.PortMapping) std::tie(mapper, onPort) = newPortMapper(log, ctx, io.Executor());
  MapperCloser closeMapper{mapper};

  // Every open recording is finished before the I/O threads stop.
  std::shared_ptr<record::Manager> recorder;
  if (auto made = NewRecorder(cfg, log, io.Executor()); made) {
    recorder = *made;
  } else {
    log->Warn("recording is unavailable", {{"err", made.error()}});
  }
  RecorderCloser closeRecorder{recorder};

  relay::Options ropts;
  ropts.log = log;
  ropts.bindHost = cfg.RelayBind.empty() ? "0.0.0.0" : cfg.RelayBind;
  ropts.publicHost = cfg.PublicHost;
  ropts.portStart = cfg.RelayPortStart;
  ropts.tls = tls;
  ropts.dialTimeout = 10s;
  ropts.onPort = onPort;
  ropts.ctx = ctx;
  ropts.executor = io.Executor();
  auto registry = std::make_shared<relay::Manager>(std::move(ropts));

  for (const auto& cam : cfg.Cameras) {
    int port = cam.Port == 0 ? 554 : cam.Port;
    auto r = registry->RegisterManual(cam.Name, cam.Host, port);
    if (!r) log->Error("failed to register static camera", {{"host", cam.Host}, {"err", r.error()}});
  }
  // The recording plans: the configured cameras from now on, the roster's
  // once it is read.
  PlanOptions planOpts;
  planOpts.self = cfg.TunnelID;
  planOpts.local = LocalPlan(cfg, registry->List());
  PlansStopper plans{RecordingControl::New(ctx, io.Executor(), log, RecorderOf(recorder), {}, std::move(planOpts))};

  // Declared after the registry: the tasks end before it goes away.
  BackgroundTasks background(log, cancelRun);
  if (cfg.Discovery) {
    discovery::Options dopts;
    dopts.log = log;
    dopts.timeout = kProbeTimeout;
    auto prober = std::make_shared<discovery::Prober>(io.Executor(), std::move(dopts));
    background.group.Spawn(io.Executor(), runDiscovery(prober, ctx, cfg.DiscoveryInterval, registry, log),
                           "ws-discovery");
  } else {
    log->Info("WS-Discovery disabled");
  }

  api::Options aopts;
  aopts.log = log;
  auto apiRegistry = std::make_shared<api::RegistryOf<relay::Manager>>(registry);
  aopts.registry = apiRegistry;
  aopts.token = cfg.Token;
  aopts.publicHost = cfg.PublicHost;
  aopts.tls = tlsOn;
  aopts.version = std::string(core::Version());
  auto apiServer = std::make_shared<api::Server>(std::move(aopts));
  if (tlsOn) apiServer->SetCertificate(cfg.TLSCert);
  apiServer->SetRelayID(cfg.TunnelID);
  if (mapper) {
    apiServer->SetPortMapper([mapper] { return boost::json::value(mapper->Status().ToJson()); });
  }
  if (recorder) recorder->Routes(apiServer->Routes());

  // The account's camera list: read once before the API serves, then
  // periodically and on request. The recording plans, privacy and previews
  // join the hooks when they exist.
  // The API holds the synchronisation through its refresh hook, so the hooks
  // hold the API weakly: a cycle would keep both alive past the run.
  SyncHooks syncHooks;
  std::weak_ptr<api::Server> weakAPI = apiServer;
  syncHooks.setAccountToken = [weakAPI](const std::string& t) {
    if (auto a = weakAPI.lock()) a->SetAccountToken(t);
  };
  syncHooks.setSites = [weakAPI](std::map<std::string, std::string> tokens, std::map<std::string, scope::Scope> sites) {
    if (auto a = weakAPI.lock()) a->SetSites(std::move(tokens), std::move(sites));
  };
  syncHooks.plans = plans.p;
  RosterSyncStopper rosterSync{RosterSync::Start(ctx, io.Executor(), cfg, log, apiRegistry, std::move(syncHooks))};
  apiServer->SetRosterRefresh(RefreshHook(rosterSync.s, cfg));

  if (mapper) {
    if (auto api = core::SplitHostPortNumber(cfg.APIAddr)) mapper->Add(ctx, api->second, "API di controllo");
    // Otherwise the reachability check starts it where a mapping can help.
    if (!cfg.ReachabilityCheck) mapper->Start(ctx);
  }

  std::shared_ptr<tunnel::Client> tunnelClient;
  if (cfg.TunnelEnabled()) {
    auto made = newTunnel(cfg, log, registry, apiServer, recorder, tls, io.Executor());
    if (!made) return core::Fail("making the tunnel certificate", made.error());
    tunnelClient = *made;
    background.group.Spawn(io.Executor(), tunnelClient->Run(ctx), "tunnel");
  } else if (!cfg.TunnelAddr.empty() || !cfg.TunnelID.empty() || !cfg.TunnelToken.empty()) {
    log->Warn("the tunnel is half-configured and therefore off; it needs tunnelAddr, tunnelId and tunnelToken");
  }
  TunnelCloser closeTunnel{tunnelClient};

  if (cfg.ReachabilityCheck) {
    auto check = reach::CheckReachability(ctx, reachOptions(cfg, log, apiServer, mapper, tlsOn));
    background.group.Spawn(io.Executor(), std::move(check), "reachability check");
  }

  net::ServerOptions hopts;
  hopts.addr = cfg.APIAddr;
  hopts.handler = apiServer->Handler();
  hopts.limits.readHeaderTimeout = kHeaderReadLimit;
  hopts.tls = tls;
  // Requests do not hang from the run's context: that ends before the
  // server's graceful shutdown, which must let requests in flight finish.
  hopts.log = log;
  hopts.ioThreads = kIoThreads;
  net::Server http(io.Executor(), std::move(hopts));

  // Whichever comes first ends the wait: the run's context or the server.
  auto [waitCtx, wake] = core::Context::WithCancel(ctx);
  std::mutex resultMu;
  std::optional<core::Result<void>> served;
  core::TaskGroup serving(log);
  serving.Spawn(io.Executor(), serveAPI(http, log, cfg.APIAddr, tlsOn, resultMu, served, wake), "http server");

  waitCtx->Wait();
  std::optional<core::Result<void>> result;
  {
    std::lock_guard lk(resultMu);
    result = served;
  }
  if (result && !*result && !result->error().Is(net::ErrServerClosed)) {
    cancelRun();
    rosterSync.Stop();
    plans.Stop();
    background.Stop();
    closeMapper.Close();
    registry->Shutdown();
    serving.Wait();
    return core::Fail("http server", result->error());
  }
  if (ctx->Done()) log->Info("shutdown signal received");

  cancelRun();
  if (auto r = http.Shutdown(kHTTPShutdownLimit); !r) log->Warn("http server shutdown error", {{"err", r.error()}});
  serving.Wait();
  closeTunnel.Close();
  plans.Stop();
  closeRecorder.Close();
  rosterSync.Stop();
  background.Stop();
  closeMapper.Close();
  registry->Shutdown();
  log->Info("companion relay stopped");
  return {};
}

}  // namespace vistrel::app
