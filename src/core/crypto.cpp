/*
 * Wraps OpenSSL's HKDF-SHA256, AES-256-GCM and random generator in calls that take and return byte
 * strings. Each call builds its own context, freed by unique_ptr on every return path, so calls
 * share no cipher state. Sealing puts the tag behind the ciphertext, and opening splits it off
 * again and checks it before giving out plaintext. Failures either go through OpenSSLError, which
 * empties OpenSSL's error queue, or clear the queue themselves.
 */
#include "core/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>

namespace vistrel::core {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// Reports the oldest queued code and drops the rest, so that a later failure is not explained by a
// leftover one. With an empty queue the text is just what; a code without a reason string appears
// as its number.
Error OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text += ": " + (reason ? std::string(reason) : "error " + std::to_string(e));
  }
  return Error(LowerErrorText(text));
}

Result<std::string> HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info, size_t n) {
  // Fetched once: the lookup costs more than a derivation.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(OpenSSLError("HKDF is not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return Fail(OpenSSLError("HKDF"));
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end marker; without a salt, four of the five are
  // used.
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::string out(n, '\0');
  // HKDF yields at most 255 blocks of the hash, 8160 bytes with SHA-256; asking for more fails
  // here.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    return Fail(OpenSSLError("HKDF"));
  }
  return out;
}

// The caller must use a fresh nonce for each message under the same key, as GCM loses its
// protection when one repeats.
Result<std::string> AESGCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                               std::string_view aad) {
  // OpenSSL gets key and nonce as bare pointers and reads 32 and 12 bytes from them, so the sizes
  // are checked first.
  if (key.size() != 32 || nonce.size() != kGCMNonceBytes) return Fail("AES-256-GCM: wrong key or nonce size");
  // GCM does not pad: 100 bytes of plaintext give 116 bytes, with the tag at offset 100.
  std::string out(plaintext.size() + kGCMTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, key and nonce, additional data (a null output marks
  // it as such), plaintext, final, and the tag last, since it exists only after the final step.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kGCMNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.get(), dst, &len, bytes(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kGCMTagBytes), dst + plaintext.size()) != 1) {
    return Fail(OpenSSLError("AES-256-GCM"));
  }
  return out;
}

std::optional<std::string> AESGCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad) {
  if (key.size() != 32 || nonce.size() != kGCMNonceBytes || sealed.size() < kGCMTagBytes) return std::nullopt;
  // The reverse of sealing: 116 sealed bytes leave n = 100, and the last 16 are the tag.
  size_t n = sealed.size() - kGCMTagBytes;
  std::string out(n, '\0');
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(n));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag is compared in the final call, so out holds unverified plaintext until then and is
  // returned only if every step succeeded.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, int(kGCMNonceBytes), nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, bytes(key), bytes(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1) &&
            EVP_DecryptUpdate(c.get(), dst, &len, bytes(sealed), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kGCMTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), dst + len, &len) == 1;
  if (!ok) {
    // A failed match is an ordinary result here; its queue entries must not show up in a later
    // OpenSSLError.
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    return Fail(OpenSSLError("random bytes"));
  }
  return out;
}

}  // namespace vistrel::core
