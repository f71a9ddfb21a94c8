/*
 * Drives the relay's HTTP API in-process and checks status codes, headers and, in many places, the
 * exact bytes of the answers. The Api fixture registers two cameras, hands out master, account and
 * site tokens, and takes a handler that the tests then call with requests of their own making.
 * Collaborators such as the privacy lookup, roster refresh, port mapper and certificate are
 * plugged into the server mid-test, and the handler taken earlier must pick them up. The status
 * page renderer and the site token rule are also called directly, without the handler.
 */
#include "api/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "api/identity.hpp"
#include "api/status_page.hpp"
#include "core/json_out.hpp"
#include "core/tasks.hpp"
#include "fake_http.hpp"
#include "relay/manager.hpp"
#include "selfcert/selfcert.hpp"
#include "server_fixture.hpp"

namespace vistrel::api {
namespace {

namespace bj = boost::json;
using testing::Call;
using testing::Invoke;
using namespace std::chrono_literals;

const std::string kAccount = "account-token-abcdef";
const std::string kSiteA = "site-a-token";
// Given to two sites with different scopes, so that one token has to be resolved to more than one
// site.
const std::string kShared = "shared-site-token";

// Tokens and scopes are laid out so that the awkward overlaps exist from the start: two sites with
// one token, and a site whose token equals the master's.
class Api : public ServerFixture {
 protected:
  // The base SetUp has to run first, because mgr_ and srv_ are used straight after it. The cameras
  // are registered before the scopes are built, since a scope entry pairs host:port with the id
  // that registration assigned.
  void SetUp() override {
    ServerFixture::SetUp();
    camA_ = *mgr_->RegisterManual("Porch", "10.0.0.5", 554);
    camB_ = *mgr_->RegisterManual("Attic", "10.0.0.6", 554);
    scope::Scope a;
    a.Add("10.0.0.5:554", camA_.ID);
    scope::Scope b;
    b.Add("10.0.0.6:554", camB_.ID);
    // siteB and siteC share a token but reach different cameras, so that token must see both.
    // siteM carries the master token and has no scope entry, which tests that the master meaning
    // prevails.
    srv_->SetSites({{"siteA", kSiteA}, {"siteB", kShared}, {"siteC", kShared}, {"siteM", kMaster}},
                   {{"siteA", a}, {"siteB", a}, {"siteC", b}});
    srv_->SetAccountToken(kAccount);
    h_ = srv_->Handler();
  }

  // An empty token leaves the Authorization header out altogether, which is how the open routes
  // are tried; it does not send an empty Bearer value.
  testing::RecordingWriter get(const std::string& target, const std::string& token = kMaster,
                               const std::string& method = "GET") {
    Call c;
    c.method = method;
    c.target = target;
    if (!token.empty()) c.headers["Authorization"] = "Bearer " + token;
    return Invoke(h_, c);
  }

