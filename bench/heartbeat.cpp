// The heartbeat's cost for a relay with 100 cameras: two relays on loopback
// (127.0.0.1 and 127.0.0.2), each the owner of 100 cameras and the standby
// of the other's 100, run the product's UDP transport with the tick sped up
// from 5 s. Reported: process CPU per heartbeat (one signed, sent, received
// and checked, with the ticks around it), against a reference measured in
// the same run — plain sendto and recvfrom of datagrams of the same size
// between two sockets — and the memory the two relays' heartbeats hold.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks.hpp"
#include "peers/heartbeat.hpp"

using namespace vistrel;
using namespace std::chrono_literals;

namespace {

constexpr int kCameras = 100;
constexpr auto kTick = 1ms;
const std::string kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Bytes the allocator has handed out and not had back.
double heapKiB() {
  return double(mallinfo2().uordblks) / 1024;
}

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

std::string camID(char owner, int i) {
  return std::string("camera-") + owner + "-" + std::to_string(1000 + i);
}

std::vector<peers::Camera> roster() {
  std::vector<peers::Camera> cams;
  for (int i = 0; i < kCameras; ++i) {
    cams.push_back({camID('a', i), "home", "relay-a", "relay-b"});
    cams.push_back({camID('b', i), "home", "relay-b", "relay-a"});
  }
  return cams;
}

core::LoggerPtr quiet() {
  return std::make_shared<core::Logger>(core::Level::Error, [](std::string_view) {});
}

std::shared_ptr<peers::Manager> relay(const std::string& self, char owner) {
  peers::Config cfg;
  cfg.Self = self;
  std::vector<std::string> mine;
  for (int i = 0; i < kCameras; ++i) mine.push_back(camID(owner, i));
  cfg.Recording = [mine] { return mine; };
  cfg.Log = quiet();
  auto m = std::make_shared<peers::Manager>(std::move(cfg));
  m->SetRoster(roster(), {{"home", kKeyText}}, {{"relay-a", "127.0.0.1"}, {"relay-b", "127.0.0.2"}});
  return m;
}

peers::UDPOptions loopback(const std::string& ip, int port) {
  peers::UDPOptions o;
  o.port = port;
  o.bindAddress = ip;
  o.interfaces = [](const std::string&) { return false; };  // no multicast off the machine
  o.tick = kTick;
  return o;
}

// The reference: n datagrams of the given size from one socket to another
// on loopback, each received before the next is sent.
double referenceCPU(size_t size, uint64_t n) {
  int port = freeUDPPort();
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  if (::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::abort();
  std::string out(size, 'x');
  std::vector<char> in(peers::kMaxMessage + 1);
  double before = cpuSeconds();
  for (uint64_t i = 0; i < n; ++i) {
    if (::sendto(tx, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(size)) {
      std::abort();
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(rx, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) != ssize_t(size)) {
      std::abort();
    }
  }
  double cpu = cpuSeconds() - before;
  ::close(rx);
  ::close(tx);
  return cpu;
}

}  // namespace

int main() {
  core::IoThreads io(2);
  long rss0 = rssKiB();
  double heap0 = heapKiB();
  const int port = freeUDPPort();
  auto a = relay("relay-a", 'a');
  auto b = relay("relay-b", 'b');
  auto ua = peers::UDP::Listen(io.Executor(), quiet(), loopback("127.0.0.1", port));
  auto ub = peers::UDP::Listen(io.Executor(), quiet(), loopback("127.0.0.2", port));
  if (!ua || !ub) {
    std::fprintf(stderr, "listen: %s\n", (!ua ? ua.error() : ub.error()).Text().c_str());
    return 1;
  }
  a->SetTransport(*ua);
  b->SetTransport(*ub);
  double heap1 = heapKiB();
  long rss1 = rssKiB();

  // The size of one heartbeat of 100 cameras.
  std::vector<std::string> ids;
  for (int i = 0; i < kCameras; ++i) ids.push_back(camID('a', i));
  std::string mac = peers::Sign(std::string(32, '\0'), "relay-a", "home", 1'800'000'000'000, ids);
  size_t size = peers::Marshal({1, "relay-a", "home", ids, 1'800'000'000'000, mac}).size();

  auto [ctx, cancel] = core::NewCancelable();
  core::TaskGroup group;
  double cpu0 = cpuSeconds();
  group.Spawn(io.Executor(), (*ua)->Run(ctx, a), "relay-a heartbeat");
  group.Spawn(io.Executor(), (*ub)->Run(ctx, b), "relay-b heartbeat");
  // BENCH_SECONDS sets the length of the run (3 s).
  const char* secs = std::getenv("BENCH_SECONDS");
  std::this_thread::sleep_for(std::chrono::duration<double>(secs ? std::atof(secs) : 3.0));
  cancel();
  group.Close();
  group.Wait();
  double cpu = cpuSeconds() - cpu0;
  double heap2 = heapKiB();
  long rss2 = rssKiB();

  auto sa = a->Stats(), sb = b->Stats();
  uint64_t sent = sa.sent + sb.sent, taken = sa.accepted + sb.accepted;
  bool held = true;
  for (const auto& c : roster()) held = held && !a->Active(c.ID) && !b->Active(c.ID);
  if (taken == 0 || !held) {
    std::fprintf(stderr, "heartbeats did not get through: %llu sent, %llu taken\n", (unsigned long long)sent,
                 (unsigned long long)taken);
    return 1;
  }
  double ours = cpu / double(taken) * 1e6;
  double ref = referenceCPU(size, taken) / double(taken) * 1e6;
  std::printf(
      "heartbeat, %d cameras per relay, %zu-byte datagrams: %llu sent, %llu taken; %.1f us CPU per heartbeat "
      "(tick, sign, send, receive, check); reference plain sendto+recvfrom of the same size: %.1f us (ratio %.1f)\n",
      kCameras, size, (unsigned long long)sent, (unsigned long long)taken, ours, ref, ours / ref);
  // A relay sends one heartbeat and receives one every 5 s.
  std::printf("at the real pace (5 s) a relay spends about %.4f%% of one core on them\n", ours / 5e6 * 100);
  std::printf(
      "memory: two relays' heartbeat state (200 watched cameras each, keys, hosts, sockets) %.1f KiB of heap, "
      "%.1f KiB after %llu heartbeats; RSS %ld KiB before, %ld KiB set up, %ld KiB after the run\n",
      heap1 - heap0, heap2 - heap0, (unsigned long long)taken, rss0, rss1, rss2);
  return 0;
}
