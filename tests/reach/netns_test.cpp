// The reachability check of the built relay against real peers in network
// namespaces of the test's own: coturn as the STUN server and the fake
// cloud (connecting back to the address it sees) on the internet's side,
// miniupnpd as the home router, and the relay on the LAN behind it, behind
// two routers, or with a public address of its own. Needs root, iproute2,
// nft, miniupnpd and coturn.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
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
using testing::MakeSetup;
using testing::RouterNet;
using testing::RouterSetup;
using testing::RunTool;

const std::string kPrefix = "vistrel-rn-";
// Written into the relay's config by relay() and sent as the bearer token by reachability(); the
// two have to match for the API to answer.
const std::string kToken = "netns-reach-token-0123456789abcdef";
// The cases and the expected log lines below spell this port out as 18088, so a change here has to
// be made there too.
constexpr int kAPIPort = 18088;

// Without VISTREL_BIN the path is relative and resolves against the directory the test is started
// from.
std::string binDir() {
  const char* bin = std::getenv("VISTREL_BIN");
  return bin ? bin : "build/bin";
}

std::string lines(const ChildProcess& p) {
  std::string out;
  for (const auto& l : p.Lines()) out += l + "\n";
  return out;
}

// Looks through the lines captured so far and doesn't wait. A false result therefore means
// something only once a later line has been waited for, as the main test does before it relies on
// one.
bool anyLine(const ChildProcess& p, const std::string& re) {
  std::regex rx(re);
  for (const auto& l : p.Lines()) {
    if (std::regex_search(l, rx)) return true;
  }
  return false;
}

