// Cameras named by host name: the lookup is part of the dial.
#include <gtest/gtest.h>

#include <future>

#include "fixtures/fake_dns.hpp"
#include "relay/fixture.hpp"

namespace vistrel::relay {
namespace {

using namespace testing;
using vistrel::testing::FakeDNS;
using vistrel::testing::StuckLookup;
using Clock = std::chrono::steady_clock;

// Both cameras share a port and differ in name alone, so the outcome rests on the lookup.
// Registering the unknown name succeeds, because the name is first looked up when a client
// connects.
TEST(Lookup, NamedCameraIsDialledAtWhatTheNameServerAnswers) {
  FakeCamera cam(FakeCamera::Echo);
  FakeDNS dns(FakeDNS::Zone{{"cam.vistrel.test", {"127.0.0.1"}}});
  Harness h;
  auto& m = h.Start({.resolver = {.servers = {dns.Addr()}}});
  auto named = m.RegisterManual("", "cam.vistrel.test", cam.Port());
  auto gone = m.RegisterManual("", "gone.vistrel.test", cam.Port());
  ASSERT_TRUE(named && gone);
  int fd = Dial("127.0.0.1", named->PublicPort);
  EXPECT_TRUE(EchoOnce(fd, "by name"));
  CloseFd(fd);

  // Connecting still works, as the relay's own listener accepts; the failed lookup shows as the
  // relay closing the connection.
  fd = Dial("127.0.0.1", gone->PublicPort);
  EXPECT_TRUE(PeerClosed(fd));
  CloseFd(fd);
  // The client may see the close before the line is logged, so wait for it before reading index 0.
  ASSERT_TRUE(h.logs.WaitFor("relay dial failed"));
  auto line = h.logs.Lines("relay dial failed")[0];
  std::string target = "gone.vistrel.test:" + std::to_string(cam.Port());
  EXPECT_NE(line.find(" target=" + target + " err=\"dial tcp: lookup gone.vistrel.test: no such host\""),
            std::string::npos)
      << line;
}

// A name server that never answers, and a lookup that ignores its context
// (as one stuck in the system's resolver would): the dial still ends at its
// limit, and a numeric camera asks nobody.
TEST(Lookup, ANameThatNeverResolvesEndsTheDialAtItsLimit) {
  FakeCamera cam(FakeCamera::Echo);
  FakeDNS silent(FakeDNS::Silent{});
  for (bool stuckLookup : {false, true}) {
    SCOPED_TRACE(stuckLookup ? "stuck lookup" : "silent server");
    Harness h;
    StuckLookup stuck;  // after the harness: released before its threads stop
    auto& m = h.Start({.dialTimeout = 300ms,
                       .resolver = stuckLookup ? net::ResolverOptions{.lookup = stuck.Func()}
                                               : net::ResolverOptions{.servers = {silent.Addr()}}});
    auto numeric = m.RegisterManual("", "127.0.0.1", cam.Port());
    auto named = m.RegisterManual("", "cam.vistrel.test", cam.Port());
    ASSERT_TRUE(numeric && named);
    // The silent server is shared by both passes and keeps its queries, so later counts are taken
    // relative to this one.
    const size_t asked = silent.Queries().size();
    int fd = Dial("127.0.0.1", numeric->PublicPort);
    EXPECT_TRUE(EchoOnce(fd, "numeric"));
    CloseFd(fd);
    EXPECT_EQ(stuck.Calls(), 0);
    EXPECT_EQ(silent.Queries().size(), asked);

    fd = Dial("127.0.0.1", named->PublicPort);
    auto t0 = Clock::now();
    EXPECT_TRUE(PeerClosed(fd, 3s));
    // The relay's 300 ms may start before t0 is read, since Dial returns once the connection is
    // made; 250 ms leaves room for that.
    EXPECT_GE(Clock::now() - t0, 250ms);
    CloseFd(fd);
    ASSERT_TRUE(h.logs.WaitFor("relay dial failed"));
    auto line = h.logs.Lines("relay dial failed")[0];
    EXPECT_NE(line.find(" target=cam.vistrel.test:" + std::to_string(cam.Port())), std::string::npos) << line;
    EXPECT_NE(line.find("i/o timeout"), std::string::npos) << line;
    if (stuckLookup) {
      EXPECT_EQ(stuck.Calls(), 1);
    } else {
      EXPECT_TRUE(silent.WaitQueries(asked + 1));
      // The numeric camera's address must not appear among the queries, not even from the earlier
      // connection.
      for (const auto& q : silent.Queries()) EXPECT_EQ(q, "cam.vistrel.test");
    }
  }
}

TEST(Lookup, ShutdownDoesNotWaitForAPendingLookup) {
  FakeCamera cam(FakeCamera::Echo);
  FakeDNS silent(FakeDNS::Silent{});
  for (bool stuckLookup : {false, true}) {
    SCOPED_TRACE(stuckLookup ? "stuck lookup" : "silent server");
    Harness h;
    StuckLookup stuck;
    // With a limit of one hour, the dial can't time out during the test, so a prompt end must come
    // from Shutdown.
    auto& m = h.Start({.dialTimeout = 1h,
                       .resolver = stuckLookup ? net::ResolverOptions{.lookup = stuck.Func()}
                                               : net::ResolverOptions{.servers = {silent.Addr()}}});
    auto named = m.RegisterManual("", "cam.vistrel.test", cam.Port());
    ASSERT_TRUE(named);
    const size_t asked = silent.Queries().size();
    int fd = Dial("127.0.0.1", named->PublicPort);
    // Shutdown must meet a lookup that is under way, so wait until it has reached the stub or the
    // server.
    if (stuckLookup) {
      ASSERT_TRUE(stuck.WaitCalls(1));
    } else {
      ASSERT_TRUE(silent.WaitQueries(asked + 1));
    }

    auto t0 = Clock::now();
    // Runs on its own thread so the test can time it and step in when it blocks.
    auto done = std::async(std::launch::async, [&] { m.Shutdown(); });
    bool prompt = done.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "Shutdown waited for the lookup";
    // Has to come before done.get(), which would otherwise wait for the very call that is stuck.
    if (!prompt) stuck.Release();  // lets the test end
    done.get();
    // The 2 s wait just decides whether to step in; the demand on Shutdown is the tighter 1 s.
    if (prompt) {
      EXPECT_LT(Clock::now() - t0, 1s);
    }
    // The client whose dial was pending must be let go as well.
    EXPECT_TRUE(PeerClosed(fd));
    CloseFd(fd);
  }
}

}  // namespace
}  // namespace vistrel::relay
