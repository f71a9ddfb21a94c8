// Streams the fake rendezvous opens: the target checks before the dial-back,
// the negotiation (inner TLS, token line, scope), and what is served.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

#include "core/netaddr.hpp"
#include "tunnel/session_fixture.hpp"

namespace vistrel::tunnel {
namespace {

// The first term repeats every 256 bytes. Mixing in i >> 9 changes the sequence every 512 bytes,
// so a lost or swapped block shows up. The seed shifts the start: byte 0 is 0 for seed 0 and 7 for
// seed 1.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + size_t(seed) * 7) ^ (i >> 9));
  return s;
}

// Answers with what the request context says about the tunnel.
asio::awaitable<void> describeContext(net::Request& r, net::ResponseWriter& w) {
  // The context holds the scope without its type, so this cast relies on the tunnel having stored
  // a scope::Scope. A null scope stands for no restriction and is printed as "all".
  auto sc = std::static_pointer_cast<const scope::Scope>(r.context.scope);
  std::string hosts;
  for (const auto& h : scope::HostsOf(sc.get())) hosts += h + ",";
  std::string body = "path=" + r.path + " origin=" + r.context.origin + " inner=" + (InnerTLS(r.context) ? "1" : "0") +
                     " scope=" + (sc ? hosts : "all");
  co_await w.Reply(200, "text/plain", body);
}

// The stream must be ready for HTTP, either negotiated or plain. "Connection: close" makes the
// server end the stream, which ReadToEnd waits for.
std::string get(testing::FakeViewer& v, const std::string& path) {
  EXPECT_TRUE(v.Write("GET " + path + " HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n"));
  return v.ReadToEnd(5s);
}

class OpenTest : public SessionTest {};

TEST_F(OpenTest, SplicesACameraThroughTheInnerTLS) {
  StartUp();
  auto v = Open(cam_);
  ASSERT_TRUE(v);
  // The splice is registered just after the viewer hears its token was taken.
  EXPECT_TRUE(Eventually([&] { return client_->Splices() == 1u; }));
  // 256 KiB has to make the round trip through the echoing camera, far more than a single read or
  // write would carry.
  std::string data = pattern(256 << 10, 1);
  ASSERT_TRUE(v->Write(data));
  EXPECT_TRUE(v->Read(data.size()) == data);
  // Ending only the sending side must travel to the camera and come back as a full close.
  v->ShutdownSend();
  EXPECT_TRUE(v->WaitClosed(5s));
  // The counts are polled because the client clears its books a little after the viewer sees the
  // stream end.
  EXPECT_TRUE(Eventually([&] { return client_->Splices() == 0 && client_->Streams() == 0; }));
  EXPECT_TRUE(rv_.Violations().empty());
}

TEST_F(OpenTest, AcceptsOnlyTokenLinesThatKnowTheTargetsScope) {
  StartUp();
  std::string camOf = cam_;
  std::string longUnknown = "{\"v\":1,\"token\":\"";
  // The text before and after the filler takes 16 and 3 bytes, so 4078 letters bring the line to
  // 4097 with its line feed. It is well formed and fails only because the token is unknown.
  longUnknown += std::string(4097 - longUnknown.size() - 3, 'u') + "\"}\n";
  ASSERT_EQ(longUnknown.size(), 4097u);
  // A line of 4097 bytes is still read and answered, while one of 4098 is cut off with no answer
  // at all, and so is one that comes too late. The unknown token needs checkProof off: the
  // certificate has no proof for it, and the viewer would stop before sending the line.
  struct Case {
    std::string name;
    testing::ViewerOptions o;
    std::string answer;
    std::string log;
  } cases[] = {
      {"master", {.token = kMaster}, "{\"ok\":true}", ""},
      {"site token of the camera", {.token = kSiteA, .master = false}, "{\"ok\":true}", ""},
      {"site token of another site",
       {.token = kSiteB, .master = false},
       "{\"ok\":false,\"error\":\"token\"}",
       "level=WARN msg=\"tunnel: a site token for a camera of another site\" target=" + camOf},
      {"unknown token",
       {.token = "nobody", .checkProof = false},
       "{\"ok\":false,\"error\":\"token\"}",
       "msg=\"tunnel: refused a viewer whose token this relay does not know\" target=" + camOf},
      {"version 2",
       {.token = kMaster, .line = "{\"v\":2,\"token\":\"" + std::string(kMaster) + "\"}\n"},
       "{\"ok\":false,\"error\":\"token\"}",
       "whose token this relay does not know"},
      {"not JSON",
       {.token = kMaster, .line = "token " + std::string(kMaster) + "\n"},
       "{\"ok\":false,\"error\":\"token\"}",
       "whose token this relay does not know"},
      {"a line of 4097 bytes",
       {.token = kMaster, .line = longUnknown},
       "{\"ok\":false,\"error\":\"token\"}",
       "whose token this relay does not know"},
      {"a line of 4098 bytes",
       {.token = kMaster, .line = "{" + longUnknown},
       "closed",
       "level=WARN msg=\"tunnel: no token line from the viewer, or one that is too long\""},
      {"a slow line", {.token = kMaster, .lineDelay = 1500ms}, "closed", "no token line from the viewer"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same log text, so finding it is not enough. The count has to rise
    // above what earlier rows left.
    size_t before = c.log.empty() ? 0 : log_.Count(c.log);
    auto v = rv_.Open(cam_);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->Negotiate(c.o), c.answer) << c.name;
    // An accepted token must lead to a working splice, so four bytes go to the camera and back. A
    // refused one must end with the stream closed.
    if (c.answer == "{\"ok\":true}") {
      ASSERT_TRUE(v->Write("ping")) << c.name;
      EXPECT_EQ(v->Read(4), "ping") << c.name;
    } else {
      EXPECT_TRUE(v->WaitClosed(3s)) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(Eventually([&] { return log_.Count(c.log) > before; })) << c.name;
    }
  }
}

TEST_F(OpenTest, ClosesAViewerThatSaysNothing) {
  // Shortens the wait for the viewer's first byte. Options have to be set before StartUp, which
  // starts the client with them.
  opts_.firstByte = 200ms;
  StartUp();
  auto silent = rv_.Open(cam_);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->WaitClosed(3s));
  EXPECT_TRUE(Eventually([&] {
    return log_.Has("level=WARN msg=\"tunnel: the viewer sent nothing after the attach\" err=\"i/o timeout\" target=" +
                    cam_);
  }));
  // A viewer that shakes hands and then sends no token line.
  auto mute = rv_.Open(cam_);
  ASSERT_TRUE(mute);
  // The handshake succeeds, so the first-byte limit is met, and it is the wait for the token line
  // that has to end this one.
  EXPECT_EQ(mute->Negotiate({.token = kMaster, .sendLine = false}), "");
  EXPECT_TRUE(mute->WaitClosed(3s));
  EXPECT_TRUE(Eventually([&] { return log_.Has("no token line from the viewer"); }));
}