// A missing key and a value that is not a string both read as an empty string, so a comparison
// fails with a readable difference instead of an exception.
std::string text(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Places the actors in a network that the base class provides. Each of stun(), cloud() and relay()
// starts one process inside a given namespace; the first two return once it is ready, while
// callers of relay() wait for its effect themselves. cloud() has to run before relay(), because it
// fills in the URL and the authority's file that relay() hands to the program.
class ReachNetns : public testing::RouterNetTest {
 protected:
  ReachNetns() : RouterNetTest(kPrefix, "vistrel-reach-netns") {}

  void SetUp() override {
    RouterNetTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    turn_ = testing::FindTool({"/usr/bin/turnserver", "/usr/sbin/turnserver"});
    ASSERT_FALSE(turn_.empty()) << "coturn is missing (scripts/install-deps.sh)";
  }

  // coturn answering binding requests on ip:3478 inside ns.
  std::unique_ptr<ChildProcess> stun(const RouterNet& net, const std::string& ns, const std::string& ip) {
    // The pid file and user database are named after the namespace and lie in the test's
    // directory, which keeps coturn off the machine's default paths.
    std::string tag = (dir_ / ns).string();
    // With exec the shell is replaced, so the child process is coturn itself. Its log goes to
    // stdout, and 1>&2 moves it to stderr, the stream whose lines WaitForLine looks at.
    auto p = std::make_unique<ChildProcess>(
        ip_, net.In(ns, {"sh", "-c",
                         "exec " + turn_ + " -n -S -L " + ip +
                             " -p 3478 -z --no-cli --no-tls --no-dtls --no-tcp --log-file=stdout --simple-log"
                             " --pidfile " +
                             tag + "-turn.pid --userdb " + tag + "-turn.db 1>&2"}));
    if (!p->WaitForLine("Total General servers", 10s)) {
      ADD_FAILURE() << "coturn did not start: " << lines(*p);
      return nullptr;
    }
    return p;
  }

  // The fake cloud on ip:8443 inside ns; its URL and authority's file.
  std::unique_ptr<ChildProcess> cloud(const RouterNet& net, const std::string& ns, const std::string& ip) {
    auto p = std::make_unique<ChildProcess>(
        ip_, net.In(ns, {binDir() + "/vistrel-fake-cloud", "--addr", ip, "--port", "8443"}));
    auto ready = p->WaitForLine("^ready ", 10s);
    if (!ready) {
      ADD_FAILURE() << "the fake cloud did not start: " << lines(*p);
      return nullptr;
    }
    // The ready line carries the URL and then the authority's file, separated by a blank;
    // substr(6) drops the word "ready" and the blank after it. Both values stay in the fixture for
    // the next relay() call, and a later cloud() overwrites them.
    std::istringstream words(ready->substr(6));
    words >> cloudURL_ >> caFile_;
    return p;
  }

  std::unique_ptr<ChildProcess> relay(const RouterNet& net, const std::string& ns, const std::string& stunAddr) {
    std::string cfg = (dir_ / (ns + ".json")).string();
    // The cloud is only read with an account on it: a roster, never published.
    std::ofstream(cfg) << R"({"apiAddr": ":)" << kAPIPort << R"(", "relayPortStart": 18600, "discovery": false,
  "portMapping": true, "reachabilityCheck": true, "updateCheck": false, "detect": false, "logLevel": "debug",
  "stunServers": [")" << stunAddr
                       << R"("], "cloudUrl": ")" << cloudURL_ << R"(", "token": ")" << kToken
                       << R"(", "rosterKey": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "tunnelId": "relay-netns",
  "tunnelToken": "relay-credential-0123456789"})";
    // SSL_CERT_FILE lets the relay accept the fake cloud's certificate. The proxy variables are
    // removed in both spellings, since a proxy configured for the host would divert the relay's
    // requests away from the test's network.
    return std::make_unique<ChildProcess>(
        ip_, net.In(ns, {testing::RelayBinary(), "-config", cfg}),
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", caFile_},
                                                          {"https_proxy", std::nullopt},
                                                          {"HTTPS_PROXY", std::nullopt},
                                                          {"http_proxy", std::nullopt},
                                                          {"HTTP_PROXY", std::nullopt},
                                                          {"all_proxy", std::nullopt},
                                                          {"ALL_PROXY", std::nullopt}});
  }

  // The API's reachability answer, asked from inside the relay's namespace.
  std::optional<bj::object> reachability(const RouterNet& net, const std::string& ns) {
    auto [st, body] =
        RunTool(net.Cmd(ns, {curl_, "-s", "--noproxy", "*", "-m", "10", "-H", "Authorization: Bearer " + kToken,
                             "http://127.0.0.1:" + std::to_string(kAPIPort) + "/api/v1/reachability"}));
    boost::system::error_code ec;
    // Given an error code, parse reports bad input without throwing, so an empty body after a
    // failed curl ends in the failure below, which also prints curl's status.
    auto v = bj::parse(body, ec);
    if (st != 0 || ec || !v.is_object()) {
      ADD_FAILURE() << "reachability answer: " << st << " " << body;
      return std::nullopt;
    }
    return v.as_object();
  }

  std::string turn_;
  std::string cloudURL_, caFile_;
};

const std::string kNoIPv4Tail = "Chiedi all'operatore un IPv4 pubblico, o usa il tunnel di Vistrel.";

