/*
 * Counts background work under one mutex, so that an owner can refuse more of it and wait for the
 * rest. Spawn and Go take a count through Add before they start anything and give it back through
 * Done when the task has ended. Wait and WaitFor block until the count is zero and then join the
 * threads that Go stored. IoThreads keeps an io_context running on its own threads until its work
 * guard is dropped.
 */
#include "core/tasks.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace vistrel::core {

TaskGroup::TaskGroup(LoggerPtr log) : log_(OrDefault(std::move(log))) {}

TaskGroup::~TaskGroup() {
  Close();
  Wait();
}

bool TaskGroup::Add() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void TaskGroup::Done() {
  std::lock_guard lk(mu_);
  // Notified with the mutex held, so that a waiter cannot return and destroy cv_ while notify_all
  // still uses it.
  if (--running_ == 0) cv_.notify_all();
}

bool TaskGroup::Spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  if (!Add()) return false;
  asio::co_spawn(ex, std::move(task), [this, name = std::move(name)](std::exception_ptr e) {
    // Logging has to come before Done: once the count reaches zero, a waiter may destroy the group
    // and log_ with it.
    if (e) log_->Error("task failed", {{"task", name}, {"err", ExceptionText(e)}});
    Done();
  });
  return true;
}

bool TaskGroup::Go(std::function<void()> fn, std::string name) {
  if (!Add()) return false;
  std::thread t([this, fn = std::move(fn), name = std::move(name)] {
    try {
      fn();
    } catch (const std::exception& x) {
      log_->Error("task failed", {{"task", name}, {"err", std::string(x.what())}});
    }
    Done();
  });
  std::lock_guard lk(mu_);
  threads_.push_back(std::move(t));
  return true;
}

void TaskGroup::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

void TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
    // Taking the threads out lets the joins run without the mutex, and a second Wait finds none to
    // join twice.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

bool TaskGroup::WaitFor(Duration limit) {
  std::unique_lock lk(mu_);
  // On a timeout the threads stay in threads_, for a later Wait to join.
  if (!cv_.wait_for(lk, limit, [&] { return running_ == 0; })) return false;
  auto threads = std::move(threads_);
  threads_.clear();
  lk.unlock();
  for (auto& t : threads) t.join();
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

IoThreads::IoThreads(unsigned threads)
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor())) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  Stop();
}

void IoThreads::Stop() {
  // While the guard exists, run() does not return even when idle. Must not be called from one of
  // these threads, which would then join itself.
  work_.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace vistrel::core
