/*
 * Hands out TLS server contexts whose self-signed certificate carries a proof for each non-empty
 * token, computed over the public key and that token. NewCertSource fixes the key and its encoded
 * public part once; GetCertificate then asks for the tokens on each call, returns the cached
 * context while they are unchanged, and calls build when they differ. A context is made anew
 * rather than altered, so whoever still holds an older one keeps it intact. mu_ is held through
 * the whole lookup and guards the cached context with the token text it was built for.
 */
#include "tunnel/cert_source.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <boost/asio/ssl/context.hpp>

#include "tunnel/key_proof.hpp"

namespace vistrel::tunnel {

namespace ssl = boost::asio::ssl;

// Owns one reference to the key; whoever makes a Key must hand over a reference of its own.
struct CertSource::Key {
  explicit Key(EVP_PKEY* k) : pkey(k) {}
  ~Key() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey;
};

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return text;
}

// Ownership moves twice: set0_value gives s to n, and the push gives n to names. Before the first
// step both are freed here; after it, freeing n is enough.
bool addURI(GENERAL_NAMES* names, const std::string& uri) {
  GENERAL_NAME* n = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (n == nullptr || s == nullptr || ASN1_STRING_set(s, uri.data(), int(uri.size())) != 1) {
    GENERAL_NAME_free(n);
    ASN1_IA5STRING_free(s);
    return false;
  }
  GENERAL_NAME_set0_value(n, GEN_URI, s);
  if (sk_GENERAL_NAME_push(names, n) == 0) {
    GENERAL_NAME_free(n);
    return false;
  }
  return true;
}

// Ten calendar years on, as a date adds years.
time_t yearsLater(time_t t, int years) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // timegm normalises the date: 29 February 2024 plus 10 gives 29 February 2034, which becomes 1
  // March.
  tm.tm_year += years;
  return timegm(&tm);
}

}  // namespace

CertSource::CertSource(std::shared_ptr<Key> key, std::string spki, ProofTokensFunc tokens)
    : key_(std::move(key)), spki_(std::move(spki)), tokens_(std::move(tokens)) {}

core::Result<net::TLSContext> CertSource::GetCertificate() {
  // One lookup at a time, tokens included: a handshake that read older
  // tokens cannot replace the certificate of newer ones.
  std::lock_guard lk(mu_);
  std::pair<std::string, std::vector<std::string>> toks;
  if (tokens_) toks = tokens_();
  // The tokens joined with zero bytes: master m with others a and b gives m, 0, a, 0, b. The
  // separators keep the pair ab, c apart from a, bc. Order counts, so the same tokens in another
  // order lead to a new build.
  std::string cacheKey = toks.first;
  cacheKey += '\0';
  for (size_t i = 0; i < toks.second.size(); ++i) {
    if (i > 0) cacheKey += '\0';
    cacheKey += toks.second[i];
  }
  if (current_ && cacheKey == forKey_) return current_;
  // A failed build leaves current_ and forKey_ as they were; this call gets the error and a later
  // one can try again.
  auto made = build(toks.first, toks.second);
  if (!made) return made;
  current_ = *made;
  forKey_ = std::move(cacheKey);
  return current_;
}

core::Result<net::TLSContext> CertSource::build(const std::string& master, const std::vector<std::string>& others) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return core::Fail(sslError("tunnel: making a certificate"));

  // A serial uniformly drawn below 2^62.
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return core::Fail(sslError("tunnel: random serial"));
  // Clears the top two of 64 bits: 0xff becomes 0x3f.
  raw[0] &= 0x3f;
  std::unique_ptr<BIGNUM, BNFree> serial(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return core::Fail(sslError("tunnel: certificate serial"));
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  static constexpr char kCommonName[] = "vistrel relay (tunnel)";
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return core::Fail(sslError("tunnel: certificate name"));
  }

  time_t now = std::time(nullptr);
  // Starts an hour back, for peers whose clock is behind.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), yearsLater(now, 10)) == nullptr) {
    return core::Fail(sslError("tunnel: certificate validity"));
  }
  if (X509_set_pubkey(cert.get(), key_->pkey) != 1) return core::Fail(sslError("tunnel: certificate key"));

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return core::Fail(sslError("tunnel: certificate extension"));
    int ok = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) return core::Fail(sslError("tunnel: certificate extension"));
  }

  const auto* spki = reinterpret_cast<const unsigned char*>(spki_.data());
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
  bool ok = names != nullptr;
  if (ok && !master.empty()) ok = addURI(names.get(), "vistrel-proof:" + KeyProof({spki, spki_.size()}, master));
  for (const auto& t : others) {
    if (ok && !t.empty()) {
      ok = addURI(names.get(), "vistrel-account-proof:" + KeyProof({spki, spki_.size()}, t));
    }
  }
  if (!ok) return core::Fail(sslError("tunnel: certificate names"));
  // Without any token there are no names, and the certificate gets no such extension at all rather
  // than an empty one. The call encodes names, which stay owned here.
  if (sk_GENERAL_NAME_num(names.get()) > 0 &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return core::Fail(sslError("tunnel: certificate names"));
  }

  // Ed25519 and Ed448 sign the message itself; every other key a SHA-256 digest.
  int type = EVP_PKEY_get_base_id(key_->pkey);
  const EVP_MD* md = (type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448) ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key_->pkey, md) <= 0) return core::Fail(sslError("tunnel: signing the certificate"));

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // The certificate goes first, so that setting the key checks that the two match. The context
  // takes its own references, so cert may be freed on return.
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 || SSL_CTX_use_PrivateKey(native, key_->pkey) != 1) {
    return core::Fail(sslError("tunnel: certificate settings"));
  }
  return ctx;
}

core::Result<std::shared_ptr<CertSource>> NewCertSource(const net::TLSContext& keyOf, ProofTokensFunc tokens) {
  EVP_PKEY* pkey = nullptr;
  if (keyOf) {
    pkey = SSL_CTX_get0_privatekey(keyOf->native_handle());
    if (pkey == nullptr) return core::Fail("tunnel: the TLS settings hold no private key");
    // The get0 call lends the key without a reference, and Key frees one, so one is added. A
    // generated key arrives with its own.
    EVP_PKEY_up_ref(pkey);
  } else {
    pkey = EVP_EC_gen("P-256");
    if (pkey == nullptr) return core::Fail(sslError("tunnel: generating a P-256 key"));
  }
  // Wrapped before the encoding, so that an error return below frees pkey.
  auto key = std::make_shared<CertSource::Key>(pkey);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(pkey, &der);
  if (n <= 0) return core::Fail(sslError("tunnel: encoding the public key"));
  std::string spki(reinterpret_cast<const char*>(der), size_t(n));
  OPENSSL_free(der);
  return std::make_shared<CertSource>(std::move(key), std::move(spki), std::move(tokens));
}

}  // namespace vistrel::tunnel
