// The synchronisation against the fake cloud with a registry of the test's
// own: what a read registers, removes and hands on, and what it logs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/rostersync.hpp"
#include "fixtures/fake_cloud.hpp"
#include "relay/camera.hpp"
#include "relay/manager.hpp"
#include "support/log_capture.hpp"

namespace vistrel::app {
namespace {

using namespace std::chrono_literals;
using testing::CloudRefusal;

// Cameras by id; every call is noted in order.
class FakeRegistry : public api::Registry {
 public:
  std::vector<relay::Camera> List() const override {
    std::lock_guard lk(mu);
    std::vector<relay::Camera> out;
    for (const auto& [id, c] : cams) out.push_back(c);
    return out;
  }
  core::Result<relay::Camera> RegisterManual(const std::string& name, const std::string& host, int port) override {
    std::lock_guard lk(mu);
    if (refuseHost == host) return core::Fail("allocate relay listener: no ports left");
    relay::Camera c;
    c.ID = relay::idFor(host, port);
    c.Name = name;
    c.Host = host;
    c.Port = port;
    if (!cams.contains(c.ID)) calls.push_back("listen " + c.ID);
    cams[c.ID] = c;
    return c;
  }
  core::Result<void> Remove(const std::string& id) override {
    std::lock_guard lk(mu);
    calls.push_back("remove " + id);
    if (refuseRemove == id) return core::Fail("close listener: busy");
    if (!cams.erase(id)) return core::Fail(relay::ErrCameraNotFound);
    return {};
  }
  bool Has(const std::string& host, int port) const {
    std::lock_guard lk(mu);
    return cams.contains(relay::idFor(host, port));
  }

  mutable std::mutex mu;
  std::map<std::string, relay::Camera> cams;
  std::vector<std::string> calls;
  std::string refuseHost, refuseRemove;
};

roster::Data rosterOf(std::vector<std::pair<std::string, int>> hosts) {
  roster::Data d;
  int n = 0;
  for (auto& [h, p] : hosts) d.cameras.push_back({.name = "cam" + std::to_string(n++), .host = h, .port = p});
  return d;
}

TEST(ApplyRoster, RemovesOnlyWhatTheRosterAddedAndRetriesFailedRemovals) {
  testing::LogCapture logs;
  FakeRegistry reg;
  RosterCameras tracker;
  tracker.keep.insert(relay::idFor("10.0.0.9", 554));  // the configuration's camera
  reg.RegisterManual("configured", "10.0.0.9", 554).value();
  reg.RegisterManual("discovered", "10.0.0.8", 554).value();
  applyRoster(*logs.Logger(), reg, &tracker, {{"a", "10.0.0.1", 554}, {"b", "10.0.0.2", 554}, {"c", "10.0.0.9", 554}});
  EXPECT_EQ(tracker.ids.size(), 3u);

  reg.refuseRemove = relay::idFor("10.0.0.2", 554);
  applyRoster(*logs.Logger(), reg, &tracker, {});
  EXPECT_FALSE(reg.Has("10.0.0.1", 554));
  EXPECT_TRUE(reg.Has("10.0.0.2", 554));
  EXPECT_TRUE(reg.Has("10.0.0.9", 554));  // also the configuration's
  EXPECT_TRUE(reg.Has("10.0.0.8", 554));  // discovery's own
  EXPECT_EQ(logs.Count("failed to remove a camera the account no longer lists here"), 1u);
  EXPECT_EQ(tracker.ids, std::set<std::string>{reg.refuseRemove});

  reg.refuseRemove.clear();
  applyRoster(*logs.Logger(), reg, &tracker, {});
  EXPECT_FALSE(reg.Has("10.0.0.2", 554));
  EXPECT_EQ(logs.Count("camera no longer in the account's list for this machine, removed"), 2u);
  EXPECT_TRUE(tracker.ids.empty());

  reg.refuseHost = "10.0.0.5";
  applyRoster(*logs.Logger(), reg, nullptr, {{"x", "10.0.0.5", 554}});
  EXPECT_TRUE(logs.Has("msg=\"failed to register a camera from the account\" host=10.0.0.5 err=\"allocate relay"));
}

class Sync : public ::testing::Test {
 protected:
  Sync() : key_(roster::NewKey().value()), cloud_(cloudOptions(key_)) {}
  static testing::FakeCloudOptions cloudOptions(const roster::KeyPair& k) {
    testing::FakeCloudOptions o;
    o.rosterPublicKey = k.publicKey;
    o.kdf = {64, 1, 1};
    return o;
  }
  config::Config config(bool roster, bool vault) {
    config::Config c;
    c.CloudURL = cloud_.URL();
    if (roster) {
      c.RosterKey = key_.privateKey;
      c.TunnelID = "relay-a";
      c.TunnelToken = "relay-credential-0123456789";
    }
    if (vault) {
      c.VaultEmail = "owner@example.test";
      c.VaultPassphrase = "correct horse battery staple";
    }
    c.Cameras.push_back({"configured", "10.0.0.9", 0, std::nullopt});
    return c;
  }
  std::unique_ptr<app::Sync> make(const config::Config& c) {
    SyncHooks h;
    h.setAccountToken = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      events_.push_back("token " + t);
    };
    h.setSites = [this](std::map<std::string, std::string> tokens, std::map<std::string, scope::Scope> sites) {
      std::lock_guard lk(mu_);
      events_.push_back("sites " + std::to_string(tokens.size()));
      sites_ = sites;
    };
    SyncOptions o;
    o.cloud.caFile = cloud_.CAFile();
    return std::make_unique<app::Sync>(c, logs_.Logger(), reg_, h, o);
  }
  core::Result<rosterread::Info> read(app::Sync& s) {
    return asio::co_spawn(io_.Executor(), s.Read(core::Context::Background()), asio::use_future).get();
  }

