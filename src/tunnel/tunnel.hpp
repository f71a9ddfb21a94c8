// The cloud tunnel: an outbound control connection to the rendezvous, and
// for each viewer a dial-back stream that the relay negotiates (inner TLS,
// the viewer's token) and serves: a camera, its ONVIF service, the relay's
// API or a camera's recordings. What the rest of the relay may use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/http.hpp"
#include "net/http_server.hpp"
#include "net/stream.hpp"
#include "scope/scope.hpp"
#include "tunnel/cert_source.hpp"
#include "tunnel/key_proof.hpp"
#include "tunnel/serve_http.hpp"
#include "tunnel/splice.hpp"

namespace vistrel::tunnel {

namespace asio = boost::asio;
struct Config {
  std::string Addr;     // the rendezvous, "host:port"
  std::string RelayID;  // this relay's identity there
  std::string Token;    // the relay credential; never logged
  bool Insecure = false;
  core::Duration PingInterval = std::chrono::seconds(30);
};

// What a viewer's token gives: known or not, and the scope of a site token
// (null: unrestricted).
struct Authorization {
  bool known = false;
  std::shared_ptr<const scope::Scope> scope;
};

// The privacy pin's answer for a target: the address to dial (empty when the
// target is not "host:port"), and whether the camera is private or cannot be
// told apart from a private one.
struct GuardAnswer {
  std::string addr;
  bool blocked = false;
};

// The hooks start-up fills in; each may be absent, which leaves its feature
// out.
struct Hooks {
  // Whether a target names a known camera ("onvif+" targets whole).
  std::function<bool(const std::string& target)> AllowTarget;
  // The API's tunnel handler, for "relay:api".
  net::Handler Local;
  // A camera's recordings ("rec") or status and lists ("meta"); null when
  // not offered.
  std::function<net::Handler(const std::string& kind, const std::string& cameraTarget)> Recording;
  // Serves a private camera's masked stream on the viewer's stream until it
  // ends; true when it did (the camera was private).
  std::function<asio::awaitable<bool>(std::string cameraTarget, net::AnyStream viewer)> Live;
  // The privacy pin: (target without prefix, is-ONVIF).
  std::function<GuardAnswer(const std::string& target, bool onvif)> Guard;
  // The inner TLS certificate for one handshake; null fails it.
  net::CertificateChooser Certificate;
  // The viewer's token, as the API classifies it.
  std::function<Authorization(const std::string& token)> Authorize;
  // The camera targets behind an ONVIF target.
  std::function<std::vector<std::string>(const std::string& onvifTarget)> RTSPOfONVIF;
  // The web channel ("web+" targets, and "relay:api" streams that open
  // with its magic). Absent: such targets are refused.
  std::function<asio::awaitable<void>(std::string target, net::AnyStream viewer)> Web;
  // Streams without the inner TLS are served (unscoped) instead of refused.
  bool Plaintext = false;
};

// A TCP connection to a camera at "host:port", made on the executor given.
using CameraDialFunc = std::function<asio::awaitable<core::Result<net::AnyStream>>(
    asio::any_io_executor ex, std::string addr, core::ContextPtr ctx)>;

// Zero durations take the defaults written here.
struct Options {
  Config config;
  Hooks hooks;
  core::LoggerPtr log;             // the default logger when null
  asio::any_io_executor executor;  // where the sessions and streams run
  std::string rendezvousCA;        // PEM roots that the rendezvous must chain to; the system's when empty
  CameraDialFunc dialCam;          // replaces the plain TCP dial of cameras

  // Negotiation.
  core::Duration firstByte = std::chrono::seconds(30);
  core::Duration handshake = std::chrono::seconds(15);
  core::Duration tokenLine = std::chrono::seconds(15);
  core::Duration refusalLinger = std::chrono::seconds(2);  // for the "token" answer to reach the viewer

  // The control session.
  core::Duration dialTimeout = std::chrono::seconds(10);       // TCP and TLS together
  core::Duration retryFirst = std::chrono::seconds(1);         // the first back-off
  core::Duration retryDoubleBelow = std::chrono::seconds(60);  // the back-off doubles while below this

  core::Duration cameraDialTimeout = std::chrono::seconds(10);
  ServeLimits api = kAPILimits;
  ServeLimits rec = kRecLimits;
  ServeLimits meta = kMetaLimits;
  SpliceLimits onvifSplice{};
};

class Client {
 public:
  explicit Client(Options opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Close().
  ~Client();

  // Keeps the control session up, reconnecting with back-off, until ctx
  // ends; then closes the control connection. Streams opened meanwhile run
  // on until they end, ctx ends or Close.
  asio::awaitable<void> Run(core::ContextPtr ctx);

  // Cuts every live camera splice the predicate selects (target without its
  // prefix, is-ONVIF). From any thread.
  void CloseWhere(const std::function<bool(const std::string& target, bool onvif)>& pred);

  // Ends every stream still being served and waits for their tasks. Blocks:
  // not from an I/O thread.
  void Close();

  // Streams being served now.
  size_t Streams() const;
  // Live camera splices now.
  size_t Splices() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The chooser of the inner TLS that presents the source's certificate; a
// failure to make one is logged and fails the handshake.
net::CertificateChooser ChooserOf(std::shared_ptr<CertSource> src, core::LoggerPtr log);

}  // namespace vistrel::tunnel
