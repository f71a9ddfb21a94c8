// The relay's periodic reachability task.
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/sleep.hpp"
#include "reach/reach.hpp"

namespace vistrel::reach {

namespace asio = boost::asio;
namespace ip = asio::ip;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One connection attempt to the port on the loopback addresses that
// "localhost" names, each within the limit.
asio::awaitable<bool> accepts(int port, core::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  // The second address gets a fresh socket and a full limit, so one call can take up to twice the
  // limit.
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto sock = std::make_shared<ip::tcp::socket>(ex);
    asio::steady_timer timer(ex, limit);
    // Closing the socket is what makes a hanging connect finish. The handler shares ownership
    // because it may run after this iteration has moved on.
    timer.async_wait([sock](const boost::system::error_code& e) {
      boost::system::error_code ignored;
      if (!e) sock->close(ignored);
    });
    auto [ec] = co_await sock->async_connect(ip::tcp::endpoint(ip::make_address(host), uint16_t(port)), kTuple);
    timer.cancel();
    boost::system::error_code ignored;
    sock->close(ignored);
    if (!ec) co_return true;
  }
  co_return false;
}

// Gives the API time to start listening before the cloud is asked to connect to it. Running out of
// time is not reported: the probe goes ahead and shows the result.
asio::awaitable<void> waitForAPI(core::ContextPtr ctx, int port, const TaskOptions& o) {
  auto until = Clock::now() + o.apiWait;
  while (!ctx->Done()) {
    if (co_await accepts(port, o.apiAttempt)) co_return;
    // Stops when the next attempt could not start in time: with 10 s and a 300 ms gap, a failure
    // at 9.7 s or later is the last.
    if (Clock::now() + o.apiGap >= until) co_return;
    if (co_await core::SleepFor(ctx, o.apiGap)) co_return;
  }
}

// Starts the mapper when a router mapping can help, and gives it a while
// to find the router.
asio::awaitable<void> maybeStartMapper(core::ContextPtr ctx, const Report& r, const TaskOptions& o) {
  const auto& m = o.mapper;
  // An unset start means port mapping is off, and a mapper that is already running is left alone.
  if (!m || (m.started && m.started())) co_return;
  // "unknown" is included because a router mapping might still help there.
  if (r.verdict != "nat" && r.verdict != "unknown") {
    o.log->Info("not asking the router for a port",
                {{"verdict", r.verdict}, {"why", "forwarding a port cannot help from here"}});
    co_return;
  }
  m.start(ctx);
  auto until = Clock::now() + o.mapperWait;
  // Without a settled hook the full mapperWait is spent. The sleep is cut to the time left, so
  // polling does not overshoot it.
  while (!(m.settled && m.settled()) && Clock::now() < until) {
    auto left = until - Clock::now();
    if (co_await core::SleepFor(ctx, std::min<core::Duration>(o.mapperPoll, left))) co_return;
  }
}

void logVerdict(const core::Logger& log, const Report& r) {
  if (r.verdict == "cgnat") {
    log.Warn("this machine is not reachable from the internet",
             {{"verdict", r.verdict}, {"publicIP", r.publicIp}, {"ipv6", r.ipv6}, {"advice", r.advice}});
  } else if (r.verdict == "unknown") {
    log.Info("reachability unknown", {{"advice", r.advice}});
  } else {
    log.Info("reachability", {{"verdict", r.verdict}, {"publicIP", r.publicIp}, {"ipv6", r.ipv6}});
  }
}

asio::awaitable<Report> once(core::ContextPtr ctx, TaskOptions o) {
  // Replaced up front, so the helpers given o or its logger can use it unchecked.
  o.log = core::OrDefault(o.log);
  const int port = config::apiPort(o.apiAddr);
  const std::string scheme = o.tls ? "https" : "http";
  auto publish = [&](const Report& r) {
    if (o.publish) o.publish(r);
  };

  // Each awaited call is built apart from its co_await: GCC 12 destroys
  // the argument copies made inside one twice.
  auto check = Check(ctx, o.stunServers, o.stunLimit, o.check, o.log);
  Report r = co_await std::move(check);
  // Published early because the mapper, the API wait and the probes can take much longer than the
  // STUN check.
  publish(r);
  // Comes before the probes so that a port the router opens now can already count in their result.
  co_await maybeStartMapper(ctx, r, o);
  logVerdict(*o.log, r);

  co_await waitForAPI(ctx, port, o);
  const std::string cloud = o.cloudURL.empty() ? std::string(config::kDefaultCloudURL) : o.cloudURL;
  auto v4 = ProbeFromOutside(ctx, cloud, "tcp4", port, scheme, o.serveProbe, o.probe);
  r.outside = co_await std::move(v4);
  // An IPv6 probe makes sense only with a public IPv6 address; otherwise outsideV6 stays empty and
  // Conclude skips it.
  if (!r.ipv6.empty()) {
    auto v6 = ProbeFromOutside(ctx, cloud, "tcp6", port, scheme, o.serveProbe, o.probe);
    r.outsideV6 = co_await std::move(v6);
  }
  // Asked after the probes, so it reflects the mapping as it stands when the advice is chosen.
  bool mapped = o.mapper.isOpen && o.mapper.isOpen(port);
  Conclude(r, port, mapped);
  publish(r);

  if (r.tavi == "possible") {
    o.log->Info("reachable from outside: Tavi works", {{"advice", r.taviAdvice}});
  } else {
    // r.outside was assigned above whatever the probe found, so dereferencing it is valid here.
    o.log->Warn(
        "not confirmed reachable from outside",
        {{"tavi", r.tavi}, {"outcome", r.outside->outcome}, {"advice", r.taviAdvice}, {"error", r.outside->error}});
  }
  co_return r;
}

// Rounds never overlap: the interval starts once a round has ended. Each round gets its own copy
// of the options.
asio::awaitable<void> loop(core::ContextPtr ctx, TaskOptions o) {
  while (!ctx->Done()) {
    auto round = once(ctx, o);
    co_await std::move(round);
    if (co_await core::SleepFor(ctx, o.interval)) break;
  }
}

}  // namespace

asio::awaitable<Report> CheckOnce(core::ContextPtr ctx, TaskOptions opts) {
  // One strand for the whole round keeps the sockets and the timers that close them from running
  // at the same time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = once(std::move(ctx), std::move(opts));
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

asio::awaitable<void> CheckReachability(core::ContextPtr ctx, TaskOptions opts) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto task = loop(std::move(ctx), std::move(opts));
  co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace vistrel::reach
