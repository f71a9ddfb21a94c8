// The recording manager: plans, states, retries and storage, against fake
// resolvers and disks, the fake ONVIF camera and GStreamer's RTSP server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "core/json_out.hpp"
#include "core/tasks.hpp"
#include "fixtures/fake_onvif_device.hpp"
#include "media/media_tools.hpp"
#include "record/manager.hpp"
#include "support/loopback_server.hpp"
#include "writer_fixture.hpp"

namespace vistrel::record {
namespace {

using namespace std::chrono_literals;
using namespace vistrel::record::testing;
namespace tt = vistrel::media::testtools;
namespace asio = boost::asio;

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A loopback port where nothing listens: connecting is refused at once.

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("manager");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (m_) m_->Close();
    m_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  ManagerOptions options() {
    ManagerOptions o;
    o.dir = dir_ + "/rec";
    o.log = logs_.Logger();
    o.executor = io_.Executor();
    o.minFreePercent = -1;
    o.disk = [this](const std::string&) -> core::Result<DiskSpace> { return DiskSpace{100'000'000'000, free_.load()}; };
    return o;
  }
  void start(ManagerOptions o) {
    auto m = Manager::New(std::move(o));
    ASSERT_TRUE(m) << m.error().Text();
    m_ = *m;
  }
  std::optional<CameraStatus> status(const std::string& id) {
    for (auto& s : m_->Status()) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  }
  std::string stateOf(const std::string& id) {
    auto s = status(id);
    return s ? s->state + (s->reason.empty() ? "" : "/" + s->reason) : "none";
  }

  std::string dir_;
  LogCapture logs_;
  core::IoThreads io_{2};
  std::atomic<uint64_t> free_{50'000'000'000};
  std::shared_ptr<Manager> m_;
};

// A resolver that notes when it was asked and points at a closed port.
struct RefusedCamera {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> asked;
  int port = vistrel::testing::FreeLoopbackPort();

  ResolveFunc Func() {
    return [this](core::ContextPtr, Spec) -> asio::awaitable<core::Result<std::string>> {
      {
        std::lock_guard lk(mu);
        asked.push_back(std::chrono::steady_clock::now());
      }
      co_return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
    };
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return asked.size();
  }
};

TEST(MaskCredentials, HidesUserInfoPasswordsAndNames) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"dial rtsp://admin:pw@10.0.0.5:554/s: refused", "admin", "pw", "dial rtsp://***@10.0.0.5:554/s: refused"},
      {"a://x@y and b://u:p@h/", "", "", "a://***@y and b://***@h/"},
      {"no user here: rtsp://10.0.0.5/a@b", "", "", "no user here: rtsp://10.0.0.5/a@b"},
      {"login s3cret failed for admin", "admin", "s3cret", "login *** failed for ***"},
      {"short ab and pw stay", "ab", "pw", "short ab and pw stay"},
      {"space ://a b@c", "", "", "space ://a b@c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskCredentials(c.text, c.user, c.password), c.want) << c.text;
  }
}

TEST_F(ManagerTest, PlansAreNormalisedAndUnusableIdsRefused) {
  RefusedCamera cam;
  auto o = options();
  o.resolve = cam.Func();
  o.backoffMin = 5s;
  start(std::move(o));
  std::vector<Spec> plan;
  for (const char* id : {"../up", ".hidden", "a/b", ""}) plan.push_back(Spec{.ID = id, .Name = "bad"});
  plan.push_back(Spec{.ID = "front", .Name = "Front", .Stream = "weird", .RetentionDays = 900, .Retain = "x"});
  plan.push_back(Spec{.ID = "back", .Name = "Back", .RetentionDays = -3, .Role = "standby"});
  m_->Apply(plan);
  EXPECT_EQ(logs_.Count("recordings: a camera with an unusable id is not recorded"), 4u);

  auto all = m_->Status();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "back");
  EXPECT_EQ(all[0].state, "standby");
  EXPECT_EQ(all[0].retentionDays, 1);
  EXPECT_EQ(all[1].id, "front");
  EXPECT_EQ(all[1].retentionDays, 365);
  EXPECT_EQ(all[1].fitsDays, 365);  // nothing recorded yet: the fit is not known
  EXPECT_TRUE(
      core::json::Compact(all[1].ToJSON())
          .starts_with(R"({"id":"front","name":"Front","role":"","state":"reconnecting","reason":"","oldest":0)"))
      << core::json::Compact(all[1].ToJSON());
  EXPECT_EQ(m_->store().retentionOf("front"), 365);
  // Detection is not there, so the retain mode is not shown.
  EXPECT_FALSE(all[1].ToJSON().contains("retain"));