  // Copies taken at registration. Tests use their ids and public ports to build paths and expected
  // answers.
  relay::Camera camA_, camB_;
};

// Each row is one request and the status it must get. Together they fix the order of the checks:
// an unknown path answers 401 without a token and 404 with the master token, so authentication
// comes before routing. The query token counts for the page at / but not for /api/v1/cameras. For
// a site token, camera A's recordings give 404, past the scope check, while camera B's give 403.
TEST_F(Api, AuthenticationTable) {
  struct Row {
    // The header is the complete Authorization value, so rows can vary the scheme's case and
    // spacing: extra blanks around the token pass, while a lower-case scheme or a missing space
    // does not.
    std::string method, target, header;
    int want;
  } rows[] = {
      {"GET", "/api/healthz", "", 200},
      {"HEAD", "/api/healthz", "", 401},
      {"GET", "/api/v1/tls", "", 200},
      {"GET", "/api/v1/probe", "", 404},
      {"GET", "/api/v1/cameras", "", 401},
      {"GET", "/api/v1/cameras", "Bearer " + kMaster, 200},
      {"GET", "/api/v1/cameras", "Bearer   " + kMaster + "  ", 200},
      {"GET", "/api/v1/cameras", "bearer " + kMaster, 401},
      {"GET", "/api/v1/cameras", "Bearer" + kMaster, 401},
      {"GET", "/api/v1/cameras", "Bearer wrong", 401},
      {"GET", "/api/v1/cameras?token=" + kMaster, "", 401},
      {"GET", "/?token=" + kMaster, "", 200},
      {"GET", "/?token=" + kMaster, "bearer x", 200},
      {"GET", "/", "", 401},
      {"GET", "/api/v1/cameras", "Bearer " + kAccount, 200},
      {"GET", "/api/v1/cameras", "Bearer " + kSiteA, 200},
      {"POST", "/api/v1/cameras", "Bearer " + kSiteA, 403},
      {"GET", "/api/v1/reachability", "Bearer " + kSiteA, 403},
      {"GET", "/?token=" + kSiteA, "", 403},
      {"GET", "/api/v1/cameras/" + camA_.ID + "/recordings", "Bearer " + kSiteA, 404},
      {"GET", "/api/v1/cameras/" + camB_.ID + "/recordings", "Bearer " + kSiteA, 403},
      {"GET", "/api/v1/nothing", "", 401},
      {"GET", "/api/v1/nothing", "Bearer " + kMaster, 404},
      {"PUT", "/api/v1/cameras", "Bearer " + kMaster, 405},
      {"HEAD", "/api/healthz", "Bearer " + kMaster, 200},
  };
  for (const auto& row : rows) {
    Call c;
    c.method = row.method;
    c.target = row.target;
    if (!row.header.empty()) c.headers["Authorization"] = row.header;
    auto w = Invoke(h_, c);
    // The request is repeated in the message because all rows share this one assertion.
    EXPECT_EQ(w.status, row.want) << row.method << " " << row.target << " [" << row.header << "]";
    if (w.status == 401) {
      EXPECT_EQ(w.headers.Get("WWW-Authenticate"), "Bearer realm=\"brenvox-relay\"");
      // The page at / is meant for a browser, so its refusal is plain text with a hint; the API
      // paths answer with a JSON error.
      if (c.target == "/") {
        EXPECT_EQ(w.body, "unauthorized: append ?token=... or send an Authorization: Bearer header\n");
      } else {
        EXPECT_EQ(w.Error(), "unauthorized");
      }
    }
    if (w.status == 403) EXPECT_EQ(w.Error(), "forbidden");
    // A 405 has to name the methods that would work, and GET must be among them for this route.
    if (w.status == 405) EXPECT_NE(w.headers.Get("Allow").find("GET"), std::string::npos);
  }
}

// A null scope on a known token means no restriction, so known and scope must be read together: an
// unknown token must not be taken for an unrestricted one.
TEST_F(Api, ClassifyScopesAndProofTokens) {
  auto master = srv_->Classify(kMaster);  // also a site token: the master wins
  EXPECT_TRUE(master.known);
  EXPECT_EQ(master.scope, nullptr);
  auto shared = srv_->Classify(kShared);
  ASSERT_TRUE(shared.known && shared.scope);
  EXPECT_EQ(shared.scope->Hosts(), (std::vector<std::string>{"10.0.0.5:554", "10.0.0.6:554"}));
  EXPECT_FALSE(srv_->Classify("").known);
  // One extra character makes the token unknown, so a matching prefix is not enough.
  EXPECT_FALSE(srv_->Classify(kSiteA + "x").known);

  auto [m, others] = srv_->ProofTokens();
  EXPECT_EQ(m, kMaster);
  // The account token comes first, then the site tokens. The shared token appears once although
  // two sites hold it, and the master token is listed again because siteM uses it.
  EXPECT_EQ(others, (std::vector<std::string>{kAccount, kSiteA, kShared, kMaster}));

  // A site token sees only its cameras, with URLs on the host it used.
  auto w = get("/api/v1/cameras", kSiteA);
  ASSERT_EQ(w.status, 200);
  auto body = w.JSON();
  auto cams = body.at("cameras").as_array();
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].at("name").as_string(), "Porch");
  // rfind with position 0 is a prefix test. The name comes from the request's Host,
  // relay.lan:8088, with its port replaced by the camera's own.
  EXPECT_EQ(std::string(cams[0].at("rtspUrl").as_string()).rfind("rtsp://relay.lan:", 0), 0u);
}