  core::IoThreads io_{1};
  roster::KeyPair key_;
  testing::FakeCloud cloud_;
  testing::LogCapture logs_;
  std::shared_ptr<FakeRegistry> reg_ = std::make_shared<FakeRegistry>();
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, scope::Scope> sites_;
};

TEST_F(Sync, RosterReadsRegisterRemoveAndHandOnTokens) {
  auto s = make(config(true, false));
  EXPECT_TRUE(s->Choice().roster);
  auto d = rosterOf({{"10.0.0.1", 554}, {"10.0.0.2:8554", 0}, {"10.0.0.9", 554}});
  d.apiToken = "acct";
  d.siteTokens = {{"home", "home-token"}};
  d.cameras[0].site = "home";
  d.cameras[0].id = "a";
  cloud_.PublishRoster(d, 1700000000000);
  auto r = read(*s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->UpdatedAt, 1700000000000);
  EXPECT_TRUE(reg_->Has("10.0.0.2", 8554));
  EXPECT_EQ(events_, (std::vector<std::string>{"token acct", "sites 1"}));
  EXPECT_EQ(sites_["home"].Hosts(), std::vector<std::string>{"10.0.0.1:554"});
  EXPECT_TRUE(logs_.Has("level=INFO msg=\"camera list read from the account\" cameras=3 via=roster accountToken=true"));

  // Unchanged: nothing listens anew and the line drops to debug.
  size_t calls = reg_->calls.size();
  ASSERT_TRUE(read(*s));
  EXPECT_EQ(reg_->calls.size(), calls);
  EXPECT_EQ(logs_.Count("level=INFO msg=\"camera list read from the account\""), 1u);
  EXPECT_EQ(logs_.Count("level=DEBUG msg=\"camera list read from the account\""), 1u);

  // The roster drops two cameras; the configuration's stays.
  auto less = rosterOf({{"10.0.0.1", 554}});
  cloud_.PublishRoster(less, 1700000000001);
  ASSERT_TRUE(read(*s));
  EXPECT_TRUE(reg_->Has("10.0.0.1", 554));
  EXPECT_FALSE(reg_->Has("10.0.0.2", 8554));
  EXPECT_TRUE(reg_->Has("10.0.0.9", 554));
  EXPECT_EQ(events_.back(), "sites 0");
  EXPECT_TRUE(cloud_.Violations().empty());
}

TEST_F(Sync, RefusalsAreLoggedAndChangeNothing) {
  auto s = make(config(true, false));
  cloud_.PublishRoster(rosterOf({{"10.0.0.1", 554}}), 1);
  ASSERT_TRUE(read(*s));
  struct Case {
    CloudRefusal refusal;
    std::string line;
  } cases[] = {
      {CloudRefusal::NotFound,
       "level=INFO msg=\"no camera list has been published for this machine yet\" hint=\"add the cameras from the "
       "phone or the desktop app\""},
      {CloudRefusal::Unauthorized,
       "level=ERROR msg=\"this machine's credential was refused — run `relay pair` again\""},
      {CloudRefusal::OtherKey,
       "level=ERROR msg=\"the published camera list is not sealed to this machine's key\" hint=\"rosterKey in the "
       "config is not the one this relay paired with\" err=\"roster: this key does not open it\""},
      {CloudRefusal::Truncated, "err=\"roster: this key does not open it\""},  // cut past the header
      {CloudRefusal::ServerError,
       "level=WARN msg=\"could not read the published camera list\" err=\"roster: GET /api/v1/relay/roster: 500 "
       "Internal Server Error: upstream exploded\""},
  };
  for (const auto& c : cases) {
    cloud_.SetRefusal(c.refusal);
    EXPECT_FALSE(read(*s));
    EXPECT_TRUE(logs_.Has(c.line)) << c.line;
    EXPECT_TRUE(reg_->Has("10.0.0.1", 554));
  }
  EXPECT_EQ(events_.size(), 2u);  // only the first read reached the API
}

TEST_F(Sync, VaultAloneAndBesideTheRoster) {
  cloud_.SetVault(R"({"schema":1,"cameras":[{"id":"v","name":"Vault cam","host":"10.0.1.1"},
                                             {"id":"p","name":"Private","host":"10.0.1.2","privacy":{}}]})");
  auto vaultOnly = make(config(false, true));
  auto r = read(*vaultOnly);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(rosterread::ErrNoRoster));
  EXPECT_TRUE(reg_->Has("10.0.1.1", 554));
  EXPECT_TRUE(logs_.Has("msg=\"camera list read from the account\" cameras=2 account=owner@example.test via=vault"));

  // Both: the roster's outcome is the result and nothing is removed.
  auto both = make(config(true, true));
  cloud_.PublishRoster(rosterOf({{"10.0.0.1", 554}}), 5);
  ASSERT_EQ(read(*both).value().UpdatedAt, 5);
  cloud_.PublishRoster(rosterOf({}), 6);
  ASSERT_EQ(read(*both).value().UpdatedAt, 6);
  EXPECT_TRUE(reg_->Has("10.0.0.1", 554));
  EXPECT_EQ(cloud_.Requests("/api/v1/vault"), 3);

  config::Config wrong = config(false, true);
  wrong.VaultPassphrase = "wrong";
  EXPECT_FALSE(read(*make(wrong)));
  EXPECT_TRUE(
      logs_.Has("level=WARN msg=\"could not read the account's camera list\" err=\"vault: POST /api/v1/session: "
                "401 Unauthorized: wrong e-mail or key\""));
}

TEST_F(Sync, TheRefreshHookWithoutARoster) {
  auto hook = RefreshHook(nullptr, config(false, true));
  auto r = asio::co_spawn(io_.Executor(), hook(core::Context::Background()), asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(api::ErrNoRoster));
  EXPECT_EQ(r.error().Text(), "rosterread: this relay does not read a roster");
}

}  // namespace
}  // namespace vistrel::app
