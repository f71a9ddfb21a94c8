/*
 * Runs the loopback side of the relay tests: cameras that accept and answer, clients that dial
 * with blocking calls, and a logger whose lines can be searched. A FakeCamera has one accept
 * thread and a thread per connection, which share the connection, thread and result lists under
 * one mutex. Harness hands a Manager the captured logger and its own executor, and shuts the
 * Manager down before it stops the threads behind that executor. The waiting helpers for logs and
 * finished connections poll every 5 ms until a deadline.
 */
#include "relay/fixture.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vistrel::relay::testing {

LogCapture::LogCapture() {
  // The sink runs on whichever thread logs, hence the lock. It holds this, so the capture must
  // outlive the logger's last use.
  log_ = std::make_shared<core::Logger>(core::Level::Debug, [this](std::string_view l) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(l);
  });
}

std::vector<std::string> LogCapture::Lines(std::string_view msg) const {
  // A message with a space stands quoted in the line, so the needle is quoted the same way.
  std::string needle = " msg=" + (msg.find(' ') != std::string_view::npos ? core::Quote(msg) : std::string(msg));
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    auto at = l.find(needle);
    if (at == std::string::npos) continue;
    auto end = at + needle.size();
    // The needle must end where the value ends, or a search for "dial" would also match
    // msg=dialed.
    if (end == l.size() || l[end] == ' ' || l[end] == '\n') out.push_back(l);
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view msg, int n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  // Counts before looking at the clock, so lines already logged satisfy even a zero limit.
  while (Count(msg) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Passing the last result as h continues a hash: Fnv("b", Fnv("a")) equals Fnv("ab"). serve relies
// on this to hash a stream whatever the chunk sizes.
uint64_t Fnv(std::string_view data, uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// A colon in the host selects IPv6. Just numeric addresses work, a name throws. len receives the
// size for the chosen family, which bind and connect need.
sockaddr_storage makeAddr(const std::string& host, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address " + host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address " + host);
    len = sizeof *a;
  }
  return ss;
}

// A call that reaches the limit fails with EAGAIN; SendAll turns that into an exception, RecvN
// into a short result.
void setLimits(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

FakeCamera::FakeCamera(Mode mode, std::string host) : mode_(mode), host_(std::move(host)) {
  socklen_t len = 0;
  // Port 0 lets the system pick a free port; getsockname reads it back after the bind.
  auto ss = makeAddr(host_, 0, len);
  listenFd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error(std::string("fake camera: ") + std::strerror(errno));
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCamera::~FakeCamera() {
  // Set before the shutdown wakes accept, so that acceptLoop takes the error as its end. Joining
  // the acceptor next means no connection can be added while the rest are stopped.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Wakes threads blocked in recv or send; closing the descriptor is left to serve.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without the lock, because serve takes mu_ on its way out and would otherwise deadlock.
  for (auto& t : threads) t.join();
}

void FakeCamera::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // These errors can pass, such as running out of descriptors, so the loop pauses and tries
      // again.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      return;
    }
    ++accepted_;
    // The descriptor is listed before its thread starts, and serve needs this lock to remove it,
    // so it can't be erased before it was added.
    std::lock_guard lk(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeCamera::serve(int fd) {
  std::vector<char> buf(64 * 1024);
  Received got;
  // A connection that sent nothing thus reports the same hash as Fnv("").
  got.hash = Fnv("");
  while (mode_ != Hangup) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (mode_ == Echo) {
      size_t off = 0;
      while (off < size_t(n)) {
        ssize_t w = ::send(fd, buf.data() + off, size_t(n) - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += size_t(w);
      }
      // The break above leaves just the send loop; this one ends the connection.
      if (off < size_t(n)) break;
    } else {
      got.bytes += uint64_t(n);
      got.hash = Fnv(std::string_view(buf.data(), size_t(n)), got.hash);
    }
  }
  // Removing and closing under one lock keeps the destructor from shutting down a number that has
  // been closed and reused.
  std::lock_guard lk(mu_);
  std::erase(conns_, fd);
  ::close(fd);
  finished_.push_back(got);
}

std::vector<Received> FakeCamera::Finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

bool FakeCamera::WaitFinished(size_t n, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Finished().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int Dial(const std::string& host, int port) {
  socklen_t len = 0;
  auto ss = makeAddr(host, port, len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  setLimits(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error("connect " + host + ":" + std::to_string(port) + ": " + std::strerror(err));
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that ends the
    // test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    data.remove_prefix(size_t(n));
  }
}

std::string RecvN(int fd, size_t n) {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

bool PeerClosed(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Waits for what is left of the limit, not the whole limit again after data arrives. Past the
    // end it polls once more with zero.
    int r = ::poll(&p, 1, std::max(0, int(left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return true;
  }
}

bool EchoOnce(int fd, std::string_view text) {
  // The whole text is sent before reading starts, so it should be short enough for the socket
  // buffers on the way.
  SendAll(fd, text);
  return RecvN(fd, text.size()) == text;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string Pattern(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  size_t i = 0;
  // Takes eight bytes from each random number, then one number per leftover byte: 20 bytes use two
  // numbers and then four more.
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = char(rng());
  return s;
}

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (auto* ent = ::readdir(d)) {
    if (ent->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream itself
}

Manager& Harness::Start(Options o) {
  o.log = logs.Logger();
  o.executor = io.Executor();
  if (o.bindHost.empty()) o.bindHost = "127.0.0.1";
  m = std::make_unique<Manager>(std::move(o));
  return *m;
}

Harness::~Harness() {
  // The Manager's work runs on io, so it must be shut down and destroyed while those threads still
  // run.
  if (m) m->Shutdown();
  m.reset();
  io.Stop();
}

}  // namespace vistrel::relay::testing
