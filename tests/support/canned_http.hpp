// A plain HTTP server on loopback that answers every request with the
// answer set for it, and keeps what it was asked: for clients whose every
// reading of an answer, good or hostile, is to be tried.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tasks.hpp"
#include "net/http_server.hpp"

namespace vistrel::testing {

// Gives each request of a client under test one settable reply and records what was asked. The
// test and the request handler meet in a mutex-guarded State: Answer() sets the reply for later
// requests, and Requests() copies the record so far. The constructor listens before it returns, so
// URL() can be used at once.
struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

struct CannedRequest {
  std::string method, target, authorization, contentType, body;
};

class CannedServer {
 public:
  CannedServer() : state_(std::make_shared<State>()) {
    net::ServerOptions so;
    so.addr = "127.0.0.1:0";
    // The handler holds State weakly and locks it for each request; once State is gone, serve()
    // returns without a reply.
    std::weak_ptr<State> weak = state_;
    so.handler = [weak](net::Request& r, net::ResponseWriter& w) { return serve(weak, r, w); };
    server_ = std::make_unique<net::Server>(io_.Executor(), std::move(so));
    if (auto l = server_->Listen(); !l) throw std::runtime_error(l.error().Text());
    tasks_.Spawn(io_.Executor(), loop(server_.get()), "canned server");
  }
  ~CannedServer() {
    (void)server_->Shutdown(std::chrono::seconds(2));
    // loop() uses the server through a raw pointer, so server_ is reset only after this wait.
    tasks_.Wait();
    server_.reset();
    io_.Stop();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void Answer(CannedAnswer a) {
    std::lock_guard lk(state_->mu);
    state_->answer = std::move(a);
  }
  std::vector<CannedRequest> Requests() const {
    std::lock_guard lk(state_->mu);
    return state_->seen;
  }

 private:
  struct State {
    std::mutex mu;
    CannedAnswer answer;
    std::vector<CannedRequest> seen;
  };

  static boost::asio::awaitable<void> serve(std::weak_ptr<State> weak, net::Request& r, net::ResponseWriter& w) {
    auto st = weak.lock();
    if (!st) co_return;
    auto body = co_await r.ReadBody(1 << 20);
    CannedAnswer a;
    {
      std::lock_guard lk(st->mu);
      // A body that could not be read is recorded as empty, and the request is still answered.
      st->seen.push_back({r.method, r.target, std::string(r.Header("Authorization")),
                          std::string(r.Header("Content-Type")), body.value_or("")});
      // Copied under the lock and sent after its release, so the mutex is not held across the
      // co_await.
      a = st->answer;
    }
    co_await w.Reply(a.status, a.contentType, a.body);
  }
  static boost::asio::awaitable<void> loop(net::Server* s) { co_await s->Serve(); }

  core::IoThreads io_{1};
  core::TaskGroup tasks_;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::Server> server_;
};

}  // namespace vistrel::testing
