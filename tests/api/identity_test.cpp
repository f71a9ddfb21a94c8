/*
 * Checks the keyed proof and the address rules on their own, without a server: first the hash and
 * its message layout, then which client addresses count as local and how they are cut out of a
 * remote address.
 */
#include "api/identity.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"

namespace vistrel::api {
namespace {

TEST(Identity, ProofsAreHMACsOverTheDocumentedMessage) {
  // Fourteen visible characters plus the newline that separates the label from the nonce.
  EXPECT_EQ(kHereProofLabel.size(), 15u);
  EXPECT_EQ(kHereProofLabel.back(), '\n');
  // Reference values computed independently with
  //   printf 'vistrel-here-1\nNONCE\nrelay-1\n10.0.0.2' | openssl dgst -sha256 -hmac key -binary | base64
  EXPECT_EQ(HereProof("key", "NONCE", "relay-1", "10.0.0.2"),
            core::Base64Encode(HMACSHA256("key", "vistrel-here-1\nNONCE\nrelay-1\n10.0.0.2")));
  // A fixed result for the hash itself; the check above compares two values that both depend on
  // HMACSHA256.
  EXPECT_EQ(core::Base64Encode(HMACSHA256("key", "The quick brown fox jumps over the lazy dog")),
            "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg=");
}

TEST(Identity, LocalAddresses) {
  for (const char* ip : {"127.0.0.1", "10.1.1.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "169.254.1.1", "::1",
                         "fc00::1", "fdab::1", "fe80::1"}) {
    EXPECT_TRUE(IsLocalAddress(ip)) << ip;
  }
  for (const char* ip : {"172.32.0.1", "100.64.0.1", "8.8.8.8", "2001:db8::1", "ff02::1", "", "junk"}) {
    EXPECT_FALSE(IsLocalAddress(ip)) << ip;
  }
  // Port, brackets and zone are removed, and an IPv4-mapped address is reduced to dotted IPv4.
  EXPECT_EQ(ClientIP("[::ffff:192.168.1.2]:80"), "192.168.1.2");
  EXPECT_EQ(ClientIP("[fe80::1%eth0]:80"), "fe80::1");
  EXPECT_EQ(ClientIP("10.0.0.1:5"), "10.0.0.1");
}

}  // namespace
}  // namespace vistrel::api
