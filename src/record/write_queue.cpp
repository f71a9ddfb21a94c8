#include "record/write_queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "core/disk_pool.hpp"

namespace vistrel::record {

namespace asio = boost::asio;

WriteQueue::WriteQueue(std::function<void(std::exception_ptr)> onError)
    : strand_(asio::make_strand(core::DiskPool().get_executor())),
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
