/*
 * Checks how a roster of cameras becomes the list of recordings one relay makes, and how that list
 * reaches the recorder. The Plans tests call the pure steps directly: cam() builds a listing,
 * buildSpecs turns listings into plans, and splitPlans, privacyInputs and localNotInRoster work
 * from those plans or the roster. The RecordingControl tests run the whole loop with FakeRecorder
 * in the recorder's place. There the test thread changes something, then blocks in Next until a
 * newer plan has been applied. Taking Count before the change is what ties a plan to its cause.
 */
#include "app/plans.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>

#include "support/log_capture.hpp"

namespace vistrel::app {
namespace {

using namespace std::chrono_literals;

// This relay's id, compared with a listing's owner and standby to decide whose camera it is.
const std::string kSelf = "relay-a";

// Builds a listing that has everything a plan needs, so a test can spoil one field and know that
// field decided the result. The record settings are always filled in, which lets callers write
// through record-> without a check.
roster::Camera cam(std::string id, std::string host, std::string role, std::string owner, std::string standby) {
  roster::Camera c;
  c.id = std::move(id);
  c.name = "cam " + c.id;
  c.host = std::move(host);
  c.site = "home";
  roster::RecordSettings r;
  r.role = std::move(role);
  r.owner = std::move(owner);
  r.standby = std::move(standby);
  r.mode = "continuous";
  r.username = "admin";
  r.password = "secret";
  c.record = r;
  return c;
}

// One listing and the plan expected from it. standbyActive is what the activity callback answers,
// and active is compared only when a plan is expected.
struct PlanCase {
  const char* what;
  roster::Camera camera;
  bool standbyActive;
  // Empty: not planned.
  std::string role;
  bool active = false;
};

TEST(Plans, WhichCamerasAreThisRelays) {
  auto noRecord = cam("n", "10.0.0.9", "owner", kSelf, "");
  noRecord.record.reset();
  auto badMode = cam("m", "10.0.0.9", "owner", kSelf, "");
  badMode.record->mode = "sometimes";
  // Every row that expects no plan has the callback answer true, so a silent owner cannot be why
  // the camera is missing. The role picks which field must name this relay: with both owner and
  // standby set to relay-a, role "owner" is planned and active, while role "standby" is not
  // planned at all.
  std::vector<PlanCase> cases = {
      {"owner here", cam("a", "10.0.0.1", "owner", kSelf, "relay-b"), false, "owner", true},
      {"owner elsewhere", cam("b", "10.0.0.2", "owner", "relay-b", kSelf), true, ""},
      {"standby here, owner silent", cam("c", "10.0.0.3", "standby", "relay-b", kSelf), true, "standby", true},
      {"standby here, owner heard", cam("d", "10.0.0.4", "standby", "relay-b", kSelf), false, "standby", false},
      {"standby and owner both here", cam("e", "10.0.0.5", "standby", kSelf, kSelf), true, ""},
      {"owner and standby here, role owner", cam("f", "10.0.0.6", "owner", kSelf, kSelf), false, "owner", true},
      {"no record settings", noRecord, true, ""},
      {"mode not recorded", badMode, true, ""},
      {"no role", cam("g", "10.0.0.7", "", kSelf, ""), true, ""},
      {"no host", cam("h", "", "owner", kSelf, ""), true, ""},
      {"id not recordable", cam("../x", "10.0.0.8", "owner", kSelf, ""), true, ""},
  };
  for (const auto& tc : cases) {
    roster::Data d;
    d.cameras.push_back(tc.camera);
    auto plans = buildSpecs(d, kSelf, [&](const std::string&) { return tc.standbyActive; });
    if (tc.role.empty()) {
      EXPECT_TRUE(plans.empty()) << tc.what;
      continue;
    }
    // Asserted, not just expected, because plans[0] is read next.
    ASSERT_EQ(plans.size(), 1u) << tc.what;
    const auto& s = plans[0].spec;
    EXPECT_EQ(s.ID, tc.camera.id) << tc.what;
    EXPECT_EQ(s.Role, tc.role) << tc.what;
    EXPECT_EQ(s.Active, tc.active) << tc.what;
    EXPECT_EQ(s.Username, "admin") << tc.what;
    // These listings are not among the privacy cameras, so no mask is asked for.
    EXPECT_FALSE(s.Mask) << tc.what;
  }
  // With no tunnel id nothing is this relay's.
  roster::Data d;
  // Owner and own id are both empty here, so a bare string comparison would call them equal and
  // claim the camera.
  d.cameras.push_back(cam("a", "10.0.0.1", "owner", "", ""));
  EXPECT_TRUE(buildSpecs(d, "", nullptr).empty());
}

TEST(Plans, SpecValuesAreNormalised) {
  struct Case {
    std::string host;
    int port;
    std::string stream;
    int retention;
    std::string wantHost;
    int wantPort;
    std::string wantStream;
    int wantRetention;
  };
  std::vector<Case> cases = {
      {"10.0.0.1", 0, "sub", 30, "10.0.0.1", 554, "sub", 30},
      {"10.0.0.1:8554", 9000, "4k", 0, "10.0.0.1", 8554, "main", 14},
      {"10.0.0.1", 9000, "", 400, "10.0.0.1", 9000, "main", 365},
      {"10.0.0.1", 0, "main", -3, "10.0.0.1", 554, "main", 1},
  };
  for (const auto& tc : cases) {
    roster::Data d;
    auto c = cam("a", tc.host, "owner", kSelf, "");
    c.port = tc.port;
    c.name = "";
    c.record->stream = tc.stream;
    c.record->retentionDays = tc.retention;
    d.cameras.push_back(c);
    auto plans = buildSpecs(d, kSelf, nullptr);
    ASSERT_EQ(plans.size(), 1u) << tc.host;
    const auto& s = plans[0].spec;
    EXPECT_EQ(s.Host, tc.wantHost);
    EXPECT_EQ(s.Port, tc.wantPort) << tc.host << " " << tc.port;
    EXPECT_EQ(s.Name, tc.wantHost) << "an unnamed camera is called by its host";
    EXPECT_EQ(s.Stream, tc.wantStream);
    EXPECT_EQ(s.RetentionDays, tc.wantRetention);
  }
}

TEST(Plans, EventsRetentionNeedsDetection) {
  roster::Data d;
  auto withDetect = cam("a", "10.0.0.1", "owner", kSelf, "");
  withDetect.record->mode = "events";
  withDetect.record->detect = roster::DetectSettings{.motion = true,
                                                     .zones = roster::Zones{
                                                         {{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}},  // too few points
                                                     }};
  auto without = cam("b", "10.0.0.2", "owner", kSelf, "");
  without.record->mode = "events";
  d.cameras = {withDetect, without};
  auto plans = buildSpecs(d, kSelf, nullptr);
  ASSERT_EQ(plans.size(), 2u);

  // The flag says whether detection is available. Without it, "events" falls back to "all" even
  // for the camera that has detection settings. The same plans are split again below, so this call
  // must leave them unchanged.
  auto noDetection = splitPlans(plans, false);
  EXPECT_EQ(noDetection.specs[0].Retain, "all");
  EXPECT_EQ(noDetection.specs[1].Retain, "all");

  auto detection = splitPlans(plans, true);
  EXPECT_EQ(detection.specs[0].Retain, "events");
  EXPECT_EQ(detection.specs[1].Retain, "all") << "no detection settings: nothing says which files had events";
  ASSERT_EQ(detection.detect.size(), 1u);
  EXPECT_EQ(detection.detect[0].id, "a");
  // Sensitivity was not set above, so 3 is the value filled in for it.
  EXPECT_EQ(detection.detect[0].sensitivity, 3);
  EXPECT_EQ(detection.detect[0].zones.size(), 1u);

  // Ten valid triangles, so it is their number and not their shape that gets them cut.
  roster::Zones many(10, roster::Polygon{{0, 0}, {1, 0}, {1, 1}});
  EXPECT_EQ(capZones(many).size(), kMaxDetectPolygons);
}

TEST(Plans, PrivacyListingComesFirstAndIsMasked) {
  roster::Data d;
  auto priv = cam("a", "10.0.0.1", "owner", kSelf, "");
  priv.name = "private listing";
  auto ord = cam("a", "10.0.0.1", "owner", kSelf, "");
  ord.name = "ordinary listing";
  // Camera "a" is listed twice under one id; three listings must give two plans, with the privacy
  // listing winning.
  d.privacyCameras = {priv};
  d.cameras = {ord, cam("b", "10.0.0.2", "owner", kSelf, "")};
  auto plans = buildSpecs(d, kSelf, nullptr);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].spec.Name, "private listing");