// Health and the camera list are written without the JSON writer: their
// bytes must still be the writer's, empty list and escapes included.
TEST_F(Api, DirectAnswersMatchTheJSONWriter) {
  // Parsing and indenting again gives back the same bytes only if the answer already had the
  // writer's spacing, key order and final newline.
  auto canonical = [](const std::string& body) { return core::json::Indent(bj::parse(body)) + "\n"; };
  // Builds the expected list through the generic writer. The public host is set before the privacy
  // flag, and the flag is asked of that adjusted copy.
  auto generic = [&](const std::vector<relay::Camera>& cams, const std::function<bool(const relay::Camera&)>& priv) {
    bj::array list;
    for (const auto& c : cams) {
      auto p = c.WithPublicHost("relay.lan");
      p.Privacy = priv(p);
      list.push_back(p.ToJSON());
    }
    return core::json::Indent(bj::object{{"cameras", std::move(list)}}) + "\n";
  };
  // The name mixes HTML characters, quotes, a two-byte UTF-8 letter and a control byte, and the
  // host is IPv6, so that escaping and URL building both have something to get wrong.
  ASSERT_TRUE(mgr_->RegisterManual("<b>\"Gate\" & caf\xc3\xa9\x01", "fe80::7", 8554));

  auto health = get("/api/healthz", "");
  EXPECT_EQ(health.body, canonical(health.body));
  EXPECT_EQ(health.headers.Get("Content-Type"), "application/json; charset=utf-8");

  auto all = get("/api/v1/cameras");
  EXPECT_EQ(all.body, generic(mgr_->List(), [](const relay::Camera&) { return false; }));
  EXPECT_EQ(all.headers.Get("Content-Type"), "application/json; charset=utf-8");

  // Set after the handler was taken, and it must still apply to the next request. Only camera B
  // matches.
  srv_->SetPrivacy([](const std::string& host, int) { return host == "10.0.0.6"; });
  auto priv = get("/api/v1/cameras");
  EXPECT_EQ(priv.body, generic(mgr_->List(), [](const relay::Camera& c) { return c.Host == "10.0.0.6"; }));

  auto scoped = get("/api/v1/cameras", kSiteA);
  // The site's scope holds camera A alone, so neither camera B nor the camera added above may
  // appear, and no privacy flag is due.
  EXPECT_EQ(scoped.body, generic({camA_}, [](const relay::Camera&) { return false; }));

  for (const auto& c : mgr_->List()) ASSERT_TRUE(mgr_->Remove(c.ID));
  auto none = get("/api/v1/cameras");
  // An empty list stays on one line as [], where a hand-written loop could easily leave a line
  // break between the brackets.
  EXPECT_EQ(none.body, "{\n  \"cameras\": []\n}\n");
  EXPECT_EQ(get("/api/healthz", "").JSON().at("cameras").as_int64(), 0);
}

