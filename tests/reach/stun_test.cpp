#include "reach/stun.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.hpp"
#include "reach/stun_server.hpp"

namespace vistrel::reach {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;
using testing::AddressValue;
using testing::StunMessage;

const TransactionID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr uint32_t kCookie = 0x2112A442;

TEST(StunRequest, IsABareBindingRequest) {
  auto m = BindingRequest(kID);
  std::vector<uint8_t> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(m, want);
}

TEST(StunAnswer, ReadsTheFirstMappedAddress) {
  auto v6 = ip::make_address("2001:db8:85a3::8a2e:370:7334");
  auto v4 = ip::make_address("203.0.113.7");
  std::vector<uint8_t> software = {'c', 'o', 't', 'u', 'r', 'n'};  // 6 bytes, padded to 8
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string want;
  } cases[] = {
      {"xor ipv4", StunMessage(0x0101, kCookie, kID, {{0x0020, AddressValue(v4, 40000, kID)}}), "203.0.113.7"},
      {"xor ipv6 uses the id too", StunMessage(0x0101, kCookie, kID, {{0x0020, AddressValue(v6, 40000, kID)}}),
       "2001:db8:85a3::8a2e:370:7334"},
      {"plain mapped address", StunMessage(0x0101, kCookie, kID, {{0x0001, AddressValue(v4, 1)}}), "203.0.113.7"},
      {"after an odd-sized attribute",
       StunMessage(0x0101, kCookie, kID, {{0x8022, software}, {0x0020, AddressValue(v4, 9, kID)}}), "203.0.113.7"},
      {"the first of the two wins",
       StunMessage(0x0101, kCookie, kID,
                   {{0x0001, AddressValue(ip::make_address("198.51.100.1"), 1)}, {0x0020, AddressValue(v4, 9, kID)}}),
       "198.51.100.1"},
      {"a last attribute without its padding",
       [&] {
         auto m = StunMessage(0x0101, kCookie, kID,
                              {{0x0020, AddressValue(v4, 9, kID)}, {0x8022, {'x'}}});  // stated: 12 + 8
         m.resize(m.size() - 3);
         m[3] = 12 + 5;
         return m;
       }(),
       "203.0.113.7"},
  };
  for (const auto& c : cases) {
    auto got = ParseBindingResponse(c.msg, kID);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->to_string(), c.want) << c.name;
  }
}

TEST(StunAnswer, RefusesMalformedAnswers) {
  auto v4 = ip::make_address("203.0.113.7");
  auto good = [&](uint16_t type = 0x0101, uint32_t cookie = kCookie, TransactionID id = kID) {
    return StunMessage(type, cookie, id, {{0x0020, AddressValue(v4, 9, kID)}});
  };
  TransactionID other = kID;
  other[11] ^= 1;
  std::vector<uint8_t> bad3 = {0, 3, 0, 0, 1, 2, 3, 4};
  std::vector<uint8_t> v6short = {0, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string err;
  } cases[] = {
      {"empty", {}, "stun: response shorter than a header"},
      {"19 bytes",
       [&] {
         auto m = good();
         m.resize(19);
         return m;
       }(),
       "stun: response shorter than a header"},
      {"an error response", good(0x0111), "stun: not a binding response (type 0x0111)"},
      {"a request", good(0x0001), "stun: not a binding response (type 0x0001)"},
      {"old cookie", good(0x0101, 0x12345678), "stun: wrong magic cookie"},
      {"another transaction", good(0x0101, kCookie, other), "stun: transaction id does not match"},
      {"attribute past the stated length", StunMessage(0x0101, kCookie, kID, {{0x0020, AddressValue(v4, 9, kID)}}, 8),
       "stun: attribute runs past the end of the message"},
      {"attribute past the bytes read",
       [&] {
         auto m = good();
         m.resize(m.size() - 2);
         return m;
       }(),
       "stun: attribute runs past the end of the message"},
      {"no attributes", StunMessage(0x0101, kCookie, kID, {}), "stun: no mapped address in the response"},
      {"other attributes only", StunMessage(0x0101, kCookie, kID, {{0x8022, {'a', 'b', 'c', 'd'}}}),
       "stun: no mapped address in the response"},
      {"address beyond the stated length is not read",
       StunMessage(0x0101, kCookie, kID, {{0x8022, {'a', 'b', 'c', 'd'}}, {0x0020, AddressValue(v4, 9, kID)}}, 8),
       "stun: no mapped address in the response"},
      {"4-byte address", StunMessage(0x0101, kCookie, kID, {{0x0020, {0, 1, 0, 0}}}),
       "stun: address attribute too short"},
      {"family 3", StunMessage(0x0101, kCookie, kID, {{0x0020, bad3}}), "stun: unknown address family 0x03"},
      {"ipv6 in 8 bytes", StunMessage(0x0101, kCookie, kID, {{0x0001, v6short}}),
       "stun: address shorter than its family"},
      {"a broken first address is not skipped",
       StunMessage(0x0101, kCookie, kID, {{0x0001, {0, 1}}, {0x0020, AddressValue(v4, 9, kID)}}),
       "stun: address attribute too short"},
  };
  for (const auto& c : cases) {
    auto got = ParseBindingResponse(c.msg, kID);
    ASSERT_FALSE(got) << c.name << " gave " << got->to_string();
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
  }
}

template <class T>
T runOn(core::IoThreads& io, asio::awaitable<T> a) {
  return asio::co_spawn(io.Executor(), std::move(a), asio::use_future).get();
}

TEST(StunExchange, AsksTheServerAndReadsItsAnswer) {
  testing::StunServer server(testing::AnswerWith(ip::make_address("198.51.100.23")));
  core::IoThreads io(1);
  auto got = runOn(io, MappedAddress(core::Context::Background(), server.Address(), 2s));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->to_string(), "198.51.100.23");
}

TEST(StunExchange, TheLimitEndsASilentServerAndOneAnswerIsAllThatIsRead) {
  core::IoThreads io(1);
  {
    testing::StunServer silent([](auto, auto) { return std::vector<uint8_t>{}; });
    auto start = std::chrono::steady_clock::now();
    auto got = runOn(io, MappedAddress(core::Context::Background(), silent.Address(), 300ms));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find("i/o timeout"), std::string::npos) << got.error().Text();
    EXPECT_LT(took, 2s);
    EXPECT_EQ(silent.Requests(), 1);
  }
  {
    // An answer to somebody else's question ends the exchange.
    testing::StunServer stale([](std::span<const uint8_t> req, const sockaddr_in&) {
      std::vector<uint8_t> id(req.begin() + 8, req.begin() + 20);
      id[0] ^= 0xFF;
      return StunMessage(0x0101, kCookie, id, {{0x0020, AddressValue(ip::make_address("192.0.2.1"), 1, id)}});
    });
    auto got = runOn(io, MappedAddress(core::Context::Background(), stale.Address(), 2s));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "stun: transaction id does not match");
  }
  {
    auto [ctx, cancel] = core::NewCancelable();
    testing::StunServer silent([](auto, auto) { return std::vector<uint8_t>{}; });
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = runOn(io, MappedAddress(ctx, silent.Address(), 10s));
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace vistrel::reach
