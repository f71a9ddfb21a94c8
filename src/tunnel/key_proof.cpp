/*
 * Binds a public key to a token as a text of 44 characters, whatever their sizes, since the MAC is
 * 32 bytes.
 */
#include "tunnel/key_proof.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "core/encoding.hpp"

namespace vistrel::tunnel {

std::string KeyProof(std::span<const unsigned char> spki, std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki.data(), spki.size(), digest);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Throws on failure, so a caller never gets a proof made from an empty MAC.
  if (HMAC(EVP_sha256(), token.data(), int(token.size()), digest, sizeof digest, mac, &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 unavailable");
  }
  return core::Base64Encode(std::span<const uint8_t>(mac, len));
}

}  // namespace vistrel::tunnel
