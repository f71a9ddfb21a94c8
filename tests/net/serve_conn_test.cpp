/*
 * Exercises ServeConn on a single connection, with no listener involved. OneConn gives one end of
 * a socket pair to the serving coroutine and the other to a raw client, and turns the coroutine's
 * completion into a future. Tests can thus watch two separate things: the stream closing as the
 * client sees it, and the serving itself coming to an end. They do so for a client that closes,
 * for the lifetime, read and idle limits, and for a canceled context.
 */
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/tasks.hpp"
#include "net/fixture.hpp"
#include "net/http_server.hpp"
#include "net/raw_client.hpp"

namespace vistrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::RawConn;

// One connection served over one end of a socket pair; the test talks on
// the other end.
class OneConn {
 public:
  explicit OneConn(ConnOptions opts) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    boost::asio::local::stream_protocol::socket s(io_.Io());
    // The socket owns fds[0] from here on, and the RawConn below owns and closes fds[1].
    s.assign(boost::asio::local::stream_protocol(), fds[0]);
    client_ = std::make_unique<RawConn>(fds[1], true);
    if (!opts.log) opts.log = logs.Logger();
    auto done = std::make_shared<std::promise<void>>();
    done_ = done->get_future();
    // The name given to the stream is what handlers see as remoteAddress, hence "remote=viewer" in
    // the first test. The completion handler drops the exception, so Ended tells that serving
    // stopped but not how.
    boost::asio::co_spawn(io_.Executor(), ServeConn(MakeUnixStream(std::move(s), "viewer"), std::move(opts)),
                          [done](std::exception_ptr) { done->set_value(); });
  }
  ~OneConn() {
    // The client's end has to close first: that end of stream is what lets ServeConn finish, so
    // the wait below is normally short. It also keeps the I/O threads running until then.
    client_.reset();
    done_.wait_for(5s);
  }
  RawConn& Client() { return *client_; }
  // Waiting does not use up the future, so a test can ask more than once.
  bool Ended(std::chrono::milliseconds wait) { return done_.wait_for(wait) == std::future_status::ready; }

  testing::LogLines logs;

 private:
  core::IoThreads io_{2};
  std::unique_ptr<RawConn> client_;
  std::future<void> done_;
};

TEST(ServeConn, ServesRequestsWithTheGivenContext) {
  ConnOptions o;
  o.handler = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string out = r.path + " origin=" + r.context.origin + " inner=" + std::to_string(r.context.innerTLS) +
                      " remote=" + r.remoteAddress + " deadline=" + std::to_string(r.ctx->Deadline().has_value());
    co_await w.Reply(200, "text/plain", out);
  };
  o.base.origin = "tunnel";
  o.base.innerTLS = true;
  // A lifetime gives the request's context a deadline, which the handler reports as deadline=1.
  o.limits.lifetime = 5s;
  OneConn c(o);

  ASSERT_TRUE(c.Client().Send(Get("/api/healthz")));
  auto r = c.Client().Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/api/healthz origin=tunnel inner=1 remote=viewer deadline=1");
  // A second request on the same connection shows that it is kept open between answers.
  ASSERT_TRUE(c.Client().Send(Get("/second")));
  r = c.Client().Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.substr(0, 7), "/second");

  // The client closing ends the serving.
  EXPECT_FALSE(c.Ended(50ms));
  // Closes just the sending half. The server reads end of stream, while the client's descriptor
  // stays open until OneConn is destroyed.
  c.Client().CloseWrite();
  EXPECT_TRUE(c.Ended(2s));
}

TEST(ServeConn, LifetimeClosesTheStreamAndEndsRequests) {
  std::promise<std::string> why;
  auto whyF = why.get_future();
  ConnOptions o;
  o.handler = [&why](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Write("streaming");
    co_await w.Flush();
    // The 5 s here is far above the 300 ms lifetime, so the context's end is what wakes the
    // handler, and its error gives the reason.
    co_await testing::WaitDone(r.ctx, std::chrono::seconds(5));
    why.set_value(r.ctx->Err() ? r.ctx->Err()->Text() : "");
  };
  o.limits.lifetime = 300ms;
  OneConn c(o);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Client().Send(Get("/live")));
  ASSERT_EQ(whyF.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(whyF.get(), "context deadline exceeded");
  EXPECT_TRUE(c.Client().WaitClosed(2s));
  EXPECT_TRUE(c.Ended(2s));
  auto took = std::chrono::steady_clock::now() - start;
  // The clock starts after the connection was set up, when part of the 300 ms may be gone, so the
  // lower bound is 250 ms. The upper bound rules out the handler's own 5 s wait.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
}

TEST(ServeConn, ReadAndIdleLimits) {
  ConnOptions o;
  o.handler = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = co_await r.ReadBody(1000);
    co_await w.Reply(body ? 200 : 400, "text/plain", body ? *body : body.error().Text());
  };
  o.limits.readTimeout = 300ms;
  o.limits.idleTimeout = 300ms;
  {
    // A body that stops half-way: the read limit ends the request.
    OneConn c(o);
    // Three of the ten announced bytes are sent and the client stays open, so the handler is left
    // waiting for seven more until the read limit.
    ASSERT_TRUE(c.Client().Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Client().WaitClosed(2s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(c.Ended(2s));
  }
  {
    // After an answer, silence longer than the idle limit ends the serving.
    OneConn c(o);
    ASSERT_TRUE(c.Client().Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
    auto r = c.Client().Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    // The body was complete and the client neither sends nor closes, so the idle limit of 300 ms
    // is what ends this one.
    EXPECT_TRUE(c.Ended(2s));
  }
}

TEST(ServeConn, EndsWithItsContext) {
  auto [ctx, cancel] = core::NewCancelable();
  ConnOptions o;
  o.handler = [](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Reply(200, "text/plain", "x"); };
  o.ctx = ctx;
  OneConn c(o);
  ASSERT_TRUE(c.Client().Send(Get("/")));
  ASSERT_TRUE(c.Client().Read());
  // Still being served after an answer, which ties the end that follows to the cancel.
  EXPECT_FALSE(c.Ended(50ms));
  cancel();
  EXPECT_TRUE(c.Ended(2s));
}

}  // namespace
}  // namespace vistrel::net
