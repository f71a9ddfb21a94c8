// vistrel-record: records RTSP cameras to fragmented MP4 files the way the
// relay does (the same writer and store, fsync per fragment, crash repair
// at start), until SIGINT or SIGTERM. Each URL gets a camera directory of
// its own under -dir; a session that ends is retried with a back-off. One
// line per finished file goes to standard output:
//   <camera> <path> <durMs> <bytes>
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "record/disk.hpp"
#include "record/layout.hpp"
#include "record/session.hpp"
#include "record/store.hpp"
#include "record/store_owner.hpp"

using namespace vistrel;
namespace asio = boost::asio;

namespace {

struct Options {
  std::string dir = "recordings";
  bool audio = false;
  core::Duration fileLength = std::chrono::seconds(120);
  int retentionDays = 0;
  std::string logLevel = "info";
  std::vector<std::pair<std::string, std::string>> cameras;  // id, URL
};

const char* kUsage =
    "usage: vistrel-record [options] [ID=]URL...\n"
    "  -dir DIR             recordings directory (recordings)\n"
    "  -audio               record the audio track too (AAC or Opus)\n"
    "  -file-length D       length of a file, e.g. 120s or 2m (120s)\n"
    "  -retention-days N    delete files older than N days (0: keep them)\n"
    "  -log-level LEVEL     debug, info, warn or error (info)\n"
    "Without ID= the cameras are named cam1, cam2, ... in the order given.\n";

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a.erase(0, 1);
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "-audio") {
      o.audio = true;
    } else if (a == "-dir" || a == "-file-length" || a == "-retention-days" || a == "-log-level") {
      const char* v = value();
      if (!v) {
        std::fprintf(stderr, "vistrel-record: %s needs a value\n%s", a.c_str(), kUsage);
        return false;
      }
      if (a == "-dir") {
        o.dir = v;
      } else if (a == "-log-level") {
        o.logLevel = v;
      } else if (a == "-file-length") {
        auto d = core::ParseDuration(v);
        if (!d || *d <= core::Duration::zero()) {
          std::fprintf(stderr, "vistrel-record: bad -file-length %s\n", v);
          return false;
        }
        o.fileLength = *d;
      } else {
        char* end = nullptr;
        long n = std::strtol(v, &end, 10);
        if (!end || *end || n < 0 || n > 36500) {
          std::fprintf(stderr, "vistrel-record: bad -retention-days %s\n", v);
          return false;
        }
        o.retentionDays = int(n);
      }
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "vistrel-record: unknown flag %s\n%s", argv[i], kUsage);
      return false;
    } else {
      std::string id = "cam" + std::to_string(o.cameras.size() + 1), url = argv[i];
      size_t eq = url.find('=');
      if (eq != std::string::npos && url.find("://") > eq) {
        id = url.substr(0, eq);
        url.erase(0, eq + 1);
      }
      if (!record::ValidCameraID(id)) {
        std::fprintf(stderr, "vistrel-record: %s cannot name a directory\n", id.c_str());
        return false;
      }
      o.cameras.emplace_back(id, url);
    }
  }
  if (o.cameras.empty()) {
    std::fputs(kUsage, stderr);
    return false;
  }
  return true;
}

// One camera's side of its sessions: the store, the printed lines and the
// age retention after each finished file.
class Camera : public record::StoreOwner {
 public:
  Camera(std::string id, record::Store& store, int retentionDays, core::LoggerPtr log)
      : StoreOwner(store, std::move(id)), retention_(retentionDays), log_(std::move(log)) {}

  void closedFile(int64_t startMs, int64_t durMs, int64_t bytes, const std::string& path) override {
    StoreOwner::closedFile(startMs, durMs, bytes, path);
    std::string line = cam_ + " " + path + " " + std::to_string(durMs) + " " + std::to_string(bytes) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void setWriting(bool writing) override {
    if (writing) log_->Debug("record: writing", {{"camera", cam_}});
  }
  void setState(const std::string& state, const std::string& reason) override {
    log_->Info("record: state", {{"camera", cam_}, {"state", state}, {"reason", reason}});
  }
  void evaluate() override {
    if (retention_ <= 0) return;
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto r = store_.clean(now, 0, record::StatDisk, false, 0);
    if (r.removed > 0) log_->Info("record: deleted old files", {{"camera", cam_}, {"count", r.removed}});
  }

 private:
  int retention_;
  core::LoggerPtr log_;
};

// Sessions one after another until the context ends; a session that ends
// early waits 1 s, then twice as long each time up to 30 s.
asio::awaitable<void> recordCamera(core::ContextPtr ctx, std::string id, std::string url, std::shared_ptr<Camera> cam,
                                   record::SessionOptions opts, core::LoggerPtr log) {
  using namespace std::chrono_literals;
  auto ex = co_await asio::this_coro::executor;
  core::Duration backoff = 1s;
  while (!ctx->Done()) {
    auto began = std::chrono::steady_clock::now();
    auto op = record::RunSession(ctx, url, cam, opts);
    core::Error err = co_await std::move(op);
    if (ctx->Done()) break;
    log->Warn("record: the session ended", {{"camera", id}, {"url", core::RedactURL(url)}, {"err", err}});
    if (std::chrono::steady_clock::now() - began > 10s) backoff = 1s;
    // Waits in short steps so that an interrupt is not held up.
    asio::steady_timer t(ex);
    for (auto until = std::chrono::steady_clock::now() + backoff;
         !ctx->Done() && std::chrono::steady_clock::now() < until;) {
      t.expires_after(100ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    backoff = std::min<core::Duration>(backoff * 2, 30s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return 2;
  auto log = std::make_shared<core::Logger>(core::ParseLevel(o.logLevel));
  core::Logger::SetDefault(log);

  // Signals are caught from the start: an interrupt during the scan still
  // ends the program cleanly.
  core::IoThreads io(2);
  std::promise<int> signaled;
  asio::signal_set signals(io.Io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) { signaled.set_value(ec ? 0 : sig); });

  record::StoreOptions so;
  so.dir = o.dir;
  so.log = log;
  record::Store store(so);
  // Files a crash left open are repaired before anything new is written.
  if (auto r = store.scan(); !r) {
    std::fprintf(stderr, "fatal: %s\n", r.error().what());
    signals.cancel();
    io.Stop();
    return 1;
  }
  for (const auto& c : o.cameras) {
    if (o.retentionDays > 0) store.setRetention(c.first, o.retentionDays);
  }

  auto root = core::NewCancelable();
  core::TaskGroup tasks(log);
  for (const auto& c : o.cameras) {
    record::SessionOptions opts;
    opts.writer.camera = c.first;
    opts.writer.audio = o.audio;
    opts.writer.fileLength = o.fileLength;
    opts.writer.log = log;
    auto cam = std::make_shared<Camera>(c.first, store, o.retentionDays, log);
    tasks.Spawn(io.Executor(), recordCamera(root.first, c.first, c.second, cam, opts, log), "record " + c.first);
  }

  int sig = signaled.get_future().get();
  log->Info("record: stopping", {{"signal", sig}});
  root.second();
  tasks.Close();
  tasks.Wait();
  io.Stop();
  return 0;
}
