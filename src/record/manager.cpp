/*
 * Runs one coroutine per wanted camera that resolves a stream address, records a session and tries
 * again after a failure. Apply stores what is wanted, Evaluate cleans the store and judges the
 * disk, and both end in reconcileLocked, which compares the wish with what runs and starts, stops
 * or cancels tasks. Camera state is shared between these callers and the tasks under mu_. A task
 * that ends reconciles once more, so that a change made meanwhile gets its successor. The tasks
 * use the manager directly, so Close has to wait for them before it goes away.
 */
#include "record/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "core/disk_pool.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "onvif/onvif.hpp"
#include "record/layout.hpp"
#include "record/session.hpp"
#include "record/storage.hpp"
#include "record/store_owner.hpp"

namespace vistrel::record {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// A queue of one: a signal sent while nobody waits is kept for the next
// wait, further ones are dropped; sending never blocks.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  // ex must be the strand that every Wait runs on.
  explicit Wake(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // May be called from outside the strand: the flags are guarded by mu_, and the timer is touched
  // only by a posted cancel.
  void Signal() {
    std::lock_guard lk(mu_);
    pending_ = true;
    if (waiting_) cancelTimer();
  }

  // Until `d` passed, a signal came or ctx ended. Runs on the strand.
  asio::awaitable<void> Wait(core::ContextPtr ctx, core::Duration d) {
    {
      std::lock_guard lk(mu_);
      if (pending_) {
        pending_ = false;
        co_return;
      }
      // From here on a signal posts a cancel. The strand runs it only after this coroutine has
      // suspended, so a signal that arrives before the timer is started still ends the wait.
      waiting_ = true;
    }
    // Weakly held: the callback may be destroyed after the io_context.
    auto id = ctx->OnDone([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      self->cancelTimer();
    });
    if (!ctx->Done()) {
      timer_.expires_after(d);
      // A cancelled timer comes back as an error code instead of an exception. The caller is not
      // told what ended the wait and has to look at its own state.
      auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    // Done without mu_ held, because the callback takes that lock too.
    if (id) ctx->RemoveCallbackAndWait(id);
    std::lock_guard lk(mu_);
    waiting_ = false;
    // The signal that ended this wait must not end the next one as well.
    pending_ = false;
  }

 private:
  void cancelTimer() {
    // The captured pointer keeps the timer alive until the strand has run the cancel.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

  std::mutex mu_;
  bool pending_ = false;
  bool waiting_ = false;
  asio::steady_timer timer_;
};

// Compares what a running session depends on. Name, role and retention are left out, so changing
// them does not interrupt a recording.
bool streamEqual(const Spec& a, const Spec& b) {
  return a.Host == b.Host && a.Port == b.Port && a.RTSPURI == b.RTSPURI && a.OnvifPort == b.OnvifPort &&
         a.ProfileToken == b.ProfileToken && a.Username == b.Username && a.Password == b.Password &&
         a.Stream == b.Stream && a.Audio == b.Audio && a.Mask == b.Mask;
}

// Expects a bare host. IPv6 addresses get brackets, so "::1" and 554 give "[::1]:554".
std::string hostPort(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop for ever.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// Zero and negative durations both count as not set.
core::Duration orDefault(core::Duration d, core::Duration def) {
  return d > core::Duration::zero() ? d : def;
}

// Wraps the blocking Evaluate so that it can be spawned on the disk pool. The caller awaits it,
// which keeps m valid meanwhile.
asio::awaitable<void> evaluateOnPool(Manager* m) {
  m->Evaluate();
  co_return;
}

}  // namespace

// Works in two passes: first the user part of every URL is replaced, whoever's it is, then the
// given name and password wherever else they stand.
std::string MaskCredentials(std::string_view text, std::string_view user, std::string_view password) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("://", i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at + 3 - i));
    size_t j = at + 3;
    while (j < text.size() && text[j] != '/' && text[j] != '@' && !isSpace(text[j])) ++j;
    if (j > at + 3 && j < text.size() && text[j] == '@') {
      out.append("***@");
      i = j + 1;
    } else {
      i = at + 3;
    }
  }
  out.append(text.substr(i));
  // One or two characters would match all over the text and are left alone. The password goes
  // first because it may contain the user name: with "cam" and "cam77", the other order would
  // leave "***77".
  if (password.size() > 2) replaceAll(out, password, "***");
  if (user.size() > 2) replaceAll(out, user, "***");
  return out;
}

