// Owner and standby for real: two relays, each in a network namespace of
// the test's own, on one bridge with a GStreamer camera in a third. Each
// reads its roster from a fake cloud inside its own namespace: the first
// relay owns the camera, the second stands by for it. When the owner stops,
// the standby records; when the owner is back, the standby gives the camera
// back. Once with multicast heartbeats, once with multicast dropped so that
// only the unicast heartbeat to the known host carries. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "fixtures/fake_cloud.hpp"
#include "roster/seal.hpp"
#include "support/child_process.hpp"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Namespace names are this prefix, the test's process ID, m or u for the variant, and a letter for
// the part, as in vistrel-fo-4242-m-o. removeLeftovers parses the ID back out, so it has to stay
// right behind the prefix.
const std::string kPrefix = "vistrel-fo-";
const std::string kToken = "failover-api-token-0123456789abcdef0123";
const std::string kOwnerAddr = "10.234.1.1";
const std::string kStandbyAddr = "10.234.1.2";
const std::string kCameraAddr = "10.234.1.3";
const int kCameraPort = 8554;
const std::string kCameraID = "yard";
// A site's peer key as the roster carries it (base64url, with padding).
const std::string kSiteKey = "c2l0ZS1rZXktZm9yLXRoZS1ob21lLXNpdGUtMDEyMzQ1Ng==";

// Runs argv[0] with the rest as its arguments and returns the exit status with the standard
// output. A program still going after 20 s is killed and gives -1, which callers treat like a
// nonzero status. argv must not be empty.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  ChildProcess p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto st = p.Wait(20s);
  if (!st) p.Signal(SIGKILL);
  return {st.value_or(-1), p.Stdout()};
}

std::string tool(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Three namespaces: the owner, the standby and the camera, whose bridge
// joins the other two.
class Site {
 public:
  Site(std::string ip, const std::string& tag)
      : ip_(std::move(ip)), owner_(kPrefix + tag + "-o"), standby_(kPrefix + tag + "-s"), hub_(kPrefix + tag + "-h") {}
  ~Site() {
    for (const auto& n : {owner_, standby_, hub_}) run({ip_, "netns", "delete", n});
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool Create() {
    // The order matters: a link needs both its namespaces, and joining the bridge needs the link
    // and the bridge. Each veth pair is created with its ends already in their namespaces. With
    // snooping off, the bridge floods multicast to its ports instead of following group
    // memberships.
    std::vector<std::vector<std::string>> steps = {
        {ip_, "netns", "add", owner_},
        {ip_, "netns", "add", standby_},
        {ip_, "netns", "add", hub_},
        {ip_, "-n", hub_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
        {ip_, "link", "add", "o0", "netns", owner_, "type", "veth", "peer", "name", "ho", "netns", hub_},
        {ip_, "link", "add", "s0", "netns", standby_, "type", "veth", "peer", "name", "hs", "netns", hub_},
        {ip_, "-n", hub_, "link", "set", "ho", "master", "br0"},
        {ip_, "-n", hub_, "link", "set", "hs", "master", "br0"},
        {ip_, "-n", owner_, "addr", "add", kOwnerAddr + "/24", "dev", "o0"},
        {ip_, "-n", standby_, "addr", "add", kStandbyAddr + "/24", "dev", "s0"},
        {ip_, "-n", hub_, "addr", "add", kCameraAddr + "/24", "dev", "br0"},
    };
    for (const auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{{owner_, "lo"},
                                                                                  {owner_, "o0"},
                                                                                  {standby_, "lo"},
                                                                                  {standby_, "s0"},
                                                                                  {hub_, "lo"},
                                                                                  {hub_, "ho"},
                                                                                  {hub_, "hs"},
                                                                                  {hub_, "br0"}}) {
      steps.push_back({ip_, "-n", ns, "link", "set", dev, "up"});
    }
    for (const auto& s : steps) {
      if (auto [st, out] = run(s); st != 0) {
        ADD_FAILURE() << "failed (" << st << "): " << s[1] << " " << s[2] << " " << s[3] << " " << s[4];
        return false;
      }
    }
    return true;
  }

  // The arguments of the ip tool that run a program inside a namespace.
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"netns", "exec", ns});
    return argv;
  }
  // The same, whole, for run().
  std::vector<std::string> Run(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns});
    return argv;
  }

  const std::string& Owner() const { return owner_; }
  const std::string& Standby() const { return standby_; }
  const std::string& Hub() const { return hub_; }

 private:
  std::string ip_, owner_, standby_, hub_;
};

