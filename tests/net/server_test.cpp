/*
 * Exercises the HTTP server over real loopback connections and judges it by the bytes and closes a
 * client sees. A typical test puts a handler and limits into ServerOptions, starts a TestServer
 * with them, and talks to it through RawConn when the life of the connection matters, or RoundTrip
 * when one answer is enough. Handlers run on the server's side while the test body runs on its own
 * thread, so the two meet through promises, atomics and short sleeps. Time checks leave slack on
 * both sides of the configured limit.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "net/fixture.hpp"
#include "net/http.hpp"
#include "net/raw_client.hpp"

namespace vistrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Get;
using testing::RawConn;
using testing::RoundTrip;
using testing::TestServer;

using testing::SleepFor;
using testing::WaitDone;

// Content-Length is taken from the body, so the two cannot disagree: "hello" declares 5. `extra`
// must consist of whole header lines, each with its own CRLF, because the blank line that ends the
// header follows it directly.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Echoes the body's size, reading at most 100 bytes.
Handler bodyEcho() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // The limit is inclusive: the test below gets 200 for 100 bytes and 413 for 101.
    auto body = co_await r.ReadBody(100);
    if (!body) {
      // Only the size error becomes 413. Other read failures answer 400 with the error's text, so
      // a failing test shows which kind it met.
      if (body.error().Is(ErrBodyTooLarge)) {
        co_await w.Reply(413, "text/plain", "too large");
      } else {
        co_await w.Reply(400, "text/plain", body.error().Text());
      }
      co_return;
    }
    // Sends the length and the bytes, so a test sees both a short read and damaged content.
    co_await w.Reply(200, "text/plain", "got " + std::to_string(body->size()) + ":" + *body);
  };
}

TEST(Body, ReadWithinTheRouteLimit) {
  Router router;
  router.Handle("POST", "/echo", bodyEcho());
  router.Handle("POST", "/ignore", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Reply(200, "text/plain", "ignored");
  });
  ServerOptions o;
  o.handler = router.AsHandler();
  // Two limits are at work here: the 100 bytes the handler is willing to read, and these 1000
  // bytes the server may discard when a handler leaves its body unread.
  o.limits.drainLimit = 1000;
  TestServer srv(o);

  // Within the limit, twice on one connection.
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(post("/echo", "hello")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 5:hello");
  // Exactly at the limit. Sending it on the same connection also shows that the first body was
  // consumed to its last byte.
  ASSERT_TRUE(c.Send(post("/echo", std::string(100, 'x'))));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->Header("Connection"), "close");

  // A declared length over the limit: the handler answers 413, nothing is
  // read, and the connection closes after the answer.
  RawConn big(srv.Port());
  ASSERT_TRUE(big.Send(post("/echo", std::string(101, 'x'))));
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(big.WaitClosed(2s));

  // A chunked body over the limit is cut the same way.
  RawConn chunked(srv.Port());
  // Hex 40 is 64 bytes. The first chunk fits and the second brings the total to 128, so the limit
  // has to be counted across chunks, with no declared length to refuse up front.
  ASSERT_TRUE(
      chunked.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "40\r\n" +
                   std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n"));
  r = chunked.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(chunked.WaitClosed(2s));

  // A small chunked body is read whole.
  auto ok = RoundTrip(srv.Port(),
                      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "got 5:abcde");

  // An unread body within the drain limit keeps the connection usable.
  RawConn drained(srv.Port());
  // 900 bytes is below the drain limit of 1000. They have to be taken off the connection before
  // the next request is parsed, or the z bytes would be read as its request line.
  ASSERT_TRUE(drained.Send(post("/ignore", std::string(900, 'z'))));
  r = drained.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_NE(r->Header("Connection"), "close");
  ASSERT_TRUE(drained.Send(post("/echo", "next")));
  r = drained.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 4:next");

  // A longer unread body closes the connection instead.
  RawConn undrained(srv.Port());
  // 5000 bytes is over the drain limit. The answer must still arrive before the close, which is
  // why the body is checked first.
  ASSERT_TRUE(undrained.Send(post("/ignore", std::string(5000, 'z'))));
  r = undrained.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ignored");
  EXPECT_TRUE(undrained.WaitClosed(2s));
}

TEST(Body, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Router router;
  router.Handle("POST", "/echo", bodyEcho());
  ServerOptions o;
  o.handler = router.AsHandler();
  TestServer srv(o);

  RawConn c(srv.Port());
  // Only the header is sent. A server that waited for the three body bytes without first sending
  // 100 would leave both sides waiting for each other.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.Read(true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  // The body follows only after the interim answer, so the final answer proves that the handler's
  // read resumed with it.
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got 3:abc");

  // An expectation other than 100-continue is refused with 417, even though the whole body has
  // already been sent.
  auto odd = RoundTrip(srv.Port(), "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: magic\r\n\r\nabc");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 417);
}

TEST(Limits, SilentClientDoesNotHoldOthersAndIsClosed) {
  ServerOptions o;
  o.handler = [](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Reply(200, "text/plain", "hi"); };
  // The time checks below sit around this value: the other client must be served within 400ms,
  // before the timeout could have freed anything, and the two stuck connections must not be gone
  // until 400ms or later.
  o.limits.readHeaderTimeout = 500ms;
  TestServer srv(o);

  RawConn silent(srv.Port());
  RawConn partial(srv.Port());
  // The blank line that ends the header is left out, so the server has part of a request but never
  // a whole one.
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  auto start = std::chrono::steady_clock::now();
  auto r = RoundTrip(srv.Port(), Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);

  EXPECT_TRUE(silent.WaitClosed(2s));
  EXPECT_TRUE(partial.WaitClosed(2s));
  // The bound is 400ms rather than 500ms because `start` is taken after both connections were
  // opened, when part of their time may already have run.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(partial.Buffered(), "");  // closed without an answer
}

TEST(Limits, IdleKeptAliveConnectionClosesAfterIdleTime) {
  ServerOptions o;
  o.handler = [](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Reply(200, "text/plain", "hi"); };
  o.limits.idleTimeout = 200ms;
  TestServer srv(o);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.Read());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(2s));
  // The server may begin its idle period before the client has finished reading the answer, so
  // 50ms of slack is allowed below the 200ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Limits, BadRequestsAreRefusedAndClosed) {
  // Counts the requests that reach the handler, to show that refusals happen before it.
  int calls = 0;
  ServerOptions o;
  o.handler = [&calls](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    ++calls;
    co_await w.Reply(200, "text/plain", "hi");
  };
  // The cases use both sides of this limit: an 8000 byte header value gets 431, and one of 900
  // bytes, which leaves room for the other header lines, is served.
  o.limits.maxHeaderBytes = 1024;
  TestServer srv(o);

  struct Case {
    std::string name, request;
    int status;
  };
  // Only the oversized header has a status of its own; the rest are malformed and get 400.
  // HTTP/1.1 needs exactly one Host, %zz is not a hex escape, and a request with both a length and
  // chunked coding would leave the end of its body ambiguous.
  const std::vector<Case> cases = {
      {"oversized header", Get("/", "X-Big: " + std::string(8000, 'a') + "\r\n"), 431},
      {"garbage", "HELLO\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", Get("/%zz"), 400},
      {"bad header name", "GET / HTTP/1.1\r\nHost: t\r\nBad Name: x\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh connection, as the server is expected to close it after the refusal.
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(conn.WaitClosed(2s));
  }
  // Checked before the fitting request below, which does reach the handler and would raise the
  // count.
  EXPECT_EQ(calls, 0);

  // Just under the limit is still served.
  auto fits = RoundTrip(srv.Port(), Get("/", "X-Big: " + std::string(900, 'a') + "\r\n"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
}

TEST(KeepAlive, ServesManyRequestsPerConnection) {
  ServerOptions o;
  o.handler = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Answering with the path lets the test match each answer to its request.
    co_await w.Reply(200, "text/plain", r.path);
  };
  TestServer srv(o);

  // Pipelined: two requests in one write, answered in order.
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/one") + Get("/two")));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/one");
  EXPECT_EQ(b->body, "/two");
  ASSERT_TRUE(c.Send(Get("/three", "Connection: close\r\n")));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/three");
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));

  // HTTP/1.0 closes unless asked to keep the connection.
  RawConn old(srv.Port());
  // There is no Host header: HTTP/1.0 does not require one, while the same omission under HTTP/1.1
  // is refused in the test above. The status line must name the client's version.
  ASSERT_TRUE(old.Send("GET /a HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
  EXPECT_TRUE(old.WaitClosed(2s));
  RawConn kept(srv.Port());
  ASSERT_TRUE(kept.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Connection"), "keep-alive");
  // The header alone only promises to keep the connection; a second answer on it proves that it
  // was kept.
  ASSERT_TRUE(kept.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/b");
}

TEST(Response, SmallAnswersGoWholeLargeOnesStream) {
  Router router;
  // Two writes of 5 and 2 bytes. The server holds them until the handler ends, so it can send a
  // Content-Length of 7 instead of chunks.
  router.Handle("GET", "/small", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "application/json");
    co_await w.Write("{\"a\":");
    co_await w.Write("1}");
  });
  // 20 writes of 10000 bytes make 200000, one letter per write from 'a' to 't', so a lost or
  // reordered block changes the size or the end letters. With no length set, the answer has to be
  // chunked.
  router.Handle("GET", "/large", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) co_await w.Write(std::string(10000, char('a' + i)));
  });
  router.Handle("GET", "/declared", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // The same amount of data as /large, but with a length set by the handler, which must keep the
    // answer from being chunked.
    w.Header().Set("Content-Length", "200000");
    for (int i = 0; i < 20; ++i) co_await w.Write(std::string(10000, 'd'));
    // The declared 200000 bytes are used up, so even one more must fail with ErrContentLength.
    auto over = co_await w.Write("x");
    if (over || !over.error().Is(ErrContentLength)) throw std::runtime_error("no length error");
  });
  router.Handle("GET", "/short", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // Declares 100 bytes but writes 9. After the flush the promised length can no longer be
    // changed, so closing the connection is the way left to tell the client that the other 91 are
    // not coming.
    w.Header().Set("Content-Length", "100");
    co_await w.Write("only this");
    co_await w.Flush();
  });
  // A handler that neither writes nor sets a status still gets an answer: 200 with a
  // Content-Length of 0.
  router.Handle("GET", "/empty", [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  router.Handle("GET", "/nocontent", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // A 204 answer has no body, so the write after it must report ErrBodyNotAllowed.
    w.WriteHeader(204);
    auto r = co_await w.Write("x");
    if (r || !r.error().Is(ErrBodyNotAllowed)) throw std::runtime_error("body allowed on 204");
  });
  ServerOptions o;
  o.handler = router.AsHandler();
  TestServer srv(o);

  auto small = RoundTrip(srv.Port(), Get("/small"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Header("Content-Length"), "7");
  EXPECT_FALSE(small->chunked);
  EXPECT_EQ(small->body, "{\"a\":1}");
  EXPECT_FALSE(small->Header("Date").empty());

  auto large = RoundTrip(srv.Port(), Get("/large"));
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->chunked);
  // Asserted rather than expected, because the index 199999 below would be out of range in a
  // shorter body.
  ASSERT_EQ(large->body.size(), 200000u);
  EXPECT_EQ(large->body[0], 'a');
  EXPECT_EQ(large->body[199999], 't');

  auto declared = RoundTrip(srv.Port(), Get("/declared"));
  ASSERT_TRUE(declared);
  EXPECT_FALSE(declared->chunked);
  EXPECT_EQ(declared->body, std::string(200000, 'd'));

  // Fewer bytes than declared: the client must not wait for the rest.
  RawConn shortConn(srv.Port());
  // Read as raw bytes, since a complete answer never arrives.
  ASSERT_TRUE(shortConn.Send(Get("/short")));
  EXPECT_TRUE(shortConn.WaitClosed(2s));
  EXPECT_NE(shortConn.Buffered().find("only this"), std::string::npos);

  auto empty = RoundTrip(srv.Port(), Get("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->Header("Content-Length"), "0");

  RawConn nc(srv.Port());
  // Both requests go out together. Body bytes wrongly sent with the 204 would stand in front of
  // the second answer and spoil it.
  ASSERT_TRUE(nc.Send(Get("/nocontent") + Get("/empty")));
  auto r204 = nc.Read();
  ASSERT_TRUE(r204);
  EXPECT_EQ(r204->status, 204);
  EXPECT_FALSE(r204->Has("Content-Length"));
  auto after = nc.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(Response, FlushReachesTheClientBeforeTheHandlerEnds) {
  std::promise<void> clientSaw;
  // A plain future can only be moved; the shared one can be copied, so the handler that captures
  // it stays copyable.
  auto saw = clientSaw.get_future().share();
  ServerOptions o;
  o.handler = [saw](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/event-stream");
    co_await w.Write("event: hello\ndata: {}\n\n");
    // Without the flush this small answer would be held until the handler ends, as in the /small
    // case above, and the client would never see the first event in time.
    co_await w.Flush();
    // Hold the answer open until the client has the first event.
    for (int i = 0; i < 400 && saw.wait_for(0s) != std::future_status::ready; ++i) co_await SleepFor(5ms);
    // Reached when the client has signalled, or after 400 rounds of 5ms, about two seconds, so a
    // failed test does not hold the handler forever. Waiting in short awaited sleeps, not in a
    // blocking wait on the future, leaves the server's thread free for other work.
    co_await w.Write("event: bye\ndata: {}\n\n");
  };
  TestServer srv(o);

  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/live")));
  // One deadline covers both loops, so the whole exchange has two seconds.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (c.Buffered().find("event: hello") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    c.Fill(100ms);
  }
  ASSERT_NE(c.Buffered().find("HTTP/1.1 200 OK"), std::string::npos);
  ASSERT_NE(c.Buffered().find("Transfer-Encoding: chunked"), std::string::npos);
  ASSERT_NE(c.Buffered().find("event: hello"), std::string::npos);
  // This holds because the handler is still waiting for clientSaw. Once that is set, the second
  // event may arrive at any moment, so the check has to come first.
  EXPECT_EQ(c.Buffered().find("event: bye"), std::string::npos);
  clientSaw.set_value();
  // Dropping what has been read makes the searches below look only at what arrives after the
  // signal.
  c.Buffered().clear();
  // A zero-length chunk ends a chunked body, so seeing it means that the answer is complete.
  while (c.Buffered().find("0\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    c.Fill(100ms);
  }
  EXPECT_NE(c.Buffered().find("event: bye"), std::string::npos);
}

TEST(Response, EscapedExceptionBecomesInternalError) {
  Router router;
  // Nothing has left the server when this throws, so the header and the 4 written bytes can be
  // dropped and replaced by a complete 500 answer.
  router.Handle("GET", "/boom", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("X-Partial", "1");
    co_await w.Write("half");
    throw std::runtime_error("nil map");
  });
  router.Handle("GET", "/late", [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    co_await w.Write("started");
    // Sends the 200 status line, after which the exception can no longer be turned into a 500.
    co_await w.Flush();
    throw std::runtime_error("too late");
  });
  ServerOptions o;
  o.handler = router.AsHandler();
  TestServer srv(o);

  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/boom")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body, "{\n  \"error\": \"internal error\"\n}\n");
  EXPECT_FALSE(r->Has("X-Partial"));
  // The connection stays usable.
  ASSERT_TRUE(c.Send(Get("/boom")));
  EXPECT_TRUE(c.Read());
  // The exception's own text must go to the log and not to the client, whose answer above holds
  // only a general message.
  std::string line = srv.logs.Find("panic serving request");
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("path=/boom"), std::string::npos) << line;
  EXPECT_NE(line.find("panic=\"nil map\""), std::string::npos) << line;

  // Once the header is out, the only honest answer is to close.
  RawConn late(srv.Port());
  ASSERT_TRUE(late.Send(Get("/late")));
  EXPECT_TRUE(late.WaitClosed(2s));
  EXPECT_NE(late.Buffered().find("started"), std::string::npos);
  // The ending chunk must be missing, so that the client can tell a cut answer from a complete
  // one.
  EXPECT_EQ(late.Buffered().find("0\r\n\r\n"), std::string::npos);
}

TEST(Context, EndsWhenTheClientGoesAway) {
  // Declared before the server and so destroyed after it, as the handler holds a reference to it.
  std::promise<bool> ended;
  auto endedF = ended.get_future();
  ServerOptions o;
  o.handler = [&ended](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    ended.set_value(co_await WaitDone(r.ctx, 3s));
  };
  TestServer srv(o);
  {
    RawConn c(srv.Port());
    ASSERT_TRUE(c.Send(Get("/wait")));
    // Gives the request time to reach the handler, so that the client leaves while the handler is
    // waiting on its context.
    std::this_thread::sleep_for(50ms);
  }
  // Asserted first, since get() would block without limit if the handler never reported.
  ASSERT_EQ(endedF.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(endedF.get());
}

TEST(Shutdown, WaitsForRequestsInProgressAndClosesIdleOnes) {
  // Atomic because the handler sets it on a server thread and the test thread reads it.
  std::atomic<bool> finished{false};
  ServerOptions o;
  o.handler = [&finished](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/slow") co_await SleepFor(300ms);
    co_await w.Reply(200, "text/plain", "done " + r.path);
    // Set after the reply, so true means that the /slow handler ran past its answer; /quick leaves
    // it false.
    finished = r.path == "/slow";
  };
  TestServer srv(o);

  RawConn idle(srv.Port());
  ASSERT_TRUE(idle.Send(Get("/quick")));
  ASSERT_TRUE(idle.Read());
  RawConn busy(srv.Port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  // By now /slow should be inside its 300ms sleep, so the shutdown meets one busy and one idle
  // connection.
  std::this_thread::sleep_for(50ms);

  auto start = std::chrono::steady_clock::now();
  // Shutdown does not return while the slow request runs, so it gets a thread of its own and the
  // test can watch the connections meanwhile.
  auto result = std::async(std::launch::async, [&] { return srv.Shutdown(3s); });
  // The idle connection goes at once; new connections are refused.
  EXPECT_TRUE(idle.WaitClosed(200ms));
  std::this_thread::sleep_for(20ms);
  // Any of three outcomes counts as refused: no connection, a failed send, or no answer within
  // 500ms.
  RawConn late(srv.Port());
  EXPECT_TRUE(!late.Ok() || !late.Send(Get("/x")) || !late.Read(false, 500ms));

  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->Header("Connection"), "close");
  auto res = result.get();
  EXPECT_TRUE(res) << (res ? "" : res.error().Text());
  EXPECT_TRUE(finished);
  // Well below the 3s limit given to Shutdown, so it returned because the request had finished and
  // not because time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The outer value says whether Serve ended within 2s, the inner one how it ended. A requested
  // stop is reported as ErrServerClosed, not as success.
  auto served = srv.Served(2s);
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_TRUE(served->error().Is(ErrServerClosed));
  EXPECT_EQ(served->error().Text(), "http: Server closed");
}

// A stop that comes before serving starts (a signal during start-up) must
// still end Serve, with the listener closed.
TEST(Shutdown, BeforeServeEndsItAtOnce) {
  core::IoThreads io(1);
  // Covers a server that has no listener yet and one whose port is already bound when Shutdown
  // comes.
  for (bool listenFirst : {false, true}) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = [](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Reply(200, "text/plain", ""); };
    Server s(io.Executor(), o);
    if (listenFirst) ASSERT_TRUE(s.Listen());
    ASSERT_TRUE(s.Shutdown(1s));
    // Started only after Shutdown has returned. The future lets the test wait with a limit, so a
    // Serve that ignored the earlier stop fails the test instead of hanging it.
    auto served = asio::co_spawn(io.Executor(), s.Serve(), asio::use_future);
    ASSERT_EQ(served.wait_for(2s), std::future_status::ready) << "listen first: " << listenFirst;
    auto r = served.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrServerClosed));
    // Only a server that has listened owns a port to try; connecting to it must fail now.
    if (listenFirst) EXPECT_FALSE(RawConn(s.Port()).Ok());
  }
}

TEST(Shutdown, CutsWhatOutlivesTheLimit) {
  std::promise<std::string> why;
  auto whyF = why.get_future();
  ServerOptions o;
  o.handler = [&why](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Would wait up to 5s, far beyond the 200ms the shutdown allows, so only a cancelled context
    // can end it early.
    bool ended = co_await WaitDone(r.ctx, 5s);
    why.set_value(ended && r.ctx->Err() ? r.ctx->Err()->Text() : "still running");
  };
  TestServer srv(o);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send(Get("/forever")));
  std::this_thread::sleep_for(50ms);

  auto start = std::chrono::steady_clock::now();
  auto res = srv.Shutdown(200ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ErrDeadlineExceeded));
  // Shutdown has to use up its limit before it cuts the request; 20ms of slack covers timer
  // differences.
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 1s);
  ASSERT_EQ(whyF.wait_for(2s), std::future_status::ready);
  // The two sides see different errors: Shutdown reports that its deadline passed, while the
  // handler's context says it was canceled.
  EXPECT_EQ(whyF.get(), "context canceled");
  EXPECT_TRUE(c.WaitClosed(2s));
}

TEST(Listen, AddressesAndErrors) {
  ServerOptions o;
  o.handler = [](Request&, ResponseWriter& w) -> asio::awaitable<void> { co_await w.Reply(200, "text/plain", "a"); };
  TestServer first(o);
  EXPECT_EQ(first.Server().Addr(), "127.0.0.1:" + std::to_string(first.Port()));

  core::IoThreads io(1);
  // The first server still holds this port, so the second must fail at bind, with an error that
  // names the address and the step.
  o.addr = "127.0.0.1:" + std::to_string(first.Port());
  Server second(io.Executor(), o);
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "listen tcp " + o.addr + ": bind: address already in use");

  // In turn: no port, a port that is not a number, an unclosed bracket, and too many colons
  // without brackets.
  for (std::string bad : {"8088", "127.0.0.1:http", "[::1", "1:2:3"}) {
    o.addr = bad;
    Server s(io.Executor(), o);
    auto e = s.Listen();
    EXPECT_FALSE(e) << bad;
    if (!e) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(e.error().Text().rfind("listen tcp", 0), 0u) << e.error().Text();
    }
  }

  o.addr = "[::1]:0";
  Server v6(io.Executor(), o);
  // A machine without IPv6 loopback only logs a note, so the test can still pass there.
  if (auto l = v6.Listen()) {
    EXPECT_EQ(v6.Addr(), "[::1]:" + std::to_string(v6.Port()));
  } else {
    GTEST_LOG_(INFO) << "no IPv6 loopback here: " << l.error().Text();
  }

  // An empty host listens on every address, IPv4 and IPv6 alike.
  o.addr = ":0";
  TestServer any(o);
  EXPECT_EQ(any.Server().Addr().rfind("[::]:", 0), 0u) << any.Server().Addr();
  auto v4 = RoundTrip(any.Port(), Get("/"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->body, "a");
}

}  // namespace
}  // namespace vistrel::net
