/*
 * Exchanges heartbeat datagrams over one IPv4 UDP socket, by multicast on the eligible interfaces
 * and by unicast to listed hosts. Listen comes first: it opens the socket and joins the group. Run
 * then drives two loops, one handing received datagrams to the Manager, the other resolving the
 * Manager's hosts before it calls Tick. Send resolves nothing itself and relies on the addresses
 * those lookups left in names. Reads and the socket's close stay on a strand, while Send writes
 * straight to the descriptor under the mutex.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/netaddr.hpp"
#include "core/sleep.hpp"
#include "peers/heartbeat.hpp"

namespace vistrel::peers {

namespace ip = asio::ip;
using udp = ip::udp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Errors come back as values, so a closed socket or a cancelled timer does not throw.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Interface {
  std::string name;
  unsigned index = 0;
};

// The interfaces that are up, multicast-capable, not loopback and admitted
// by the options.
std::vector<Interface> eligible(const UDPOptions& opts) {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  // An empty list makes Listen join nothing and Send report that no interface accepted the packet.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    unsigned f = a->ifa_flags;
    if (!(f & IFF_UP) || !(f & IFF_MULTICAST) || (f & IFF_LOOPBACK)) continue;
    std::string name = a->ifa_name;
    // getifaddrs gives one entry per address, so an interface with one IPv4 and two IPv6 addresses
    // turns up at least three times. Without this test Send would multicast on it as often.
    if (std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; })) continue;
    if (opts.interfaces && !opts.interfaces(name)) continue;
    unsigned index = ::if_nametoindex(name.c_str());
    // Index 0 means the name is gone by now; passed on, it would leave the choice of interface to
    // the kernel.
    if (index != 0) out.push_back({std::move(name), index});
  }
  ::freeifaddrs(list);
  return out;
}

// The port must lie within 0 to 65535, as Listen checks, or the narrowing would change it: 65537
// would become 1.
sockaddr_in sockaddrOf(const ip::address_v4& a, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(a.to_uint());
  return sa;
}

}  // namespace

struct UDP::Impl : std::enable_shared_from_this<UDP::Impl> {
  Impl(asio::any_io_executor strand, UDPOptions o, core::LoggerPtr l)
      : ex(strand), sock(strand), opts(std::move(o)), log(std::move(l)), resolver(opts.resolver) {}

  // A name's last answer: the address stays in use while a later lookup
  // fails.
  struct Answer {
    std::optional<ip::address_v4> addr;
    std::string err;
    Clock::time_point at{};  // of the last success
  };

  asio::any_io_executor ex;  // a strand: the socket's reads and close
  udp::socket sock;
  UDPOptions opts;
  core::LoggerPtr log;
  net::Resolver resolver;
  ip::address_v4 group;
  std::string local;  // "ip:port", for error texts
  // The socket's descriptor, kept so that Send need not touch sock from outside the strand. It
  // stays valid until the handler posted by close() has run.
  int fd = -1;

  std::mutex mu;  // guards what follows and every send on fd
  bool closed = false;
  bool warn = false;  // the multicast warning was given
  std::map<std::string, Answer> names;

  // The flag is set under mu before the close is posted. A Send already under way finishes first
  // and a later one sees closed, so nobody writes to a descriptor number the system may have given
  // to another socket. Further calls do nothing.
  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    asio::post(ex, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->sock.close(ignored);
    });
  }

  std::string sendError(const std::string& dest) const {
    return "write udp4 " + local + "->" + dest + ": sendto: " + core::ErrnoText(errno);
  }
};

core::Result<std::shared_ptr<UDP>> UDP::Listen(asio::any_io_executor ex, core::LoggerPtr log, UDPOptions opts) {
  if (opts.port < 0 || opts.port > 65535) return core::Fail("peers: port " + std::to_string(opts.port) + " is invalid");
  if (opts.group.empty()) opts.group = std::string(kGroup);
  if (opts.tick <= core::Duration::zero()) opts.tick = std::chrono::seconds(5);
  if (opts.retry <= core::Duration::zero()) opts.retry = std::chrono::seconds(1);
  if (opts.lookupTimeout <= core::Duration::zero()) opts.lookupTimeout = std::chrono::seconds(2);
  if (opts.lookupReuse <= core::Duration::zero()) opts.lookupReuse = std::chrono::seconds(60);
  auto self = std::make_shared<Impl>(asio::make_strand(ex), std::move(opts), core::OrDefault(std::move(log)));
  // opts has been moved from by now; o refers to the copy held by Impl, with its defaults filled
  // in.
  const UDPOptions& o = self->opts;

  auto group = core::ParseIP(o.group);
  if (!group || !group->is_v4()) return core::Fail("peers: group " + core::Quote(o.group) + " is no IPv4 address");
  self->group = group->to_v4();
  ip::address_v4 bindAddr = ip::address_v4::any();
  if (!o.bindAddress.empty()) {
    auto a = core::ParseIP(o.bindAddress);
    if (!a || !a->is_v4()) return core::Fail("peers: " + core::Quote(o.bindAddress) + " is no IPv4 address");
    bindAddr = a->to_v4();
  }
  const std::string where = (o.bindAddress.empty() ? "" : o.bindAddress) + ":" + std::to_string(o.port);

  boost::system::error_code ec;
  self->sock.open(udp::v4(), ec);
  if (ec) return core::Fail("listen udp4 " + where + ": socket: " + core::LowerErrorText(ec.message()));
  self->sock.bind(udp::endpoint(bindAddr, uint16_t(o.port)), ec);
  if (ec) return core::Fail("listen udp4 " + where + ": bind: " + core::LowerErrorText(ec.message()));
  // One hop keeps the multicast on the local network, and with loopback off this host's sockets do
  // not get its own multicasts back.
  self->sock.set_option(ip::multicast::hops(1), ec);
  if (!ec) self->sock.set_option(ip::multicast::enable_loopback(false), ec);
  if (ec) return core::Fail("listen udp4 " + where + ": setsockopt: " + core::LowerErrorText(ec.message()));
  auto bound = self->sock.local_endpoint(ec);
  if (ec) return core::Fail("listen udp4 " + where + ": getsockname: " + core::LowerErrorText(ec.message()));
  self->local = core::EndpointText(bound);
  self->fd = self->sock.native_handle();

  int joined = 0;
  if (self->group.is_multicast()) {
    for (const auto& itf : eligible(o)) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(self->group.to_uint());
      m.imr_ifindex = int(itf.index);
      // A refusal on one interface does not stop the others. Only when none was joined does Listen
      // warn, and even then it succeeds.
      if (::setsockopt(self->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
        ++joined;
      } else {
        self->log->Debug("heartbeat group not joined on an interface",
                         {{"interface", itf.name}, {"err", core::ErrnoText(errno)}});
      }
    }
  }
  if (joined == 0) {
    self->log->Warn("could not join the heartbeat multicast group; unicast heartbeats still work");
    // Keeps Send from giving its own multicast warning later. No lock is needed, as nobody else
    // has the state yet.
    self->warn = true;
  }
  return std::make_shared<UDP>(self, int(bound.port()));
}

UDP::UDP(std::shared_ptr<Impl> impl, int localPort) : impl_(std::move(impl)), localPort_(localPort) {}

UDP::~UDP() {
  Close();
}

void UDP::Close() {
  impl_->close();
}

// Tries each target even after others failed, and returns the failures as one error with a line
// for each. An error therefore does not mean that nothing was sent.
core::Result<void> UDP::Send(std::span<const uint8_t> datagram, const std::vector<std::string>& hosts) {
  Impl& s = *impl_;
  std::vector<std::string> errs;
  bool warnNow = false;
  {
    // Held for the whole round because IP_MULTICAST_IF is a setting of the socket: a second Send
    // in between could switch the interface between setsockopt and sendto. MSG_DONTWAIT keeps a
    // full send buffer from blocking while the lock is held.
    std::lock_guard lock(s.mu);
    if (s.closed) return core::Fail("write udp4 " + s.local + ": use of closed network connection");
    bool any = false;
    sockaddr_in group = sockaddrOf(s.group, s.opts.port);
    for (const auto& itf : eligible(s.opts)) {
      ip_mreqn m{};
      m.imr_ifindex = int(itf.index);
      if (::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
      auto n = ::sendto(s.fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&group), sizeof group);
      any = any || n == ssize_t(datagram.size());
    }
    // The error is returned on each such call, the log warning given just once per transport.
    if (!any) {
      warnNow = !s.warn;
      s.warn = true;
      errs.emplace_back("multicast: no interface accepted the packet");
    }
    for (const auto& host : hosts) {
      std::optional<ip::address_v4> addr;
      if (auto literal = core::ParseIP(host)) {
        if (!literal->is_v4()) {
          errs.push_back("address " + host + ": non-IPv4 address");
          continue;
        }
        addr = literal->to_v4();
      } else if (auto it = s.names.find(host); it != s.names.end() && it->second.addr) {
        addr = it->second.addr;
      } else {
        bool failed = it != s.names.end() && !it->second.err.empty();
        errs.push_back(failed ? it->second.err : "lookup " + host + ": not looked up yet");
        continue;
      }
      sockaddr_in to = sockaddrOf(*addr, s.opts.port);
      auto n = ::sendto(s.fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (n < 0) errs.push_back(s.sendError(core::JoinHostPort(addr->to_string(), s.opts.port)));
    }
  }
  // Logged after the lock is released, so the logger does not hold up other senders.
  if (warnNow) s.log->Warn("heartbeat multicast is not being sent on any interface; unicast only");
  if (errs.empty()) return {};
  std::string text = errs[0];
  for (size_t i = 1; i < errs.size(); ++i) text += "\n" + errs[i];
  return core::Fail(std::move(text));
}

namespace {

using ImplPtr = std::shared_ptr<UDP::Impl>;

// The lock is taken after the await, so it is not held while the coroutine is suspended. A failure
// sets err but leaves addr and at alone; the first IPv4 address found replaces them.
asio::awaitable<void> lookOne(ImplPtr self, core::ContextPtr ctx, std::string name) {
  auto found = co_await self->resolver.Resolve(name, self->opts.lookupTimeout, ctx);
  std::lock_guard lock(self->mu);
  auto& a = self->names[name];
  if (!found) {
    a.err = found.error().Text();
    co_return;
  }
  a.err.clear();
  for (const auto& addr : *found) {
    auto u = core::Unmap(addr);
    if (u.is_v4()) {
      a.addr = u.to_v4();
      a.at = Clock::now();
      co_return;
    }
  }
  a.err = "address " + name + ": no suitable address found";
}

// Looks up, side by side, the names whose answer is missing, failed or old.
// Each lookup ends by its limit, so this does too.
asio::awaitable<void> lookUp(ImplPtr self, core::ContextPtr ctx, std::vector<std::string> hosts) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(self->mu);
    auto now = Clock::now();
    for (auto& h : hosts) {
      if (core::ParseIP(h)) continue;
      auto it = self->names.find(h);
      // With a reuse of 60 s and ticks each 5 s, an answer stored at 0.2 s is 59.8 s old at 60 s
      // and is kept, then renewed at 65 s. A name with an error is due at each tick.
      if (it == self->names.end() || !it->second.err.empty() || now - it->second.at >= self->opts.lookupReuse) {
        due.push_back(std::move(h));
      }
    }
  }
  if (due.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  // Counts the lookups still out. The timer never expires by itself; the last lookup to finish
  // cancels it, which wakes lookUp. The completion handlers share ownership, and as they run on
  // the strand, left needs no lock.
  struct Round {
    explicit Round(const asio::any_io_executor& ex) : done(ex, Clock::time_point::max()) {}
    asio::steady_timer done;
    size_t left = 0;
  };
  auto round = std::make_shared<Round>(ex);
  round->left = due.size();
  for (auto& name : due) {
    asio::co_spawn(ex, lookOne(self, ctx, name), [round, self, name](std::exception_ptr e) {
      // A lookup that threw is counted down too, or lookUp would wait forever.
      if (e) self->log->Error("heartbeat lookup failed", {{"host", name}, {"err", core::ExceptionText(e)}});
      if (--round->left == 0) round->done.cancel();
    });
  }
  co_await round->done.async_wait(kTuple);
}

asio::awaitable<void> readLoop(ImplPtr self, core::ContextPtr ctx, std::shared_ptr<Manager> m) {
  // The spare byte makes an oversized datagram show: it arrives with a length of kMaxMessage + 1
  // instead of being cut to one that looks allowed.
  std::vector<uint8_t> buf(kMaxMessage + 1);
  while (!ctx->Done()) {
    udp::endpoint from;
    auto [ec, n] = co_await self->sock.async_receive_from(asio::buffer(buf), from, kTuple);
    if (!ec) {
      m->Handle({buf.data(), n});
      continue;
    }
    // The end of the context closes the socket, so the pending receive fails and the loop leaves
    // here. Other errors are retried after a pause, which keeps a lasting one from spinning.
    if (ctx->Done()) break;
    if (co_await core::SleepFor(ctx, self->opts.retry)) break;
  }
}

asio::awaitable<void> tickLoop(ImplPtr self, core::ContextPtr ctx, std::shared_ptr<Manager> m) {
  auto next = Clock::now();
  while (!ctx->Done()) {
    // Lookups go before the tick, so that names due by now have their answer when it starts.
    co_await lookUp(self, ctx, m->Hosts());
    if (ctx->Done()) break;
    m->Tick();
    // Like a ticker: a tick that overran skips the ones it missed.
    auto now = Clock::now();
    // With a tick of 5 s and a first round that took 12 s, next moves from 0 through 5 and 10 to
    // 15, and the loop sleeps 3 s.
    next += self->opts.tick;
    while (next <= now) next += self->opts.tick;
    if (co_await core::SleepFor(ctx, next - now)) break;
  }
}

// Ends when both loops have ended; if one throws, the other is cancelled.
asio::awaitable<void> both(ImplPtr self, core::ContextPtr ctx, std::shared_ptr<Manager> m) {
  co_await (readLoop(self, ctx, m) && tickLoop(self, ctx, m));
}

// The run holds the transport's state, not the UDP handle: the handle may
// go first.
asio::awaitable<void> run(ImplPtr self, core::ContextPtr ctx, std::shared_ptr<Manager> m) {
  // Weakly held: the callback may be destroyed after the io_context.
  core::Unhook unhook{ctx, ctx->OnDone([weak = std::weak_ptr<UDP::Impl>(self)] {
                        if (auto self = weak.lock()) self->close();
                      })};
  // Spawned on the strand whatever executor the caller runs on. Awaiting it here keeps the hook
  // registered until both loops are over.
  co_await asio::co_spawn(self->ex, both(self, ctx, std::move(m)), asio::use_awaitable);
}

}  // namespace

// No coroutine itself: impl_ is copied at the call, so the handle may be destroyed even before the
// result is awaited.
asio::awaitable<void> UDP::Run(core::ContextPtr ctx, std::shared_ptr<Manager> m) {
  return run(impl_, std::move(ctx), std::move(m));
}

}  // namespace vistrel::peers