// Clears namespaces left by runs that ended without ~Site. From vistrel-fo-4242-m-o it takes 4242
// and deletes the namespace if no such process exists. A name with the test's own ID goes too:
// SetUp calls this before the test makes its Site, so such a namespace is stale. Names without a
// number after the prefix give 0 and are left alone.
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

// A fake cloud listening on the loopback of a namespace: made on a thread
// that entered it, so its socket belongs there.
std::unique_ptr<testing::FakeCloud> cloudIn(const std::string& ns, testing::FakeCloudOptions o) {
  std::unique_ptr<testing::FakeCloud> c;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // setns moves the calling thread alone, so the test's own thread stays where it was. If
    // entering fails, c stays null, which prepare asserts on.
    if (::setns(fd, CLONE_NEWNET) == 0) c = std::make_unique<testing::FakeCloud>(o);
    ::close(fd);
  });
  t.join();
  return c;
}

// Listens for the heartbeat group inside a namespace and notes when the last
// heartbeat went by.
class HeartbeatWatch {
 public:
  HeartbeatWatch(const std::string& ns, const std::string& localAddr) {
    // The constructor doesn't wait until the thread is listening. A failure in here just ends the
    // thread with count_ at 0, which failover reports when it expects at least one heartbeat.
    thread_ = std::thread([this, ns, localAddr] {
      int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
      ::close(nsfd);
      if (!entered) return;
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(47086);
      ::inet_pton(AF_INET, "239.255.70.86", &a.sin_addr);
      ip_mreq m{};
      ::inet_pton(AF_INET, "239.255.70.86", &m.imr_multiaddr);
      ::inet_pton(AF_INET, localAddr.c_str(), &m.imr_interface);
      // Bound to the group's address, the socket takes in datagrams sent to the group and not
      // unicast ones to the same port. The group is joined on the interface that holds localAddr,
      // which is br0 for the camera's address.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        ::close(fd);
        return;
      }
      char buf[4097];
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::recv(fd, buf, sizeof buf, 0) > 0) {
          // The time and the count change under one lock, so Last returns a pair that belongs
          // together.
          std::lock_guard lk(mu_);
          last_ = Clock::now();
          ++count_;
        }
      }
      ::close(fd);
    });
  }
  ~HeartbeatWatch() {
    stop_ = true;
    thread_.join();
  }
  std::pair<Clock::time_point, int> Last() {
    std::lock_guard lk(mu_);
    return {last_, count_};
  }

 private:
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  Clock::time_point last_{};
  int count_ = 0;
  std::thread thread_;
};

// Both relays get the same camera and the same owner and standby IDs; the role and the peer entry
// are what differ. The peer's address gives the unicast heartbeat a destination when multicast is
// dropped.
roster::Data rosterFor(const std::string& role, const std::string& peer, const std::string& peerAddr) {
  roster::Camera c;
  c.id = kCameraID;
  c.name = "Yard";
  c.host = kCameraAddr;
  c.port = kCameraPort;
  c.site = "home";
  roster::RecordSettings r;
  r.role = role;
  r.owner = "relay-owner";
  r.standby = "relay-standby";
  r.mode = "continuous";
  r.rtspUri = "rtsp://" + kCameraAddr + ":" + std::to_string(kCameraPort) + "/cam";
  c.record = r;
  roster::Data d;
  d.cameras = {c};
  d.peerKeys = {{"home", kSiteKey}};
  d.peers = {{peer, peerAddr + ":8088"}};
  return d;
}

