// A home network of network namespaces that a test creates and removes:
// miniupnpd (nftables) as the router between a LAN namespace and the
// internet's, optionally a second router in front of it, and hosts with
// public addresses of their own. Nothing leaves the namespaces, and they
// are removed whatever happens (those of dead runs too). Needs root,
// iproute2, nft and miniupnpd.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace vistrel::testing {

// Exit status and standard output of a program, killed after 30 s.
inline std::pair<int, std::string> RunTool(const std::vector<std::string>& argv) {
  ChildProcess p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto st = p.Wait(std::chrono::seconds(30));
  if (!st) p.Signal(SIGKILL);
  return {st.value_or(-1), p.Stdout()};
}

// The first of the paths that is an executable, or empty.
inline std::string FindTool(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

inline const std::string kLanIP = "10.77.0.2";
inline const std::string kGatewayIP = "10.77.0.1";

struct RouterSetup {
  std::string wanIP = "45.77.0.1";  // a public address: miniupnpd maps
  std::string wanPeer = "45.77.0.2";
  bool upnp = true;
  bool natpmp = false;   // NAT-PMP and PCP together, as miniupnpd switches them
  bool dropPCP = false;  // the router ignores PCP: a NAT-PMP-only router
  // A slow router: past the first, it takes a HTTP connection a second
  // (a dropped SYN, sent again) unless a second went by since the last.
  bool slowUPnP = false;
  // A second router in front: the WAN namespace, at wanPeer towards the
  // first router, masquerades onto the internet's namespace with this
  // public address (the internet at internetIP). Empty: none.
  std::string outerIP;
  std::string internetIP = "45.77.0.2";
};

inline RouterSetup MakeSetup(const std::function<void(RouterSetup&)>& set) {
  RouterSetup s;
  set(s);
  return s;
}
// Carrier-grade NAT's range: miniupnpd refuses to map behind it.
inline void ReservedWAN(RouterSetup& s) {
  s.wanIP = "100.64.0.1";
  s.wanPeer = "100.64.0.2";
}

// lan (10.77.0.2) — gw (10.77.0.1 | WAN address) — wan [— net with an outer
// router]; hosts hang off the internet's namespace on subnets of their own.
class RouterNet {
 public:
  // Namespaces are named prefix + tag + "-" + role; the tag should begin
  // with the test's pid (RemoveLeftoverNamespaces reads it back).
  RouterNet(std::string ip, std::string nft, std::filesystem::path dir, std::string prefix, const std::string& tag)
      : ip_(std::move(ip)), nft_(std::move(nft)), dir_(std::move(dir)), base_(std::move(prefix) + tag + "-") {
    for (const char* n : {"lan", "gw", "wan"}) names_.push_back(base_ + n);
  }
  ~RouterNet() {
    router_.reset();
    for (const auto& n : names_) RunTool({ip_, "netns", "delete", n});
  }
  RouterNet(const RouterNet&) = delete;
  RouterNet& operator=(const RouterNet&) = delete;

  const std::string& Lan() const { return names_[0]; }
  const std::string& Gw() const { return names_[1]; }
  const std::string& Wan() const { return names_[2]; }
  // Where the public internet is: behind the outer router when there is one.
  const std::string& Internet() const { return internet_.empty() ? Wan() : internet_; }

  bool Create(const RouterSetup& s, const std::string& vethTag) {
    setup_ = s;
    vethTag_ = vethTag;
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
    if (!runAll(steps)) return false;
    // The chains miniupnpd fills, in a ruleset of our own.
    std::filesystem::path rules = dir_ / (Gw() + ".nft");
    std::ofstream(rules) << "table inet filter {\n"
                         << "  counter upnp { }\n  counter pmp { }\n"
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
                         << "  chain input { type filter hook input priority 0; policy accept;\n"
                         << (s.dropPCP ? "    udp dport 5351 @th,64,8 2 drop;\n" : "")
                         << (s.slowUPnP ? "    tcp dport 5000 tcp flags & (syn | ack) == syn"
                                          " limit rate over 1/second burst 1 packets drop;\n"
                                        : "")
                         // What the router is asked, counted: miniupnpd closes each HTTP
                         // connection after one answer, so a connection is a SOAP request.
                         << "    tcp dport 5000 tcp flags & (syn | ack) == syn counter name upnp;\n"
                         << "    udp dport 5351 counter name pmp; }\n"
                         << "}\n";
    if (auto [st, out] = RunTool({ip_, "netns", "exec", Gw(), nft_, "-f", rules.string()}); st != 0) {
      ADD_FAILURE() << "nft: " << out;
      return false;
    }
    if (!s.outerIP.empty() && !addOuterRouter()) return false;
    return StartRouter();
  }

  bool StartRouter() {
    std::filesystem::path conf = dir_ / (Gw() + ".conf");
    std::ofstream(conf) << "ext_ifname=" << wanIf_ << "\nlistening_ip=" << lanIf_ << "\nhttp_port=5000\n"
                        << "enable_upnp=" << (setup_.upnp ? "yes" : "no") << "\n"
                        << "enable_natpmp=" << (setup_.natpmp ? "yes" : "no") << "\n"
                        << "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6b5d0001\n"
                        << "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    // `ip netns exec` and the shell exec it: the child's pid is miniupnpd's.
    // A pid file of its own: miniupnpd will not start while the default
    // one names a live miniupnpd (another test's).
    std::string logPath = (dir_ / (Gw() + "-" + std::to_string(++starts_) + ".log")).string();
    router_ = std::make_unique<ChildProcess>(
        ip_, std::vector<std::string>{"netns", "exec", Gw(), "sh", "-c",
                                      "exec miniupnpd -d -f " + conf.string() + " -P " +
                                          (dir_ / (Gw() + ".pid")).string() + " >>" + logPath + " 2>&1"});
    for (int i = 0; i < 100; ++i) {
      std::ifstream log(logPath);
      std::string text((std::istreambuf_iterator<char>(log)), {});
      if ((!setup_.upnp || text.find("HTTP listening on port 5000") != std::string::npos) &&
          (!setup_.natpmp || text.find("Listening for NAT-PMP/PCP") != std::string::npos)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "miniupnpd did not start";
    return false;
  }

  // A namespace with a public address of its own (ip in a /24 that the
  // internet's namespace routes to it, at .1 of that /24); its name.
  std::string AddHost(const std::string& role, const std::string& ip) {
    std::string ns = base_ + role, h = "ph" + vethTag_ + role.substr(0, 1), i = "pi" + vethTag_ + role.substr(0, 1);
    std::string router = ip.substr(0, ip.rfind('.')) + ".1";
    names_.push_back(ns);
    bool ok = runAll({
        {ip_, "netns", "add", ns},
        {ip_, "-n", ns, "link", "set", "lo", "up"},
        {ip_, "link", "add", h, "netns", ns, "type", "veth", "peer", "name", i, "netns", Internet()},
        {ip_, "-n", ns, "addr", "add", ip + "/24", "dev", h},
        {ip_, "-n", Internet(), "addr", "add", router + "/24", "dev", i},
        {ip_, "-n", ns, "link", "set", h, "up"},
        {ip_, "-n", Internet(), "link", "set", i, "up"},
        {ip_, "-n", ns, "route", "add", "default", "via", router},
        {ip_, "netns", "exec", Internet(), "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    });
    return ok ? ns : "";
  }

  // The router gone at once, its rules left behind.
  void KillRouter() {
    router_->Signal(SIGKILL);
    router_->Wait(std::chrono::seconds(5));
  }

  // External port → internal address:port of the router's forwarding rules.
  std::map<int, std::string> Forwarded() const {
    auto [st, out] =
        RunTool({ip_, "netns", "exec", Gw(), nft_, "list", "chain", "inet", "filter", "prerouting_miniupnpd"});
    std::map<int, std::string> got;
    std::regex rule(R"(dport (\d+) dnat ip to ([0-9.]+:\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), rule), end; it != end; ++it) {
      got[std::stoi((*it)[1])] = (*it)[2];
    }
    return got;
  }

  // What the router was asked so far: HTTP requests (UPnP) and PCP or
  // NAT-PMP packets.
  struct Asked {
    long http = 0, pmp = 0;
  };
  Asked Requests() const {
    auto [st, out] = RunTool({ip_, "netns", "exec", Gw(), nft_, "list", "counters", "table", "inet", "filter"});
    Asked a;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(counter upnp \{\s*packets (\d+))"))) a.http = std::stol(m[1]);
    if (std::regex_search(out, m, std::regex(R"(counter pmp \{\s*packets (\d+))"))) a.pmp = std::stol(m[1]);
    return a;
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
  bool runAll(const std::vector<std::vector<std::string>>& steps) const {
    for (const auto& st : steps) {
      if (auto [code, out] = RunTool(st); code != 0) {
        std::string line;
        for (const auto& a : st) line += a + " ";
        ADD_FAILURE() << "failed: " << line;
        return false;
      }
    }
    return true;
  }

  // The WAN namespace becomes a router that masquerades onto the internet.
  bool addOuterRouter() {
    internet_ = base_ + "net";
    names_.push_back(internet_);
    std::string o = "po" + vethTag_, n = "pn" + vethTag_;
    std::filesystem::path rules = dir_ / (Wan() + ".nft");
    std::ofstream(rules) << "table ip nat {\n  chain postrouting { type nat hook postrouting priority 100;\n"
                         << "    oifname \"" << o << "\" masquerade; }\n}\n";
    return runAll({
        {ip_, "netns", "add", internet_},
        {ip_, "-n", internet_, "link", "set", "lo", "up"},
        {ip_, "link", "add", o, "netns", Wan(), "type", "veth", "peer", "name", n, "netns", internet_},
        {ip_, "-n", Wan(), "addr", "add", setup_.outerIP + "/24", "dev", o},
        {ip_, "-n", internet_, "addr", "add", setup_.internetIP + "/24", "dev", n},
        {ip_, "-n", Wan(), "link", "set", o, "up"},
        {ip_, "-n", internet_, "link", "set", n, "up"},
        {ip_, "-n", Gw(), "route", "add", "default", "via", setup_.wanPeer},
        {ip_, "netns", "exec", Wan(), "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {ip_, "netns", "exec", Wan(), nft_, "-f", rules.string()},
    });
  }

  std::string ip_, nft_;
  std::filesystem::path dir_;
  std::string base_;
  std::vector<std::string> names_;
  std::string internet_;
  RouterSetup setup_;
  std::string vethTag_, lanIf_, wanIf_;
  std::unique_ptr<ChildProcess> router_;
  int starts_ = 0;
};

// Removes the namespaces with the prefix left by runs that died (or by
// this process), and ends the programs such a run left running in them.
inline void RemoveLeftoverNamespaces(const std::string& ip, const std::string& prefix) {
  auto [st, out] = RunTool({ip, "netns", "list"});
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(prefix)) continue;
    std::string rest = name.substr(prefix.size());
    pid_t pid = std::atoi(rest.substr(0, rest.find('-')).c_str());
    if (pid <= 0 || (pid != ::getpid() && ::kill(pid, 0) == 0)) continue;
    std::istringstream pids(RunTool({ip, "netns", "pids", name}).second);
    for (pid_t p; pids >> p;) ::kill(p, SIGKILL);
    RunTool({ip, "netns", "delete", name});
  }
}

// A test that builds RouterNets: the tools they need, a scratch folder of
// its own, and the namespaces of dead runs removed first.
class RouterNetTest : public ::testing::Test {
 protected:
  RouterNetTest(std::string prefix, std::string scratch) : prefix_(std::move(prefix)), scratch_(std::move(scratch)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ip_ = FindTool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    nft_ = FindTool({"/usr/sbin/nft", "/sbin/nft"});
    curl_ = FindTool({"/usr/bin/curl", "/bin/curl"});
    ASSERT_FALSE(ip_.empty()) << "the ip tool (iproute2) is missing";
    ASSERT_FALSE(nft_.empty()) << "nft is missing (scripts/install-deps.sh)";
    ASSERT_FALSE(curl_.empty()) << "curl is missing";
    ASSERT_FALSE(FindTool({"/usr/sbin/miniupnpd"}).empty()) << "miniupnpd is missing (scripts/install-deps.sh)";
    RemoveLeftoverNamespaces(ip_, prefix_);
    dir_ = std::filesystem::temp_directory_path() / (scratch_ + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<RouterNet> network(const RouterSetup& s) {
    static int n = 0;
    ++n;
    std::string tag = std::to_string(::getpid()) + "-" + std::to_string(n);
    auto net = std::make_unique<RouterNet>(ip_, nft_, dir_, prefix_, tag);
    if (!net->Create(s, std::to_string(::getpid() % 100000) + std::to_string(n))) return nullptr;
    return net;
  }

  std::string prefix_, scratch_;
  std::string ip_, nft_, curl_;
  std::filesystem::path dir_;
};

}  // namespace vistrel::testing