TEST_F(OpenTest, DropsASessionItCannotDialBackFor) {
  StartUp();
  // The dial-back needs a new connection and fails, but the control session is already open and is
  // not touched.
  rv_.RefuseNewConnections(true);
  // The stream reaches the rendezvous only through the dial-back, so without one the wait runs out
  // and gives null.
  EXPECT_EQ(rv_.Open(cam_, 500ms), nullptr);
  EXPECT_TRUE(Eventually(
      [&] { return log_.Has("level=WARN msg=\"tunnel: could not dial back for a session\" session=session-1 err="); }));
  rv_.RefuseNewConnections(false);
  EXPECT_TRUE(Open(cam_)) << "the control session is still up";
}

TEST_F(OpenTest, ClosesTheStreamOfACameraThatDoesNotAnswer) {
  StartUp();
  // The token is accepted before the camera is dialled. The viewer therefore gets a good
  // negotiation first, and learns of the dead camera only by the stream closing.
  auto v = Open("127.0.0.1:1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->WaitClosed(3s));
  EXPECT_TRUE(Eventually([&] {
    return log_.Has(
        "level=WARN msg=\"tunnel: camera did not answer\" target=127.0.0.1:1 err=\"dial tcp 127.0.0.1:1: connect: "
        "connection refused\"");
  }));
  EXPECT_TRUE(Eventually([&] { return client_->Splices() == 0; }));
}

TEST_F(OpenTest, PlainTextOnlyWhenAllowed) {
  StartUp();
  auto v = rv_.Open(cam_);
  ASSERT_TRUE(v);
  // The first bytes are no TLS handshake, which is how the relay recognises a plain-text session.
  ASSERT_TRUE(v->Write("OPTIONS rtsp://cam/ RTSP/1.0\r\n\r\n"));
  EXPECT_TRUE(v->WaitClosed(3s));
  EXPECT_TRUE(Eventually([&] {
    return log_.Has("level=WARN msg=\"tunnel: refused a plain-text session; this relay requires the inner TLS\"");
  }));
  Stop();

  // The hooks are changed between Stop and StartUp, so the second run starts with the new ones.
  opts_.hooks.Plaintext = true;
  opts_.hooks.Local = describeContext;
  StartUp();
  auto plain = rv_.Open(cam_);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->Write("hello"));
  // Works with no token line at all: in a plain-text session the first bytes already belong to the
  // camera.
  EXPECT_EQ(plain->Read(5), "hello");
  EXPECT_TRUE(log_.Has("level=INFO msg=\"tunnel: session without the inner TLS\" plaintext=true target=" + cam_));
  auto api = rv_.Open("relay:api");
  ASSERT_TRUE(api);
  // Without the inner TLS there is no token to narrow the view, so the handler sees inner=0 and no
  // scope.
  EXPECT_NE(get(*api, "/api/healthz").find("path=/api/healthz origin=tunnel inner=0 scope=all"), std::string::npos);
}

