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

namespace vistrel {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kPrefix = "vistrel-pm-";
const std::string kToken = "netns-portmap-token-0123456789abcdef";
const std::string kLanIP = "10.77.0.2";
const std::string kGatewayIP = "10.77.0.1";

std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  ChildProcess p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto st = p.Wait(30s);
  if (!st) p.Signal(SIGKILL);
  return {st.value_or(-1), p.Stdout()};
}

std::string tool(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

std::string binDir() {
  const char* bin = std::getenv("VISTREL_BIN");
  return bin ? bin : "build/bin";
}

struct RouterSetup {
  std::string wanIP = "45.77.0.1";  // a public address: miniupnpd maps
  std::string wanPeer = "45.77.0.2";
  bool upnp = true;
  bool natpmp = false;   // NAT-PMP and PCP together, as miniupnpd switches them
  bool dropPCP = false;  // the router ignores PCP: a NAT-PMP-only router
};

RouterSetup setup(const std::function<void(RouterSetup&)>& set) {
  RouterSetup s;
  set(s);
  return s;
}
// Carrier-grade NAT's range: miniupnpd refuses to map behind it.
void reserved(RouterSetup& s) {
  s.wanIP = "100.64.0.1";
  s.wanPeer = "100.64.0.2";
}

// lan (10.77.0.2) — gw (10.77.0.1 | WAN address) — wan.
class RouterNet {
 public:
  RouterNet(std::string ip, std::string nft, fs::path dir, const std::string& tag)
      : ip_(std::move(ip)), nft_(std::move(nft)), dir_(std::move(dir)) {
    for (const char* n : {"lan", "gw", "wan"}) names_.push_back(kPrefix + tag + "-" + n);
  }
  ~RouterNet() {
    router_.reset();
    for (const auto& n : names_) run({ip_, "netns", "delete", n});
  }
  RouterNet(const RouterNet&) = delete;
  RouterNet& operator=(const RouterNet&) = delete;

  const std::string& Lan() const { return names_[0]; }
  const std::string& Gw() const { return names_[1]; }
  const std::string& Wan() const { return names_[2]; }

  bool Create(const RouterSetup& s, const std::string& vethTag) {
    setup_ = s;
    std::string l = "pl" + vethTag, g = "pg" + vethTag, w = "pw" + vethTag, x = "px" + vethTag;
    lanIf_ = g;
    wanIf_ = w;
    std::vector<std::vector<std::string>> steps;
    for (const auto& n : names_) steps.push_back({ip_, "netns", "add", n});
    for (const auto& n : names_) steps.push_back({ip_, "-n", n, "link", "set", "lo", "up"});
    steps.insert(steps.end(),
                 {
                     {ip_, "link", "add", l, "netns", Lan(), "type", "veth", "peer", "name", g, "netns", Gw()},
                     {ip_, "link", "add", w, "netns", Gw(), "type", "veth", "peer", "name", x, "netns", Wan()},
                     {ip_, "-n", Lan(), "addr", "add", kLanIP + "/24", "dev", l},
                     {ip_, "-n", Gw(), "addr", "add", kGatewayIP + "/24", "dev", g},
                     {ip_, "-n", Gw(), "addr", "add", s.wanIP + "/24", "dev", w},
                     {ip_, "-n", Wan(), "addr", "add", s.wanPeer + "/24", "dev", x},
                     {ip_, "-n", Lan(), "link", "set", l, "up"},
                     {ip_, "-n", Gw(), "link", "set", g, "up"},
                     {ip_, "-n", Gw(), "link", "set", w, "up"},
                     {ip_, "-n", Wan(), "link", "set", x, "up"},
                     {ip_, "-n", Lan(), "route", "add", "default", "via", kGatewayIP},
                     {ip_, "netns", "exec", Gw(), "sysctl", "-qw", "net.ipv4.ip_forward=1"},
                 });
    for (const auto& st : steps) {
      if (run(st).first != 0) {
        ADD_FAILURE() << "failed: " << st[1] << " " << st[2] << " " << st[3] << " " << st[4];
        return false;
      }
    }
    // The chains miniupnpd fills, in a ruleset of our own.
    fs::path rules = dir_ / (Gw() + ".nft");
    std::ofstream(rules) << "table inet filter {\n"
                         << "  chain forward { type filter hook forward priority 0; policy drop;\n"
                         << "    ct state established,related accept; iifname \"" << g
                         << "\" accept; jump miniupnpd; }\n"
                         << "  chain miniupnpd { }\n"
                         << "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
                         << "    jump prerouting_miniupnpd; }\n"
                         << "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
                         << "    jump postrouting_miniupnpd; oifname \"" << w << "\" masquerade; }\n"
                         << "  chain prerouting_miniupnpd { }\n"
                         << "  chain postrouting_miniupnpd { }\n"
                         << (s.dropPCP ? "  chain input { type filter hook input priority 0; policy accept;\n"
                                         "    udp dport 5351 @th,64,8 2 drop; }\n"
                                       : "")
                         << "}\n";
    if (auto [st, out] = run({ip_, "netns", "exec", Gw(), nft_, "-f", rules.string()}); st != 0) {
      ADD_FAILURE() << "nft: " << out;
      return false;
    }
    return StartRouter();
  }

  bool StartRouter() {
    fs::path conf = dir_ / (Gw() + ".conf");
    std::ofstream(conf) << "ext_ifname=" << wanIf_ << "\nlistening_ip=" << lanIf_ << "\nhttp_port=5000\n"
                        << "enable_upnp=" << (setup_.upnp ? "yes" : "no") << "\n"
                        << "enable_natpmp=" << (setup_.natpmp ? "yes" : "no") << "\n"
                        << "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6b5d0001\n"
                        << "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    // `ip netns exec` and the shell exec it: the child's pid is miniupnpd's.
    std::string logPath = (dir_ / (Gw() + "-" + std::to_string(++starts_) + ".log")).string();
    router_ = std::make_unique<ChildProcess>(
        ip_, std::vector<std::string>{"netns", "exec", Gw(), "sh", "-c",
                                      "exec miniupnpd -d -f " + conf.string() + " >>" + logPath + " 2>&1"});
    for (int i = 0; i < 100; ++i) {
      std::ifstream log(logPath);
      std::string text((std::istreambuf_iterator<char>(log)), {});
      if ((!setup_.upnp || text.find("HTTP listening on port 5000") != std::string::npos) &&
          (!setup_.natpmp || text.find("Listening for NAT-PMP/PCP") != std::string::npos)) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "miniupnpd did not start";
    return false;
  }

  // The router gone at once, its rules left behind.
  void KillRouter() {
    router_->Signal(SIGKILL);
    router_->Wait(5s);
  }

  // External port → internal address:port of the router's forwarding rules.
  std::map<int, std::string> Forwarded() const {
    auto [st, out] = run({ip_, "netns", "exec", Gw(), nft_, "list", "chain", "inet", "filter", "prerouting_miniupnpd"});
    std::map<int, std::string> got;
    std::regex rule(R"(dport (\d+) dnat ip to ([0-9.]+:\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), rule), end; it != end; ++it) {
      got[std::stoi((*it)[1])] = (*it)[2];
    }
    return got;
  }

  // The whole command line of a program run inside a namespace.
  std::vector<std::string> Cmd(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
    return argv;
  }
  // The arguments of `ip` that run a program inside a namespace.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"netns", "exec", ns});
    return argv;
  }

 private:
  std::string ip_, nft_;
  fs::path dir_;
  std::vector<std::string> names_;
  RouterSetup setup_;
  std::string lanIf_, wanIf_;
  std::unique_ptr<ChildProcess> router_;
  int starts_ = 0;
};

void removeLeftovers(const std::string& ip) {
  auto [st, out] = run({ip, "netns", "list"});
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    std::string rest = name.substr(kPrefix.size());
    pid_t pid = std::atoi(rest.substr(0, rest.find('-')).c_str());
    if (pid > 0 && (pid == ::getpid() || ::kill(pid, 0) != 0)) run({ip, "netns", "delete", name});
  }
}

