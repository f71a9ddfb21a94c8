// The port mapper: finds the home router (UPnP IGD, then PCP, then
// NAT-PMP), keeps the relay's ports forwarded to this machine with leases
// it renews, reports what is open and what the router refused, and takes
// every mapping back when it stops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "portmap/router.hpp"

namespace vistrel::core {
class TaskGroup;
}

namespace vistrel::portmap {

// What the mapper reports, for the API and the reachability check.
struct Status {
  std::string gateway;       // the router's Describe(), empty while none is known
  std::string externalIp;    // may stay empty (PCP tells none)
  std::vector<int> open;     // wanted ports the router accepted, ascending
  std::vector<int> refused;  // wanted ports not (yet) mapped, ascending
  std::string reason;        // why no router will help; empty until the search failed
  bool tried = false;        // the router has answered (or failed) for every wanted port

  // The router is known and was asked for every wanted port, or the search
  // for one is over without one. A router found but not yet asked would
  // make a probe from outside fail for no fault of the router's.
  bool Settled() const { return (!gateway.empty() && tried) || !reason.empty(); }
  // Each key left out when empty.
  boost::json::object ToJson() const;
};

// Finds a router within ctx; null (with the error) when none will map.
using FindFunc = std::function<boost::asio::awaitable<core::Result<std::shared_ptr<Router>>>(core::ContextPtr ctx)>;

struct Options {
  core::LoggerPtr log{};                    // the default logger when null
  std::string name = "Vistrel";             // first part of every mapping's description
  boost::asio::any_io_executor executor{};  // where the mapper's task and router calls run
  // Where routers are looked for; the defaults ask the machine's LAN.
  DiscoverOptions discover{};
  // Replaces the search on the LAN (tests); null: UPnP, then PCP and NAT-PMP.
  FindFunc find{};
  core::Duration lease{};         // 1 h when zero
  core::Duration renewEvery{};    // 20 min when zero
  core::Duration releaseLimit{};  // 5 s when zero: all mappings together, at the end
};

// Every operation may be called from any thread. Add and Remove never wait
// on the router: the mapper's task does the router's round trips, so they
// are safe from a hook that runs on an event-loop thread.
class Mapper {
 public:
  explicit Mapper(Options opts);
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;
  // Close().
  ~Mapper();

  // Finds the router, maps what is wanted, renews, and when ctx ends
  // removes every mapping (within the release limit). Only the first call
  // (of Run or Start) works; later ones return at once.
  boost::asio::awaitable<void> Run(core::ContextPtr ctx);
  // Runs Run(ctx) as a task of the mapper's own; true when this call started
  // it, false when it had already been started.
  bool Start(core::ContextPtr ctx);
  bool Started() const;

  // Wants the port forwarded, "Vistrel — <what>" on the router; mapped as
  // soon as the router is known. Nothing when it is wanted with the same
  // text already, or when ctx has ended.
  void Add(const core::ContextPtr& ctx, int port, std::string what);
  // Forgets the port; its mapping is removed when the router had accepted it.
  void Remove(const core::ContextPtr& ctx, int port);

  portmap::Status Status() const;

  // Ends the task Start began and waits for it, its release included.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<core::TaskGroup> tasks_;  // the task Start began
};

}  // namespace vistrel::portmap
