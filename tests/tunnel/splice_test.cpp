/*
 * Runs the splices between two real loopback connections and checks that bytes arrive whole in
 * both directions, that the end of one side reaches the other, that time limits cut stalled and
 * busy streams, and that the registry cuts just the splices it is asked to. Rig owns the threads
 * and the coroutine, which does the viewer's handshake and then runs the chosen splice, while the
 * test acts as viewer and camera through blocking peers. The registry tests take the closers that
 * Rig saved and use them to cut a running splice from outside.
 */
#include "tunnel/splice.hpp"

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tasks.hpp"
#include "fixtures/tcp_pair.hpp"
#include "fixtures/test_tls.hpp"
#include "net/tls_stream.hpp"
#include "tunnel/peer.hpp"

namespace vistrel::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using Clock = std::chrono::steady_clock;
// Errors come back as values instead of exceptions, so a failed handshake can end the coroutine
// quietly.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The i * 7 term repeats every 256 bytes, and i >> 11 adds one every 2048 bytes: s[256] equals
// s[0], but s[2048] is seed + 1. A block lost or moved by 2048 bytes therefore shows up in the
// comparison.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + (i >> 11));
  return s;
}

// A splice between two loopback connections whose far ends, the viewer and
// the camera, the test drives. The splice runs on a strand of two threads.
class Rig {
 public:
  enum class Kind { Plain, Limited };

  explicit Rig(bool tlsViewer, Kind kind = Kind::Plain, SpliceLimits limits = {})
      : strand_(asio::make_strand(io_.Executor())) {
    auto [vs, vp] = testing::TCPPair(strand_);
    auto [cs, cp] = testing::TCPPair(strand_);
    viewerSide_ = net::MakeTCPStream(std::move(vs));
    if (tlsViewer) {
      cert_ = testing::MakeTestCert("relay.test");
      viewerSide_ = net::MakeTLSServerOver(std::move(viewerSide_), [this](std::string_view) { return cert_.server; });
    }
    cameraSide_ = net::MakeTCPStream(std::move(cs));
    // The closers must be taken now, because both streams are moved into the coroutine below.
    closeViewer = net::CloserOf(viewerSide_);
    closeCamera = net::CloserOf(cameraSide_);
    viewer.emplace(std::move(vp));
    camera.emplace(std::move(cp));
    // The streams come in as parameters, which the coroutine keeps in its own frame. Captures
    // would live in this lambda, which is gone when the constructor returns.
    auto run = [](net::AnyStream v, net::AnyStream c, Kind kind, SpliceLimits limits) -> asio::awaitable<void> {
      auto op = asio::async_initiate<decltype(kAwait), void(net::ErrorCode)>(
          [s = &v.Get()](auto h) { s->AsyncHandshake(std::move(h)); }, kAwait);
      auto [ec] = co_await std::move(op);
      if (ec) co_return;
      if (kind == Kind::Plain) {
        co_await PlainSplice(std::move(v), std::move(c));
      } else {
        co_await LimitedSplice(std::move(v), std::move(c), limits);
      }
    };
    started_ = Clock::now();
    asio::co_spawn(strand_, run(std::move(viewerSide_), std::move(cameraSide_), kind, limits),
                   [this](std::exception_ptr e) {
                     failed_ = e != nullptr;
                     done_.set_value(Clock::now() - started_);
                   });
    ended_ = done_.get_future();
    // The client's handshake blocks until the server side answers, so it has to come after the
    // spawn.
    if (tlsViewer) EXPECT_TRUE(viewer->StartTLS(*net::NewClientTLS(false)));
  }

  // How long the splice ran, once it has ended.
  std::optional<Clock::duration> Ended(std::chrono::milliseconds wait = 5s) {
    // failed_ is written before the promise is set and read after the wait, so the future orders
    // the two threads. The result can be taken once.
    if (ended_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    EXPECT_FALSE(failed_);
    return ended_.get();
  }

  std::optional<Peer> viewer, camera;
  std::function<void()> closeViewer, closeCamera;

 private:
  core::IoThreads io_{2};
  asio::strand<asio::any_io_executor> strand_;
  testing::TestCert cert_;
  net::AnyStream viewerSide_, cameraSide_;
  Clock::time_point started_;
  std::promise<Clock::duration> done_;
  std::future<Clock::duration> ended_;
  bool failed_ = false;
};

TEST(PlainSplice, CarriesBothWaysAndTheViewerGetsEverythingBeforeTheEnd) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS viewer" : "plain viewer (kernel copy)");
    Rig rig(tls);
    std::string up = pattern(1 << 20, 'u');
    std::string down = pattern(3 << 20, 'd');
    // Send blocks once the socket buffers are full, so a megabyte has to be written on one thread
    // while another reads it.
    std::thread viewerSends([&] { EXPECT_TRUE(rig.viewer->Send(up)); });
    // The viewer stays connected, so this read stops at a byte count; the viewer's read below has
    // no maximum and runs to the end of the stream.
    std::string atCamera = rig.camera->Read(up.size());
    viewerSends.join();
    // Comparing inside EXPECT_TRUE prints the size on failure, not a megabyte of data.
    EXPECT_TRUE(atCamera == up) << atCamera.size();
    // The camera answers and hangs up: the viewer reads it all, then an
    // orderly end.
    std::thread cameraSends([&] {
      EXPECT_TRUE(rig.camera->Send(down));
      rig.camera->Close();
    });
    std::string atViewer = rig.viewer->Read();
    cameraSends.join();
    EXPECT_TRUE(atViewer == down) << atViewer.size();
    // Clean means a close_notify for the TLS viewer and an ordinary end of stream for the plain
    // one; a reset would count as Error.
    EXPECT_EQ(rig.viewer->LastEnd(), Peer::End::Clean);
    EXPECT_TRUE(rig.Ended());
  }
}

