/*
 * Turns the account's camera list into work for this machine: what to record, mask, detect and
 * notify about. Update stores a roster, feeds the heartbeat manager that judges standby cameras,
 * and calls Reapply, which builds plans, splits them for the recorder and the detector, and adds
 * the configuration's own cameras. A background loop also calls Reapply, at a steady pace and
 * whenever a kick arrives. mu_ is held through a whole application and guards the roster and
 * heartbeat pointer; kickMu_ guards just the wake-up flag.
 */
#include "app/plans.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "peers/heartbeat.hpp"

namespace vistrel::app {

using namespace std::chrono_literals;

namespace {

constexpr core::Duration kEvery = 60s;
constexpr core::Duration kHeartbeatTick = 5s;

std::pair<std::string, int> addressKey(const std::string& host, int port) {
  return {core::ToLower(host), port};
}

}  // namespace

// Returns the recording settings when self has a part in them, as owner or as standby to another
// machine. With self B, standby B and owner A, a standby entry matches; with owner B as well it
// does not. An empty self is refused first, since it would equal a blank owner.
std::optional<roster::RecordSettings> mine(const roster::Camera& c, const std::string& self) {
  if (self.empty()) return std::nullopt;
  auto s = c.Recordable();
  if (!s) return std::nullopt;
  if (s->role == "owner" && s->owner == self) return s;
  if (s->role == "standby" && s->standby == self && s->owner != self) return s;
  return std::nullopt;
}

// The pointers lead into d, which must stay alive and unchanged while they are used. The private
// list is walked first, so its entry wins for an id in both lists.
std::vector<const roster::Camera*> planCameras(const roster::Data& d) {
  std::vector<const roster::Camera*> out;
  std::set<std::string> seen;
  for (const auto* list : {&d.privacyCameras, &d.cameras}) {
    for (const auto& c : *list) {
      if (seen.insert(c.id).second) out.push_back(&c);
    }
  }
  return out;
}

std::vector<CamPlan> buildSpecs(const roster::Data& d, const std::string& self, const ActiveFunc& standbyActive) {
  std::vector<CamPlan> out;
  std::set<std::string> planned;
  // A camera listed twice is planned from the first listing that is ours.
  for (const auto* list : {&d.privacyCameras, &d.cameras}) {
    for (const auto& c : *list) {
      auto s = mine(c, self);
      if (!s || planned.contains(c.id)) continue;
      auto [host, port] = c.Address();
      if (host.empty()) continue;
      // Marked only once the entry proved usable: a listing that belongs to another machine or has
      // no address does not hide a later, usable one with the same id.
      planned.insert(c.id);
      CamPlan p;
      record::Spec& sp = p.spec;
      sp.ID = c.id;
      sp.Name = c.name.empty() ? host : c.name;
      sp.Host = host;
      sp.Port = port;
      sp.RTSPURI = s->rtspUri;
      sp.OnvifPort = s->onvifPort;
      sp.ProfileToken = s->profileToken;
      sp.Username = s->username;
      sp.Password = s->password;
      sp.Stream = s->stream;
      sp.RetentionDays = s->retentionDays;
      sp.Audio = s->audio;
      sp.Retain = s->retain.value_or("all");
      sp.Role = s->role;
      // An owner records at once. A standby is planned as well, but inactive until the callback
      // says otherwise; without a callback it stays inactive.
      sp.Active = s->role == "owner" || (standbyActive && standbyActive(c.id));
      p.detect = s->detect;
      p.notify = s->notify;
      out.push_back(std::move(p));
    }
  }
  return out;
}

roster::Zones capZones(const roster::Zones& z) {
  roster::Zones out;
  for (const auto& poly : z) {
    if (out.size() == kMaxDetectPolygons) break;
    if (poly.size() < roster::kMinPoints || poly.size() > roster::kMaxPoints) continue;
    out.push_back(poly);
  }
  return out;
}

// Gives each plan a record spec, and a detection camera too when it has detect settings. A plan
// with Retain "events" but no detect settings is recorded as "all", and so is one with them when
// haveDetection is false.
SplitPlans splitPlans(const std::vector<CamPlan>& plans, bool haveDetection) {
  SplitPlans out;
  for (const auto& p : plans) {
    record::Spec s = p.spec;
    // Keeping only eventful files needs someone to say which are.
    if (!(s.Retain == "events" && haveDetection && p.detect)) s.Retain = "all";
    out.specs.push_back(s);
    if (!p.detect) continue;
    const auto& d = *p.detect;
    DetectCamera c;
    c.id = s.ID;
    c.name = s.Name;
    c.host = s.Host;
    c.port = s.Port;
    c.rtspUri = s.RTSPURI;
    c.onvifPort = s.OnvifPort;
    c.profileToken = s.ProfileToken;
    c.username = s.Username;
    c.password = s.Password;
    c.stream = s.Stream;
    c.active = s.Active;
    c.motion = d.motion;
    c.person = d.person;
    c.animal = d.animal;
    c.vehicle = d.vehicle;
    c.sensitivity = d.sensitivity;
    if (d.zones) c.zones = capZones(*d.zones);
    out.detect.push_back(std::move(c));
  }
  return out;
}

namespace {

// The result carries either a reason or the settings for reaching the camera. The owner and
// standby tests are those of mine, applied to Maskable's settings instead of Recordable's.
PrivacySource sourceOf(const roster::Camera& c, const std::string& self, const std::set<std::string>& recorded) {
  PrivacySource src;
  if (!c.record || self.empty()) {
    src.reason = "not_owner";
    return src;
  }
  auto s = c.Maskable();
  if (!s) {
    src.reason = c.record->role.empty() ? "no_credentials" : "not_owner";
    return src;
  }
  bool owner = s->role == "owner" && s->owner == self;
  bool standby = s->role == "standby" && s->standby == self && s->owner != self;
  if (!owner && !standby) {
    src.reason = "not_owner";
    return src;
  }
  src.recorded = recorded.contains(c.id);
  src.rtspUri = s->rtspUri;
  src.onvifPort = s->onvifPort;
  src.profileToken = s->profileToken;
  src.username = s->username;
  src.password = s->password;
  src.stream = s->stream;
  return src;
}

}  // namespace

PrivacyInputs privacyInputs(const roster::Data& d, const std::string& self, const std::set<std::string>& recorded) {
  PrivacyInputs in;
  in.cameras = d.cameras;
  in.privacyCameras = d.privacyCameras;
  for (const auto* c : planCameras(d)) {
    if (c->id.empty()) continue;
    in.sources.emplace(c->id, sourceOf(*c, self, recorded));
  }
  return in;
}

void RosterPrivacy::Apply(const PrivacyInputs& in) {
  std::set<std::string> ids;
  std::set<std::pair<std::string, int>> addrs;
  for (const auto& c : in.privacyCameras) {
    if (!c.id.empty()) ids.insert(c.id);
    auto [host, port] = c.Address();
    if (!host.empty()) addrs.insert(addressKey(host, port));
  }
  std::lock_guard lk(mu_);
  ids_ = std::move(ids);
  addrs_ = std::move(addrs);
}

bool RosterPrivacy::IsPrivateID(const std::string& id) {
  std::lock_guard lk(mu_);
  return ids_.contains(id);
}

bool RosterPrivacy::IsPrivateAddress(const std::string& host, int port) {
  std::lock_guard lk(mu_);
  return addrs_.contains(addressKey(host, port));
}

// Keeps the configured cameras that the roster does not know by id or by address. A match drops
// the camera even when the roster gives it to another machine, as ownership is not looked at;
// without a roster all stay.
std::vector<record::Spec> localNotInRoster(const std::vector<record::Spec>& local, const roster::Data* d) {
  if (!d) return local;
  std::set<std::string> ids;
  std::set<std::pair<std::string, int>> addrs;
  for (const auto* list : {&d->privacyCameras, &d->cameras}) {
    for (const auto& c : *list) {
      if (!c.id.empty()) ids.insert(c.id);
      auto [host, port] = c.Address();
      if (!host.empty()) addrs.insert(addressKey(host, port));
    }
  }
  std::vector<record::Spec> out;
  for (const auto& s : local) {
    if (ids.contains(s.ID) || addrs.contains(addressKey(s.Host, s.Port))) continue;
    out.push_back(s);
  }
  return out;
}

namespace {

class ManagerRecorder : public PlanRecorder {
 public:
  explicit ManagerRecorder(std::shared_ptr<record::Manager> m) : m_(std::move(m)) {}
  void Apply(std::vector<record::Spec> specs) override { m_->Apply(std::move(specs)); }
  std::vector<std::string> Recording() const override { return m_->Recording(); }

