// The ONVIF client against a strict fake camera.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "fixtures/fake_onvif_device.hpp"
#include "net/http_client.hpp"
#include "onvif/onvif.hpp"

namespace vistrel::onvif {
namespace {

using testing::FakeAnswer;
using testing::FakeDeviceOptions;
using testing::FakeONVIFDevice;
using namespace std::chrono_literals;

// Runs the coroutine to its end on a fresh io_context, so nothing bound to one call's context can
// carry over to the next. get() rethrows what the coroutine threw.
template <class T>
T await(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

core::ContextPtr bg() {
  return core::Context::Background();
}

// The client lives for a whole test while the fake camera may be replaced, which lets a test see
// what the client remembers between calls.
class ClientTest : public ::testing::Test {
 protected:
  // Replaces an earlier camera without looking at its violations; tests that want those checked
  // call TearDown() first.
  void start(FakeDeviceOptions o = {}) { cam_ = std::make_unique<FakeONVIFDevice>(std::move(o)); }
  Target target(std::string user = "admin", std::string pass = "s3cret") {
    return {cam_->XAddr(), std::move(user), core::Secret(std::move(pass))};
  }
  // Fails the test if the fake noted a breach of its rules. Loops also call this by hand and then
  // reset cam_, so the null check covers the later call by the test framework.
  void TearDown() override {
    if (cam_) {
      EXPECT_EQ(cam_->Violations(), std::vector<std::string>{});
    }
  }

  Client client_;
  std::unique_ptr<FakeONVIFDevice> cam_;
};

TEST_F(ClientTest, ProfilesSortedByPixelsOnTheDeviceAddressWithStreamURIs) {
  FakeDeviceOptions o;
  o.reportHost = "192.0.2.7:8999";  // an interface the relay cannot reach
  // Added last but expected second: 1280x720 is 921600 pixels, between main's 2073600 and the sub
  // stream.
  o.profiles.push_back({"third", "Third", "JPEG", 1280, 720, 10, 1024, "", "vs0", false, true});
  start(o);
  auto got = await(client_.Profiles(bg(), target()));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  const Profile& main = (*got)[0];
  EXPECT_EQ(main.Token, "main");
  EXPECT_EQ(main.Encoding, "H265");
  EXPECT_EQ(main.Width * main.Height, 1920 * 1080);
  EXPECT_EQ(main.FrameRate, 25);
  EXPECT_EQ(main.Bitrate, 4096);
  EXPECT_EQ(main.AudioEncoding, "AAC");
  // The stream address keeps the host the camera reported, whereas the SOAP calls below must reach
  // the fake at the address the client was given.
  EXPECT_EQ(main.StreamURI, "rtsp://192.0.2.7:8999/stream/main");
  EXPECT_TRUE(main.PTZ);
  EXPECT_EQ((*got)[1].Token, "third");
  EXPECT_EQ((*got)[1].StreamURI, "") << "a refused stream URI leaves the profile listed";
  EXPECT_EQ((*got)[2].Name, "Sub stream");
  EXPECT_FALSE((*got)[2].PTZ);

  // Compared as text, so the order of the fields matters as well as their values.
  EXPECT_EQ(boost::json::serialize(main.ToJSON()),
            R"({"token":"main","name":"Main stream","encoding":"H265","width":1920,"height":1080,"frameRate":25,)"
            R"("bitrate":4096,"audioEncoding":"AAC","streamUri":"rtsp://192.0.2.7:8999/stream/main","ptz":true})");
  auto calls = cam_->Calls();
  // One GetCapabilities, one GetProfiles and a GetStreamUri for each of the three profiles,
  // including the refused one.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].path, "/onvif/device_service");
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].path, "/onvif/media_service") << calls[i].op;
  for (const auto& c : calls) EXPECT_TRUE(c.authenticated) << c.op;
}

TEST_F(ClientTest, CredentialsAsTheCameraChecksThem) {
  FakeDeviceOptions o;
  // User and password hold XML special characters and the password a two-byte UTF-8 letter. They
  // must be escaped in the envelope, yet the digest has to be taken over the raw bytes or the
  // camera would refuse it.
  o.user = "a&dmin";
  o.password = "p&ss <w\xC3\xB6rd>";
  start(o);
  EXPECT_TRUE(await(client_.Profiles(bg(), target("a&dmin", "p&ss <w\xC3\xB6rd>"))));

  auto wrong = await(client_.Profiles(bg(), target("a&dmin", "guess")));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrUnauthorised));
  // The text is made of the operation, the camera's own reason and the HTTP status. The status is
  // 400 and not 401, so the refusal has to be recognised from the fault.
  EXPECT_EQ(wrong.error().Text(), "onvif GetProfiles: Sender not Authorized (HTTP 400)");

