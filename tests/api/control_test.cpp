// The camera control routes, through the real ONVIF client, against fake
// cameras on loopback addresses of their own.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json/serialize.hpp>

#include "api/server.hpp"
#include "core/tasks.hpp"
#include "fake_http.hpp"
#include "fixtures/fake_onvif_device.hpp"
#include "relay/manager.hpp"
#include "server_fixture.hpp"

namespace vistrel::api {
namespace {

namespace bj = boost::json;
using testing::Call;
using testing::FakeDeviceOptions;
using testing::FakeONVIFDevice;
using testing::Invoke;
using testing::RecordingWriter;

// Wrong credentials must give this same text on each control route, however the camera worded its
// refusal.
const std::string kRefused = "la telecamera ha rifiutato utente e password";

// Each test starts its own fake cameras through camera(), while manual_ has no ONVIF address and
// so serves for the refusal that comes before a device is contacted.
class Control : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    h_ = srv_->Handler();
    manual_ = *mgr_->RegisterManual("By hand", "10.0.0.9", 554);
  }
  // Each fake camera keeps a list of violations, and an entry there fails the test even if all its
  // HTTP answers were right. The check runs before the base class is torn down.
  void TearDown() override {
    for (const auto& cam : cams_) EXPECT_EQ(cam->Violations(), std::vector<std::string>{});
    ServerFixture::TearDown();
  }

  // A fake camera on its own loopback address, registered as discovery
  // would register it; returns the camera id.
  std::string camera(FakeDeviceOptions o = {}) {
    std::string host = "127.0.0." + std::to_string(10 + cams_.size());
    o.bind = host;
    cams_.push_back(std::make_unique<FakeONVIFDevice>(o));
    auto c = mgr_->UpsertDiscovered("Cam", host, 554, cams_.back()->XAddr());
    EXPECT_TRUE(c);
    return c->ID;
  }

  // Sends the body as given, even if it is empty or broken JSON; the master token is always
  // attached, so a 401 here comes from the camera's refusal.
  RecordingWriter post(const std::string& id, const std::string& route, const std::string& body) {
    Call c;
    c.method = "POST";
    c.target = "/api/v1/cameras/" + id + "/" + route;
    c.headers["Authorization"] = "Bearer " + kMaster;
    c.body = body;
    return Invoke(h_, c);
  }

  relay::Camera manual_;
  // Held by pointer so that a reference to one device stays valid when another is added and the
  // vector grows.
  std::vector<std::unique_ptr<FakeONVIFDevice>> cams_;
};

// The inside of a JSON object without its braces; callers add them along with further fields.
const std::string kCreds = R"("username": "admin", "password": "s3cret")";

// Requests that must be turned down by the relay itself. The order matters: the unknown id is
// reported although the body is empty, and the hand-added camera gives 409 although its body lacks
// a profile too.
TEST_F(Control, CommonStepsBeforeAnyCameraCall) {
  std::string id = camera();
  // Complete and valid JSON with credentials and a profile, so its length of more than 5000 bytes
  // is the only reason left to refuse it.
  std::string big = "{" + kCreds + R"(, "profileToken": "main", "pad": ")" + std::string(5000, 'x') + "\"}";
  // An empty body counts as a request without fields and gets the message about the missing
  // profile, while broken JSON, a wrong type or an array counts as unreadable.
  struct Case {
    std::string id, route, body;
    int status;
    std::string error;
  } cases[] = {
      {"000000000000", "profiles", "", 404, "nessuna telecamera con quell'id"},
      {manual_.ID, "ptz/move", "{}", 409,
       "questa telecamera è stata aggiunta a mano e non ha un indirizzo ONVIF: la scoperta non l'ha mai vista"},
      {id, "ptz/move", "", 400, "serve il profilo: in ONVIF il movimento appartiene a un profilo, non alla telecamera"},
      {id, "ptz/move", big, 400, "corpo non leggibile"},
      {id, "ptz/move", "{\"profileToken\": ", 400, "corpo non leggibile"},
      {id, "ptz/move", R"({"profileToken": 5})", 400, "corpo non leggibile"},
      {id, "ptz/move", R"({"profileToken": "main", "pan": "left"})", 400, "corpo non leggibile"},
      {id, "ptz/move", "[1, 2]", 400, "corpo non leggibile"},
      {id, "ptz/stop", R"({"pan": 1})", 400,
       "serve il profilo: in ONVIF il movimento appartiene a un profilo, non alla telecamera"},
      {id, "ptz/save", "{" + kCreds + R"(, "profileToken": "main", "name": "  "})", 400,
       "serve un nome per la posizione"},
      {id, "daynight", R"({"mode": "nacht"})", 400, "modo non valido: auto, day o night"},
  };
  for (const auto& c : cases) {
    auto w = post(c.id, c.route, c.body);
    EXPECT_EQ(w.status, c.status) << c.route << " " << c.body.substr(0, 60);
    EXPECT_EQ(w.Error(), c.error) << c.route << " " << c.body.substr(0, 60);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
  // Checked once after all cases: a single call to the device would mean that some check ran too
  // late.
  EXPECT_TRUE(cams_[0]->Calls().empty()) << "no case reaches the camera";
}

