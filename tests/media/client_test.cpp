// The RTSP client against a scripted server: the whole exchange with Digest
// authentication and keep-alive, refused credentials, hostile answers, stray
// bytes in the stream, time limits that close the connection, cancellation
// and the dial function.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>

#include "core/tasks.hpp"
#include "fake_rtsp_server.hpp"
#include "media/rtsp/client.hpp"

namespace vistrel::media::rtsp {
namespace {

using namespace std::chrono_literals;
using testing::FakeRtspConn;
using testing::FakeRtspServer;

constexpr const char* kSDP =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n";

std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload,
                               uint8_t payloadType = 96) {
  std::vector<uint8_t> p = {0x80,
                            uint8_t((marker ? 0x80 : 0) | payloadType),
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            uint8_t(ts >> 24),
                            uint8_t(ts >> 16),
                            uint8_t(ts >> 8),
                            uint8_t(ts),
                            0,
                            0,
                            0,
                            1};
  // resize and copy: GCC 12 warns falsely about insert at the end of a fresh vector
  p.resize(12 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 12);
  return p;
}

// Answers OPTIONS, DESCRIBE (with kSDP), SETUP and PLAY without asking for credentials.
bool handshake(FakeRtspConn& c, int setups = 1, const std::string& sdp = kSDP) {
  for (const char* method : {"OPTIONS", "DESCRIBE"}) {
    auto r = c.Read();
    if (!r || r->method != method) return false;
    if (r->method == "DESCRIBE") {
      c.Reply(*r, 200, "OK", "Content-Type: application/sdp\r\n", sdp);
    } else {
      c.Reply(*r, 200, "OK");
    }
  }
  for (int i = 0; i < setups; ++i) {
    auto r = c.Read();
    if (!r || r->method != "SETUP") return false;
    c.Reply(*r, 200, "OK", "Session: 77\r\nTransport: " + *r->Get("Transport") + "\r\n");
  }
  auto r = c.Read();
  if (!r || r->method != "PLAY") return false;
  c.Reply(*r, 200, "OK", "Session: 77\r\n");
  return true;
}

class RtspClient : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 20s) {
    auto f = asio::co_spawn(io_.Executor(), std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the client did not finish in time";
      std::abort();
    }
    return f.get();
  }

  // Start, Describe, Setup of the video, Play.
  core::Result<> open(Client& c, const std::string& url, core::ContextPtr ctx = core::Context::Background()) {
    if (auto r = run(c.Start(ctx, url)); !r) return r;
    auto d = run(c.Describe());
    if (!d) return std::unexpected(d.error());
    if (auto r = run(c.Setup(*d, 0)); !r) return r;
    return run(c.Play());
  }

  core::IoThreads io_{1};
};

std::map<std::string, std::string> authParams(std::string_view v) {
  std::map<std::string, std::string> out;
  v.remove_prefix(v.find(' ') + 1);
  while (!v.empty()) {
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(v.substr(0, eq));
    while (!key.empty() && key.front() == ' ') key.erase(0, 1);
    v.remove_prefix(eq + 1);
    std::string val;
    if (!v.empty() && v.front() == '"') {
      size_t end = v.find('"', 1);
      val = std::string(v.substr(1, end - 1));
      v.remove_prefix(end + 1);
    } else {
      val = std::string(v.substr(0, v.find(',')));
      v.remove_prefix(val.size());
    }
    if (!v.empty() && v.front() == ',') v.remove_prefix(1);
    out[key] = val;
  }
  return out;
}

