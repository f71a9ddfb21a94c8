// Pieces of the registry that are not part of its public surface but are
// worth testing on their own.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/duration.hpp"

namespace vistrel::relay {

class ClientConn;

namespace detail {

// Bytes moved per read in each direction.
inline constexpr std::size_t kChunk = 32 * 1024;

// The ports tried in order before falling back to a system-chosen one:
// [first, last], empty when first > last.
std::pair<int, int> PortWindow(int portStart);

struct PumpOptions {
  core::Duration idle;       // longest wait of one read or write
  core::Duration halfClose;  // how long the other direction may go on after a half-close
  bool splice = true;        // kernel-side copy for plain connections
};

// Copies a→b and b→a. A clean end of stream in one direction is passed on
// as a half-close (plain TCP destinations) and the other direction has the
// half-close limit to finish; an error, a read or write blocked longer than
// the idle limit, the half-close limit, or an end towards a TLS peer closes
// both. Returns when both directions ended. Both connections must share one
// strand and the caller must be running on it.
boost::asio::awaitable<void> Pump(std::shared_ptr<ClientConn> a, std::shared_ptr<ClientConn> b, PumpOptions o);

}  // namespace detail
}  // namespace vistrel::relay
