// Deadlines on operations that cannot be cancelled one by one: a watchdog
// that closes the connections when a wait outlives its deadline or the whole
// exchange runs out. Touched only on the connections' strand.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vistrel::tunnel::detail {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(boost::asio::any_io_executor ex, Clock::time_point end, std::function<void()> fire)
      : timer_(std::move(ex)), end_(end), fire_(std::move(fire)) {}

  // A wait in `slot` must be over by `deadline`.
  void Arm(size_t slot, Clock::time_point deadline) {
    armed_[slot] = deadline;
    // Usually later than the wake-up already planned; only an earlier one
    // needs the timer moved.
    if (deadline < scheduled_) timer_.cancel();
  }
  void Disarm(size_t slot) { armed_[slot] = Clock::time_point::max(); }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool Fired() const { return fired_; }

  // Until Stop or the first overrun, which calls `fire` once.
  static boost::asio::awaitable<void> Run(std::shared_ptr<Watchdog> w) {
    while (!w->stopped_) {
      auto next = std::min(w->end_, *std::min_element(w->armed_.begin(), w->armed_.end()));
      if (Clock::now() >= next) {
        w->fired_ = true;
        w->fire_();
        co_return;
      }
      w->scheduled_ = next;
      w->timer_.expires_at(next);
      co_await w->timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      w->scheduled_ = Clock::time_point::min();
    }
  }

 private:
  boost::asio::steady_timer timer_;
  Clock::time_point end_;
  std::function<void()> fire_;
  std::array<Clock::time_point, 2> armed_{Clock::time_point::max(), Clock::time_point::max()};
  Clock::time_point scheduled_ = Clock::time_point::min();
  bool stopped_ = false;
  bool fired_ = false;
};

}  // namespace vistrel::tunnel::detail