// Each case builds its network, starts STUN server, cloud and relay in that order, and compares
// several views of one result: the relay's API, its log, and what the cloud and the router
// recorded for themselves. The outside records would expose a relay that reports a mapping or an
// address that isn't there.
TEST_F(ReachNetns, VerdictMappingAndProbeOnEachKindOfNetwork) {
  enum class Where { Lan, PublicHost };
  // What should come of the port mapping: the relay never asks, gets the port, is refused by a
  // router it found, or finds no router. The value selects the group of router checks further
  // down.
  enum class Mapper { Never, Maps, Refused, NoRouter };
  struct Case {
    const char* name;
    RouterSetup setup;
    Where relayAt;
    bool stunBetweenRouters;  // coturn inside the outer router's network
    std::string verdict, publicIp, advice;
    Mapper mapper;
    std::string outcome, tavi, taviAdvice;
  } cases[] = {
      {"public address on the relay itself",
       {},
       Where::PublicHost,
       false,
       "public",
       "45.78.0.2",
       "Questa macchina ha un IPv4 pubblico (45.78.0.2): apri la porta sul firewall e sei a posto.",
       Mapper::Never,
       "reachable",
       "possible",
       "Tavi funziona: il relay risponde da internet su 45.78.0.2:18088."},
      {"ordinary NAT with a UPnP router",
       {},
       Where::Lan,
       false,
       "nat",
       "45.77.0.1",
       "Indirizzo pubblico 45.77.0.1: inoltra la porta del relay sul router e sarà raggiungibile.",
       Mapper::Maps,
       "reachable",
       "possible",
       "Tavi funziona: il relay risponde da internet su 45.77.0.1:18088."},
      // The probe waits for the first mapping, not only for the router.
      {"ordinary NAT with a slow UPnP router", MakeSetup([](RouterSetup& s) { s.slowUPnP = true; }), Where::Lan, false,
       "nat", "45.77.0.1", "Indirizzo pubblico 45.77.0.1: inoltra la porta del relay sul router e sarà raggiungibile.",
       Mapper::Maps, "reachable", "possible", "Tavi funziona: il relay risponde da internet su 45.77.0.1:18088."},
      {"ordinary NAT and no router that maps", MakeSetup([](RouterSetup& s) { s.upnp = false; }), Where::Lan, false,
       "nat", "45.77.0.1", "Indirizzo pubblico 45.77.0.1: inoltra la porta del relay sul router e sarà raggiungibile.",
       Mapper::NoRouter, "refused", "not-possible",
       "Da internet la porta 18088 non risponde: inoltrala sul router verso questa macchina (TCP 18088), oppure "
       "attiva UPnP sul router."},
      {"carrier-grade NAT", MakeSetup(testing::ReservedWAN), Where::Lan, false, "cgnat", "100.64.0.1",
       "Il tuo operatore usa CGNAT: l'indirizzo del router (100.64.0.1) non è raggiungibile da internet, quindi "
       "aprire una porta non basta. " +
           kNoIPv4Tail,
       Mapper::Never, "not-public", "not-possible", ""},
      {"double NAT",
       MakeSetup([](RouterSetup& s) { s.wanIP = "192.168.1.2", s.wanPeer = "192.168.1.1", s.outerIP = "45.77.0.1"; }),
       Where::Lan, true, "cgnat", "192.168.1.2",
       "Questa macchina è dietro due NAT (192.168.1.2): aprire una porta sul router più vicino non basta. " +
           kNoIPv4Tail,
       Mapper::Never, "refused", "not-possible", ""},
      // With the STUN server past both routers the check sees an ordinary
      // NAT; the nearer router refuses to map behind its private address.
      {"double NAT seen from past both routers",
       MakeSetup([](RouterSetup& s) { s.wanIP = "192.168.1.2", s.wanPeer = "192.168.1.1", s.outerIP = "45.77.0.1"; }),
       Where::Lan, false, "nat", "45.77.0.1",
       "Indirizzo pubblico 45.77.0.1: inoltra la porta del relay sul router e sarà raggiungibile.", Mapper::Refused,
       "refused", "not-possible",
       "Da internet la porta 18088 non risponde: inoltrala sul router verso questa macchina (TCP 18088), oppure "
       "attiva UPnP sul router."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where taviAdvice is left empty, the relay is expected to repeat the verdict's own advice
    // after a fixed opening. The loop variable is a non-const reference so that this can be filled
    // in.
    if (c.taviAdvice.empty()) c.taviAdvice = "Tavi non è possibile da qui: " + c.advice;
    auto net = network(c.setup);
    ASSERT_TRUE(net);
    std::string relayNs = net->Lan();
    // The host gets a public address of its own, so no router stands between the relay and the
    // cloud and nothing needs forwarding.
    if (c.relayAt == Where::PublicHost) relayNs = net->AddHost("pub", "45.78.0.2");
    ASSERT_FALSE(relayNs.empty());
    std::string stunNs = c.stunBetweenRouters ? net->Wan() : net->Internet();
    std::string cloudIP = c.setup.outerIP.empty() ? c.setup.wanPeer : c.setup.internetIP;
    std::string stunIP = c.stunBetweenRouters ? c.setup.wanPeer : cloudIP;
    auto coturn = stun(*net, stunNs, stunIP);
    ASSERT_TRUE(coturn);
    auto fake = cloud(*net, net->Internet(), cloudIP);
    ASSERT_TRUE(fake);

    auto r = relay(*net, relayNs, stunIP + ":3478");
    // Either closing message ends the wait, so a wrong conclusion shows up in the comparisons
    // below and not as a timeout of 45 s. Reading the API any earlier could catch a report without
    // the probe's result.
    ASSERT_TRUE(
        r->WaitForLine("msg=\"(reachable from outside: Tavi works|not confirmed reachable from outside)\"", 45s))
        << lines(*r);
    auto got = reachability(*net, relayNs);
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got, "verdict"), c.verdict);
    EXPECT_EQ(text(*got, "publicIp"), c.publicIp);
    EXPECT_EQ(text(*got, "advice"), c.advice);
    EXPECT_EQ(text(*got, "tavi"), c.tavi);
    EXPECT_EQ(text(*got, "taviAdvice"), c.taviAdvice);
    // No case expects a public IPv6, and the report then leaves these keys out instead of sending
    // them empty.
    EXPECT_FALSE(got->contains("ipv6"));
    EXPECT_FALSE(got->contains("outsideV6"));
    ASSERT_TRUE(got->contains("outside"));
    const auto& outside = got->at("outside").as_object();
    EXPECT_EQ(text(outside, "outcome"), c.outcome) << text(outside, "error");
    // The probe's flag and the conclusion are separate fields; in these cases the flag is true
    // exactly when the conclusion is "possible".
    EXPECT_EQ(outside.at("reachable").as_bool(), c.tavi == "possible");
    // The cloud saw the address the relay leaves the last router by.
    std::string seen = c.relayAt == Where::PublicHost ? "45.78.0.2"
                       : c.setup.outerIP.empty()      ? c.setup.wanIP
                                                      : c.setup.outerIP;
    EXPECT_TRUE(fake->WaitForLine("^probe source=" + seen + " port=18088 outcome=" + c.outcome + "$", 2s))
        << lines(*fake);

    const auto& router = got->at("router").as_object();
    if (c.mapper == Mapper::Maps) {
      EXPECT_TRUE(r->WaitForLine("msg=\"router found\" how=http://10.77.0.1:5000/ctl/IPConn externalIP=45.77.0.1", 1s));
      EXPECT_EQ(text(router, "gateway"), "http://10.77.0.1:5000/ctl/IPConn");
      EXPECT_EQ(router.at("open").as_array(), bj::array{kAPIPort});
      // This is the router's own table, from outside port to inside target, so the check doesn't
      // rest on the relay's word.
      EXPECT_EQ(net->Forwarded(), (std::map<int, std::string>{{kAPIPort, kLanIP + ":18088"}}));
    } else if (c.mapper == Mapper::Refused) {
      // The router was found, so its gateway is reported, but the port lands in "refused" and no
      // "open" list may appear. The parentheses are escaped because the expected line is a regular
      // expression.
      EXPECT_TRUE(
          r->WaitForLine("level=WARN msg=\"the router would not open a port\" port=18088 what=\"API di controllo\" "
                         "err=\"AddPortMapping: the router refused with 501 \\(ActionFailed\\)\"",
                         1s));
      EXPECT_EQ(text(router, "gateway"), "http://10.77.0.1:5000/ctl/IPConn");
      EXPECT_EQ(router.at("refused").as_array(), bj::array{kAPIPort});
      EXPECT_FALSE(router.contains("open"));
    } else if (c.mapper == Mapper::NoRouter) {
      // Here the search did take place and came back empty, so the answer holds a reason but no
      // gateway. That sets it apart from the branch below, where even the reason is missing.
      EXPECT_TRUE(r->WaitForLine("level=INFO msg=\"no router will open a port for us\"", 1s));
      EXPECT_TRUE(text(router, "reason").starts_with("Nessun router su questa rete")) << bj::serialize(router);
      EXPECT_FALSE(router.contains("gateway") || router.contains("open"));
    } else {
      // Reached for the verdicts public and cgnat. A public address has no router in front that
      // would need to forward, and behind CGNAT the port would be opened on an address the
      // internet can't reach.
      EXPECT_TRUE(r->WaitForLine("level=INFO msg=\"not asking the router for a port\" verdict=" + c.verdict +
                                     " why=\"forwarding a port cannot help from here\"",
                                 1s));
      // Never started: no search, no router, no reason.
      EXPECT_FALSE(anyLine(*r, "router found|no router will open a port|no UPnP gateway")) << lines(*r);
      EXPECT_FALSE(router.contains("gateway") || router.contains("reason") || router.contains("open"))
          << bj::serialize(router);
    }
    if (c.mapper != Mapper::Maps) {
      EXPECT_TRUE(net->Forwarded().empty());
    }
    if (c.mapper != Mapper::Never) {
      EXPECT_FALSE(anyLine(*r, "not asking the router for a port"));
    }
    // A cgnat verdict is logged as a warning with a message of its own, while public and nat share
    // one informational line.
    if (c.verdict == "cgnat") {
      EXPECT_TRUE(
          r->WaitForLine("level=WARN msg=\"this machine is not reachable from the internet\" verdict=cgnat "
                         "publicIP=" +
                             c.publicIp,
                         1s));
    } else {
      EXPECT_TRUE(r->WaitForLine(
          "level=INFO msg=reachability verdict=" + c.verdict + " publicIP=" + c.publicIp + " ipv6=\"\"", 1s));
    }
    if (c.tavi == "possible") {
      EXPECT_TRUE(r->WaitForLine("level=INFO msg=\"reachable from outside: Tavi works\"", 1s));
    } else {
      EXPECT_TRUE(r->WaitForLine(
          "level=WARN msg=\"not confirmed reachable from outside\" tavi=not-possible outcome=" + c.outcome, 1s));
    }

    // A normal stop has to end with status 0 and take the mapping back. The router's table is read
    // after Wait because the relay may be removing the entry right up to its exit.
    r->Signal(SIGTERM);
    EXPECT_EQ(r->Wait(15s), 0) << lines(*r);
    EXPECT_TRUE(net->Forwarded().empty());
    fake->Signal(SIGTERM);
    EXPECT_EQ(fake->Wait(10s), 0) << lines(*fake);
  }
}

