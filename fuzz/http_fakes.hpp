// Running an HTTP handler in-process for the harnesses of the HTTP layer:
// a response writer that keeps what the handler wrote.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "net/http.hpp"

namespace vistrel::fuzz {

class KeptResponse : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (!wroteHeader) status = s;
    wroteHeader = true;
  }
  boost::asio::awaitable<core::Result<void>> Write(std::string_view b) override {
    WriteHeader(200);
    body.append(b);
    co_return core::Result<void>{};
  }
  boost::asio::awaitable<core::Result<void>> Flush() override { co_return core::Result<void>{}; }
  int Status() const override { return status; }
  bool Written() const override { return wroteHeader || !body.empty(); }
  bool HeaderSent() const override { return wroteHeader; }
  uint64_t BytesWritten() const override { return body.size(); }
  void SetWriteDeadline(Clock::time_point) override {}
  void SetReadDeadline(Clock::time_point) override {}

  net::Headers headers;
  int status = 200;
  bool wroteHeader = false;
  std::string body;
};

// Runs the handler to its end; an exception that escapes it ends the run.
inline KeptResponse Run(const net::Handler& h, net::Request& req) {
  KeptResponse w;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, h(req, w), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return w;
}

}  // namespace vistrel::fuzz
