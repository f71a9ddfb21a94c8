// The certificate of the inner TLS: the relay's own key, with names that
// prove which tokens this relay knows, made again when the tokens change.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/tls.hpp"

namespace vistrel::tunnel {

// The master token, and the account and site tokens in a stable order.
using ProofTokensFunc = std::function<std::pair<std::string, std::vector<std::string>>()>;

class CertSource {
 public:
  // Settings for a TLS server handshake that present the certificate for
  // the tokens of this moment; the same settings while the tokens stay the
  // same. Safe from any thread.
  core::Result<net::TLSContext> GetCertificate();
  // The DER SubjectPublicKeyInfo of the key every certificate carries.
  const std::string& SPKI() const { return spki_; }

  struct Key;
  CertSource(std::shared_ptr<Key> key, std::string spki, ProofTokensFunc tokens);

 private:
  core::Result<net::TLSContext> build(const std::string& master, const std::vector<std::string>& others);

  std::shared_ptr<Key> key_;
  std::string spki_;
  ProofTokensFunc tokens_;
  std::mutex mu_;
  std::string forKey_;
  net::TLSContext current_;
};

// The signer is the private key of `keyOf` (the API's TLS settings), so that
// the tunnel and a direct connection show the same key; with null settings
// a new P-256 key, kept in memory only.
core::Result<std::shared_ptr<CertSource>> NewCertSource(const net::TLSContext& keyOf, ProofTokensFunc tokens);

}  // namespace vistrel::tunnel
