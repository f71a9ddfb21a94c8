/*
 * Computes the Base64 HMAC proofs, strips a peer address to its bare text and decides whether such
 * text is a local address. The "here" route chains them: ClientIP's result goes to IsLocalAddress
 * and then into HereProof as seenAs.
 */
#include "api/identity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "core/encoding.hpp"
#include "core/netaddr.hpp"

namespace vistrel::api {

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
       &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string HereProof(std::string_view key, std::string_view nonce, std::string_view relayID, std::string_view seenAs) {
  std::string msg(kHereProofLabel);
  msg.append(nonce).append("\n").append(relayID).append("\n").append(seenAs);
  return core::Base64Encode(HMACSHA256(key, msg));
}

std::string DigestProof(std::string_view key, std::string_view digest) {
  return core::Base64Encode(HMACSHA256(key, digest));
}

std::string ClientIP(std::string_view remote) {
  std::string_view host = remote;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // "[fe80::1%eth0]:80" gives "fe80::1%eth0" here; the zone is cut further down. Without a
    // closing bracket the rest of the text is kept.
    host = host.substr(1, close == std::string_view::npos ? host.npos : close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means "ip:port". A bare IPv6 address has at least two, so it stays whole.
    host = host.substr(0, host.find(':'));
  }
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::string h(host);
  if (auto ip = core::ParseIP(h)) return ip->to_string();
  // Text that is no IP comes back as it is, and IsLocalAddress then answers false for it.
  return h;
}

bool IsLocalAddress(std::string_view ipText) {
  auto ip = core::ParseIP(ipText);
  return ip && (core::IsLoopback(*ip) || core::IsPrivate(*ip) || core::IsLinkLocal(*ip));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vistrel::api