TEST_F(RtspClient, WholeSessionWithDigestKeepAliveAndTeardown) {
  std::promise<void> keepAlive, teardown;
  std::string setupURI, setupTransport, playSession;
  FakeRtspServer server([&](FakeRtspConn& c) {
    auto r = c.Read();
    ASSERT_TRUE(r && r->method == "OPTIONS");
    c.Reply(*r, 200, "OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER, TEARDOWN\r\n");
    r = c.Read();
    ASSERT_TRUE(r && r->method == "DESCRIBE");
    EXPECT_FALSE(r->Get("Authorization"));
    c.Reply(*r, 401, "Unauthorized",
            "WWW-Authenticate: Basic realm=\"cam\"\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n0nce\", "
            "qop=\"auth\"\r\n");
    r = c.Read();
    ASSERT_TRUE(r && r->method == "DESCRIBE" && r->Get("Authorization"));
    auto a = authParams(*r->Get("Authorization"));
    EXPECT_EQ(a["username"], "u");
    EXPECT_EQ(a["response"],
              DigestResponse("MD5", "u", "cam", "p w", "DESCRIBE", a["uri"], "n0nce", a["nc"], a["cnonce"], "auth"));
    EXPECT_EQ(a["uri"], r->uri);
    c.Reply(*r, 200, "OK", "Content-Type: application/sdp\r\nContent-Base: " + r->uri + "/\r\n", kSDP);
    r = c.Read();
    ASSERT_TRUE(r && r->method == "SETUP");
    setupURI = r->uri;
    setupTransport = *r->Get("Transport");
    EXPECT_TRUE(r->Get("Authorization"));
    c.Reply(*r, 200, "OK", "Session: 12345678;timeout=2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n");
    r = c.Read();
    ASSERT_TRUE(r && r->method == "PLAY");
    playSession = r->Get("Session") ? *r->Get("Session") : "";
    // One packet ahead of the answer, as some cameras do.
    c.Frame(4, rtpPacket(1, 1000, true, {0x65, 0x88}));
    c.Reply(*r, 200, "OK", "Session: 12345678\r\n");
    c.Frame(5,
            {0x80, 0xc8, 0x00, 0x06, 0, 0, 0, 1, 0xe7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xe8, 0, 0, 0, 0, 0, 0, 0, 0});
    c.Frame(9, rtpPacket(1, 1, true, {0x41}));  // a channel nobody set up
    c.Frame(4, rtpPacket(2, 4600, true, {0x41, 0x9a}));
    for (;;) {
      r = c.Read(5s);
      if (!r) return;
      if (r->method == "GET_PARAMETER") {
        EXPECT_EQ(*r->Get("Session"), "12345678");
        c.Reply(*r, 200, "OK");
        keepAlive.set_value();
      } else if (r->method == "TEARDOWN") {
        teardown.set_value();
        EXPECT_TRUE(c.WaitClosed(3s));
        return;
      }
    }
  });

  ClientOptions o;
  o.user = "u";
  o.password = "p w";
  Client c(io_.Executor(), o);
  std::mutex mu;
  std::vector<std::pair<size_t, int64_t>> got;
  std::promise<void> two;
  c.OnPacket([&](const TimedPacket& p) {
    std::lock_guard lk(mu);
    got.emplace_back(p.media, p.pts);
    EXPECT_EQ(p.clockRate, 90000u);
    if (got.size() == 2) two.set_value();
  });
  auto r = open(c, "rtsp://wrong:creds@127.0.0.1:" + std::to_string(server.Port()) + "/cam");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(setupURI, server.URL() + "/stream=0");
  EXPECT_EQ(setupTransport, "RTP/AVP/TCP;unicast;interleaved=0-1");
  EXPECT_EQ(playSession, "12345678");
  ASSERT_EQ(two.get_future().wait_for(5s), std::future_status::ready);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<std::pair<size_t, int64_t>>{{0, 0}, {0, 3600}}));
  }
  ASSERT_EQ(keepAlive.get_future().wait_for(5s), std::future_status::ready);
  c.Close();
  ASSERT_EQ(teardown.get_future().wait_for(5s), std::future_status::ready);
  auto w = run(c.Wait());
  EXPECT_TRUE(w) << w.error().Text();
}

TEST_F(RtspClient, RefusedCredentialsKeepTheStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    int requests;  // DESCRIBE requests the server sees
  };
  const Case cases[] = {{"wrong password", "u", 2}, {"no credentials", std::nullopt, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> describes{0};
    FakeRtspServer server([&](FakeRtspConn& c) {
      while (auto r = c.Read()) {
        if (r->method == "OPTIONS") {
          c.Reply(*r, 200, "OK");
          continue;
        }
        ++describes;
        c.Reply(*r, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"x\", algorithm=SHA-256\r\n");
      }
    });
    ClientOptions o;
    o.user = tc.user;
    if (tc.user) o.password = "bad";
    Client c(io_.Executor(), o);
    ASSERT_TRUE(run(c.Start(core::Context::Background(), server.URL())));
    auto d = run(c.Describe());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Status(), 401);
    EXPECT_TRUE(d.error().Is(ErrStatus));
    EXPECT_EQ(d.error().Text(), "rtsp: DESCRIBE: 401 Unauthorized");
    EXPECT_EQ(describes, tc.requests);
    c.Close();
    run(c.Wait());
  }
}

TEST_F(RtspClient, UnanswerableChallengeIsAnAuthenticationSetupFailure) {
  FakeRtspServer server([&](FakeRtspConn& c) {
    while (auto r = c.Read()) c.Reply(*r, 401, "Unauthorized", "WWW-Authenticate: Negotiate abc\r\n");
  });
  ClientOptions o;
  o.user = "u";
  o.password = "p";
  Client c(io_.Executor(), o);
  auto r = run(c.Start(core::Context::Background(), server.URL()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAuthSetup)) << r.error().Text();
  EXPECT_EQ(r.error().Status(), 401);
}