  auto in = privacyInputs(d, kSelf, {"a"});
  // The count is checked before the lookups because operator[] would add an entry for a missing
  // id.
  EXPECT_EQ(in.sources.size(), 2u);
  EXPECT_TRUE(in.sources["a"].reason.empty());
  EXPECT_TRUE(in.sources["a"].recorded);
  EXPECT_FALSE(in.sources["b"].recorded);
  // With no id of its own the relay owns nothing. The range binds to a member of the returned
  // temporary, which keeps it alive for the whole loop.
  for (const auto& [id, src] : privacyInputs(d, "", {}).sources) EXPECT_EQ(src.reason, "not_owner") << id;
}

TEST(Plans, PrivacySourceReasons) {
  auto noRole = cam("a", "10.0.0.1", "", "", "");
  auto noRecord = cam("b", "10.0.0.2", "owner", kSelf, "");
  noRecord.record.reset();
  roster::Data d;
  // "a" has neither role nor owner and is the one reported as "no_credentials", although cam()
  // gives it a username and password. "d" names this relay as owner, but its role "x" is not a
  // known one, so it still counts as not owned.
  d.cameras = {noRole, noRecord, cam("c", "10.0.0.3", "owner", "relay-b", ""), cam("d", "10.0.0.4", "x", kSelf, "")};
  auto in = privacyInputs(d, kSelf, {});
  EXPECT_EQ(in.sources["a"].reason, "no_credentials");
  EXPECT_EQ(in.sources["b"].reason, "not_owner");
  EXPECT_EQ(in.sources["c"].reason, "not_owner");
  EXPECT_EQ(in.sources["d"].reason, "not_owner");
}

