// The mapper against a fake router on loopback that answers as miniupnpd
// does: SSDP and SOAP, PCP, NAT-PMP.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/tasks.hpp"
#include "fixtures/fake_router.hpp"
#include "portmap/mapper.hpp"
#include "portmap/messages.hpp"
#include "support/log_capture.hpp"

namespace vistrel::portmap {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeRouter;
using testing::FakeRouterOptions;
using Clock = std::chrono::steady_clock;

// Polls every 10 ms up to the limit. The check after the loop counts a condition that came true
// during the last sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Starts from the defaults, so a table row names only what differs from an ordinary router.
FakeRouterOptions with(const std::function<void(FakeRouterOptions&)>& set) {
  FakeRouterOptions o;
  set(o);
  return o;
}

std::string json(const Status& s) {
  return boost::json::serialize(s.ToJson());
}

// Each test gets its own threads, log and run context. The references ctx_ and cancel_ bind into
// run_, so run_ has to be declared before them.
class MapperTest : public ::testing::Test {
 protected:
  // Points both searches, SSDP and the PCP/NAT-PMP gateway, at the fake router's loopback ports,
  // so no test depends on the network it runs in.
  Options optionsFor(const FakeRouter& r) {
    Options o;
    o.log = logs_.Logger();
    o.executor = io_.Executor();
    o.discover.ssdpAddr = "127.0.0.1";
    o.discover.ssdpPort = r.SSDPPort();
    o.discover.pmpGateway = "127.0.0.1";
    o.discover.pmpPort = r.PMPPort();
    o.discover.upnpWait = 1s;
    return o;
  }
  // Also runs after tests that have already cancelled, so a second call must do no harm.
  void TearDown() override { cancel_(); }