// One relay: its namespace, its cloud, its files.
struct Relay {
  std::string ns, id, role;
  fs::path dir;
  roster::KeyPair key;
  std::unique_ptr<testing::FakeCloud> cloud;
  std::unique_ptr<ChildProcess> proc;
};

// The fixture itself holds just the tool paths and a scratch directory. What lives in the
// namespaces is local to failover, so destructors clear it away even when an assertion there
// returns early.
class FailoverNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ip_ = tool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    curl_ = tool({"/usr/bin/curl", "/bin/curl"});
    ASSERT_FALSE(ip_.empty()) << "the ip tool (iproute2) is missing";
    ASSERT_FALSE(curl_.empty()) << "curl is missing";
    removeLeftovers(ip_);
    dir_ = fs::temp_directory_path() / ("vistrel-failover-it-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when dir_ may still be
    // empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void prepare(Relay& r, const std::string& ns, const std::string& id, const std::string& role, const std::string& peer,
               const std::string& peerAddr) {
    r.ns = ns;
    r.id = id;
    r.role = role;
    r.dir = dir_ / id;
    fs::create_directories(r.dir);
    // The pair is split here: the cloud gets the public half, the relay's file the private one.
    // The credential also goes to both sides, as the cloud's option and as tunnelToken.
    r.key = roster::NewKey().value();
    testing::FakeCloudOptions o;
    o.credential = "credential-of-" + id;
    o.rosterPublicKey = r.key.publicKey;
    r.cloud = cloudIn(ns, o);
    ASSERT_TRUE(r.cloud) << "could not enter " << ns;
    r.cloud->PublishRoster(rosterFor(role, peer, peerAddr), 1);
    std::ofstream(r.dir / "relay.json")
        << R"({"apiAddr": "127.0.0.1:18088", "relayBind": "127.0.0.1", "relayPortStart": 0,
  "discovery": false, "portMapping": false, "reachabilityCheck": false, "updateCheck": false, "detect": false,
  "logLevel": "debug", "token": ")"
        << kToken << R"(", "recordingsDir": ")" << (r.dir / "rec").string() << R"(", "cloudUrl": ")" << r.cloud->URL()
        << R"(", "rosterKey": ")" << r.key.privateKey << R"(", "tunnelId": ")" << id << R"(", "tunnelToken": ")"
        << o.credential << "\"}\n";
  }

  void start(Relay& r, const Site& site) {
    std::map<std::string, std::optional<std::string>> env{{"SSL_CERT_FILE", r.cloud->CAFile()}};
    // ip netns exec replaces itself with the program it runs, so the signals that failover sends
    // to this child reach the relay itself. A restart uses the same relay.json and recordings
    // directory again.
    r.proc = std::make_unique<ChildProcess>(
        ip_, site.In(r.ns, {testing::RelayBinary(), "-config", (r.dir / "relay.json").string()}), env);
    ASSERT_TRUE(r.proc->WaitForLine("control API listening", 60s)) << r.id << " did not start";
  }

  // The relay's last log lines, for a failure's message.
  static std::string tail(const Relay& r) {
    if (!r.proc) return "";
    const auto& lines = r.proc->Lines();
    std::string out = "\n--- " + r.id + " ---\n";
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }

  // Keeps the relay's standard error flowing: a full pipe would stop it.
  static void drain(Relay& r) {
    if (r.proc) r.proc->WaitForLine("\x01", 20ms);
  }

  // curl prints the body, then a newline and the status code, and the split is at the last newline
  // so that newlines inside the body survive. A body of {} arrives as {}, newline, 200 and comes
  // back as 200 and {}. If curl fails, the status is -1. Its limit of 10 s lies below the 20 s of
  // run().
  std::pair<int, std::string> api(const Relay& r, const Site& site, const std::string& path) {
    auto [st, out] =
        run(site.Run(r.ns, {curl_, "-s", "--noproxy", "*", "-m", "10", "-H", "Authorization: Bearer " + kToken, "-w",
                            "\n%{http_code}", "http://127.0.0.1:18088" + path}));
    auto nl = out.rfind('\n');
    if (st != 0 || nl == std::string::npos) return {-1, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }

  // The camera's state in the relay's recordings overview.
  std::string state(const Relay& r, const Site& site) {
    auto [st, body] = api(r, site, "/api/v1/recordings");
    if (st != 200) return "";
    auto doc = bj::parse(body);
    for (const auto& c : doc.at("cameras").as_array()) {
      if (c.at("id").as_string() == kCameraID) return std::string(c.at("state").as_string());
    }
    return "";
  }

  // Whether the relay's open file holds at least one whole fragment.
  bool hasOpenFragment(const Relay& r, const Site& site) {
    auto [st, body] = api(r, site, "/api/v1/cameras/" + kCameraID + "/recordings");
    if (st != 200) return false;
    std::smatch m;
    // The three keys have to stand side by side in this order. With
    // "duration":4000,"bytes":81234,"open":true the match is 4000 and the result true; an open
    // file with duration 0 doesn't count yet.
    return std::regex_search(body, m, std::regex(R"("duration":([0-9]+),"bytes":[0-9]+,"open":true)")) &&
           std::stoi(m[1]) > 0;
  }

  // Waits until pred holds, keeping both relays' output flowing.
  template <class Pred>
  bool waitFor(std::chrono::seconds limit, Relay& a, Relay& b, Pred pred) {
    // pred runs at least once, even with a limit of zero or below, because of the last return. The
    // limit is checked between calls, so a slow pred can overrun it.
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (pred()) return true;
      drain(a);
      drain(b);
      std::this_thread::sleep_for(250ms);
    }
    return pred();
  }

  // The recordings play from the first file to the last.
  void expectPlays(const Relay& r, const Site& site) {
    // run() returns standard output alone, so ffmpeg's messages are sent there and the shell adds
    // the exit status as rc=. The null output makes ffmpeg decode the whole playlist and drop the
    // result.
    auto [st, out] = run(site.Run(r.ns, {"/bin/sh", "-c",
                                         "ffmpeg -hide_banner -v error -headers 'Authorization: Bearer " + kToken +
                                             "\r\n' -i http://127.0.0.1:18088/api/v1/cameras/" + kCameraID +
                                             "/playlist.m3u8 -f null - 2>&1; echo rc=$?"}));
    EXPECT_NE(out.find("rc=0"), std::string::npos) << r.id << ": " << out;
  }

  void failover(bool blockMulticast) {
    std::string tag = std::to_string(::getpid()) + "-" + (blockMulticast ? "u" : "m");
    Site site(ip_, tag);
    ASSERT_TRUE(site.Create());
    if (blockMulticast) {
      std::string nft = tool({"/usr/sbin/nft", "/sbin/nft"});
      ASSERT_FALSE(nft.empty()) << "nft is missing (nftables)";
      std::string rules = (dir_ / "nomulticast.nft").string();
      std::ofstream(rules) << "table inet nomulticast {\n"
                              "  chain out { type filter hook output priority 0; ip daddr 224.0.0.0/4 drop; }\n"
                              "  chain in { type filter hook input priority 0; ip daddr 224.0.0.0/4 drop; }\n"
                              "}\n";
      for (const auto& ns : {site.Owner(), site.Standby()}) {
        ASSERT_EQ(run(site.Run(ns, {nft, "-f", rules})).first, 0) << "could not load the ruleset in " << ns;
      }
    }

    ChildProcess camera(
        ip_, site.In(site.Hub(), {VISTREL_PYTHON, std::string(VISTREL_SOURCE_DIR) + "/tools/testcam/rtsp_camera.py",
                                  "--host", kCameraAddr, "--port", std::to_string(kCameraPort)}));
    ASSERT_TRUE(camera.WaitForLine("listening on ", 30s)) << "the GStreamer test camera did not start";

    std::optional<HeartbeatWatch> watch;
    if (!blockMulticast) watch.emplace(site.Hub(), kCameraAddr);
    Relay owner, standby;
    prepare(owner, site.Owner(), "relay-owner", "owner", "relay-standby", kStandbyAddr);
    prepare(standby, site.Standby(), "relay-standby", "standby", "relay-owner", kOwnerAddr);
    start(owner, site);
    start(standby, site);
    if (blockMulticast) {
      EXPECT_TRUE(owner.proc->WaitForLine("heartbeat multicast is not being sent on any interface; unicast only", 15s));
    }

    // The 40 s below count from here, so the time the owner needed for its first fragment is taken
    // off: after 7.4 s, 32.6 s are left, cut to 32. The pred that is never true turns waitFor into
    // a pause that keeps the output flowing.
    auto standbyUp = Clock::now();
    ASSERT_TRUE(waitFor(30s, owner, standby, [&] { return hasOpenFragment(owner, site); }))
        << "the owner never recorded" << tail(owner) << api(owner, site, "/api/v1/recordings").second;
    // Past the first 30 s, in which no standby takes a camera over anyway,
    // the owner's heartbeats keep the standby waiting.
    waitFor(std::chrono::duration_cast<std::chrono::seconds>(standbyUp + 40s - Clock::now()), owner, standby,
            [] { return false; });
    ASSERT_EQ(state(standby, site), "standby") << "the standby took over from an owner that is alive" << tail(standby);

    // SIGSTOP can't be caught: the relay freezes without a goodbye and its sockets stay open, so
    // the standby has to notice the silence.
    owner.proc->Signal(SIGSTOP);
    auto stopped = Clock::now();
    ASSERT_TRUE(waitFor(50s, owner, standby, [&] { return hasOpenFragment(standby, site); }))
        << "the standby never took over" << tail(standby);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    std::cout << "[ failover ] owner stopped → standby's first fragment: " << took.count() << " ms\n";
    if (watch) {
      auto [last, heard] = watch->Last();
      EXPECT_GT(heard, 0) << "no heartbeat went by on the bridge";
      if (heard > 0) {
        std::cout << "[ failover ] owner's last heartbeat → standby's first fragment: "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count() << " ms ("
                  << heard << " heartbeats seen)\n";
      }
    }
    // The sum is 43 s. waitFor above allows 50, so a takeover between the two is reported here
    // without ending the test.
    EXPECT_LE(took, 30s + 5s + 8s) << "30 s of silence and one heartbeat interval, then the first fragment";

    // SIGKILL works on a stopped process, whereas SIGTERM would stay pending until it is
    // continued. Waiting for the end frees port 18088 before the new process needs it.
    owner.proc->Signal(SIGKILL);
    owner.proc->Wait(10s);
    start(owner, site);
    ASSERT_TRUE(waitFor(40s, owner, standby, [&] { return state(standby, site) == "standby"; }))
        << "the standby kept the camera after the owner came back" << tail(standby) << tail(owner);
    EXPECT_TRUE(waitFor(30s, owner, standby, [&] { return hasOpenFragment(owner, site); }));

    // The standby holds what it recorded during the outage. The owner's directory was kept across
    // the kill and the restart, so its playlist has to run through recordings from both sides of
    // the gap.
    expectPlays(standby, site);
    expectPlays(owner, site);
    owner.proc->Signal(SIGTERM);
    standby.proc->Signal(SIGTERM);
    EXPECT_EQ(owner.proc->Wait(20s), 0);
    EXPECT_EQ(standby.proc->Wait(20s), 0);
  }

  std::string ip_, curl_;
  fs::path dir_;
};

TEST_F(FailoverNetns, StandbyTakesOverAndGivesBackOverMulticast) {
  failover(false);
}

TEST_F(FailoverNetns, UnicastCarriesTheHeartbeatWhenMulticastIsDropped) {
  failover(true);
}

}  // namespace
}  // namespace vistrel
