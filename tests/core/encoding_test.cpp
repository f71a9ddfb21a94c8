/*
 * Pins the byte-level conversions: hex, standard Base64 in both directions, a strict URL-alphabet
 * decoder and big-endian reads. The two Base64 decoders differ in leniency: the standard one
 * ignores leftover bits and lets the caller say whether padding is required, while the strict one
 * refuses both padding and leftover bits. Refused input gives no value, which is distinct from a
 * decoded empty string.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace vistrel::core {
namespace {

TEST(Encoding, Hex) {
  const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  EXPECT_EQ(HexEncode(bytes), "009fa0ff");
  EXPECT_EQ(HexEncode({}), "");
  // The last six characters are the neighbours of the digit ranges, such as / and : around 0 to 9,
  // so a bound that is off by one would show up as something other than -1.
  std::string digits;
  for (char c : std::string_view("09afAFgG/:@`")) digits += std::to_string(HexValue(c)) + " ";
  EXPECT_EQ(digits, "0 9 10 15 10 15 -1 -1 -1 -1 -1 -1 ");
}

TEST(Encoding, Base64Standard) {
  EXPECT_EQ(Base64Encode(std::string_view("")), "");
  // The 16 bits split into the groups 62, 63 and 60, the last one filled up with two zero bits,
  // which gives +, / and 8.
  EXPECT_EQ(Base64Encode(std::string_view("\xfb\xff", 2)), "+/8=");
  const uint8_t nal[] = {0x68, 0xce, 0x3c, 0x80};
  EXPECT_EQ(Base64Encode(nal), "aM48gA==");

  using enum Base64Padding;
  struct Case {
    std::string_view in;
    Base64Padding padding;
    std::optional<std::string> want;
  } cases[] = {
      {"aM48gA==", Required, std::string("\x68\xce\x3c\x80")},
      {"aM48gA==", Optional, std::string("\x68\xce\x3c\x80")},
      {"aM48gA=", Optional, std::string("\x68\xce\x3c\x80")},  // half the padding reads as all of it
      {"aM48gA", Optional, std::string("\x68\xce\x3c\x80")},
      {"aM48gA", Required, std::nullopt},
      {"aM48gB==", Required, std::string("\x68\xce\x3c\x80")},  // the bits left over are ignored
      {"", Required, std::string()},
      {"+/8=", Required, std::string("\xfb\xff")},
      {"-_8=", Required, std::nullopt},  // the URL alphabet is not the standard one
      {"a", Optional, std::nullopt},
      {"aM48g===", Optional, std::nullopt},
      {"====", Optional, std::nullopt},
      {"aM4=8gA=", Optional, std::nullopt},
      {"AB=C", Required, std::nullopt},
      {"a*==", Optional, std::nullopt},
      {" aM48gA==", Required, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.in, c.padding), c.want) << c.in << (c.padding == Optional ? " optional" : " required");
  }
}

TEST(Encoding, Base64URLStrict) {
  EXPECT_EQ(Base64URLDecodeStrict("AAECAw"), std::string("\0\1\2\3", 4));
  EXPECT_EQ(Base64URLDecodeStrict("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(Base64URLDecodeStrict(""), std::string());
  for (std::string_view bad : {"AAECAw==", "AAECA", "AB" /* a bit left over is set */, "A+", "+/8"}) {
    EXPECT_FALSE(Base64URLDecodeStrict(bad)) << bad;
  }
}

TEST(Encoding, BigEndian) {
  const uint8_t b[] = {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff};
  EXPECT_EQ(ReadBE16(b), 0x8001);
  EXPECT_EQ(ReadBE32(b), 0x80010203u);
  EXPECT_EQ(ReadBE64(b), 0x80010203040506ffull);
}

}  // namespace
}  // namespace vistrel::core