TEST_F(Control, Profiles) {
  FakeDeviceOptions o;
  // The device reports a host other than the one it listens on, and the stream address must come
  // back with that host unchanged.
  o.reportHost = "192.0.2.50:80";
  std::string id = camera(o);
  // Unknown fields and text after the closing brace are tolerated here, whereas adding a camera
  // rejects an unknown field.
  auto w = post(id, "profiles", "{" + kCreds + R"(, "extra": [1, {"x": null}]} trailing)");
  ASSERT_EQ(w.status, 200) << w.body;
  auto list = w.JSON().at("profiles").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("token").as_string(), "main");
  EXPECT_EQ(list[0].at("streamUri").as_string(), "rtsp://192.0.2.50:80/stream/main");
  EXPECT_EQ(list[1].at("name").as_string(), "Sub stream");
  // Compares the raw text, because parsed JSON would not show the indentation.
  EXPECT_TRUE(w.body.starts_with("{\n  \"profiles\": [\n    {\n      \"token\": \"main\",\n      \"name\""));

  auto refused = post(id, "profiles", R"({"username": "admin", "password": "wrong"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Error(), kRefused);

  FakeDeviceOptions wsse;
  // Here the refusal is a WS-Security fault code, and it must end in the same 401 and text as the
  // refusal above on all three routes.
  wsse.wsseRefusal = "wsse:FailedAuthentication";
  std::string strict = camera(wsse);
  for (const char* route : {"profiles", "ptz/stop", "daynight"}) {
    auto w = post(strict, route, R"({"username": "admin", "password": "wrong", "profileToken": "main"})");
    EXPECT_EQ(w.status, 401) << route;
    EXPECT_EQ(w.Error(), kRefused) << route;
  }

  auto anonymous = post(id, "profiles", "");
  EXPECT_EQ(anonymous.status, 401);
  // Refused credentials are the user's mistake, so no warning is logged for them.
  EXPECT_EQ(countLines("onvif profiles"), 0u);
}

