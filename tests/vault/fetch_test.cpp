// The vault fetched from the fake cloud: KDF parameters, sign-in with the
// derived key, the blob opened with the other key.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/tasks.hpp"
#include "fixtures/fake_cloud.hpp"
#include "vault/vault.hpp"

namespace vistrel::vault {
namespace {

namespace asio = boost::asio;
using testing::CloudRefusal;

// Checks both halves of a fetch, the opened data and the exact error text, with one io thread
// running the coroutine while the test thread waits. The helper builds the cloud options from the
// fake's URL and CA file, so a test first sets the fake's state, then fetches, then looks at the
// result and at what the fake recorded.
class VaultFetch : public ::testing::Test {
 protected:
  VaultFetch() : cloud_(options()) {}
  static testing::FakeCloudOptions options() {
    testing::FakeCloudOptions o;
    o.passphrase = "Caf\xc3\xa9 passphrase";  // é composed
    o.kdf = {256, 1, 2};
    return o;
  }
  core::Result<Data> fetch(const std::string& email, const std::string& passphrase) {
    cloud::Options o;
    // The expected request paths start with one slash, so the two added here also test how Fetch
    // joins the base URL.
    o.baseURL = cloud_.URL() + "//";
    o.caFile = cloud_.CAFile();
    return asio::co_spawn(io_.Executor(), Fetch(core::Context::Background(), o, email, passphrase), asio::use_future)
        .get();
  }

  core::IoThreads io_{1};
  testing::FakeCloud cloud_;
};

TEST_F(VaultFetch, SignsInAndOpens) {
  cloud_.SetVault(R"({"schema":1,"cameras":[{"id":"1","name":"Garage","host":"10.0.0.3"}]})");
  // The account was made with é as C3 A9; here it is e followed by CC 81. Sign-in succeeds only if
  // both forms derive the same key.
  auto d = fetch("owner@example.test", "Cafe\xcc\x81 passphrase");  // typed decomposed
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->Targets().size(), 1u);
  EXPECT_EQ(d->Targets()[0].Name, "Garage");
  EXPECT_EQ(cloud_.Requests("/api/v1/session"), 1);
  EXPECT_TRUE(cloud_.Violations().empty());
}

TEST_F(VaultFetch, Refusals) {
  EXPECT_EQ(fetch("owner@example.test", "wrong").error().Text(),
            "vault: POST /api/v1/session: 401 Unauthorized: wrong e-mail or key");
  EXPECT_EQ(fetch("nobody@example.test", "x").error().Text(),
            "vault: GET /api/v1/account/kdf: 404 Not Found: no such account");
  const std::string pass = "Caf\xc3\xa9 passphrase";
  struct Case {
    CloudRefusal refusal;
    std::string text;
  } cases[] = {
      {CloudRefusal::ServerError, "vault: GET /api/v1/account/kdf: 500 Internal Server Error: upstream exploded"},
      {CloudRefusal::Forbidden, "vault: GET /api/v1/account/kdf: 403 Forbidden: relay disabled"},
      {CloudRefusal::Truncated, "vault: blob is too short to be one"},
      {CloudRefusal::OtherKey, "vault: could not be opened — wrong passphrase, or the data has been altered"},
  };
  // The first two refusals stop at the KDF request; the last two let sign-in through and spoil the
  // blob.
  for (const auto& c : cases) {
    cloud_.SetRefusal(c.refusal);
    auto r = fetch("owner@example.test", pass);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

}  // namespace
}  // namespace vistrel::vault
