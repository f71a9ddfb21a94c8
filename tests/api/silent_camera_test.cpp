// Cameras that never answer must not hold up anything else the relay does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "net/file_serve.hpp"
#include "net/http_client.hpp"
#include "onvif/onvif.hpp"
#include "server_fixture.hpp"

namespace vistrel::api {
namespace {

using namespace std::chrono_literals;

// Takes connections into its backlog and never reads or answers them.
class SilentCamera {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname() reads it back for XAddr(). The
  // kernel completes handshakes for queued connections without accept(), so a client connects and
  // then waits for a reply. The backlog of 64 leaves room for the eight calls.
  SilentCamera() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentCamera() { ::close(fd_); }
  std::string XAddr() const { return "http://127.0.0.1:" + std::to_string(port_) + "/onvif/device_service"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ServerFixture, SilentCamerasHoldUpNeitherFileReadsNorHealth) {
  SilentCamera cam;
  net::HTTPClientOptions ho;
  // Longer than the two 10 s waits below together, so a camera call cannot time out by itself
  // before the check that none has ended.
  ho.timeout = 60s;
  onvif::Client onvif(std::make_shared<net::HTTPClient>(ho));
  auto [ctx, cancel] = core::NewCancelable();
  // Atomic because completion handlers may raise it on other threads while the test thread reads
  // it.
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(io_.Executor(), onvif.Profiles(ctx, {cam.XAddr(), "admin", core::Secret("pw")}),
                   [&ended](std::exception_ptr, auto) { ++ended; });
  }
  std::this_thread::sleep_for(200ms);  // the calls are connected and waiting

  auto dir = std::filesystem::temp_directory_path() / ("silent-camera-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(1 << 20, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  std::ofstream(dir / "clip.mp4", std::ios::binary) << content;

  auto read = std::async(std::launch::async, [&] {
    testing::Call c;
    c.target = "/clip.mp4";
    c.headers["Range"] = "bytes=1000-1099";
    std::string path = (dir / "clip.mp4").string();
    // A coroutine lambda reaches its captures through the closure object, so serve is a named
    // local that outlives the Invoke() call.
    net::Handler serve = [path](net::Request& r, net::ResponseWriter& w) -> asio::awaitable<void> {
      net::FileOptions opts;
      auto serving = net::ServeFile(r, w, path, opts);
      auto served = co_await std::move(serving);
      EXPECT_TRUE(served);
    };
    return testing::Invoke(serve, c);
  });
  auto health = std::async(std::launch::async, [&] {
    testing::Call c;
    c.target = "/api/healthz";
    return testing::Invoke(srv_->Handler(), c);
  });

  // These checks don't leave the test when they fail, so cancel() still runs and can release a
  // read that is stuck behind the camera calls before get() blocks on it.
  bool readInTime = read.wait_for(10s) == std::future_status::ready;
  bool healthInTime = health.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(readInTime) << "a file read waited behind camera calls";
  EXPECT_TRUE(healthInTime);
  EXPECT_EQ(ended.load(), 0) << "the camera calls should still be waiting";
  cancel();
  auto r = read.get();
  auto h = health.get();
  EXPECT_EQ(r.status, 206);
  // A byte range includes both ends, so 1000-1099 is 100 bytes. The first is 'm', since 1000 % 26
  // is 12, and a range off by one would start with another letter.
  EXPECT_EQ(r.body, content.substr(1000, 100));
  EXPECT_EQ(h.status, 200);
  // Polls for up to 100 x 50 ms, 5 s in all, far below the 60 s timeout, so calls that end here
  // ended through cancel().
  for (int i = 0; i < 100 && ended.load() < 8; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended.load(), 8) << "cancelled calls end at once";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vistrel::api
