/*
 * Runs requests straight through the API server's handler and checks who may open a camera's
 * player page, what that page carries and how the status page links to it. The fixture registers
 * one camera and a site token scoped to it, then keeps the handler that each request goes through.
 * One test walks a table of method, address and credential against the expected status. The others
 * read the returned HTML, follow the scripts it names, and call the page renderers directly with
 * awkward characters.
 */
#include "api/player_page.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "api/player_assets.hpp"
#include "api/status_page.hpp"
#include "fake_http.hpp"
#include "server_fixture.hpp"

namespace vistrel::api {
namespace {

using testing::Call;
using testing::Invoke;

const std::string kSite = "site-token-for-the-porch";

class Player : public ServerFixture {
 protected:
  // The base set-up must run first, since it makes the registry and the server used here. The site
  // token's scope holds this very camera, so a refusal of that token on the player page is not
  // caused by a camera outside its scope.
  void SetUp() override {
    ServerFixture::SetUp();
    cam_ = *mgr_->RegisterManual("Porch", "10.0.0.5", 554);
    scope::Scope s;
    s.Add("10.0.0.5:554", cam_.ID);
    srv_->SetSites({{"site", kSite}}, {{"site", s}});
    h_ = srv_->Handler();
  }

  // An empty bearer sends no Authorization header at all, so such a request carries at most the
  // token in its address.
  testing::RecordingWriter call(const std::string& method, const std::string& target, const std::string& bearer = "") {
    Call c;
    c.method = method;
    c.target = target;
    if (!bearer.empty()) c.headers["Authorization"] = "Bearer " + bearer;
    return Invoke(h_, c);
  }

  std::string hlsPath() const { return "/player/assets/" + std::string(assets::HlsJSName); }
  std::string jsPath() const { return "/player/assets/" + std::string(assets::PlayerJSName); }

