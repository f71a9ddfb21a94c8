// Name lookups against DNS servers of the test's own on loopback.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.hpp"
#include "fixtures/fake_dns.hpp"
#include "net/resolver.hpp"

namespace vistrel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeDNS;
using testing::StuckLookup;

// Counts this process's open descriptors through Linux's /proc. The one opendir holds for the
// listing is counted too, which cancels out when two results are compared.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* ent = ::readdir(d)) {
    if (ent->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Sorted, so checks do not depend on the order in which the A and AAAA answers came in.
std::vector<std::string> texts(const Addresses& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.to_string());
  std::sort(out.begin(), out.end());
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  // Runs the lookup on a strand of its own over the two I/O threads and hands back a future, so
  // the test thread can time it or cancel it meanwhile. Keep r alive until the future is ready.
  std::future<core::Result<Addresses>> start(const Resolver& r, std::string host, core::Duration limit,
                                             core::ContextPtr ctx = core::Context::Background()) {
    return asio::co_spawn(asio::make_strand(io_.Executor()), r.Resolve(std::move(host), limit, std::move(ctx)),
                          asio::use_future);
  }
  // Blocks the test thread until the lookup ends; the I/O threads do the work, so this must not be
  // called from one of them.
  core::Result<Addresses> resolve(const Resolver& r, std::string host, core::Duration limit = 5s) {
    return start(r, std::move(host), limit).get();
  }

  core::IoThreads io_{2};
};

TEST_F(ResolverTest, NamesFromTheServerAndNumbersAsTheyAre) {
  FakeDNS dns({{"cam.vistrel.test", {"127.0.0.1", "::1"}}, {"v4.vistrel.test", {"127.0.0.2"}}});
  Resolver r({.servers = {dns.Addr()}});
  // Asked in upper case while the server's table is in lower case: names have to match without
  // regard to case.
  auto both = resolve(r, "CAM.vistrel.test");
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"127.0.0.1", "::1"}));
  auto v4 = resolve(r, "v4.vistrel.test");
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ(texts(*v4), std::vector<std::string>{"127.0.0.2"});
  auto gone = resolve(r, "gone.vistrel.test");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "lookup gone.vistrel.test: no such host");

  // The hosts file comes first; numeric hosts ask nobody.
  const size_t asked = dns.Queries().size();
  auto local = resolve(r, "localhost");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_NE(std::find(local->begin(), local->end(), asio::ip::make_address("127.0.0.1")), local->end());
  // The scoped address checks that the zone after the percent sign survives, as the comparison is
  // with the full parsed address.
  for (std::string numeric : {"192.0.2.7", "::1", "fe80::1%1"}) {
    auto got = resolve(r, numeric);
    ASSERT_TRUE(got) << numeric;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], asio::ip::make_address(numeric));
  }
  // An unchanged count proves that neither localhost nor the three numeric hosts reached the DNS
  // server.
  EXPECT_EQ(dns.Queries().size(), asked);
  EXPECT_FALSE(resolve(r, ""));
}

// A server that never answers, and a lookup that ignores its context: the
// caller has its answer at the limit, or as soon as its context ends.
TEST_F(ResolverTest, LookupsEndAtTheLimitOrWithTheContext) {
  FakeDNS silent(FakeDNS::Silent{});
  StuckLookup stuck;
  struct Case {
    const char* name;
    ResolverOptions opts;
  } cases[] = {
      {"silent server", {.servers = {silent.Addr()}}},
      {"stuck lookup", {.lookup = stuck.Func()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resolver r(c.opts);
    auto t0 = Clock::now();
    auto timedOut = resolve(r, "cam.vistrel.test", 300ms);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().Text(), "lookup cam.vistrel.test: i/o timeout");
    // The window starts a little under the 300 ms limit to allow for timer slack, and ends far
    // below the fixture's default of 5 s.
    EXPECT_GE(took, 280ms);
    EXPECT_LT(took, 1500ms);

    auto [ctx, cancel] = core::NewCancelable();
    // With a limit of one hour, the cancel is what can end this lookup within the test. The 100 ms
    // wait first shows that it really is pending.
    auto pending = start(r, "cam.vistrel.test", 1h, ctx);
    ASSERT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    t0 = Clock::now();
    cancel();
    ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
    EXPECT_LT(Clock::now() - t0, 200ms);
    auto canceled = pending.get();
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().Text(), "lookup cam.vistrel.test: operation was canceled");
  }
  EXPECT_TRUE(silent.WaitQueries(2));
  for (const auto& q : silent.Queries()) EXPECT_EQ(q, "cam.vistrel.test");
  // Two lookups ran on this case, one timed out and one canceled, so two calls mean that neither
  // was tried again.
  EXPECT_EQ(stuck.Calls(), 2);
}

TEST_F(ResolverTest, AGivenUpLookupClosesItsSockets) {
  FakeDNS silent(FakeDNS::Silent{});
  Resolver r({.servers = {silent.Addr()}});
  ASSERT_FALSE(resolve(r, "warm.vistrel.test", 50ms));  // the loop's own descriptors
  // Gives the warm-up lookup time to close its own socket. Were it still open at the count, before
  // would be one too high and the equality at the end could not hold.
  std::this_thread::sleep_for(50ms);
  const int before = openFds();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(resolve(r, "cam" + std::to_string(i) + ".vistrel.test", 100ms));
  // The answer can reach the caller before the sockets are closed, so the count is polled every 10
  // ms for up to 2 s instead of being read once.
  for (auto end = Clock::now() + 2s; openFds() != before && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openFds(), before);
}

// A bad address does not fail the constructor; it shows up as an error from the lookup. The first
// address has a host that is not numeric, the second a port that is not.
TEST_F(ResolverTest, BadServerAddressesFailEveryLookup) {
  for (std::string bad : {"dns.example", "127.0.0.1:x"}) {
    Resolver r({.servers = {bad}});
    auto got = resolve(r, "cam.vistrel.test");
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().Text().find("dns servers"), std::string::npos) << bad << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace vistrel::net