TEST(PlainSplice, AViewerThatLeavesClosesTheCamera) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS viewer" : "plain viewer");
    Rig rig(tls);
    EXPECT_TRUE(rig.viewer->Send("OPTIONS rtsp://cam/ RTSP/1.0\r\n\r\n"));
    // Reading the first 10 bytes proves that the splice is running before the viewer leaves. Ended
    // reads the rest.
    EXPECT_EQ(rig.camera->Read(10), "OPTIONS rt");
    // This closes just the socket, so the TLS viewer leaves without a close_notify.
    rig.viewer->Close();
    EXPECT_TRUE(rig.camera->Ended());
    EXPECT_TRUE(rig.Ended());
  }
}

// In the first case nothing is sent, so the 150 ms limit on one operation fires long before the 10
// s total. In the second, the 300 ms total has to end the splice; its upper bound of 1500 ms lies
// below the 2 s operation limit, so an end by that limit would fail the test.
TEST(LimitedSplice, DeadlinesCutThePeers) {
  struct Case {
    const char* name;
    SpliceLimits limits;
    bool chatty;  // the camera sends a little every 20 ms
    Clock::duration atLeast, atMost;
  } cases[] = {
      {"both sides stall: one operation's limit", {150ms, 10s}, false, 140ms, 3s},
      {"busy past the whole limit", {2s, 300ms}, true, 290ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false, Rig::Kind::Limited, c.limits);
    std::atomic<bool> stop{false};
    std::thread chatter;
    if (c.chatty) {
      chatter = std::thread([&] {
        while (!stop && rig.camera->Send("x")) std::this_thread::sleep_for(20ms);
      });
    }
    EXPECT_TRUE(rig.viewer->Ended());
    auto ran = rig.Ended();
    // Stop and join before the ASSERT, which may return early: destroying a thread that is still
    // joinable ends the program.
    stop = true;
    if (chatter.joinable()) chatter.join();
    ASSERT_TRUE(ran);
    EXPECT_GE(*ran, c.atLeast);
    EXPECT_LE(*ran, c.atMost);
  }
}

TEST(Splices, CloseWhereCutsTheSelectedLiveSplices) {
  Splices reg;
  Rig cam1(true), cam2(false);
  int cancels = 0;
  auto r1 = reg.Add("cam1:554", false, cam1.closeViewer, [&] { ++cancels; });
  auto r2 = reg.Add("cam2:554", false, cam2.closeViewer, [&] { ++cancels; });
  ASSERT_TRUE(reg.AttachCamera(r1, cam1.closeCamera));
  ASSERT_TRUE(reg.AttachCamera(r2, cam2.closeCamera));
  EXPECT_EQ(reg.Size(), 2u);

  // From another thread than the splices', as the privacy wiring would.
  std::thread([&] {
    reg.CloseWhere([](const std::string& t, bool onvif) { return !onvif && t == "cam1:554"; });
  }).join();
  EXPECT_TRUE(cam1.camera->Ended());
  EXPECT_TRUE(cam1.viewer->Ended());
  EXPECT_TRUE(cam1.Ended());
  // A cut record can still be asked about until it is removed, and its cancel function has run
  // once.
  EXPECT_TRUE(reg.Cut(r1));
  EXPECT_EQ(cancels, 1);

  // The other one still carries bytes.
  EXPECT_FALSE(reg.Cut(r2));
  EXPECT_TRUE(cam2.viewer->Send("ping"));
  EXPECT_EQ(cam2.camera->Read(4), "ping");

  // A record already cut is not cut again.
  reg.CloseWhere([](const std::string&, bool) { return true; });
  // The predicate now selects both records, yet the count goes from 1 to 2, because r1 was cut
  // before and only r2 is cut here.
  EXPECT_EQ(cancels, 2);
  EXPECT_TRUE(cam2.Ended());
  reg.Remove(r1);
  reg.Remove(r2);
  EXPECT_EQ(reg.Size(), 0u);
}

TEST(Splices, ARecordCutBeforeItsCameraAnswersNeverGetsOne) {
  Splices reg;
  auto [ctx, cancel] = core::NewCancelable();
  int viewerClosed = 0, cameraClosed = 0;
  // With no camera attached, the record stands as it does during a dial: it holds the viewer's
  // closer and the function that cancels the dial.
  auto r = reg.Add(
      "[fe80::1]:80", true, [&] { ++viewerClosed; }, cancel);
  // ONVIF splices are told apart from camera splices.
  reg.CloseWhere([](const std::string&, bool onvif) { return !onvif; });
  EXPECT_FALSE(ctx->Done());
  reg.CloseWhere([](const std::string& t, bool onvif) { return onvif && t == "[fe80::1]:80"; });
  EXPECT_TRUE(ctx->Done());  // aborts the dial in progress
  EXPECT_EQ(viewerClosed, 1);
  // A dial can succeed just after the cut. The false result tells the caller that the record did
  // not take the camera.
  EXPECT_FALSE(reg.AttachCamera(r, [&] { ++cameraClosed; }));
  EXPECT_EQ(cameraClosed, 0);  // the caller closes it
  reg.Remove(r);
}

}  // namespace
}  // namespace vistrel::tunnel
