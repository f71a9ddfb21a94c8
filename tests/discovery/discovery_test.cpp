/*
 * Tests the WS-Discovery camera search, from reading single answers up to whole probe cycles. The
 * first tests call the parsing helpers directly. The later ones start a fake responder on
 * loopback, point a Prober at its port and wait on a future for the coroutine, which runs on the
 * fixture's threads. An answer counts when its address belongs to the machine that sent it, and
 * one device is kept per host; the captured log shows what was refused.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.hpp"
#include "discovery/discovery.hpp"
#include "discovery/message.hpp"
#include "fixtures/fake_dns.hpp"
#include "fixtures/fake_wsd_responder.hpp"

namespace vistrel::discovery {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnnouncement;
using testing::FakeResponderOptions;
using testing::FakeWSDResponder;

TEST(EndpointRef, Normalised) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"urn:uuid:6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B", "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
      {" \tURN:UUID:6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b\r\n", "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
      {"uuid:6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
      {"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b", "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b"},
      {"urn:uuid:00000000-0000-0000-0000-000000000000", ""},
      {"urn:uuid:6f1e2d3c4b5a49788a6b5c4d3e2f1a0b", ""},
      {"urn:uuid:6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0g", ""},
      {"urn:uuid:6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b-00", ""},
      {"http://192.168.1.20/", ""},
      {"", ""},
  };
  // Prefix and letter case are dropped, so different spellings of one UUID compare equal. Text
  // without the 8-4-4-4-12 grouping of hex digits gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(NormaliseEndpointRef(c.in), c.want) << c.in;
}

TEST(Scopes, NameFromTheONVIFNameScope) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front_Door%20Cam", "Front Door Cam"},
      {"onvif://www.onvif.org/name/%zzBad_Name", "%zzBad Name"},
      {"onvif://www.onvif.org/name/__ onvif://www.onvif.org/name/Second", "Second"},
      {"onvif://www.onvif.org/hardware/X onvif://www.onvif.org/location/name/Y", ""},
      {"ONVIF://www.onvif.org/name/Upper", ""},
      {"", ""},
  };
  // Percent escapes are decoded and underscores become spaces. With a malformed escape such as %zz
  // the text stays undecoded, but its underscores are still replaced. A name that comes out blank,
  // like "__", is passed over in favour of the next name scope.
  for (const auto& c : cases) EXPECT_EQ(NameFromScopes(c.in), c.want) << c.in;
}

TEST(XAddrs, FirstAddressWithAHost) {
  // The list is separated by whitespace, and urn:nothing is skipped because it has no host. The
  // result pairs the bare host with the complete address as it was written.
  auto a = FirstHost("urn:nothing  http://192.168.1.20/onvif/device_service http://10.0.0.1/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, "192.168.1.20");
  EXPECT_EQ(a->second, "http://192.168.1.20/onvif/device_service");
  auto v6 = FirstHost("http://[fe80::1]:8080/onvif/device_service");
  ASSERT_TRUE(v6);
  // The host loses its brackets, which makes it a plain literal that can be compared with a sender
  // address.
  EXPECT_EQ(v6->first, "fe80::1");
  auto named = FirstHost("\nhttp://cam.lan:80/onvif\t");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, "cam.lan");
  EXPECT_FALSE(FirstHost("/relative http:///nohost mailto:x@y"));
  // A port no connection can use skips the address (the URL library wraps 99999 to 34463).
  auto ports = FirstHost("http://10.0.0.9:99999/a http://10.0.0.9:0/b http://10.0.0.9:65536/c http://10.0.0.9:65535/d");
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->second, "http://10.0.0.9:65535/d");
  // A colon with no digits after it is valid URL syntax and means the default port, unlike the
  // explicit port 0 above.
  EXPECT_TRUE(FirstHost("http://10.0.0.9:/onvif"));
  // Decoded, these hosts would contain a NUL or a slash, which no host name can have, so the
  // search moves on to the third address.
  auto escaped = FirstHost("http://cam%00.lan/onvif http://cam%2Flan/onvif http://cam.lan/onvif");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->first, "cam.lan");
  EXPECT_FALSE(FirstHost(""));
}

TEST(Sources, IPv4OfMulticastInterfacesThatAreUp) {
  // The three flags are up, multicast and loopback, in this order. Each interface that must be
  // left out fails for a different reason: lo is loopback, down0 is not up and ptp0 has no
  // multicast.
  std::vector<Interface> two = {
      {"lo", true, true, true, {"127.0.0.1", "::1"}},   {"eth0", true, true, false, {"192.168.1.5", "fe80::1"}},
      {"eth1", true, true, false, {"::ffff:10.0.0.7"}}, {"down0", false, true, false, {"172.16.0.1"}},
      {"ptp0", true, false, false, {"172.17.0.1"}},
  };
  EXPECT_EQ(SourceIPs(two), (std::vector<std::string>{"192.168.1.5", "10.0.0.7"}));
  std::vector<Interface> none = {{"lo", true, true, true, {"127.0.0.1"}}, {"wg0", true, false, false, {"10.9.0.1"}}};
  EXPECT_EQ(SourceIPs(none), std::vector<std::string>{"0.0.0.0"});
  EXPECT_EQ(SourceIPs({}), std::vector<std::string>{"0.0.0.0"});
  // The system's own list has at least the loopback interface.
  auto mine = ListInterfaces();
  EXPECT_TRUE(std::any_of(mine.begin(), mine.end(), [](const Interface& i) { return i.loopback; }));
}

TEST(Messages, RandomUUIDs) {
  // The pattern fixes the version digit to 4 and the first digit of the fourth group to 8, 9, a or
  // b, as a random UUID requires.
  std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = NewUUID();
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Messages, HostileAnswersYieldNothing) {
  std::string deep;
  // The elements are never closed, so a reader that recurses would go 20000 levels deep.
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  for (std::string d : {
           std::string(""),
           std::string("garbage \x01\x02"),
           std::string(60000, '<'),
           deep,
           FakeWSDResponder::Answer({{"http://10.0.0.1/onvif", "", ""}}, "x").substr(0, 300),
           std::string("<Envelope><Body><ProbeMatches><ProbeMatch><XAddrs>http://10.0.0.1/</XAddrs></ProbeMatch>"
                       "</ProbeMatches></Body></Envelope>")
               .replace(1, 8, "Envelopf"),
       }) {
    // The answer cut at 300 characters and the one whose opening tag was renamed to Envelopf are
    // not well-formed XML, so nothing may be taken from them even though an address can be seen in
    // the text. The failure message is cut to 80 characters because some inputs are 60000 long.
    EXPECT_TRUE(ParseProbeMatches(d).empty()) << d.substr(0, 80);
  }
  // Matches without a usable address are skipped, the others kept.
  auto m = ParseProbeMatches(FakeWSDResponder::Answer(
      {{"", "onvif://www.onvif.org/name/A", ""}, {"urn:x", "", ""}, {"http://10.0.0.2/onvif", "", "uuid:bad"}}, "x"));
  // The first match has no address and the second has one without a host. The third stays: its bad
  // reference is emptied and, with no name scope, its host serves as the name.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].host, "10.0.0.2");
  EXPECT_EQ(m[0].name, "10.0.0.2");
  EXPECT_EQ(m[0].endpointRef, "");
}

// Sets up what the probe tests share: two worker threads, a log kept in memory, options aimed at a
// fake responder, and a blocking call for one probe cycle.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines arrive from the worker threads while the test thread reads them, so this function and
    // linesWith take the same mutex, and linesWith returns copies.
    log_ = std::make_shared<core::Logger>(core::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }

  Options options(const FakeWSDResponder& r, std::vector<std::string> sources = {"127.0.0.1"}) {
    Options o;
    o.log = log_;
    // This is the listening window. With nobody answering, a cycle lasts this long, so it is kept
    // short.
    o.timeout = 300ms;
    // A loopback address stands where a multicast group would be, so the probe goes straight to
    // the fake responder and does not leave the machine.
    o.group = "127.0.0.1";
    o.port = r.Port();
    o.sources = std::move(sources);
    return o;
  }

  core::Result<std::vector<Device>> probe(const Options& o) {
    Prober p(io_.Executor(), o);
    // get() blocks until the coroutine is done, which keeps the local Prober alive for as long as
    // Probe uses it. Call this from the test thread: on a worker it would hold one of the two
    // threads that the coroutine needs.
    return asio::co_spawn(io_.Executor(), p.Probe(core::Context::Background()), asio::use_future).get();
  }

  std::vector<std::string> linesWith(const std::string& needle) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  core::IoThreads io_{2};
  core::LoggerPtr log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::string kRef = "urn:uuid:6F1E2D3C-4B5A-4978-8A6B-5C4D3E2F1A0B";

TEST_F(ProberTest, ACameraAnsweringForItself) {
  FakeResponderOptions ro;
  ro.matches = {{"http://127.0.0.1:8080/onvif/device_service http://[::1]:8080/onvif/device_service",
                 "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front_Door%20Cam", kRef}};
  FakeWSDResponder cam(ro);
  auto got = probe(options(cam));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const Device& d = (*got)[0];
  EXPECT_EQ(d.Name, "Front Door Cam");
  EXPECT_EQ(d.Host, "127.0.0.1");
  // The port is not taken from the announced address, which says 8080; it is 554, the standard
  // RTSP port.
  EXPECT_EQ(d.Port, 554);
  EXPECT_EQ(d.XAddr, "http://127.0.0.1:8080/onvif/device_service");
  EXPECT_EQ(d.EndpointRef, "6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
  EXPECT_EQ(cam.Probes(), 1u);
  // Comparing with an empty list, rather than checking its size, makes a failure print the
  // complaints.
  EXPECT_EQ(cam.Violations(), std::vector<std::string>{});
}

TEST_F(ProberTest, ACameraCanOnlyAnnounceItself) {
  FakeResponderOptions ro;
  // Both matches arrive from 127.0.0.1. The first names another machine and is refused; the second
  // gives a name, which has to be resolved before it can be compared with the sender.
  ro.matches = {{"http://192.168.1.20/onvif/device_service", "", kRef},
                {"http://localhost:8080/onvif/device_service", "onvif://www.onvif.org/name/Named", ""}};
  FakeWSDResponder cam(ro);
  auto got = probe(options(cam));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u) << "a name that resolves to the sender is kept";
  EXPECT_EQ((*got)[0].Host, "localhost");
  EXPECT_EQ((*got)[0].Name, "Named");
  auto refused = linesWith("ws-discovery: probe match host does not match sender, refusing");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("level=WARN"), std::string::npos);
  EXPECT_NE(refused[0].find("declared=192.168.1.20 sender=127.0.0.1"), std::string::npos) << refused[0];

  // The same name announced from another address is refused.
  ro.bind = "127.0.0.2";
  FakeWSDResponder elsewhere(ro);
  Options o = options(elsewhere);
  o.group = "127.0.0.2";
  auto none = probe(o);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  refused = linesWith("declared=localhost sender=127.0.0.2");
  EXPECT_EQ(refused.size(), 1u);
}

TEST_F(ProberTest, TheAddressOnTheSenderIsTakenAmongSeveral) {
  FakeResponderOptions ro;
  // In the first match the sender's literal address is in second place and must still be found. In
  // the second match the sender appears just as a name, behind a foreign address.
  ro.matches = {{"http://192.168.1.20/onvif/device_service http://127.0.0.1:8080/onvif/device_service", "", kRef},
                {"http://10.1.1.1/onvif http://localhost:8080/onvif", "onvif://www.onvif.org/name/Named", ""}};
  FakeWSDResponder cam(ro);
  auto got = probe(options(cam));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Host, "127.0.0.1");
  EXPECT_EQ((*got)[0].XAddr, "http://127.0.0.1:8080/onvif/device_service");
  EXPECT_EQ((*got)[0].Name, "127.0.0.1");
  // No literal address of the sender: the first address must pass the check.
  EXPECT_EQ(linesWith("declared=10.1.1.1 sender=127.0.0.1").size(), 1u);
}

// The sender check of a named camera gives up on its lookup at the limit
// and as soon as the run ends, whether the name server stays silent or the
// lookup itself never returns.
TEST_F(ProberTest, AStuckLookupEndsAtItsLimitAndWithTheRun) {
  FakeResponderOptions ro;
  ro.matches = {{"http://cam.vistrel.test/onvif/device_service", "", kRef}};
  FakeWSDResponder cam(ro);
  testing::FakeDNS silent(testing::FakeDNS::Silent{});
  // One pass uses a name server that does not reply, the other replaces the lookup with a function
  // that blocks. The second cannot be interrupted from outside, so the prober has to stop waiting
  // for it.
  for (bool stuckLookup : {false, true}) {
    SCOPED_TRACE(stuckLookup ? "stuck lookup" : "silent server");
    testing::StuckLookup stuck;
    Options o = options(cam);
    o.resolver =
        stuckLookup ? net::ResolverOptions{.lookup = stuck.Func()} : net::ResolverOptions{.servers = {silent.Addr()}};
    o.resolveTimeout = 300ms;
    Prober p(io_.Executor(), o);
    auto t0 = std::chrono::steady_clock::now();
    auto cycle = asio::co_spawn(io_.Executor(), p.Probe(core::Context::Background()), asio::use_future);
    // The wait is bounded so that a prober that hangs fails the test instead of blocking it.
    // Releasing the lookup then lets get() below return.
    bool ended = cycle.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the cycle waited for the lookup";
    if (!ended) stuck.Release();  // lets the test end
    // The listening window and the lookup limit are 300 ms each, so 1500 ms leaves ample room even
    // if they run one after the other.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    auto got = cycle.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(linesWith("declared=cam.vistrel.test sender=127.0.0.1").empty());

    // With a limit of one hour the lookup cannot time out during the test, so if the run ends, it
    // is the cancellation that ended it.
    o.resolveTimeout = 1h;
    Prober slow(io_.Executor(), o);
    auto [ctx, cancel] = core::NewCancelable();
    // Both counts are taken before the run starts. The first half has already caused lookups, and
    // the waits below must see a new one, or the cancellation could come before the lookup has
    // begun.
    const int calls = stuck.Calls();
    const size_t asked = silent.Queries().size();
    auto run = asio::co_spawn(io_.Executor(), slow.Run(ctx, 1h, [](const Device&) {}), asio::use_future);
    if (stuckLookup) {
      ASSERT_TRUE(stuck.WaitCalls(calls + 1));
    } else {
      ASSERT_TRUE(silent.WaitQueries(asked + 1));
    }
    std::this_thread::sleep_for(400ms);  // past the listening window: only the lookup is left
    t0 = std::chrono::steady_clock::now();
    cancel();
    bool prompt = run.wait_for(2s) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the run waited for the lookup";
    if (!prompt) stuck.Release();  // lets the test end
    run.get();
    if (prompt) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    }
  }
  // The server must be asked for exactly the announced name, in the first half and in the second.
  for (const auto& q : silent.Queries()) EXPECT_EQ(q, "cam.vistrel.test");
}

TEST_F(ProberTest, TwoSourcesTwoProbesOneDevice) {
  FakeResponderOptions ro;
  // Both matches name the same host with different ports and paths. Two sources and repeated
  // answers multiply them further, yet one device must remain.
  ro.matches = {{"http://127.0.0.1/onvif/device_service", "", kRef}, {"http://127.0.0.1:81/onvif/other", "", ""}};
  ro.repeats = 2;
  FakeWSDResponder cam(ro);
  auto got = probe(options(cam, {"127.0.0.1", "127.0.0.2"}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].XAddr, "http://127.0.0.1/onvif/device_service") << "the first device seen for a host wins";
  EXPECT_EQ(cam.Senders(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(cam.Violations(), std::vector<std::string>{}) << "each probe has its own message id";
}

TEST_F(ProberTest, HostileDatagramsAreIgnored) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<x>";
  FakeResponderOptions ro;
  // The junk includes a datagram close to the UDP size limit, a deeply nested document, a
  // truncated answer and a well-formed one for a foreign host. The real camera must still be found
  // beside them.
  ro.before = {"garbage", std::string(65000, 'A'), deep,
               FakeWSDResponder::Answer({{"http://127.0.0.1/", "", ""}}, "x").substr(0, 200),
               "<Envelope><Body><ProbeMatches><ProbeMatch><XAddrs>http://10.0.0.9/</XAddrs></ProbeMatch>"
               "</ProbeMatches></Body></Envelope>"};
  ro.matches = {{"http://127.0.0.1/onvif/device_service", "", kRef}};
  FakeWSDResponder cam(ro);
  auto t0 = std::chrono::steady_clock::now();
  auto got = probe(options(cam));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The bound catches a parser that gets very slow on the nested document as well as a cycle that
  // never ends.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ProberTest, SilenceAndFailures) {
  FakeResponderOptions silent;
  FakeWSDResponder cam(silent);
  auto t0 = std::chrono::steady_clock::now();
  auto none = probe(options(cam));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(none) << "nobody answering is no failure";
  EXPECT_TRUE(none->empty());
  // The window is 300 ms; asking for 250 leaves some slack for timing while still showing that the
  // prober listened and did not return at once.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);

  // A source that is not this machine's fails; alone, the cycle fails.
  auto failed = probe(options(cam, {"192.0.2.1"}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("192.0.2.1"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(linesWith("probe on source failed").size(), 1u);

  FakeResponderOptions ro;
  ro.matches = {{"http://127.0.0.1/onvif/device_service", "", ""}};
  FakeWSDResponder answering(ro);
  // The failing source comes first, which shows that the cycle goes on to use the other one.
  auto mixed = probe(options(answering, {"192.0.2.1", "127.0.0.1"}));
  ASSERT_TRUE(mixed) << "a device from another source outweighs the failure";
  EXPECT_EQ(mixed->size(), 1u);
}

TEST_F(ProberTest, RunRepeatsUntilTheContextEnds) {
  FakeResponderOptions ro;
  ro.matches = {{"http://127.0.0.1/onvif/device_service", "onvif://www.onvif.org/name/Cam", kRef}};
  FakeWSDResponder cam(ro);
  Options o = options(cam);
  o.timeout = 100ms;
  Prober p(io_.Executor(), o);
  auto [ctx, cancel] = core::NewCancelable();
  std::mutex mu;
  std::vector<Device> found;
  auto done = asio::co_spawn(io_.Executor(),
                             p.Run(ctx, 150ms,
                                   [&](const Device& d) {
                                     // The callback runs on a worker thread, while the test reads
                                     // the vector from its own.
                                     std::lock_guard lk(mu);
                                     found.push_back(d);
                                   }),
                             asio::use_future);
  std::this_thread::sleep_for(400ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  std::lock_guard lk(mu);
  // A cycle listens for 100 ms and the interval is 150 ms. If cycles start every 150 ms, they
  // begin at 0, 150 and 300; if the pause follows the cycle, at 0 and 250. Either way two or three
  // fit into 400 ms, and the upper limit of four leaves slack.
  EXPECT_GE(found.size(), 2u);
  EXPECT_LE(found.size(), 4u);
  EXPECT_EQ(found[0].Name, "Cam");
  EXPECT_FALSE(linesWith("discovery probe complete").empty());
  // Cancelling ends the run without a warning, even if it falls in the middle of a cycle.
  EXPECT_TRUE(linesWith("discovery probe failed").empty());
}

TEST_F(ProberTest, RunLogsAFailedCycle) {
  FakeResponderOptions silent;
  FakeWSDResponder cam(silent);
  Options o = options(cam, {"192.0.2.1"});
  Prober p(io_.Executor(), o);
  auto [ctx, cancel] = core::NewCancelable();
  // The interval of one hour leaves time for just one cycle, which is why exactly one failure line
  // is expected below.
  auto done = asio::co_spawn(io_.Executor(), p.Run(ctx, 1h, [](const Device&) {}), asio::use_future);
  // Polls for up to about a second and stops as soon as the line appears, so the test is quick
  // when the failure is and does not depend on a fixed sleep.
  for (int i = 0; i < 100 && linesWith("discovery probe failed").empty(); ++i) std::this_thread::sleep_for(10ms);
  cancel();
  done.get();
  auto failed = linesWith("discovery probe failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("level=WARN"), std::string::npos);
}

}  // namespace
}  // namespace vistrel::discovery