  // A camera that leaves the plan with nothing recorded is forgotten.
  m_->Apply({});
  EXPECT_TRUE(eventually([&] { return m_->Status().empty(); }, 5s));
}

TEST_F(ManagerTest, FailuresBackOffDoublingUpToTheMaximum) {
  RefusedCamera cam;
  auto o = options();
  o.resolve = cam.Func();
  o.backoffMin = 60ms;
  o.backoffMax = 480ms;
  start(std::move(o));
  m_->Apply({Spec{.ID = "cam", .Name = "Cam", .Username = "admin", .Password = "topsecret"}});
  ASSERT_TRUE(eventually([&] { return cam.Count() >= 7; }));
  std::vector<double> gaps;
  {
    std::lock_guard lk(cam.mu);
    for (size_t i = 1; i < 7; ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(cam.asked[i] - cam.asked[i - 1]).count());
    }
  }
  const double want[] = {60, 120, 240, 480, 480, 480};
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], want[i] * 0.95) << "gap " << i;
    EXPECT_LT(gaps[i], want[i] + 400) << "gap " << i;
  }
  EXPECT_EQ(stateOf("cam"), "reconnecting");
  EXPECT_TRUE(logs_.Has("recordings: lost the camera"));
  EXPECT_TRUE(logs_.Has("camera=cam"));
  for (const auto& l : logs_.Lines()) EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
}

TEST_F(ManagerTest, NoStreamPausesAndAWakeRetriesAtOnce) {
  std::atomic<int> asked{0};
  auto o = options();
  o.resolve = [&](core::ContextPtr, Spec s) -> asio::awaitable<core::Result<std::string>> {
    ++asked;
    co_return core::Result<std::string>(core::Fail("camera said no to " + s.Password));
  };
  o.backoffMax = 300s;
  start(std::move(o));
  Spec s{.ID = "cam", .Name = "Cam", .Username = "admin", .Password = "hunter22"};
  m_->Apply({s});
  ASSERT_TRUE(eventually([&] { return stateOf("cam") == "paused/no_stream"; }));
  EXPECT_TRUE(logs_.Has("recordings: nothing to record from the camera"));
  EXPECT_TRUE(logs_.Has("no stream to record: camera said no to ***"));
  int before = asked;
  // Another address: the task wakes from its long wait and tries again.
  s.RTSPURI = "http://127.0.0.1/not-rtsp";
  m_->Apply({s});
  ASSERT_TRUE(eventually([&] { return logs_.Has("not an RTSP address"); }, 5s));
  EXPECT_EQ(asked, before);
  EXPECT_EQ(stateOf("cam"), "paused/no_stream");
}

TEST_F(ManagerTest, AFullDiskPausesEveryCameraUntilCleaningFreesRoom) {
  RefusedCamera cam;
  auto o = options();
  o.resolve = cam.Func();
  o.minFreePercent = 15;
  o.cleanEvery = 50ms;
  start(std::move(o));
  m_->Apply({Spec{.ID = "a"}, Spec{.ID = "b", .Role = "standby"}});
  EXPECT_EQ(stateOf("a"), "reconnecting");
  free_ = 5'000'000'000;  // 5 %, and nothing to delete
  ASSERT_TRUE(eventually([&] { return stateOf("a") == "paused/disk_full"; }, 5s));
  EXPECT_EQ(stateOf("b"), "standby");
  EXPECT_EQ(m_->Storage().state, "disk_full");
  EXPECT_TRUE(logs_.Has("recordings: storage verdict changed"));
  auto tries = cam.Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(cam.Count(), tries + 1);  // a paused camera does not try
  free_ = 50'000'000'000;
  ASSERT_TRUE(eventually([&] { return stateOf("a") == "reconnecting"; }, 5s));
  EXPECT_NE(core::json::Compact(m_->Storage().ToJSON()).find(R"("minFreePercent":15,"state":"ok"})"),
            std::string::npos);
}

