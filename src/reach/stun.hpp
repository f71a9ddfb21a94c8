// STUN binding requests (RFC 5389): the one question the reachability
// check asks a STUN server, and the reader of its answer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"

namespace vistrel::reach {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingResponse = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr size_t kHeaderSize = 20;
// What one read of an answer takes in.
inline constexpr size_t kMaxAnswer = 1500;

using TransactionID = std::array<uint8_t, 12>;

// A binding request without attributes: 20 bytes.
std::vector<uint8_t> BindingRequest(const TransactionID& id);

// The mapped address of a binding response to the request with that id:
// the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS. Errors begin with "stun:".
core::Result<boost::asio::ip::address> ParseBindingResponse(std::span<const uint8_t> msg, const TransactionID& id);

// Asks one server ("host:port") over UDP for this machine's address as
// the server sees it; the limit bounds the lookup and the whole exchange.
boost::asio::awaitable<core::Result<boost::asio::ip::address>> MappedAddress(core::ContextPtr ctx, std::string server,
                                                                             core::Duration limit);

}  // namespace vistrel::reach