  // No user name: no Security header at all.
  cam_->ClearCalls();
  auto anon = await(client_.Profiles(bg(), target("", "")));
  EXPECT_TRUE(anon.error().Is(ErrUnauthorised));
  for (const auto& c : cam_->Calls()) {
    EXPECT_FALSE(c.hadSecurity);
    // Searching for the bare word also rules out an empty Header element.
    EXPECT_EQ(c.body.find("Header"), std::string::npos);
  }
}

TEST_F(ClientTest, WSSecurityRefusalsAreUnauthorised) {
  for (const char* code : {"wsse:FailedAuthentication", "wsse:InvalidSecurityToken"}) {
    FakeDeviceOptions o;
    // The fault carries a WS-Security code with HTTP 400, so the status alone does not tell it
    // from other faults.
    o.wsseRefusal = code;
    start(o);
    auto wrong = await(client_.Profiles(bg(), target("admin", "guess")));
    ASSERT_FALSE(wrong) << code;
    EXPECT_TRUE(wrong.error().Is(ErrUnauthorised)) << code << ": " << wrong.error().Text();
    EXPECT_EQ(wrong.error().Text(),
              "onvif GetProfiles: The security token could not be authenticated or authorized (HTTP 400)");
    // DayNight begins with a different request than Profiles, and must classify the refusal in the
    // same way.
    EXPECT_TRUE(await(client_.DayNight(bg(), target("admin", "guess"), "main", "")).error().Is(ErrUnauthorised));
  }
}

TEST_F(ClientTest, ACameraClockOffIsFollowedAndRemembered) {
  // One camera runs an hour off in one direction, the other twenty minutes off in the other, so
  // the correction has to work with both signs.
  for (auto clock : {std::chrono::seconds(3600), std::chrono::seconds(-1200)}) {
    FakeDeviceOptions o;
    o.clock = clock;
    start(o);
    auto got = await(client_.Profiles(bg(), target()));
    ASSERT_TRUE(got) << got.error().Text();
    // The first GetCapabilities is refused for its time stamp, the clock is read, and the same
    // call is repeated with the corrected time. The rest then passes at once, with one
    // GetStreamUri for each of the two profiles.
    EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetCapabilities", "GetSystemDateAndTime", "GetCapabilities",
                                                     "GetProfiles", "GetStreamUri", "GetStreamUri"}));
    // The clock is asked for without credentials, since a header stamped with the wrong time is
    // what was just refused.
    EXPECT_FALSE(cam_->Calls()[1].hadSecurity);

    // The offset is kept: later calls go straight through.
    cam_->ClearCalls();
    ASSERT_TRUE(await(client_.StopPTZ(bg(), target(), "main")));
    EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetCapabilities", "Stop"}));

    // A wrong password is still refused, after one look at the clock.
    cam_->ClearCalls();
    auto wrong = await(client_.StopPTZ(bg(), target("admin", "guess"), "main"));
    EXPECT_TRUE(wrong.error().Is(ErrUnauthorised));
    // The list ends with the clock: the refused call is not sent a second time, so a wrong
    // password costs one extra request and cannot loop.
    EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetCapabilities", "GetSystemDateAndTime"}));
    // Checks this camera's violations before it is dropped; the framework's own call comes after
    // the loop, when cam_ is null.
    TearDown();
    cam_.reset();
  }
}