TEST_F(ManagerTest, APrivateCameraIsNotRecordedUnmasked) {
  RefusedCamera cam;
  std::atomic<bool> priv{false};
  auto o = options();
  o.resolve = cam.Func();
  o.backoffMin = 10s;
  o.mask.IsPrivate = [&](const std::string&, const std::string& host, int port) {
    return priv.load() && host == "10.0.0.9" && port == 554;
  };
  start(std::move(o));
  m_->Apply({Spec{.ID = "cam", .Host = "10.0.0.9", .Port = 554}});
  ASSERT_TRUE(eventually([&] { return cam.Count() >= 1; }));
  priv = true;
  m_->Reconcile();
  ASSERT_TRUE(eventually([&] { return stateOf("cam") == "paused/no_credentials"; }, 5s));
  priv = false;
  m_->Reconcile();
  EXPECT_TRUE(eventually([&] { return cam.Count() >= 2; }, 5s));
}

TEST_F(ManagerTest, ResolvesTheStreamThroughONVIF) {
  vistrel::testing::FakeDeviceOptions fo;
  fo.reportHost = "192.0.2.7:8554";  // a foreign interface: re-hosted to the camera's address
  fo.profiles = {
      {"snap", "Snapshots", "JPEG", 640, 480, 1, 100, "", "vs0", false},
      {"main", "Main", "H264", 1920, 1080, 25, 4096, "", "vs0", false},
      {"third", "Third", "H265", 1280, 720, 25, 2048, "", "vs0", false},
      {"sub", "Sub", "H264", 640, 360, 15, 512, "", "vs0", false},
  };
  vistrel::testing::FakeONVIFDevice dev(fo);
  auto o = options();
  start(std::move(o));
  Spec s{.ID = "cam", .Host = "127.0.0.1", .OnvifPort = dev.Port(), .Username = "admin", .Password = "s3cret"};
  auto resolve = [&](Spec spec, std::string stream) {
    return tt::Await(io_, m_->ResolveStream(core::Context::Background(), spec, stream));
  };
  auto main = resolve(s, "main");
  ASSERT_TRUE(main) << main.error().Text();
  EXPECT_EQ(*main, "rtsp://admin:s3cret@127.0.0.1:8554/stream/main");
  EXPECT_EQ(resolve(s, "sub").value_or(""), "rtsp://admin:s3cret@127.0.0.1:8554/stream/sub");
  s.ProfileToken = "third";
  EXPECT_EQ(resolve(s, "main").value_or(""), "rtsp://admin:s3cret@127.0.0.1:8554/stream/third");
  // An explicit address wins for the main stream only.
  s.RTSPURI = "  rtsp://127.0.0.1:9/explicit ";
  EXPECT_EQ(resolve(s, "main").value_or(""), "rtsp://admin:s3cret@127.0.0.1:9/explicit");
  EXPECT_EQ(resolve(s, "sub").value_or(""), "rtsp://admin:s3cret@127.0.0.1:8554/stream/sub");

  s.RTSPURI.clear();
  s.Password = "wrong-one";
  auto refused = resolve(s, "main");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNoStream));
  EXPECT_TRUE(refused.error().Text().starts_with("no stream to record: ONVIF profiles: ")) << refused.error().Text();
  EXPECT_EQ(refused.error().Text().find("wrong-one"), std::string::npos);
  s.OnvifPort = 0;
  EXPECT_EQ(resolve(s, "main").error().Text(), "no stream to record: no ONVIF port to ask");
}

class ManagerWithCamera : public ManagerTest {
 protected:
  void SetUp() override {
    REQUIRE_FFMPEG();
    REQUIRE_GSTREAMER();
    ManagerTest::SetUp();
  }
  std::optional<OpenFile> openFile() { return m_->store().openOf("cam"); }
  std::vector<File> finished() { return m_->store().snapshot("cam", 0, 0).files; }
};

