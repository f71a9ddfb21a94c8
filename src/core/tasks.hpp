// Ownership of background work: every coroutine and thread belongs to a
// TaskGroup that can refuse new work, be waited for, and reports what
// escaped a task instead of losing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/duration.hpp"
#include "core/log.hpp"

namespace vistrel::core {

namespace asio = boost::asio;

class TaskGroup {
 public:
  explicit TaskGroup(LoggerPtr log = nullptr);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task: owners Close and Wait before they go away.
  ~TaskGroup();

  // Starts a coroutine counted by the group. An exception escaping it is
  // logged at error level with the task's name. False (and nothing started)
  // after Close.
  bool Spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name);
  // Runs fn on a thread of its own, counted the same way.
  bool Go(std::function<void()> fn, std::string name);
  // Counts work that the caller starts itself; pair with Done().
  bool Add();
  void Done();

  // Refuses new tasks from now on.
  void Close();
  void Wait();
  // True when every task ended within the limit.
  bool WaitFor(Duration limit);
  size_t Running() const;

 private:
  LoggerPtr log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// An io_context run by a fixed number of threads until Stop.
class IoThreads {
 public:
  explicit IoThreads(unsigned threads = 2);
  ~IoThreads();
  asio::io_context& Io() { return io_; }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  // Lets the threads finish the queued work and joins them.
  void Stop();

 private:
  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vistrel::core