// Paths without the /api/v1 prefix still work, but the notice about them is logged once, not per
// request.
TEST_F(Api, OldPathsAreServedAndAnnouncedOnce) {
  EXPECT_EQ(get("/cameras").status, 200);
  EXPECT_EQ(get("/cameras").status, 200);
  EXPECT_EQ(get("/cameras/" + camA_.ID, kMaster, "DELETE").status, 204);
  EXPECT_EQ(countLines("msg=\"a client asked for a path from before /api/v1\" path=/cameras now=/api/v1/cameras"), 1u);
  // The looser search counts notices for any path, so it also shows that the DELETE on
  // /cameras/<id> did not add a second one.
  EXPECT_EQ(countLines("a client asked for a path"), 1u);
  Call c;
  c.target = "/healthz";
  EXPECT_EQ(Invoke(h_, c).status, 200);
  // The request log keeps the path as the client sent it, not the new one. The remote address is
  // the default of Call.
  EXPECT_EQ(countLines("msg=\"http request\" method=GET path=/healthz status=200 remote=127.0.0.1:50000 dur="), 1u);
}

// Follows one camera from creation to deletion, then reads the list through the tunnel. The same
// Call is reused for the bad bodies, so only the body differs from the request that succeeded.
TEST_F(Api, CamerasAddListRemove) {
  Call c;
  c.method = "POST";
  c.target = "/api/v1/cameras";
  c.headers["Authorization"] = "Bearer " + kMaster;
  // Only a padded host is sent: the blanks must be trimmed, the name falls back to the host and
  // the port to 554.
  c.body = R"({"host": "  10.0.0.9  "})";
  auto w = Invoke(h_, c);
  ASSERT_EQ(w.status, 201) << w.body;
  auto cam = w.JSON().as_object();
  EXPECT_EQ(cam.at("host").as_string(), "10.0.0.9");
  EXPECT_EQ(cam.at("name").as_string(), "10.0.0.9");
  EXPECT_EQ(cam.at("port").as_int64(), 554);
  EXPECT_EQ(cam.at("rtspUrl").as_string(), "rtsp://relay.lan:" + std::to_string(cam.at("publicPort").as_int64()));
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");

  // Errors are compared by prefix, because the parser may add its own detail, as it may for the
  // lone brace. The body of 70000 blanks exceeds the size limit and is reported as 400 like the
  // other unreadable bodies, not as 413.
  struct Bad {
    std::string body, want;
  } bads[] = {
      {R"({"host": "10.0.0.9", "user": "admin"})", "invalid JSON body: json: unknown field \"user\""},
      {R"({"host": "10.0.0.9", "port": "x"})", "invalid JSON body: port: expected an integer"},
      {"{", "invalid JSON body: "},
      {R"({"host": "   "})", "host is required"},
      {R"({"host": "h", "port": 70000})", "invalid port 70000"},
      {std::string(70000, ' '), "invalid JSON body: http: request body too large"},
  };
  for (const auto& b : bads) {
    c.body = b.body;
    auto bw = Invoke(h_, c);
    EXPECT_EQ(bw.status, 400) << b.body.substr(0, 40);
    EXPECT_EQ(bw.Error().rfind(b.want, 0), 0u) << bw.Error();
  }
  // Two cameras from SetUp plus the one created above: none of the bad bodies registered anything.
  EXPECT_EQ(mgr_->List().size(), 3u);

  auto del = get("/api/v1/cameras/" + std::string(cam.at("id").as_string()), kMaster, "DELETE");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  auto missing = get("/api/v1/cameras/000000000000", kMaster, "DELETE");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "camera not found");

  // Through the tunnel the relay's own URLs mean nothing.
  srv_->SetPrivacy([](const std::string& host, int) { return host == "10.0.0.6"; });
  // No Authorization header is set, and the tunnel handler still answers 200, unlike the ordinary
  // handler.
  Call t;
  t.target = "/api/v1/cameras";
  auto tw = Invoke(srv_->TunnelHandler(), t);
  ASSERT_EQ(tw.status, 200);
  auto listed = tw.JSON();
  for (const auto& v : listed.at("cameras").as_array()) {
    EXPECT_EQ(v.at("rtspUrl").as_string(), "");
    EXPECT_EQ(v.at("publicHost").as_string(), "");
    EXPECT_GT(v.at("publicPort").as_int64(), 0);
    // The key is left out for a camera that is not private, rather than written as false.
    EXPECT_EQ(v.as_object().contains("privacy"), v.at("host").as_string() == "10.0.0.6");
  }
}