TEST_F(ManagerWithCamera, RefusedCredentialsPauseAndANewPasswordRetriesAtOnce) {
  tt::GstCamera cam({"--codec", "h264", "--gop", "25", "--user", "viewer", "--password", "secret"});
  ASSERT_TRUE(cam.Up());
  auto o = options();
  o.refusedRetry = 300s;
  start(std::move(o));
  Spec s{.ID = "cam", .Name = "Door", .RTSPURI = cam.URL(), .Username = "viewer", .Password = "nope"};
  m_->Apply({s});
  ASSERT_TRUE(eventually([&] { return stateOf("cam") == "paused/refused"; }));
  EXPECT_TRUE(logs_.Has("recordings: the camera refused its credentials"));
  s.Password = "secret";
  m_->Apply({s});
  EXPECT_TRUE(eventually([&] { return stateOf("cam") == "recording"; }));
  EXPECT_EQ(m_->Recording(), std::vector<std::string>{"cam"});
}

TEST_F(ManagerWithCamera, ChangesEndFilesOnlyWhenTheStreamChanges) {
  tt::GstCamera cam({"--codec", "h264", "--gop", "25"});
  ASSERT_TRUE(cam.Up());
  std::atomic<int> asked{0};
  auto o = options();
  o.fileLength = 60s;
  std::string url = cam.URL();
  o.resolve = [&, url](core::ContextPtr, Spec) -> asio::awaitable<core::Result<std::string>> {
    ++asked;
    co_return url;
  };
  start(std::move(o));
  Spec s{.ID = "cam", .Name = "Door", .Username = "viewer", .Password = "secret", .RetentionDays = 3};
  m_->Apply({s});
  ASSERT_TRUE(eventually([&] { return stateOf("cam") == "recording" && openFile(); }))
      << stateOf("cam") << "\n"
      << ::testing::PrintToString(logs_.Lines());
  int64_t first = openFile()->start;

  // Name and retention: the same file goes on.
  s.Name = "Front door";
  s.RetentionDays = 9;
  m_->Apply({s});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(openFile());
  EXPECT_EQ(openFile()->start, first);
  EXPECT_EQ(status("cam")->name, "Front door");
  EXPECT_EQ(m_->store().retentionOf("cam"), 9);

  // The password: the file ends at the next keyframe and a new one starts.
  s.Password = "another";
  m_->Apply({s});
  ASSERT_TRUE(eventually([&] { return finished().size() == 1 && openFile() && openFile()->start != first; }));
  EXPECT_EQ(asked, 2);
  EXPECT_LT(finished()[0].dur, 10'000);

  // Out of the plan: the file being written is finished first.
  m_->Apply({});
  ASSERT_TRUE(eventually([&] { return finished().size() == 2 && !openFile(); }));
  EXPECT_EQ(stateOf("cam"), "off");
  for (const auto& f : finished()) EXPECT_EQ(tt::DecodeErrors(f.path), "") << f.path;
}

TEST_F(ManagerWithCamera, CloseLeavesEveryFileFinishedAndPlayable) {
  tt::GstCamera cam({"--codec", "h264", "--gop", "25", "--audio", "aac"});
  ASSERT_TRUE(cam.Up());
  auto o = options();
  o.fileLength = 60s;
  start(std::move(o));
  m_->Apply(
      {Spec{.ID = "one", .RTSPURI = cam.URL(), .Audio = true}, Spec{.ID = "two", .RTSPURI = cam.URL(), .Audio = true}});
  ASSERT_TRUE(eventually([&] {
    auto a = m_->store().openOf("one"), b = m_->store().openOf("two");
    return a && b && a->fragEnd > 0 && b->fragEnd > 0;
  })) << stateOf("one")
      << " " << stateOf("two") << "\n"
      << ::testing::PrintToString(logs_.Lines());
  m_->Close();
  EXPECT_TRUE(FilesUnder(dir_, ".part.mp4").empty());
  auto files = FilesUnder(dir_, ".mp4");
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) EXPECT_EQ(tt::DecodeErrors(f), "") << f;
  // A closed manager starts nothing.
  m_->Apply({Spec{.ID = "three", .RTSPURI = cam.URL()}});
  EXPECT_FALSE(m_->store().openOf("three"));
}

}  // namespace
}  // namespace vistrel::record
