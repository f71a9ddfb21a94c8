// Running an HTTP handler in-process for the harnesses of the HTTP layer,
// with the API tests' writer that keeps what the handler wrote.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/fake_http.hpp"
#include "net/http.hpp"

namespace vistrel::fuzz {

// Runs the handler to its end; an exception that escapes it ends the run.
inline testing::RecordingWriter Run(const net::Handler& h, net::Request& req) {
  testing::RecordingWriter w;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, h(req, w), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return w;
}

}  // namespace vistrel::fuzz