TEST_F(Api, RosterRefreshStatuses) {
  Call c;
  c.method = "POST";
  c.target = "/api/v1/roster/refresh";
  c.headers["Authorization"] = "Bearer " + kMaster;
  // With no refresh function installed the route answers 404, even to the master token.
  EXPECT_EQ(Invoke(h_, c).status, 404);

  core::Result<RosterReadInfo> next = RosterReadInfo{};
  // The function captures next by reference, so each assignment below decides what the following
  // request gets.
  srv_->SetRosterRefresh([&](core::ContextPtr) -> asio::awaitable<core::Result<RosterReadInfo>> { co_return next; });
  auto ok = Invoke(h_, c);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\n  \"read\": true\n}\n");
  next = RosterReadInfo{core::ParseRFC3339("2026-12-15T10:20:30.5+01:00").value()};
  // The time is converted to UTC and its fraction dropped: 10:20:30.5 at +01:00 becomes 09:20:30Z.
  EXPECT_EQ(Invoke(h_, c).JSON().at("updatedAt").as_string(), "2026-12-15T09:20:30Z");
  next = core::Fail(ErrNoRoster);
  auto none = Invoke(h_, c);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.Error(), "no_roster");
  next = core::Fail(ErrReadStillRunning);
  auto pending = Invoke(h_, c);
  // A read that is still running is not an error: it answers 202 with pending set. The JSON values
  // are compared, so key order does not matter here.
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(pending.JSON(), bj::parse(R"({"pending": true, "read": false})"));
  next = core::Fail("roster: fetch: connection refused");
  EXPECT_EQ(Invoke(h_, c).Error(), "roster_unavailable");

  Call t = c;
  t.context.origin = "tunnel";
  // next still holds the fetch failure, so getting plaintext instead of roster_unavailable shows
  // that the tunnel check comes before the refresh.
  auto plain = Invoke(srv_->TunnelHandler(), t);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.Error(), "plaintext");
  t.context.innerTLS = true;
  next = RosterReadInfo{};
  EXPECT_EQ(Invoke(srv_->TunnelHandler(), t).status, 200);
  // The inner TLS flag stays set, so only the 2000-byte body can cause this refusal.
  t.body = std::string(2000, 'x');
  auto big = Invoke(srv_->TunnelHandler(), t);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Error(), "too_large");
}

TEST_F(Api, HealthAndReachability) {
  auto w = get("/api/healthz", "");
  // Offset 4 follows the opening brace, a newline and two blanks, so cameras must be the first
  // key.
  EXPECT_EQ(w.body.find("\"cameras\""), 4u);
  std::vector<std::string> keys;
  // Kept in a local because as_object() refers into the value; looping directly over a temporary's
  // object would leave the loop reading freed memory before C++23.
  auto health = w.JSON();
  for (const auto& kv : health.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cameras", "status", "tls", "uptimeSeconds", "version"}));
  EXPECT_EQ(w.JSON().at("cameras").as_int64(), 2);

  auto r = get("/api/v1/reachability").JSON();
  keys.clear();
  for (const auto& kv : r.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "served"}));  // an empty report before the first check
  EXPECT_EQ(r.at("verdict").as_string(), "");
  EXPECT_EQ(r.at("served").as_array().size(), 2u);
  srv_->SetReachability(bj::parse(R"({"verdict": "nat", "advice": "x"})").as_object());
  srv_->SetPortMapper([] { return bj::value(bj::object{{"mapped", true}}); });
  auto r2 = get("/api/v1/reachability").JSON();
  EXPECT_EQ(r2.at("verdict").as_string(), "nat");
  // The port mapper's answer is added under router, beside the fields of the stored report.
  EXPECT_EQ(r2.at("router").at("mapped").as_bool(), true);
}

