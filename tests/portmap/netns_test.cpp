// The mapper against a real router: miniupnpd (nftables) in a namespace of
// the test's own between a LAN namespace, where the relay or the mapper
// runs, and a WAN namespace. Nothing leaves the three namespaces, and they
// are removed whatever happens. Needs root, iproute2, nft and miniupnpd.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/router_net.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::kLanIP;
using testing::ReservedWAN;
using testing::RouterNet;
using testing::RouterSetup;
using testing::RunTool;

const std::string kPrefix = "vistrel-pm-";
const std::string kToken = "netns-portmap-token-0123456789abcdef";

// An unset VISTREL_BIN falls back to a relative path, so the tests must then start from the
// directory that holds build.
std::string binDir() {
  const char* bin = std::getenv("VISTREL_BIN");
  return bin ? bin : "build/bin";
}

// The status lines of the mapper driver, parsed.
struct DriverStatus {
  // The number the driver printed after ms=. EachProtocolMapsAndReleases prints it as the time
  // from start to the first mapping.
  long ms = -1;
  bj::object status;
};
// The first status line from line `from` on whose JSON matches re.
std::optional<DriverStatus> statusLine(ChildProcess& p, const std::string& re, std::chrono::milliseconds limit,
                                       size_t from = 0) {
  // re is spliced in as a regex, so callers escape brackets themselves. For the line `status
  // ms=120 {"open":[18088]}` and the re `"open":\[18088\]`, group 1 is 120 and group 2 is the
  // whole object, which is why it can be parsed as JSON.
  std::regex rx("^status ms=(\\d+) (.*" + re + ".*)$");
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto& ls = p.Lines();
    for (size_t i = from; i < ls.size(); ++i) {
      std::smatch m;
      if (std::regex_search(ls[i], m, rx)) return DriverStatus{std::stol(m[1]), bj::parse(m[2].str()).as_object()};
    }
    // Lines already tried are not matched again on the next round. The deadline is tested after
    // the scan, so even a limit of zero looks once at what is there.
    from = std::max(from, ls.size());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // No line can match this pattern, so the wait ends on its timeout and also paces the loop.
    p.WaitForLine("$never^", 50ms);  // reads what came meanwhile
  }
}

std::string lines(const ChildProcess& p) {
  std::string out;
  for (const auto& l : p.Lines()) out += l + "\n";
  return out;
}

std::vector<int64_t> ports(const bj::object& o, const char* key) {
  std::vector<int64_t> out;
  // A missing key gives an empty vector, just as an empty array would. A value that is no array,
  // or an element that is no integer, throws and fails the test.
  if (auto* a = o.if_contains(key)) {
    for (const auto& v : a->as_array()) out.push_back(v.as_int64());
  }
  return out;
}

class PortmapNetns : public testing::RouterNetTest {
 protected:
  PortmapNetns() : RouterNetTest(kPrefix, "vistrel-portmap-netns") {}

  std::unique_ptr<ChildProcess> driver(const RouterNet& net, std::vector<std::string> args) {
    // args is this method's own copy, so the driver's path can be put in front of the options
    // without touching the caller's vector.
    return std::make_unique<ChildProcess>(ip_, net.In(net.Lan(), [&] {
      args.insert(args.begin(), binDir() + "/vistrel-portmap-driver");
      return args;
    }()));
  }
};