// The status lines of the mapper driver, parsed.
struct DriverStatus {
  long ms = -1;
  bj::object status;
};
// The first status line from line `from` on whose JSON matches re.
std::optional<DriverStatus> statusLine(ChildProcess& p, const std::string& re, std::chrono::milliseconds limit,
                                       size_t from = 0) {
  std::regex rx("^status ms=(\\d+) (.*" + re + ".*)$");
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto& ls = p.Lines();
    for (size_t i = from; i < ls.size(); ++i) {
      std::smatch m;
      if (std::regex_search(ls[i], m, rx)) return DriverStatus{std::stol(m[1]), bj::parse(m[2].str()).as_object()};
    }
    from = std::max(from, ls.size());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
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
  if (auto* a = o.if_contains(key)) {
    for (const auto& v : a->as_array()) out.push_back(v.as_int64());
  }
  return out;
}

class PortmapNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ip_ = tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    nft_ = tool({"/usr/sbin/nft", "/sbin/nft"});
    curl_ = tool({"/usr/bin/curl", "/bin/curl"});
    ASSERT_FALSE(ip_.empty()) << "the ip tool (iproute2) is missing";
    ASSERT_FALSE(nft_.empty()) << "nft is missing (scripts/install-deps.sh)";
    ASSERT_FALSE(curl_.empty()) << "curl is missing";
    ASSERT_FALSE(tool({"/usr/sbin/miniupnpd"}).empty()) << "miniupnpd is missing (scripts/install-deps.sh)";
    removeLeftovers(ip_);
    dir_ = fs::temp_directory_path() / ("vistrel-portmap-netns-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<RouterNet> network(const RouterSetup& s) {
    static int n = 0;
    ++n;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(n);
    auto net = std::make_unique<RouterNet>(ip_, nft_, dir_, tag);
    if (!net->Create(s, std::to_string(::getpid() % 100000) + std::to_string(n))) return nullptr;
    return net;
  }

  std::unique_ptr<ChildProcess> driver(const RouterNet& net, std::vector<std::string> args) {
    return std::make_unique<ChildProcess>(ip_, net.In(net.Lan(), [&] {
      args.insert(args.begin(), binDir() + "/vistrel-portmap-driver");
      return args;
    }()));
  }

  std::string ip_, nft_, curl_;
  fs::path dir_;
};