// A challenge is served without a token until its time runs out or the returned function is
// called. Dropping that function does not withdraw the challenge: challenge-4 is still there at
// the end.
TEST_F(Api, ProbeLivesUntilItsEndOrWithdrawal) {
  auto done = srv_->ServeProbe("challenge-1", 1h);
  auto w = get("/api/v1/probe", "");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "challenge-1");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  done();
  EXPECT_EQ(get("/api/v1/probe", "").status, 404);
  srv_->ServeProbe("challenge-2", 30ms);
  // Twice the 30 ms lifetime, so the challenge has expired by the time it is asked for.
  std::this_thread::sleep_for(60ms);
  auto late = get("/api/v1/probe", "");
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, "404 page not found\n");
  // An old withdrawal does not take a newer challenge down.
  auto old = srv_->ServeProbe("challenge-3", 1h);
  srv_->ServeProbe("challenge-4", 1h);
  old();
  EXPECT_EQ(get("/api/v1/probe", "").body, "challenge-4");
}

// The route takes no token: it answers by client address, and proves knowledge of the tokens by a
// keyed hash over the caller's nonce.
TEST_F(Api, HereProvesTheTokenToLocalClientsOnly) {
  std::string nonce = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes
  Call c;
  c.target = "/api/v1/here?n=" + nonce;
  c.remote = "192.168.1.20:40000";
  srv_->SetRelayID("relay-1");
  auto w = Invoke(h_, c);
  ASSERT_EQ(w.status, 200) << w.body;
  auto o = w.JSON().as_object();
  EXPECT_EQ(o.at("seenAs").as_string(), "192.168.1.20");
  // The proof covers the address the relay saw, so it must be computed with the same text that
  // seenAs reports, without the port.
  EXPECT_EQ(o.at("proof").as_string(), HereProof(kMaster, nonce, "relay-1", "192.168.1.20"));
  EXPECT_EQ(o.at("accountProof").as_string(), HereProof(kAccount, nonce, "relay-1", "192.168.1.20"));
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"relayId", "version", "seenAs", "proof", "accountProof"}));

  for (const char* remote : {"203.0.113.9:1", "[2001:db8::1]:1", "8.8.8.8:53"}) {
    c.remote = remote;
    auto f = Invoke(h_, c);
    EXPECT_EQ(f.status, 403) << remote;
    EXPECT_EQ(f.Error(), "not a local address");
  }
  for (const char* remote : {"[::ffff:10.1.2.3]:5", "[fe80::1%eth0]:5", "[fd00::7]:5", "172.20.0.1:5"}) {
    c.remote = remote;
    EXPECT_EQ(Invoke(h_, c).status, 200) << remote;
  }
  // A loopback client passes the address check, so each 400 below comes from the query alone.
  c.remote = "127.0.0.1:9";
  // In order: the value twice, padding, 20 characters making 15 bytes, 88 characters making 66, no
  // value, a character outside the URL alphabet, and stray trailing bits. For the last: 22
  // characters carry 132 bits, 16 bytes need 128, and the four left over must be zero; a final w
  // (48) has them zero, x (49) does not.
  for (std::string q : std::vector<std::string>{
           "n=" + nonce + "&n=" + nonce, "n=" + nonce + "==", "n=AAECAwQFBgcICQoLDA0O", "n=" + std::string(88, 'A'), "",
           "n=AAECAwQFBgcICQoLDA0OD+", "n=AAECAwQFBgcICQoLDA0ODx"}) {
    c.target = "/api/v1/here?" + q;
    auto b = Invoke(h_, c);
    EXPECT_EQ(b.status, 400) << q;
    EXPECT_EQ(b.Error(), "n must be one unpadded base64url value of 16 to 64 bytes");
  }
}

