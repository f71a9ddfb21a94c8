/*
 * Multicasts a WS-Discovery probe from each source address, gathers the answers for a fixed window
 * and keeps those whose service address belongs to the sender. Run repeats this on a schedule and
 * hands devices to a callback, while Probe does one round. Both spawn their work on strand_, and
 * probeFrom takes its executor from there, so receives, the window timer and the posted close
 * never overlap. Each source has its own socket and is probed after the one before it, so a round
 * lasts at least one window per source that works.
 */
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/netaddr.hpp"
#include "core/sleep.hpp"
#include "discovery/discovery.hpp"
#include "discovery/message.hpp"

namespace vistrel::discovery {

namespace ip = asio::ip;
using udp = ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kDefaultTimeout = 2s;
constexpr auto kDefaultInterval = 60s;
constexpr size_t kDatagramBuffer = 65535;
// Makes socket calls return their error as a value beside the result instead of throwing, which
// lets the closed socket end the receive loop as an ordinary case.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The first of the addresses whose host is the sender's own address.
std::optional<size_t> onSender(const std::vector<std::pair<std::string, std::string>>& addrs,
                               const ip::address& sender) {
  for (size_t i = 0; i < addrs.size(); ++i) {
    boost::system::error_code ec;
    // A host name does not parse as an address and is passed over here; probeFrom settles names by
    // lookup. The sender arrives already unmapped, so only the announced address needs it.
    auto a = ip::make_address(addrs[i].first, ec);
    if (!ec && core::Unmap(a) == sender) return i;
  }
  return std::nullopt;
}

// Whether a name resolves (within the limit) to the sender's address.
asio::awaitable<bool> resolvesTo(const net::Resolver& resolver, std::string host, ip::address sender,
                                 core::Duration limit, core::ContextPtr ctx) {
  auto found = co_await resolver.Resolve(std::move(host), limit, std::move(ctx));
  // A failed lookup counts as a mismatch, so the match is refused.
  if (!found) co_return false;
  for (const auto& a : *found) {
    if (core::Unmap(a) == sender) co_return true;
  }
  co_return false;
}

// What one source's socket needs to be closed from a timer or the context.
struct Listening {
  explicit Listening(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
  udp::socket sock;
  asio::steady_timer timer;
};

}  // namespace

Prober::Prober(asio::any_io_executor ex, Options opts)
    : strand_(asio::make_strand(ex)),
      opts_(std::move(opts)),
      resolver_(opts_.resolver),
      log_(core::OrDefault(opts_.log)) {
  // Zero or negative durations, an empty group and a port of zero or less all mean unset.
  if (opts_.timeout <= core::Duration::zero()) opts_.timeout = kDefaultTimeout;
  if (opts_.resolveTimeout <= core::Duration::zero()) opts_.resolveTimeout = kDefaultTimeout;
  if (opts_.group.empty()) opts_.group = std::string(kGroup);
  if (opts_.port <= 0) opts_.port = kPort;
}

asio::awaitable<void> Prober::Run(core::ContextPtr ctx, core::Duration interval, Callback cb) const {
  co_await asio::co_spawn(strand_, run(std::move(ctx), interval, std::move(cb)), asio::use_awaitable);
}

asio::awaitable<core::Result<std::vector<Device>>> Prober::Probe(core::ContextPtr ctx) const {
  auto r = co_await asio::co_spawn(strand_, probe(std::move(ctx)), asio::use_awaitable);
  co_return r;
}

asio::awaitable<void> Prober::run(core::ContextPtr ctx, core::Duration interval, Callback cb) const {
  if (interval <= core::Duration::zero()) interval = kDefaultInterval;
  auto next = Clock::now();
  while (!ctx->Done()) {
    auto devices = co_await probe(ctx);
    // A probe cut short by the context returns an error too; leaving here keeps shutdown from
    // being logged as a failure.
    if (ctx->Done()) break;
    if (!devices) {
      log_->Warn("discovery probe failed", {{"err", devices.error()}});
    } else {
      log_->Debug("discovery probe complete", {{"devices", devices->size()}});
      for (const auto& d : *devices) {
        // Called on the strand, so a slow callback delays the next probe.
        if (cb) cb(d);
      }
    }
    // Like a ticker: a cycle that overran skips the ticks it missed.
    auto now = Clock::now();
    // Steps from the planned time, not from now, so the schedule does not drift. With a 60 s
    // interval and a first round of 130 s, next moves from 0 to 60, then past 120 to 180.
    next += interval;
    while (next <= now) next += interval;
    bool ended = co_await core::SleepUntil(ctx, next);
    if (ended) break;
  }
}

asio::awaitable<core::Result<std::vector<Device>>> Prober::probe(core::ContextPtr ctx) const {
  std::vector<std::string> sources = opts_.sources.empty() ? SourceIPs(ListInterfaces()) : opts_.sources;
  std::vector<Device> merged;
  std::map<std::string, bool> seen;
  std::optional<core::Error> firstFailure;
  for (const auto& source : sources) {
    // An ended context discards what earlier sources found: the caller gets the error, not a
    // partial list.
    if (auto e = ctx->Err()) co_return std::unexpected(*e);
    auto found = co_await probeFrom(ctx, source);
    if (!found) {
      log_->Debug("probe on source failed", {{"source", source}, {"err", found.error()}});
      if (!firstFailure) firstFailure = found.error();
      continue;
    }
    for (auto& d : *found) {
      // A camera heard through several sources is kept once, from the first source that found it.
      // The key refers into d, so it must be stored in seen before d is moved.
      const std::string& key = d.Host.empty() ? d.XAddr : d.Host;
      if (seen.emplace(key, true).second) merged.push_back(std::move(d));
    }
  }
  // The context may have ended during the last source, whose list would then be incomplete though
  // returned without error.
  if (auto e = ctx->Err()) co_return std::unexpected(*e);
  // One broken source is hidden as long as another finds a device. If A fails and B finds one, the
  // result is B's device; if B finds none, it is A's error.
  if (merged.empty() && firstFailure) co_return std::unexpected(*firstFailure);
  co_return merged;
}

asio::awaitable<core::Result<std::vector<Device>>> Prober::probeFrom(core::ContextPtr ctx, std::string source) const {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto src = ip::make_address(source, ec);
  if (ec || !src.is_v4()) co_return core::Fail("discovery: source " + core::Quote(source) + " is no IPv4 address");
  auto group = ip::make_address(opts_.group, ec);
  if (ec || !group.is_v4())
    co_return core::Fail("discovery: destination " + core::Quote(opts_.group) + " is no IPv4 address");
  udp::endpoint dest(group, uint16_t(opts_.port));
  const std::string local = source + ":0";

  auto st = std::make_shared<Listening>(ex);
  st->sock.open(udp::v4(), ec);
  // Port 0 lets the system pick a free port. Cameras answer to the port the probe came from, so
  // the same socket must send and receive.
  if (!ec) st->sock.bind(udp::endpoint(src, 0), ec);
  if (ec) co_return core::Fail("listen udp4 " + local + ": bind: " + ec.message());
  if (group.is_multicast() && !src.is_unspecified()) {
    // Leave through the interface that owns the source address.
    st->sock.set_option(ip::multicast::outbound_interface(src.to_v4()), ec);
    if (ec) co_return core::Fail("listen udp4 " + local + ": setsockopt: " + ec.message());
  }

  std::string probe = ProbeMessage(NewUUID());
  auto [sendErr, sent] = co_await st->sock.async_send_to(asio::buffer(probe), dest, kTuple);
  if (sendErr) {
    co_return core::Fail("write udp4 " + local + "->" + opts_.group + ":" + std::to_string(opts_.port) + ": " +
                         sendErr.message());
  }

  // The window closes the socket, and so does the end of the context.
  auto windowEnd = Clock::now() + opts_.timeout;
  st->timer.expires_at(windowEnd);
  // The handler holds st, keeping the socket alive until it runs. A cancelled wait arrives with an
  // error and must leave the socket alone.
  st->timer.async_wait([st](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    if (!e) st->sock.close(ignored);
  });
  // Weakly held: the callback may be destroyed after the io_context.
  core::Unhook unhook{ctx, ctx->OnDone([weak = std::weak_ptr<Listening>(st), ex] {
                        if (weak.expired()) return;
                        asio::post(ex, [weak] {
                          auto st = weak.lock();
                          if (!st) return;
                          boost::system::error_code ignored;
                          st->sock.close(ignored);
                          st->timer.cancel();
                        });
                      })};

  // Names are resolved once per answer source, and only a little past the
  // window, so that a flood of named matches cannot stretch the cycle.
  const auto resolveUntil = windowEnd + opts_.resolveTimeout;
  std::map<std::string, bool> resolved;
  std::vector<Device> devices;
  std::vector<char> buf(kDatagramBuffer);
  for (;;) {
    udp::endpoint from;
    auto [recvErr, n] = co_await st->sock.async_receive_from(asio::buffer(buf), from, kTuple);
    // The window's close shows up here as an error, so this is the normal way out and the devices
    // found so far are returned.
    if (recvErr) break;
    ip::address sender = core::Unmap(from.address());
    for (auto& m : ParseProbeMatches(std::string_view(buf.data(), n))) {
      // A camera lists an address per interface; the one it answered from
      // is the one we reach. The check below is for answers that list none.
      bool ok = false;
      // Prefers the address the answer came from over the first one listed, which may lie on a
      // network out of reach. An unnamed match carries its host as name, so the name has to follow
      // the change.
      if (auto i = onSender(m.addrs, sender)) {
        auto& [host, xaddr] = m.addrs[*i];
        if (m.unnamed) m.name = host;
        m.host = host;
        m.xaddr = xaddr;
        ok = true;
      } else if (auto literal = ip::make_address(m.host, ec); !ec) {
        ok = core::Unmap(literal) == sender;
      } else {
        // The sender is part of the key because the verdict depends on both: the same name may be
        // right for one sender and wrong for another.
        std::string key = m.host + "|" + sender.to_string();
        if (auto it = resolved.find(key); it != resolved.end()) {
          ok = it->second;
        } else {
          auto now = Clock::now();
          // Past the limit ok stays false, so a name not yet looked up is refused and that verdict
          // is remembered.
          if (now < resolveUntil) {
            auto limit = std::min<core::Duration>(opts_.resolveTimeout, resolveUntil - now);
            ok = co_await resolvesTo(resolver_, m.host, sender, limit, ctx);
          }
          resolved[key] = ok;
        }
      }
      // Leaves only the loop over this datagram's matches; the outer loop ends when the closed
      // socket fails the next receive.
      if (ctx->Done()) break;  // a lookup given up at the end says nothing about the camera
      if (!ok) {
        log_->Warn("ws-discovery: probe match host does not match sender, refusing",
                   {{"declared", m.host}, {"sender", sender.to_string()}});
        continue;
      }
      devices.push_back({m.name, m.host, 554, m.xaddr, m.endpointRef});
    }
  }
  // Cancelling lets the timer's handler finish and drop its hold on st.
  st->timer.cancel();
  st->sock.close(ec);
  co_return devices;
}

}  // namespace vistrel::discovery
