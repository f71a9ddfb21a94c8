/*
 * Asks a STUN server over UDP which address it sees for this machine. MappedAddress runs the
 * exchange on a strand of its own, where the lookup, the socket, the deadline timer and the
 * cancellation handler take turns. The exchange sends the bytes of BindingRequest once, waits for
 * a single datagram and hands it to ParseBindingResponse. The same random transaction id must go
 * to both, since it ties the answer to the request and also unmasks IPv6 addresses. Timeout and
 * cancellation both work by closing the socket, which ends the pending receive with an error.
 */
#include "reach/stun.hpp"

#include <cstdio>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/netaddr.hpp"
#include "net/resolver.hpp"

namespace vistrel::reach {

namespace asio = boost::asio;
namespace ip = asio::ip;
using udp = ip::udp;

namespace {

// Makes awaited operations return their error code as a value, so the callers can word the failure
// instead of catching an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// digits is a minimum width: hex(2, 2) gives "0x02" and hex(0x101, 4) gives "0x0101". Even eight
// digits fit the buffer.
std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
  return buf;
}

void putBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

core::Result<ip::address> readAddress(std::span<const uint8_t> v, bool xored, const TransactionID& id) {
  // Eight bytes cover a reserved byte, the family, two port bytes and an IPv4 address. The port is
  // skipped, as callers want only the address.
  if (v.size() < 8) return core::Fail("stun: address attribute too short");
  uint8_t family = v[1];
  // The cookie and then the transaction id: what XOR-MAPPED-ADDRESS hides
  // the address behind.
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  auto addr = v.subspan(4);
  if (family == 1) {
    ip::address_v4::bytes_type b;
    // XOR undoes itself, so an address byte 0xE1 against mask byte 0x21 gives 0xC0, or 192. IPv4
    // uses only the cookie part of the mask.
    for (size_t i = 0; i < 4; ++i) b[i] = xored ? uint8_t(addr[i] ^ mask[i]) : addr[i];
    return ip::address(ip::address_v4(b));
  }
  if (family == 2) {
    if (addr.size() < 16) return core::Fail("stun: address shorter than its family");
    ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = xored ? uint8_t(addr[i] ^ mask[i]) : addr[i];
    return ip::address(ip::address_v6(b));
  }
  return core::Fail("stun: unknown address family " + hex(family, 2));
}

}  // namespace

std::vector<uint8_t> BindingRequest(const TransactionID& id) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize);
  putBE16(out, kBindingRequest);
  // The length field counts the bytes after the header, and there are no attributes.
  putBE16(out, 0);
  putBE16(out, uint16_t(kMagicCookie >> 16));
  putBE16(out, uint16_t(kMagicCookie));
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

core::Result<ip::address> ParseBindingResponse(std::span<const uint8_t> msg, const TransactionID& id) {
  // Must come first: the checks below read fixed offsets up to byte 20.
  if (msg.size() < kHeaderSize) return core::Fail("stun: response shorter than a header");
  uint16_t type = core::ReadBE16(msg.data());
  if (type != kBindingResponse) return core::Fail("stun: not a binding response (type " + hex(type, 4) + ")");
  if (core::ReadBE32(msg.data() + 4) != kMagicCookie) return core::Fail("stun: wrong magic cookie");
  if (!std::equal(id.begin(), id.end(), msg.begin() + 8)) return core::Fail("stun: transaction id does not match");

  // Attributes lie within the stated length, however much more was read.
  size_t end = std::min(msg.size(), kHeaderSize + core::ReadBE16(msg.data() + 2));
  // The condition guarantees room for an attribute header, so the subtraction below cannot wrap;
  // padding may carry off past end, which just ends the loop.
  for (size_t off = kHeaderSize; off + 4 <= end;) {
    uint16_t attr = core::ReadBE16(msg.data() + off);
    size_t len = core::ReadBE16(msg.data() + off + 2);
    if (len > end - off - 4) return core::Fail("stun: attribute runs past the end of the message");
    auto value = msg.subspan(off + 4, len);
    // The first attribute of either kind decides, even when its address turns out to be
    // unreadable.
    if (attr == kAttrMappedAddress || attr == kAttrXorMappedAddress) {
      return readAddress(value, attr == kAttrXorMappedAddress, id);
    }
    // Values are padded to four bytes but len leaves the padding out: a length of 5 advances by 4
    // + 8 = 12.
    off += 4 + (len + 3) / 4 * 4;
  }
  return core::Fail("stun: no mapped address in the response");
}