TEST_F(OpenTest, RefusesTLSWithoutACertificate) {
  // A null hook means that the relay has no certificate to offer, so it must refuse the handshake
  // even though the token is good.
  opts_.hooks.Certificate = nullptr;
  StartUp();
  auto v = rv_.Open(cam_);
  ASSERT_TRUE(v);
  EXPECT_NE(v->Negotiate({.token = kMaster}), "{\"ok\":true}");
  EXPECT_TRUE(Eventually([&] {
    return log_.Has("msg=\"tunnel: refused a TLS session; this relay does not offer the inner TLS\" target=" + cam_);
  }));
}

TEST_F(OpenTest, RefusesTargetsBeforeDiallingBack) {
  StartUp();
  // A log text ending in a line feed must stand at the very end of the log line, which shows that
  // no further field follows it. Other texts may appear anywhere in the line.
  struct Case {
    std::string target;
    std::string log;
  } cases[] = {
      {"127.0.0.1:9", "msg=\"tunnel: refused a target that is not a known camera\" target=127.0.0.1:9"},
      {"onvif+127.0.0.1:9", "msg=\"tunnel: refused a target that is not a known camera\" target=onvif+127.0.0.1:9"},
      {"relay:api",
       "msg=\"tunnel: refused the relay's own API, which this relay does not offer through the tunnel\"\n"},
      {"rec+" + cam_,
       "msg=\"tunnel: refused a recordings target that is not a known camera's, or that this relay does not offer\""},
      {"web+" + cam_ + "+x", "msg=\"tunnel: refused a web+ target that is not a plain host:port\" target=web+" + cam_},
      {"web+127.0.0.1:9", "msg=\"tunnel: refused a target that is not a known camera\" target=web+127.0.0.1:9"},
      {"web+" + cam_, "msg=\"tunnel: refused a web+ target; this relay does not offer the web channel\""},
  };
  for (const auto& c : cases) {
    // Null means that the relay never dialled back within the 300 ms: these targets are refused
    // before the viewer has any stream.
    EXPECT_EQ(rv_.Open(c.target, 300ms), nullptr) << c.target;
    std::string text = c.log;
    bool whole = !text.empty() && text.back() == '\n';
    if (whole) text.pop_back();
    EXPECT_TRUE(Eventually([&] {
      for (const auto& l : log_.Lines()) {
        std::string_view line = l;
        // Takes off the log line's own line feed, so that the comparison with its end works on the
        // text alone.
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.find(text) != line.npos && (!whole || line.ends_with(text))) return true;
      }
      return false;
    })) << c.target;
  }
  EXPECT_TRUE(rv_.Violations().empty());
}

