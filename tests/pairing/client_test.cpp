/*
 * Exercises the pairing client over HTTP against a canned server that records what it was sent. A
 * test sets an answer, drives a client call to completion through run(), then checks the returned
 * result, the recorded request or both. An answer stays in force until the next Answer, while
 * recorded requests pile up for the whole test, so checks index them or take the last one. The
 * polling test adds a second thread that changes the answer or cancels the context while the call
 * is under way.
 */
#include "pairing/pairing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "support/canned_http.hpp"

namespace vistrel::pairing {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;

// Drives a coroutine to its end on the calling thread: io.run() returns once the spawned work is
// finished, then f.get() hands over the value or rethrows an exception. Temporaries such as
// client() in the caller's expression live until run() returns, so the coroutine may refer to
// them.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

class PairingClient : public ::testing::Test {
 protected:
  Client client() const {
    cloud::Options o;
    // The base ends in a slash, yet the targets checked below hold no doubled one, so the client
    // has to join the two parts cleanly.
    o.baseURL = server_.URL() + "/";
    return Client(o);
  }
  core::ContextPtr ctx_ = core::Context::Background();
  testing::CannedServer server_;
};

TEST(FormatUserCode, EightCharactersInTwoGroups) {
  EXPECT_EQ(FormatUserCode("ABCDEFGH"), "ABCD-EFGH");
  // Only exactly eight characters are split; six or nine come back unchanged.
  EXPECT_EQ(FormatUserCode("ABCDEF"), "ABCDEF");
  EXPECT_EQ(FormatUserCode("ABCDEFGHI"), "ABCDEFGHI");
}

TEST_F(PairingClient, EveryAnswerToACollection) {
  struct Case {
    std::string name;
    CannedAnswer answer;
    // Compared as a prefix, so the "not JSON: " case need not spell out what follows the colon.
    std::string err;  // empty: success
    bool approved = false;
  };
  const Case cases[] = {
      {"pending", {200, R"({"state":"pending"})"}, ""},
      {"approved",
       {200, R"({"state":"approved","relayId":"r1","token":"t1","name":"Shed","tunnelAddr":"rv:443"})"},
       "",
       true},
      {"approved without a token",
       {200, R"({"state":"approved","relayId":"r1"})"},
       "POST /api/v1/pairings/collect: approved, but without a relay credential"},
      {"a state nobody knows",
       {200, R"({"state":"denied"})"},
       "POST /api/v1/pairings/collect: the pairing is \"denied\""},
      {"a field of the wrong type",
       {200, R"({"state":"approved","relayId":7,"token":"t"})"},
       "POST /api/v1/pairings/collect: relayId is not a text"},
      {"gone", {404, R"({"error":"no such pairing"})"}, "that pairing is gone — ask for a new code"},
      {"no tunnel", {501, ""}, "this cloud has no tunnel configured, so there is nothing to pair with"},
      {"a refusal with its reason",
       {500, R"({"error":"database down"})"},
       "POST /api/v1/pairings/collect: database down"},
      {"a refusal without one",
       {503, "upstream\n", "text/plain"},
       "POST /api/v1/pairings/collect: 503 Service Unavailable"},
      {"not JSON", {200, "<html>", "text/html"}, "POST /api/v1/pairings/collect: not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(c.answer);
    auto got = run(client().Collect(ctx_, "secret-1"));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Two layers: the result tells whether the exchange worked, the optional inside it whether
    // there is a credential yet. Pending is thus a success that holds nothing.
    ASSERT_EQ(got->has_value(), c.approved);
    if (c.approved) {
      EXPECT_EQ((*got)->relayId, "r1");
      EXPECT_EQ((*got)->token, "t1");
      EXPECT_EQ((*got)->name, "Shed");
      EXPECT_EQ((*got)->tunnelAddr, "rv:443");
    }
  }
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.target, "/api/v1/pairings/collect");
  EXPECT_EQ(seen.body, R"({"deviceSecret":"secret-1"})");
  EXPECT_EQ(seen.authorization, "");
}

TEST_F(PairingClient, StartSendsOnlyWhatItKnows) {
  // The interval arrives as 5.0 and must still be read as the integer 5.
  server_.Answer({200, R"({"userCode":"ABCDEFGH","deviceSecret":"s","verificationUri":"https://a/p",)"
                       R"("verificationUriComplete":"https://a/p?c=1","expiresIn":600,"interval":5.0})"});
  auto s = run(client().Start(ctx_, "Shed", "", ""));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->userCode, "ABCDEFGH");
  EXPECT_EQ(s->verificationUriComplete, "https://a/p?c=1");
  EXPECT_EQ(s->expiresIn, 600);
  EXPECT_EQ(s->interval, 5);
  ASSERT_TRUE(run(client().Start(ctx_, "Shed", "pub", "http://h:1")));
  auto seen = server_.Requests();
  // Empty key and address are left out of the body, not sent as empty texts.
  EXPECT_EQ(seen[0].body, R"({"name":"Shed"})");
  EXPECT_EQ(seen[1].body, R"({"name":"Shed","rosterKey":"pub","apiAddr":"http://h:1"})");
  EXPECT_EQ(seen[1].contentType, "application/json");

  server_.Answer({200, R"({"deviceSecret":"s"})"});
  auto noCode = run(client().Start(ctx_, "Shed", "", ""));
  ASSERT_FALSE(noCode);
  EXPECT_EQ(noCode.error().Text(), "POST /api/v1/pairings: the answer has no code");
}

TEST_F(PairingClient, ApproveNamesTheCodeAsOnePathSegment) {
  server_.Answer({204, ""});
  ASSERT_TRUE(run(client().Approve(ctx_, "session-1", "AB/CD EF?")));
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.method, "POST");
  // The slash, space and question mark are percent-encoded, so a typed code can neither add a path
  // segment nor start a query.
  EXPECT_EQ(seen.target, "/api/v1/pairings/AB%2FCD%20EF%3F/approve");
  EXPECT_EQ(seen.authorization, "Bearer session-1");
  EXPECT_EQ(seen.body, "");

  // Approval reads no answer: a 2xx with any body is approval.
  server_.Answer({200, "<html>approved</html>", "text/html"});
  auto html = run(client().Approve(ctx_, "session-1", "X"));
  EXPECT_TRUE(html) << html.error().Text();

  server_.Answer({404, R"({"error":"no such pairing"})"});
  auto gone = run(client().Approve(ctx_, "session-1", "X"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrGone));
}

TEST_F(PairingClient, WaitPollsUntilApprovedAndStopsWithItsContext) {
  server_.Answer({200, R"({"state":"pending"})"});
  auto [ctx, cancel] = core::NewCancelable();
  // Swaps the answer once three requests are recorded, which is why at least a fourth is expected
  // below.
  std::thread approver([&] {
    while (server_.Requests().size() < 3) std::this_thread::sleep_for(5ms);
    server_.Answer({200, R"({"state":"approved","relayId":"r","token":"t"})"});
  });
  auto c = run(client().Wait(ctx, "s", 20ms));
  // Join before any ASSERT: a failed one returns from the test, and destroying a joinable
  // std::thread ends the process.
  approver.join();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->relayId, "r");
  EXPECT_GE(server_.Requests().size(), 4u);

  server_.Answer({200, R"({"state":"pending"})"});
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // With 10 s between polls and the cancel after 100 ms, returning within 2 s shows that
  // cancelling interrupts the pause itself.
  auto stopped = run(client().Wait(ctx, "s", 10s));
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::ErrCanceled)) << stopped.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace vistrel::pairing
