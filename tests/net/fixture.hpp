// A server on 127.0.0.1 with a port of its own, run on two I/O threads
// (or, with VISTREL_TEST_HTTP_THREADS set, on that many threads of its own).
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/tasks.hpp"
#include "net/http_server.hpp"

namespace vistrel::testing {

inline boost::asio::awaitable<void> SleepFor(core::Duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Waits until the context ends, polling; false when the limit ran out.
inline boost::asio::awaitable<bool> WaitDone(core::ContextPtr ctx, core::Duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Done is tested ahead of the clock, so a context that has already ended gives true even with a
  // limit of zero.
  while (!ctx->Done()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await SleepFor(std::chrono::milliseconds(5));
  }
  co_return true;
}

// Collects log lines for checks.
class LogLines {
 public:
  LogLines()
      : log_(std::make_shared<core::Logger>(core::Level::Debug, [this](std::string_view line) {
          // The logger can be called from several I/O threads, hence the lock. The lambda holds
          // this, which stays valid because the mutex member rules out copying or moving a
          // LogLines.
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        })) {}
  core::LoggerPtr Logger() const { return log_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string Find(std::string_view part) const {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return l;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  core::LoggerPtr log_;
};

class TestServer {
 public:
  explicit TestServer(net::ServerOptions opts) {
    // Port 0 lets the kernel pick a free port, which tests then read through Port().
    if (opts.addr.empty()) opts.addr = "127.0.0.1:0";
    if (!opts.log) opts.log = logs.Logger();
    // A thread count set by the test itself wins over the variable.
    if (const char* n = std::getenv("VISTREL_TEST_HTTP_THREADS"); n != nullptr && opts.ioThreads == 0) {
      opts.ioThreads = unsigned(std::atoi(n));
    }
    server_ = std::make_unique<net::Server>(io_.Executor(), std::move(opts));
    // Listening comes before Serve is spawned, so clients can connect as soon as the constructor
    // returns.
    auto r = server_->Listen();
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    auto done = std::make_shared<std::promise<core::Result<void>>>();
    served_ = done->get_future();
    boost::asio::co_spawn(io_.Executor(), server_->Serve(), [done](std::exception_ptr e, core::Result<void> r) {
      // An exception becomes a failed Result, so whoever waits on the future gets a value in
      // either case.
      if (e) r = core::Fail("serve threw");
      done->set_value(std::move(r));
    });
  }
  ~TestServer() {
    if (!stopped_) (void)server_->Shutdown(std::chrono::seconds(2));
    // Served() may have taken the result already, which leaves the future invalid, and waiting on
    // an invalid future is undefined.
    if (served_.valid()) served_.wait_for(std::chrono::seconds(5));
    server_.reset();
  }

  int Port() const { return server_->Port(); }
  net::Server& Server() { return *server_; }
  core::Result<void> Shutdown(core::Duration limit) {
    // Set before the call, so the destructor does not shut down a second time whatever this one
    // returns.
    stopped_ = true;
    return server_->Shutdown(limit);
  }
  // Serve's result, once it has returned.
  std::optional<core::Result<void>> Served(std::chrono::milliseconds wait) {
    if (served_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    // get() empties the future: once a result has been returned, do not call Served again.
    return served_.get();
  }
  boost::asio::any_io_executor Executor() { return io_.Executor(); }

  // Declared ahead of io_ and server_, so it is destroyed after both and late log lines still have
  // a place to go.
  LogLines logs;

 private:
  core::IoThreads io_{2};
  std::unique_ptr<net::Server> server_;
  std::future<core::Result<void>> served_;
  bool stopped_ = false;
};

}  // namespace vistrel::testing