bj::object CameraStatus::ToJSON() const {
  bj::object o;
  o["id"] = id;
  o["name"] = name;
  o["role"] = role;
  o["state"] = state;
  o["reason"] = reason;
  o["oldest"] = oldest;
  o["newest"] = newest;
  o["bytes"] = bytes;
  o["retentionDays"] = retentionDays;
  o["fitsDays"] = fitsDays;
  // Optional keys are left out instead of sent empty, so a reader can tell that the feature is
  // absent.
  if (!retain.empty()) o["retain"] = retain;
  if (detect) o["detect"] = *detect;
  if (privacy) o["privacy"] = *privacy;
  return o;
}

bj::object StorageInfo::ToJSON() const {
  bj::object o;
  o["dir"] = dir;
  o["totalBytes"] = totalBytes;
  o["freeBytes"] = freeBytes;
  o["usedBytes"] = usedBytes;
  o["minFreePercent"] = minFreePercent;
  o["state"] = state;
  return o;
}

// What the manager knows of one camera, shared with the camera's task. The changing fields are
// guarded by the manager's lock, except for the atomic cut.
struct Manager::Camera {
  explicit Camera(std::string i, asio::any_io_executor ex)
      : id(std::move(i)), strand(asio::make_strand(ex)), wake(std::make_shared<Wake>(strand)) {}

  std::string id;
  // spec is what was last asked for, runSpec what the current try works with. Their difference
  // tells reconcileLocked whether a running session is out of date.
  Spec spec, runSpec;
  // False once Apply no longer names the camera. The entry may live on for a running task or for
  // recordings still in the store.
  bool inSet = false;
  std::string state = "off", reason;
  bool running = false, writing = false;
  core::CancelFunc cancel;
  // Asks the task to end at the next file boundary, whereas cancel ends it at once.
  bool stopAfterFile = false;
  // Handed to the session by reference and read there without the lock, hence atomic.
  std::atomic<bool> cut{false};
  // Must be declared before wake, which is built from it.
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Wake> wake;
};

namespace {

// One camera's side of its writer sessions: the store's reports plus the
// camera's state under the manager's lock.
class CameraOwner : public StoreOwner {
 public:
  // The base is initialised first, so c->id is read before c is moved away.
  CameraOwner(Store& store, std::shared_ptr<Manager::Camera> c, std::mutex& mu, std::function<void()> evaluate)
      : StoreOwner(store, c->id), c_(std::move(c)), mu_(mu), evaluate_(std::move(evaluate)) {}

  void setWriting(bool writing) override {
    std::lock_guard lk(mu_);
    c_->writing = writing;
    if (writing) {
      c_->state = "recording";
      c_->reason.clear();
    } else if (c_->state == "recording") {
      // Only "recording" is replaced. A state such as "off" or "paused", set while the file was
      // being closed, has to survive.
      c_->state = "reconnecting";
    }
  }
  void setState(const std::string& state, const std::string& reason) override {
    std::lock_guard lk(mu_);
    c_->state = state;
    c_->reason = reason;
  }
  bool stopRequested() override {
    std::lock_guard lk(mu_);
    return c_->stopAfterFile;
  }
  // Ends in Manager::Evaluate, which takes mu_, so it must not be called with that lock held.
  void evaluate() override { evaluate_(); }
  const std::atomic<bool>& cut() override { return c_->cut; }

 private:
  std::shared_ptr<Manager::Camera> c_;
  std::mutex& mu_;
  std::function<void()> evaluate_;
};

}  // namespace

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)), log_(core::OrDefault(opts_.log)), tasks_(log_) {}