TEST_F(OpenTest, ServesTheAPIAndRecordingsWithTheViewersScope) {
  opts_.hooks.Local = describeContext;
  std::mutex askedMu;
  std::vector<std::string> asked;
  // The hook runs while the test thread is busy with its viewers, so the list it fills is guarded
  // by a mutex.
  opts_.hooks.Recording = [&](const std::string& kind, const std::string& target) -> net::Handler {
    std::lock_guard lk(askedMu);
    asked.push_back(kind + " " + target);
    return describeContext;
  };
  StartUp();
  auto master = Open("relay:api");
  ASSERT_TRUE(master);
  EXPECT_NE(get(*master, "/api/v1/cameras").find("path=/api/v1/cameras origin=tunnel inner=1 scope=all"),
            std::string::npos);

  auto site = Open("relay:api", kSiteA, false);
  ASSERT_TRUE(site);
  // The site token's scope names the one camera, where the master token showed "all".
  EXPECT_NE(get(*site, "/x").find("inner=1 scope=" + cam_ + ","), std::string::npos);

  // A request sent right behind the token line is not lost.
  auto eager = rv_.Open("relay:api");
  ASSERT_TRUE(eager);
  EXPECT_EQ(
      eager->Negotiate({.token = kMaster, .pipelined = "GET /early HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n"}),
      "{\"ok\":true}");
  EXPECT_NE(eager->ReadToEnd(5s).find("path=/early"), std::string::npos);

  for (std::string kind : {"rec", "meta"}) {
    auto rec = Open(kind + "+" + cam_, kSiteA, false);
    ASSERT_TRUE(rec) << kind;
    EXPECT_NE(get(*rec, "/playlist.m3u8").find("path=/playlist.m3u8 origin=tunnel inner=1 scope=" + cam_),
              std::string::npos);
    // The raw open leaves the negotiation to the test. The target is fine and the stream opens,
    // but the token belongs to the other site.
    auto other = rv_.Open(kind + "+" + cam_);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Negotiate({.token = kSiteB, .master = false}), "{\"ok\":false,\"error\":\"token\"}");
  }
  {
    // The lock is held only for this block. The hook takes the same mutex, and holding it across
    // the next open could block the relay.
    std::lock_guard lk(askedMu);
    // Each kind appears twice although the second viewer was turned away, so the hook is asked
    // when the target is checked, before any token is known.
    EXPECT_EQ(asked, (std::vector<std::string>{"rec " + cam_, "rec " + cam_, "meta " + cam_, "meta " + cam_}));
  }
  // A recordings target of an unknown camera is refused even though the
  // hook would answer.
  EXPECT_EQ(rv_.Open("rec+127.0.0.2:554", 300ms), nullptr);
  EXPECT_TRUE(Eventually([&] { return log_.Count("refused a recordings target") == 1; }));
  std::lock_guard lk(askedMu);
  // Still four: the camera is looked up before the hook is asked, so an unknown one never gets
  // that far.
  EXPECT_EQ(asked.size(), 4u);
}

TEST_F(OpenTest, ScopesONVIFTargetsByTheirCameras) {
  StartUp();
  // The ONVIF address is matched to the camera's RTSP address, which is what the site's scope
  // lists.
  auto a = Open("onvif+" + cam_, kSiteA, false);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Write("POST /onvif/device_service HTTP/1.1\r\n\r\n"));
  // The test camera echoes, so these are the first bytes of the request itself.
  EXPECT_EQ(a->Read(5), "POST ");
  auto b = rv_.Open("onvif+" + cam_);
  ASSERT_TRUE(b);
  // The same target with the token of the other site: the mapping leads to a camera outside that
  // scope.
  EXPECT_EQ(b->Negotiate({.token = kSiteB, .master = false}), "{\"ok\":false,\"error\":\"token\"}");
  Stop();

  // Without the mapping no site token reaches an ONVIF service; the master
  // token still does.
  opts_.hooks.RTSPOfONVIF = nullptr;
  StartUp();
  auto c = rv_.Open("onvif+" + cam_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Negotiate({.token = kSiteA, .master = false}), "{\"ok\":false,\"error\":\"token\"}");
  EXPECT_TRUE(Open("onvif+" + cam_));
}