TEST_F(ClientTest, HTTPDigestBesidesTheSecurityHeader) {
  FakeDeviceOptions o;
  o.httpDigest = true;
  start(o);
  auto got = await(client_.Profiles(bg(), target()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  // Requests answered with the Digest challenge do not show up in Calls(); the ones that do must
  // have passed both checks.
  for (const auto& c : cam_->Calls()) EXPECT_TRUE(c.authenticated) << c.op;
  ASSERT_TRUE(await(client_.StopPTZ(bg(), target(), "main")));

  // A 401 that stays after Digest was answered is a refusal; so is a new
  // client's first meeting with a wrong password.
  for (Client* c : {&client_, new Client()}) {
    cam_->ClearCalls();
    auto wrong = await(c->StopPTZ(bg(), target("admin", "guess"), "main"));
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(ErrUnauthorised)) << wrong.error().Text();
    // Here the refusal comes from HTTP itself, hence 401 and not the 400 of a SOAP fault.
    EXPECT_EQ(wrong.error().Status(), 401);
    EXPECT_TRUE(cam_->Calls().empty());
    if (c != &client_) delete c;
  }
}

TEST_F(ClientTest, MovedServicesAreFollowedThreeTimes) {
  // 307 and 308 keep the method and body, so a SOAP POST survives them. Three hops are followed
  // and the fourth is not: 308 with 3 hops is served, with 4 it fails.
  struct Case {
    int status, hops;
    bool served;
  } cases[] = {{307, 1, true}, {308, 3, true}, {307, 4, false}, {308, 4, false}};
  for (const auto& c : cases) {
    FakeDeviceOptions o;
    o.redirectStatus = c.status;
    o.redirects = c.hops;
    start(o);
    auto r = await(client_.StopPTZ(bg(), target(), "main"));
    EXPECT_EQ(bool(r), c.served) << c.status << " x" << c.hops;
    if (c.served) {
      // Redirect answers are not listed as operations, so a followed call looks like a direct one.
      EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetCapabilities", "Stop"}));
      EXPECT_EQ(cam_->Calls()[1].path, "/onvif/ptz_service");
    } else {
      EXPECT_TRUE(r.error().Is(ErrFault)) << r.error().Text();
      // Past the limit the redirect answer itself becomes the error, with its own status, and no
      // operation has reached the camera.
      EXPECT_EQ(r.error().Status(), c.status);
      EXPECT_TRUE(cam_->Calls().empty());
    }
    TearDown();
    cam_.reset();
  }
  // Another host would be handed the camera's credentials: not followed.
  FakeDeviceOptions o;
  // Two hops are within the limit, so the changed host is what stops the call here. The first
  // redirect's status is the one reported.
  o.redirects = 2;
  o.redirectHost = "127.0.0.2:80";
  start(o);
  auto r = await(client_.StopPTZ(bg(), target(), "main"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status(), 307);
}

TEST_F(ClientTest, PTZOperations) {
  start();
  auto t = target();
  // Speeds are clamped to 1, so 3 is sent as 1 while -0.25 stays. A zero duration is sent as one
  // second, PT1S.
  ASSERT_TRUE(await(client_.ContinuousMove(bg(), t, "main", {3, -0.25, 0}, 0s)));
  EXPECT_EQ(cam_->LastMove(), (std::vector<std::string>{"1", "-0.25", "0", "PT1S"}));
  // Small numbers must be written without an exponent: -1e-5 goes out as -0.00001. 2500ms becomes
  // PT2.5S.
  ASSERT_TRUE(await(client_.ContinuousMove(bg(), t, "main", {0.5, 0, -1e-5}, 2500ms)));
  EXPECT_EQ(cam_->LastMove(), (std::vector<std::string>{"0.5", "0", "-0.00001", "PT2.5S"}));

  cam_->ClearCalls();
  // A move with all speeds at zero is sent as Stop, not as a ContinuousMove.
  ASSERT_TRUE(await(client_.ContinuousMove(bg(), t, "main", {0, 0, 0}, 0s)));
  EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetCapabilities", "Stop"}));
  EXPECT_EQ(cam_->Calls()[1].path, "/onvif/ptz_service");

  auto presets = await(client_.Presets(bg(), t, "main"));
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->size(), 2u) << "the preset without a token is skipped";
  EXPECT_EQ((*presets)[0].Name, "Gate");
  EXPECT_EQ((*presets)[1].Name, "p2") << "a preset without a name is listed under its token";

  cam_->ClearCalls();
  ASSERT_TRUE(await(client_.GotoPreset(bg(), t, "main", "p1")));
  ASSERT_TRUE(await(client_.GotoHome(bg(), t, "main")));
  ASSERT_TRUE(await(client_.SavePreset(bg(), t, "main", "  Porch <door> ")));
  // The PTZ address is looked up anew for each call, so GetCapabilities comes before every
  // operation.
  EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetCapabilities", "GotoPreset", "GetCapabilities",
                                                   "GotoHomePosition", "GetCapabilities", "SetPreset"}));
  // The name is trimmed at both ends, and its angle brackets arrive intact after escaping.
  EXPECT_EQ(cam_->Presets().back().name, "Porch <door>");

  auto missing = await(client_.GotoPreset(bg(), t, "main", "nope"));
  ASSERT_FALSE(missing);
  // A preset the camera does not know is an ordinary fault, told apart from a refusal of the
  // credentials.
  EXPECT_TRUE(missing.error().Is(ErrFault));
  EXPECT_EQ(missing.error().Text(), "onvif GotoPreset: No such preset (HTTP 400)");
}