core::Result<std::shared_ptr<Manager>> Manager::New(ManagerOptions opts) {
  if (opts.dir.empty()) return core::Fail(ErrNoRecordingsDir);
  // Zero means not set and becomes 15, and a negative value is the way to ask for no reserve at
  // all.
  if (opts.minFreePercent == 0) {
    opts.minFreePercent = 15;
  } else if (opts.minFreePercent < 0) {
    opts.minFreePercent = 0;
  }
  opts.fileLength = orDefault(opts.fileLength, 120s);
  opts.backoffMin = orDefault(opts.backoffMin, 1s);
  opts.backoffMax = orDefault(opts.backoffMax, 30s);
  opts.refusedRetry = orDefault(opts.refusedRetry, 300s);
  opts.cleanEvery = orDefault(opts.cleanEvery, 60s);
  opts.maskRetry = orDefault(opts.maskRetry, 5s);
  opts.onvifTimeout = orDefault(opts.onvifTimeout, 20s);
  opts.readTimeout = orDefault(opts.readTimeout, 10s);
  if (!opts.disk) opts.disk = StatDisk;

  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  // Counts decimal gigabytes: 1.5 gives 1500000000 bytes. Zero stands for no limit given.
  m->maxBytes_ = m->opts_.maxRecordingGB > 0 ? int64_t(1e9 * m->opts_.maxRecordingGB) : 0;
  m->onvif_ = m->opts_.onvif ? m->opts_.onvif : std::make_shared<onvif::Client>();
  StoreOptions so;
  so.dir = m->opts_.dir;
  so.log = m->log_;
  so.now = m->opts_.nowMs;
  if (m->opts_.detect.Eventful) {
    so.eventful = m->opts_.detect.Eventful;
  }
  m->store_ = std::make_unique<Store>(std::move(so));
  // The scan comes before the first Evaluate, whose cleaning and verdict work on what the store
  // knows. If it fails, the manager is destroyed before cancel_ was set, which is why Close tests
  // it.
  if (auto r = m->store_->scan(); !r) return core::Fail("record", r.error());
  std::tie(m->ctx_, m->cancel_) = core::NewCancelable();
  // Gives a storage verdict before any camera can be applied, so none is started on a disk already
  // judged full.
  m->Evaluate();
  m->tasks_.Spawn(asio::make_strand(m->opts_.executor), m->evaluateEvery(m->ctx_), "recordings: storage");
  return m;
}

Manager::~Manager() {
  Close();
}

int64_t Manager::nowMs() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Blocks until all tasks have ended. It must not be called from one of them or with mu_ held,
// since an ending task needs that lock.
void Manager::Close() {
  {
    std::lock_guard lk(mu_);
    // Set before the cancel, or the ending tasks would start their successors through
    // reconcileLocked.
    closing_ = true;
  }
  if (cancel_) cancel_();
  tasks_.Close();
  tasks_.Wait();
}

// Takes the complete set: a camera missing from specs is stopped, and an id given twice ends with
// its later entry.
void Manager::Apply(std::vector<Spec> specs) {
  std::map<std::string, int> retention;
  std::map<std::string, bool> events;
  {
    std::lock_guard lk(mu_);
    std::set<std::string> wanted;
    for (auto& s : specs) {
      if (!ValidCameraID(s.ID)) {
        log_->Warn("recordings: a camera with an unusable id is not recorded", {{"name", s.Name}});
        continue;
      }
      if (s.Stream != "sub") s.Stream = "main";
      s.RetentionDays = std::clamp(s.RetentionDays, 1, 365);
      if (s.Retain != "events") s.Retain = "all";
      retention[s.ID] = s.RetentionDays;
      events[s.ID] = s.Retain == "events";
      auto& c = cams_[s.ID];
      if (!c) c = std::make_shared<Camera>(s.ID, opts_.executor);
      // The retention values were read above because s is moved from here. Past this line the id
      // comes from c.
      c->spec = std::move(s);
      c->inSet = true;
      wanted.insert(c->id);
    }
    // reconcileLocked may erase from cams_, so the loop runs over a copy of the pointers.
    std::vector<std::shared_ptr<Camera>> all;
    for (auto& [id, c] : cams_) {
      if (!wanted.contains(id)) c->inSet = false;
      all.push_back(c);
    }
    for (auto& c : all) reconcileLocked(c);
  }
  for (const auto& [id, days] : retention) store_->setRetention(id, days);
  store_->setRetainEvents(std::move(events));
}