  core::IoThreads io_{2};
  testing::LogCapture logs_;
  // Given to Add and Remove and never cancelled here, unlike ctx_, which ends the mapper's run.
  core::ContextPtr bg_ = core::Context::Background();
  std::pair<core::ContextPtr, core::CancelFunc> run_ = core::NewCancelable();
  core::ContextPtr& ctx_ = run_.first;
  core::CancelFunc& cancel_ = run_.second;
};

// One port is added before Start and one after it; both must end up mapped in the same way. The
// rest follows a mapper's whole life: repeat, removal, shutdown.
TEST_F(MapperTest, MapsWhatIsWantedOverUPnPAndTakesItAllBackAtTheEnd) {
  FakeRouter router;
  Mapper m(optionsFor(router));
  m.Add(bg_, 18088, "API di controllo");  // wanted before the router is known
  EXPECT_FALSE(m.Started());
  EXPECT_TRUE(m.Start(ctx_));
  EXPECT_FALSE(m.Start(ctx_));
  EXPECT_TRUE(m.Started());
  m.Add(bg_, 8600, "telecamera su 8600");
  // The list comes sorted by port, not in the order of adding: 18088 was wanted first.
  ASSERT_TRUE(eventually([&] { return m.Status().open == std::vector<int>{8600, 18088}; })) << json(m.Status());

  // Comparing the whole text also shows that an empty refused list and an empty reason are left
  // out.
  EXPECT_EQ(json(m.Status()),
            "{\"gateway\":\"" + router.ControlURL() + "\",\"externalIp\":\"45.77.0.1\",\"open\":[8600,18088]}");
  EXPECT_EQ(router.Mappings(), (std::map<int, std::string>{{8600, "Vistrel — telecamera su 8600"},
                                                           {18088, "Vistrel — API di controllo"}}));
  // The test sets no renewal time, so this is the lease asked for under default options.
  for (const auto& c : router.Calls()) {
    if (c.action == "AddPortMapping") {
      EXPECT_EQ(c.lifetime, 3600u);
    }
  }
  // The exact search, twice.
  EXPECT_EQ(router.Searches(), std::vector<std::string>(2, std::string(kMSearch)));
  EXPECT_TRUE(logs_.Has("level=INFO msg=\"router found\" how=" + router.ControlURL() + " externalIP=45.77.0.1"));

  // The same text again is nothing; a camera that goes is taken back.
  size_t adds = router.CallCount("AddPortMapping");
  m.Add(bg_, 18088, "API di controllo");
  m.Remove(bg_, 8600);
  ASSERT_TRUE(eventually([&] { return router.Mappings().size() == 1; }));
  // Checked only after the removal has reached the router, by which time a request caused by the
  // repeated Add would have had a chance to show.
  EXPECT_EQ(router.CallCount("AddPortMapping"), adds);
  EXPECT_EQ(m.Status().open, std::vector<int>{18088});

  cancel_();
  m.Close();
  // Read straight after Close without polling: Close must not return before the mappings are given
  // back.
  EXPECT_TRUE(router.Mappings().empty());
  EXPECT_EQ(router.Violations(), std::vector<std::string>{});
}

TEST_F(MapperTest, RefusalsLeaveThePortRefusedWithTheirWarningAndAreTriedAgain) {
  // router sets the refusals by port and code, open is what must still be mapped, and line is a
  // part of the log that must appear. In the two rows with a port offset nothing stays open,
  // because 18088 is answered with 18089 just as 8601 is with 8602.
  struct Case {
    const char* name;
    FakeRouterOptions router;
    std::vector<int> open;
    std::string line;
  } cases[] = {
      {"upnp conflict",
       with([](auto& o) {
         o.refuse = {{8601, 718}};
       }),
       {18088},
       "level=WARN msg=\"that port is already forwarded to somebody else\" port=8601 what=\"telecamera su 8601\" "
       "consequence=\"quella telecamera non è raggiungibile da fuori; cambia porta o togli la vecchia regola dal "
       "router\""},
      {"upnp refusal",
       with([](auto& o) {
         o.refuse = {{8601, 606}};
       }),
       {18088},
       "level=WARN msg=\"the router would not open a port\" port=8601 what=\"telecamera su 8601\" "
       "err=\"AddPortMapping: the router refused with 606 (Action not authorized)\""},
      {"pcp conflict",
       with([](auto& o) {
         // UPnP has to be off here, since the other protocols are tried only when it finds no
         // gateway.
         o.upnp = false, o.pcp = true, o.refuse = {{8601, 9}};
       }),
       {18088},
       "msg=\"that port is already forwarded to somebody else\" port=8601"},
      {"nat-pmp refusal",
       with([](auto& o) {
         o.upnp = false, o.natpmp = true, o.refuse = {{8601, 2}};
       }),
       {18088},
       "err=\"nat-pmp: port mapping is switched off on the router (code 2)\""},
      {"nat-pmp maps another port",
       with([](auto& o) { o.upnp = false, o.natpmp = true, o.portOffset = 1; }),
       {},
       "err=\"nat-pmp: asked for 8601 and was given 8602\""},
      {"pcp maps another port",
       with([](auto& o) { o.upnp = false, o.pcp = true, o.portOffset = 1; }),
       {},
       "err=\"pcp: asked for 8601 and was given 8602\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(c.router);
    testing::LogCapture logs;
    auto opts = optionsFor(router);
    opts.log = logs.Logger();
    // Rows without UPnP sit out this whole wait before PCP or NAT-PMP gets its turn, so it is kept
    // short.
    opts.discover.upnpWait = 200ms;
    // Short enough for a second request to come well inside the five seconds of eventually.
    opts.renewEvery = 300ms;
    auto [ctx, cancel] = core::NewCancelable();
    Mapper m(opts);
    m.Add(bg_, 18088, "API di controllo");
    m.Add(bg_, 8601, "telecamera su 8601");
    m.Start(ctx);
    // Both conditions are needed: where open is empty, that half already holds before the router
    // has been asked, and only the log line proves the refusal.
    ASSERT_TRUE(eventually([&] { return logs.Has(c.line) && m.Status().open == c.open; })) << json(m.Status());
    auto s = m.Status();
    EXPECT_TRUE(std::ranges::find(s.refused, 8601) != s.refused.end()) << json(s);
    // The next renewal asks again.
    auto asked = [&] {
      size_t n = 0;
      // Adds one for each request that wants a lease; removals in PCP and NAT-PMP carry a lifetime
      // of 0 and are not counted.
      for (const auto& call : router.Calls()) n += call.port == 8601 && call.lifetime > 0;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return asked() >= 2; }));
    cancel();
    m.Close();
    EXPECT_EQ(router.Violations(), std::vector<std::string>{});
  }
}

