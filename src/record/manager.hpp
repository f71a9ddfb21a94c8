// The recording manager: owns the recordings directory and the plan of
// cameras to record, runs one task per camera that resolves the stream and
// runs writer sessions with retries and back-off, keeps each camera's state
// for the status API, and evaluates storage on a timer.
//
// Lock order: the manager's mutex before the store's, never the reverse.
// Hooks are called without the manager's lock, except IsPrivate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "media/rtsp/conn.hpp"
#include "record/disk.hpp"
#include "record/hooks.hpp"
#include "record/playback.hpp"
#include "record/store.hpp"

namespace vistrel::onvif {
class Client;
}

namespace vistrel::record {

inline const core::Sentinel ErrNoRecordingsDir{"record: no recordings directory"};

// One camera's recording specification.
struct Spec {
  std::string ID;
  std::string Name;
  std::string Host;  // IPv6 without brackets
  int Port = 0;
  std::string RTSPURI;  // empty: asked from the camera over ONVIF
  int OnvifPort = 0;
  std::string ProfileToken;
  std::string Username;
  std::string Password;
  std::string Stream = "main";  // "main" or "sub"
  int RetentionDays = 0;
  bool Audio = false;
  std::string Retain = "all";  // "all" or "events"
  bool Mask = false;
  std::string Role;
  bool Active = false;
};

// (context, spec) → the stream URL; replaces the ONVIF question.
using ResolveFunc = std::function<boost::asio::awaitable<core::Result<std::string>>(core::ContextPtr, Spec)>;

struct ManagerOptions {
  std::string dir;
  double minFreePercent = 0;  // 0: 15; negative: no floor
  double maxRecordingGB = 0;  // 0: no cap
  core::LoggerPtr log{};
  // Zero or negative: the default in brackets.
  core::Duration fileLength{};    // (120 s)
  core::Duration backoffMin{};    // (1 s)
  core::Duration backoffMax{};    // (30 s)
  core::Duration refusedRetry{};  // (300 s)
  core::Duration cleanEvery{};    // (60 s)
  core::Duration maskRetry{};     // (5 s)
  Disk disk{};                    // StatDisk when unset
  ResolveFunc resolve{};
  DetectHooks detect{};
  MaskHooks mask{};
  MetaRoutes metaRoutes{};
  // Where the tasks run; required.
  boost::asio::any_io_executor executor{};
  // For ONVIF resolution; one of the manager's own when null.
  std::shared_ptr<const onvif::Client> onvif{};
  core::Duration onvifTimeout{};  // (20 s)
  // For tests: how sessions reach cameras and how long they wait for them.
  media::rtsp::DialFunc dial{};
  core::Duration readTimeout{};  // (10 s)
  std::function<int64_t()> nowMs{};
};

// A camera's entry in the status list.
struct CameraStatus {
  std::string id, name, role, state = "off", reason;
  int64_t oldest = 0, newest = 0, bytes = 0;
  int retentionDays = 0;
  int fitsDays = 0;
  std::string retain;  // left out when empty
  std::optional<boost::json::value> detect, privacy;
  boost::json::object ToJSON() const;
};

struct StorageInfo {
  std::string dir;
  uint64_t totalBytes = 0, freeBytes = 0;
  int64_t usedBytes = 0;
  double minFreePercent = 0;
  std::string state;
  boost::json::object ToJSON() const;
};

// Replaces every user-information part of a URL by "***", then the password
// and the user name wherever they occur (when longer than two characters).
std::string MaskCredentials(std::string_view text, std::string_view user, std::string_view password);

class Manager : public PlaybackSource, public std::enable_shared_from_this<Manager> {
 public:
  // Scans the directory (repairing what a crash left) and evaluates storage
  // once before it returns; then evaluates every cleanEvery until Close.
  static core::Result<std::shared_ptr<Manager>> New(ManagerOptions opts);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Apply(std::vector<Spec> specs);
  // Re-evaluates every camera (privacy changed).
  void Reconcile();
  std::vector<std::string> Recording() const;
  std::vector<CameraStatus> Status();
  StorageInfo Storage() const;
  const std::string& Dir() const { return opts_.dir; }
  // The stream URL for any stream name ("main" or "sub").
  boost::asio::awaitable<core::Result<std::string>> ResolveStream(core::ContextPtr ctx, Spec spec, std::string stream);

  struct SegmentDetectionsResult {
    std::string path;
    bool open = false;
  };
  std::optional<SegmentDetectionsResult> SegmentDetections(const std::string& camera, int64_t startMs) const;

  // The direct API's routes and the tunnel's handlers.
  void Routes(net::Router& r);
  net::Handler TunnelHandler(const std::string& kind, const std::string& target);

  // Ends every task; each writer finishes its file. Blocks: not from an I/O
  // thread.
  void Close();

  // Runs the storage evaluation now (also after every finished file).
  void Evaluate();

  // PlaybackSource
  Store& store() override { return *store_; }
  boost::json::array statusJSON() override;
  boost::json::object storageJSON() override { return Storage().ToJSON(); }
  std::optional<boost::json::value> detectionOverview() override;
  std::optional<boost::json::value> privacyOverview() override;
  std::optional<std::string> cameraAt(const std::string& target, const std::string& idQuery) override;

  // Internal, public for the per-camera session owner.
  struct Camera;

 private:
  explicit Manager(ManagerOptions opts);

  void reconcileLocked(const std::shared_ptr<Camera>& c);
  void startLocked(const std::shared_ptr<Camera>& c);
  boost::asio::awaitable<void> runCamera(std::shared_ptr<Camera> c, core::ContextPtr ctx);
  boost::asio::awaitable<void> evaluateEvery(core::ContextPtr ctx);
  boost::asio::awaitable<core::Result<std::string>> resolveONVIF(core::ContextPtr ctx, Spec spec, std::string stream);
  void taskEnded(const std::shared_ptr<Camera>& c);
  int64_t nowMs() const;

  ManagerOptions opts_;
  core::LoggerPtr log_;
  std::unique_ptr<Store> store_;
  int64_t maxBytes_ = 0;
  std::shared_ptr<const onvif::Client> onvif_;

  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  core::TaskGroup tasks_;

  mutable std::mutex mu_;
  bool closing_ = false;
  std::map<std::string, std::shared_ptr<Camera>> cams_;
  std::map<std::string, std::string> maskNames_;
  std::string storage_ = "ok";
  double fits_ = -1;

  // One evaluation at a time: the timer's and a finished file's.
  std::mutex evalMu_;
};

}  // namespace vistrel::record
