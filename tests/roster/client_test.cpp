// The roster fetched from the fake cloud over HTTPS: every answer the
// service may give ends in the error the synchronisation tells apart.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.hpp"
#include "fixtures/fake_cloud.hpp"
#include "roster/client.hpp"

namespace vistrel::roster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CloudRefusal;

// Each test publishes a roster, or sets a refusal, in the fake cloud and then fetches through
// get(), which builds a client and blocks until the coroutine delivers its result. The cloud holds
// the public half of a fresh key and the client opens the answer with the private half, so a
// successful fetch covers transport, unsealing and parsing together. Failures are told apart by
// sentinel where one exists, and otherwise by their text.
class RosterClient : public ::testing::Test {
 protected:
  RosterClient() : key_(NewKey().value()), cloud_(cloudOptions(key_)) {}
  static testing::FakeCloudOptions cloudOptions(const KeyPair& k) {
    testing::FakeCloudOptions o;
    o.rosterPublicKey = k.publicKey;
    o.kdf = {64, 1, 1};
    // Ten times the 300 ms limit used in the slow case, so the client's own limit ends that
    // request.
    o.slowDelay = 3s;
    return o;
  }
  core::Result<Fetched> get(const std::string& credential, core::Duration timeout = 0s) {
    cloud::Options o;
    // The slash at the end must not double the one that starts the request path; another test
    // passes the address without it.
    o.baseURL = cloud_.URL() + "/";
    o.caFile = cloud_.CAFile();
    o.timeout = timeout;
    // The coroutine works on this local client, so get() has to block until the result is in
    // before the client goes away.
    Client c(o);
    return asio::co_spawn(io_.Executor(), c.Get(core::Context::Background(), credential, key_.privateKey),
                          asio::use_future)
        .get();
  }

  core::IoThreads io_{1};
  // Stands before cloud_ because members are built in this order and the cloud's options read the
  // key.
  KeyPair key_;
  testing::FakeCloud cloud_;
};

TEST_F(RosterClient, FetchesOpensAndReads) {
  Data d;
  d.apiToken = "acct";
  d.cameras.push_back({.name = "Porch", .host = "10.0.0.1", .port = 554, .id = "porch"});
  cloud_.PublishRoster(d, 1700000000123);
  auto r = get("relay-credential-0123456789");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->data, d);
  EXPECT_EQ(r->updatedAt, 1700000000123);
  // The plaintext is returned as well and has to match the published document byte for byte.
  EXPECT_EQ(r->plaintext, Marshal(d));
  EXPECT_EQ(cloud_.Requests("/api/v1/relay/roster"), 1);
  EXPECT_TRUE(cloud_.Violations().empty());
}

TEST_F(RosterClient, EveryRefusalHasItsError) {
  // A readable roster is in place, so each failure that follows comes from the credential or the
  // chosen refusal.
  cloud_.PublishPlaintext(R"({"schema":1})", 1);
  EXPECT_TRUE(get("wrong credential").error().Is(ErrCredentialRefused));
  struct Case {
    CloudRefusal refusal;
    // Null where no sentinel applies and only the text identifies the error.
    const core::Sentinel* is;
    std::string text;  // the error's text, or its start
  } cases[] = {
      {CloudRefusal::Unauthorized, &ErrCredentialRefused, "roster: this relay's credential was refused"},
      {CloudRefusal::Forbidden, &ErrCredentialRefused, "roster: this relay's credential was refused"},
      {CloudRefusal::NotFound, &ErrNothingPublished, "roster: nobody has published one for this relay"},
      {CloudRefusal::ServerError, nullptr,
       "roster: GET /api/v1/relay/roster: 500 Internal Server Error: upstream exploded"},
      {CloudRefusal::Oversized, nullptr, "roster: GET /api/v1/relay/roster: the answer is longer than 1048576 bytes"},
      {CloudRefusal::OtherKey, &ErrWrongKey, "roster: this key does not open it"},
      {CloudRefusal::Truncated, &ErrNotSealed, "roster: not a sealed roster"},
  };
  for (const auto& c : cases) {
    cloud_.SetRefusal(c.refusal);
    auto r = get("relay-credential-0123456789");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    if (c.is) {
      EXPECT_TRUE(r.error().Is(*c.is)) << c.text;
    }
  }
  cloud_.SetRefusal(CloudRefusal::Slow);
  auto slow = get("relay-credential-0123456789", 300ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(core::ErrDeadlineExceeded)) << slow.error().Text();
  // The port changes from run to run, so only the part before it is compared.
  EXPECT_TRUE(slow.error().Text().starts_with("roster: GET /api/v1/relay/roster: Get \"https://127.0.0.1:"));

  cloud_.SetRefusal(CloudRefusal::None);
  // The refusal is lifted first, so this answer comes from the missing roster itself.
  cloud_.Unpublish();
  EXPECT_TRUE(get("relay-credential-0123456789").error().Is(ErrNothingPublished));
  cloud_.PublishBlob("", 1);  // an empty blob is nothing published either
  EXPECT_TRUE(get("relay-credential-0123456789").error().Is(ErrNothingPublished)) << "empty blob";
  cloud_.PublishPlaintext("", 1);  // an empty document sealed is an empty roster
  EXPECT_EQ(get("relay-credential-0123456789").value().data, Data{});
  EXPECT_TRUE(cloud_.Violations().empty());
}

TEST_F(RosterClient, AnUntrustedServiceIsNotAsked) {
  cloud::Options o;
  o.baseURL = cloud_.URL();
  Client c(o);  // the system's roots: the test authority is not among them
  auto r =
      asio::co_spawn(io_.Executor(), c.Get(core::Context::Background(), "x", key_.privateKey), asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("roster: GET /api/v1/relay/roster: Get ")) << r.error().Text();
  // The certificate is rejected during the handshake, before any request, so the credential never
  // leaves the client.
  EXPECT_EQ(cloud_.Requests("/api/v1/relay/roster"), 0);
}

}  // namespace
}  // namespace vistrel::roster