TEST_F(PortmapNetns, UPnPForwardsTheRelaysPortsTheWANReachesTheAPIAndStoppingRemovesThem) {
  auto net = network({});
  ASSERT_TRUE(net);
  std::string cfg = (dir_ / "relay.json").string();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the relay is started on it.
  std::ofstream(cfg) << R"({"apiAddr": ":18088", "relayPortStart": 18600, "discovery": false, "portMapping": true,
  "reachabilityCheck": false, "updateCheck": false, "detect": false, "logLevel": "debug", "token": ")"
                     << kToken << R"(", "cameras": [{"name": "Gate", "host": "10.77.0.50"},
  {"name": "Yard", "host": "10.77.0.51", "port": 8554}]})";
  ChildProcess relay(ip_, net->In(net->Lan(), {testing::RelayBinary(), "-config", cfg}));
  ASSERT_TRUE(relay.WaitForLine("msg=\"router found\" how=http://10.77.0.1:5000/ctl/IPConn externalIP=45.77.0.1", 15s));

  // The API's view of the router, and the router's own rules.
  std::string status;
  // Relay ports count up from relayPortStart, one for each camera: two cameras from 18600 give
  // 18600 and 18601, next to the API's own 18088.
  std::map<int, std::string> want = {
      {18088, kLanIP + ":18088"}, {18600, kLanIP + ":18600"}, {18601, kLanIP + ":18601"}};
  // The log line awaited above only says that the router was found; the mappings may follow later.
  // This polls for up to 5 s (100 times 50 ms) and leaves the verdict to the check after it.
  for (int i = 0; i < 100 && net->Forwarded() != want; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(net->Forwarded(), want);
  // Loopback belongs to a single namespace, so curl must run in the LAN one to reach the relay at
  // 127.0.0.1. The --noproxy option keeps a proxy set in the environment out of the way.
  auto [st, body] =
      RunTool(net->Cmd(net->Lan(), {curl_, "-s", "--noproxy", "*", "-H", "Authorization: Bearer " + kToken,
                                    "http://127.0.0.1:18088/api/v1/reachability"}));
  ASSERT_EQ(st, 0);
  auto router = bj::parse(body).at("router").as_object();
  EXPECT_EQ(router.at("gateway").as_string(), "http://10.77.0.1:5000/ctl/IPConn");
  EXPECT_EQ(router.at("externalIp").as_string(), "45.77.0.1");
  EXPECT_EQ(ports(router, "open"), (std::vector<int64_t>{18088, 18600, 18601}));
  EXPECT_FALSE(router.contains("refused"));
  auto [lst, listed] =
      RunTool(net->Cmd(net->Lan(), {"/usr/bin/upnpc", "-u", "http://10.77.0.1:5000/rootDesc.xml", "-l"}));
  EXPECT_NE(listed.find("18088->10.77.0.2:18088 'Vistrel — API di controllo'"), std::string::npos) << listed;
  EXPECT_NE(listed.find("18601->10.77.0.2:18601 'Vistrel — telecamera su 18601'"), std::string::npos) << listed;

  // From the internet side, through the router, to the relay's API.
  auto [wst, code] = RunTool(net->Cmd(net->Wan(), {curl_, "-s", "--noproxy", "*", "-m", "10", "-o", "/dev/null", "-w",
                                                   "%{http_code}", "http://45.77.0.1:18088/api/v1/probe"}));
  // Without -f curl exits with 0 on a 404 too, so this only proves that an HTTP answer came back;
  // the code is checked separately.
  EXPECT_EQ(wst, 0);
  EXPECT_EQ(code, "404");  // no probe armed: the relay's own answer
  EXPECT_TRUE(relay.WaitForLine("path=/api/v1/probe status=404 remote=45.77.0.2:", 5s));

  relay.Signal(SIGTERM);
  // Wait for the exit before looking at the router. The next check does not poll, so the relay
  // must have taken its mappings down before it ends.
  EXPECT_EQ(relay.Wait(15s), 0);
  EXPECT_TRUE(net->Forwarded().empty());
  auto [lst2, after] =
      RunTool(net->Cmd(net->Lan(), {"/usr/bin/upnpc", "-u", "http://10.77.0.1:5000/rootDesc.xml", "-l"}));
  EXPECT_EQ(after.find("Vistrel"), std::string::npos) << after;
}