void Manager::Reconcile() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Camera>> all;
  for (auto& [id, c] : cams_) all.push_back(c);
  for (auto& c : all) reconcileLocked(c);
}

// Brings one camera in line with its spec and the storage verdict. Needs mu_ held, and c must be
// the caller's own pointer, not the one inside cams_, because that entry may be erased here.
void Manager::reconcileLocked(const std::shared_ptr<Camera>& c) {
  if (closing_) return;
  auto isPrivate = [&](const Spec& s) { return opts_.mask.IsPrivate && opts_.mask.IsPrivate(c->id, s.Host, s.Port); };
  // The unmasked picture of a camera that turned private is not written on.
  if (c->running && !c->runSpec.Mask && isPrivate(c->runSpec)) {
    // Set before the cancel, so that the session finds it when it ends.
    c->cut = true;
    if (c->cancel) c->cancel();
  }
  std::string state, reason;
  bool record = false;
  if (!c->inSet) {
    state = "off";
  } else if (c->spec.Role == "standby" && !c->spec.Active) {
    state = "standby";
  } else if (storage_ == kDiskFull || storage_ == kDiskTooSmall) {
    state = "paused";
    reason = storage_;
  } else {
    record = true;
  }
  // Looks only at cameras that do not run. A running unmasked one was cancelled above and comes
  // here again when its task ends.
  if (record && !c->running && !c->spec.Mask && isPrivate(c->spec)) {
    record = false;
    state = "paused";
    reason = "no_credentials";
  }
  if (!record) {
    if (c->running) {
      // A camera no longer wanted may complete its file, and the signal wakes a task that sleeps
      // between tries. A pause for lack of space cancels at once.
      if (state == "off" || state == "standby") {
        c->stopAfterFile = true;
        c->wake->Signal();
      } else if (c->cancel) {
        c->cancel();
      }
    }
    c->state = state;
    c->reason = reason;
    // Kept while the store has something of the camera, so that Status can still give its name and
    // role.
    if (!c->running && !c->inSet && !store_->knows(c->id)) cams_.erase(c->id);
    return;
  }
  if (c->running) {
    if (c->spec.Mask != c->runSpec.Mask) {
      // Turning masking on cuts the unmasked file, turning it off does not. A cut set above is not
      // undone, since in that case runSpec was unmasked and spec.Mask is therefore true here.
      c->cut = c->spec.Mask;
      if (c->cancel) c->cancel();
    } else if (streamEqual(c->spec, c->runSpec)) {
      // Withdraws an earlier request to stop, for instance when a camera is removed and added
      // again within one file.
      c->stopAfterFile = false;
      // Wanted again before its last file ended.
      if (c->state == "off" || c->state == "standby") {
        c->state = c->writing ? "recording" : "reconnecting";
        c->reason.clear();
      }
    } else {
      // The current file is completed with the old settings, then taskEnded starts a task with the
      // new ones.
      c->stopAfterFile = true;
      c->wake->Signal();
    }
    return;
  }
  startLocked(c);
}

void Manager::startLocked(const std::shared_ptr<Camera>& c) {
  // A child of the manager's context, so Close reaches every camera while cancel reaches just this
  // one.
  auto [ctx, cancel] = core::Context::WithCancel(ctx_);
  c->running = true;
  c->cancel = cancel;
  // A flag left from the previous run would stop the new one at once.
  c->cut = false;
  c->stopAfterFile = false;
  c->state = "reconnecting";
  c->reason.clear();
  c->runSpec = c->spec;
  if (!tasks_.Spawn(c->strand, runCamera(c, ctx), "recordings: " + c->id)) {
    // No task exists to call taskEnded, so the marks are taken back here.
    c->running = false;
    c->cancel = nullptr;
  }
}