 private:
  std::shared_ptr<record::Manager> m_;
};

}  // namespace

std::shared_ptr<PlanRecorder> RecorderOf(std::shared_ptr<record::Manager> m) {
  if (!m) return nullptr;
  return std::make_shared<ManagerRecorder>(std::move(m));
}

std::shared_ptr<RecordingControl> RecordingControl::New(core::ContextPtr ctx, boost::asio::any_io_executor ex,
                                                        core::LoggerPtr log, std::shared_ptr<PlanRecorder> rec,
                                                        PlanHooks hooks, PlanOptions opts) {
  if (!rec) return nullptr;
  auto c = std::make_shared<RecordingControl>(std::move(ctx), std::move(ex), std::move(log), std::move(rec),
                                              std::move(hooks), std::move(opts));
  std::weak_ptr<RecordingControl> weak = c;
  // The callback holds a weak pointer, so it does not keep the control alive. It takes kickMu_
  // before notifying, or the signal could fall between a sleeper's test and its wait and be lost.
  c->onDone_ = c->ctx_->OnDone([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->kickMu_);
      self->kickCv_.notify_all();
    }
  });
  // A bare pointer is enough here: the destructor calls Stop, which waits for this task.
  c->tasks_.Go([c = c.get()] { c->loop(); }, "recording plans");
  return c;
}

