// Copying between two TCP sockets inside the kernel (socket → pipe →
// socket), waiting for readiness through the reactor: the relay ports and
// the tunnel's camera splices both move bytes this way.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vistrel::net {

enum class SpliceEnd {
  EndOfStream,  // the source ended cleanly
  Done,         // an error, or a socket closed under the copy
  Unsupported,  // the kernel cannot splice these (nothing was moved)
};

// Called with true before each wait for readiness and false after it, so
// that the caller can time out a peer that stalls.
using SpliceWaitFunc = std::function<void(bool waiting)>;

// Moves bytes from `in` to `out` in chunks of `chunk` until one of them
// ends. Both sockets must outlive the copy; it yields the strand now and
// then so that a source that never runs dry cannot keep it.
boost::asio::awaitable<SpliceEnd> KernelSplice(boost::asio::ip::tcp::socket* in, boost::asio::ip::tcp::socket* out,
                                               size_t chunk, SpliceWaitFunc onWait);

}  // namespace vistrel::net
