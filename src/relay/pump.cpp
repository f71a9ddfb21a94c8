#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/kernel_splice.hpp"
#include "relay/client_conn.hpp"
#include "relay/internal.hpp"

namespace vistrel::relay::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Shared by the two directions and the watchdog; touched only on the strand.
struct PumpState {
  PumpState(asio::any_io_executor ex, std::shared_ptr<ClientConn> a, std::shared_ptr<ClientConn> b)
      : timer(ex), a(std::move(a)), b(std::move(b)) {}

  // When a direction began its current wait for the socket; the watchdog
  // ends the connection when one wait lasts longer than the idle limit.
  struct Dir {
    bool waiting = false;
    Clock::time_point since;
  };

  void waitStarts(int i) { dirs[i] = {true, Clock::now()}; }
  void waitEnds(int i) { dirs[i].waiting = false; }

  // A direction that saw a clean end of stream passes it on as a half-close
  // of its destination and lets the other direction finish, so that nothing
  // already on its way is lost; but a peer that neither talks nor hangs up
  // must not keep the connection (and its slot) for the whole idle limit.
  // Any other end closes both.
  void directionEnded(int i, bool cleanEOF, core::Duration halfClose) {
    dirs[i].waiting = false;
    --running;
    auto& dst = i == 0 ? b : a;
    if (cleanEOF && running > 0 && !dst->IsTLS()) {
      boost::system::error_code ec;
      dst->LowestLayer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (!ec) {
        finishBy = Clock::now() + halfClose;
        timer.cancel();  // the watchdog takes the new limit into account
        return;
      }
    }
    a->Close();
    b->Close();
    timer.cancel();
  }

  asio::steady_timer timer;
  std::shared_ptr<ClientConn> a, b;
  Dir dirs[2];
  int running = 2;
  std::optional<Clock::time_point> finishBy;  // set by a half-close
};

// True when the source ended cleanly and everything was written.
asio::awaitable<bool> copyBuffered(std::shared_ptr<PumpState> st, int i, std::shared_ptr<ClientConn> src,
                                   std::shared_ptr<ClientConn> dst) {
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    st->waitStarts(i);
    auto [rerr, n] = co_await src->async_read_some(asio::buffer(buf.get(), kChunk), kAwait);
    st->waitEnds(i);
    if (n > 0) {
      st->waitStarts(i);
      auto [werr, w] = co_await asio::async_write(*dst, asio::buffer(buf.get(), n), kAwait);
      st->waitEnds(i);
      if (werr) co_return false;
    }
    if (rerr) co_return rerr == asio::error::eof;
  }
}

// True when the source ended cleanly.
asio::awaitable<bool> direction(std::shared_ptr<PumpState> st, int i, std::shared_ptr<ClientConn> src,
                                std::shared_ptr<ClientConn> dst, bool splice) {
  if (splice && !src->IsTLS() && !dst->IsTLS()) {
    auto op = net::KernelSplice(&src->LowestLayer(), &dst->LowestLayer(), kChunk,
                                [st, i](bool waiting) { waiting ? st->waitStarts(i) : st->waitEnds(i); });
    net::SpliceEnd end = co_await std::move(op);
    if (end != net::SpliceEnd::Unsupported) co_return end == net::SpliceEnd::EndOfStream;
  }
  co_return co_await copyBuffered(st, i, src, dst);
}

}  // namespace

std::pair<int, int> PortWindow(int portStart) {
  return {portStart, std::min(portStart + 999, 65535)};
}

asio::awaitable<void> Pump(std::shared_ptr<ClientConn> a, std::shared_ptr<ClientConn> b, PumpOptions o) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<PumpState>(ex, a, b);
  asio::co_spawn(ex, direction(st, 0, a, b, o.splice),
                 [st, o](std::exception_ptr e, bool clean) { st->directionEnded(0, clean && !e, o.halfClose); });
  asio::co_spawn(ex, direction(st, 1, b, a, o.splice),
                 [st, o](std::exception_ptr e, bool clean) { st->directionEnded(1, clean && !e, o.halfClose); });

  // The watchdog sleeps until the earliest moment a pending wait could
  // overrun; at full speed that is one wake-up per idle period.
  while (st->running > 0) {
    auto now = Clock::now();
    auto next = now + o.idle;
    bool overrun = false;
    for (const auto& d : st->dirs) {
      if (!d.waiting) continue;
      if (now - d.since >= o.idle) {
        overrun = true;
      } else {
        next = std::min(next, d.since + o.idle);
      }
    }
    if (st->finishBy) {
      if (now >= *st->finishBy) {
        overrun = true;
      } else {
        next = std::min(next, *st->finishBy);
      }
    }
    if (overrun) {
      a->Close();
      b->Close();
    }
    st->timer.expires_at(next);
    co_await st->timer.async_wait(kAwait);
  }
}

}  // namespace vistrel::relay::detail