TEST_F(RtspClient, HostileAnswersEndTheSession) {
  std::string endless = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
  while (endless.size() < 64 * 1024) endless += "X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  struct Case {
    const char* name;
    std::string answer;
    const char* want;  // part of the error
  };
  const Case cases[] = {
      {"endless garbage", std::string(70 * 1024, '\x01'), "garbage in the stream"},
      {"endless headers", endless, "message head too long"},
      {"absurd Content-Length", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 99999999999\r\n\r\n", "body too large"},
      {"malformed status line", "RTSP/1.0 abc\r\n\r\n", "malformed status line"},
      {"bad SDP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 14\r\n\r\nm=video\r\nv=0\r\n", "not a description"},
      {"not SDP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi",
       "not a session description"},
      {"refusal", "RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n", "404 Not Found"},
      {"truncated interleaved frame", std::string("$\x00\xff\xff", 4) + std::string(10, 'x'), "no answer within"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRtspServer server([&](FakeRtspConn& c) {
      auto r = c.Read();
      if (!r) return;
      c.Reply(*r, 200, "OK");
      r = c.Read();
      if (!r) return;
      c.Send(tc.answer);
      c.WaitClosed(5s);
    });
    ClientOptions o;
    o.readTimeout = 500ms;
    Client c(io_.Executor(), o);
    ASSERT_TRUE(run(c.Start(core::Context::Background(), server.URL())));
    auto d = run(c.Describe());
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().Text().find(tc.want), std::string::npos) << d.error().Text();
    c.Close();
    run(c.Wait());
  }
}

TEST_F(RtspClient, TimeLimitClosesTheConnection) {
  std::promise<bool> closed;
  FakeRtspServer server([&](FakeRtspConn& c) {
    auto r = c.Read();
    c.Reply(*r, 200, "OK");
    c.Read();  // DESCRIBE, never answered
    closed.set_value(c.WaitClosed(5s));
  });
  ClientOptions o;
  o.readTimeout = 300ms;
  Client c(io_.Executor(), o);
  ASSERT_TRUE(run(c.Start(core::Context::Background(), server.URL())));
  auto t0 = std::chrono::steady_clock::now();
  auto d = run(c.Describe());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrTimeout)) << d.error().Text();
  EXPECT_EQ(d.error().Text(), "rtsp: DESCRIBE: no answer within 300ms");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(closed.get_future().get()) << "the socket stayed open after the time limit";
  auto w = run(c.Wait());
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrTimeout));
}

TEST_F(RtspClient, SilentCameraEndsThePlayingSession) {
  FakeRtspServer server([&](FakeRtspConn& c) {
    if (!handshake(c)) return;
    c.WaitClosed(5s);
  });
  ClientOptions o;
  o.readTimeout = 400ms;
  o.keepAlive = 100ms;  // answers to keep-alives are not data from the camera
  Client c(io_.Executor(), o);
  c.OnPacket([](const TimedPacket&) {});
  ASSERT_TRUE(open(c, server.URL()));
  auto t0 = std::chrono::steady_clock::now();
  auto w = run(c.Wait());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "rtsp: no data within 400ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(RtspClient, ServerEndingThePlayingSessionIsNoError) {
  FakeRtspServer server([&](FakeRtspConn& c) {
    if (!handshake(c)) return;
    c.Frame(0, rtpPacket(1, 0, true, {0x65}));
    c.Shutdown();
  });
  Client c(io_.Executor());
  std::atomic<int> packets{0};
  c.OnPacket([&](const TimedPacket&) { ++packets; });
  ASSERT_TRUE(open(c, server.URL()));
  auto w = run(c.Wait());
  EXPECT_TRUE(w) << w.error().Text();
  EXPECT_EQ(packets, 1);
}