// The task's whole life: resolve, record, classify the failure, wait, and again until it is
// cancelled or asked to stop. Each way out of the loop leads to taskEnded.
asio::awaitable<void> Manager::runCamera(std::shared_ptr<Camera> c, core::ContextPtr ctx) {
  // The spawner may hold the lock (a task ending starts its successor).
  co_await asio::post(c->strand, asio::use_awaitable);
  auto owner = std::make_shared<CameraOwner>(*store_, c, mu_, [this] { Evaluate(); });
  core::Duration backoff = opts_.backoffMin;
  for (;;) {
    Spec spec;
    {
      std::lock_guard lk(mu_);
      if (ctx->Done() || c->stopAfterFile) break;
      // Taken afresh for each try, so a retry uses the latest settings. The local copy is needed
      // because Apply may replace c->spec during the awaits.
      c->runSpec = c->spec;
      spec = c->runSpec;
    }
    auto began = std::chrono::steady_clock::now();
    std::optional<core::Error> failed;
    auto resolving = ResolveStream(ctx, spec, spec.Stream);
    auto url = co_await std::move(resolving);
    if (!url) {
      failed = url.error();
    } else {
      SessionOptions so;
      so.writer.camera = c->id;
      so.writer.fileLength = opts_.fileLength;
      so.writer.audio = spec.Audio;
      so.writer.mask = spec.Mask;
      so.writer.detect = opts_.detect;
      so.writer.maskHooks = opts_.mask;
      so.writer.log = log_;
      so.writer.nowMs = opts_.nowMs;
      so.readTimeout = opts_.readTimeout;
      so.dial = opts_.dial;
      auto session = RunSession(ctx, *url, owner, std::move(so));
      // A session has no success to report: even a requested stop at the end of a file comes back
      // as an error.
      failed = co_await std::move(session);
    }
    const core::Error& err = *failed;
    if (ctx->Done() || err.Is(ErrStoppedAtBoundary)) break;

    core::Duration wait;
    std::string state = "reconnecting", reason;
    // The order of these branches decides what an error counts as. Refused credentials get a long
    // pause, since trying the same ones quickly would not help.
    if (err.Status() == 401) {
      log_->Warn("recordings: the camera refused its credentials", {{"camera", c->id}, {"name", spec.Name}});
      state = "paused";
      reason = "refused";
      wait = opts_.refusedRetry;
      backoff = opts_.backoffMin;
    } else if (auto why = MaskUnavailableReason(err)) {
      log_->Warn("recordings: a privacy camera cannot be masked, so it is not recorded",
                 {{"camera", c->id}, {"name", spec.Name}, {"reason", *why}});
      state = "paused";
      reason = *why;
      wait = opts_.maskRetry;
      backoff = opts_.backoffMin;
    } else if (err.Is(ErrNoStream)) {
      log_->Warn(
          "recordings: nothing to record from the camera",
          {{"camera", c->id}, {"name", spec.Name}, {"err", MaskCredentials(err.Text(), spec.Username, spec.Password)}});
      state = "paused";
      reason = "no_stream";
      // Waits the longest normal delay but leaves the growing backoff as it was.
      wait = opts_.backoffMax;
    } else {
      log_->Warn(
          "recordings: lost the camera",
          {{"camera", c->id}, {"name", spec.Name}, {"err", MaskCredentials(err.Text(), spec.Username, spec.Password)}});
      // A try that lasted over 10 s starts the backoff anew. With the defaults the waits are 1, 2,
      // 4, 8, 16 and then 30 s.
      if (std::chrono::steady_clock::now() - began > 10s) backoff = opts_.backoffMin;
      wait = std::min(backoff, opts_.backoffMax);
      backoff = std::min(backoff * 2, opts_.backoffMax);
    }
    {
      std::lock_guard lk(mu_);
      // With a stop requested, reconcileLocked has already settled the state, and the failure must
      // not overwrite it.
      if (!c->stopAfterFile) {
        c->state = state;
        c->reason = reason;
      }
    }
    // A signal from reconcileLocked ends this early, and the loop's head then sees the stop
    // request.
    auto waiting = c->wake->Wait(ctx, wait);
    co_await std::move(waiting);
  }
  taskEnded(c);
}