TEST_F(MapperTest, APortRemovedDuringItsMappingStaysOutAndIsTakenBack) {
  FakeRouter router;
  // Holds the mapping's answer back long enough for the removal below to fall between request and
  // answer.
  router.SetMapDelay(700ms);
  Mapper m(optionsFor(router));
  m.Start(ctx_);
  m.Add(bg_, 8600, "telecamera su 8600");
  // The router has the request but its answer is still pending, which is the state this test is
  // about.
  ASSERT_TRUE(eventually([&] { return router.CallCount("AddPortMapping") == 1; }));
  // The hook's calls never wait on the router's slow answer.
  auto t0 = Clock::now();
  m.Remove(bg_, 8600);
  m.Add(bg_, 8601, "telecamera su 8601");
  m.Remove(bg_, 8601);
  // Far below the router's 700 ms, so a single call that waited for the answer would fail this.
  EXPECT_LT(Clock::now() - t0, 100ms);

  // The late success must be undone by one removal, and the port must never show as open.
  ASSERT_TRUE(eventually([&] { return router.CallCount("DeletePortMapping") == 1; }));
  EXPECT_TRUE(router.Mappings().empty());
  EXPECT_EQ(json(m.Status()), "{\"gateway\":\"" + router.ControlURL() + "\",\"externalIp\":\"45.77.0.1\"}");
  // 8601 went before its turn came: never asked for.
  for (const auto& c : router.Calls()) EXPECT_NE(c.port, 8601);
}

// The reachability check waits for this before asking the cloud to connect
// back: a router found but not yet asked has opened nothing.
TEST_F(MapperTest, SettledOnceTheRouterWasAskedForEveryWantedPortAcceptedOrNot) {
  // One port is refused on purpose: a refusal is an answer too and must not keep the status
  // unsettled.
  FakeRouter router(with([](auto& o) { o.refuse = {{8601, 718}}; }));
  router.SetMapDelay(400ms);
  Mapper m(optionsFor(router));
  m.Add(bg_, 18088, "API di controllo");
  m.Add(bg_, 8601, "telecamera su 8601");
  m.Start(ctx_);
  // The gateway shows as soon as the router is found, while the 400 ms delay still holds back the
  // first answer. That leaves a window in which the status must not be settled.
  ASSERT_TRUE(eventually([&] { return !m.Status().gateway.empty(); }));
  EXPECT_FALSE(m.Status().Settled()) << json(m.Status());
  ASSERT_TRUE(eventually([&] { return m.Status().Settled(); }));
  EXPECT_EQ(m.Status().open, std::vector<int>{18088});
  EXPECT_EQ(m.Status().refused, std::vector<int>{8601});
}

TEST_F(MapperTest, WithoutARouterOnlyTheReasonShowsAndTheMapperStops) {
  const std::string reason =
      "Nessun router su questa rete si offre di aprire una porta: né UPnP né NAT-PMP/PCP hanno risposto. Va aperta "
      "a mano, oppure si usa il tunnel.";
  struct Case {
    const char* name;
    FakeRouterOptions router;
  } cases[] = {
      {"silent", with([](auto& o) { o.upnp = false; })},
      // A device that answers SSDP but offers no way to map a port counts as none.
      {"no mapping service", with([](auto& o) { o.serviceType = "urn:schemas-upnp-org:service:Layer3Forwarding:1"; })},
  };
  // Each row shortens both waits, because a silent network is recognised only by letting them run
  // out.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    FakeRouter router(c.router);
    auto opts = optionsFor(router);
    opts.log = logs.Logger();
    opts.discover.upnpWait = 300ms;
    opts.discover.pmpWait = 500ms;
    Mapper m(opts);
    m.Add(bg_, 18088, "API di controllo");
    // Runs the coroutine through a future instead of Start, so the test can see that it ends by
    // itself without a cancel.
    auto done = asio::co_spawn(io_.Executor(), m.Run(ctx_), asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

    // The wanted port appears neither as open nor as refused, since no router was there to be
    // asked.
    EXPECT_EQ(json(m.Status()), "{\"reason\":\"" + reason + "\"}");
    // With nobody left to ask, waiting longer would change nothing, so this counts as settled.
    EXPECT_TRUE(m.Status().Settled());
    EXPECT_TRUE(logs.Has(
        "level=DEBUG msg=\"no UPnP gateway; trying NAT-PMP and PCP\" why=\"no router offered to open a port: nothing "
        "answered SSDP\""));
    EXPECT_TRUE(logs.Has(
        "level=INFO msg=\"no router will open a port for us\" why=\"upnp: no router offered to open a port: nothing "
        "answered SSDP; pmp: no router offered to open a port: 127.0.0.1 answers neither PCP nor NAT-PMP\" "
        "consequence=\"una porta va aperta a mano, o si usa il tunnel\""));
    // Final: no later search.
    EXPECT_FALSE(m.Start(ctx_));
    m.Add(bg_, 8600, "telecamera su 8600");
    // The one key is the reason; a port added after the end must not bring back any other.
    EXPECT_EQ(m.Status().ToJson().size(), 1u);
  }
}

