// The heartbeat between relays of one site: an owner tells the others, in
// small signed UDP datagrams, which cameras it is recording; a standby
// takes a camera over once its owner has been silent for 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "net/resolver.hpp"

namespace vistrel::peers {

namespace asio = boost::asio;

inline constexpr int kPort = 47086;
inline constexpr std::string_view kGroup = "239.255.70.86";
inline constexpr size_t kMaxMessage = 4096;
// How far a heartbeat's time may be from ours, either way, and how long an
// owner may be silent before its standby takes over.
inline constexpr core::Duration kWindow = std::chrono::seconds(30);

// A watched camera of the roster: its site and the relays that own it and
// stand by for it.
struct Camera {
  std::string ID, Site, Owner, Standby;
};

// Sends one datagram by multicast and to each of the hosts.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual core::Result<void> Send(std::span<const uint8_t> datagram, const std::vector<std::string>& hosts) = 0;
};

struct Config {
  std::string Self;  // this relay's id
  // The ids of the cameras this relay records now.
  std::function<std::vector<std::string>()> Recording;
  std::function<core::SystemTime()> Now;  // the system clock when null
  // The set of cameras this relay must take over changed. Called with no
  // lock held; it must not block.
  std::function<void()> OnChange;
  core::LoggerPtr Log;  // the default logger when null
};

// The mac of a heartbeat: unpadded base64url of HMAC-SHA256 with the site's
// key over "1|relay|site|sorted,ids|t". The order of the ids does not
// matter.
std::string Sign(std::string_view key, std::string_view relay, std::string_view site, int64_t timeMs,
                 std::vector<std::string> cameras);

// A heartbeat as it goes on the wire: JSON, at most kMaxMessage bytes.
struct Message {
  int64_t V = 0;
  std::string Relay, Site;
  std::vector<std::string> Cameras;  // sorted by a sender
  int64_t T = 0;                     // milliseconds since the Unix epoch
  std::string MAC;

  bool operator==(const Message&) const = default;
};

// The message a datagram holds, or nothing when it is no JSON object of
// these members with these types. Nothing else is checked here.
std::optional<Message> Parse(std::span<const uint8_t> datagram);
std::string Marshal(const Message& m);

class Manager {
 public:
  explicit Manager(Config cfg);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the watched cameras, the site keys (site → base64url key, as
  // the roster carries them) and the relays' addresses (relay id → address),
  // then re-evaluates.
  void SetRoster(std::vector<Camera> cameras, const std::map<std::string, std::string>& peerKeys,
                 const std::map<std::string, std::string>& peers);
  void SetTransport(std::shared_ptr<Transport> t);

  // This relay must record the camera as its standby now.
  bool Active(const std::string& id) const;

  // Tells the peers which of our own cameras we are recording.
  void Announce();
  // One received datagram; anything that fails a check is dropped quietly.
  void Handle(std::span<const uint8_t> datagram);
  // Announce, then re-evaluate.
  void Tick();

  struct Counts {
    uint64_t sent = 0;      // heartbeats handed to the transport
    uint64_t accepted = 0;  // heartbeats that passed every check
  };
  Counts Stats() const;

  // The hosts of the relays we know, for looking names up ahead of sends.
  std::vector<std::string> Hosts() const;

 private:
  using Time = core::SystemTime;
  // A watched camera with when it entered the roster and when its owner
  // was last heard (never: Time::min()).
  struct Watched {
    Camera cam;
    Time since, heard;
  };
  bool activeLocked(const Watched& w, Time now) const;
  void evaluate();
  Time now() const;

  Config cfg_;
  core::LoggerPtr log_;
  mutable std::mutex mu_;
  std::map<std::string, Watched> cameras_;
  std::map<std::string, std::string> keys_;   // site → key bytes
  std::map<std::string, std::string> hosts_;  // relay id → host
  std::set<std::string> active_;
  std::shared_ptr<Transport> transport_;
  Counts counts_;
};

// Zero durations take the defaults written here.
struct UDPOptions {
  int port = kPort;  // where we listen and where unicast goes
  std::string group{kGroup};
  std::string bindAddress{};  // every address when empty
  // Which of the eligible interfaces (up, multicast-capable, not loopback)
  // carry the group, by name; all of them when null.
  std::function<bool(const std::string& name)> interfaces{};
  core::Duration tick = std::chrono::seconds(5);
  core::Duration retry = std::chrono::seconds(1);  // after a failed read
  core::Duration lookupTimeout = std::chrono::seconds(2);
  core::Duration lookupReuse = std::chrono::seconds(60);  // how long a name's answer is used
  net::ResolverOptions resolver{};
};

class UDP : public Transport, public std::enable_shared_from_this<UDP> {
 public:
  // Binds the socket and joins the group on every eligible interface.
  static core::Result<std::shared_ptr<UDP>> Listen(asio::any_io_executor ex, core::LoggerPtr log, UDPOptions opts = {});
  ~UDP() override;

  // Multicast through every eligible interface, then unicast to each host
  // on the port. Names are answered from the lookups Run makes before each
  // tick; a name not looked up yet is a failure of this send.
  core::Result<void> Send(std::span<const uint8_t> datagram, const std::vector<std::string>& hosts) override;
  // Reads datagrams into the manager and ticks it at once and then every
  // tick until ctx ends; closes the socket then.
  asio::awaitable<void> Run(core::ContextPtr ctx, std::shared_ptr<Manager> m);
  // From any thread; the read loop sees its socket closed.
  void Close();

  int LocalPort() const { return localPort_; }

  struct Impl;
  UDP(std::shared_ptr<Impl> impl, int localPort);

 private:
  std::shared_ptr<Impl> impl_;
  int localPort_;
};

}  // namespace vistrel::peers