TEST_F(ClientTest, PTZArgumentChecksComeFirst) {
  start();
  auto t = target();
  cam_->ClearCalls();
  // The calls run while the array is being built, one after another, so their results are all
  // there before the loop starts. A preset name of a space and a tab counts as empty.
  struct Case {
    core::Result<void> got;
    const char* want;
  } cases[] = {
      {await(client_.ContinuousMove(bg(), t, "", {1, 0, 0}, 0s)), "onvif: a PTZ move needs a profile token"},
      {await(client_.StopPTZ(bg(), t, "")), "onvif: a PTZ stop needs a profile token"},
      {await(client_.GotoPreset(bg(), t, "main", "")), "onvif: going to a preset needs a profile and a preset token"},
      {await(client_.GotoHome(bg(), t, "")), "onvif: going home needs a profile token"},
      {await(client_.SavePreset(bg(), t, "", "x")), "onvif: saving a preset needs a profile token"},
      {await(client_.SavePreset(bg(), t, "main", " \t")), "onvif: a preset needs a name"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  auto presets = await(client_.Presets(bg(), t, ""));
  EXPECT_EQ(presets.error().Text(), "onvif: listing presets needs a profile token");
  // No request may have gone out: the arguments are checked before the service address is looked
  // up.
  EXPECT_TRUE(cam_->Calls().empty());
}

TEST_F(ClientTest, CameraWithoutPTZ) {
  FakeDeviceOptions o;
  o.ptz = false;
  start(o);
  auto r = await(client_.ContinuousMove(bg(), target(), "main", {1, 0, 0}, 0s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoPTZ));
  EXPECT_EQ(r.error().Text(), "onvif: this camera has no PTZ service — it does not move");
  // Reading presets gives the same error as moving, so callers can test for ErrNoPTZ whichever
  // call they made.
  EXPECT_TRUE(await(client_.Presets(bg(), target(), "main")).error().Is(ErrNoPTZ));
}

TEST_F(ClientTest, ACapabilityRefusedWithAFaultIsAbsent) {
  // Cameras differ in how they say that a service is absent. Each of these fault codes must be
  // read as absence and give the same error as a capability that is simply not listed.
  for (const char* code : {"ter:ActionNotSupported", "ter:NoSuchService", "ter:InvalidArgVal"}) {
    FakeDeviceOptions o;
    o.capabilityFault = code;
    o.ptz = false;
    o.imaging = false;
    // Without GetServices the client has to ask GetCapabilities for the imaging service too, which
    // is where the fault is raised.
    o.getServices = false;
    FakeONVIFDevice bare(o);
    Target t{bare.XAddr(), "admin", core::Secret("s3cret")};
    EXPECT_TRUE(await(client_.ContinuousMove(bg(), t, "main", {1, 0, 0}, 0s)).error().Is(ErrNoPTZ)) << code;
    EXPECT_TRUE(await(client_.DayNight(bg(), t, "main", "")).error().Is(ErrNoDayNight)) << code;

    FakeDeviceOptions noFilter;
    noFilter.capabilityFault = code;
    // This camera offers imaging but lists no filter modes, which also ends in ErrNoDayNight.
    noFilter.irCutModes = {};
    FakeONVIFDevice blind(noFilter);
    auto r = await(client_.DayNight(bg(), {blind.XAddr(), "admin", core::Secret("s3cret")}, "main", ""));
    EXPECT_TRUE(r.error().Is(ErrNoDayNight)) << code << ": " << r.error().Text();
    // These cameras are not held in cam_, so TearDown() does not see them and their violations are
    // checked here.
    EXPECT_EQ(bare.Violations(), std::vector<std::string>{});
    EXPECT_EQ(blind.Violations(), std::vector<std::string>{});
  }
}

TEST_F(ClientTest, DayNightReadsAndSwitches) {
  start();
  auto t = target();
  // An empty mode reads the current setting without changing it.
  auto read = await(client_.DayNight(bg(), t, "main", ""));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Mode, "auto");
  EXPECT_EQ(read->Modes, (std::vector<std::string>{"auto", "day", "night"}));
  EXPECT_EQ(cam_->Calls()[0].op, "GetServices");

  auto night = await(client_.DayNight(bg(), t, "main", "night"));
  ASSERT_TRUE(night);
  EXPECT_EQ(night->Mode, "night");
  // Night means the IR-cut filter is off, day means it is on.
  EXPECT_EQ(cam_->IrCut(), "OFF");
  EXPECT_EQ(boost::json::serialize(night->ToJSON()), R"({"mode":"night","modes":["auto","day","night"]})");
}

TEST_F(ClientTest, DayNightWithSomeModesOnly) {
  FakeDeviceOptions o;
  o.irCutModes = {"ON", "OFF"};
  o.irCut = "ON";
  start(o);
  // With no profile token the client finds a video source by itself.
  auto read = await(client_.DayNight(bg(), target(), "", ""));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Mode, "day");
  EXPECT_EQ(read->Modes, (std::vector<std::string>{"day", "night"}));
  // The mode is known in general but not offered by this camera, so the error names the modes it
  // does have.
  auto bad = await(client_.DayNight(bg(), target(), "main", "auto"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrModeNotSupported));
  EXPECT_EQ(bad.error().Text(), "onvif: this camera does not support the \"auto\" mode (it has [day night])");
}