TEST_F(PortmapNetns, UPnPForwardsTheRelaysPortsTheWANReachesTheAPIAndStoppingRemovesThem) {
  auto net = network({});
  ASSERT_TRUE(net);
  std::string cfg = (dir_ / "relay.json").string();
  std::ofstream(cfg) << R"({"apiAddr": ":18088", "relayPortStart": 18600, "discovery": false, "portMapping": true,
  "reachabilityCheck": false, "updateCheck": false, "detect": false, "logLevel": "debug", "token": ")"
                     << kToken << R"(", "cameras": [{"name": "Gate", "host": "10.77.0.50"},
  {"name": "Yard", "host": "10.77.0.51", "port": 8554}]})";
  ChildProcess relay(ip_, net->In(net->Lan(), {testing::RelayBinary(), "-config", cfg}));
  ASSERT_TRUE(relay.WaitForLine("msg=\"router found\" how=http://10.77.0.1:5000/ctl/IPConn externalIP=45.77.0.1", 15s));

  // The API's view of the router, and the router's own rules.
  std::string status;
  std::map<int, std::string> want = {
      {18088, kLanIP + ":18088"}, {18600, kLanIP + ":18600"}, {18601, kLanIP + ":18601"}};
  for (int i = 0; i < 100 && net->Forwarded() != want; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(net->Forwarded(), want);
  auto [st, body] = run(net->Cmd(net->Lan(), {curl_, "-s", "--noproxy", "*", "-H", "Authorization: Bearer " + kToken,
                                              "http://127.0.0.1:18088/api/v1/reachability"}));
  ASSERT_EQ(st, 0);
  auto router = bj::parse(body).at("router").as_object();
  EXPECT_EQ(router.at("gateway").as_string(), "http://10.77.0.1:5000/ctl/IPConn");
  EXPECT_EQ(router.at("externalIp").as_string(), "45.77.0.1");
  EXPECT_EQ(ports(router, "open"), (std::vector<int64_t>{18088, 18600, 18601}));
  EXPECT_FALSE(router.contains("refused"));
  auto [lst, listed] = run(net->Cmd(net->Lan(), {"/usr/bin/upnpc", "-u", "http://10.77.0.1:5000/rootDesc.xml", "-l"}));
  EXPECT_NE(listed.find("18088->10.77.0.2:18088 'Vistrel — API di controllo'"), std::string::npos) << listed;
  EXPECT_NE(listed.find("18601->10.77.0.2:18601 'Vistrel — telecamera su 18601'"), std::string::npos) << listed;

  // From the internet side, through the router, to the relay's API.
  auto [wst, code] = run(net->Cmd(net->Wan(), {curl_, "-s", "--noproxy", "*", "-m", "10", "-o", "/dev/null", "-w",
                                               "%{http_code}", "http://45.77.0.1:18088/api/v1/probe"}));
  EXPECT_EQ(wst, 0);
  EXPECT_EQ(code, "404");  // no probe armed: the relay's own answer
  EXPECT_TRUE(relay.WaitForLine("path=/api/v1/probe status=404 remote=45.77.0.2:", 5s));

  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(15s), 0);
  EXPECT_TRUE(net->Forwarded().empty());
  auto [lst2, after] = run(net->Cmd(net->Lan(), {"/usr/bin/upnpc", "-u", "http://10.77.0.1:5000/rootDesc.xml", "-l"}));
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
      {"pcp", setup([](auto& s) { s.upnp = false, s.natpmp = true; }), "pcp://10.77.0.1", ""},
      {"nat-pmp", setup([](auto& s) { s.upnp = false, s.natpmp = true, s.dropPCP = true; }), "natpmp://10.77.0.1",
       "45.77.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = network(c.setup);
    ASSERT_TRUE(net);
    auto d = driver(*net, {"--api", "18088", "--port", "18600"});
    auto first = statusLine(*d, "\"open\":\\[18088,18600\\]", 20s);
    ASSERT_TRUE(first) << "never mapped";
    EXPECT_EQ(first->status.at("gateway").as_string(), c.gateway);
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
      {"upnp", setup(reserved), "err=\"AddPortMapping: the router refused with 501 \\(ActionFailed\\)\""},
      {"pcp", setup([](auto& s) { reserved(s), s.upnp = false, s.natpmp = true; }),
       "err=\"pcp: refused \\(code 8\\)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = network(c.setup);
    ASSERT_TRUE(net);
    auto d = driver(*net, {"--api", "18088"});
    EXPECT_TRUE(
        d->WaitForLine("level=WARN msg=\"the router would not open a port\" port=18088 what=\"API di "
                       "controllo\" " +
                           c.warning,
                       20s))
        << lines(*d);
    auto s = statusLine(*d, "\"refused\":\\[18088\\]", 5s);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->status.contains("open"));
    EXPECT_TRUE(net->Forwarded().empty());
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(10s), 0);
  }
}

TEST_F(PortmapNetns, ARouterGoneMidLeaseFailsTheRenewalAndSaysSo) {
  auto net = network({});
  ASSERT_TRUE(net);
  auto d = driver(*net, {"--renew", "1s", "--api", "18088"});
  ASSERT_TRUE(statusLine(*d, "\"open\":\\[18088\\]", 15s));
  net->KillRouter();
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