TEST_F(OpenTest, PresentsOneCertificateUntilTheSiteTokensChange) {
  StartUp();
  auto first = Open(cam_);
  auto second = Open(cam_, kSiteA, false);
  ASSERT_TRUE(first && second);
  // Two viewers with different tokens get the same certificate, since it proves all tokens at once
  // and does not depend on who connects.
  EXPECT_EQ(first->PeerSerial(), second->PeerSerial());
  EXPECT_EQ(first->PeerSPKI(), certs_->SPKI());
  // One name each for the master token and the two site tokens.
  EXPECT_EQ(first->PeerURIs().size(), 3u);

  // Leaves out the token of site b, so the next certificate has two names.
  SetSiteTokens({kSiteA});
  auto after = rv_.Open(cam_);
  ASSERT_TRUE(after);
  // The app checking a token the relay no longer proves stops there.
  EXPECT_EQ(after->Negotiate({.token = kSiteB, .master = false}), "proof");
  EXPECT_NE(after->PeerSerial(), first->PeerSerial());
  // Only the certificate is renewed, not its key. That is why a viewer which pinned the key's
  // fingerprint still gets through below.
  EXPECT_EQ(after->PeerSPKI(), first->PeerSPKI());
  EXPECT_EQ(after->PeerURIs().size(), 2u);
  auto pinned = rv_.Open(cam_);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->Negotiate({.token = kMaster, .pinnedFingerprint = testing::FingerprintOf(certs_->SPKI())}),
            "{\"ok\":true}");
}