RecordingControl::RecordingControl(core::ContextPtr ctx, boost::asio::any_io_executor ex, core::LoggerPtr log,
                                   std::shared_ptr<PlanRecorder> rec, PlanHooks hooks, PlanOptions opts)
    : ex_(std::move(ex)),
      log_(std::move(log)),
      rec_(std::move(rec)),
      hooks_(std::move(hooks)),
      opts_(std::move(opts)),
      tasks_(log_) {
  std::tie(ctx_, cancel_) = core::Context::WithCancel(ctx);
  if (!hooks_.privacy) hooks_.privacy = std::make_shared<RosterPrivacy>();
  if (opts_.every <= core::Duration::zero()) opts_.every = kEvery;
  if (opts_.heartbeatTick <= core::Duration::zero()) opts_.heartbeatTick = kHeartbeatTick;
}

RecordingControl::~RecordingControl() {
  Stop();
}

void RecordingControl::Stop() {
  // Cancelled before the wait, because the tasks run until ctx_ is done.
  cancel_();
  tasks_.Close();
  tasks_.Wait();
  if (onDone_) ctx_->RemoveCallback(onDone_);
  onDone_ = 0;
}

void RecordingControl::kick() {
  std::lock_guard lk(kickMu_);
  // The flag outlasts the notification: a kick during a Reapply is found at the next sleep, and
  // several in a row lead to one Reapply.
  kicked_ = true;
  kickCv_.notify_all();
}

// Returns true when a kick was taken. The heartbeat's tick task passes false for wantKick and so
// leaves the flag for the loop; both sleep on one condition variable, hence notify_all in kick.
bool RecordingControl::sleepUntil(std::chrono::steady_clock::time_point deadline, bool wantKick) {
  std::unique_lock lk(kickMu_);
  kickCv_.wait_until(lk, deadline, [&] { return (wantKick && kicked_) || ctx_->Done(); });
  if (!wantKick || !kicked_) return false;
  kicked_ = false;
  return true;
}

void RecordingControl::loop() {
  // Until the first roster this applies the configuration's cameras only.
  Reapply();
  // The minute's pace holds whatever the kicks in between.
  auto next = std::chrono::steady_clock::now() + opts_.every;
  while (!ctx_->Done()) {
    bool kicked = sleepUntil(next, true);
    if (ctx_->Done()) break;
    // A kick leaves next alone. After a timeout next moves by whole periods past now: with 60
    // second periods, next at 60 and now at 190, it becomes 240, so missed turns are not made up
    // one by one.
    if (!kicked) {
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += opts_.every;
    }
    Reapply();
  }
}

bool RecordingControl::standbyActive(const std::string& id) {
  // activeFn, if given, replaces the heartbeat's answer. With neither, a standby stays inactive.
  // Callers hold mu_, which guards hb_.
  if (opts_.activeFn) return opts_.activeFn(id);
  return hb_ && hb_->Active(id);
}

std::vector<CamPlan> RecordingControl::plansLocked() {
  if (!data_) return {};
  return buildSpecs(*data_, opts_.self, [this](const std::string& id) { return standbyActive(id); });
}

// Applies the privacy part of d ahead of the rest. data_ is not replaced, so recording keeps to
// the earlier roster until Update brings this one.
void RecordingControl::PrivacyFirst(const roster::Data& d) {
  std::lock_guard lk(mu_);
  auto plans = buildSpecs(d, opts_.self, [this](const std::string& id) { return standbyActive(id); });
  std::set<std::string> recorded;
  for (const auto& p : plans) {
    if (p.spec.Active) recorded.insert(p.spec.ID);
  }
  hooks_.privacy->Apply(privacyInputs(d, opts_.self, recorded));
}

