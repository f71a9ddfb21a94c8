// What the console commands share: a context that an interrupt or a
// termination signal ends, coroutines run to their end on the console's
// thread, progress dots, and line input that a signal can cut short.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"

namespace vistrel::app {

// While it lives, SIGINT and SIGTERM end Ctx() instead of the process.
class SignalScope {
 public:
  SignalScope();
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  const core::ContextPtr& Ctx() const { return ctx_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  core::ContextPtr ctx_;
};

// Runs the coroutine on this thread until it ends; its result.
template <class T>
T runSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr escaped;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) {
      escaped = e;
    } else {
      out.emplace(std::move(v));
    }
  });
  io.run();
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*out);
}

// What to call this machine: the flag's value, else the host name, else
// "relay".
std::string machineName(const std::string& flag);

// Writes text to standard output at once.
void say(std::string_view text);

// Prints "." every period on a task of its own until Stop, which ends the
// line.
class Dots {
 public:
  explicit Dots(core::Duration every);
  ~Dots();
  Dots(const Dots&) = delete;
  Dots& operator=(const Dots&) = delete;
  void Stop();

 private:
  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  std::thread thread_;
};

// Lines from the console (or whatever standard input is).
class ConsoleReader {
 public:
  explicit ConsoleReader(int fd = 0) : fd_(fd) {}

  // One line, trimmed. Ends with ctx's error when ctx ends first; at the
  // end of input with "EOF".
  core::Result<std::string> readLine(const core::ContextPtr& ctx);

 private:
  int fd_;
  std::string buf_;
};

}  // namespace vistrel::app
