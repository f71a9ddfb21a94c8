// The reachability check: this machine's public address by STUN, what
// kind of network it sits behind, whether a router mapping could help,
// and the cloud connecting back to the API port to prove it. Findings
// come with advice texts for the user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include "config/config.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"

namespace vistrel::reach {

// Never contacted by tests: they always name their own servers.
inline const std::vector<std::string> kDefaultSTUNServers = {"stun.l.google.com:19302", "stun.cloudflare.com:3478"};

// Verdicts: "public", "nat", "cgnat", "unknown".
// Direct remote access by the app: "possible", "not-possible", "unknown".

// One probe from outside.
struct Outside {
  bool reachable = false;
  // The cloud's outcome, "not-asked" when it was not asked or did not
  // answer, "not-public" when it saw a non-public source.
  std::string outcome;
  std::string address;
  core::SystemTime checkedAt{};
  std::string error;

  boost::json::object ToJSON() const;
};

struct Report {
  std::string verdict;
  std::string publicIp;
  std::string ipv6;
  std::string advice;
  std::optional<Outside> outside;
  std::optional<Outside> outsideV6;
  std::string tavi;
  std::string taviAdvice;

  // Every field but the verdict left out when empty.
  boost::json::object ToJSON() const;
};

// The first address that is IPv6, global unicast, not private and not
// link-local; empty when none.
std::string PublicIPv6(const std::vector<config::InterfaceAddr>& ifaces);

// The verdict and advice from the STUN answer (IPv4, or none), this
// machine's own addresses and its public IPv6 address (or empty).
Report Classify(const std::optional<boost::asio::ip::address>& stun, const std::vector<config::InterfaceAddr>& ifaces,
                const std::string& ipv6);

struct CheckOptions {
  // The machine's addresses; the real interfaces when empty.
  std::function<std::vector<config::InterfaceAddr>()> interfaces;
};

// Asks the servers in order (the built-in ones when none are given), each
// within the limit; the first answer wins.
boost::asio::awaitable<Report> Check(core::ContextPtr ctx, std::vector<std::string> servers, core::Duration limit,
                                     CheckOptions opts = {}, core::LoggerPtr log = nullptr);

// Arms the API's answer to the challenge and returns what withdraws it.
using ChallengeHook = std::function<std::function<void()>(const std::string& challenge)>;

struct ProbeOptions {
  core::Duration connectTimeout = std::chrono::seconds(10);  // lookup, connect and TLS handshake
  core::Duration timeout = std::chrono::seconds(30);         // the whole request
  // Roots trusted for an https cloud; empty: SSL_CERT_FILE, else the system's.
  std::string caFile;
};

// Asks the cloud (base URL) to connect back to this machine's port over
// network "tcp4" or "tcp6", with the request made over that family too.
boost::asio::awaitable<Outside> ProbeFromOutside(core::ContextPtr ctx, std::string cloudBase, std::string network,
                                                 int port, std::string scheme, ChallengeHook hook,
                                                 ProbeOptions opts = {});

// What the cloud's answer to a probe (its status and body, cut short when
// truncated) tells, written into that probe's record.
void ReadProbeAnswer(Outside& out, int status, std::string_view body, bool truncated);

// Sets tavi and taviAdvice from the probes, the verdict, the API port and
// whether the router reports that port mapped.
void Conclude(Report& r, int apiPort, bool routerMapped);

// What the check needs of the port mapper; an empty record means port
// mapping is off.
struct MapperHooks {
  std::function<bool()> started;
  std::function<void(core::ContextPtr)> start;
  // The status has a router or a reason to show.
  std::function<bool()> settled;
  // The status lists the port as open.
  std::function<bool(int port)> isOpen;

  explicit operator bool() const { return bool(start); }
};

struct TaskOptions {
  core::LoggerPtr log;
  std::vector<std::string> stunServers;  // the built-in ones when empty
  std::string cloudURL;                  // base URL
  std::string apiAddr;                   // its port is probed (8088 when it has none)
  bool tls = false;                      // the API serves https
  std::function<void(const Report&)> publish;
  ChallengeHook serveProbe;
  MapperHooks mapper;

  core::Duration interval = std::chrono::minutes(30);
  core::Duration stunLimit = std::chrono::seconds(3);
  core::Duration mapperWait = std::chrono::seconds(20);
  core::Duration mapperPoll = std::chrono::milliseconds(500);
  core::Duration apiWait = std::chrono::seconds(10);
  core::Duration apiAttempt = std::chrono::milliseconds(500);
  core::Duration apiGap = std::chrono::milliseconds(300);
  CheckOptions check;
  ProbeOptions probe;
};

// One round: check, publish, start the mapper where it can help, probe,
// conclude, publish again; every finding logged.
boost::asio::awaitable<Report> CheckOnce(core::ContextPtr ctx, TaskOptions opts);

// Rounds every interval until ctx ends.
boost::asio::awaitable<void> CheckReachability(core::ContextPtr ctx, TaskOptions opts);

}  // namespace vistrel::reach