// Clears the marks of the finished run and reconciles, which starts a new task if the camera is
// still wanted or its stream settings changed.
void Manager::taskEnded(const std::shared_ptr<Camera>& c) {
  std::lock_guard lk(mu_);
  c->running = false;
  c->cancel = nullptr;
  c->stopAfterFile = false;
  c->writing = false;
  if (closing_) return;
  reconcileLocked(c);
}

asio::awaitable<core::Result<std::string>> Manager::ResolveStream(core::ContextPtr ctx, Spec spec, std::string stream) {
  std::string url;
  // The configured address serves the main stream only. A "sub" request goes to the resolver even
  // if an address is set.
  if (stream != "sub") url = std::string(core::TrimSpace(spec.RTSPURI));
  if (url.empty()) {
    core::Result<std::string> r = core::Fail("no resolver");
    if (opts_.resolve) {
      auto op = opts_.resolve(ctx, spec);
      r = co_await std::move(op);
    } else {
      auto op = resolveONVIF(ctx, spec, stream);
      r = co_await std::move(op);
    }
    if (!r) {
      // Wrapping keeps ErrNoStream recognisable for runCamera. The resolver's text is masked
      // because it may quote an address with its login.
      co_return core::Fail(core::Error::Wrapping(
          ErrNoStream.Text() + ": " + MaskCredentials(r.error().Text(), spec.Username, spec.Password), ErrNoStream));
    }
    url = *r;
  }
  auto u = core::ParseURI(url);
  std::string scheme = u ? core::ToLower(u->scheme()) : "";
  if (!u || (scheme != "rtsp" && scheme != "rtsps") || u->host().empty()) {
    co_return core::Fail(core::Error::Wrapping(ErrNoStream.Text() + ": not an RTSP address", ErrNoStream));
  }
  // A login already in the address wins. The setters percent-encode, so "a@b" is written as
  // "a%40b" and cannot shift where the host begins.
  if (!u->has_userinfo() && !spec.Username.empty()) {
    boost::urls::url v(*u);
    v.set_user(spec.Username);
    v.set_password(spec.Password);
    url = std::string(v.buffer());
  }
  co_return url;
}

asio::awaitable<core::Result<std::string>> Manager::resolveONVIF(core::ContextPtr ctx, Spec spec, std::string stream) {
  if (spec.OnvifPort <= 0 || spec.Host.empty()) co_return core::Fail("no ONVIF port to ask");
  std::string xaddr = "http://" + hostPort(spec.Host, spec.OnvifPort) + "/onvif/device_service";
  // Bounds the query by its own timeout, and ctx still ends it sooner.
  auto [tctx, cancel] = core::Context::WithTimeout(ctx, opts_.onvifTimeout);
  onvif::Target t{xaddr, spec.Username, core::Secret(spec.Password)};
  auto op = onvif_->Profiles(tctx, std::move(t));
  auto profiles = co_await std::move(op);
  cancel();
  if (!profiles) co_return core::Fail("ONVIF profiles", profiles.error());
  // Holds pointers into the profiles result, which has to outlive them.
  std::vector<const onvif::Profile*> kept;
  for (const auto& p : *profiles) {
    if (!p.StreamURI.empty() && core::ToLower(p.Encoding) != "jpeg") kept.push_back(&p);
  }
  if (kept.empty()) co_return core::Fail("the camera offers no video profile with a stream address");
  // Relies on the camera's order: the first usable profile counts as main, the last as sub, and a
  // single one serves as both. An unknown token falls back to the first.
  const onvif::Profile* chosen = kept.front();
  if (stream == "sub") {
    chosen = kept.back();
  } else {
    for (const auto* p : kept) {
      if (!spec.ProfileToken.empty() && p->Token == spec.ProfileToken) {
        chosen = p;
        break;
      }
    }
  }
  std::string uri = chosen->StreamURI;
  auto u = core::ParseURI(uri);
  if (u && !spec.Host.empty()) {
    std::string host = u->host_address();
    // A camera may report an address that is not the one it is reached at, so the configured host
    // replaces it. Port and path stay.
    if (host != spec.Host) {
      boost::urls::url v(*u);
      if (spec.Host.find(':') != std::string::npos) {
        // set_host recognises IPv6 only in brackets and would take the bare form for a name.
        v.set_encoded_host("[" + spec.Host + "]");
      } else {
        v.set_host(spec.Host);
      }
      uri = std::string(v.buffer());
    }
  }
  co_return uri;
}

