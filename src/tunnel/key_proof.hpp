// The proof that the key a viewer talks to belongs to a relay that knows a
// token, checked without any certificate authority.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vistrel::tunnel {

// Standard Base64 (padded) of HMAC-SHA256, keyed with the token, over the
// SHA-256 digest of the key's DER SubjectPublicKeyInfo.
std::string KeyProof(std::span<const unsigned char> spki, std::string_view token);

}  // namespace vistrel::tunnel
