// The relay's HTTP API: the route table, token authentication and site
// scopes, request logging, and the camera, identity and status routes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/http.hpp"
#include "onvif/onvif.hpp"
#include "relay/camera.hpp"
#include "scope/scope.hpp"

namespace vistrel::api {

namespace asio = boost::asio;

// The errors a roster read on request reports besides ordinary failures.
inline const core::Sentinel ErrNoRoster{"rosterread: this relay does not read a roster"};
inline const core::Sentinel ErrReadStillRunning{"rosterread: the read is still running"};

// What the API needs of the camera registry.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual std::vector<relay::Camera> List() const = 0;
  // The same list shared instead of copied, for routes that only read it.
  virtual std::shared_ptr<const std::vector<relay::Camera>> Snapshot() const {
    return std::make_shared<const std::vector<relay::Camera>>(List());
  }
  virtual core::Result<relay::Camera> RegisterManual(const std::string& name, const std::string& host, int port) = 0;
  // relay::ErrCameraNotFound when the id is unknown.
  virtual core::Result<void> Remove(const std::string& id) = 0;
};

// Adapts anything with the registry's three operations (relay::Manager).
template <class R>
class RegistryOf : public Registry {
 public:
  explicit RegistryOf(std::shared_ptr<R> r) : r_(std::move(r)) {}
  std::vector<relay::Camera> List() const override { return r_->List(); }
  std::shared_ptr<const std::vector<relay::Camera>> Snapshot() const override { return r_->Snapshot(); }
  core::Result<relay::Camera> RegisterManual(const std::string& name, const std::string& host, int port) override {
    return r_->RegisterManual(name, host, port);
  }
  core::Result<void> Remove(const std::string& id) override { return r_->Remove(id); }

 private:
  std::shared_ptr<R> r_;
};

// What the API needs of the ONVIF client, one narrow interface per use.
class ONVIFProfiles {
 public:
  virtual ~ONVIFProfiles() = default;
  virtual asio::awaitable<core::Result<std::vector<onvif::Profile>>> Profiles(core::ContextPtr ctx,
                                                                              onvif::Target t) = 0;
};

class ONVIFPTZ {
 public:
  virtual ~ONVIFPTZ() = default;
  virtual asio::awaitable<core::Result<void>> ContinuousMove(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                             onvif::Move m, core::Duration timeout) = 0;
  virtual asio::awaitable<core::Result<void>> StopPTZ(core::ContextPtr ctx, onvif::Target t, std::string profile) = 0;
  virtual asio::awaitable<core::Result<std::vector<onvif::Preset>>> Presets(core::ContextPtr ctx, onvif::Target t,
                                                                            std::string profile) = 0;
  virtual asio::awaitable<core::Result<void>> GotoPreset(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                         std::string preset) = 0;
  virtual asio::awaitable<core::Result<void>> GotoHome(core::ContextPtr ctx, onvif::Target t, std::string profile) = 0;
  virtual asio::awaitable<core::Result<void>> SavePreset(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                         std::string name) = 0;
};

class ONVIFDayNight {
 public:
  virtual ~ONVIFDayNight() = default;
  virtual asio::awaitable<core::Result<onvif::DayNightState>> DayNight(core::ContextPtr ctx, onvif::Target t,
                                                                       std::string profile, std::string mode) = 0;
};

// One onvif::Client behind the three interfaces.
class ONVIFClient : public ONVIFProfiles, public ONVIFPTZ, public ONVIFDayNight {
 public:
  explicit ONVIFClient(std::shared_ptr<const onvif::Client> c = nullptr);
  asio::awaitable<core::Result<std::vector<onvif::Profile>>> Profiles(core::ContextPtr ctx, onvif::Target t) override;
  asio::awaitable<core::Result<void>> ContinuousMove(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                     onvif::Move m, core::Duration timeout) override;
  asio::awaitable<core::Result<void>> StopPTZ(core::ContextPtr ctx, onvif::Target t, std::string profile) override;
  asio::awaitable<core::Result<std::vector<onvif::Preset>>> Presets(core::ContextPtr ctx, onvif::Target t,
                                                                    std::string profile) override;
  asio::awaitable<core::Result<void>> GotoPreset(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                 std::string preset) override;
  asio::awaitable<core::Result<void>> GotoHome(core::ContextPtr ctx, onvif::Target t, std::string profile) override;
  asio::awaitable<core::Result<void>> SavePreset(core::ContextPtr ctx, onvif::Target t, std::string profile,
                                                 std::string name) override;
  asio::awaitable<core::Result<onvif::DayNightState>> DayNight(core::ContextPtr ctx, onvif::Target t,
                                                               std::string profile, std::string mode) override;

 private:
  std::shared_ptr<const onvif::Client> c_;
};

struct RosterReadInfo {
  std::optional<core::SystemTime> updatedAt;  // when the read's data was made, if known
};
// Reads the roster now, within ctx.
using RosterRefreshFunc = std::function<asio::awaitable<core::Result<RosterReadInfo>>(core::ContextPtr ctx)>;
// The port mapper's status as JSON.
using PortStatusFunc = std::function<boost::json::value()>;
// Whether a camera address belongs to a private camera.
using PrivacyFunc = std::function<bool(const std::string& host, int port)>;