TEST(Plans, ConfiguredCamerasGiveWayToTheRoster) {
  auto spec = [](std::string id, std::string host, int port) {
    record::Spec s;
    s.ID = std::move(id);
    s.Host = std::move(host);
    s.Port = port;
    return s;
  };
  // The second entry is later matched by a listing for "door.LAN:8554": host case is ignored and
  // the port is split off first. The first, on 554, matches a listing that gives no port.
  std::vector<record::Spec> local = {spec("0123456789ab", "10.0.0.1", 554), spec("ba9876543210", "Door.lan", 8554),
                                     spec("cccccccccccc", "10.0.0.3", 554)};
  EXPECT_EQ(localNotInRoster(local, nullptr).size(), 3u);
  roster::Data d;
  // Named by address (another relay records it), by id, and not at all.
  d.cameras = {cam("x", "10.0.0.1", "owner", "relay-b", ""), cam("y", "door.LAN:8554", "", "", "")};
  d.privacyCameras = {cam("cccccccccccc", "10.9.9.9", "", "", "")};
  EXPECT_TRUE(localNotInRoster(local, &d).empty());
  d.privacyCameras.clear();
  auto kept = localNotInRoster(local, &d);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ID, "cccccccccccc");
}

// Collects what the control applies.
class FakeRecorder : public PlanRecorder {
 public:
  // applied and at grow together under the lock, so one index names a plan and the moment it
  // arrived.
  void Apply(std::vector<record::Spec> specs) override {
    std::lock_guard lk(mu);
    applied.push_back(std::move(specs));
    at.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
  }
  std::vector<std::string> Recording() const override { return {}; }

  // The next plan applied after `after` plans, within a second.
  std::optional<std::vector<record::Spec>> Next(size_t after) {
    std::unique_lock lk(mu);
    // Returns at once if a newer plan is already in. The result is the latest plan, not
    // necessarily number after + 1, and a timeout gives nullopt.
    if (!cv.wait_for(lk, 2s, [&] { return applied.size() > after; })) return std::nullopt;
    return applied.back();
  }
  // Read this before the call that should cause a plan; read afterwards, it may already include
  // that plan and Next would wait for another.
  size_t Count() {
    std::lock_guard lk(mu);
    return applied.size();
  }
  std::chrono::steady_clock::time_point At(size_t i) {
    std::lock_guard lk(mu);
    return at.at(i);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<record::Spec>> applied;
  std::vector<std::chrono::steady_clock::time_point> at;
};

TEST(RecordingControl, AppliesLocalCamerasThenTheRosterMasked) {
  auto [ctx, cancel] = core::NewCancelable();
  auto rec = std::make_shared<FakeRecorder>();
  record::Spec local;
  local.ID = "0123456789ab";
  local.Host = "10.0.0.1";
  local.Port = 554;
  // Atomic because the control may ask for it from a thread other than the test's.
  std::atomic<bool> ownerGone = false;
  PlanOptions o;
  o.self = kSelf;
  o.local = {local};
  o.heartbeat = false;
  o.activeFn = [&](const std::string&) { return ownerGone.load(); };
  std::map<std::string, std::optional<roster::NotifySettings>> notified;
  std::map<std::string, std::string> sites;
  PlanHooks h;
  // The hooks store without a lock, so the maps are read only once Next has returned, which relies
  // on the hooks having finished by then.
  h.notify = [&](const auto& n) { notified = n; };
  h.pushSites = [&](const auto& s) { sites = s; };
  auto control = RecordingControl::New(ctx, {}, nullptr, rec, h, o);

  auto first = rec->Next(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u) << "before any roster, the configured camera only";
  EXPECT_EQ((*first)[0].ID, local.ID);

  roster::Data d;
  auto priv = cam("p", "10.0.0.2", "owner", kSelf, "");
  priv.record->notify = roster::NotifySettings{.person = true};
  d.privacyCameras = {priv};
  // The same camera listed again with no role and another site: it adds no second plan, but its
  // site replaces "home".
  auto alsoOrdinary = cam("p", "10.0.0.2", "", "", "");
  alsoOrdinary.site = "yard";
  d.cameras = {cam("s", "10.0.0.3", "standby", "relay-b", kSelf), alsoOrdinary};
  size_t n = rec->Count();
  control->PrivacyFirst(d);
  control->Update(d);
  auto plan = rec->Next(n);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].ID, "p");
  EXPECT_TRUE((*plan)[0].Mask) << "a private camera is only ever recorded masked";
  EXPECT_EQ((*plan)[1].ID, "s");
  EXPECT_FALSE((*plan)[1].Active);
  EXPECT_EQ((*plan)[2].ID, local.ID);
  EXPECT_TRUE(notified.at("p")->person);
  // at() throws on a missing key, so "s" must be reported too, with an empty value.
  EXPECT_FALSE(notified.at("s").has_value());
  // Every listing gives its site, privacy cameras first: the later one stays.
  EXPECT_EQ(sites, (std::map<std::string, std::string>{{"p", "yard"}, {"s", "home"}}));

  // Set before Reapply so the rebuilt plan sees it. No roster is sent again; the control works
  // from the last one it was given.
  ownerGone = true;
  n = rec->Count();
  control->Reapply();
  plan = rec->Next(n);
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)[1].Active);

  control->Stop();
  // Counted after Stop, so a plan applied just before it does not fail the check.
  n = rec->Count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->Count(), n) << "nothing is applied after Stop";
}

