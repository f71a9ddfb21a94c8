// Who records what: the account's roster turned into the recording
// manager's plan (owner, standby and a standby that took over), together
// with the configuration's own recorded cameras, and the lists the
// detection, notification, push and privacy services take from the same
// roster. A standby learns that an owner has gone from the heartbeat.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/rostersync.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "core/timefmt.hpp"
#include "record/manager.hpp"
#include "roster/roster.hpp"

namespace vistrel::peers {
class Manager;
}

namespace vistrel::app {

// The camera's normalised record settings when it is this relay's to
// record (as owner, or as its standby).
std::optional<roster::RecordSettings> mine(const roster::Camera& c, const std::string& self);

// The privacy cameras, then the ordinary ones, each id once (its first
// listing).
std::vector<const roster::Camera*> planCameras(const roster::Data& d);

struct CamPlan {
  record::Spec spec;
  std::optional<roster::DetectSettings> detect;
  std::optional<roster::NotifySettings> notify;
};

// Whether this relay records a camera it stands by for, now.
using ActiveFunc = std::function<bool(const std::string& id)>;

std::vector<CamPlan> buildSpecs(const roster::Data& d, const std::string& self, const ActiveFunc& standbyActive);

// Polygons a detection camera keeps, and the points each may have.
inline constexpr size_t kMaxDetectPolygons = 8;

// A camera as detection watches it.
struct DetectCamera {
  std::string id, name, host;
  int port = 0;
  std::string rtspUri;
  int onvifPort = 0;
  std::string profileToken, username, password, stream;
  bool active = false;
  bool motion = false, person = false, animal = false;
  std::optional<bool> vehicle;
  int sensitivity = 0;
  roster::Zones zones;
};

struct SplitPlans {
  std::vector<record::Spec> specs;
  std::vector<DetectCamera> detect;
};
SplitPlans splitPlans(const std::vector<CamPlan>& plans, bool haveDetection);

// At most kMaxDetectPolygons polygons of 3 to 8 points, in order.
roster::Zones capZones(const roster::Zones& z);

// What privacy masking may use of a camera: a source, or why there is none.
struct PrivacySource {
  std::string reason;  // "not_owner", "no_credentials"; empty: usable
  bool recorded = false;
  std::string rtspUri;
  int onvifPort = 0;
  std::string profileToken, username, password, stream;
};
struct PrivacyInputs {
  std::vector<roster::Camera> cameras, privacyCameras;
  std::map<std::string, PrivacySource> sources;
};
PrivacyInputs privacyInputs(const roster::Data& d, const std::string& self, const std::set<std::string>& recorded);

// The privacy service as the plans feed and ask it.
class PrivacyPlans {
 public:
  virtual ~PrivacyPlans() = default;
  virtual void Apply(const PrivacyInputs& in) = 0;
  virtual bool IsPrivateID(const std::string& id) = 0;
  virtual bool IsPrivateAddress(const std::string& host, int port) = 0;
  virtual std::optional<roster::Zones> ZonesOf(const std::string& id) = 0;
  virtual bool WantsPack() = 0;
};

// Until a privacy service masks them, the roster's own privacy list says
// which cameras are private, so that none is recorded unmasked.
class RosterPrivacy : public PrivacyPlans {
 public:
  void Apply(const PrivacyInputs& in) override;
  bool IsPrivateID(const std::string& id) override;
  bool IsPrivateAddress(const std::string& host, int port) override;
  std::optional<roster::Zones> ZonesOf(const std::string&) override { return std::nullopt; }
  bool WantsPack() override { return false; }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
  std::set<std::pair<std::string, int>> addrs_;
};

// The configuration's recorded cameras that the roster does not name (by
// id or by address): a camera the roster names is the roster's.
std::vector<record::Spec> localNotInRoster(const std::vector<record::Spec>& local, const roster::Data* d);

// The recording manager as the plans drive it.
class PlanRecorder {
 public:
  virtual ~PlanRecorder() = default;
  virtual void Apply(std::vector<record::Spec> specs) = 0;
  virtual std::vector<std::string> Recording() const = 0;
};
std::shared_ptr<PlanRecorder> RecorderOf(std::shared_ptr<record::Manager> m);

// The services that hang on the plans; each missing one is absent.
struct PlanHooks {
  std::shared_ptr<PrivacyPlans> privacy;  // RosterPrivacy when none
  std::function<void()> privWant;
  std::function<void(const std::vector<DetectCamera>&)> detectApply;  // set: detection exists
  std::function<bool()> detectWantsPack;
  std::function<void()> wantPack;
  std::function<void(const std::map<std::string, std::optional<roster::NotifySettings>>&)> notify;
  std::function<void(const std::map<std::string, std::string>&)> pushSites;
};

struct PlanOptions {
  std::string self;                 // the tunnel id
  std::vector<record::Spec> local;  // the configuration's recorded cameras
  core::Duration every{};           // (60 s)
  core::Duration heartbeatTick{};   // (5 s) when the heartbeat cannot listen
  ActiveFunc activeFn;              // replaces the heartbeat's answer (tests)
  // Heartbeat socket options, for tests: port 0 keeps the default.
  int heartbeatPort = 0;
  std::string heartbeatGroup;
  bool heartbeat = true;                           // false: never listen (tests without sockets)
  std::function<core::SystemTime()> heartbeatNow;  // the heartbeat's clock (tests)
};

// The plan control: applies the plans at every roster, every minute and
// when the heartbeat changes which cameras this standby must record.
class RecordingControl : public PlanControl, public std::enable_shared_from_this<RecordingControl> {
 public:
  static std::shared_ptr<RecordingControl> New(core::ContextPtr ctx, boost::asio::any_io_executor ex,
                                               core::LoggerPtr log, std::shared_ptr<PlanRecorder> rec, PlanHooks hooks,
                                               PlanOptions opts);
  ~RecordingControl() override;

  void PrivacyFirst(const roster::Data& d) override;
  void Update(const roster::Data& d) override;
  void Reapply();
  // Ends the loop and the heartbeat; waits for them.
  void Stop();

  RecordingControl(core::ContextPtr ctx, boost::asio::any_io_executor ex, core::LoggerPtr log,
                   std::shared_ptr<PlanRecorder> rec, PlanHooks hooks, PlanOptions opts);

 private:
  void kick();
  bool standbyActive(const std::string& id);
  std::vector<CamPlan> plansLocked();
  void startHeartbeatLocked();
  // Sleeps until `deadline`; true when it ended early because of a kick.
  bool sleepUntil(std::chrono::steady_clock::time_point deadline, bool wantKick);
  void loop();

  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  boost::asio::any_io_executor ex_;
  core::LoggerPtr log_;
  std::shared_ptr<PlanRecorder> rec_;
  PlanHooks hooks_;
  PlanOptions opts_;
  core::TaskGroup tasks_;

  std::mutex kickMu_;
  std::condition_variable kickCv_;
  bool kicked_ = false;
  core::Context::CallbackId onDone_ = 0;

  std::mutex mu_;
  std::optional<roster::Data> data_;
  std::shared_ptr<peers::Manager> hb_;
};

}  // namespace vistrel::app
