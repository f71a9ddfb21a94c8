/*
 * Checks stream wrappers against each other: TLS over TCP, TLS inside TLS, a stream with bytes put
 * in front, and a closer used from another thread. Streams are built by wrapping, with the
 * transport innermost, and both ends of a connection run as coroutines on one io_context driven by
 * runIt. The helpers take plain pointers, so the streams must outlive the run. Since the ends
 * share one thread, their handshakes and transfers have to be started together, or one would wait
 * for a peer that never runs.
 */
#include "net/tls_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/tasks.hpp"
#include "fixtures/memory_stream.hpp"
#include "fixtures/tcp_pair.hpp"
#include "fixtures/test_tls.hpp"

namespace vistrel::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::MakeTestCert;
using testing::TCPPair;
using testing::TestCert;
// Operations hand back their error code as a value instead of throwing, so the tests can compare
// failures.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Runs the coroutine on a loop of its own until it ends.
template <class T>
T runIt(asio::io_context& io, asio::awaitable<T> a) {
  // Stays empty until the coroutine completes, which is how a timeout is told from a result.
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    // Thrown inside the completion handler, the exception leaves run_for and so reaches runIt's
    // caller.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run_for(std::chrono::seconds(20));
  // A context that has run out of work stays stopped. Without the restart, the next runIt on the
  // same context would return at once with no result.
  io.restart();
  if (!out) throw std::runtime_error("the test's coroutine did not end");
  return std::move(*out);
}

asio::awaitable<ErrorCode> handshake(Stream* s) {
  // AsyncHandshake takes a callback; async_initiate turns that into something a coroutine can
  // await, with the error code as the only tuple element.
  auto op =
      asio::async_initiate<decltype(kAwait), void(ErrorCode)>([s](auto h) { s->AsyncHandshake(std::move(h)); }, kAwait);
  auto [ec] = co_await std::move(op);
  co_return ec;
}

// Writes `out` and reads as many bytes back, at once.
asio::awaitable<std::string> swap(AnyStream* s, std::string out) {
  // The read ends only when this buffer is full, so both ends must send the same number of bytes.
  std::string in(out.size(), '\0');
  // The pointers are parameters and not captures: parameters are kept in the coroutine's frame,
  // while captures would stay in the lambda object.
  auto w = [](AnyStream* s, std::string* out) -> asio::awaitable<ErrorCode> {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(*out), kAwait);
    co_return ec;
  };
  auto r = [](AnyStream* s, std::string* in) -> asio::awaitable<ErrorCode> {
    auto [ec, n] = co_await asio::async_read(*s, asio::buffer(*in), kAwait);
    co_return ec;
  };
  // Runs both directions at once. If each end wrote everything before reading, large transfers
  // could fill the buffers and stall both. Errors come back as values here, so a failure on one
  // side does not cancel the other.
  auto both = w(s, &out) && r(s, &in);
  auto [we, re] = co_await std::move(both);
  if (we || re) co_return "error: " + (we ? we : re).message();
  co_return in;
}

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes; i >> 9 adds one more every 512. With seed 'r', index 0 is
  // 'r' and index 512 is 's', so blocks that were moved or repeated do not match.
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + (i >> 9));
  return s;
}

// The subject CN of the certificate a client was shown, per thread.
thread_local std::string seenCN;
int recordCN(int, X509_STORE_CTX* store) {
  // Depth 0 is the peer's own certificate; higher depths are its issuers.
  if (X509_STORE_CTX_get_error_depth(store) == 0) {
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(X509_STORE_CTX_get_current_cert(store)), NID_commonName, cn,
                              sizeof cn);
    seenCN = cn;
  }
  // Accepts the certificate whatever the library's own checks found, as this client only records
  // what it was shown.
  return 1;
}
TLSContext recordingClient() {
  auto ctx = NewClientTLS(false);
  EXPECT_TRUE(ctx);
  SSL_CTX_set_verify((*ctx)->native_handle(), SSL_VERIFY_PEER, recordCN);
  return *ctx;
}