TEST_F(RtspClient, OnlyTheFormatSetUpIsDeliveredWithItsClock) {
  // Audio whose first format is G.711 at 8 kHz, though AAC at 48 kHz is
  // what a reader takes; and a metadata media with a broken line that
  // nobody sets up.
  const std::string sdp =
      "v=0\r\ns=test\r\nt=0 0\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
      "m=audio 0 RTP/AVP 0 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n"
      "m=application x RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000/bad\r\na=control:stream=2\r\n";
  FakeRtspServer server([&](FakeRtspConn& c) {
    if (!handshake(c, 2, sdp)) return;
    c.Frame(0, rtpPacket(1, 1000, true, {0x65}));
    c.Frame(0, rtpPacket(2, 1000, true, {0x65}, 26));  // another payload type on the video channel
    c.Frame(2, rtpPacket(1, 500, true, {0x00}, 0));
    c.Frame(2, rtpPacket(2, 2000, true, {0x00, 0x10, 0x00, 0x01, 0x21}, 97));
    c.Frame(2, rtpPacket(3, 3024, true, {0x00, 0x10, 0x00, 0x01, 0x21}, 97));
    c.Shutdown();
  });
  Client c(io_.Executor());
  std::mutex mu;
  std::vector<std::tuple<size_t, int, uint32_t>> got;  // media, payload type, clock
  c.OnPacket([&](const TimedPacket& p) {
    std::lock_guard lk(mu);
    got.emplace_back(p.media, p.packet.payloadType, p.clockRate);
  });
  ASSERT_TRUE(run(c.Start(core::Context::Background(), server.URL())));
  auto d = run(c.Describe());
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->session.media.size(), 3u);
  ASSERT_TRUE(run(c.Setup(*d, 0)));
  ASSERT_TRUE(run(c.Setup(*d, 1)));
  ASSERT_TRUE(run(c.Play()));
  EXPECT_TRUE(run(c.Wait()));
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::tuple<size_t, int, uint32_t>>{{0, 96, 90000}, {1, 97, 48000}, {1, 97, 48000}}));
}

TEST_F(RtspClient, StrayBytesBetweenAnswersAndFramesAreSkipped) {
  FakeRtspServer server([&](FakeRtspConn& c) {
    c.Send("\r\n");
    if (!handshake(c)) return;
    c.Send(std::string_view("\r\n\x00\xff padding\r\n", 14));
    c.Frame(0, rtpPacket(1, 0, true, {0x65}));
    c.Send("\n");
    c.Frame(0, rtpPacket(2, 3000, true, {0x41}));
    // Text that begins like a message but is none: picked up again at the next frame.
    c.Send("HELLO\r\n\r\n");
    c.Frame(0, rtpPacket(3, 6000, true, {0x41}));
    c.Send(std::string_view("X\x01\x02", 3));
    c.Frame(0, rtpPacket(4, 9000, true, {0x41}));
    c.Send("Date: today\r\n");
    c.Frame(0, rtpPacket(5, 12000, true, {0x41}));
    c.Shutdown();
  });
  Client c(io_.Executor());
  std::atomic<int> packets{0};
  c.OnPacket([&](const TimedPacket&) { ++packets; });
  ASSERT_TRUE(open(c, server.URL()));
  auto w = run(c.Wait());
  EXPECT_TRUE(w) << w.error().Text();
  EXPECT_EQ(packets, 5);
}

TEST_F(RtspClient, NoHandlerCallOnceCloseHasReturned) {
  // Close from the test's thread while the handler runs on the client's,
  // and from within the handler; the camera keeps sending all along.
  for (bool fromHandler : {false, true}) {
    SCOPED_TRACE(fromHandler ? "from the handler" : "from another thread");
    std::atomic<bool> stop{false};
    FakeRtspServer server([&](FakeRtspConn& c) {
      if (!handshake(c)) return;
      for (uint16_t seq = 1; !stop; ++seq) {
        c.Frame(0, rtpPacket(seq, seq * 3000u, true, {0x41}));
        std::this_thread::sleep_for(100us);
      }
    });
    struct Stop {
      std::atomic<bool>& stop;
      ~Stop() { stop = true; }
    } stopServer{stop};
    Client c(io_.Executor());
    std::atomic<bool> closed{false};
    std::atomic<int> packets{0}, late{0};
    std::promise<void> some;
    c.OnPacket([&](const TimedPacket&) {
      if (closed) ++late;
      if (++packets == 20) {
        if (fromHandler) {
          c.Close();
          closed = true;
          return;
        }
        some.set_value();
      }
      std::this_thread::sleep_for(1ms);
      if (closed) ++late;  // a call in progress ends before Close returns
    });
    ASSERT_TRUE(open(c, server.URL()));
    if (!fromHandler) {
      ASSERT_EQ(some.get_future().wait_for(5s), std::future_status::ready);
      c.Close();
      closed = true;
    }
    auto w = run(c.Wait());
    EXPECT_TRUE(w) << w.error().Text();
    EXPECT_EQ(late, 0);
    EXPECT_GE(packets, 20);
  }
}

