// Runs the port mapper alone, for tests in network namespaces: it wants the
// ports it is given, writes its log and every change of its status to
// standard error ("status ms=<since start> <json>"), and on SIGTERM or
// SIGINT releases everything and writes "released".
//
//   vistrel-portmap-driver [--renew 20m] [--api 18088] [--port 18600]...
#include <signal.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/duration.hpp"
#include "core/tasks.hpp"
#include "portmap/mapper.hpp"

using namespace vistrel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto start = std::chrono::steady_clock::now();
  core::IoThreads io(2);
  portmap::Options o;
  o.log = std::make_shared<core::Logger>(core::Level::Debug);
  o.executor = io.Executor();
  std::vector<std::pair<int, std::string>> ports;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--renew") {
      auto d = core::ParseDuration(value);
      if (!d) return 2;
      o.renewEvery = *d;
    } else if (flag == "--api") {
      ports.emplace_back(std::stoi(value), "API di controllo");
    } else if (flag == "--port") {
      ports.emplace_back(std::stoi(value), "telecamera su " + value);
    } else {
      std::cerr << "unknown flag " << flag << "\n";
      return 2;
    }
  }
  portmap::Mapper m(o);
  auto [ctx, cancel] = core::NewCancelable();
  for (const auto& [port, what] : ports) m.Add(ctx, port, what);
  m.Start(ctx);

  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::string last;
    while (!done) {
      std::string now = boost::json::serialize(m.Status().ToJson());
      if (now != last) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::string line = "status ms=" + std::to_string(ms.count()) + " " + now + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        last = now;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  cancel();
  m.Close();
  done = true;
  watcher.join();
  std::fputs("released\n", stderr);
  return 0;
}
