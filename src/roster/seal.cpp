/*
 * Implements the X25519 sealed box and looks after the private key file that opens it. SealTo
 * combines a one-time key with the recipient's public key, derives a content key from the shared
 * secret and encrypts under it. OpenWith splits the blob again and reaches the same content key
 * from its own private key and the one-time public key in the blob. Keys pass between callers as
 * Base64 text and are turned into raw bytes, then OpenSSL objects, only inside these functions.
 * EnsureKeyFile either reads the stored private key and recomputes its public half, or mints a
 * pair and stores the private half.
 */
#include "roster/seal.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/atomic_file.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace vistrel::roster {

namespace {

// Lets unique_ptr release OpenSSL keys on every return path, including the early error returns.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// OpenSSL takes unsigned bytes. The pointer carries no length and no terminator, so the size is
// passed beside it, and the viewed text must outlive the call.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL checks the length itself: raw input of other than 32 bytes yields null and so an error.
core::Result<PKey> privateKey(std::string_view raw) {
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()));
  if (!k) return core::Fail(core::OpenSSLError("invalid X25519 private key"));
  return k;
}

core::Result<PKey> publicKey(std::string_view raw) {
  PKey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()));
  if (!k) return core::Fail(core::OpenSSLError("invalid X25519 public key"));
  return k;
}

core::Result<std::string> rawPublic(EVP_PKEY* k) {
  std::string out(kKeyBytes, '\0');
  // In and out: the buffer's capacity going in, the bytes written coming back, which is why it is
  // compared afterwards.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != kKeyBytes) {
    return core::Fail(core::OpenSSLError("X25519 public key"));
  }
  return out;
}

// Gives the same 32 bytes from either side: one's private key with the other's public key. The
// context must be initialised before the peer is set, and the peer set before deriving; the ||
// chain keeps that order and stops at the first failure.
core::Result<std::string> sharedSecret(EVP_PKEY* mine, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(mine, nullptr));
  std::string out(kKeyBytes, '\0');
  size_t len = out.size();
  // A low-order peer point gives the all-zero secret, which OpenSSL refuses.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != kKeyBytes) {
    return core::Fail(core::OpenSSLError("X25519"));
  }
  return out;
}

// Binds the key to the label and to both public keys, so a change in any of them gives another
// content key. Sealing and opening must append them in this same order; with the roster's label
// the info is 17 + 32 + 32 = 81 bytes.
core::Result<std::string> contentKey(std::string_view label, std::string_view secret, std::string_view oneTimePublic,
                                     std::string_view recipientPublic) {
  std::string info;
  info.reserve(label.size() + 2 * kKeyBytes);
  info.append(label).append(oneTimePublic).append(recipientPublic);
  return core::HKDFSHA256(secret, {}, info, kKeyBytes);
}

}  // namespace

// 32 bytes encode to 44 characters ending in one "=", so the text of a key is 43 characters long.
std::string EncodeKey(std::string_view raw) {
  std::string s = core::Base64Encode(raw);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> DecodeKey(std::string_view text) {
  // Refuses the standard alphabet before the mapping below, which would otherwise make "+" and "-"
  // indistinguishable.
  if (text.find_first_of("+/") != std::string_view::npos) return std::nullopt;
  // The local name std does not hide the namespace, since a name before :: is looked up only among
  // namespaces and types; std::min below still resolves.
  std::string std(text);
  for (char& c : std) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Unpadded, or padded as a whole: half a padding is neither form.
  size_t pad = std.size() - std::min(std.size(), std.find_last_not_of('=') + 1);
  // A key of 43 characters passes bare, or with one "=" as 44. With two it is 45 long, not a
  // multiple of 4, and is refused.
  if (pad > 0 && std.size() % 4 != 0) return std::nullopt;
  auto raw = core::Base64Decode(std, core::Base64Padding::Optional);
  if (!raw || raw->size() != kKeyBytes) return std::nullopt;
  return raw;
}

core::Result<KeyPair> NewKey() {
  PKey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!k) return core::Fail("roster: mint a key", core::OpenSSLError("X25519 key generation"));
  std::string priv(kKeyBytes, '\0');
  size_t len = priv.size();
  if (EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(priv.data()), &len) != 1) {
    return core::Fail("roster: mint a key", core::OpenSSLError("X25519 private key"));
  }
  auto pub = rawPublic(k.get());
  if (!pub) return core::Fail("roster: mint a key", pub.error());
  return KeyPair{EncodeKey(priv), EncodeKey(*pub)};
}

// The public half is computed from the private one, so a key file need hold only the private text.
core::Result<std::string> PublicKeyOf(std::string_view privateText) {
  auto raw = DecodeKey(privateText);
  if (!raw) return core::Fail("roster: the private key is not 32 base64url bytes");
  auto k = privateKey(*raw);
  if (!k) return core::Fail("roster: private key", k.error());
  auto pub = rawPublic(k->get());
  if (!pub) return core::Fail("roster: private key", pub.error());
  return EncodeKey(*pub);
}