void RecordingControl::Update(const roster::Data& d) {
  {
    std::lock_guard lk(mu_);
    // Once stopped, the recorder may be closed.
    if (ctx_->Done()) return;
    data_ = d;
    std::vector<peers::Camera> watched;
    std::set<std::string> seen;
    for (const auto* list : {&d.privacyCameras, &d.cameras}) {
      for (const auto& c : *list) {
        auto s = mine(c, opts_.self);
        if (!s || !seen.insert(c.id).second) continue;
        watched.push_back({c.id, c.site, s->owner, s->standby});
      }
    }
    // Started at most once, with the first roster that gives this machine a camera. Later rosters
    // reach the manager even when watched is empty, so its list does not go stale.
    if (!watched.empty() && !hb_ && opts_.heartbeat) startHeartbeatLocked();
    if (hb_) hb_->SetRoster(std::move(watched), d.peerKeys, d.peers);
  }
  Reapply();
}

void RecordingControl::startHeartbeatLocked() {
  peers::Config hc;
  hc.Self = opts_.self;
  hc.Recording = [rec = rec_] { return rec->Recording(); };
  // Only a signal: the loop applies the change with the plans' lock.
  hc.OnChange = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->kick();
  };
  hc.Log = log_;
  hc.Now = opts_.heartbeatNow;
  auto hb = std::make_shared<peers::Manager>(std::move(hc));
  hb_ = hb;
  peers::UDPOptions uo;
  if (opts_.heartbeatPort > 0) uo.port = opts_.heartbeatPort;
  if (!opts_.heartbeatGroup.empty()) uo.group = opts_.heartbeatGroup;
  auto udp = peers::UDP::Listen(ex_, log_, std::move(uo));
  if (!udp) {
    if (log_) {
      log_->Warn("the recording heartbeat cannot listen; a standby will record without waiting for its owner",
                 {{"err", udp.error()}});
    }
    // Without a transport the manager is ticked from here, every 5 seconds unless heartbeatTick
    // says otherwise.
    tasks_.Go(
        [this, hb] {
          while (!ctx_->Done()) {
            hb->Tick();
            sleepUntil(std::chrono::steady_clock::now() + opts_.heartbeatTick, false);
          }
        },
        "recording heartbeat ticks");
    return;
  }
  hb->SetTransport(*udp);
  tasks_.Spawn(ex_, (*udp)->Run(ctx_, hb), "recording heartbeat");
}

void RecordingControl::Reapply() {
  std::lock_guard lk(mu_);
  if (ctx_->Done()) return;
  auto plans = plansLocked();
  auto split = splitPlans(plans, static_cast<bool>(hooks_.detectApply));
  auto& privacy = *hooks_.privacy;
  if (data_) {
    std::set<std::string> recorded;
    for (const auto& p : plans) {
      if (p.spec.Active) recorded.insert(p.spec.ID);
    }
    // Comes before the masks are set below, which ask privacy about this same roster.
    privacy.Apply(privacyInputs(*data_, opts_.self, recorded));
  }
  for (auto& s : split.specs) {
    if (privacy.IsPrivateID(s.ID) || privacy.IsPrivateAddress(s.Host, s.Port)) s.Mask = true;
  }
  for (auto& c : split.detect) {
    auto extra = privacy.ZonesOf(c.id);
    if (!extra || extra->empty()) continue;
    roster::Zones z = c.zones;
    z.insert(z.end(), extra->begin(), extra->end());
    c.zones = capZones(z);
  }
  auto specs = std::move(split.specs);
  auto local = localNotInRoster(opts_.local, data_ ? &*data_ : nullptr);
  for (auto& s : local) {
    // Local cameras are tested too: before the first roster none have been filtered out, and
    // privacy may know them by id or address.
    if (privacy.IsPrivateID(s.ID) || privacy.IsPrivateAddress(s.Host, s.Port)) s.Mask = true;
  }
  specs.insert(specs.end(), local.begin(), local.end());
  rec_->Apply(std::move(specs));

  if (data_) {
    if (hooks_.notify) {
      std::map<std::string, std::optional<roster::NotifySettings>> n;
      for (const auto& p : plans) n[p.spec.ID] = p.notify;
      hooks_.notify(n);
    }
    if (hooks_.pushSites) {
      std::map<std::string, std::string> sites;
      for (const auto* list : {&data_->privacyCameras, &data_->cameras}) {
        // Covers the roster's cameras whether or not they are ours. For an id in both lists the
        // later entry, from cameras, sets the site.
        for (const auto& c : *list) sites[c.id] = c.site;
      }
      hooks_.pushSites(sites);
    }
  }
  // Asked at each Reapply, so the request is repeated for as long as a pack is wanted.
  if (privacy.WantsPack() && hooks_.privWant) hooks_.privWant();
  if (hooks_.detectApply) {
    hooks_.detectApply(split.detect);
    if (hooks_.detectWantsPack && hooks_.detectWantsPack() && hooks_.wantPack) hooks_.wantPack();
  }
}

}  // namespace vistrel::app
