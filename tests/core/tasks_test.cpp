/*
 * Runs two coroutines and a plain function in one task group, and checks that the group waits for
 * them, logs the exception that escapes from one, and refuses new work once closed.
 */
#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace vistrel::core {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> sleepThen(std::chrono::milliseconds d, bool fail) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("boom");
}

TEST(TaskGroup, WaitsForAllAndLogsEscapes) {
  std::vector<std::string> lines;
  // The tasks run on several threads, so the function that receives the lines has to lock.
  std::mutex mu;
  auto log = std::make_shared<Logger>(Level::Debug, [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  IoThreads io(2);
  // Declared after io and so destroyed before it, while the threads are still there.
  TaskGroup g(log);
  ASSERT_TRUE(g.Spawn(io.Executor(), sleepThen(20ms, false), "ok"));
  ASSERT_TRUE(g.Spawn(io.Executor(), sleepThen(10ms, true), "failing"));
  ASSERT_TRUE(g.Go([] { std::this_thread::sleep_for(10ms); }, "thread"));
  EXPECT_TRUE(g.WaitFor(5s));
  EXPECT_EQ(g.Running(), 0u);
  g.Close();
  EXPECT_FALSE(g.Spawn(io.Executor(), sleepThen(1ms, false), "late"));
  // One line means that tasks which end normally log nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("msg=\"task failed\" task=failing err=boom"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vistrel::core
