// The symmetric pieces several formats share: HKDF-SHA256, AES-256-GCM and
// random bytes, over OpenSSL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::core {

inline constexpr size_t kGCMNonceBytes = 12;
inline constexpr size_t kGCMTagBytes = 16;

// HKDF-SHA256 (extract and expand); an empty salt is no salt.
Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info, size_t n);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by its 16-byte tag.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad = {});
// Nothing when the tag does not match (or the sizes are wrong).
std::optional<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad = {});

Result<std::string> RandomBytes(size_t n);

// OpenSSL's reason for its last failure, after what, in lower case; the
// error queue is cleared.
Error OpenSSLError(std::string_view what);

}  // namespace vistrel::core