TEST_F(ClientTest, DayNightRebuildsTheSettingsForAFussyCamera) {
  FakeDeviceOptions o;
  // The camera refuses settings that hold the filter alone. The client then has to read the full
  // settings, change the filter in them and send everything back.
  o.refusePartialImaging = true;
  o.getServices = false;  // the imaging service only through GetCapabilities
  start(o);
  auto r = await(client_.DayNight(bg(), target(), "main", "day"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Mode, "day");
  EXPECT_EQ(cam_->IrCut(), "ON");
  auto ops = cam_->Ops();
  // The first attempt is the short one that gets refused, the second carries the rebuilt settings.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "SetImagingSettings"), 2);
  EXPECT_EQ(ops[1], "GetCapabilities");
}

TEST_F(ClientTest, DayNightFailures) {
  FakeDeviceOptions o;
  o.imaging = false;
  start(o);
  auto none = await(client_.DayNight(bg(), target(), "main", ""));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoDayNight));
  EXPECT_EQ(none.error().Text(), "onvif: this camera has no imaging service or no IR-cut filter control");

  // Refused credentials are reported from GetServices at once.
  cam_->ClearCalls();
  auto refused = await(client_.DayNight(bg(), target("admin", "nope"), "main", ""));
  EXPECT_TRUE(refused.error().Is(ErrUnauthorised));
  // A refusal must not be taken for an absent GetServices: after the look at the clock the client
  // stops and does not go on to GetCapabilities.
  EXPECT_EQ(cam_->Ops(), (std::vector<std::string>{"GetServices", "GetSystemDateAndTime"}));

  FakeDeviceOptions noModes;
  // A mode the client does not know is left out, and with none remaining the camera counts as
  // having no day and night control.
  noModes.irCutModes = {"WHATEVER"};
  FakeONVIFDevice other(noModes);
  auto r = await(client_.DayNight(bg(), {other.XAddr(), "admin", core::Secret("s3cret")}, "", ""));
  EXPECT_TRUE(r.error().Is(ErrNoDayNight));

  FakeDeviceOptions noSource;
  // Imaging settings belong to a video source, so without one in any profile there is nothing to
  // ask about.
  for (auto& p : noSource.profiles) p.videoSource.clear();
  FakeONVIFDevice third(noSource);
  auto s = await(client_.DayNight(bg(), {third.XAddr(), "admin", core::Secret("s3cret")}, "", ""));
  EXPECT_EQ(s.error().Text(), "onvif: no profile names its video source");
}

