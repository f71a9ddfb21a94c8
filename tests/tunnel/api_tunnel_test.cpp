// The API's own tunnel handler and token classification behind the tunnel,
// as start-up joins them: what a token sees depends on its scope, the inner
// TLS reaches the handlers, and new site tokens are proved at once.
#include "api/server.hpp"
#include "tunnel/session_fixture.hpp"

namespace vistrel::tunnel {
namespace {

// A registry with a fixed list. Both changing calls fail, so what a test lists is exactly what its
// fixture put in.
class TwoCameras : public api::Registry {
 public:
  explicit TwoCameras(std::vector<relay::Camera> cams) : cams_(std::move(cams)) {}
  std::vector<relay::Camera> List() const override { return cams_; }
  core::Result<relay::Camera> RegisterManual(const std::string&, const std::string&, int) override {
    return core::Fail("not here");
  }
  core::Result<void> Remove(const std::string&) override { return core::Fail("not here"); }

 private:
  std::vector<relay::Camera> cams_;
};

// Joins a real API server to the tunnel hooks. The server exists before the hooks are filled in,
// because each of them holds or calls it, and a test then calls StartUp to bring the tunnel up
// with these options.
class APITunnel : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    relay::Camera a, b;
    a.ID = "aaaaaaaaaaaa";
    a.Name = "Porch";
    a.Host = "127.0.0.1";
    a.Port = camera_.Port();
    b.ID = "bbbbbbbbbbbb";
    b.Name = "Attic";
    b.Host = "127.0.0.1";
    // Nothing has to listen on this port: the tests only list this camera and never connect to it.
    b.Port = 1;
    api::Options ao;
    ao.log = log_.Logger();
    ao.registry = std::make_shared<TwoCameras>(std::vector<relay::Camera>{a, b});
    ao.token = kMaster;
    srv_ = std::make_shared<api::Server>(std::move(ao));
    scope::Scope sa, sb;
    // A scope entry pairs a camera's address with its ID. Site a gets Porch alone and site b gets
    // Attic alone, which gives the true and false columns of the first test.
    sa.Add(cam_, a.ID);
    sb.Add("127.0.0.1:1", b.ID);
    srv_->SetSites({{"a", kSiteA}, {"b", kSiteB}}, {{"a", sa}, {"b", sb}});
    // The refresh always fails with this one error, so a 409 answer naming no_roster shows that
    // the request got as far as the handler.
    srv_->SetRosterRefresh([](core::ContextPtr) -> asio::awaitable<core::Result<api::RosterReadInfo>> {
      co_return core::Fail(api::ErrNoRoster);
    });

    // The source asks the server for its tokens through this function instead of taking a copy, so
    // a later SetSites changes what the certificate proves.
    auto src = NewCertSource(nullptr, [srv = srv_] { return srv->ProofTokens(); });
    ASSERT_TRUE(src);
    certs_ = *src;
    opts_.hooks.Certificate = ChooserOf(certs_, log_.Logger());
    opts_.hooks.Local = srv_->TunnelHandler();
    opts_.hooks.Authorize = [srv = srv_](const std::string& token) {
      auto c = srv->Classify(token);
      return Authorization{c.known, c.scope};
    };
    // Plain text is let in here so that the roster test can reach the server without the inner TLS
    // and get an HTTP refusal instead of a closed stream.
    opts_.hooks.Plaintext = true;
  }

  // The head must end with a line break, since the Host line is appended directly to it. A failed
  // negotiation returns its own short answer and sends no HTTP. "Connection: close" is needed
  // because ReadToEnd waits for the end of the stream.
  std::string request(const std::string& token, bool master, const std::string& head) {
    auto v = rv_.Open("relay:api");
    if (!v) return "no stream";
    std::string answer = v->Negotiate({.token = token, .master = master});
    if (answer != "{\"ok\":true}") return answer;
    v->Write(head + "Host: relay\r\nConnection: close\r\n\r\n");
    return v->ReadToEnd(5s);
  }

  std::shared_ptr<api::Server> srv_;
};

TEST_F(APITunnel, EachTokenSeesTheCamerasOfItsScope) {
  StartUp();
  struct Case {
    std::string token;
    bool master;
    bool porch, attic;
  } cases[] = {
      {kMaster, true, true, true},
      {kSiteA, false, true, false},
      {kSiteB, false, false, true},
  };
  for (const auto& c : cases) {
    std::string got = request(c.token, c.master, "GET /api/v1/cameras HTTP/1.1\r\n");
    ASSERT_NE(got.find("HTTP/1.1 200 "), std::string::npos) << c.token << got;
    EXPECT_EQ(got.find("\"name\": \"Porch\"") != std::string::npos, c.porch) << c.token << got;
    EXPECT_EQ(got.find("\"name\": \"Attic\"") != std::string::npos, c.attic) << c.token << got;
    // The relay ports mean nothing on the far side of the tunnel.
    EXPECT_EQ(got.find("rtsp://"), std::string::npos) << got;
  }
  // The certificate holds no proof for this token, so the viewer stops at that check and the
  // request is never sent.
  EXPECT_EQ(request("site-c-token", false, "GET /api/v1/cameras HTTP/1.1\r\n"), "proof");
}

TEST_F(APITunnel, TheRosterRefreshWantsTheInnerTLS) {
  StartUp();
  std::string refresh = "POST /api/v1/roster/refresh HTTP/1.1\r\nContent-Length: 0\r\n";
  std::string inner = request(kMaster, true, refresh);
  EXPECT_NE(inner.find("HTTP/1.1 409 "), std::string::npos) << inner;
  EXPECT_NE(inner.find("no_roster"), std::string::npos) << inner;

  // No negotiation here: the first bytes on the stream are the HTTP request itself, so the session
  // carries neither inner TLS nor a token.
  auto plain = rv_.Open("relay:api");
  ASSERT_TRUE(plain);
  plain->Write(refresh + "Host: relay\r\nConnection: close\r\n\r\n");
  std::string got = plain->ReadToEnd(5s);
  EXPECT_NE(got.find("HTTP/1.1 403 "), std::string::npos) << got;
  EXPECT_NE(got.find("plaintext"), std::string::npos) << got;
}

TEST_F(APITunnel, ANewSiteTokenIsProvedWithoutARestart) {
  StartUp();
  scope::Scope sc;
  sc.Add(cam_, "aaaaaaaaaaaa");
  // SetSites replaces the whole set. Site c comes in, while sites a and b drop out, which is why
  // the old token of site a fails its proof below.
  srv_->SetSites({{"c", "site-c-token"}}, {{"c", sc}});
  std::string got = request("site-c-token", false, "GET /api/v1/cameras HTTP/1.1\r\n");
  EXPECT_NE(got.find("\"name\": \"Porch\""), std::string::npos) << got;
  EXPECT_EQ(request(kSiteA, false, "GET /api/v1/cameras HTTP/1.1\r\n"), "proof") << "a token no longer proved";
}

}  // namespace
}  // namespace vistrel::tunnel
