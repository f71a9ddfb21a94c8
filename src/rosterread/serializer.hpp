// Keeps roster reads one at a time and at least a gap apart; whoever asks
// while a read is pending shares that read's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"

namespace vistrel::rosterread {

namespace asio = boost::asio;

inline const core::Sentinel ErrReadStillRunning{"rosterread: the read is still running"};
inline const core::Sentinel ErrNoRoster{"rosterread: this relay does not read a roster"};

struct Info {
  int64_t UpdatedAt = 0;  // milliseconds since the Unix epoch; 0: not known
};

using ReadFunc = std::function<asio::awaitable<core::Result<Info>>(core::ContextPtr)>;

struct Finished {
  Info info;
  std::optional<core::Error> err;
  bool refresh = false;  // some caller asked for a refresh
  int requests = 0;      // callers that shared the read
  core::Duration took{0};
};

using Clock = std::chrono::steady_clock;

struct Options {
  core::Duration gap{0};                   // between the starts of two reads
  std::function<Clock::time_point()> now;  // the steady clock when null
  // Waits the duration or until ctx ends; a timer when null.
  std::function<asio::awaitable<void>(core::ContextPtr, core::Duration)> sleep;
  // After every read, on the reading task.
  std::function<void(const Finished&)> finished;
  core::LoggerPtr log;  // for what escapes the reading task
};

class Serializer {
 public:
  // Reads run on a strand of ex, within ctx; they end when ctx ends.
  Serializer(core::ContextPtr ctx, asio::any_io_executor ex, ReadFunc read, Options opts);
  Serializer(const Serializer&) = delete;
  Serializer& operator=(const Serializer&) = delete;
  // Waits for the reading task: cancel its context first.
  ~Serializer();

  // Joins the pending read or asks for one, and waits for it. When ctx
  // ends first: ErrReadStillRunning, and the read goes on.
  asio::awaitable<core::Result<Info>> Do(core::ContextPtr ctx, bool refresh);
  // The same from a thread that is not one of the executor's.
  core::Result<Info> DoBlocking(core::ContextPtr ctx, bool refresh);

  // Callers joined to the read that waits to start (for tests and status).
  int PendingRequests();

  // Refuses new reads and waits for the task.
  void Close();

  struct Flight;

 private:
  std::shared_ptr<Flight> join(bool refresh);
  asio::awaitable<void> run();
  asio::awaitable<void> sleep(core::Duration d);

  core::ContextPtr ctx_;
  asio::strand<asio::any_io_executor> strand_;
  ReadFunc read_;
  Options opts_;
  core::TaskGroup tasks_;

  std::mutex mu_;
  bool running_ = false;
  bool closed_ = false;
  std::shared_ptr<Flight> next_;
  std::optional<Clock::time_point> lastStart_;
};

}  // namespace vistrel::rosterread