// The first row has NAT-PMP switched on as well, so it shows that PCP wins when both would answer.
// It expects no external address, while the NAT-PMP row expects one.
TEST_F(MapperTest, FallsBackToPCPThenToNATPMP) {
  struct Case {
    const char* name;
    FakeRouterOptions router;
    std::string gateway;
    std::string externalIp;
  } cases[] = {
      {"pcp", with([](auto& o) { o.upnp = false, o.pcp = true, o.natpmp = true; }), "pcp://127.0.0.1", ""},
      // A NAT-PMP router answers PCP with "unsupported version": not an answer.
      {"nat-pmp", with([](auto& o) { o.upnp = false, o.natpmp = true; }), "natpmp://127.0.0.1", "45.77.0.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(c.router);
    auto opts = optionsFor(router);
    opts.discover.upnpWait = 200ms;
    auto [ctx, cancel] = core::NewCancelable();
    Mapper m(opts);
    m.Add(bg_, 18088, "API di controllo");
    m.Start(ctx);
    ASSERT_TRUE(eventually([&] { return !m.Status().open.empty(); })) << json(m.Status());
    auto s = m.Status();
    EXPECT_EQ(s.gateway, c.gateway);
    EXPECT_EQ(s.externalIp, c.externalIp);
    EXPECT_EQ(router.Mappings().size(), 1u);
    cancel();
    m.Close();
    // The release must work over the protocol that made the mapping, not only over UPnP.
    EXPECT_TRUE(router.Mappings().empty());
    EXPECT_EQ(router.Violations(), std::vector<std::string>{});
  }
}

TEST_F(MapperTest, StoppingWithADeadRouterEndsWithinFiveSeconds) {
  FakeRouter router;
  Mapper m(optionsFor(router));
  // Sixteen ports, 8600 to 8615, and the API port make the 17 counted below.
  for (int p = 8600; p < 8616; ++p) m.Add(bg_, p, "telecamera su " + std::to_string(p));
  m.Add(bg_, 18088, "API di controllo");
  m.Start(ctx_);
  ASSERT_TRUE(eventually([&] { return m.Status().open.size() == 17; }));
  router.SetSilent(true);  // unplugged: every request hangs
  auto t0 = Clock::now();
  cancel_();
  m.Close();
  auto took = Clock::now() - t0;
  EXPECT_LT(took, 5500ms);
  // The lower bound matters as much as the upper: the mapper has to keep trying for its time to
  // let go, not give up as soon as a request hangs.
  EXPECT_GT(took, 4500ms);
  EXPECT_TRUE(logs_.Has("level=DEBUG msg=\"could not remove a mapping on the way out\" port=8600"));
  // One line for each port, so none is dropped silently when time runs out.
  EXPECT_EQ(logs_.Count("could not remove a mapping on the way out"), 17u);
}

TEST_F(MapperTest, EachRenewalAsksOncePerWantedPort) {
  FakeRouter router;
  auto opts = optionsFor(router);
  opts.renewEvery = 400ms;
  Mapper m(opts);
  m.Add(bg_, 18088, "API di controllo");
  for (int p = 8600; p < 8616; ++p) m.Add(bg_, p, "telecamera su " + std::to_string(p));
  m.Start(ctx_);
  // Four rounds of 17, the first mapping and at least three renewals.
  ASSERT_TRUE(eventually([&] { return router.CallCount("AddPortMapping") >= 17 * 4; }));
  cancel_();
  // After Close no further request can slip in between the reads below.
  m.Close();
  // Rounds of 17 distinct ports, one after the other.
  std::vector<int> asked;
  for (const auto& c : router.Calls()) {
    if (c.action == "AddPortMapping") asked.push_back(c.port);
  }
  ASSERT_GE(asked.size(), 17u * 4);
  // Cuts the requests into slices of 17; a slice without repeats has as many distinct ports as
  // entries. The last may be partial: of 70 requests, the slice at 68 holds 2.
  for (size_t i = 0; i < asked.size(); i += 17) {
    size_t n = std::min<size_t>(17, asked.size() - i);
    EXPECT_EQ(std::set<int>(asked.begin() + i, asked.begin() + i + n).size(), n) << "round " << i / 17;
  }
  // Asked when the router is found and not again at each renewal.
  EXPECT_EQ(router.CallCount("GetExternalIPAddress"), 1u);
  EXPECT_EQ(router.CallCount("DeletePortMapping"), 17u);  // the release
}

}  // namespace
}  // namespace vistrel::portmap