  relay::Camera cam_;
};

// The token may come in the address on the pages a person opens, and
// nowhere else; the scripts are public.
TEST_F(Player, AuthenticationTable) {
  // Rows come in near pairs that differ in one thing. A GET of a script needs no token, but HEAD
  // and POST of the same path give 401. The unversioned hls.min.js gives 401 without a token and
  // 404 with the master one, so only the exact asset names are open.
  const std::string page = "/player/" + cam_.ID;
  struct Row {
    std::string method, target, bearer;
    int want;
  } rows[] = {
      {"GET", page + "?token=" + kMaster, "", 200},
      {"GET", page, kMaster, 200},
      {"GET", page, "", 401},
      {"GET", page + "?token=wrong", "", 401},
      {"GET", page + "?token=" + kSite, "", 403},
      {"GET", page + "/more?token=" + kMaster, "", 401},
      {"GET", "/player/?token=" + kMaster, "", 401},
      {"GET", "/api/v1/cameras/" + cam_.ID + "/recordings?token=" + kMaster, "", 401},
      {"GET", "/api/v1/cameras/" + cam_.ID + "/playlist.m3u8?token=" + kMaster, "", 401},
      {"GET", "/player/-bad?token=" + kMaster, "", 404},
      {"GET", hlsPath(), "", 200},
      {"GET", jsPath(), "", 200},
      {"HEAD", jsPath(), "", 401},
      {"POST", jsPath(), "", 401},
      {"GET", "/player/assets/hls.min.js", "", 401},
      {"GET", "/player/assets/hls.min.js", kMaster, 404},
  };
  for (const auto& row : rows) {
    auto w = call(row.method, row.target, row.bearer);
    EXPECT_EQ(w.status, row.want) << row.method << " " << row.target << " [" << row.bearer << "]";
    // The trailing "?" keeps out the bare page and "/more", so the hint is checked on the page's
    // own address with a wrong token.
    if (w.status == 401 && row.target.starts_with(page + "?")) {
      EXPECT_EQ(w.body, "unauthorized: append ?token=... or send an Authorization: Bearer header\n") << row.target;
    }
  }
  // The fixture logs from debug level up, so this covers the lines of every request above.
  EXPECT_EQ(countLines(kMaster), 0u) << "a token reached the log";
}

TEST_F(Player, PageAndScriptsAreServedWithTheirHeaders) {
  auto w = call("GET", "/player/" + cam_.ID + "?token=" + kMaster);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(w.headers.Get("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_NE(w.body.find("data-camera=\"" + cam_.ID + "\""), std::string::npos);
  // A leftover "{{" would mean a template placeholder was not filled in.
  EXPECT_EQ(w.body.find("{{"), std::string::npos);
  EXPECT_EQ(w.body.find("http"), std::string::npos) << "the page must not load anything from elsewhere";

  // Every script the page names is served, relative to the page.
  std::regex src(R"re(<script src="([^"]+)")re");
  std::vector<std::string> scripts;
  for (std::sregex_iterator it(w.body.begin(), w.body.end(), src), end; it != end; ++it) {
    // The page sits at /player/<id>, so a browser resolves a relative src against /player/:
    // "assets/x.js" becomes "/player/assets/x.js".
    scripts.push_back("/player/" + (*it)[1].str());
  }
  // Comparing whole vectors also fixes the order: the hls script loads before the player's own.
  ASSERT_EQ(scripts, (std::vector<std::string>{hlsPath(), jsPath()}));
  for (const auto& path : scripts) {
    auto s = call("GET", path);
    EXPECT_EQ(s.status, 200) << path;
    EXPECT_EQ(s.headers.Get("Content-Type"), "text/javascript; charset=utf-8") << path;
    EXPECT_EQ(s.headers.Get("Cache-Control"), "public, max-age=31536000, immutable") << path;
    EXPECT_EQ(s.headers.Get("X-Content-Type-Options"), "nosniff") << path;
  }
  EXPECT_EQ(call("GET", hlsPath()).body, assets::HlsJS);
  EXPECT_NE(assets::HlsJS.find("Hls"), std::string_view::npos);
  // Scripts are cached for a year as immutable, so changed content needs a new name; the version
  // in this one provides it.
  EXPECT_TRUE(std::regex_match(std::string(assets::HlsJSName), std::regex(R"(hls-\d+\.\d+\.\d+\.min\.js)")));

  // A raw quote would end the data-camera attribute early, so the id must come out escaped.
  EXPECT_EQ(RenderPlayerPage("a\"b<c").find("a\"b<c"), std::string::npos);
  EXPECT_NE(RenderPlayerPage("a\"b<c").find("data-camera=\"a&#34;b&lt;c\""), std::string::npos);
}

// The status page links each camera to its player and passes on the token
// it was opened with, only when that came in the address.
TEST_F(Player, StatusPageLinksEachCamera) {
  auto byQuery = call("GET", "/?token=" + kMaster);
  ASSERT_EQ(byQuery.status, 200);
  EXPECT_NE(byQuery.body.find("<a href=\"player/" + cam_.ID + "?token=" + kMaster + "\""), std::string::npos);
  EXPECT_NE(byQuery.body.find(">Porch</a>"), std::string::npos);

  auto byHeader = call("GET", "/", kMaster);
  ASSERT_EQ(byHeader.status, 200);
  EXPECT_NE(byHeader.body.find("<a href=\"player/" + cam_.ID + "\""), std::string::npos);
  // A token sent in the header must not turn up anywhere in the page, where it could be copied
  // along with a link.
  EXPECT_EQ(byHeader.body.find(kMaster), std::string::npos);

  // The token is percent-encoded as a query value: the space becomes %20, "&" %26 and "/" %2F,
  // while the dot in the id stays.
  EXPECT_EQ(PlayerLink("cam.1", "a b&c/d"), "player/cam.1?token=a%20b%26c%2Fd");
  relay::Camera c;
  c.ID = "cam1";
  c.Name = "Gate";
  StatusView v{"v1", 1, false, {c}, "now", "", ""};
  v.Token = "t&<";
  auto page = RenderStatusPage(v);
  EXPECT_NE(page.find("href=\"player/cam1?token=t%26%3C\""), std::string::npos);
}

}  // namespace
}  // namespace vistrel::api