TEST_F(ClientTest, HostileAnswersGiveErrorsNotCrashes) {
  std::string deep;
  // 200000 open elements, enough to overflow the stack of a parser that recurses once per level.
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  std::string huge(10 << 20, 'x');
  // Longer than the 200 characters of an unreadable answer that go into the error text, so the cut
  // shows.
  const std::string html =
      "<html><head><title>Access denied</title></head><body>" + std::string(300, 'z') + "</body></html>";
  const std::string env = "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">";
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string wantText;  // empty: any error
    // The fault's text decides here and not the status: NotAuthorized sent with status 200 counts
    // as a refusal, a bare HTML page with 401 does not.
    bool unauthorised = false;
  } cases[] = {
      {"not XML", {200, "<<<>>>"}, "onvif GetProfiles: the camera's answer is not readable"},
      {"truncated", {200, env + "<e:Body><GetProfilesResponse><Profiles token=\"a\">"}, ""},
      {"no response element", {200, env + "<e:Body/></e:Envelope>"}, ""},
      {"deep nesting", {200, deep}, ""},
      {"ten megabytes", {200, huge}, ""},
      {"html 401", {401, html}, "onvif GetProfiles: " + html.substr(0, 200) + " (HTTP 401)"},
      {"fault with status 200",
       {200, env + "<e:Body><e:Fault><e:Reason><e:Text>ter:NotAuthorized</e:Text></e:Reason></e:Fault></e:Body>"
                   "</e:Envelope>"},
       "onvif GetProfiles: ter:NotAuthorized (HTTP 200)",
       true},
      {"fault in the header", {200, env + "<e:Header><e:Fault/></e:Header><e:Body/></e:Envelope>"}, ""},
  };
  start();
  for (auto& c : cases) {
    // Just this operation is replaced, so GetCapabilities still works and the bad answer is met
    // where it is meant to be.
    cam_->SetAnswer("GetProfiles", c.answer);
    auto start = std::chrono::steady_clock::now();
    auto got = await(client_.Profiles(bg(), target()));
    ASSERT_FALSE(got) << c.name;
    if (!c.wantText.empty()) {
      EXPECT_EQ(got.error().Text(), c.wantText) << c.name;
    }
    EXPECT_EQ(got.error().Is(ErrUnauthorised), c.unauthorised) << c.name;
    // An answer must be rejected quickly as well as correctly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
  // Missing elements read as empty values.
  cam_->SetAnswer("GetProfiles", {200, env + "<e:Body><GetProfilesResponse><Profiles token=\"t\"><Name>N</Name>"
                                             "</Profiles><Profiles/></GetProfilesResponse></e:Body></e:Envelope>"});
  auto sparse = await(client_.Profiles(bg(), target()));
  ASSERT_TRUE(sparse);
  // The second profile is entirely empty and is still listed, unlike a preset without a token.
  ASSERT_EQ(sparse->size(), 2u);
  EXPECT_EQ((*sparse)[0].Token, "t");
  EXPECT_EQ((*sparse)[0].Width, 0);
}

TEST_F(ClientTest, TimeLimitAndCancellationStopTheCall) {
  start();
  // The answer is held back for five seconds, longer than either limit below, so an early return
  // must come from the client.
  cam_->SetAnswer("GetCapabilities", {200, "", 5s});
  net::HTTPClientOptions ho;
  ho.timeout = 300ms;
  Client quick(std::make_shared<net::HTTPClient>(ho));
  auto t0 = std::chrono::steady_clock::now();
  auto r = await(quick.ContinuousMove(bg(), target(), "main", {1, 0, 0}, 0s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded)) << r.error().Text();
  // Well under the five-second delay, with room for a slow machine above the 300ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  auto [ctx, cancel] = core::NewCancelable();
  // The thread holds its own copy of cancel and fires it while the call is waiting for the delayed
  // answer.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  t0 = std::chrono::steady_clock::now();
  auto c = await(client_.StopPTZ(ctx, target(), "main"));
  // Joined before the assertions: one that fails returns from the test, and destroying a thread
  // that was not joined ends the program.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(core::ErrCanceled)) << c.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace vistrel::onvif
