#include <gtest/gtest.h>

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "tunnel/key_proof.hpp"

namespace vistrel::tunnel {
namespace {

TEST(KeyProof, IsTheHMACOfTheKeysDigestUnderTheToken) {
  // Reference computed with: printf 'spki' | openssl dgst -sha256 -binary |
  //   openssl dgst -sha256 -mac HMAC -macopt key:token -binary | base64
  const std::string spki = "spki";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(spki.data());
  EXPECT_EQ(KeyProof({p, spki.size()}, "token"), "K2ANUT9RkqMTI4m171gpr5lmh1os9+9ghB76Oqmm00s=");
  EXPECT_NE(KeyProof({p, spki.size()}, "other"), KeyProof({p, spki.size()}, "token"));
  // An empty token still gives a proof (the caller leaves such names out).
  EXPECT_EQ(KeyProof({p, spki.size()}, "").size(), 44u);
}

}  // namespace
}  // namespace vistrel::tunnel
