#include "record/write_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

namespace vistrel::record {

namespace asio = boost::asio;

namespace {

// Threads wait on the disk, not on the processor: a few let several
// cameras sync at once without one slow disk holding up the rest.
constexpr int kPoolThreads = 4;

asio::thread_pool& pool() {
  static asio::thread_pool p(kPoolThreads);
  return p;
}

}  // namespace

WriteQueue::WriteQueue(std::function<void(std::exception_ptr)> onError)
    : strand_(asio::make_strand(pool().get_executor())),
      queued_(std::make_shared<std::atomic<size_t>>(0)),
      onError_(std::make_shared<std::function<void(std::exception_ptr)>>(std::move(onError))) {}

void WriteQueue::Post(std::function<void()> job, size_t bytes) {
  queued_->fetch_add(bytes, std::memory_order_relaxed);
  asio::post(strand_, [job = std::move(job), bytes, q = queued_, onError = onError_] {
    // An exception must not escape into the pool's thread.
    try {
      job();
    } catch (...) {
      if (*onError) (*onError)(std::current_exception());
    }
    q->fetch_sub(bytes, std::memory_order_relaxed);
  });
}

void WriteQueue::Drain() {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(strand_, [&done] { done.set_value(); });
  f.wait();
}

asio::awaitable<void> WriteQueue::Drained() {
  // Completes on the strand after the jobs before it, then resumes the
  // caller on its own executor.
  co_await asio::post(strand_, asio::use_awaitable);
}

}  // namespace vistrel::record
