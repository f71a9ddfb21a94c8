// Reads one at a time, a gap apart, shared by everyone who asked while one
// was pending.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "rosterread/serializer.hpp"

namespace vistrel::rosterread {
namespace {

using namespace std::chrono_literals;

// A read that the test lets finish: it waits for `release` to pass its
// count, then answers with its own number.
struct Reads {
  std::atomic<int> started{0};
  std::atomic<int> released{0};
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> fail{false};
};

asio::awaitable<core::Result<Info>> slowRead(std::shared_ptr<Reads> r, core::ContextPtr ctx) {
  int n = ++r->started;
  if (++r->running > 1) r->overlaps++;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (r->released < n && !ctx->Done()) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  r->running--;
  if (r->fail) co_return core::Fail("read " + std::to_string(n) + " failed");
  co_return Info{int64_t(n)};
}

// Runs Do on the I/O threads and hands its result to a future.
std::future<core::Result<Info>> ask(core::IoThreads& io, Serializer& s, core::ContextPtr ctx, bool refresh) {
  return asio::co_spawn(io.Executor(), s.Do(std::move(ctx), refresh), asio::use_future);
}

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 2000 && !p(); ++i) std::this_thread::sleep_for(1ms);
  return p();
}

TEST(Serializer, TenAskersDuringARunningReadShareOneMoreRead) {
  core::IoThreads io(2);
  auto reads = std::make_shared<Reads>();
  std::mutex mu;
  std::vector<Finished> finished;
  Options o;
  o.finished = [&](const Finished& f) {
    std::lock_guard lk(mu);
    finished.push_back(f);
  };
  auto [ctx, cancel] = core::NewCancelable();
  Serializer s(
      ctx, io.Executor(), [reads](core::ContextPtr c) { return slowRead(reads, c); }, o);

  auto first = ask(io, s, core::Context::Background(), false);
  ASSERT_TRUE(eventually([&] { return reads->started == 1; }));
  std::vector<std::future<core::Result<Info>>> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(ask(io, s, core::Context::Background(), i == 3));
  ASSERT_TRUE(eventually([&] { return s.PendingRequests() == 10; }));
  reads->released = 1;
  EXPECT_EQ(first.get().value().UpdatedAt, 1);
  ASSERT_TRUE(eventually([&] { return reads->started == 2; }));
  reads->released = 2;
  for (auto& f : ten) EXPECT_EQ(f.get().value().UpdatedAt, 2);
  EXPECT_EQ(reads->started, 2);
  EXPECT_EQ(reads->overlaps, 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].requests, 1);
  EXPECT_FALSE(finished[0].refresh);
  EXPECT_EQ(finished[1].requests, 10);
  EXPECT_TRUE(finished[1].refresh);
  cancel();
}

TEST(Serializer, ReadsStartAGapApart) {
  core::IoThreads io(2);
  // A clock of the test's own: sleeping moves it on.
  auto now = std::make_shared<std::atomic<int64_t>>(1'000'000);
  std::vector<core::Duration> slept;
  std::vector<int64_t> starts;
  std::mutex mu;
  Options o;
  o.gap = 2s;
  o.now = [now] { return Clock::time_point(std::chrono::milliseconds(now->load())); };
  o.sleep = [now, &slept, &mu](core::ContextPtr, core::Duration d) -> asio::awaitable<void> {
    {
      std::lock_guard lk(mu);
      slept.push_back(d);
    }
    *now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    co_return;
  };
  auto [ctx, cancel] = core::NewCancelable();
  auto readFn = [now, &starts, &mu](core::ContextPtr) -> asio::awaitable<core::Result<Info>> {
    {
      std::lock_guard lk(mu);
      starts.push_back(now->load());
    }
    *now += 300;  // the read takes 300 ms
    co_return Info{};
  };
  Serializer s(ctx, io.Executor(), readFn, o);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.DoBlocking(core::Context::Background(), false));
  std::lock_guard lk(mu);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], 2000);
  EXPECT_EQ(starts[2] - starts[1], 2000);
  ASSERT_EQ(slept.size(), 2u);
  EXPECT_EQ(slept[0], 1700ms);
  cancel();
}

TEST(Serializer, ACallerThatStopsWaitingLeavesTheReadRunning) {
  core::IoThreads io(2);
  auto reads = std::make_shared<Reads>();
  auto [ctx, cancel] = core::NewCancelable();
  Serializer s(
      ctx, io.Executor(), [reads](core::ContextPtr c) { return slowRead(reads, c); }, Options{});
  auto [callerCtx, stop] = core::Context::WithTimeout(core::Context::Background(), 50ms);
  auto r = ask(io, s, callerCtx, true).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrReadStillRunning));
  EXPECT_EQ(r.error().Text(), "rosterread: the read is still running");
  auto blocking = s.DoBlocking(callerCtx, true);  // already over: at once
  EXPECT_TRUE(blocking.error().Is(ErrReadStillRunning));
  // The read goes on; a later caller joins the next one.
  EXPECT_EQ(reads->started, 1);
  auto later = ask(io, s, core::Context::Background(), false);
  // The blocking caller joined the pending read too before it gave up.
  ASSERT_TRUE(eventually([&] { return s.PendingRequests() == 2; }));
  reads->released = 2;
  EXPECT_EQ(later.get().value().UpdatedAt, 2);
  reads->fail = true;
  auto failing = ask(io, s, core::Context::Background(), false);
  ASSERT_TRUE(eventually([&] { return reads->started == 3; }));
  reads->released = 3;
  EXPECT_EQ(failing.get().error().Text(), "read 3 failed");
  cancel();
}

TEST(Serializer, TheSerializersEndEndsPendingReads) {
  core::IoThreads io(2);
  auto reads = std::make_shared<Reads>();
  auto [ctx, cancel] = core::NewCancelable();
  Options o;
  o.gap = 1h;
  auto s = std::make_unique<Serializer>(
      ctx, io.Executor(), [reads](core::ContextPtr c) { return slowRead(reads, c); }, o);
  auto first = ask(io, *s, core::Context::Background(), false);
  reads->released = 1;
  ASSERT_TRUE(first.get());
  auto waiting = ask(io, *s, core::Context::Background(), false);  // sleeps out the hour's gap
  std::this_thread::sleep_for(20ms);
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled));
  EXPECT_EQ(reads->started, 1);
  s->Close();
  auto after = s->DoBlocking(core::Context::Background(), false);
  EXPECT_TRUE(after.error().Is(core::ErrCanceled));
}

}  // namespace
}  // namespace vistrel::rosterread
