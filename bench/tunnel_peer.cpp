// The far side of the tunnel benchmark: the fake rendezvous the relay keeps
// its control session with, the viewer of every stream it opens, a camera
// that greets each connection with one byte (for the time to the first
// byte) and one that sends without end (for the camera-to-viewer
// direction). Driven line by line on standard input:
//   wait                              -> "up" once the relay's session is up
//   expose <target> <tls|plain> <token>
//                                     -> a loopback port joined with a new stream
//   first <target> <tls|plain> <token> <n>
//                                     -> median µs from open to the camera's first byte
//   direct <port> <n>                 -> median µs of a TCP connect, a TLS handshake and
//                                        the first byte, to a TLS server on the port
//   drain <port> <secs>               -> bytes per second read from a TCP connection
//                                        (after sending one byte)
// It prints {"rendezvous": "127.0.0.1:port", "greeter": port, "pusher": port}
// first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "fixtures/fake_rendezvous.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

// Serves every connection with `serve` on a thread of its own.
template <class Serve>
int startCamera(Serve serve) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([fd, serve] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, serve] {
        serve(c);
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Greets with one byte, then reads until the end.
void greet(int c) {
  char buf[65536];
  if (::send(c, "R", 1, MSG_NOSIGNAL) != 1) return;
  while (::read(c, buf, sizeof buf) > 0) {
  }
}

// Sends until the viewer goes.
void pushForever(int c) {
  std::vector<char> buf(1 << 17, 'y');
  while (::send(c, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
  }
}

double drain(int port, double secs) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // A stream without the inner TLS waits for the viewer's first byte.
  if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return -1;
  std::vector<char> buf(1 << 18);
  uint64_t total = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  while (Clock::now() < end) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += uint64_t(n);
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return double(total) / took;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::unique_ptr<vistrel::testing::FakeViewer> open(vistrel::testing::FakeRendezvous& rv, const std::string& target,
                                                   const std::string& mode, const std::string& token) {
  auto v = rv.Open(target);
  if (!v) return nullptr;
  if (mode == "tls") {
    vistrel::testing::ViewerOptions o;
    o.token = token;
    if (v->Negotiate(o) != "{\"ok\":true}") return nullptr;
  }
  return v;
}

double firstByte(vistrel::testing::FakeRendezvous& rv, const std::string& target, const std::string& mode,
                 const std::string& token, int n) {
  std::vector<double> us;
  std::vector<std::unique_ptr<vistrel::testing::FakeViewer>> keep;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto v = open(rv, target, mode, token);
    // Without the inner TLS the relay waits for the viewer's first byte.
    if (v && mode == "plain") v->Write("x");
    if (!v || v->Read(1) != "R") return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(us);
}

double direct(int port, int n) {
  boost::asio::io_context io;
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_verify_mode(boost::asio::ssl::verify_none);
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    boost::asio::ssl::stream<tcp::socket> s(io, ctx);
    s.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), uint16_t(port)));
    s.next_layer().set_option(tcp::no_delay(true));
    s.handshake(boost::asio::ssl::stream_base::client);
    char c = 0;
    boost::asio::read(s, boost::asio::buffer(&c, 1));
    if (c != 'R') return -1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(us);
}

}  // namespace

int main(int argc, char** argv) {
  std::string id = argc > 1 ? argv[1] : "bench-relay";
  std::string credential = argc > 2 ? argv[2] : "bench-credential";
  vistrel::testing::FakeRendezvous rv(id, credential);
  int greeter = startCamera(greet);
  int pusher = startCamera(pushForever);
  std::printf("{\"rendezvous\": \"%s\", \"greeter\": %d, \"pusher\": %d}\n", rv.Addr().c_str(), greeter, pusher);
  std::fflush(stdout);
  // Streams stay open until the driver ends the program.
  std::vector<std::unique_ptr<vistrel::testing::FakeViewer>> streams;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, target, mode, token;
    int n = 0;
    in >> cmd;
    if (cmd == "wait") {
      std::printf("%s\n", rv.WaitForControl(std::chrono::seconds(30)) ? "up" : "down");
    } else if (cmd == "expose") {
      in >> target >> mode >> token;
      auto v = open(rv, target, mode, token);
      std::printf("%d\n", v ? v->Expose() : -1);
      if (v) streams.push_back(std::move(v));
    } else if (cmd == "first") {
      in >> target >> mode >> token >> n;
      std::printf("%.0f\n", firstByte(rv, target, mode, token, n));
    } else if (cmd == "direct") {
      int port = 0;
      in >> port >> n;
      std::printf("%.0f\n", direct(port, n));
    } else if (cmd == "drain") {
      int port = 0;
      double secs = 0;
      in >> port >> secs;
      std::printf("%.0f\n", drain(port, secs));
    } else {
      std::printf("?\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
