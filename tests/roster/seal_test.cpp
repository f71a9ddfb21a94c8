// The sealed box against answers computed with Python's cryptography
// package (tests/vectors), and what a damaged blob or a wrong key gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "roster/seal.hpp"

namespace vistrel::roster {
namespace {

namespace bj = boost::json;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(core::HexValue(h[i]) << 4 | core::HexValue(h[i + 1])));
  return out;
}

bj::array vectors(std::string_view kind) {
  std::ifstream f(VISTREL_VECTORS);
  std::stringstream ss;
  ss << f.rdbuf();
  return bj::parse(ss.str()).as_object().at(kind).as_array();
}

std::string str(const bj::value& o, std::string_view k) {
  return std::string(o.as_object().at(k).as_string());
}

TEST(SealedBox, KnownAnswersFromAnIndependentImplementation) {
  auto cases = vectors("roster");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(str(c, "name"));
    EXPECT_EQ(PublicKeyOf(str(c, "recipientPrivate")).value(), str(c, "recipientPublic"));
    auto blob = core::Base64Decode(str(c, "blob")).value();
    SealOptions o;
    o.oneTimePrivateKey = unhex(str(c, "oneTimePrivate"));
    o.nonce = unhex(str(c, "nonce"));
    auto sealed = SealTo(kMagic, kLabel, str(c, "recipientPublic"), str(c, "plaintext"), o);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    EXPECT_EQ(core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size())),
              core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(blob.data()), blob.size())));
    auto opened = Open(str(c, "recipientPrivate"), blob);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, str(c, "plaintext"));
  }
}

TEST(SealedBox, AFlippedBitAnywhereFailsWithTheBoxError) {
  auto k = NewKey().value();
  EXPECT_EQ(k.privateKey.size(), 43u);
  EXPECT_EQ(PublicKeyOf(k.privateKey).value(), k.publicKey);
  auto blob = SealTo(kMagic, kLabel, k.publicKey, R"({"schema":1})").value();
  ASSERT_EQ(Open(k.privateKey, blob).value(), R"({"schema":1})");
  for (size_t bit = 0; bit < blob.size() * 8; ++bit) {
    std::string bad = blob;
    bad[bit / 8] = char(bad[bit / 8] ^ (1 << (bit % 8)));
    auto r = Open(k.privateKey, bad);
    ASSERT_FALSE(r) << "bit " << bit;
    const core::Sentinel& want = bit < kMagic.size() * 8 ? ErrNotSealed : ErrWrongKey;
    ASSERT_TRUE(r.error().Is(want)) << "bit " << bit << ": " << r.error().Text();
  }
}

TEST(SealedBox, WhatIsNoBoxAndWhatThisKeyDoesNotOpen) {
  auto mine = NewKey().value();
  auto other = NewKey().value();
  auto toOther = SealTo(kMagic, kLabel, other.publicKey, "x").value();
  EXPECT_TRUE(Open(mine.privateKey, toOther).error().Is(ErrWrongKey));
  EXPECT_EQ(Open(mine.privateKey, toOther).error().Text(), "roster: this key does not open it");

  auto valid = SealTo(kMagic, kLabel, mine.publicKey, "").value();
  ASSERT_EQ(valid.size(), kHeaderBytes + kTagBytes);
  EXPECT_TRUE(Open(mine.privateKey, valid.substr(0, 47)).error().Is(ErrNotSealed));
  EXPECT_TRUE(Open(mine.privateKey, valid.substr(0, 48)).error().Is(ErrWrongKey));  // no room for the tag
  EXPECT_TRUE(Open(mine.privateKey, "QZR2" + valid.substr(4)).error().Is(ErrNotSealed));
  EXPECT_EQ(Open(mine.privateKey, "").error().Text(), "roster: not a sealed roster");
  // The same box under another magic and label is a notice, not a roster.
  auto notice = SealTo("QZN1", "another-label-v1", mine.publicKey, "n").value();
  EXPECT_TRUE(Open(mine.privateKey, notice).error().Is(ErrNotSealed));
  EXPECT_EQ(OpenWith("QZN1", "another-label-v1", mine.privateKey, notice).value(), "n");
  // A low-order one-time key makes no shared secret.
  std::string lowOrder = std::string(kMagic) + std::string(32, '\0') + valid.substr(36);
  EXPECT_TRUE(Open(mine.privateKey, lowOrder).error().Is(ErrWrongKey));
}

TEST(SealedBox, KeyTexts) {
  auto k = NewKey().value();
  auto raw = DecodeKey(k.privateKey).value();
  EXPECT_EQ(EncodeKey(raw), k.privateKey);
  EXPECT_EQ(DecodeKey(k.privateKey + "="), raw);  // the padded form is taken too
  std::string std = core::Base64Encode(raw);
  if (std.find_first_of("+/") != std::string::npos) EXPECT_FALSE(DecodeKey(std));
  for (std::string bad : {std::string(), std::string(42, 'A'), std::string(44, 'A'), std::string(43, '*')}) {
    EXPECT_FALSE(DecodeKey(bad)) << bad;
  }
  EXPECT_EQ(Open("short", "QZR1").error().Text(), "roster: the private key is not 32 base64url bytes");
  EXPECT_EQ(SealTo(kMagic, kLabel, "short", "x").error().Text(), "roster: public key: not 32 base64url bytes");
  SealOptions o;
  o.nonce = std::string(11, 'n');
  EXPECT_EQ(SealTo(kMagic, kLabel, k.publicKey, "x", o).error().Text(), "roster: the nonce is not 12 bytes");
}

}  // namespace
}  // namespace vistrel::roster
