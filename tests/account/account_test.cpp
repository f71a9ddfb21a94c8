/*
 * Tests how pasted sign-in text becomes a token and how the account client reports success,
 * refusals and other failures. The client tests queue an answer on a local canned server, run one
 * call to its end, then check both the result and the request the server recorded. A refusal is an
 * error that Refused::Of recognises; a malformed success or an unreachable host must not be one.
 */
#include "account/account.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/canned_http.hpp"

namespace vistrel::account {
namespace {

// Drives one coroutine on its own io_context. Nothing starts until io.run, which returns once the
// work is done, so get finds the result ready; calling it first would block for good. An exception
// from the coroutine is rethrown by get.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

// Links give up the first token in their query, percent-decoded and trimmed: "%20abc%2B1+" decodes
// to " abc+1 " and ends as "abc+1". A token in the fragment does not count. Other text is taken as
// a code and loses its whitespace, inside as well as around.
TEST(TokenFromPaste, LinksAndCodes) {
  struct Case {
    std::string pasted, want;
  };
  // In the row with split bytes, taking out the vertical tab and the tab leaves E2 80 80, which is
  // itself the space U+2000. It has to go too, so one pass over the original bytes is not enough.
  for (const auto& c : std::vector<Case>{
           {"https://app.vistrel.test/signin?from=mail&token=abc123", "abc123"},
           {"  https://app.vistrel.test/signin?token=%20abc%2B1+  \n", "abc+1"},
           {"https://app.vistrel.test/signin?token=a&token=b", "a"},
           {"https://app.vistrel.test/signin?from=mail", ""},
           {"https://app.vistrel.test/signin?#token=x", ""},
           {"vistrel:signin?token=x", "x"},
           {"https://app.vistrel.test/signin?ref=news|letter&from=Z\u00FCrich&token=abc", "abc"},
           {"ABCD EFGH", "ABCDEFGH"},
           {" ab\tcd\r\n", "abcd"},
           {"ab\u00A0cd\u2009ef\u3000", "abcdef"},  // spaces a mail reader puts in
           {"é\u00A9", "é\u00A9"},                  // not spaces
           {"ab\xE2\x0B\x80\t\x80", "ab"},          // the pieces of U+2000 around spaces
           {"", ""},
       }) {
    EXPECT_EQ(TokenFromPaste(c.pasted), c.want) << c.pasted;
  }
}

// Each test gets a fresh server, so recorded requests do not carry over. The base address is a
// parameter so that a test can also aim at a host that does not answer.
class AccountClient : public ::testing::Test {
 protected:
  Client client(const std::string& base) const {
    cloud::Options o;
    o.baseURL = base;
    return Client(o);
  }
  core::ContextPtr ctx_ = core::Context::Background();
  testing::CannedServer server_;
};

// The message is the server's own error text when there is one; an empty error or a body that is
// not JSON falls back to the status line.
TEST_F(AccountClient, RefusalsCarryTheirMessageAndStatus) {
  struct Case {
    testing::CannedAnswer answer;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{401, R"({"error":"that link has expired"})"}, "that link has expired"},
           {{400, R"({"error":""})"}, "400 Bad Request"},
           {{503, "down", "text/plain"}, "503 Service Unavailable"},
       }) {
    server_.Answer(c.answer);
    auto s = run(client(server_.URL()).SpendLink(ctx_, "code"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.message);
    auto r = Refused::Of(s.error());
    // Asserted rather than expected, because the next lines dereference r.
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->Status, c.answer.status);
    EXPECT_EQ(r->Message, c.message);
  }
  auto seen = server_.Requests().back();
  EXPECT_EQ(seen.target, "/api/v1/session/magic/verify");
  EXPECT_EQ(seen.body, R"({"token":"code"})");
}

TEST_F(AccountClient, SessionsAndWhatIsNotARefusal) {
  server_.Answer({200, R"({"token":"s-1","email":"a@b.test"})"});
  auto s = run(client(server_.URL()).GoogleSession(ctx_, "id-token"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->token, "s-1");
  EXPECT_EQ(s->email, "a@b.test");
  EXPECT_EQ(server_.Requests().back().body, R"({"idToken":"id-token"})");

  // A 200 without a token is an error, yet the server refused nothing, so Refused::Of must find
  // nothing in it.
  server_.Answer({200, R"({"email":"a@b.test"})"});
  auto noToken = run(client(server_.URL()).GoogleSession(ctx_, "id-token"));
  ASSERT_FALSE(noToken);
  EXPECT_FALSE(Refused::Of(noToken.error()));

  server_.Answer({204, ""});
  ASSERT_TRUE(run(client(server_.URL()).EndSession(ctx_, "s-1")));
  EXPECT_EQ(server_.Requests().back().method, "DELETE");
  EXPECT_EQ(server_.Requests().back().authorization, "Bearer s-1");

  // Calls that read no answer take whatever body a 2xx carries.
  server_.Answer({200, "<html>ended</html>", "text/html"});
  auto ended = run(client(server_.URL()).EndSession(ctx_, "s-1"));
  EXPECT_TRUE(ended) << ended.error().Text();
  server_.Answer({202, "mail queued", "text/plain"});
  auto mailed = run(client(server_.URL()).AskForLink(ctx_, "a@b.test"));
  EXPECT_TRUE(mailed) << mailed.error().Text();
  EXPECT_EQ(server_.Requests().back().body, R"({"email":"a@b.test"})");
  // Asking for a link happens before any session exists, so no authorization is sent.
  EXPECT_EQ(server_.Requests().back().authorization, "");

  // Nothing is sent for a paste that holds no token.
  size_t before = server_.Requests().size();
  auto notALink = run(client(server_.URL()).SpendLink(ctx_, "https://app.vistrel.test/signin?from=mail"));
  ASSERT_FALSE(notALink);
  EXPECT_TRUE(notALink.error().Is(ErrNotALink));
  // An unchanged count shows that the paste was rejected locally, before any request went out.
  EXPECT_EQ(server_.Requests().size(), before);

  // A cloud that cannot be reached is named, and is no refusal.
  auto away = run(client("http://127.0.0.1:1").AskForLink(ctx_, "a@b.test"));
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().Text().starts_with("reaching http://127.0.0.1:1: ")) << away.error().Text();
  EXPECT_FALSE(Refused::Of(away.error()));
}

}  // namespace
}  // namespace vistrel::account
