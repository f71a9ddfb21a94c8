// A tunnel client on loopback against the fake rendezvous, with short time
// limits, a camera that echoes, and tokens of every kind.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/tasks.hpp"
#include "fixtures/fake_rendezvous.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "tunnel/tunnel.hpp"

namespace vistrel::tunnel {

using namespace std::chrono_literals;

// The predicate runs before the clock is checked, so it is tried at least once even with a zero
// limit. It runs on the caller's thread, about every 5 ms.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kMaster = "master-token-0123456789";
  static constexpr const char* kSiteA = "site-a-token";
  static constexpr const char* kSiteB = "site-b-token";

  // Prepares the options but starts no client, so a test can still change opts_ before Start.
  void SetUp() override {
    cam_ = "127.0.0.1:" + std::to_string(camera_.Port());
    auto scopeA = std::make_shared<scope::Scope>();
    scopeA->Add(cam_, "cam-a");
    auto scopeB = std::make_shared<scope::Scope>();
    // Site B's one camera is not the echo server, so the two site tokens cover different targets.
    scopeB->Add("127.0.0.1:1", "cam-b");
    tokens_[kMaster] = Authorization{true, nullptr};
    tokens_[kSiteA] = Authorization{true, scopeA};
    tokens_[kSiteB] = Authorization{true, scopeB};
    siteTokens_ = {kSiteA, kSiteB};
    auto src = NewCertSource(nullptr, [this] {
      // The source may ask from another thread while a test replaces the list, so the copy is made
      // under the lock.
      std::lock_guard lk(mu_);
      return std::pair{std::string(kMaster), siteTokens_};
    });
    ASSERT_TRUE(src);
    certs_ = *src;

    opts_.config = Config{rv_.Addr(), "relay-1", "relay-credential", false, 100ms};
    opts_.rendezvousCA = rv_.CertPEM();
    opts_.log = log_.Logger();
    opts_.executor = io_.Executor();
    opts_.firstByte = 2s;
    opts_.handshake = 2s;
    opts_.tokenLine = 1s;
    opts_.refusalLinger = 500ms;
    opts_.retryFirst = 50ms;
    opts_.retryDoubleBelow = 300ms;
    opts_.dialTimeout = 2s;
    opts_.cameraDialTimeout = 2s;
    auto& h = opts_.hooks;
    h.AllowTarget = [this](const std::string& t) { return t == cam_ || t == "onvif+" + cam_ || t == "127.0.0.1:1"; };
    h.Certificate = ChooserOf(certs_, log_.Logger());
    h.Authorize = [this](const std::string& token) {
      auto it = tokens_.find(token);
      return it == tokens_.end() ? Authorization{} : it->second;
    };
    h.RTSPOfONVIF = [this](const std::string& t) {
      return t == cam_ ? std::vector<std::string>{cam_} : std::vector<std::string>{};
    };
  }

  // Stopping first means the lines printed after a failure include those the client logs while it
  // shuts down.
  void TearDown() override {
    Stop();
    if (HasFailure()) {
      for (const auto& l : log_.Lines()) std::fprintf(stderr, "  log: %s", l.c_str());
    }
  }

  // Builds a new client from the current opts_. Call Stop before starting again, since replacing
  // client_ would destroy the one that Run still uses.
  void Start() {
    client_ = std::make_unique<Client>(opts_);
    auto [ctx, cancel] = core::NewCancelable();
    cancel_ = cancel;
    tasks_ = std::make_unique<core::TaskGroup>();
    tasks_->Spawn(io_.Executor(), client_->Run(ctx), "tunnel");
  }

  // Does nothing without a client, so a test may stop early and TearDown can call it again. Run is
  // cancelled and waited for before the client is destroyed, because the coroutine works on that
  // object.
  void Stop() {
    if (!client_) return;
    cancel_();
    tasks_->Close();
    EXPECT_TRUE(tasks_->WaitFor(5s)) << "Run did not end with its context";
    client_->Close();
    client_.reset();
  }

  // Starts the client and waits for its session to be up.
  void StartUp() {
    // The log keeps lines from earlier sessions, so a restart has to wait for one more than were
    // there before.
    size_t before = log_.Count("msg=\"tunnel up\"");
    Start();
    ASSERT_TRUE(Eventually([&] { return log_.Count("msg=\"tunnel up\"") > before; }));
  }

  // Returns null when the rendezvous yields no viewer. The default for master goes with kMaster,
  // so a call with a site token should pass its own value.
  std::unique_ptr<testing::FakeViewer> Open(const std::string& target, const std::string& token = kMaster,
                                            bool master = true) {
    auto v = rv_.Open(target);
    if (!v) return nullptr;
    std::string answer = v->Negotiate({.token = token, .master = master});
    EXPECT_EQ(answer, "{\"ok\":true}") << target;
    return v;
  }

  // Changes what the certificate source gets the next time it asks; tokens_, which Authorize looks
  // in, stays as it is.
  void SetSiteTokens(std::vector<std::string> t) {
    std::lock_guard lk(mu_);
    siteTokens_ = std::move(t);
  }

  // Members are destroyed in reverse order, so the client and its tasks go before the threads, the
  // rendezvous and the log they use.
  testing::EchoServer camera_;
  std::string cam_;
  core::IoThreads io_{2};
  testing::FakeRendezvous rv_;
  testing::LogCapture log_;
  std::map<std::string, Authorization> tokens_;
  std::mutex mu_;
  std::vector<std::string> siteTokens_;
  std::shared_ptr<CertSource> certs_;
  Options opts_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<core::TaskGroup> tasks_;
  core::CancelFunc cancel_;
};

}  // namespace vistrel::tunnel