TEST_F(OpenTest, CloseWhereCutsLiveSplicesAndOnesStillDialling) {
  std::atomic<bool> release{false};
  std::atomic<int> dials{0};
  // Replaces the camera dial so that the test decides when one finishes. The first call connects
  // as usual, and the second is held back to leave its splice half made.
  opts_.dialCam = [&](asio::any_io_executor ex, std::string addr,
                      core::ContextPtr) -> asio::awaitable<core::Result<net::AnyStream>> {
    // The second dial hangs (ignoring its context) until released.
    if (++dials == 2) {
      asio::steady_timer t(ex);
      // Short waits on the timer keep the event loop free for the other streams while this dial
      // hangs. The flag is atomic because the test thread sets it.
      while (!release) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    asio::ip::tcp::socket s(ex);
    auto [host, port] = *core::SplitHostPortNumber(addr);
    auto [ec] =
        co_await s.async_connect({asio::ip::make_address(host), uint16_t(port)}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return core::Fail(ec.message());
    co_return net::MakeTCPStream(std::move(s));
  };
  StartUp();
  auto live = Open(cam_);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Write("abc"));
  ASSERT_EQ(live->Read(3), "abc");
  auto dialling = Open(cam_);
  ASSERT_TRUE(dialling);
  // A stream counts as a splice while its camera is still being dialled, so both are listed here.
  ASSERT_TRUE(Eventually([&] { return client_->Splices() == 2; }));

  // Neither splice is an ONVIF one, so this call matches nothing and the live stream has to go on
  // working.
  client_->CloseWhere([](const std::string&, bool onvif) { return onvif; });
  ASSERT_TRUE(live->Write("def"));
  EXPECT_EQ(live->Read(3), "def");

  std::vector<std::pair<std::string, bool>> seen;
  client_->CloseWhere([&](const std::string& t, bool onvif) {
    seen.emplace_back(t, onvif);
    return t == cam_;
  });
  // The question is asked once for each splice, the one still dialling included. The list is read
  // right after the call, so all the asking must be over by then.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(live->WaitClosed(3s));
  // Closes although its dial is still hanging, so the viewer does not wait for a camera that is
  // slow to answer.
  EXPECT_TRUE(dialling->WaitClosed(3s));
  int accepted = camera_.Accepted();
  // Lets the held dial go on and connect. Its loop waits for nothing else, so the flag has to be
  // set before the test ends.
  release = true;
  // The late camera connection is closed at once, never spliced.
  EXPECT_TRUE(Eventually([&] { return client_->Splices() == 0 && client_->Streams() == 0; }));
  EXPECT_GE(camera_.Accepted(), accepted);
}

TEST_F(OpenTest, AsksThePrivacyPinBeforeAndAfterTheDial) {
  std::atomic<int> guardCalls{0};
  std::atomic<bool> privateNow{false}, turnsPrivate{false};
  std::mutex liveMu;
  std::vector<std::string> live;
  // The answer holds the address to dial and whether the camera is blocked. An empty address means
  // that the target does not resolve.
  opts_.hooks.Guard = [&](const std::string& target, bool onvif) {
    int n = ++guardCalls;
    if (target == "127.0.0.1:1") return GuardAnswer{"", false};
    // With turnsPrivate the even calls block. Call 1, before the dial, lets the camera through and
    // call 2, after it, stops it, as if it had been made private in between.
    bool blocked = privateNow.load() || (turnsPrivate.load() && n % 2 == 0);
    return GuardAnswer{target, blocked && !onvif};
  };
  StartUp();
  // No address: refused after the negotiation.
  auto nowhere = Open("127.0.0.1:1");
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(nowhere->WaitClosed(3s));
  EXPECT_TRUE(log_.Has("msg=\"tunnel: refused a target that does not resolve\" target=127.0.0.1:1"));

  // Made private while it was being dialled.
  turnsPrivate = true;
  // The viewer above already used up calls. Starting from zero again keeps the first question odd
  // and the second even.
  guardCalls = 0;
  auto turned = Open(cam_);
  ASSERT_TRUE(turned);
  EXPECT_TRUE(turned->WaitClosed(3s));
  // Exactly two questions for one viewer, one on each side of the dial.
  EXPECT_EQ(guardCalls.load(), 2);
  turnsPrivate = false;

  privateNow = true;
  auto priv = Open(cam_);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->WaitClosed(3s));
  EXPECT_TRUE(
      log_.Has("msg=\"tunnel: refused a camera that is private or cannot be told apart from one\" target=" + cam_));
  Stop();

  // Takes the viewer's stream over and returns true to say that it was served. The camera is still
  // marked private here, yet the viewer gets the hook's bytes instead of a refusal.
  opts_.hooks.Live = [&](std::string target, net::AnyStream viewer) -> asio::awaitable<bool> {
    {
      std::lock_guard lk(liveMu);
      live.push_back(target);
    }
    // The text is a local of the coroutine, so it stays alive until the write that refers to it
    // has finished.
    std::string masked = "masked\n";
    co_await asio::async_write(viewer, asio::buffer(masked), asio::as_tuple(asio::use_awaitable));
    co_return true;
  };
  StartUp();
  auto handed = Open(cam_);
  ASSERT_TRUE(handed);
  // The stream ends right after the hook's text, so nothing from the echoing camera is added to
  // it.
  EXPECT_EQ(handed->ReadToEnd(3s), "masked\n");
  std::lock_guard lk(liveMu);
  EXPECT_EQ(live, std::vector<std::string>{cam_});
}

TEST_F(OpenTest, CarriesSixtyFourStreamsAtOnce) {
  // 64 viewer threads starting at once can take longer than the fixture's
  // short first-byte limit on a loaded or instrumented build.
  opts_.firstByte = 20s;
  StartUp();
  constexpr int kStreams = 64;
  std::atomic<int> good{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < kStreams; ++i) {
    // i is copied because the loop goes on changing it while the threads run. The rest is shared
    // by reference and outlives them through the joins below.
    viewers.emplace_back([&, i] {
      auto v = rv_.Open(cam_, 10s);
      // A thread that fails just returns without counting, and the missing one shows in the total
      // at the end.
      if (!v || v->Negotiate({.token = kMaster}, 20s) != "{\"ok\":true}") return;
      // Each stream sends its own pattern, so bytes that strayed into another stream would be
      // noticed.
      std::string data = pattern(64 << 10, i);
      if (!v->Write(data)) return;
      if (v->Read(data.size(), 20s) == data) ++good;
    });
  }
  // All threads must be done before the total is read and before the variables they refer to go
  // away.
  for (auto& t : viewers) t.join();
  EXPECT_EQ(good.load(), kStreams);
  EXPECT_TRUE(rv_.Violations().empty());
}

}  // namespace
}  // namespace vistrel::tunnel
