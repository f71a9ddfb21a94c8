// The account's older camera list: a blob only the account passphrase
// opens. Argon2id over the passphrase (in Unicode NFC) gives a master
// secret; HKDF-SHA256 derives from it the key that signs in and the key
// that opens the blob.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "cloud/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace vistrel::vault {

// HKDF labels of the two keys, shared with the account's other clients.
inline constexpr std::string_view kAuthLabel = "vistrel-auth";
static_assert(kAuthLabel.size() == 12);
inline constexpr std::string_view kVaultLabel = "vistrel-vault";
static_assert(kVaultLabel.size() == 13);

inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;
inline constexpr uint8_t kFormat = 1;
// format, nonce, tag
inline constexpr size_t kMinBlob = 1 + 12 + 16;

// What this relay agrees to spend on one derivation; the server chooses
// the parameters, so they are bounded here.
inline constexpr uint32_t kMaxMemoryKiB = 1u << 20;  // 1 GiB
inline constexpr uint32_t kMaxIterations = 64;

inline const core::Sentinel ErrWrongPassphrase{
    "vault: could not be opened — wrong passphrase, or the data has been altered"};

struct KDF {
  uint32_t memoryKiB = 0;
  uint32_t iterations = 0;
  uint8_t parallelism = 0;
};

struct Keys {
  std::string authKey;   // 32 bytes
  std::string vaultKey;  // 32 bytes
};

// The passphrase in Unicode normalisation form C; text that is not UTF-8
// is left as it is.
std::string NFC(std::string_view text);

// Argon2id over the passphrase in NFC: 32 bytes.
core::Result<std::string> MasterSecret(std::string_view passphrase, std::string_view salt, uint32_t memoryKiB,
                                       uint32_t iterations, uint8_t parallelism);
// The two keys HKDF derives from the master secret.
core::Result<Keys> KeysFromMaster(std::string_view master);

// Checks the server's parameters, then MasterSecret and KeysFromMaster.
core::Result<Keys> DeriveKeys(std::string_view passphrase, std::string_view salt, uint32_t memoryKiB,
                              uint32_t iterations, uint8_t parallelism);

// Empty blob: empty content.
core::Result<std::string> Open(std::string_view vaultKey, std::string_view blob);
// The blob as the account's clients write it (random nonce when none).
core::Result<std::string> Seal(std::string_view vaultKey, std::string_view plaintext,
                               std::optional<std::string> nonce = std::nullopt);

struct Target {
  std::string Name, Host;
  int Port = 0;
  bool Private = false;
  // "host:port", an IPv6 host in square brackets.
  std::string Addr() const;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Camera {
  std::string id, name, host;
  int onvifPort = 0;
  std::optional<std::string> rtspUri, manualRtspUri;
  int64_t updatedAt = 0;
  bool deleted = false;
  std::optional<boost::json::value> privacy;

  bool Private() const;
};

struct Data {
  int schema = 1;
  std::vector<Camera> cameras;
  std::optional<std::string> relayBaseUrl, relayToken;

  std::vector<Target> Targets() const;
};

// Empty content is an empty vault.
core::Result<Data> Parse(std::string_view plaintext);

struct KDFAnswer {
  std::string salt;  // raw bytes
  KDF kdf;
};

// The three calls of the vault, each refused outside 200-299.
class Client {
 public:
  explicit Client(cloud::Options opts);

  boost::asio::awaitable<core::Result<KDFAnswer>> KDFFor(core::ContextPtr ctx, std::string email) const;
  // The session token.
  boost::asio::awaitable<core::Result<std::string>> Login(core::ContextPtr ctx, std::string email,
                                                          std::string authKey) const;
  // The raw blob.
  boost::asio::awaitable<core::Result<std::string>> Blob(core::ContextPtr ctx, std::string session) const;

 private:
  cloud::Client cloud_;
};

// Signs in with a key derived from the passphrase, downloads the blob and
// opens it. The derivation runs off the caller's thread.
boost::asio::awaitable<core::Result<Data>> Fetch(core::ContextPtr ctx, cloud::Options opts, std::string email,
                                                 std::string passphrase);

}  // namespace vistrel::vault
