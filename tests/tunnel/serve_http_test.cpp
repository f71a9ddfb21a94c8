/*
 * Runs ServeHTTP over one loopback connection and checks, from a blocking client's end, what a
 * handler learns about its stream, how a lifetime limit ends a busy connection, and how oversized
 * headers and a failed TLS handshake are reported. Served joins the two ends: it wraps the server
 * side in TLS when asked, spawns the coroutine and hands its run time to the test through a
 * promise. A test drives the viewer first and then calls Ended, which waits for that promise.
 */
#include "tunnel/serve_http.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/tasks.hpp"
#include "fixtures/tcp_pair.hpp"
#include "fixtures/test_tls.hpp"
#include "net/tls_stream.hpp"
#include "support/log_capture.hpp"
#include "tunnel/peer.hpp"

namespace vistrel::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Peer;

// One stream served on a strand of two threads; the viewer is a blocking
// client driven by the test.
class Served {
 public:
  // With tls set, the server side waits for a client handshake, so the test has to call
  // viewer->StartTLS before it sends requests.
  Served(bool tls, net::Handler h, ServeLimits limits, std::shared_ptr<const scope::Scope> scope = nullptr)
      : strand_(asio::make_strand(io_.Executor())), cert_(testing::MakeTestCert("relay.test")) {
    auto [s, p] = testing::TCPPair(strand_);
    net::AnyStream stream = net::MakeTCPStream(std::move(s));
    if (tls) stream = net::MakeTLSServerOver(std::move(stream), [this](std::string_view) { return cert_.server; });
    viewer.emplace(std::move(p));
    // Set before the spawn, because the completion handler reads it on an io thread.
    started_ = Clock::now();
    asio::co_spawn(strand_, ServeHTTP(std::move(stream), std::move(h), limits, tls, std::move(scope), logs.Logger()),
                   [this](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     done_.set_value(Clock::now() - started_);
                   });
    // The coroutine may already have finished here; the promise keeps its value for a future taken
    // later.
    ended_ = done_.get_future();
  }
  ~Served() {
    // The completion handler and the certificate callback use this object, so give the coroutine
    // time to finish before the members go. After Ended has taken the result the future is no
    // longer valid and must not be waited on.
    if (ended_.valid()) ended_.wait_for(10s);
  }

  // A timeout leaves the future usable, so a later call can still succeed; a result can be taken
  // once, because get() empties the future.
  std::optional<Clock::duration> Ended(std::chrono::milliseconds wait = 5s) {
    if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

  testing::LogCapture logs;
  std::optional<Peer> viewer;

 private:
  core::IoThreads io_{2};
  asio::strand<asio::any_io_executor> strand_;
  testing::TestCert cert_;
  Clock::time_point started_;
  std::promise<Clock::duration> done_;
  std::future<Clock::duration> ended_;
};

// Puts what the handler sees into the body. A null scope prints "all", while a scope prints each
// host with a comma after it, so one camera gives "hosts=cam:554,".
net::Handler describe() {
  return [](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
    const auto* s = static_cast<const scope::Scope*>(r.context.scope.get());
    std::string hosts = s == nullptr ? "all" : "";
    for (const auto& h : scope::HostsOf(s)) hosts += h + ",";
    co_await w.Reply(200, "text/plain",
                     r.context.origin + " innerTLS=" + std::to_string(InnerTLS(r.context)) + " hosts=" + hosts);
  };
}

// The blank line follows extra directly, so extra must be whole header lines, each with its own
// CRLF.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: relay\r\n" + std::string(extra) + "\r\n";
}

TEST(ServeHTTP, RequestsCarryTheStreamsNegotiation) {
  auto site = std::make_shared<scope::Scope>();
  site->Add("cam:554", "");
  struct Case {
    const char* name;
    bool tls;
    std::shared_ptr<const scope::Scope> scope;
    std::string body;
  } cases[] = {
      {"inner TLS, site token", true, site, "tunnel innerTLS=1 hosts=cam:554,"},
      {"inner TLS, master token", true, nullptr, "tunnel innerTLS=1 hosts=all"},
      {"plain text", false, nullptr, "tunnel innerTLS=0 hosts=all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.tls, describe(), kAPILimits, c.scope);
    if (c.tls) ASSERT_TRUE(s.viewer->StartTLS(*net::NewClientTLS(false)));
    // Both requests go out in one write. The second asks for the connection to close, which lets
    // Read finish at the end of the stream instead of at its time limit.
    ASSERT_TRUE(s.viewer->Send(get("/a") + get("/b", "Connection: close\r\n")));
    std::string out = s.viewer->Read();
    s.viewer->Close();
    EXPECT_EQ(out.find("HTTP/1.1 200 OK"), 0u) << out;
    size_t first = out.find(c.body);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from first + 1 skips the first body, so a match means the second request on the
    // stream saw the same context.
    EXPECT_NE(out.find(c.body, first + 1), std::string::npos) << "the second request: " << out;
    EXPECT_TRUE(s.Ended());
  }
}

TEST(ServeHTTP, TheLifetimeEndsABusyStream) {
  // Plain text: the peer writes and reads from two threads at once.
  Served s(false, describe(), {.lifetime = 400ms, .readIdle = 5s, .write = 5s});
  auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop && s.viewer->Send(get("/busy"))) std::this_thread::sleep_for(30ms);
  });
  // Requests 30 ms apart stay far below the 5 s idle limit, which leaves the 400 ms lifetime to
  // end the stream.
  std::string out = s.viewer->Read();
  auto took = Clock::now() - start;
  stop = true;
  busy.join();
  EXPECT_NE(out.find("200 OK"), std::string::npos);
  EXPECT_NE(s.viewer->LastEnd(), Peer::End::Timeout);
  // The test's clock starts after the server's, so the measured time may fall a little short of
  // 400 ms.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(s.Ended());
}

TEST(ServeHTTP, HeaderLimitAndServerMessagesAtWarning) {
  {
    Served s(false, describe(), kAPILimits);
    std::string big = "X-Big: " + std::string(24 << 10, 'a') + "\r\n";
    ASSERT_TRUE(s.viewer->Send(get("/", big)));
    std::string out = s.viewer->Read();
    s.viewer->Close();
    EXPECT_EQ(out.find("HTTP/1.1 431"), 0u) << out.substr(0, 100);
  }
  {
    Served s(true, describe(), kAPILimits);
    // StartTLS was not called, so the peer sends these bytes in the clear and the server's
    // handshake fails on them.
    ASSERT_TRUE(s.viewer->Send("this is not a TLS client hello\r\n\r\n"));
    EXPECT_TRUE(s.viewer->Ended());
    EXPECT_TRUE(s.Ended());
    EXPECT_TRUE(s.logs.Has("level=WARN msg=\"http: TLS handshake error\"")) << ::testing::PrintToString(s.logs.Lines());
  }
}

}  // namespace
}  // namespace vistrel::tunnel
