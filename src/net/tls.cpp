/*
 * Reads a certificate file and a key file and builds the OpenSSL settings of a TLS server from
 * them. The certificate goes in before the key, because the last check compares the key with the
 * certificate already installed. Each OpenSSL failure empties the thread's error queue before
 * returning, so that a later TLS operation on the same thread does not pick up a stale error.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "core/atomic_file.hpp"

namespace vistrel::net {

namespace ssl = boost::asio::ssl;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the string's memory without copying it, so the string must outlive
// the BIO.
BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), int(data.size())));
}

}  // namespace

core::Result<TLSContext> LoadServerTLS(const std::string& certPath, const std::string& keyPath) {
  auto certPEM = core::ReadFile(certPath);
  if (!certPEM) return core::Fail(certPEM.error());
  auto keyPEM = core::ReadFile(keyPath);
  if (!keyPEM) return core::Fail(keyPEM.error());

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  // The first certificate is the leaf; the rest, in order, its chain.
  BioPtr bio = memBio(*certPEM);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    ERR_clear_error();
    return core::Fail("tls: failed to find any PEM data in certificate input");
  }
  int ok = SSL_CTX_use_certificate(native, leaf);
  // The settings took their own reference, so ours is released whether or not the call worked.
  X509_free(leaf);
  if (ok != 1) {
    ERR_clear_error();
    return core::Fail("tls: failed to parse certificate");
  }
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // On success the settings own the certificate; it is freed here only when they did not take
    // it.
    if (SSL_CTX_add0_chain_cert(native, extra) != 1) {
      X509_free(extra);
      ERR_clear_error();
      return core::Fail("tls: failed to parse certificate chain");
    }
  }
  // Reaching the end of the PEM text also queues an error.
  ERR_clear_error();

  BioPtr keyBio = memBio(*keyPEM);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return core::Fail("tls: failed to find any PEM data in key input");
  }
  ok = SSL_CTX_use_PrivateKey(native, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return core::Fail("tls: private key does not match public key");
  }
  return ctx;
}

}  // namespace vistrel::net
