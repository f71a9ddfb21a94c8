/*
 * Checks routing, request parsing and middleware, mostly through real HTTP exchanges. Handlers
 * write what they were given into the response body, a raw client sends exact request bytes to a
 * TestServer, and the tests compare the status, headers and body that come back. Pattern checks
 * and SetTarget need no connection and call the objects directly. Where a router is used, it is
 * declared before the server, so it outlives the server that holds its handler.
 */
#include <gtest/gtest.h>

#include "net/fixture.hpp"
#include "net/http.hpp"
#include "net/raw_client.hpp"

namespace vistrel::net {
namespace {

using testing::Get;
using testing::RawConn;
using testing::RoundTrip;
using testing::TestServer;

// The body names the route that matched, followed by its path values in order, so one string shows
// both the choice and the captures: "segment id=c1 file=1700000000000.mp4".
Handler say(std::string name) {
  return [name](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = name;
    for (const auto& [k, v] : r.pathValues) body += " " + k + "=" + v;
    co_await w.Reply(200, "text/plain", body);
  };
}

// Registration order is part of this table: /a/{x} stands ahead of /a/b, and swapping the two
// would change the answer for /a/b from "wild x=b" to "literal".
Router apiLikeRoutes() {
  Router r;
  r.Handle("GET", "/api/healthz", say("healthz"));
  r.Handle("GET", "/api/v1/cameras", say("list"));
  r.Handle("POST", "/api/v1/cameras", say("create"));
  r.Handle("DELETE", "/api/v1/cameras/{id}", say("delete"));
  r.Handle("POST", "/api/v1/cameras/{id}/ptz/move", say("move"));
  r.Handle("GET", "/api/v1/cameras/{id}/segments/{file}", say("segment"));
  r.Handle("GET", "/a/{x}", say("wild"));
  r.Handle("GET", "/a/b", say("literal"));
  r.Handle("GET", "/", say("root"));
  return r;
}

TEST(Router, MatchesByMethodAndPath) {
  Router router = apiLikeRoutes();
  ServerOptions o;
  o.handler = router.AsHandler();
  TestServer srv(o);

  struct Case {
    std::string method, target;
    int status;
    std::string body;   // checked when status is 200
    std::string allow;  // checked when status is 405
  };
  // Paths match exactly: case counts, a trailing slash is not dropped, and {id} does not match an
  // empty segment. The path is split before it is decoded, so a%2Fb stays one segment and arrives
  // as "a/b". A path known under another method gives 405, with Allow listing HEAD next to GET; an
  // unknown path gives 404.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "root", ""},
      {"GET", "/?token=x", 200, "root", ""},
      {"GET", "/index.html", 404, "", ""},
      {"GET", "//", 404, "", ""},
      {"GET", "/api/healthz", 200, "healthz", ""},
      {"GET", "/api/healthz/", 404, "", ""},
      {"GET", "/API/healthz", 404, "", ""},
      {"POST", "/api/healthz", 405, "", "GET, HEAD"},
      {"GET", "/api/v1/cameras", 200, "list", ""},
      {"POST", "/api/v1/cameras", 200, "create", ""},
      {"PUT", "/api/v1/cameras", 405, "", "GET, HEAD, POST"},
      {"DELETE", "/api/v1/cameras/abc", 200, "delete id=abc", ""},
      {"DELETE", "/api/v1/cameras/a%2Fb", 200, "delete id=a/b", ""},
      {"DELETE", "/api/v1/cameras/", 404, "", ""},
      {"DELETE", "/api/v1/cameras/abc/x", 404, "", ""},
      {"GET", "/api/v1/cameras/abc", 405, "", "DELETE"},
      {"POST", "/api/v1/cameras/abc/ptz/move", 200, "move id=abc", ""},
      {"GET", "/api/v1/cameras/c1/segments/1700000000000.mp4", 200, "segment id=c1 file=1700000000000.mp4", ""},
      // The first registered match wins.
      {"GET", "/a/b", 200, "wild x=b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The zero Content-Length tells the server that POST and PUT requests have no body to wait
    // for.
    auto r = RoundTrip(srv.Port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(r->Header("Allow"), c.allow);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, HeadAnswersGetRoutesWithoutBody) {
  Router router = apiLikeRoutes();
  ServerOptions o;
  o.handler = router.AsHandler();
  TestServer srv(o);

  RawConn c(srv.Port());
  ASSERT_TRUE(c.Send("HEAD /api/healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The answer announces 7 bytes, the length of "healthz", but sends none. Without true here, Read
  // would wait for them until its timeout and return nothing.
  auto r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "7");
  // No body bytes may follow: the next answer on the connection starts clean.
  ASSERT_TRUE(c.Send(Get("/api/healthz")));
  // Stray body bytes would sit in the buffer ahead of the status line, as in "healthzHTTP/1.1
  // 200", and Read would then look for the code in the wrong place.
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "healthz");

  auto post = RoundTrip(srv.Port(), "HEAD /api/v1/cameras/abc/ptz/move HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // HEAD is offered alongside GET, so a route with just POST lists POST alone.
  EXPECT_EQ(post->Header("Allow"), "POST");
}

// The patterns fail in turn for a missing leading slash, an unclosed brace, text in front of a
// brace within a segment, a name used twice, and an empty method. Handle throws at registration,
// before any request is served.
TEST(Router, RefusesBadPatterns) {
  Router r;
  EXPECT_THROW(r.Handle("GET", "api", say("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/a/{id", say("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/a/x{id}", say("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/a/{id}/{id}", say("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("", "/a", say("x")), std::invalid_argument);
}

TEST(Request, CarriesTargetQueryAndClient) {
  Router router;
  // Writes one field per line in a fixed order. The checks below search for runs of several lines,
  // so moving or adding a field here means changing those strings too.
  router.Handle("GET", "/echo/{rest}", [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    std::string out = "path=" + r.path + "\nraw=" + r.rawPath + "\nescaped=" + r.EscapedPath() + "\nx=" + r.Query("x");
    for (const auto& v : r.QueryAll("x")) out += "\nxs=" + v;
    out += "\ny=" + r.Query("y") + "\nz=" + std::to_string(r.HasQuery("z")) +
           "\nnone=" + std::to_string(r.HasQuery("none"));
    out += "\nrest=" + std::string(r.PathValue("rest")) + "\nhost=" + r.host;
    out += "\nagent=" + std::string(r.Header("user-agent")) + "\nremote=" + r.remoteAddress;
    out += "\norigin=" + r.context.origin + "\nctx=" + std::to_string(r.ctx && !r.ctx->Done());
    co_await w.Reply(200, "text/plain", out);
  });
  ServerOptions o;
  o.handler = router.AsHandler();
  TestServer srv(o);

  auto r = RoundTrip(srv.Port(), Get("/echo/a%20b?x=1&x=2&y=a+b%21&z", "User-Agent: probe/1\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // An encoded space leaves rawPath empty, and EscapedPath then returns the decoded path, space
  // included.
  EXPECT_NE(r->body.find("path=/echo/a b\nraw=\nescaped=/echo/a b\n"), std::string::npos) << r->body;
  // Query gives the first of several values, QueryAll gives them in order. "a+b%21" decodes to "a
  // b!", and z counts as present although it has no value.
  EXPECT_NE(r->body.find("x=1\nxs=1\nxs=2\ny=a b!\nz=1\nnone=0\nrest=a b\nhost=t\nagent=probe/1\n"), std::string::npos)
      << r->body;
  // The client's port differs from run to run, so the check stops at the colon.
  EXPECT_NE(r->body.find("remote=127.0.0.1:"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("origin=direct\nctx=1"), std::string::npos) << r->body;

  // An encoded slash keeps the path's own form.
  auto raw = RoundTrip(srv.Port(), Get("/echo/a%2fb"));
  ASSERT_TRUE(raw);
  // Decoding %2f would make one segment look like two, so rawPath keeps the target as sent, down
  // to the lower-case hex, while the path value is still decoded to "a/b".
  EXPECT_NE(raw->body.find("path=/echo/a/b\nraw=/echo/a%2fb\nescaped=/echo/a%2fb\n"), std::string::npos) << raw->body;
  EXPECT_NE(raw->body.find("rest=a/b"), std::string::npos) << raw->body;
}

TEST(Request, SetTargetParsesLikeTheServer) {
  Request r;
  ASSERT_TRUE(r.SetTarget("/cameras/a%2Fb?x=1&x=2"));
  EXPECT_EQ(r.path, "/cameras/a/b");
  EXPECT_EQ(r.rawPath, "/cameras/a%2Fb");
  EXPECT_EQ(r.QueryAll("x"), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(r.SetTarget("/api/v1/cameras"));
  EXPECT_EQ(r.path, "/api/v1/cameras");
  // The same Request is used again: the raw path and query left by the first target must be
  // cleared.
  EXPECT_EQ(r.rawPath, "");
  EXPECT_EQ(r.rawQuery, "");
  EXPECT_FALSE(r.SetTarget("/%zz"));
  // A target that fails to parse leaves the earlier path in place.
  EXPECT_EQ(r.path, "/api/v1/cameras");
  // The absolute form also fills in host, port included, and the path starts after it.
  ASSERT_TRUE(r.SetTarget("http://relay.lan:8088/x?y=%20"));
  EXPECT_EQ(r.host, "relay.lan:8088");
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.Query("y"), " ");
}

TEST(Middleware, ChainRunsOutermostFirst) {
  std::vector<std::string> order;
  auto layer = [&order](std::string name) -> Middleware {
    return [&order, name](Handler next) -> Handler {
      // A lambda coroutine reads its captures from the lambda object, not from its own frame, so
      // this handler has to stay alive until next has finished.
      return [&order, name, next](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        order.push_back(name + ">");
        co_await next(r, w);
        // Read after next returns, when the inner handler has replied, so both layers see 201.
        order.push_back("<" + name + " status=" + std::to_string(w.Status()));
      };
    };
  };
  Handler inner = [&order](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    order.push_back("handler");
    co_await w.Reply(201, "text/plain", "made");
  };
  ServerOptions o;
  // The first layer listed wraps the others: "outer" runs first on the way in and last on the way
  // out.
  o.handler = Chain(inner, {layer("outer"), layer("inner")});
  TestServer srv(o);
  auto r = RoundTrip(srv.Port(), Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(order, (std::vector<std::string>{"outer>", "inner>", "handler", "<inner status=201", "<outer status=201"}));
}

}  // namespace
}  // namespace vistrel::net
