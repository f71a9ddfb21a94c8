/*
 * Suspends a coroutine on a timer that the end of a context can cut short. SleepFor and SleepUntil
 * create the timer on the caller's executor and pass it to sleep, which hooks the context, waits
 * once and reads the result from the context's state.
 */
#include "core/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vistrel::core {

namespace asio = boost::asio;

Context::CallbackId CancelOnDone(const ContextPtr& ctx, const std::shared_ptr<asio::steady_timer>& timer) {
  std::weak_ptr<asio::steady_timer> weak = timer;
  return ctx->OnDone([weak] {
    auto t = weak.lock();
    if (!t) return;
    // A steady_timer may not be used from two threads at once, so the cancel is posted to its
    // executor.
    asio::post(t->get_executor(), [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
}

namespace {

asio::awaitable<bool> sleep(ContextPtr ctx, std::shared_ptr<asio::steady_timer> timer) {
  Unhook unhook{ctx, CancelOnDone(ctx, timer)};
  if (unhook.id == 0) co_return true;
  // as_tuple delivers a cancelled wait as a value instead of an exception; that value is dropped
  // because ctx->Done() gives the answer.
  auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
  co_return ctx->Done();
}

}  // namespace

asio::awaitable<bool> SleepFor(ContextPtr ctx, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto slept = sleep(ctx, std::make_shared<asio::steady_timer>(ex, d));
  co_return co_await std::move(slept);
}

asio::awaitable<bool> SleepUntil(ContextPtr ctx, Context::Clock::time_point t) {
  auto ex = co_await asio::this_coro::executor;
  auto slept = sleep(ctx, std::make_shared<asio::steady_timer>(ex, t));
  co_return co_await std::move(slept);
}

}  // namespace vistrel::core
