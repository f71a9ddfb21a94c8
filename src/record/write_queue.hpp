// Recording's disk work (writes with fsync, renames, the owner's reports
// that follow them) runs off the network threads, on the disk pool. Each
// session has one queue: its jobs run one at a time, in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vistrel::record {

class WriteQueue {
 public:
  // onError gets what a job throws (the queue goes on with the next job).
  explicit WriteQueue(std::function<void(std::exception_ptr)> onError = nullptr);
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Runs job after every job posted before it. `bytes` counts towards
  // Queued() until the job has run.
  void Post(std::function<void()> job, size_t bytes = 0);
  // Bytes of the jobs not yet run: how far the disk is behind.
  size_t Queued() const { return queued_->load(std::memory_order_relaxed); }

  // Until every job posted so far has run.
  void Drain();
  boost::asio::awaitable<void> Drained();

 private:
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
  std::shared_ptr<std::atomic<size_t>> queued_;
  std::shared_ptr<std::function<void(std::exception_ptr)>> onError_;
};

}  // namespace vistrel::record
