// Timers that end with a context. The context's callback may run, and be
// destroyed, on whichever thread cancels it, possibly after the timer's
// io_context is gone: so it holds the timer only weakly.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"

namespace vistrel::core {

// Takes a context callback back when the scope ends, waiting out a run of
// it on another thread.
struct Unhook {
  ContextPtr ctx;
  Context::CallbackId id = 0;
  ~Unhook() {
    if (ctx) ctx->RemoveCallbackAndWait(id);
  }
};

// Cancels the timer, on the timer's executor, when ctx ends (at once when
// it has ended). The id is for RemoveCallback; 0 when ctx had ended.
Context::CallbackId CancelOnDone(const ContextPtr& ctx, const std::shared_ptr<boost::asio::steady_timer>& timer);

// Sleeps on the caller's executor; true when ctx ended first.
boost::asio::awaitable<bool> SleepFor(ContextPtr ctx, Duration d);
boost::asio::awaitable<bool> SleepUntil(ContextPtr ctx, Context::Clock::time_point t);

}  // namespace vistrel::core