TEST_F(Api, TLSIdentity) {
  auto off = get("/api/v1/tls", "");
  EXPECT_EQ(off.body, "{\n  \"enabled\": false\n}\n");

  // The process id keeps parallel test runs out of each other's directory, and the removal below
  // clears what an earlier run may have left.
  auto dir = std::filesystem::temp_directory_path() / ("vistrel-api-tls-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto made = selfcert::Ensure((dir / "c.pem").string(), (dir / "k.pem").string(), {});
  ASSERT_TRUE(made);
  srv_->SetCertificate(made->certPath);
  auto on = get("/api/v1/tls", "").JSON();
  EXPECT_EQ(on.at("enabled").as_bool(), true);
  EXPECT_EQ(on.at("fingerprint").as_string(), made->fingerprint);
  EXPECT_FALSE(on.at("certificate").as_string().empty());
  // Only the file goes, while the server keeps its path. The 500 that follows shows that an
  // earlier good answer is not simply repeated.
  std::filesystem::remove(made->certPath);
  auto gone = get("/api/v1/tls", "");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.Error(), "cannot read my own certificate");
  std::filesystem::remove_all(dir);
}

TEST_F(Api, StatusPageEscapesAndAdvises) {
  // With verdict and advice both empty, the advice box must be missing, not merely blank.
  auto empty = RenderStatusPage(StatusView{"v1", 5, false, {}, "now", "", ""});
  EXPECT_NE(empty.find("No cameras registered yet. Discovery may still be running, or register one via "
                       "<code>POST /api/v1/cameras</code>"),
            std::string::npos);
  EXPECT_EQ(empty.find("class=\"advice"), std::string::npos);
  relay::Camera evil;
  evil.Name = "<script>alert(1)</script>";
  evil.Host = "10.0.0.1";
  evil.Port = 554;
  auto page = RenderStatusPage(StatusView{"v1", 5, true, {evil}, "now", "cgnat", "dietro CGNAT & co"});
  // This also requires that the page has no script element of its own, as one would fail the same
  // search.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  // The verdict becomes a CSS class and the advice its text, with the ampersand escaped.
  EXPECT_NE(page.find("<div class=\"advice cgnat\">dietro CGNAT &amp; co</div>"), std::string::npos);
  EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string::npos);

  auto w = get("/?token=" + kMaster, "");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body.find("Brenvox Camera Viewer — Companion Relay"), std::string::npos);
  EXPECT_NE(w.body.find("rtsp://relay.lan:" + std::to_string(camA_.PublicPort)), std::string::npos);
}

// Calls the site token rule directly with hand-filled requests, which allows a raw path and a
// decoded path to be set separately.
TEST(SiteMayAsk, Table) {
  scope::Scope s;
  s.Add("10.0.0.5:554", "abc");
  // raw stands for the path before decoding and is empty when both are equal. The ab%63 row
  // decodes to the permitted abc and is still refused. A segment needs exactly one non-empty name
  // after segments/.
  struct Row {
    std::string method, path, raw;
    bool want;
  } rows[] = {
      {"GET", "/api/v1/cameras", "", true},
      {"GET", "/api/v1/previews", "", true},
      {"GET", "/api/v1/recordings", "", true},
      {"GET", "/api/v1/cameras/abc/recordings", "", true},
      {"GET", "/api/v1/cameras/abc/playlist.m3u8", "", true},
      {"GET", "/api/v1/cameras/abc/segments/x.mp4", "", true},
      {"GET", "/api/v1/cameras/abc/segments/", "", false},
      {"GET", "/api/v1/cameras/abc/segments/a/b", "", false},
      {"GET", "/api/v1/cameras/xyz/recordings", "", false},
      {"GET", "/api/v1/cameras/abc/recordings", "/api/v1/cameras/ab%63/recordings", false},
      {"POST", "/api/v1/cameras", "", false},
      {"GET", "/api/v1/reachability", "", false},
      {"GET", "/", "", false},
  };
  for (const auto& row : rows) {
    net::Request r;
    r.method = row.method;
    r.path = row.path;
    r.rawPath = row.raw;
    EXPECT_EQ(siteMayAsk(s, r), row.want) << row.method << " " << row.path;
  }
}

}  // namespace
}  // namespace vistrel::api
