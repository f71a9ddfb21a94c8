// A TCP load generator and sink for the relay benchmarks, so the relay and
// its peers all carry exactly the same traffic.
//   bench_tcp_load sink <port>                 discard everything (0 = any port; prints it)
//   bench_tcp_load source <port> <conns> <secs> push for secs over conns, print bytes/s
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Two modes meet only over loopback TCP, picked by the first argument. The sink drains each
// accepted connection on its own detached thread and runs until it is killed. The source opens its
// connections one by one before any writer starts, lets one thread per connection write for the
// given time, then joins them and divides the summed bytes by the elapsed time.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int sink(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    std::perror("listen");
    return 1;
  }
  // With port 0 the kernel chooses the port during bind, so the real one is read back into the
  // address.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%d\n", ntohs(a.sin_port));
  // Output to a pipe is buffered and the loop below never returns, so without the flush a waiting
  // script would not see the port.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    // The descriptor is captured by value, and the thread owns it from here and closes it.
    std::thread([c] {
      std::vector<char> buf(1 << 18);
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

int source(int port, int conns, double secs) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(fd);
  }
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, &total, &stop] {
      std::vector<char> buf(1 << 17, 'x');
      uint64_t sent = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n <= 0) break;
        sent += uint64_t(n);
      }
      // Added once per thread, so writers do not contend on the shared counter while sending; the
      // sum is complete only after the joins.
      total += sent;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (int fd : fds) ::shutdown(fd, SHUT_WR);
  for (auto& t : threads) t.join();
  // Measured after the joins, so late writes count with their time: 1000000000 bytes over 2.5 s
  // prints 400000000.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  std::printf("%.0f\n", double(total.load()) / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "sink") == 0) return sink(std::atoi(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], "source") == 0) {
    return source(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  }
  std::fprintf(stderr, "usage: bench_tcp_load sink <port> | source <port> <conns> <secs>\n");
  return 2;
}
