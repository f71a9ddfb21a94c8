// The proofs with which the relay shows that it knows a token without
// sending it, and the checks around them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vistrel::api {

// The label that starts every "here" proof. The app computes the same HMAC
// with this exact text: changing it breaks every app in the field.
inline constexpr std::string_view kHereProofLabel = "vistrel-here-1\n";
static_assert(kHereProofLabel.size() == 15);

// Standard Base64 of HMAC-SHA256(key, label | nonce "\n" relayID "\n" seenAs).
std::string HereProof(std::string_view key, std::string_view nonce, std::string_view relayID, std::string_view seenAs);
// Standard Base64 of HMAC-SHA256(key, digest).
std::string DigestProof(std::string_view key, std::string_view digest);

std::string HMACSHA256(std::string_view key, std::string_view data);

// The address part of "ip:port" or "[ip%zone]:port" without zone; an
// IPv4-mapped IPv6 address is written as IPv4.
std::string ClientIP(std::string_view remote);
// Loopback, RFC 1918 or IPv6 unique-local, or link-local unicast.
bool IsLocalAddress(std::string_view ip);

// Compares in time that depends on the lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vistrel::api
