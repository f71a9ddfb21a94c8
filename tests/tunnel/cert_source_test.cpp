/*
 * Builds certificates through NewCertSource and reads them back with OpenSSL to check what a
 * viewer relies on. Each non-empty token becomes one URI name holding a KeyProof over the
 * certificate's own public key, so key, tokens and names have to agree. The token function is
 * asked again at every GetCertificate, and the same TLS context comes back until its answer
 * changes. The signing key comes from the TLS settings passed in, or from the source itself when
 * they are null.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <boost/asio/ssl/context.hpp>

#include "tunnel/cert_source.hpp"
#include "tunnel/key_proof.hpp"

namespace vistrel::tunnel {
namespace {

struct Tokens {
  std::string master = "master-token";
  std::vector<std::string> others;
};

// The pointer is borrowed from the context: callers must not free it and must keep the context
// alive while they use it.
X509* leafOf(const net::TLSContext& ctx) {
  return SSL_CTX_get0_certificate(ctx->native_handle());
}

// Keeps the order of the names. A name that is not a URI becomes a fixed text, so an exact
// comparison fails on it instead of missing it. A certificate without the extension gives an empty
// list.
std::vector<std::string> urisOf(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_URI) {
      // ASN.1 strings carry their own length and need not end in a zero byte, so the length is
      // passed along.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                       size_t(ASN1_STRING_length(n->d.uniformResourceIdentifier)));
    } else {
      out.emplace_back("other name");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// With a null output pointer OpenSSL allocates the DER buffer itself, so it has to be released
// with OPENSSL_free once copied.
std::string spkiOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string s(reinterpret_cast<char*>(der), size_t(n));
  OPENSSL_free(der);
  return s;
}

std::string proof(const std::string& spki, const std::string& token) {
  return KeyProof({reinterpret_cast<const unsigned char*>(spki.data()), spki.size()}, token);
}

TEST(CertSource, ProvesTheTokensInOrderWithTheFieldsAViewerChecks) {
  // The empty token must leave no name, so one master and four others give four URIs, not five.
  // Having site-b before site-a shows that the list is not sorted.
  Tokens toks{"master", {"account", "", "site-b", "site-a"}};
  auto src = NewCertSource(nullptr, [&] { return std::pair{toks.master, toks.others}; });
  ASSERT_TRUE(src) << src.error().Text();
  auto ctx = (*src)->GetCertificate();
  ASSERT_TRUE(ctx) << ctx.error().Text();
  X509* cert = leafOf(*ctx);
  ASSERT_NE(cert, nullptr);

  // The proofs are computed over SPKI(), so they only hold if that is also the key inside the
  // certificate.
  EXPECT_EQ(spkiOf(X509_get0_pubkey(cert)), (*src)->SPKI());
  const std::string& spki = (*src)->SPKI();
  EXPECT_EQ(urisOf(cert), (std::vector<std::string>{
                              "vistrel-proof:" + proof(spki, "master"),
                              "vistrel-account-proof:" + proof(spki, "account"),
                              "vistrel-account-proof:" + proof(spki, "site-b"),
                              "vistrel-account-proof:" + proof(spki, "site-a"),
                          }));

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "vistrel relay (tunnel)");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1) << "self-signed with its own key";

  // From an hour ago to ten years on.
  time_t now = std::time(nullptr);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  // Ten years are 3650 days plus two or three leap days, hence 3652 or 3653. The extra hour at the
  // start is left over in secs.
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3653);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &now), 0);
  // 3500 seconds instead of the full 3600 leaves 100 seconds for a slow run between issuing and
  // checking.
  time_t early = now - 3500;
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &early), 0);

  EXPECT_EQ(X509_get_key_usage(cert), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert), uint32_t(XKU_SSL_SERVER));
  // Zero means that the certificate cannot act as a CA.
  EXPECT_EQ(X509_check_ca(cert), 0);

  // With a null target the conversion allocates a new number, which the test owns and frees below.
  const BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 62);
  BN_free(const_cast<BIGNUM*>(serial));
}

TEST(CertSource, ReusesTheCertificateUntilTheTokensChange) {
  Tokens toks{"m", {"a"}};
  // The tokens are captured by reference, so assigning to toks is all it takes to change what the
  // source sees at its next call.
  auto src = NewCertSource(nullptr, [&] { return std::pair{toks.master, toks.others}; });
  ASSERT_TRUE(src);
  auto first = (*src)->GetCertificate();
  auto again = (*src)->GetCertificate();
  ASSERT_TRUE(first && again);
  // Compares the context pointers: the cached object itself has to come back, not an equal
  // certificate made anew.
  EXPECT_EQ(first->get(), again->get());

  // The cache key joins with zero bytes: moving a token between the master
  // and the list, or splitting one, is a change.
  for (auto change : std::vector<Tokens>{{"m", {"a", "b"}}, {"m", {"b"}}, {"", {"m", "a"}}, {"m", {}}}) {
    // Each step is compared with the one before it, not with the start, because first moves along.
    // After the loop it holds the certificate for master "m" and no others.
    toks = change;
    auto next = (*src)->GetCertificate();
    ASSERT_TRUE(next);
    EXPECT_NE(next->get(), first->get());
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leafOf(*next)), X509_get0_serialNumber(leafOf(*first))), 0);
    first = next;
  }
  // An empty token proves nothing: the same certificate.
  toks = {"m", {""}};
  auto same = (*src)->GetCertificate();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), first->get());
  // No master token: only account proofs.
  toks = {"", {"x"}};
  auto noMaster = (*src)->GetCertificate();
  ASSERT_TRUE(noMaster);
  auto uris = urisOf(leafOf(*noMaster));
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_EQ(uris[0].rfind("vistrel-account-proof:", 0), 0u);
}

TEST(CertSource, SignsWithTheKeyOfTheAPIsTLSSettings) {
  // The context takes its own reference to the key, so the test still owns this one and frees it
  // at the end.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  auto api = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(api->native_handle(), key), 1);
  auto src = NewCertSource(api, [] { return std::pair{std::string("m"), std::vector<std::string>{}}; });
  ASSERT_TRUE(src) << src.error().Text();
  EXPECT_EQ((*src)->SPKI(), spkiOf(key));
  auto ctx = (*src)->GetCertificate();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(spkiOf(X509_get0_pubkey(leafOf(*ctx))), spkiOf(key));
  EVP_PKEY_free(key);

  // Settings without a key cannot sign.
  auto empty = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // The token function is null as well, so the failure has to come from the missing key before any
  // token is asked for.
  EXPECT_FALSE(NewCertSource(empty, nullptr));
}

}  // namespace
}  // namespace vistrel::tunnel
