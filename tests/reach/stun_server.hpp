// A STUN server on loopback whose answers a test chooses, and a writer of
// binding responses for them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vistrel::testing {

struct StunAttr {
  uint16_t type;
  std::vector<uint8_t> value;
};

// A message with the given header fields and attributes, each padded to
// four bytes; the stated length is the real one unless given.
inline std::vector<uint8_t> StunMessage(uint16_t type, uint32_t cookie, std::span<const uint8_t> id,
                                        const std::vector<StunAttr>& attrs, int statedLength = -1) {
  std::vector<uint8_t> body;
  for (const auto& a : attrs) {
    body.push_back(uint8_t(a.type >> 8));
    body.push_back(uint8_t(a.type));
    body.push_back(uint8_t(a.value.size() >> 8));
    body.push_back(uint8_t(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  size_t len = statedLength < 0 ? body.size() : size_t(statedLength);
  std::vector<uint8_t> m = {uint8_t(type >> 8),    uint8_t(type),         uint8_t(len >> 8),    uint8_t(len),
                            uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
  m.insert(m.end(), id.begin(), id.end());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// The value of an address attribute; XORed with the cookie and the id when
// an id is given.
inline std::vector<uint8_t> AddressValue(const boost::asio::ip::address& a, uint16_t port,
                                         std::span<const uint8_t> xorId = {}) {
  std::vector<uint8_t> mask = {0x21, 0x12, 0xA4, 0x42};
  mask.insert(mask.end(), xorId.begin(), xorId.end());
  bool x = !xorId.empty();
  if (x) port ^= 0x2112;
  std::vector<uint8_t> v = {0, uint8_t(a.is_v4() ? 1 : 2), uint8_t(port >> 8), uint8_t(port)};
  std::vector<uint8_t> bytes;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  for (size_t i = 0; i < bytes.size(); ++i) v.push_back(x ? uint8_t(bytes[i] ^ mask[i]) : bytes[i]);
  return v;
}

// The answer a server gives to a request, as coturn does: XOR-MAPPED-ADDRESS
// of the address the request came from, unless told otherwise.
using StunResponder = std::function<std::vector<uint8_t>(std::span<const uint8_t> request, const sockaddr_in& from)>;

inline StunResponder AnswerWith(boost::asio::ip::address mapped) {
  return [mapped](std::span<const uint8_t> req, const sockaddr_in& from) {
    if (req.size() < 20) return std::vector<uint8_t>{};
    auto id = req.subspan(8, 12);
    return StunMessage(0x0101, 0x2112A442, id, {{0x0020, AddressValue(mapped, ntohs(from.sin_port), id)}});
  };
}

class StunServer {
 public:
  explicit StunServer(StunResponder respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("stun server bind");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~StunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }

 private:
  void loop() {
    uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++requests_;
      auto answer = respond_(std::span<const uint8_t>(buf, size_t(n)), from);
      if (!answer.empty()) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  StunResponder respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace vistrel::testing