TEST_F(Control, ACameraThatDoesNotAnswer) {
  // No fake camera is started at this address, so the connection fails and the network error path
  // is taken.
  auto c = mgr_->UpsertDiscovered("Gone", "127.0.0.99", 554, "http://127.0.0.99:1/onvif/device_service");
  ASSERT_TRUE(c);
  auto w = post(c->ID, "profiles", "{" + kCreds + "}");
  EXPECT_EQ(w.status, 502);
  // Only the start is compared, since the rest of the text is the system's own connection error.
  EXPECT_TRUE(
      w.Error().starts_with("la telecamera non ha risposto: Post \"http://127.0.0.99:1/onvif/device_service\": "))
      << w.Error();
  EXPECT_EQ(countLines("level=WARN msg=\"onvif profiles\" camera=" + c->ID), 1u);
  EXPECT_EQ(w.body.find("s3cret"), std::string::npos);
  // lines_ is guarded by mu_, so the lock is held while the whole log is searched for the
  // password.
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(Control, PTZ) {
  std::string id = camera();
  auto& cam = *cams_[0];
  auto move = post(id, "ptz/move", "{" + kCreds + R"(, "profileToken": "main", "pan": 0.5, "tilt": -2, "zoom": 0})");
  EXPECT_EQ(move.status, 204);
  EXPECT_TRUE(move.body.empty());
  // The values as the device received them: tilt -2 is limited to -1, and the move carries a
  // one-second timeout.
  EXPECT_EQ(cam.LastMove(), (std::vector<std::string>{"0.5", "-1", "0", "PT1S"}));

  // Forgets the first move, so that the list of operations below starts with the next request.
  cam.ClearCalls();
  // A move with no speeds is sent as Stop, and a goto without a preset goes to the home position.
  // This is why the list below begins with two Stops.
  EXPECT_EQ(post(id, "ptz/move", "{" + kCreds + R"(, "profileToken": "main"})").status, 204);
  EXPECT_EQ(post(id, "ptz/stop", "{" + kCreds + R"(, "profileToken": "main"})").status, 204);
  EXPECT_EQ(post(id, "ptz/goto", "{" + kCreds + R"(, "profileToken": "main"})").status, 204);
  EXPECT_EQ(post(id, "ptz/goto", "{" + kCreds + R"(, "profileToken": "main", "preset": "p1"})").status, 204);
  EXPECT_EQ(post(id, "ptz/save", "{" + kCreds + R"(, "profileToken": "main", "name": " Drive "})").status, 204);
  std::vector<std::string> acts;
  for (const auto& op : cam.Ops()) {
    // Capability queries are left out, because how often the client asks is not what this test
    // fixes.
    if (op != "GetCapabilities") acts.push_back(op);
  }
  EXPECT_EQ(acts, (std::vector<std::string>{"Stop", "Stop", "GotoHomePosition", "GotoPreset", "SetPreset"}));
  // The name was sent as " Drive " and is stored trimmed.
  EXPECT_EQ(cam.Presets().back().name, "Drive");

  auto presets = post(id, "ptz/presets", "{" + kCreds + R"(, "profileToken": "main"})");
  ASSERT_EQ(presets.status, 200);
  EXPECT_EQ(bj::serialize(presets.JSON()),
            R"({"presets":[{"token":"p1","name":"Gate"},{"token":"p2","name":"p2"},{"token":"p100","name":"Drive"}]})");

  auto refused = post(id, "ptz/stop", R"({"username": "admin", "password": "x", "profileToken": "main"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Error(), kRefused);

  auto unknown = post(id, "ptz/goto", "{" + kCreds + R"(, "profileToken": "main", "preset": "nope"})");
  EXPECT_EQ(unknown.status, 502);
  // A fault that is not about credentials becomes 502, and its text names the operation, the
  // camera's reason and the HTTP status.
  EXPECT_EQ(unknown.Error(), "la telecamera non ha risposto: onvif GotoPreset: No such preset (HTTP 400)");
  // The single line is from the unknown preset; the refused stop before it is not logged.
  EXPECT_EQ(countLines("msg=\"onvif ptz\" camera=" + id), 1u);

  FakeDeviceOptions still;
  still.ptz = false;
  std::string fixed = camera(still);
  // A camera without PTZ gives 501 for reading presets as well as for moving.
  for (const char* route : {"ptz/move", "ptz/presets", "ptz/goto"}) {
    auto w = post(fixed, route, "{" + kCreds + R"(, "profileToken": "main", "pan": 1})");
    EXPECT_EQ(w.status, 501) << route;
    EXPECT_EQ(w.Error(), "questa telecamera non si muove");
  }
}

TEST_F(Control, DayNight) {
  std::string id = camera();
  // Without a mode the route only reads, and the answer lists the modes the camera offers.
  auto read = post(id, "daynight", "{" + kCreds + "}");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(bj::serialize(read.JSON()), R"({"mode":"auto","modes":["auto","day","night"]})");
  auto night = post(id, "daynight", "{" + kCreds + R"(, "profile": "main", "mode": "night"})");
  ASSERT_EQ(night.status, 200);
  EXPECT_EQ(night.JSON().at("mode").as_string(), "night");
  // Night means the infrared cut filter is switched off, which lets infrared light reach the
  // sensor.
  EXPECT_EQ(cams_[0]->IrCut(), "OFF");

  FakeDeviceOptions two;
  // With ON and OFF alone there is no automatic mode, so auto is a valid word that this camera
  // cannot carry out: 400, with a different text than for an unknown mode.
  two.irCutModes = {"ON", "OFF"};
  std::string twoModes = camera(two);
  auto autoMode = post(twoModes, "daynight", "{" + kCreds + R"(, "mode": "auto"})");
  EXPECT_EQ(autoMode.status, 400);
  EXPECT_EQ(autoMode.Error(), "questa telecamera non supporta il modo auto");

  FakeDeviceOptions blind;
  blind.imaging = false;
  std::string noImaging = camera(blind);
  auto none = post(noImaging, "daynight", "{" + kCreds + "}");
  // The code field gives clients a fixed value to test, so they need not compare the Italian
  // sentence.
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(
      none.body,
      "{\n  \"code\": \"no_daynight\",\n  \"error\": \"questa telecamera non ha il controllo giorno/notte\"\n}\n");

  // Cameras that answer the capability question with a fault.
  FakeDeviceOptions faulty;
  // The fault must be taken as the function being absent, giving 422 and 501, not as a camera that
  // failed to answer, which would be 502.
  faulty.capabilityFault = "ter:ActionNotSupported";
  faulty.ptz = false;
  faulty.imaging = false;
  faulty.getServices = false;
  std::string bare = camera(faulty);
  EXPECT_EQ(post(bare, "daynight", "{" + kCreds + "}").status, 422);
  EXPECT_EQ(post(bare, "ptz/move", "{" + kCreds + R"(, "profileToken": "main", "pan": 1})").status, 501);

  auto refused = post(id, "daynight", R"({"username": "admin", "password": "no", "mode": "day"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Error(), kRefused);

  // Replaces one operation's answer with an HTML error page, so the client finds no SOAP fault and
  // quotes the body in its message.
  cams_[0]->SetAnswer("GetOptions", {500, "<html>oops</html>"});
  auto broken = post(id, "daynight", "{" + kCreds + "}");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.Error(), "la telecamera non ha risposto: onvif GetOptions: <html>oops</html> (HTTP 500)");
  // Neither the refused credentials nor the successful calls on this camera added a line.
  EXPECT_EQ(countLines("msg=\"onvif daynight\" camera=" + id), 1u);
}

}  // namespace
}  // namespace vistrel::api
