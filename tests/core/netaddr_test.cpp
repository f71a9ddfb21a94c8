/*
 * Checks the splitting and joining of host and port, and the parsing and classing of IP literals.
 * SplitHostPort returns the port as text and explains each refusal, while SplitHostPortNumber also
 * demands a usable number and simply gives no value on failure. Addresses that wrap IPv4 in IPv6
 * are treated as the IPv4 address they hold, both when printed and when classed.
 */
#include "core/netaddr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace vistrel::core {
namespace {

namespace ip = boost::asio::ip;

TEST(NetAddr, SplitHostPortAsGoDoes) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"10.0.0.2:8554", "10.0.0.2", "8554", ""},
      {"[::1]:554", "::1", "554", ""},
      {":8088", "", "8088", ""},
      {"cam:", "cam", "", ""},
      {"cam", "", "", "address cam: missing port in address"},
      {"::1:554", "", "", "address ::1:554: too many colons in address"},
      {"[::1:554", "", "", "address [::1:554: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:5", "", "", "address [::1]x:5: missing port in address"},
      {"[::1]:5:6", "", "", "address [::1]:5:6: too many colons in address"},
      {"a[b:5", "", "", "address a[b:5: unexpected '[' in address"},
      {"[a]]:5", "", "", "address [a]]:5: missing port in address"},
      {"a]:5", "", "", "address a]:5: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    // An empty err marks a row that must succeed. An empty host or port is still a success here,
    // as in ":8088" and "cam:".
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, std::pair(c.host, c.port)) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(NetAddr, SplitHostPortNumber) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> want;
  } cases[] = {
      {"10.0.0.2:8554", std::pair{"10.0.0.2", 8554}},
      {"[::1]:554", std::pair{"::1", 554}},
      {"cam:65535", std::pair{"cam", 65535}},
      {"cam:00554", std::pair{"cam", 554}},
      {"cam", std::nullopt},
      {"cam:0", std::nullopt},
      {"cam:65536", std::nullopt},
      {"cam:000554", std::nullopt},
      {"cam:x1", std::nullopt},
      {"cam:-1", std::nullopt},
      {"::1:554", std::nullopt},
      {"[::1:554", std::nullopt},
      {"[[a]]:554", std::nullopt},
  };
  // The port must lie between 1 and 65535 and have at most five digits: 00554 reads as 554, while
  // 000554 is refused although its value is the same.
  for (const auto& c : cases) EXPECT_EQ(SplitHostPortNumber(c.text), c.want) << c.text;
}

TEST(NetAddr, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("cam.local", 554), "cam.local:554");
  // Without the brackets the last group of an IPv6 address could not be told from the port.
  EXPECT_EQ(JoinHostPort("fe80::1", 554), "[fe80::1]:554");
  EXPECT_EQ(JoinHostPort("", "8088"), ":8088");
  EXPECT_EQ(EndpointText(ip::tcp::endpoint(ip::make_address("::ffff:10.0.0.1"), 80)), "10.0.0.1:80");
  EXPECT_EQ(EndpointText(ip::tcp::endpoint(ip::make_address("::1"), 80)), "[::1]:80");
}

TEST(NetAddr, ParsesAndClassifiesLiterals) {
  EXPECT_EQ(ParseIP("::ffff:192.168.1.2")->to_string(), "192.168.1.2");
  EXPECT_EQ(ParseIP("FE80::0:1")->to_string(), "fe80::1");
  // Just a bare literal counts: a zone, a prefix length, a leading zero or brackets make the text
  // invalid.
  for (const char* bad : {"", "junk", "fe80::1%eth0", "10.0.0.1/24", "010.0.0.1", "[::1]"})
    EXPECT_FALSE(ParseIP(bad)) << bad;

  struct Case {
    const char* ip;
    bool loopback, linkLocal, isPrivate;
  } cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.255.0.9", true, false, false},
      {"::1", true, false, false},
      {"::ffff:127.0.0.1", true, false, false},
      {"169.254.1.1", false, true, false},
      {"fe80::1", false, true, false},
      {"febf::1", false, true, false},
      {"fec0::1", false, false, false},
      {"10.1.1.1", false, false, true},
      {"172.16.0.1", false, false, true},
      {"172.31.255.255", false, false, true},
      {"172.32.0.1", false, false, false},
      {"192.168.0.1", false, false, true},
      {"::ffff:10.0.0.1", false, false, true},
      {"fc00::1", false, false, true},
      {"fdab::1", false, false, true},
      {"100.64.0.1", false, false, false},
      {"8.8.8.8", false, false, false},
      {"2001:db8::1", false, false, false},
      {"ff02::1", false, false, false},
  };
  for (const auto& c : cases) {
    auto a = ip::make_address(c.ip);
    EXPECT_EQ(IsLoopback(a), c.loopback) << c.ip;
    EXPECT_EQ(IsLinkLocal(a), c.linkLocal) << c.ip;
    EXPECT_EQ(IsPrivate(a), c.isPrivate) << c.ip;
  }
}

}  // namespace
}  // namespace vistrel::core
