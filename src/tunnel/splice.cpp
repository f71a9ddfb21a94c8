/*
 * Copies bytes both ways between a viewer and a camera, and keeps the registry through which live
 * splices can be cut. Each direction is a coroutine of its own; the first to end wakes the one
 * waiting in splice, which closes both streams so that the other direction ends too. The
 * directions share a SpliceState without a lock, relying on the strand, while the registry guards
 * its records with a mutex. It knows streams only by their closers, and a record must be added
 * before a camera is attached to it.
 */
#include "tunnel/splice.hpp"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/kernel_splice.hpp"
#include "tunnel/watchdog.hpp"

namespace vistrel::tunnel {

// ---- the registry ----

std::shared_ptr<Splices::Record> Splices::Add(std::string target, bool onvif, std::function<void()> closeViewer,
                                              core::CancelFunc cancel) {
  auto r = std::make_shared<Record>();
  r->target = std::move(target);
  r->onvif = onvif;
  r->closeViewer = std::move(closeViewer);
  r->cancel = std::move(cancel);
  std::lock_guard lk(mu_);
  live_.insert(r);
  return r;
}

// A cut record stays in the registry, and in Size, until it is removed here.
void Splices::Remove(const std::shared_ptr<Record>& r) {
  std::lock_guard lk(mu_);
  live_.erase(r);
}

// The check and the store share one lock. CloseWhere sets cut before it reads closeCamera, so
// either it finds this closer or the caller gets false; a camera that connects during a cut is not
// missed.
bool Splices::AttachCamera(const std::shared_ptr<Record>& r, std::function<void()> closeCamera) {
  std::lock_guard lk(mu_);
  if (r->cut) return false;
  r->closeCamera = std::move(closeCamera);
  return true;
}

bool Splices::Cut(const std::shared_ptr<Record>& r) const {
  std::lock_guard lk(mu_);
  return r->cut;
}

// Selects under the lock, then closes without it, so closers may call back into the registry. The
// predicate runs with the mutex held and must not. Records already cut are skipped, so their
// closers are not run again, and the local pointers keep a record alive if it is removed
// meanwhile.
void Splices::CloseWhere(const std::function<bool(const std::string& target, bool onvif)>& pred) {
  std::vector<std::shared_ptr<Record>> cut;
  {
    std::lock_guard lk(mu_);
    for (const auto& r : live_) {
      if (r->cut || !pred(r->target, r->onvif)) continue;
      r->cut = true;
      cut.push_back(r);
    }
  }
  for (const auto& r : cut) {
    if (r->cancel) r->cancel();
    if (r->closeViewer) r->closeViewer();
    std::function<void()> closeCamera;
    {
      std::lock_guard lk(mu_);
      closeCamera = r->closeCamera;
    }
    if (closeCamera) closeCamera();
  }
}

size_t Splices::Size() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

// ---- the copies ----

namespace {

using Clock = std::chrono::steady_clock;
using net::ErrorCode;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Bytes moved per read; one buffer (or pipe) per direction for the whole
// splice.
constexpr size_t kChunk = 64 * 1024;
// How long a viewer that stopped reading may hold up the orderly end of its
// stream (TLS close_notify) after the camera finished.
constexpr auto kGracefulEnd = std::chrono::seconds(5);

enum Dir : size_t { kUp = 0, kDown = 1 };  // viewer→camera, camera→viewer

// Shared by the two directions and the coroutine that waits for them;
// touched only on the strand.
struct SpliceState {
  SpliceState(asio::any_io_executor ex, net::AnyStream v, net::AnyStream c)
      : viewer(std::move(v)), camera(std::move(c)), wake(ex) {}

  void waitStarts(size_t i) {
    if (watch) watch->Arm(i, Clock::now() + op);
  }
  void waitEnds(size_t i) {
    if (watch) watch->Disarm(i);
  }
  // When nobody is waiting, the cancel does nothing; the loop in splice therefore checks running
  // before each wait.
  void ended(size_t i, bool clean) {
    if (watch) watch->Disarm(i);
    --running;
    if (!first) first = std::pair{i, clean};
    wake.cancel();
  }
  void closeBoth() {
    camera.Get().Close();
    viewer.Get().Close();
  }

