// Two relays' heartbeats over real UDP sockets on loopback (127.0.0.1 and
// 127.0.0.2, one port). Multicast is kept off the machine's interfaces: the
// transports are given none to join or send on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/tasks.hpp"
#include "peers/heartbeat.hpp"
#include "support/log_capture.hpp"

namespace vistrel::peers {
namespace {

using namespace std::chrono_literals;

const std::string kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// A UDP port free on 127.0.0.1 a moment ago.
int freeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void sendRaw(const std::string& ip, int port, const std::string& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

UDPOptions loopback(const std::string& ip, int port) {
  UDPOptions o;
  o.port = port;
  o.bindAddress = ip;
  o.interfaces = [](const std::string&) { return false; };
  o.tick = 50ms;
  // relay-b's address is a name; it answers with the second loopback address.
  o.resolver.lookup = [](std::string host, core::ContextPtr) -> asio::awaitable<core::Result<net::Addresses>> {
    if (host == "relay-b.lan") co_return net::Addresses{asio::ip::make_address("127.0.0.2")};
    co_return core::Fail("lookup " + host + ": no such host");
  };
  return o;
}

// A relay with a shared clock and a count of its changes.
struct Relay {
  Relay(const std::string& self, std::atomic<int64_t>& clock) {
    Config cfg;
    cfg.Self = self;
    cfg.Now = [&clock] { return core::FromUnixMillis(clock.load()); };
    cfg.Recording = [] { return std::vector<std::string>{"cam-1"}; };
    cfg.OnChange = [this] {
      std::lock_guard lock(mu);
      ++changes;
      cv.notify_all();
    };
    cfg.Log = logs.Logger();
    m = std::make_shared<Manager>(std::move(cfg));
    m->SetRoster({{"cam-1", "home", "relay-a", "relay-b"}}, {{"home", kKeyText}},
                 {{"relay-a", "127.0.0.1"}, {"relay-b", "relay-b.lan:1"}});
  }
  bool WaitChanges(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return changes >= n; });
  }

  std::shared_ptr<Manager> m;
  testing::LogCapture logs;
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
};

struct Running {
  Running(asio::any_io_executor ex, std::shared_ptr<UDP> udp, std::shared_ptr<Manager> m) {
    std::tie(ctx, cancel) = core::NewCancelable();
    group.Spawn(ex, udp->Run(ctx, std::move(m)), "heartbeat");
  }
  ~Running() {
    cancel();
    group.Close();
    group.Wait();
  }
  core::ContextPtr ctx;
  core::CancelFunc cancel;
  core::TaskGroup group;
};

TEST(PeersUDP, AnOwnerOnLoopbackKeepsItsStandbyFromTakingOverUntilItStops) {
  core::IoThreads io(2);
  const int port = freeUDPPort();
  std::atomic<int64_t> clock{1'800'000'000'000};
  Relay a("relay-a", clock), b("relay-b", clock);
  auto ua = UDP::Listen(io.Executor(), a.logs.Logger(), loopback("127.0.0.1", port));
  auto ub = UDP::Listen(io.Executor(), b.logs.Logger(), loopback("127.0.0.2", port));
  ASSERT_TRUE(ua) << ua.error().Text();
  ASSERT_TRUE(ub) << ub.error().Text();
  EXPECT_EQ((*ub)->LocalPort(), port);
  EXPECT_EQ(
      b.logs.Count("level=WARN msg=\"could not join the heartbeat multicast group; unicast heartbeats still work\""),
      1u);
  a.m->SetTransport(*ua);
  b.m->SetTransport(*ub);

  // The standby alone, 40 s on: it takes the camera over.
  auto runB = std::make_unique<Running>(io.Executor(), *ub, b.m);
  clock += 40'000;
  ASSERT_TRUE(b.WaitChanges(1));
  EXPECT_TRUE(b.m->Active("cam-1"));

  // Hostile datagrams first (too large, unsigned), then the owner starts:
  // its unicast heartbeat to the looked-up name gives the camera back.
  sendRaw("127.0.0.2", port, std::string(kMaxMessage + 1, ' '));
  sendRaw("127.0.0.2", port, R"({"v":1,"relay":"relay-a","site":"home","cameras":["cam-1"],"t":0,"mac":""})");
  auto runA = std::make_unique<Running>(io.Executor(), *ua, a.m);
  ASSERT_TRUE(b.WaitChanges(2));
  EXPECT_FALSE(b.m->Active("cam-1"));
  EXPECT_GE(b.m->Stats().accepted, 1u);
  EXPECT_GE(a.m->Stats().sent, 1u);

  // The owner stops. Multicast had nowhere to go: no second warning after
  // Listen's, and each send's failure only at debug level.
  runA.reset();
  EXPECT_EQ(a.logs.Count("heartbeat multicast is not being sent"), 0u);
  EXPECT_TRUE(
      a.logs.Has("level=DEBUG msg=\"heartbeat not fully delivered\" site=home "
                 "err=\"multicast: no interface accepted the packet\""));

  // Its socket was closed with its run; 30 s on, the standby has the camera
  // again.
  auto closed = (*ua)->Send({}, {"127.0.0.2"});
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Text().find("use of closed network connection"), std::string::npos);
  clock += 30'000;
  ASSERT_TRUE(b.WaitChanges(3));
  EXPECT_TRUE(b.m->Active("cam-1"));
  runB.reset();
}

TEST(PeersUDP, SendReportsEveryHostItCouldNotReach) {
  core::IoThreads io(1);
  testing::LogCapture logs;
  auto u = UDP::Listen(io.Executor(), logs.Logger(), loopback("127.0.0.1", freeUDPPort()));
  ASSERT_TRUE(u) << u.error().Text();
  auto sent = (*u)->Send({}, {"127.0.0.3", "fd00::1", "relay-b.lan"});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(),
            "multicast: no interface accepted the packet\n"
            "address fd00::1: non-IPv4 address\n"
            "lookup relay-b.lan: not looked up yet");
}

TEST(PeersUDP, ListenReportsAPortInUse) {
  core::IoThreads io(1);
  const int port = freeUDPPort();
  auto first = UDP::Listen(io.Executor(), nullptr, loopback("127.0.0.1", port));
  ASSERT_TRUE(first) << first.error().Text();
  auto second = UDP::Listen(io.Executor(), nullptr, loopback("127.0.0.1", port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "listen udp4 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace vistrel::peers