// The tunnel's shape: the relay is the TLS client of the rendezvous and the
// TLS server of the viewer inside that connection; the viewer the reverse.
TEST(TLSOver, TLSInsideTLSCarriesBytesBothWaysWithTheCertificateChosenPerHandshake) {
  TestCert rendezvous = MakeTestCert("rendezvous.test");
  TestCert first = MakeTestCert("first.test");
  TestCert second = MakeTestCert("second.test");
  // Counts the inner handshakes: the first gets first.server and the second second.server, in the
  // order of the names in the loop below.
  std::atomic<int> chosen{0};
  std::vector<std::string> names;
  CertificateChooser choose = [&](std::string_view name) {
    names.emplace_back(name);
    return chosen++ == 0 ? first.server : second.server;
  };
  auto trustRendezvous = NewClientTLS(true, rendezvous.certPEM);
  ASSERT_TRUE(trustRendezvous);

  asio::io_context io;
  for (const char* want : {"first.test", "second.test"}) {
    auto [relaySock, viewerSock] = TCPPair(io.get_executor());
    // Read from the inside out: TCP, then the client side towards the rendezvous, then the server
    // side towards the viewer, which picks its certificate through `choose`.
    AnyStream relay = MakeTLSServerOver(
        MakeTLSClientOver(MakeTCPStream(std::move(relaySock)), *trustRendezvous, "rendezvous.test"), choose);
    AnyStream viewer = MakeTLSClientOver(
        MakeTLSServerOver(MakeTCPStream(std::move(viewerSock)), [&](std::string_view) { return rendezvous.server; }),
        recordingClient(), "relay.inner");
    auto run = [](AnyStream* relay, AnyStream* viewer) -> asio::awaitable<std::pair<std::string, std::string>> {
      // Each runs the handshake of the connection beneath first.
      auto outer = handshake(&relay->Get()) && handshake(&viewer->Get());
      auto [e1, e2] = co_await std::move(outer);
      if (e1 || e2) co_return std::pair{"handshake: " + (e1 ? e1 : e2).message(), std::string()};
      // The seeds differ, so an end that got its own bytes back would fail. 300000 bytes also need
      // many TLS records, each of which carries at most 16384.
      auto moved = swap(relay, pattern(300000, 'r')) && swap(viewer, pattern(300000, 'v'));
      auto [r, v] = co_await std::move(moved);
      co_return std::pair{r, v};
    };
    // Otherwise the name from the previous round could stand in for a callback that never ran.
    seenCN.clear();
    auto [atRelay, atViewer] = runIt(io, run(&relay, &viewer));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes; the first 80 are
    // enough to show an error text from `run`.
    EXPECT_TRUE(atRelay == pattern(300000, 'v')) << atRelay.substr(0, 80);
    EXPECT_TRUE(atViewer == pattern(300000, 'r')) << atViewer.substr(0, 80);
    EXPECT_EQ(seenCN, want);
    EXPECT_TRUE(relay.Get().IsTLS());
    EXPECT_EQ(relay.Get().ServerName(), "relay.inner");
  }
  EXPECT_EQ(chosen.load(), 2);
  // The chooser runs once per handshake and is given the name the inner client asked for, not the
  // rendezvous name.
  EXPECT_EQ(names, (std::vector<std::string>{"relay.inner", "relay.inner"}));
}

TEST(TLSOver, HandshakeOutcomes) {
  TestCert cert = MakeTestCert("a.test");
  // `ok` is the outcome the client must see. In the IP address case the chooser returns a
  // certificate only for an empty name, so success proves that no name was sent. A chooser that
  // returns nothing or throws must fail the handshake without its exception reaching the loop.
  struct Case {
    const char* name;
    bool verify;
    std::string serverName;
    CertificateChooser choose;
    bool ok;
  } cases[] = {
      {"trusted and named", true, "a.test", [&](std::string_view) { return cert.server; }, true},
      {"trusted, another name", true, "b.test", [&](std::string_view) { return cert.server; }, false},
      {"not verified", false, "anything", [&](std::string_view) { return cert.server; }, true},
      {"an IP address is not sent as a name", false, "127.0.0.1",
       [&](std::string_view n) { return n.empty() ? cert.server : nullptr; }, true},
      {"no certificate chosen", false, "a.test", [](std::string_view) { return TLSContext(); }, false},
      {"the chooser throws", false, "a.test", [](std::string_view) -> TLSContext { throw std::runtime_error("no"); },
       false},
  };
  asio::io_context io;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClientTLS(c.verify, cert.certPEM);
    ASSERT_TRUE(client);
    auto [a, b] = TCPPair(io.get_executor());
    AnyStream server = MakeTLSServerOver(MakeTCPStream(std::move(a)), c.choose);
    AnyStream cli = MakeTLSClientOver(MakeTCPStream(std::move(b)), *client, c.serverName);
    auto run = [](AnyStream* s, AnyStream* c) -> asio::awaitable<std::pair<bool, bool>> {
      auto both = handshake(&s->Get()) && handshake(&c->Get());
      auto [se, ce] = co_await std::move(both);
      co_return std::pair{!se, !ce};
    };
    auto [serverOK, clientOK] = runIt(io, run(&server, &cli));
    EXPECT_EQ(clientOK, c.ok);
    // When the client is meant to fail, the server's own result is not checked.
    if (c.ok) {
      EXPECT_TRUE(serverOK);
    }
  }
}