core::Result<std::string> SealTo(std::string_view magic, std::string_view label, std::string_view recipientPublicKey,
                                 std::string_view plaintext, const SealOptions& opts) {
  auto recipientRaw = DecodeKey(recipientPublicKey);
  if (!recipientRaw) return core::Fail("roster: public key: not 32 base64url bytes");
  auto recipient = publicKey(*recipientRaw);
  if (!recipient) return core::Fail("roster: public key", recipient.error());

  // The private half lives only in this call; the blob carries just the public half, from which
  // the recipient rebuilds the secret.
  PKey oneTime;
  if (opts.oneTimePrivateKey) {
    auto k = privateKey(*opts.oneTimePrivateKey);
    if (!k) return core::Fail("roster: mint an ephemeral key", k.error());
    oneTime = std::move(*k);
  } else {
    oneTime.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!oneTime) return core::Fail("roster: mint an ephemeral key", core::OpenSSLError("X25519 key generation"));
  }
  auto oneTimePublic = rawPublic(oneTime.get());
  if (!oneTimePublic) return core::Fail("roster: mint an ephemeral key", oneTimePublic.error());
  auto secret = sharedSecret(oneTime.get(), recipient->get());
  if (!secret) return core::Fail("roster: shared secret", secret.error());
  auto key = contentKey(label, *secret, *oneTimePublic, *recipientRaw);
  if (!key) return core::Fail("roster: derive", key.error());

  std::string nonce;
  // With both options set, equal inputs give an equal blob. Such a pair must not serve two
  // different plaintexts for one recipient and label, as AES-GCM breaks when a key and nonce
  // repeat.
  if (opts.nonce) {
    if (opts.nonce->size() != kNonceBytes) return core::Fail("roster: the nonce is not 12 bytes");
    nonce = *opts.nonce;
  } else {
    auto r = core::RandomBytes(kNonceBytes);
    if (!r) return core::Fail("roster: nonce", r.error());
    nonce = std::move(*r);
  }
  auto sealed = core::AESGCMSeal(*key, nonce, plaintext, magic);
  if (!sealed) return core::Fail("roster: cipher", sealed.error());
  std::string out;
  out.reserve(magic.size() + kKeyBytes + kNonceBytes + sealed->size());
  out.append(magic).append(*oneTimePublic).append(nonce).append(*sealed);
  return out;
}

core::Result<std::string> OpenWith(std::string_view magic, std::string_view label, std::string_view privateText,
                                   std::string_view blob) {
  // The private key is checked before the blob, so an unusable key is reported as such even when
  // the blob is malformed too.
  auto raw = DecodeKey(privateText);
  if (!raw) return core::Fail("roster: the private key is not 32 base64url bytes");
  auto mine = privateKey(*raw);
  if (!mine) return core::Fail("roster: private key", mine.error());
  auto minePublic = rawPublic(mine->get());
  if (!minePublic) return core::Fail("roster: private key", minePublic.error());

  const size_t header = magic.size() + kKeyBytes + kNonceBytes;
  // The size test comes first, so the slices below stay inside the blob. For the roster's 4-byte
  // magic the header is 48 bytes.
  if (blob.size() < header || blob.substr(0, magic.size()) != magic) return core::Fail(ErrNotSealed);
  std::string_view oneTimeRaw = blob.substr(magic.size(), kKeyBytes);
  std::string_view nonce = blob.substr(magic.size() + kKeyBytes, kNonceBytes);
  std::string_view sealed = blob.substr(header);
  auto oneTime = publicKey(oneTimeRaw);
  if (!oneTime) return core::Fail(ErrNotSealed);

  auto secret = sharedSecret(mine->get(), oneTime->get());
  if (!secret) return core::Fail(ErrWrongKey);
  auto key = contentKey(label, *secret, oneTimeRaw, *minePublic);
  if (!key) return core::Fail("roster: derive", key.error());
  auto plain = core::AESGCMOpen(*key, nonce, sealed, magic);
  // Another key, another label and altered ciphertext all fail the same authentication, so they
  // share one error.
  if (!plain) return core::Fail(ErrWrongKey);
  return std::move(*plain);
}

core::Result<std::string> Open(std::string_view privateText, std::string_view blob) {
  return OpenWith(kMagic, kLabel, privateText, blob);
}

std::string KeyFileBeside(const std::string& configPath) {
  // "conf/relay.json" gives "conf/roster.key"; a bare "relay.json" has an empty parent and gives
  // "./roster.key".
  std::filesystem::path dir =
      configPath.empty() ? std::filesystem::path(".") : std::filesystem::path(configPath).parent_path();
  if (dir.empty()) dir = ".";
  return (dir / "roster.key").string();
}

core::Result<std::string> ReadKeyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
  // Any group or other bit refuses the file, execute included: 0600 and 0400 pass, 0640 leaves 040
  // and fails.
  if ((st.st_mode & 077) != 0) {
    return core::Fail("roster: " + path + " may be read or changed by others than its owner; chmod 600 it");
  }
  if (st.st_uid != ::geteuid()) {
    return core::Fail("roster: " + path + " belongs to another user than the one running the relay");
  }
  auto data = core::ReadFile(path);
  if (!data) return core::Fail(data.error());
  // EnsureKeyFile ends the file with a newline, which is trimmed before decoding.
  std::string key(core::TrimSpace(*data));
  if (!DecodeKey(key)) return core::Fail("roster: " + path + ": the private key is not 32 base64url bytes");
  return key;
}

// A file that exists but is refused or unreadable is an error and is not replaced, since a new key
// could not open blobs sealed to the old one.
core::Result<KeptKey> EnsureKeyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto priv = ReadKeyFile(path);
    if (!priv) return core::Fail(priv.error());
    auto pub = PublicKeyOf(*priv);
    if (!pub) return core::Fail(pub.error());
    // Only a missing file leads to minting; another stat failure, such as a denied directory, is
    // returned.
    return KeptKey{{*priv, *pub}, false};
  } else if (errno != ENOENT) {
    return core::Fail(core::PathError("stat", path, errno));
  }
  auto k = NewKey();
  if (!k) return core::Fail(k.error());
  // The pair is handed out only after the write succeeds, so no caller gets a public key whose
  // private half was not stored.
  if (auto w = core::WriteFileAtomic(path, k->privateKey + "\n", core::kPrivateFileMode); !w) {
    return core::Fail(w.error());
  }
  return KeptKey{*k, true};
}

}  // namespace vistrel::roster