TEST(RecordingControl, AStandbyRecordsAsSoonAsTheHeartbeatSaysTheOwnerIsGone) {
  // The heartbeat's port is taken, so it cannot listen and ticks by itself.
  int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // Address and port stay zero: the kernel picks a free port on all interfaces, and getsockname
  // tells which.
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  core::IoThreads io(1);
  auto [ctx, cancel] = core::NewCancelable();
  auto rec = std::make_shared<FakeRecorder>();
  testing::LogCapture logs;
  std::atomic<int64_t> clockMs{1'800'000'000'000};
  PlanOptions o;
  o.self = kSelf;
  o.every = 2s;
  o.heartbeatTick = 10ms;
  o.heartbeatPort = port;
  o.heartbeatNow = [&] { return core::SystemTime(std::chrono::milliseconds(clockMs.load())); };
  auto control = RecordingControl::New(ctx, io.Executor(), logs.Logger(), rec, {}, o);
  // A plan is applied at the start even with no cameras; it is the turn that later times are
  // measured from.
  ASSERT_TRUE(rec->Next(0));

  roster::Data d;
  d.cameras = {cam("s", "10.0.0.3", "standby", "relay-b", kSelf)};
  control->Update(d);
  auto plan = rec->Next(1);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].Role, "standby");
  EXPECT_FALSE((*plan)[0].Active);
  EXPECT_TRUE(
      logs.Has("level=WARN msg=\"the recording heartbeat cannot listen; a standby will record without waiting for its "
               "owner\" err=\"listen udp4 :" +
               std::to_string(port) + ": bind: address already in use\""));

  // Halfway to the minute's next turn the owner has been silent for 30 s.
  std::this_thread::sleep_until(rec->At(0) + 1s);
  // Still two: the 10 ms ticks alone apply nothing while the owner's state is unchanged.
  ASSERT_EQ(rec->Count(), 2u);
  // Taken before the clock jumps, so the measured delay covers noticing the silence as well as
  // applying. Only the heartbeat's clock moves; the recorder's times are real. The next regular
  // turn is about 1 s away, well beyond the 500 ms allowed.
  const auto gone = std::chrono::steady_clock::now();
  clockMs += 30'000;
  plan = rec->Next(2);
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)[0].Active);
  EXPECT_LT(rec->At(2) - gone, 500ms) << "applied at once, not at the next turn";

  // The minute keeps its pace: the next turn comes a period after the first.
  plan = rec->Next(3);
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)[0].Active);
  // Turns are 2 s apart, so this one is due about 2 s after the first. Had the early plan at about
  // 1 s restarted the period, it would come at about 3 s, past the 2.6 s limit.
  EXPECT_GT(rec->At(3) - rec->At(0), 1800ms);
  EXPECT_LT(rec->At(3) - rec->At(0), 2600ms);

  control->Stop();
  ::close(held);
}

}  // namespace
}  // namespace vistrel::app
