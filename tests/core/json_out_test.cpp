/*
 * Pins the exact text of JSON output, both compact and indented. Members keep their insertion
 * order unless an object goes through Sorted or is built from a map.
 */
#include "core/json_out.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace vistrel::core::json {
namespace {

TEST(JsonOut, EscapesLikeTheApp) {
  bj::object o;
  o["html"] = "<b>&</b>";
  o["ctl"] = "a\x01\n\"\\";
  o["sep"] = "\xE2\x80\xA8";
  // This byte is not valid UTF-8; it becomes U+FFFD in the output and does not make the call fail.
  o["bad"] = "\xff";
  EXPECT_EQ(Compact(o),
            R"({"html":"\u003cb\u003e\u0026\u003c/b\u003e","ctl":"a\u0001\n\"\\","sep":"\u2028","bad":"\ufffd"})");
}

TEST(JsonOut, KeepsInsertionOrderAndSortsMaps) {
  bj::object rec;
  rec["id"] = "x";
  rec["name"] = "n";
  rec["allow"] = true;
  EXPECT_EQ(Compact(rec), R"({"id":"x","name":"n","allow":true})");
  EXPECT_EQ(Compact(Sorted(rec)), R"({"allow":true,"id":"x","name":"n"})");
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(Compact(SortedObject(m)), R"({"a":1,"b":2})");
}

TEST(JsonOut, IndentAndNumbers) {
  auto v = boost::json::parse(R"({"a":[1,2.5,-3],"b":{},"c":[],"d":{"e":null}})");
  EXPECT_EQ(
      Indent(v),
      "{\n  \"a\": [\n    1,\n    2.5,\n    -3\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
  // The last number is 2^64 - 1, which a double cannot hold exactly, so integers must not pass
  // through floating point.
  bj::array nums{0.1, 1e21, 1e-7, 100.0, 18446744073709551615ull};
  EXPECT_EQ(Compact(nums), "[0.1,1e+21,1e-07,100,18446744073709551615]");
}

}  // namespace
}  // namespace vistrel::core::json
