// The HTTP client the ONVIF client rides on, against a loopback server.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.hpp"
#include "core/version.hpp"
#include "net/http_server.hpp"

namespace vistrel::net {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, target, body;
  Headers headers;
};

// The shared pointers are taken by value, so the lock and the record stay alive for as long as the
// coroutine does.
asio::awaitable<void> answer(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::vector<Seen>> seen, Request& r,
                             ResponseWriter& w) {
  auto body = co_await r.ReadBody(1 << 20);
  {
    // The lock is released before the next co_await; holding it across a suspension could block
    // the server's single I/O thread.
    std::lock_guard lk(*mu);
    // A body that could not be read is recorded as empty.
    seen->push_back({r.method, r.target, body.value_or(""), r.headers});
  }
  if (r.path == "/big") {
    w.Header().Set("X-Size", "big");
    std::string chunk(64 << 10, 'b');
    // 64 chunks of 64 KiB make 4 MiB. A client that stops at its cap closes the connection, the
    // write fails and the handler ends.
    for (int i = 0; i < 64; ++i) {
      auto wr = co_await w.Write(chunk);
      if (!wr) co_return;
    }
    co_return;
  }
  if (r.path == "/fat") {
    // 30 headers of 50 KiB, about 1.5 MB in all, sent with the ordinary reply below.
    for (int i = 0; i < 30; ++i) w.Header().Set("X-Fat-" + std::to_string(i), std::string(50 << 10, 'f'));
  }
  w.Header().Set("X-Echo", std::string(r.Header("X-Test")));
  co_await w.Reply(r.path == "/missing" ? 404 : 200, "text/plain", "hello " + r.method);
}

// Drops the result of Serve() so the task group can run it. The server is a bare pointer and must
// outlive the task.
asio::awaitable<void> serve(Server* s) {
  co_await s->Serve();
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    // Port 0 lets the system pick a free one, so the real address is known after Listen() and
    // base_ is built from that.
    o.addr = "127.0.0.1:0";
    // The handler gets copies of the shared pointers and so does not depend on the fixture itself.
    auto mu = mu_;
    auto seen = seen_;
    o.handler = [mu, seen](Request& r, ResponseWriter& w) { return answer(mu, seen, r, w); };
    srv_ = std::make_unique<Server>(io_.Executor(), o);
    ASSERT_TRUE(srv_->Listen());
    tasks_.Spawn(io_.Executor(), serve(srv_.get()), "server");
    base_ = "http://" + srv_->Addr();
  }
  // Shutdown lets Serve() return, and Wait() then makes sure the task has finished before the
  // server it points to is destroyed.
  void TearDown() override {
    (void)srv_->Shutdown(2s);
    tasks_.Wait();
  }
  // Returns a copy taken under the lock, so a test can read it while the server runs.
  std::vector<Seen> seen() {
    std::lock_guard lk(*mu_);
    return *seen_;
  }

  core::IoThreads io_{1};
  core::TaskGroup tasks_;
  std::unique_ptr<Server> srv_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Seen>> seen_ = std::make_shared<std::vector<Seen>>();
  std::string base_;
};

TEST_F(HTTPClientTest, SendsTheRequestAndReadsTheAnswer) {
  HTTPClient c;
  HTTPRequest req;
  req.method = "POST";
  req.url = base_ + "/soap?x=1";
  req.headers.Set("Content-Type", "application/soap+xml");
  req.headers.Set("X-Test", "yes");
  // The value tries to start a second header line. Below, neither Injected nor X-Evil may arrive:
  // the header is dropped whole, not cleaned up.
  req.headers.Set("X-Evil", "a\r\nInjected: 1");
  req.body = std::string(5000, 'q');
  // A null context is accepted and means the call cannot be cancelled from outside.
  auto r = c.DoBlocking(nullptr, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello POST");
  EXPECT_EQ(r->headers.Get("x-echo"), "yes");
  EXPECT_FALSE(r->truncated);
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/soap?x=1");
  EXPECT_EQ(s[0].body, req.body);
  EXPECT_EQ(s[0].headers.Get("User-Agent"), "vistrel-relay/" + std::string(core::Version()));
  EXPECT_EQ(s[0].headers.Get("Content-Type"), "application/soap+xml");
  EXPECT_FALSE(s[0].headers.Has("Injected"));
  EXPECT_FALSE(s[0].headers.Has("X-Evil"));
  EXPECT_FALSE(s[0].headers.Has("Expect"));

  req.method = "GET";
  req.url = base_ + "/missing";
  auto missing = c.DoBlocking(nullptr, req);
  // An HTTP error status is still a successful call; errors are kept for requests that got no
  // usable answer.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HTTPClientTest, ReadsNoMoreThanTheCap) {
  HTTPClient c;
  HTTPRequest req;
  req.url = base_ + "/big";
  // Reaching the cap is not an error: the first 100000 of 4194304 bytes are returned and marked as
  // truncated.
  req.maxResponseBytes = 100000;
  auto r = c.DoBlocking(nullptr, req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->headers.Get("X-Size"), "big");

  // A body that exactly fills the cap must not be marked as cut.
  req.maxResponseBytes = 4 << 20;  // exactly the whole body
  auto whole = c.DoBlocking(nullptr, req);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), size_t(4 << 20));
  EXPECT_FALSE(whole->truncated);

  req.url = base_ + "/fat";
  auto fat = c.DoBlocking(nullptr, req);
  ASSERT_FALSE(fat);
  EXPECT_TRUE(fat.error().Text().starts_with("Get \"" + req.url + "\": ")) << "header bytes are capped";
}

TEST_F(HTTPClientTest, ErrorsNameTheRequestWithoutCredentials) {
  HTTPClient c;
  // The method is written with just its first letter in upper case, and user and password become
  // ***. The file and gopher addresses must fail as well.
  struct Case {
    std::string method, url, prefix;
  } cases[] = {
      {"POST", "file:///etc/passwd", "Post \"file:///etc/passwd\": "},
      {"GET", "gopher://127.0.0.1:1/", "Get \"gopher://127.0.0.1:1/\": "},
      {"POST", "http://user:pw@127.0.0.1:1/x", "Post \"http://***@127.0.0.1:1/x\": "},
  };
  for (const auto& k : cases) {
    HTTPRequest req;
    req.method = k.method;
    req.url = k.url;
    auto r = c.DoBlocking(nullptr, req);
    ASSERT_FALSE(r) << k.url;
    EXPECT_TRUE(r.error().Text().starts_with(k.prefix)) << r.error().Text();
    // Holds for all three cases, since "passwd" does not contain "pw".
    EXPECT_EQ(r.error().Text().find("pw"), std::string::npos);
  }
  // Already cancelled: nothing is sent.
  auto [ctx, cancel] = core::NewCancelable();
  cancel();
  HTTPRequest req;
  req.url = base_ + "/x";
  auto r = c.DoBlocking(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrCanceled));
  EXPECT_EQ(r.error().Text(), "Get \"" + base_ + "/x\": context canceled");
  // A cancelled context is noticed before a connection is used, so the server has recorded
  // nothing.
  EXPECT_TRUE(seen().empty());
}

TEST_F(HTTPClientTest, DoRunsOffTheCallersThread) {
  HTTPClient c;
  HTTPRequest req;
  req.url = base_ + "/async";
  asio::io_context io;
  // The coroutine is awaited on a context run by this thread alone, and the answer has to come
  // back to it for run() to end.
  auto f = asio::co_spawn(io, c.Do(core::Context::Background(), req), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello GET");
}

}  // namespace
}  // namespace vistrel::net