TEST_F(RtspClient, OperationsKeepWhatTheyWereCalledWith) {
  std::string setupURI;
  FakeRtspServer server([&](FakeRtspConn& c) {
    auto r = c.Read();
    c.Reply(*r, 200, "OK");
    r = c.Read();
    c.Reply(*r, 200, "OK", "Content-Type: application/sdp\r\n", kSDP);
    r = c.Read();
    if (!r) return;
    setupURI = r->uri;
    c.Reply(*r, 200, "OK", "Session: 1\r\nTransport: " + *r->Get("Transport") + "\r\n");
    c.WaitClosed(5s);
  });
  Client c(io_.Executor());
  ASSERT_TRUE(run(c.Start(core::Context::Background(), server.URL())));
  auto d = run(c.Describe());
  ASSERT_TRUE(d);
  // The operation starts when awaited; what it was given may have changed by then.
  auto op = c.Setup(*d, 0);
  d->session.media[0].control = "changed";
  d->baseURL = "rtsp://127.0.0.1:1/elsewhere";
  ASSERT_TRUE(run(std::move(op)));
  EXPECT_EQ(setupURI, server.URL() + "/stream=0");
  c.Close();
  run(c.Wait());
}

TEST_F(RtspClient, CancelledContextStopsTheRequest) {
  std::promise<bool> closed;
  FakeRtspServer server([&](FakeRtspConn& c) {
    auto r = c.Read();
    c.Reply(*r, 200, "OK");
    c.Read();
    closed.set_value(c.WaitClosed(5s));
  });
  Client c(io_.Executor());
  auto [ctx, cancel] = core::NewCancelable();
  ASSERT_TRUE(run(c.Start(ctx, server.URL())));
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto d = run(c.Describe());
  canceller.join();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(core::ErrCanceled)) << d.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(closed.get_future().get());
}

TEST_F(RtspClient, DialFunctionDecidesWhereTheBytesGo) {
  FakeRtspServer server([&](FakeRtspConn& c) {
    auto r = c.Read();
    c.Reply(*r, 200, "OK");
    r = c.Read();
    EXPECT_EQ(r->uri, "rtsp://camera.invalid:8554/live");
    c.Reply(*r, 200, "OK", "Content-Type: application/sdp\r\n", kSDP);
    c.WaitClosed(5s);
  });
  std::string dialled;
  ClientOptions o;
  o.dial = [&](core::ContextPtr, std::string host, uint16_t port) -> asio::awaitable<core::Result<ConnPtr>> {
    dialled = host + " " + std::to_string(port);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return core::Fail("socketpair");
    server.Serve(fds[1]);
    asio::local::stream_protocol::socket s(co_await asio::this_coro::executor);
    s.assign(asio::local::stream_protocol(), fds[0]);
    co_return std::make_unique<StreamConn<asio::local::stream_protocol::socket>>(std::move(s));
  };
  Client c(io_.Executor(), o);
  ASSERT_TRUE(run(c.Start(core::Context::Background(), "rtsp://camera.invalid:8554/live")));
  auto d = run(c.Describe());
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->session.media.size(), 2u);
  EXPECT_EQ(dialled, "camera.invalid 8554");
  EXPECT_EQ(server.Accepted(), 0);
  c.Close();
  EXPECT_TRUE(run(c.Wait()));
}

// A dial that only ends with its context.
asio::awaitable<core::Result<ConnPtr>> stuckDial(core::ContextPtr ctx, std::string, uint16_t) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto ex = timer->get_executor();
  auto id = ctx->OnDone([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ctx->RemoveCallback(id);
  co_return std::unexpected(*ctx->Err());
}

TEST_F(RtspClient, DialEndsAtTheTimeLimitOrOnClose) {
  ClientOptions o;
  o.readTimeout = 300ms;
  o.dial = stuckDial;
  {
    Client c(io_.Executor(), o);
    auto r = run(c.Start(core::Context::Background(), "rtsp://127.0.0.1:9/x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "rtsp: dial 127.0.0.1:9: no connection within 300ms");
  }
  o.readTimeout = 10s;
  Client c(io_.Executor(), o);
  auto f =
      asio::co_spawn(io_.Executor(), c.Start(core::Context::Background(), "rtsp://127.0.0.1:9/x"), asio::use_future);
  std::this_thread::sleep_for(100ms);
  c.Close();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().Text();
  EXPECT_TRUE(run(c.Wait()));
}

TEST_F(RtspClient, RefusedTcpConnection) {
  int port;
  {
    FakeRtspServer gone([](FakeRtspConn&) {});
    port = gone.Port();
  }
  Client c(io_.Executor());
  auto r = run(c.Start(core::Context::Background(), "rtsp://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rtsp: dial 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(r.error().Status());
}

}  // namespace
}  // namespace vistrel::media::rtsp