struct Options {
  core::LoggerPtr log;  // the default logger when null
  std::shared_ptr<Registry> registry;
  std::string token;  // the master token
  std::string publicHost;
  bool tls = false;
  std::string version;
  // Camera control; each null: one ONVIF client of the server's own (8 s
  // per call).
  std::shared_ptr<ONVIFProfiles> onvif;
  std::shared_ptr<ONVIFPTZ> ptz;
  std::shared_ptr<ONVIFDayNight> daynight;
};

class Server {
 public:
  explicit Server(Options opts);

  void SetCertificate(const std::string& path);
  // The last reachability report, a JSON object.
  void SetReachability(boost::json::object report);
  void SetPortMapper(PortStatusFunc status);
  void SetSites(std::map<std::string, std::string> siteTokens, std::map<std::string, scope::Scope> sites);
  void SetAccountToken(const std::string& token);
  void SetRelayID(const std::string& id);
  void SetPrivacy(PrivacyFunc isPrivate);
  void SetRosterRefresh(RosterRefreshFunc refresh);

  struct Classification {
    bool known = false;
    std::shared_ptr<const scope::Scope> scope;  // null: full access
  };
  Classification Classify(std::string_view token) const;
  // The master token, then the account token and the site tokens in the
  // order of their site ids, without empty ones and repeats.
  std::pair<std::string, std::vector<std::string>> ProofTokens() const;

  // Arms the probe answer until now + lifetime; the returned function
  // withdraws it if it is still the one armed.
  std::function<void()> ServeProbe(const std::string& challenge, core::Duration lifetime);

  // The direct API: recovery, logging, old paths, authentication, routes.
  net::Handler Handler();
  // The smaller table served through the tunnel (authenticated there).
  net::Handler TunnelHandler();
  // Adds routes to the direct table (recordings, detection, notices) before
  // serving starts.
  net::Router& Routes() { return routes_; }

 private:
  net::Router buildDirect();
  net::Router buildTunnel();
  net::Handler recoverer(net::Handler next) const;
  net::Handler logRequests(net::Handler next) const;
  net::Handler legacyPaths(net::Handler next) const;
  net::Handler auth(net::Handler next) const;

  asio::awaitable<void> handleHealthz(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleHere(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleTLS(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleReachability(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleProbe(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleRoot(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleListCameras(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleTunnelCameras(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleCreateCamera(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleDeleteCamera(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleRosterRefresh(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleCameraProfiles(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handlePTZMove(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handlePTZStop(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handlePTZPresets(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handlePTZGoto(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handlePTZSave(net::Request& r, net::ResponseWriter& w);
  asio::awaitable<void> handleDayNight(net::Request& r, net::ResponseWriter& w);

  // The registered camera with that id, reduced to what control needs.
  struct relayCamera {
    std::string ID, Name, Host, XAddr;
  };
  std::optional<relayCamera> cameraWithONVIF(const std::string& id) const;
  struct ControlRequest;
  // The common steps of the control routes; nothing when already answered.
  asio::awaitable<std::optional<ControlRequest>> controlRequest(net::Request& r, net::ResponseWriter& w, bool ptzFields,
                                                                bool dayNightFields);
  asio::awaitable<void> ptzAnswer(net::ResponseWriter& w, std::string camera, std::optional<core::Error> err);

  std::string publicHostFor(const net::Request& r) const;
  std::vector<relay::Camera> camerasFor(const net::Request& r) const;

  core::LoggerPtr log_;
  std::shared_ptr<Registry> reg_;
  std::string token_;
  std::string publicHost_;
  bool tls_;
  std::string version_;
  std::chrono::steady_clock::time_point started_;

  mutable std::shared_mutex reachMu_;
  // An empty report until the first check: only its verdict, empty.
  boost::json::object reachability_{{"verdict", ""}};
  PortStatusFunc ports_;
  std::string certPath_;
  std::string accountToken_;
  std::shared_ptr<const std::map<std::string, std::string>> siteTokens_;
  std::shared_ptr<const std::map<std::string, scope::Scope>> sites_;
  std::string relayID_;
  PrivacyFunc isPrivate_;
  RosterRefreshFunc rosterRefresh_;

  std::shared_ptr<ONVIFProfiles> onvif_;
  std::shared_ptr<ONVIFPTZ> ptz_;
  std::shared_ptr<ONVIFDayNight> daynight_;

  std::mutex probeMu_;
  std::string probeChallenge_;
  std::chrono::steady_clock::time_point probeUntil_;

  net::Router routes_;
};

// What a site token may ask: a few GET routes, filtered by its scope.
bool siteMayAsk(const scope::Scope& s, const net::Request& r);

// The token a page was opened with in its address, for its links; empty
// when it came in a header.
std::string QueryToken(const net::Request& r);

// The request's scope as the authentication or the tunnel placed it; null
// means full access.
const scope::Scope* ScopeOf(const net::Request& r);

// JSON answers: Content-Type "application/json; charset=utf-8", two-space
// indent, a final line feed.
asio::awaitable<void> writeJSON(net::ResponseWriter& w, int status, const boost::json::value& v);
// {"error": text}
asio::awaitable<void> writeError(net::ResponseWriter& w, int status, std::string_view text);

}  // namespace vistrel::api
