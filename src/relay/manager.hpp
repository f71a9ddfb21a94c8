// The camera registry: one relay port per registered camera, joining
// whatever connects there byte for byte with the camera's RTSP port.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "net/resolver.hpp"
#include "relay/camera.hpp"

namespace boost::asio::ssl {
class context;
}

namespace vistrel::relay {

class ClientConn;

inline const core::Sentinel ErrCameraNotFound{"camera not found"};

// Connections relayed per camera at once; more are refused.
inline constexpr int kMaxConnsPerCamera = 32;

struct GuardAnswer {
  bool refuse = false;
  std::string dialAddr{};  // "ip:port" to dial instead of the camera's own host
};

// True when the hook served the client connection itself, to its end. It
// runs on the connection's strand; the connection (TLS already negotiated)
// is closed by the registry afterwards either way.
using InterceptFunc =
    std::function<boost::asio::awaitable<bool>(std::string host, int port, std::shared_ptr<ClientConn> client)>;
using GuardFunc = std::function<GuardAnswer(const std::string& host, int port)>;
using PortFunc = std::function<void(int port, bool added)>;
using ConnPredicate = std::function<bool(const std::string& host, int port)>;

struct Options {
  core::LoggerPtr log{};     // the default logger when null
  std::string bindHost{};    // "0.0.0.0" (also when empty): IPv4 and IPv6 on every interface
  std::string publicHost{};  // host the app uses to reach the relay
  int portStart = 0;         // 0 or less: ports chosen by the system
  // Server TLS settings for every relay port; null: plain TCP.
  std::shared_ptr<boost::asio::ssl::context> tls{};
  PortFunc onPort{};
  InterceptFunc intercept{};
  GuardFunc guard{};
  core::Duration dialTimeout{};             // 10 s when zero, name lookup included
  net::ResolverOptions resolver{};          // for cameras named by host name
  core::Duration idleTimeout{};             // 120 s when zero; per direction and operation
  core::Duration halfCloseTimeout{};        // 10 s when zero; the rest of a connection after one direction ended
  core::Duration handshakeTimeout{};        // 10 s when zero; TLS relay ports only
  core::Duration acceptBackoffMin{};        // 5 ms when zero
  core::Duration acceptBackoffMax{};        // 1 s when zero
  bool disableSplice = false;               // copy plain connections through user space
  core::ContextPtr ctx{};                   // the run's context; Background when null
  boost::asio::any_io_executor executor{};  // where every accept loop and connection runs
};

// Every operation may be called from any thread. Shutdown (and the
// destructor) must run while the executor's threads are still running and
// not on one of them: it waits for the accept loops and connections.
class Manager {
 public:
  explicit Manager(Options opts);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Shuts down what is still registered.
  ~Manager();

  core::Result<Camera> RegisterManual(const std::string& name, const std::string& host, int port);
  core::Result<Camera> UpsertDiscovered(const std::string& name, const std::string& host, int port,
                                        const std::string& xaddr);
  void NoteEndpointRef(const std::string& host, const std::string& ref);
  // ErrCameraNotFound when the id is not registered. Off the I/O threads the
  // port is free again when this returns.
  core::Result<void> Remove(const std::string& id);
  // Copies sorted by Name, ties by ID.
  std::vector<Camera> List() const;
  // The same list, shared: it is made again only after a change, so
  // frequent readers (the API) neither copy nor sort.
  std::shared_ptr<const std::vector<Camera>> Snapshot() const;
  // Closes every listener and relayed connection and waits for all of
  // their tasks. Later registrations fail.
  void Shutdown();
  // Closes the open connections (both sides) of the matching cameras; they
  // stay registered.
  void CloseConnsWhere(const ConnPredicate& match);
  bool AllowsTunnelTarget(const std::string& target) const;
  std::vector<std::string> RTSPTargetsOfONVIF(const std::string& target) const;

 private:
  struct Entry;
  struct Listener;

  core::Result<Camera> registerCamera(std::string name, std::string host, int port, std::string_view source,
                                      std::string xaddr);
  core::Result<std::shared_ptr<Listener>> listen();
  core::Result<std::shared_ptr<Listener>> listenTCP(int port);
  void announce(int port, bool added);
  void shutdownEntry(const std::shared_ptr<Entry>& e);
  bool acquire(const std::shared_ptr<Entry>& e, const std::string& remote);
  boost::asio::awaitable<void> serve(std::shared_ptr<Entry> e, std::shared_ptr<Listener> l);
  boost::asio::awaitable<void> handle(std::shared_ptr<Entry> e, std::shared_ptr<ClientConn> client);
  boost::asio::awaitable<core::Result<std::shared_ptr<ClientConn>>> dial(std::shared_ptr<Entry> e,
                                                                         std::shared_ptr<ClientConn> client,
                                                                         std::string addr);

  Options opts_;
  core::LoggerPtr log_;
  net::Resolver resolver_;
  core::TaskGroup tasks_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::map<std::string, std::string> refs_;
  bool shutdown_ = false;
  // List's answer until the next change; null when it must be made again.
  mutable std::shared_ptr<const std::vector<Camera>> snapshot_;
};

}  // namespace vistrel::relay