  net::AnyStream viewer, camera;
  asio::steady_timer wake;  // the waiting coroutine's
  std::shared_ptr<detail::Watchdog> watch;
  core::Duration op{};
  int running = 2;
  std::exception_ptr failed;                     // escaped a direction; rethrown to the caller
  std::optional<std::pair<size_t, bool>> first;  // the direction that ended first, and whether cleanly
};

// True when the source ended cleanly and everything was written.
asio::awaitable<bool> copyBuffered(std::shared_ptr<SpliceState> st, size_t i) {
  net::AnyStream& src = i == kUp ? st->viewer : st->camera;
  net::AnyStream& dst = i == kUp ? st->camera : st->viewer;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    st->waitStarts(i);
    auto [rerr, n] = co_await src.async_read_some(asio::buffer(buf.get(), kChunk), kAwait);
    st->waitEnds(i);
    // Comes before the error check, so bytes that arrive together with an error are still passed
    // on.
    if (n > 0) {
      st->waitStarts(i);
      auto [werr, w] = co_await asio::async_write(dst, asio::buffer(buf.get(), n), kAwait);
      st->waitEnds(i);
      if (werr) co_return false;
    }
    if (rerr) co_return rerr == asio::error::eof;
  }
}

asio::awaitable<bool> direction(std::shared_ptr<SpliceState> st, size_t i) {
  if (st->viewer.Get().TCPSocket() != nullptr && st->camera.Get().TCPSocket() != nullptr) {
    auto* in = (i == kUp ? st->viewer : st->camera).Get().TCPSocket();
    auto* out = (i == kUp ? st->camera : st->viewer).Get().TCPSocket();
    auto op =
        net::KernelSplice(in, out, kChunk, [st, i](bool waiting) { waiting ? st->waitStarts(i) : st->waitEnds(i); });
    net::SpliceEnd end = co_await std::move(op);
    // Unsupported is not an end of the stream: the buffered copy below takes over. Other ends than
    // EndOfStream count as unclean.
    if (end != net::SpliceEnd::Unsupported) co_return end == net::SpliceEnd::EndOfStream;
  }
  co_return co_await copyBuffered(st, i);
}

// The camera is closed at once; a viewer that got everything the camera
// sent also gets an orderly end (TLS close_notify), briefly.
asio::awaitable<void> finish(std::shared_ptr<SpliceState> st, Clock::time_point deadline) {
  st->camera.Get().Close();
  // Skipped when the viewer ended first or the camera's side failed.
  if (st->first && st->first->first == kDown && st->first->second) {
    // With 2 s of the total left the bound is 2 s; without limits the deadline is the clock's
    // maximum, so the bound is 5 s.
    asio::steady_timer bound(st->wake.get_executor(), std::min(deadline, Clock::now() + kGracefulEnd));
    // On expiry, closing the viewer ends the shutdown awaited below; a cancelled timer arrives
    // with an error and closes nothing.
    bound.async_wait([st](ErrorCode ec) {
      if (!ec) st->viewer.Get().Close();
    });
    auto op = asio::async_initiate<decltype(kAwait), void(ErrorCode)>(
        [s = &st->viewer.Get()](auto h) { s->AsyncShutdownSend(std::move(h)); }, kAwait);
    co_await std::move(op);
    bound.cancel();
  }
  st->viewer.Get().Close();
}

asio::awaitable<void> splice(net::AnyStream viewer, net::AnyStream camera, std::optional<SpliceLimits> limits) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<SpliceState>(ex, std::move(viewer), std::move(camera));
  Clock::time_point end = Clock::time_point::max();
  if (limits) {
    end = Clock::now() + limits->total;
    st->op = limits->op;
    // The state owns the watchdog, so a strong pointer in its callback would make a cycle.
    std::weak_ptr<SpliceState> weak = st;
    st->watch = std::make_shared<detail::Watchdog>(ex, end, [weak] {
      if (auto s = weak.lock()) s->closeBoth();
    });
    asio::co_spawn(ex, detail::Watchdog::Run(st->watch), [st](std::exception_ptr e) {
      if (e && !st->failed) st->failed = e;
    });
  }
  for (size_t i : {kUp, kDown}) {
    asio::co_spawn(ex, direction(st, i), [st, i](std::exception_ptr e, bool clean) {
      if (e && !st->failed) st->failed = e;
      st->ended(i, clean && !e);
    });
  }
  bool finished = false;
  while (st->running > 0) {
    if (st->first && !finished) {
      finished = true;
      co_await finish(st, end);
      // The other direction may have ended during finish, when its cancel had no wait to wake.
      // Waiting without looking at running again would then never return.
      continue;
    }
    // The timer serves as a signal: it is not meant to expire, and ended wakes it by cancelling.
    st->wake.expires_at(Clock::time_point::max());
    co_await st->wake.async_wait(kAwait);
  }
  if (st->watch) st->watch->Stop();
  if (st->failed) std::rethrow_exception(st->failed);
}

}  // namespace

// Without limits no watchdog is made, so waitStarts and waitEnds do nothing and a silent pair
// stays open.
asio::awaitable<void> PlainSplice(net::AnyStream viewer, net::AnyStream camera) {
  auto op = splice(std::move(viewer), std::move(camera), std::nullopt);
  co_await std::move(op);
}

// The total also bounds the orderly end in finish.
asio::awaitable<void> LimitedSplice(net::AnyStream viewer, net::AnyStream camera, SpliceLimits limits) {
  auto op = splice(std::move(viewer), std::move(camera), limits);
  co_await std::move(op);
}

}  // namespace vistrel::tunnel