namespace {

// The socket and the timer that closes it, shared with the context's
// callback; all of them run on one strand.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& ex) : sock(ex), timer(ex) {}
  udp::socket sock;
  asio::steady_timer timer;
};

asio::awaitable<core::Result<ip::address>> exchange(core::ContextPtr ctx, std::string server, core::Duration limit) {
  // Taken before the lookup, so time spent resolving shortens the wait for the answer.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto hp = core::SplitHostPort(server);
  if (!hp) co_return core::Fail("dial udp4 " + server, hp.error());
  auto port = core::ParsePort(hp->second);
  if (!port) co_return core::Fail("dial udp4 " + server + ": invalid port " + core::Quote(hp->second));

  net::Resolver resolver;
  auto lookup = resolver.Resolve(hp->first, limit, ctx);  // apart from the co_await: GCC 12
  auto addrs = co_await std::move(lookup);
  if (!addrs) co_return core::Fail("dial udp4 " + server, addrs.error());
  std::optional<ip::address> target;
  for (const auto& a : *addrs) {
    // Unmapping lets an IPv4 address written in IPv6 form count, which the IPv4-only socket below
    // needs.
    if (core::Unmap(a).is_v4()) {
      target = core::Unmap(a);
      break;
    }
  }
  if (!target) co_return core::Fail("dial udp4 " + server + ": no IPv4 address");

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Exchange>(ex);
  boost::system::error_code ec;
  st->sock.open(udp::v4(), ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other senders are
  // not delivered.
  if (!ec) st->sock.connect(udp::endpoint(*target, uint16_t(*port)), ec);
  if (ec) co_return core::Fail("dial udp4 " + server + ": " + ec.message());

  st->timer.expires_at(deadline);
  // Cancelling the timer arrives here as an error, so only a real expiry closes the socket. The
  // captured st keeps the socket alive until the handler has run.
  st->timer.async_wait([st](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    if (!e) st->sock.close(ignored);
  });
  // Weakly held: the callback may be destroyed after the io_context.
  auto cb = ctx->OnDone([weak = std::weak_ptr<Exchange>(st), ex] {
    if (weak.expired()) return;
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto st = weak.lock()) st->sock.close(ignored);
    });
  });
  // Cleans up on each return from here on. The callback is removed first, waiting out one that is
  // running, and then the timer and socket are shut.
  struct Finish {
    std::shared_ptr<Exchange> st;
    core::ContextPtr ctx;
    core::Context::CallbackId cb;
    ~Finish() {
      if (cb) ctx->RemoveCallbackAndWait(cb);
      st->timer.cancel();
      boost::system::error_code ignored;
      st->sock.close(ignored);
    }
  } finish{st, ctx, cb};

  TransactionID id;
  auto random = core::RandomBytes(id.size());
  if (!random) co_return core::Fail("stun", random.error());
  std::copy(random->begin(), random->end(), id.begin());
  auto req = BindingRequest(id);
  auto [sendErr, sent] = co_await st->sock.async_send(asio::buffer(req), kTuple);
  if (sendErr) co_return core::Fail("write udp4 " + server + ": " + sendErr.message());

  std::vector<uint8_t> buf(kMaxAnswer);
  auto [recvErr, n] = co_await st->sock.async_receive(asio::buffer(buf), kTuple);
  if (recvErr) {
    // A close by the context or the timer shows up only as an aborted receive, so those causes are
    // checked before the socket's own error is reported.
    if (auto e = ctx->Err()) co_return core::Fail("read udp4 " + server, *e);
    if (std::chrono::steady_clock::now() >= deadline) co_return core::Fail("read udp4 " + server + ": i/o timeout");
    co_return core::Fail("read udp4 " + server + ": " + recvErr.message());
  }
  co_return ParseBindingResponse(std::span<const uint8_t>(buf.data(), n), id);
}

}  // namespace

asio::awaitable<core::Result<ip::address>> MappedAddress(core::ContextPtr ctx, std::string server,
                                                         core::Duration limit) {
  // Spawning on the strand makes it the executor that exchange sees, and so the one its socket,
  // timer and posted close use.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Built apart from the co_await: GCC 12 destroys the argument copies made
  // inside one twice.
  auto task = exchange(std::move(ctx), std::move(server), limit);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace vistrel::reach
