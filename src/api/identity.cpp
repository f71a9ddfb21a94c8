#include "api/identity.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "core/encoding.hpp"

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
    host = host.substr(1, close == std::string_view::npos ? host.npos : close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (auto pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  std::string h(host);
  unsigned char b[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, h.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) return inet_ntop(AF_INET, b + 12, out, sizeof out);
    return inet_ntop(AF_INET6, b, out, sizeof out);
  }
  return h;
}

bool IsLocalAddress(std::string_view ipText) {
  std::string ip(ipText);
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    static const unsigned char lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, lo, 16) == 0) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      char out[INET_ADDRSTRLEN];
      return IsLocalAddress(inet_ntop(AF_INET, b + 12, out, sizeof out));
    }
  }
  return false;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vistrel::api
