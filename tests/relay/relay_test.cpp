// Relayed connections through real loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/netaddr.hpp"
#include "relay/client_conn.hpp"
#include "relay/fixture.hpp"

namespace vistrel::relay {
namespace {

using namespace testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Real sockets run the relay end to end: fake cameras listen on loopback, a harness starts the
// relay with the options of the test, and registering a camera yields the public port that test
// clients dial. What clients and cameras receive, when ends close and what is logged are the
// evidence, so changing a log text or field breaks tests here. Fake cameras are declared before
// the harness and so outlive it. Lower time bounds sit a little under the configured limits, such
// as 250 ms for 300 ms, to leave room for timer slack.
std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The longest text inet_ntop writes for either family takes 46 bytes with its terminator, so 64
  // holds any result.
  char buf[64];
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // JoinHostPort brackets an IPv6 host, so ::1 with port 5000 becomes [::1]:5000, the form the
    // log lines are compared with.
    return core::JoinHostPort(buf, ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return core::JoinHostPort(buf, ntohs(a->sin_port));
}

// Echo round trip that treats a refused or reset connection as a miss.
bool tryEcho(int fd, std::string_view text) {
  try {
    return EchoOnce(fd, text);
  } catch (const std::exception&) {
    // A false lets the admission loop further down dial again instead of ending the test.
    return false;
  }
}

// A port with nothing listening on it (for a moment at least).
int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to pick a free one. getsockname then reads the choice back,
  // and the close leaves that port without a listener, so that a dial to it is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tests on this fixture run once for each way of copying bytes, and both have to meet the same
// expectations.
class Copy : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter says whether splice is wanted while the option switches it off, hence the
  // negation: true gives disableSplice = false.
  Options opts() { return {.disableSplice = !GetParam()}; }
};

TEST_P(Copy, LargeTransferComesBackByteExact) {
  FakeCamera cam(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start(opts());
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);
  int fd = Dial("127.0.0.1", c->PublicPort);
  const std::string data = Pattern(48 << 20, 1);
  // Sending needs a thread of its own because the echo returns while data is still going out. With
  // one thread, 48 MiB sent before the first read would fill the socket buffers on both legs and
  // stall everyone.
  std::thread writer([&] { SendAll(fd, data); });
  std::string back = RecvN(fd, data.size());
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 48 MiB strings.
  EXPECT_TRUE(back == data);

  // This lookup does not wait, so it holds only if the open line is logged before the data has
  // gone round.
  auto open = h.logs.Lines("relay connection open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0].find("level=DEBUG"), std::string::npos);
  // The logged client is the dialling socket's own address, which localAddr can read only while fd
  // is open.
  EXPECT_NE(open[0].find(" id=" + c->ID + " client=" + localAddr(fd)), std::string::npos) << open[0];
  CloseFd(fd);
  EXPECT_TRUE(h.logs.WaitFor("relay connection closed"));
}

TEST_P(Copy, ManyConnectionsAtOnce) {
  FakeCamera cam(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start(opts());
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);
  // Stays below the limit of 32 connections for one camera, so no client here may be refused.
  constexpr int kConns = 24;
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kConns; ++i) {
    ts.emplace_back([&, i] {
      int fd = Dial("127.0.0.1", c->PublicPort);
      // Length and pattern differ for each client: i = 0 sends 1048576 bytes and i = 23 sends
      // 1048576 + 23 * 977 = 1071047. Bytes that strayed into another connection would spoil a
      // comparison.
      const std::string data = Pattern((1 << 20) + i * 977, 100 + i);
      std::thread writer([&] { SendAll(fd, data); });
      std::string back = RecvN(fd, data.size());
      writer.join();
      if (back == data) ++good;
      CloseFd(fd);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kConns);
}

TEST_P(Copy, HalfCloseDeliversEverythingThenClosesBoth) {
  FakeCamera sink(FakeCamera::Sink);
  Harness h;
  auto& m = h.Start(opts());
  auto c = m.RegisterManual("", sink.Host(), sink.Port());
  ASSERT_TRUE(c);
  int fd = Dial("127.0.0.1", c->PublicPort);
  const std::string data = Pattern(5 << 20, 7);
  // One thread is enough here, since the sink sends nothing back that would have to be read
  // meanwhile.
  SendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  // The sink finishes once the client's end of stream has arrived behind the data. It has to be an
  // ASSERT, because Finished()[0] below needs an entry to exist.
  ASSERT_TRUE(sink.WaitFinished(1));
  EXPECT_EQ(sink.Finished()[0].bytes, data.size());
  EXPECT_EQ(sink.Finished()[0].hash, Fnv(data));
  EXPECT_TRUE(PeerClosed(fd));
  CloseFd(fd);
}

// A client that half-closes still gets every byte the camera sends back.
TEST_P(Copy, HalfCloseKeepsTheOtherDirectionUntilItEnds) {
  FakeCamera cam(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start(opts());
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);
  int fd = Dial("127.0.0.1", c->PublicPort);
  const std::string data = Pattern(8 << 20, 3);
  // The writer half-closes right after its last byte, when part of the echo may still be on its
  // way. A relay that ended both directions at the first end of stream would cut the answer short.
  std::thread writer([&] {
    SendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  std::string back = RecvN(fd, data.size());
  writer.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(PeerClosed(fd));
  CloseFd(fd);
}

// A camera that hangs up is passed on as a half-close; a client that stays
// silent after it gets the short limit, not the idle one, before its slot
// is given back.
TEST_P(Copy, CameraHangupFreesTheSlotAfterTheHalfCloseLimit) {
  FakeCamera cam(FakeCamera::Hangup);
  Harness h;
  auto o = opts();
  // Only the half-close limit is shortened; the idle limit keeps its default.
  o.halfCloseTimeout = 300ms;
  auto& m = h.Start(o);
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);
  std::vector<int> fds;
  auto t0 = Clock::now();
  // PeerClosed sees the camera's hangup passed on. The descriptors stay open and silent, so each
  // slot is held until the half-close limit runs out.
  for (int i = 0; i < kMaxConnsPerCamera; ++i) {
    fds.push_back(Dial("127.0.0.1", c->PublicPort));
    EXPECT_TRUE(PeerClosed(fds.back())) << i;
  }
  ASSERT_TRUE(h.logs.WaitFor("relay connection closed", kMaxConnsPerCamera, 3s));
  // The clock started before the first dial, so no connection can have used up its 300 ms sooner
  // than this.
  EXPECT_GE(Clock::now() - t0, 250ms);

  // Every slot is free again while the first clients still hold their ends.
  std::vector<int> more;
  for (int i = 0; i < kMaxConnsPerCamera; ++i) {
    more.push_back(Dial("127.0.0.1", c->PublicPort));
    EXPECT_TRUE(PeerClosed(more.back())) << i;
  }
  // The log still holds the first round's lines, so the total to wait for is 2 * 32 = 64.
  EXPECT_TRUE(h.logs.WaitFor("relay connection open", 2 * kMaxConnsPerCamera));
  EXPECT_EQ(h.logs.Count("relay connection limit reached, refusing"), 0);
  for (int& fd : fds) CloseFd(fd);
  for (int& fd : more) CloseFd(fd);
}

// The suffix names the way of copying, so a failure reads like
// Relay/Copy.ManyConnectionsAtOnce/Buffered.
INSTANTIATE_TEST_SUITE_P(Relay, Copy, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Splice" : "Buffered"; });

TEST(Relay, ThirtyThirdConnectionIsRefusedUntilASlotFrees) {
  FakeCamera cam(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start();
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);
  std::vector<int> fds;
  for (int i = 0; i < kMaxConnsPerCamera; ++i) {
    fds.push_back(Dial("127.0.0.1", c->PublicPort));
    // A finished echo proves that the client was admitted and its camera dialled, so all 32 slots
    // are taken before the extra client arrives.
    ASSERT_TRUE(EchoOnce(fds.back(), "hello")) << i;
  }
  // The kernel completes the connect before the relay decides, so the dial succeeds and the
  // refusal shows only as a close.
  int extra = Dial("127.0.0.1", c->PublicPort);
  EXPECT_TRUE(PeerClosed(extra, 2s));
  ASSERT_TRUE(h.logs.WaitFor("relay connection limit reached, refusing"));
  auto line = h.logs.Lines("relay connection limit reached, refusing")[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos);
  EXPECT_NE(line.find(" id=" + c->ID + " limit=32 remote=" + localAddr(extra)), std::string::npos) << line;
  // The refused client must not have cost a dial to the camera.
  EXPECT_EQ(cam.Accepted(), kMaxConnsPerCamera);
  CloseFd(extra);
  EXPECT_TRUE(EchoOnce(fds[7], "still here"));

  CloseFd(fds[0]);
  bool admitted = false;
  // The slot comes back some time after the close, so dialling is repeated for up to 5 s with 20
  // ms pauses. The admitted descriptor takes the place of the closed fds[0], and the final loop
  // closes it with the rest.
  for (auto end = Clock::now() + 5s; !admitted && Clock::now() < end;) {
    int fd = Dial("127.0.0.1", c->PublicPort);
    admitted = tryEcho(fd, "again");
    if (admitted)
      fds[0] = fd;
    else {
      CloseFd(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(admitted);
  for (int& fd : fds) CloseFd(fd);
}

TEST(Relay, IdleDirectionEndsTheConnection) {
  FakeCamera echo(FakeCamera::Echo);
  FakeCamera sink(FakeCamera::Sink);
  Harness h;
  auto& m = h.Start({.idleTimeout = 300ms});
  auto e = m.RegisterManual("", echo.Host(), echo.Port());
  auto s = m.RegisterManual("", sink.Host(), sink.Port());
  ASSERT_TRUE(e && s);

  // Quiet both ways.
  int quiet = Dial("127.0.0.1", e->PublicPort);
  ASSERT_TRUE(EchoOnce(quiet, "x"));
  // The limit runs from the last relayed byte, which may be slightly earlier than this reading;
  // the 250 ms bound allows for that.
  auto t0 = Clock::now();
  EXPECT_TRUE(PeerClosed(quiet, 3s));
  EXPECT_GE(Clock::now() - t0, 250ms);
  CloseFd(quiet);

  // Traffic both ways keeps it open well past the limit.
  int busy = Dial("127.0.0.1", e->PublicPort);
  // Eight rounds of 100 ms make 800 ms, more than twice the limit, while each pause stays well
  // below it.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(EchoOnce(busy, "tick")) << i;
  }
  CloseFd(busy);

  // Traffic one way only: the silent camera→client direction still times out.
  int oneWay = Dial("127.0.0.1", s->PublicPort);
  t0 = Clock::now();
  bool closed = false;
  // PeerClosed waits up to 50 ms in each round, so the client sends far more often than the limit
  // requires. Only the direction from the camera is idle.
  while (!closed && Clock::now() - t0 < 3s) {
    try {
      SendAll(oneWay, "data");
    } catch (const std::exception&) {
      // Once the relay has closed, a send can fail before PeerClosed notices, so an exception
      // counts as the close.
      closed = true;
    }
    if (!closed) closed = PeerClosed(oneWay, 50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - t0, 250ms);
  CloseFd(oneWay);
}

TEST(Relay, RemoveAndCloseConnsWhereCloseLiveConnections) {
  FakeCamera a(FakeCamera::Echo), b(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start();
  auto ca = m.RegisterManual("a", a.Host(), a.Port());
  auto cb = m.RegisterManual("b", b.Host(), b.Port());
  ASSERT_TRUE(ca && cb);
  int fa = Dial("127.0.0.1", ca->PublicPort), fb = Dial("127.0.0.1", cb->PublicPort);
  ASSERT_TRUE(EchoOnce(fa, "a") && EchoOnce(fb, "b"));

  std::vector<std::pair<std::string, int>> asked;
  m.CloseConnsWhere([&](const std::string& host, int port) {
    asked.emplace_back(host, port);
    return port == a.Port();
  });
  // Two cameras with one live connection each give two questions. Only the answer for a's port is
  // true, so fb has to survive.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(PeerClosed(fa));
  EXPECT_TRUE(EchoOnce(fb, "b still"));
  CloseFd(fa);
  fa = Dial("127.0.0.1", ca->PublicPort);  // still registered and accepting
  EXPECT_TRUE(EchoOnce(fa, "a again"));

  ASSERT_TRUE(m.Remove(ca->ID));
  EXPECT_TRUE(PeerClosed(fa));
  // Unlike CloseConnsWhere, Remove also takes the listener away, so a new dial fails outright.
  EXPECT_THROW(Dial("127.0.0.1", ca->PublicPort), std::runtime_error);
  EXPECT_TRUE(EchoOnce(fb, "b untouched"));
  CloseFd(fa);
  CloseFd(fb);
}

// Answers the client itself; returning true tells the relay that the connection is dealt with, so
// no camera is dialled. The shared pointer is taken by value and keeps the connection alive across
// the suspended write.
asio::awaitable<bool> serveMasked(std::string, int, std::shared_ptr<ClientConn> conn) {
  co_await asio::async_write(*conn, asio::buffer(std::string_view("masked\n")), asio::use_awaitable);
  co_return true;
}

// Returning false hands the connection back for ordinary relaying.
asio::awaitable<bool> decline(std::string, int, std::shared_ptr<ClientConn>) {
  co_return false;
}

TEST(Relay, PrivacyHooksDecideWhatIsDialled) {
  FakeCamera cam(FakeCamera::Echo), pinned(FakeCamera::Echo);
  struct Case {
    std::string name;
    InterceptFunc intercept;
    std::function<GuardAnswer(int call)> guard;  // null: no guard
    std::string greeting;                        // what the client reads first
    bool relayed;
    int camDials, pinnedDials;
  } cases[] = {
      {"intercepted", serveMasked, nullptr, "masked\n", false, 0, 0},
      {"declined", decline, nullptr, "", true, 1, 0},
      {"refused", nullptr, [](int) { return GuardAnswer{.refuse = true}; }, "", false, 0, 0},
      {"pinned", nullptr, [&](int) { return GuardAnswer{.dialAddr = "127.0.0.1:" + std::to_string(pinned.Port())}; },
       "", true, 0, 1},
      {"private while dialling", nullptr, [](int call) { return GuardAnswer{.refuse = call > 1}; }, "", false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two cameras serve all the cases, so each case compares the growth of the counters rather
    // than their totals.
    int camBefore = cam.Accepted(), pinnedBefore = pinned.Accepted();
    std::vector<std::pair<std::string, int>> seen;
    // Guards the list of questions, as the guard may be called from a thread other than the
    // test's.
    std::mutex mu;
    int calls = 0;
    Options o;
    o.intercept = c.intercept;
    if (c.guard) {
      // The guard captures locals by reference. The harness is declared after them and is
      // destroyed first, so no call can outlive what it refers to.
      o.guard = [&](const std::string& host, int port) {
        std::lock_guard lk(mu);
        seen.emplace_back(host, port);
        // The call number drives the last case: call 1 gives 1 > 1, false, and the camera is
        // dialled; call 2 gives true and the client is closed. That is why it expects one dial but
        // no relaying.
        return c.guard(++calls);
      };
    }
    Harness h;
    auto& m = h.Start(o);
    auto reg = m.RegisterManual("", cam.Host(), cam.Port());
    ASSERT_TRUE(reg);
    int fd = Dial("127.0.0.1", reg->PublicPort);
    if (!c.greeting.empty()) {
      EXPECT_EQ(RecvN(fd, c.greeting.size()), c.greeting);
    }
    if (c.relayed) {
      EXPECT_TRUE(EchoOnce(fd, "frames"));
    } else {
      EXPECT_TRUE(PeerClosed(fd));
    }
    CloseFd(fd);
    // Shutting down first means the counters only have to catch up with dials already made.
    m.Shutdown();
    // A dial completes in the kernel before the fake camera counts it.
    for (auto end = Clock::now() + 2s; cam.Accepted() - camBefore < c.camDials && Clock::now() < end;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(cam.Accepted() - camBefore, c.camDials);
    EXPECT_EQ(pinned.Accepted() - pinnedBefore, c.pinnedDials);
    std::lock_guard lk(mu);
    // The guard is asked about the registered camera even when it answers with another address to
    // dial.
    for (const auto& s : seen) EXPECT_EQ(s, std::pair(cam.Host(), cam.Port()));
  }
}

TEST(Relay, DialFailuresAreLoggedAndCloseTheClient) {
  Harness h;
  auto& m = h.Start({.dialTimeout = 300ms});
  int port = deadPort();
  auto c = m.RegisterManual("", "127.0.0.1", port);
  ASSERT_TRUE(c);
  int fd = Dial("127.0.0.1", c->PublicPort);
  EXPECT_TRUE(PeerClosed(fd));
  CloseFd(fd);
  ASSERT_TRUE(h.logs.WaitFor("relay dial failed"));
  auto line = h.logs.Lines("relay dial failed")[0];
  EXPECT_NE(line.find("level=WARN"), std::string::npos);
  std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(
      line.find(" id=" + c->ID + " target=" + target + " err=\"dial tcp " + target + ": connect: connection refused\""),
      std::string::npos)
      << line;

  // A camera whose accept queue is full never answers the handshake.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&a), len), 0);
  // On Linux a backlog of 0 still leaves room for one finished connection, hence the several
  // fillers below.
  ASSERT_EQ(::listen(full, 0), 0);
  ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
  int fullPort = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect made after the queue is full would otherwise hang the test.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), len);
    fillers.push_back(f);
  }
  // Lets the fillers occupy the queue before the relay dials; an earlier dial might still get
  // through.
  std::this_thread::sleep_for(50ms);
  auto slow = m.RegisterManual("", "127.0.0.1", fullPort);
  ASSERT_TRUE(slow);
  fd = Dial("127.0.0.1", slow->PublicPort);
  auto t0 = Clock::now();
  EXPECT_TRUE(PeerClosed(fd, 3s));
  EXPECT_GE(Clock::now() - t0, 250ms);
  // The refused dial's line is still in the log, so this waits for two and reads the second.
  ASSERT_TRUE(h.logs.WaitFor("relay dial failed", 2));
  EXPECT_NE(h.logs.Lines("relay dial failed")[1].find("err=\"dial tcp 127.0.0.1:" + std::to_string(fullPort) +
                                                      ": i/o timeout\""),
            std::string::npos)
      << h.logs.Lines("relay dial failed")[1];
  CloseFd(fd);
  for (int f : fillers) ::close(f);
  ::close(full);
}

// Makes a short-lived P-256 key and a certificate signed with that same key, then a server context
// that uses both.
std::shared_ptr<asio::ssl::context> selfSignedServer() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // X.509 versions are counted from zero, so 2 stands for version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes after the fields are set, because the signature covers them. Issuer and subject
  // are the same name, which makes the certificate self-signed.
  X509_sign(cert, key, EVP_sha256());
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  // The context holds its own references to the certificate and the key, so releasing these leaves
  // it usable.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

TEST(Relay, TLSPortHandshakesInTheHandler) {
  FakeCamera cam(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start({.tls = selfSignedServer(), .handshakeTimeout = 1s});
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->TLS);
  EXPECT_TRUE(c->RTSPURL.starts_with("rtsps://"));

  // A client that never says hello must not hold up the next one.
  int stalled = Dial("127.0.0.1", c->PublicPort);
  auto t0 = Clock::now();

  asio::io_context io;
  asio::ssl::context cctx(asio::ssl::context::tls_client);
  // No authority vouches for the self-signed certificate, so checking it would fail the handshake.
  cctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> s(io, cctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), uint16_t(c->PublicPort)});
  s.handshake(asio::ssl::stream_base::client);
  // A zero wait only polls: the silent client is still connected, so the second handshake finished
  // without waiting for the first one's limit.
  EXPECT_FALSE(PeerClosed(stalled, 0ms)) << "the second handshake waited for the first client's time limit";
  const std::string data = Pattern(1 << 20, 3);
  std::string back;
  // 1 MiB is exactly 64 chunks of 16384 bytes, so no chunk runs past the end. Reading each back
  // before writing the next lets one thread do both.
  for (size_t off = 0; off < data.size(); off += 16384) {
    asio::write(s, asio::buffer(data.data() + off, 16384));
    std::string chunk(16384, '\0');
    asio::read(s, asio::buffer(chunk));
    back += chunk;
  }
  EXPECT_TRUE(back == data);

  EXPECT_TRUE(PeerClosed(stalled, 3s));
  EXPECT_GE(Clock::now() - t0, 900ms);
  EXPECT_TRUE(h.logs.WaitFor("relay tls handshake failed"));
  // Only the client that finished its handshake led to a dial.
  EXPECT_EQ(cam.Accepted(), 1);
  CloseFd(stalled);
  boost::system::error_code ec;
  // The overload with an error code keeps a failed close from throwing.
  s.next_layer().close(ec);
}

TEST(Relay, IPv6CamerasAndDualStackListeners) {
  FakeCamera cam(FakeCamera::Echo, "::1");
  {
    Harness h;
    auto& m = h.Start({.bindHost = "0.0.0.0"});
    auto c = m.RegisterManual("", "::1", cam.Port());
    ASSERT_TRUE(c);
    EXPECT_TRUE(m.AllowsTunnelTarget("[::1]:" + std::to_string(cam.Port())));
    int v4 = Dial("127.0.0.1", c->PublicPort);
    int v6 = Dial("::1", c->PublicPort);
    EXPECT_TRUE(EchoOnce(v4, "over ipv4"));
    EXPECT_TRUE(EchoOnce(v6, "over ipv6"));
    auto open = h.logs.Lines("relay connection open");
    ASSERT_EQ(open.size(), 2u);
    // The two lines may come in either order, so they are searched together.
    std::string all = open[0] + open[1];
    EXPECT_NE(all.find("client=" + localAddr(v4)), std::string::npos) << all;
    EXPECT_NE(all.find("client=" + localAddr(v6)), std::string::npos) << all;
    EXPECT_TRUE(localAddr(v6).starts_with("[::1]:"));
    CloseFd(v4);
    CloseFd(v6);
  }
  {
    Harness h;
    auto& m = h.Start({.bindHost = "::1"});
    auto c = m.RegisterManual("", "::1", cam.Port());
    ASSERT_TRUE(c);
    int v6 = Dial("::1", c->PublicPort);
    EXPECT_TRUE(EchoOnce(v6, "v6 only"));
    CloseFd(v6);
    // Listening on ::1 leaves IPv4 unserved.
    EXPECT_THROW(Dial("127.0.0.1", c->PublicPort), std::runtime_error);
  }
}

TEST(Relay, RunningOutOfDescriptorsIsRetried) {
  FakeCamera cam(FakeCamera::Echo);
  Harness h;
  auto& m = h.Start();
  auto c = m.RegisterManual("", cam.Host(), cam.Port());
  ASSERT_TRUE(c);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  int client = -1;
  {
    rlimit low = saved;
    // Only the soft limit drops, to 64 above the present count, so a few opens use up the rest.
    // The hard limit stays, which allows the saved value to be restored.
    low.rlim_cur = rlim_t(CountOpenFds() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Opens files until the kernel refuses, then one is given back for the client to use.
    for (;;) {
      int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (f < 0) break;
      fillers.push_back(f);
    }
    ::close(fillers.back());
    // The client gets the number just freed, so it must leave the list, or closing the fillers
    // would close the client as well.
    fillers.pop_back();
    // Takes the last free descriptor; the relay has none left to accept with.
    client = Dial("127.0.0.1", c->PublicPort);
    // The outcome is kept in a variable so that the fillers are closed and the limit restored
    // before an ASSERT can leave the test.
    bool retried = h.logs.WaitFor("relay accept error, retrying", 2, 3s);
    for (int f : fillers) ::close(f);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(retried);
  }
  auto lines = h.logs.Lines("relay accept error, retrying");
  EXPECT_NE(lines[0].find(" id=" + c->ID + " err="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("too many open files"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" backoff=5ms"), std::string::npos) << lines[0];
  // The pause doubles from one failure to the next, 5 ms and then 10 ms.
  EXPECT_NE(lines[1].find(" backoff=10ms"), std::string::npos) << lines[1];
  // This client waited in the listen queue throughout and has to be accepted once descriptors are
  // available.
  EXPECT_TRUE(EchoOnce(client, "after the drought"));
  EXPECT_EQ(h.logs.Count("relay accept failed"), 0);
  CloseFd(client);
}

std::string openFds() {
  std::string out;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[256];
    auto path = "/proc/self/fd/" + std::to_string(fd);
    // readlink fails for numbers that are not open, which skips them. It writes no terminator, so
    // the string is built from the returned length.
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0) out += std::to_string(fd) + "=" + std::string(link, size_t(n)) + " ";
  }
  return out;
}

TEST(Relay, ShutdownLeavesNoDescriptorsOrTasks) {
  FakeCamera a(FakeCamera::Echo), b(FakeCamera::Echo);
  Harness h;
  // One round first, so the I/O context's own descriptors (made on first
  // use) are in the baseline.
  auto round = [&](bool measured) {
    std::vector<int> fds;
    auto& m = h.Start();
    auto ca = m.RegisterManual("", a.Host(), a.Port());
    auto cb = m.RegisterManual("", b.Host(), b.Port());
    ASSERT_TRUE(ca && cb);
    for (int i = 0; i < 3; ++i) {
      for (int port : {ca->PublicPort, cb->PublicPort}) {
        fds.push_back(Dial("127.0.0.1", port));
        ASSERT_TRUE(EchoOnce(fds.back(), "live"));
      }
    }
    auto t0 = Clock::now();
    // Six connections are live here, three for each camera; the time limit shows that shutdown
    // does not wait for the clients to leave.
    m.Shutdown();
    if (measured) {
      EXPECT_LT(Clock::now() - t0, 2s);
    }
    // Destroys the relay, so that the next round starts a new one and nothing it owned remains in
    // the count.
    h.m.reset();
    for (int& fd : fds) {
      if (measured) {
        EXPECT_TRUE(PeerClosed(fd));
      }
      CloseFd(fd);
    }
  };
  round(false);
  // Gives the fake cameras time to close their ends from the first round, which would otherwise
  // inflate the baseline.
  std::this_thread::sleep_for(100ms);
  const int before = CountOpenFds();
  const std::string beforeList = openFds();
  round(true);
  // The fake cameras close their ends once they see the relay's go.
  for (auto end = Clock::now() + 3s; CountOpenFds() != before && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(CountOpenFds(), before) << "before: " << beforeList << "\nafter: " << openFds();
}

}  // namespace
}  // namespace vistrel::relay
