// Cancellation that flows down a tree: cancelling a context ends it and all
// of its children; a deadline ends it on its own. Components poll Done(),
// wait on it, or register a callback that closes what they are blocked on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace vistrel::core {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Ends the context it came with; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = uint64_t;

  // The root: never ends.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();

  bool Done() const;
  // Why it ended: ErrCanceled or ErrDeadlineExceeded; nothing while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context ends, on the thread that ends it and with
  // no lock held; at once (on this thread) when it has already ended.
  // Returns 0 in that case, otherwise an id for RemoveCallback.
  CallbackId OnDone(std::function<void()> fn);
  // The callback will not run any more (it may be running on the ending
  // thread now).
  void RemoveCallback(CallbackId id);
  // As RemoveCallback, and waits while the callback runs on another thread:
  // afterwards nothing it holds is in use, so what it refers to may go.
  void RemoveCallbackAndWait(CallbackId id);

  void Wait() const;
  // True when the context ended within the limit.
  bool WaitFor(Duration limit) const;

  // Ends the context with the given reason (ErrCanceled by the cancel func).
  void cancel(const Sentinel& why);

  Context() = default;  // use the factories

 private:
  static std::pair<ContextPtr, CancelFunc> child(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const Sentinel* err_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  // While ending: the callback being run, and on which thread.
  CallbackId running_ = 0;
  std::thread::id runningOn_;
  CallbackId nextId_ = 1;
  std::weak_ptr<Context> parent_;
  CallbackId parentCallback_ = 0;
};

// A context that stays open until Cancel(); for owners that have no parent
// context handy (tests, tools).
inline std::pair<ContextPtr, CancelFunc> NewCancelable() {
  return Context::WithCancel(Context::Background());
}

}  // namespace vistrel::core
