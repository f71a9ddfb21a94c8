/*
 * Checks the trimming, splitting and case-folding helpers. They differ in what they take for a
 * space or a letter: some know ASCII alone, while TrimSpace and EqualFoldKey also know certain
 * Unicode characters. Picking the wrong one changes the result without an error, and the tables
 * show where they part.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace vistrel::core {
namespace {

TEST(Text, Trims) {
  struct Case {
    std::string_view in, ascii, blanks, lineValue, unicode;
  } cases[] = {
      {"", "", "", "", ""},
      {" \t\r\n\v\f", "", "\r\n\v\f", "\r\n\v\f", ""},
      {" a b\t", "a b", "a b", "a b", "a b"},
      {"\ra\r\n", "a", "\ra\r\n", "\ra", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"x \xA0", "x \xA0", "x \xA0", "x \xA0", "x \xA0"},  // an invalid byte is no space
  };
  // Each input goes through all four trims. "\ra\r\n" tells them apart: TrimLineValue drops the
  // line end but keeps the leading CR, while a trim of blanks alone changes nothing. The no-break
  // space and the ideographic space go in TrimSpace alone.
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in), c.ascii) << c.in;
    EXPECT_EQ(Trim(c.in, " \t"), c.blanks) << c.in;
    EXPECT_EQ(TrimLineValue(c.in), c.lineValue) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
  }
}

TEST(Text, Fields) {
  EXPECT_EQ(Fields(""), std::vector<std::string_view>{});
  EXPECT_EQ(Fields(" \n\t "), std::vector<std::string_view>{});
  EXPECT_EQ(Fields("a"), std::vector<std::string_view>{"a"});
  // A run of whitespace is one separator, so the two spaces leave no empty field between the
  // addresses.
  EXPECT_EQ(Fields("\thttp://a/x  http://b/y\r\n"), (std::vector<std::string_view>{"http://a/x", "http://b/y"}));
}

TEST(Text, FoldsASCIIOnly) {
  EXPECT_TRUE(EqualFold("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  EXPECT_FALSE(EqualFold("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not ASCII
  EXPECT_FALSE(EqualFold("[", "{"));                // 0x5B and 0x7B differ by the case bit only
  EXPECT_TRUE(HasPrefixFold("RTSP://cam/x", "rtsp://"));
  EXPECT_FALSE(HasPrefixFold("rtsp", "rtsp://"));
  EXPECT_TRUE(ContainsFold("RTP/avp/tcp;unicast", "RTP/AVP/TCP"));
  EXPECT_FALSE(ContainsFold("RTP/AVP", "RTP/AVP/TCP"));
  EXPECT_TRUE(ContainsFold("", ""));
  EXPECT_EQ(ToLower("MD5-Sess \xC3\x84"), "md5-sess \xC3\x84");
  EXPECT_EQ(ToUpper("md5-sess \xC3\xA4"), "MD5-SESS \xC3\xA4");
}

TEST(Text, FoldsKeysAsConfigurationDoes) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"apiAddr", "APIADDR", true},
      {"tlsSelfSigned", "tl\xC5\xBFSelf\xC5\xBFigned", true},  // long s
      {"kind", "\xE2\x84\xAAind", true},                       // Kelvin sign
      {"\xFF", "\xFE", false},                                 // invalid bytes stay distinct
      {"\xFF", "\xFF", true},
      {"port", "ports", false},
  };
  // Invalid bytes compare by their own value; if both were decoded to the replacement character,
  // \xFF and \xFE would be equal.
  for (const auto& c : cases) EXPECT_EQ(EqualFoldKey(c.a, c.b), c.want) << c.a << " ~ " << c.b;
}

}  // namespace
}  // namespace vistrel::core