TEST(TLSOver, HandshakeAgainIsANoOp) {
  TestCert cert = MakeTestCert("a.test");
  asio::io_context io;
  auto [a, b] = TCPPair(io.get_executor());
  AnyStream server = MakeTLSServerOver(MakeTCPStream(std::move(a)), [&](std::string_view) { return cert.server; });
  AnyStream cli = MakeTLSClientOver(MakeTCPStream(std::move(b)), *NewClientTLS(false), "a.test");
  auto run = [](AnyStream* s, AnyStream* c) -> asio::awaitable<std::pair<std::string, std::string>> {
    auto both = handshake(&s->Get()) && handshake(&c->Get());
    auto [se, ce] = co_await std::move(both);
    if (se || ce) co_return std::pair{std::string("handshake failed"), std::string()};
    // The HTTP layer asks again for streams the tunnel has already set up.
    if (auto again = co_await handshake(&s->Get())) co_return std::pair{"again: " + again.message(), std::string()};
    // The repeated handshake was asked for on the server side alone, so a real one would have
    // waited for a client that takes no part. Moving data afterwards shows that the session is
    // still intact.
    auto moved = swap(s, "ping") && swap(c, "pong");
    auto [atS, atC] = co_await std::move(moved);
    co_return std::pair{atS, atC};
  };
  auto [atServer, atClient] = runIt(io, run(&server, &cli));
  // The results cross over: each end reports what the other one sent.
  EXPECT_EQ(atServer, "pong");
  EXPECT_EQ(atClient, "ping");
}

TEST(PrefixedStream, ReadsTheBytesReadAheadFirst) {
  asio::io_context io;
  auto [inner, st] = testing::MemoryStream::Make(io.get_executor(), {"world", "!"});
  AnyStream s = MakePrefixedStream(std::move(inner), "hello ");
  auto readAll = [](AnyStream* s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> reads;
    // Smaller than the prefix, so one prefix takes several reads. "hello " comes out as "hell" and
    // "o ", and the second read is left short instead of being filled up from the stream beneath.
    char buf[4];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kAwait);
      // Bytes are kept before the error is looked at, so data that arrives together with the end
      // of the stream is not lost.
      if (n > 0) reads.emplace_back(buf, n);
      if (ec) break;
    }
    co_return reads;
  };
  auto reads = runIt(io, readAll(&s));
  EXPECT_EQ(reads, (std::vector<std::string>{"hell", "o ", "worl", "d", "!"}));

  // Nothing read ahead: the stream itself, with its direct socket path.
  auto [a, b] = TCPPair(io.get_executor());
  AnyStream plain = MakePrefixedStream(MakeTCPStream(std::move(a)), "");
  EXPECT_NE(plain.Get().TCPSocket(), nullptr);
  AnyStream prefixed = MakePrefixedStream(MakeTCPStream(std::move(b)), "x");
  // A caller reading straight from the socket would miss the "x", so a stream with a prefix must
  // not offer one.
  EXPECT_EQ(prefixed.Get().TCPSocket(), nullptr);
}

TEST(CloserOf, ClosesFromAnotherThreadAndOutlivesTheStream) {
  // The stream works on these threads while the test calls the closer from its own.
  core::IoThreads threads(2);
  auto strand = asio::make_strand(threads.Executor());
  auto [a, b] = TCPPair(strand);
  // Held by pointer so that the test can choose when the stream is destroyed.
  auto s = std::make_unique<AnyStream>(MakeTCPStream(std::move(a)));
  auto close = CloserOf(*s);
  std::promise<ErrorCode> readEnded;
  auto read = [](AnyStream* s, std::promise<ErrorCode>* p) -> asio::awaitable<void> {
    char buf[16];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), kAwait);
    p->set_value(ec);
  };
  asio::co_spawn(strand, read(s.get(), &readEnded), asio::detached);
  auto ended = readEnded.get_future();
  // The peer sends nothing, so a timeout here shows that the read is still pending and that the
  // close is what ends it.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  close();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  // Once the stream is gone a closer does nothing.
  std::promise<void> gone;
  // Destroyed on the strand, where it cannot overlap with the stream's other work; the promise
  // makes the test wait until it is gone.
  asio::post(strand, [&] {
    s.reset();
    gone.set_value();
  });
  gone.get_future().wait();
  close();
  close();
}

}  // namespace
}  // namespace vistrel::net