std::vector<std::string> Manager::Recording() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, c] : cams_) {
    // Lists the cameras with a file being written. A task that is connecting or waiting does not
    // count.
    if (c->writing) out.push_back(id);
  }
  return out;
}

// Joins the cameras applied, those with recordings in the store and those the privacy service
// lists, so a removed camera shows up as long as it has files.
std::vector<CameraStatus> Manager::Status() {
  std::vector<CameraStatus> out;
  {
    std::lock_guard lk(mu_);
    std::set<std::string> ids;
    for (const auto& [id, c] : cams_) ids.insert(id);
    for (auto& id : store_->cameras()) ids.insert(std::move(id));
    if (opts_.mask.List) {
      for (auto& m : opts_.mask.List()) {
        if (m.ID.empty()) continue;
        // Remembers the first name seen for an id. A configured camera's own name replaces it
        // below.
        maskNames_.try_emplace(m.ID, m.Name);
        ids.insert(m.ID);
      }
    }
    bool detection = opts_.detect.Available();
    for (const auto& id : ids) {
      CameraStatus s;
      s.id = id;
      if (auto n = maskNames_.find(id); n != maskNames_.end()) s.name = n->second;
      auto it = cams_.find(id);
      const Camera* c = it != cams_.end() ? it->second.get() : nullptr;
      if (c) {
        s.name = c->spec.Name;
        s.role = c->spec.Role;
        s.state = c->state;
        s.reason = c->reason;
      }
      auto sum = store_->summaryOf(id);
      s.oldest = sum.oldest;
      s.newest = sum.newest;
      s.bytes = sum.bytes;
      if (c && c->inSet) {
        s.retentionDays = c->spec.RetentionDays;
        // A negative fits_ carries no estimate, so the retention itself is reported. The cap keeps
        // the conversion to int in range.
        s.fitsDays = fits_ >= 0 ? int(std::min(fits_, 1e9)) : s.retentionDays;
        if (detection) s.retain = c->spec.Retain;
      } else {
        s.retentionDays = store_->retentionOf(id);
      }
      out.push_back(std::move(s));
    }
  }
  // The hooks run after the lock is released, so they may call back into the manager.
  for (auto& s : out) {
    if (opts_.detect.CameraStatus) s.detect = opts_.detect.CameraStatus(s.id);
    if (opts_.mask.CameraStatus) s.privacy = opts_.mask.CameraStatus(s.id);
  }
  return out;
}

bj::array Manager::statusJSON() {
  bj::array a;
  for (const auto& s : Status()) a.push_back(s.ToJSON());
  return a;
}

StorageInfo Manager::Storage() const {
  StorageInfo info;
  info.dir = opts_.dir;
  // The disk is asked before the lock is taken, so a slow file system does not hold up the
  // cameras.
  if (auto d = opts_.disk(opts_.dir)) {
    info.totalBytes = d->total;
    info.freeBytes = d->free;
  }
  info.usedBytes = store_->usedBytes();
  info.minFreePercent = opts_.minFreePercent;
  std::lock_guard lk(mu_);
  info.state = storage_;
  return info;
}

std::optional<bj::value> Manager::detectionOverview() {
  if (!opts_.detect.Overview) return std::nullopt;
  return opts_.detect.Overview();
}

std::optional<bj::value> Manager::privacyOverview() {
  if (!opts_.mask.Overview) return std::nullopt;
  return opts_.mask.Overview();
}

