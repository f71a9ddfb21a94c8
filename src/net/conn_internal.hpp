// One served connection, as the listening server tracks it. Not for other
// folders: they use ServeConn or Server.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"

namespace vistrel::net::detail {

class ConnState;

class Conn {
 public:
  // The connection gets a strand of its own on the stream's executor, or,
  // when `singleThread` says that executor is run by one thread alone, that
  // executor itself. `draining`, when given, is the server's flag for
  // "shutting down": the connection then closes instead of waiting for
  // another request.
  Conn(AnyStream stream, ConnOptions opts, std::shared_ptr<std::atomic<bool>> draining, bool singleThread = false);
  ~Conn();

  asio::any_io_executor Executor() const;
  // Serves until the connection ends; never throws.
  asio::awaitable<void> Run();
  // From any thread: close the connection when it waits for a request
  // (a new one only once it is a few seconds old).
  void CloseIfIdle();
  // From any thread: close it now and end its request's context.
  void Cut();

 private:
  std::shared_ptr<ConnState> s_;
};

}  // namespace vistrel::net::detail
