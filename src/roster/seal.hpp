// The roster key (X25519) and the sealed box the app seals the roster with:
// magic, a one-time X25519 public key, a nonce, then AES-256-GCM under a
// key derived with HKDF-SHA256 from the shared secret. Push notices use the
// same box with their own magic and label.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::roster {

// The roster's magic, also the sealing's associated data.
inline constexpr std::string_view kMagic = "QZR1";
static_assert(kMagic.size() == 4);
// Names the roster format, version 1, in the content key's derivation; the
// sealing app uses the same bytes.
inline constexpr std::string_view kLabel = "vistrel-roster-v1";
static_assert(kLabel.size() == 17);

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
// magic, one-time public key, nonce
inline constexpr size_t kHeaderBytes = 4 + kKeyBytes + kNonceBytes;

inline const core::Sentinel ErrNotSealed{"roster: not a sealed roster"};
inline const core::Sentinel ErrWrongKey{"roster: this key does not open it"};

struct KeyPair {
  std::string privateKey;  // unpadded URL-safe Base64 of 32 bytes
  std::string publicKey;
};

// A fresh roster key.
core::Result<KeyPair> NewKey();

// The public half of a private key text.
core::Result<std::string> PublicKeyOf(std::string_view privateKey);

// 32 key bytes from unpadded URL-safe Base64, or the padded form.
std::optional<std::string> DecodeKey(std::string_view text);
// Unpadded URL-safe Base64.
std::string EncodeKey(std::string_view raw);

struct SealOptions {
  std::optional<std::string> oneTimePrivateKey;  // 32 raw bytes; fresh when absent
  std::optional<std::string> nonce;              // 12 raw bytes; random when absent
};

// Seals plaintext to the recipient's public key (URL-safe Base64 text).
core::Result<std::string> SealTo(std::string_view magic, std::string_view label, std::string_view recipientPublicKey,
                                 std::string_view plaintext, const SealOptions& opts = {});

// Opens a roster blob with the private key text: ErrNotSealed for what is
// no sealed roster, ErrWrongKey when the key does not open it.
core::Result<std::string> Open(std::string_view privateKey, std::string_view blob);
// The same with another magic and label (push notices).
core::Result<std::string> OpenWith(std::string_view magic, std::string_view label, std::string_view privateKey,
                                   std::string_view blob);

// The roster key kept in a file of its own beside the configuration:
// "roster.key" in the configuration's directory ("." without one).
std::string KeyFileBeside(const std::string& configPath);
// Reads the private key text from the file, refusing a file that others
// than its owner may read or write.
core::Result<std::string> ReadKeyFile(const std::string& path);
// The key in the file when there is one, else a new one written there with
// owner-only permissions. made tells which.
struct KeptKey {
  KeyPair key;
  bool made = false;
};
core::Result<KeptKey> EnsureKeyFile(const std::string& path);

}  // namespace vistrel::roster