// Several cameras can share one host and port. idQuery picks among them, and without a match the
// first in id order is returned.
std::optional<std::string> Manager::cameraAt(const std::string& target, const std::string& idQuery) {
  std::lock_guard lk(mu_);
  std::optional<std::string> found;
  for (const auto& [id, c] : cams_) {
    if (c->spec.Host.empty() || hostPort(c->spec.Host, c->spec.Port) != target) continue;
    if (id == idQuery) return id;
    if (!found) found = id;
  }
  // The privacy service's list is used only if no configured camera has this address.
  if (found || !opts_.mask.List) return found;
  for (const auto& m : opts_.mask.List()) {
    if (m.Host.empty() || hostPort(m.Host, m.Port) != target) continue;
    if (!found || m.ID == idQuery) found = m.ID;
  }
  return found;
}

std::optional<Manager::SegmentDetectionsResult> Manager::SegmentDetections(const std::string& camera,
                                                                           int64_t startMs) const {
  if (!ValidCameraID(camera)) return std::nullopt;
  auto dirOf = [](const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  };
  if (auto f = store_->find(camera, startMs)) {
    // The flag tells whether the recording is still being written. Whether the detections file
    // exists is not checked.
    return SegmentDetectionsResult{dirOf(f->path) + "/" + DetectionsName(startMs), false};
  }
  if (auto o = store_->openOf(camera); o && o->start == startMs) {
    return SegmentDetectionsResult{dirOf(o->path) + "/" + DetectionsName(startMs), true};
  }
  return std::nullopt;
}

// evalMu_ keeps two rounds from overlapping and is taken before mu_. The latter is free during the
// cleaning, so that status calls and sessions go on.
void Manager::Evaluate() {
  std::lock_guard ek(evalMu_);
  bool wasFull;
  {
    std::lock_guard lk(mu_);
    wasFull = storage_ == kDiskFull;
  }
  int64_t now = nowMs();
  CleanResult cleaned = store_->clean(now, maxBytes_, opts_.disk, wasFull, opts_.minFreePercent);
  std::lock_guard lk(mu_);
  double rate = 0;
  for (const auto& [id, c] : cams_) {
    // Estimates what will be written from now on: an inactive standby camera counts only while its
    // task still runs.
    if (c->inSet && (c->spec.Role != "standby" || c->spec.Active || c->running)) rate += store_->rate(id, now);
  }
  int64_t room = store_->room(cleaned.total, cleaned.free, maxBytes_, opts_.minFreePercent);
  StorageVerdict v = judgeStorage(cleaned, rate, room);
  if (v.state != storage_) {
    log_->Warn("recordings: storage verdict changed", {{"from", storage_}, {"to", v.state}});
  }
  // Stored before the loop below, because reconcileLocked pauses or starts cameras by it.
  storage_ = v.state;
  fits_ = v.fits;
  std::vector<std::shared_ptr<Camera>> all;
  for (auto& [id, c] : cams_) all.push_back(c);
  for (auto& c : all) reconcileLocked(c);
}

asio::awaitable<void> Manager::evaluateEvery(core::ContextPtr ctx) {
  // Nobody signals this one. It serves as a sleep that the end of ctx cuts short.
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
  while (!ctx->Done()) {
    auto waiting = wake->Wait(ctx, opts_.cleanEvery);
    co_await std::move(waiting);
    if (ctx->Done()) break;
    // Cleaning blocks on the disk, so it runs on the disk pool. Awaiting it keeps the rounds apart
    // and lets Close wait for a running one.
    auto op = asio::co_spawn(core::DiskPool().get_executor(), evaluateOnPool(this), asio::use_awaitable);
    co_await std::move(op);
  }
}

void Manager::Routes(net::Router& r) {
  // Works only on a manager held by a shared_ptr, as New returns it.
  RegisterAPI(r, shared_from_this());
}

net::Handler Manager::TunnelHandler(const std::string& kind, const std::string& target) {
  return record::TunnelHandler(shared_from_this(), kind, target, opts_.metaRoutes);
}

}  // namespace vistrel::record