// Figures for the closing note, reported and never asserted on; run on
// request with --gtest_also_run_disabled_tests --gtest_filter='ReachNetnsFigures.*'.
class ReachNetnsFigures : public ReachNetns {
 protected:
  // Leaves one protocol in use per name: "upnp" turns on upnp alone, "pcp" turns on natpmp with
  // PCP answered, and "nat-pmp" also sets dropPCP so that the older protocol is what remains. An
  // unknown name would act like "pcp".
  static RouterSetup protocol(const std::string& name) {
    return MakeSetup([&](RouterSetup& s) {
      s.upnp = name == "upnp";
      s.natpmp = !s.upnp;
      s.dropPCP = name == "nat-pmp";
    });
  }
};

TEST_F(ReachNetnsFigures, DISABLED_FromRelayStartToTheFirstWorkingMapping) {
  for (std::string name : {"upnp", "pcp", "nat-pmp"}) {
    SCOPED_TRACE(name);
    auto net = network(protocol(name));
    ASSERT_TRUE(net);
    auto coturn = stun(*net, net->Wan(), "45.77.0.2");
    ASSERT_TRUE(coturn);
    auto fake = cloud(*net, net->Wan(), "45.77.0.2");
    ASSERT_TRUE(fake);
    // Taken before the relay's process is created, so the program's own start-up is part of the
    // figure.
    auto start = std::chrono::steady_clock::now();
    auto r = relay(*net, net->Lan(), "45.77.0.2:3478");
    // Asking the router's table every 10 ms limits how finely the figure resolves. The loop also
    // ends after 30 s, so the assertion below has to look again whether the mapping is there.
    while (!net->Forwarded().contains(kAPIPort) && std::chrono::steady_clock::now() - start < 30s) {
      std::this_thread::sleep_for(10ms);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(net->Forwarded().contains(kAPIPort)) << lines(*r);
    std::printf("[ figure   ] %s: the API port forwarded %lld ms after the relay started\n", name.c_str(),
                (long long)ms.count());
    r->Signal(SIGTERM);
    EXPECT_EQ(r->Wait(15s), 0);
  }
}

// Requests the router receives in steady state for the API port and 16
// cameras' ports, with renewals every 8 s instead of 20 minutes: the two
// whole rounds after the first are counted; at the relay's schedule an
// hour has three rounds.
TEST_F(ReachNetnsFigures, DISABLED_RouterRequestsInSteadyStateWith16Cameras) {
  // Has to agree with the "8s" given to the driver below: the driver renews by its argument, while
  // the sleep between the two counts is computed from this constant.
  constexpr auto kRenew = 8s;
  for (std::string name : {"upnp", "pcp", "nat-pmp"}) {
    SCOPED_TRACE(name);
    auto net = network(protocol(name));
    ASSERT_TRUE(net);
    std::vector<std::string> args = {binDir() + "/vistrel-portmap-driver", "--renew", "8s", "--api", "18088"};
    // Ports 18600 to 18615 make 16, and the API's port makes the 17 that the printed line names.
    for (int p = 18600; p < 18616; ++p) args.insert(args.end(), {"--port", std::to_string(p)});
    ChildProcess d(ip_, net->In(net->Lan(), args));
    // Counting starts once the status lists the ports as open, so that the first round's opening
    // requests fall before the baseline.
    ASSERT_TRUE(d.WaitForLine("^status .*\"open\":\\[18088,18600,.*18615\\]", 20s)) << lines(d);
    // PCP and NAT-PMP requests are both read from the pmp counter; UPnP requests arrive over HTTP
    // and have their own.
    auto count = [&] {
      auto a = net->Requests();
      return name == "upnp" ? a.http : a.pmp;
    };
    // A round is over once the router hears nothing for 1.5 s (longer than
    // any wait between tries, shorter than the quiet between rounds).
    auto quiet = [&] {
      long now = count();
      for (auto since = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - since < 1500ms;) {
        std::this_thread::sleep_for(100ms);
        // Each new request restarts the window of 1.5 s, so the total returned is one that has
        // stood still for that long.
        if (long c = count(); c != now) now = c, since = std::chrono::steady_clock::now();
      }
      return now;
    };
    long before = quiet();
    // The second and third rounds start within two periods of the first's end.
    std::this_thread::sleep_for(2 * kRenew);
    // The second quiet() waits for the third round to finish, so the difference covers two whole
    // rounds. A difference of 34 would print 17.0 requests per round and 51 per hour.
    double round = double(quiet() - before) / 2;
    std::printf("[ figure   ] %s, 17 ports: %.1f router requests per renewal round, %.0f per hour\n", name.c_str(),
                round, 3 * round);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(10s), 0);
  }
}

}  // namespace
}  // namespace vistrel