TEST_F(PortmapNetns, EachProtocolMapsAndReleases) {
  struct Case {
    const char* name;
    RouterSetup setup;
    std::string gateway;
    std::string externalIp;
  } cases[] = {
      {"upnp", {}, "http://10.77.0.1:5000/ctl/IPConn", "45.77.0.1"},
      {"pcp", testing::MakeSetup([](auto& s) { s.upnp = false, s.natpmp = true; }), "pcp://10.77.0.1", ""},
      {"nat-pmp", testing::MakeSetup([](auto& s) { s.upnp = false, s.natpmp = true, s.dropPCP = true; }),
       "natpmp://10.77.0.1", "45.77.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new router, so no rule carries over from the protocol before. The driver is
    // declared after the network and is therefore destroyed first.
    auto net = network(c.setup);
    ASSERT_TRUE(net);
    auto d = driver(*net, {"--api", "18088", "--port", "18600"});
    // The list is matched with both brackets, so a status with only 18088 open does not end the
    // wait.
    auto first = statusLine(*d, "\"open\":\\[18088,18600\\]", 20s);
    ASSERT_TRUE(first) << "never mapped\n" << lines(*d);
    EXPECT_EQ(first->status.at("gateway").as_string(), c.gateway);
    // A status without externalIp counts as an empty string, which is what the pcp case expects.
    EXPECT_EQ(first->status.contains("externalIp") ? std::string(first->status.at("externalIp").as_string()) : "",
              c.externalIp);
    EXPECT_EQ(net->Forwarded(), (std::map<int, std::string>{{18088, kLanIP + ":18088"}, {18600, kLanIP + ":18600"}}));
    // For the closing note: from start to the first working mapping.
    std::printf("[ figure   ] %s: first mapping %ld ms after start\n", c.name, first->ms);
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(10s), 0);
    EXPECT_TRUE(d->WaitForLine("^released$", 1s));
    EXPECT_TRUE(net->Forwarded().empty());
  }
}

TEST_F(PortmapNetns, AReservedWANAddressIsReportedAsRefusedNotOpen) {
  struct Case {
    const char* name;
    RouterSetup setup;
    std::string warning;
  } cases[] = {
      {"upnp", testing::MakeSetup(ReservedWAN),
       "err=\"AddPortMapping: the router refused with 501 \\(ActionFailed\\)\""},
      {"pcp", testing::MakeSetup([](auto& s) { ReservedWAN(s), s.upnp = false, s.natpmp = true; }),
       "err=\"pcp: refused \\(code 8\\)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = network(c.setup);
    ASSERT_TRUE(net);
    auto d = driver(*net, {"--api", "18088"});
    // The warning is part of a regex, hence the escaped parentheses in the cases. It has to name
    // the port, its purpose and the protocol's own error.
    EXPECT_TRUE(
        d->WaitForLine("level=WARN msg=\"the router would not open a port\" port=18088 what=\"API di "
                       "controllo\" " +
                           c.warning,
                       20s))
        << lines(*d);
    auto s = statusLine(*d, "\"refused\":\\[18088\\]", 5s);
    ASSERT_TRUE(s);
    // With nothing mapped the key itself must be absent, not present with an empty list.
    EXPECT_FALSE(s->status.contains("open"));
    EXPECT_TRUE(net->Forwarded().empty());
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(10s), 0);
  }
}

TEST_F(PortmapNetns, ARouterGoneMidLeaseFailsTheRenewalAndSaysSo) {
  auto net = network({});
  ASSERT_TRUE(net);
  // A renewal every second lets the test see a failed one, and later a successful one, within its
  // 10 s limits.
  auto d = driver(*net, {"--renew", "1s", "--api", "18088"});
  ASSERT_TRUE(statusLine(*d, "\"open\":\\[18088\\]", 15s));
  net->KillRouter();
  // The log quotes the error, so quotes inside it are written as \" and the regex needs \\" to
  // match one.
  EXPECT_TRUE(
      d->WaitForLine("level=WARN msg=\"the router would not open a port\" port=18088 what=\"API di controllo\" "
                     "err=\"AddPortMapping: Post \\\\\"http://10.77.0.1:5000/ctl/IPConn\\\\\": ",
                     10s));
  auto s = statusLine(*d, "\"refused\":\\[18088\\]", 5s);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->status.contains("open"));
  // Back again: the next renewal maps it.
  size_t seen = d->Lines().size();
  ASSERT_TRUE(net->StartRouter());
  EXPECT_TRUE(statusLine(*d, "\"open\":\\[18088\\]", 10s, seen));
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(10s), 0);
  EXPECT_TRUE(net->Forwarded().empty());
}

}  // namespace
}  // namespace vistrel
