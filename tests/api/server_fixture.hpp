// An API server over a real registry on loopback, with its log lines kept,
// for the API's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "core/tasks.hpp"
#include "fake_http.hpp"
#include "relay/manager.hpp"

namespace vistrel::api {

inline const std::string kMaster = "master-token-0123456789abcdef0123456789";

// Derived fixtures call this SetUp before their own and take the handler from srv_ once it is
// configured; h_ stays empty until then.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink writes to this fixture's members, under the mutex because the registry's executor
    // runs on another thread.
    log_ = std::make_shared<core::Logger>(core::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
    relay::Options ro;
    ro.log = log_;
    ro.bindHost = "127.0.0.1";
    ro.executor = io_.Executor();
    mgr_ = std::make_shared<relay::Manager>(ro);
    Options o;
    o.log = log_;
    o.registry = std::make_shared<RegistryOf<relay::Manager>>(mgr_);
    o.token = kMaster;
    o.version = "2026.11.8";
    srv_ = std::make_unique<Server>(o);
  }
  // The registry shuts down while the threads behind its executor still run; only then are they
  // stopped.
  void TearDown() override {
    mgr_->Shutdown();
    io_.Stop();
  }

  // Counts lines, not occurrences: a line holding the needle twice adds one.
  size_t countLines(const std::string& needle) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Declared first and so destroyed last, after the registry that was given its executor.
  core::IoThreads io_{1};
  core::LoggerPtr log_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<relay::Manager> mgr_;
  std::unique_ptr<Server> srv_;
  net::Handler h_;
};

}  // namespace vistrel::api
