// Playback of recordings, the way the relay serves it: the product's writer
// makes the files, the product's store lists them, and the API server with
// the playback routes (authentication and request logging included) serves
// them.
//
//   bench_playback record <clip.h264> <recordings-dir> <camera> <file-seconds> <wall0-ms>
//       records an H.264 elementary stream (25 fps, no B-frames) into
//       files of about file-seconds; prints a JSON line of what it wrote.
//   bench_playback serve <recordings-dir> <token>
//       serves the recordings on 127.0.0.1 until SIGTERM; prints
//       "listening on 127.0.0.1:<port>" on standard error.
//   bench_playback playlist <work-dir> <runs>
//       makes a day (720 files) and a week (5040 files) of 2-minute
//       recordings of 2 s groups (hard links of one file the writer made)
//       and times the playlist the route builds over each: cold (every file
//       indexed) and warm (index cached); prints JSON lines with the
//       median. The recordings stay under work-dir for `serve`.
//
// bench/playback.py runs these against nginx and prints the ratios.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/server.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "media/sdp/sdp.hpp"
#include "net/http_server.hpp"
#include "record/layout.hpp"
#include "record/playback.hpp"
#include "record/playlist.hpp"
#include "record/segment_writer.hpp"
#include "record/store.hpp"
#include "record/store_owner.hpp"

using namespace vistrel;
using namespace vistrel::record;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "fatal: %s\n", what.c_str());
  return 1;
}

const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n";

std::shared_ptr<Sink> newSink(std::shared_ptr<StoreOwner> owner, const std::string& cam, int fileSeconds) {
  WriterOptions o;
  o.camera = cam;
  o.fileLength = std::chrono::seconds(fileSeconds);
  o.log = std::make_shared<core::Logger>(core::Level::Warn);
  auto sink = Sink::New(std::move(owner), std::move(o));
  sink->AttachTap();
  auto s = media::sdp::Parse(kSdp);
  if (!s || !sink->ChooseVideo(*s)) return nullptr;
  return sink;
}

// NAL units of an Annex B stream, without their start codes.
std::vector<media::ByteView> nalUnits(const std::string& data) {
  std::vector<media::ByteView> out;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  size_t start = std::string::npos;
  size_t i = 0;
  auto emit = [&](size_t end) {
    while (end > start && p[end - 1] == 0) --end;
    if (end > start) out.emplace_back(p + start, end - start);
  };
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (start != std::string::npos) emit(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos) emit(n);
  return out;
}

int recordClip(const std::string& clip, const std::string& dir, const std::string& cam, int fileSeconds,
               int64_t wall0) {
  auto data = core::ReadFile(clip);
  if (!data) return fail(data.error().Text());
  Store store(StoreOptions{dir});
  if (auto r = store.scan(); !r) return fail(r.error().Text());
  auto owner = std::make_shared<StoreOwner>(store, cam);
  auto sink = newSink(owner, cam, fileSeconds);
  if (!sink) return fail("the writer refused the stream");

  media::AccessUnit au;
  int64_t frame = 0;
  auto flush = [&] {
    if (au.Empty()) return;
    sink->Unit(au, 900000 + frame * 3600, wall0 + frame * 40);
    ++frame;
    au.Clear();
    // The writer refuses to fall far behind its disk; a file written as
    // fast as it can be read would.
    if (frame % 25 == 0) sink->Queue().Drain();
  };
  for (media::ByteView n : nalUnits(*data)) {
    int type = n[0] & 0x1f;
    bool vcl = type >= 1 && type <= 5;
    bool firstSlice = vcl && n.size() > 1 && (n[1] & 0x80) != 0;
    // A picture ends where the next one's first slice, or anything that
    // comes before a picture, begins.
    bool hasSlice = false;
    for (auto v : au) hasSlice |= ((v[0] & 0x1f) >= 1 && (v[0] & 0x1f) <= 5);
    if (hasSlice && (firstSlice || !vcl)) flush();
    if (type != 9) au.Append(n);
  }
  flush();
  sink->Finish();
  sink->Queue().Drain();
  if (auto e = sink->Err()) return fail(e->Text());
  auto snap = store.snapshot(cam, 0, 0);
  int64_t bytes = 0;
  for (const auto& f : snap.files) bytes += f.bytes;
  std::printf("{\"frames\":%lld,\"files\":%zu,\"bytes\":%lld}\n", (long long)frame, snap.files.size(),
              (long long)bytes);
  return 0;
}

// Nothing but the store: status and storage are not what is measured.
class StoreSource : public PlaybackSource {
 public:
  explicit StoreSource(std::string dir) : store_(StoreOptions{std::move(dir)}) {}
  Store& store() override { return store_; }
  boost::json::array statusJSON() override { return {}; }
  boost::json::object storageJSON() override { return {}; }
  std::optional<boost::json::value> detectionOverview() override { return std::nullopt; }
  std::optional<boost::json::value> privacyOverview() override { return std::nullopt; }
  std::optional<std::string> cameraAt(const std::string&, const std::string&) override { return std::nullopt; }

 private:
  Store store_;
};

int serve(const std::string& dir, const std::string& token) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto src = std::make_shared<StoreSource>(dir);
  if (auto r = src->store().scan(); !r) return fail(r.error().Text());
  // As the relay logs with "logLevel": "warn".
  auto log = std::make_shared<core::Logger>(core::Level::Warn);
  api::Options ao;
  ao.log = log;
  ao.token = token;
  ao.version = "bench";
  api::Server api(std::move(ao));
  RegisterAPI(api.Routes(), src);

  core::IoThreads io(2);
  net::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.handler = api.Handler();
  so.log = log;
  so.ioThreads = 2;  // as the relay runs it
  net::Server http(io.Executor(), std::move(so));
  if (auto r = http.Listen(); !r) return fail(r.error().Text());
  asio::co_spawn(io.Executor(), http.Serve(), asio::detached);
  std::fprintf(stderr, "listening on %s\n", http.Addr().c_str());
  int sig = 0;
  sigwait(&set, &sig);
  (void)http.Shutdown(std::chrono::seconds(2));
  return 0;
}

// One 2-minute file of 2 s groups made of tiny made-up pictures.
core::Result<File> templateFile(const std::string& dir) {
  static const media::Bytes sps = {0x67, 0x4d, 0x40, 0x0d, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                                   0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x42, 0xa4, 0x80};
  static const media::Bytes pps = {0x68, 0xce, 0x3c, 0x80};
  static const media::Bytes idr = {0x65, 0x88, 0x84, 0x00};
  static const media::Bytes pic = {0x41, 0x9a, 0x20, 0x20};
  Store store(StoreOptions{dir});
  if (auto r = store.scan(); !r) return std::unexpected(r.error());
  auto owner = std::make_shared<StoreOwner>(store, "template");
  auto sink = newSink(owner, "template", 120);
  if (!sink) return core::Fail("the writer refused the stream");
  const int64_t wall0 = 1'700'000'000'000;
  for (int64_t i = 0; i < 120 * 25; ++i) {
    media::AccessUnit au;
    if (i % 50 == 0) {
      au.Append(sps);
      au.Append(pps);
      au.Append(idr);
    } else {
      au.Append(pic);
    }
    sink->Unit(au, 900000 + i * 3600, wall0 + i * 40);
  }
  sink->Finish();
  sink->Queue().Drain();
  auto f = store.find("template", wall0);
  if (!f) return core::Fail("the writer made no file");
  return *f;
}

core::Result<void> makeCamera(const std::string& dir, const File& tmpl, const std::string& cam, int files) {
  Store paths(StoreOptions{dir});
  const int64_t start0 = 1'700'006'400'000;  // a midnight in UTC
  for (int i = 0; i < files; ++i) {
    int64_t start = start0 + int64_t(i) * 120'000;
    fs::path p = fs::path(paths.segmentPath(cam, start)).parent_path() / FinishedName(start, tmpl.dur);
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    fs::create_hard_link(tmpl.path, p, ec);
    if (ec) return core::Fail("link " + p.string() + ": " + ec.message());
  }
  return {};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int playlist(const std::string& work, int runs) {
  auto tmpl = templateFile(work + "/template");
  if (!tmpl) return fail(tmpl.error().Text());
  const std::string dir = work + "/recordings";
  struct Case {
    const char* cam;
    int files;
  } cases[] = {{"day", 720}, {"week", 5040}};
  for (const auto& c : cases) {
    if (!fs::exists(dir + "/" + c.cam)) {
      if (auto r = makeCamera(dir, *tmpl, c.cam, c.files); !r) return fail(r.error().Text());
    }
  }
  for (const auto& c : cases) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> cold, warm;
    size_t bytes = 0, pieces = 0;
    for (int run = 0; run < std::max(3, runs / 4); ++run) {
      Store store(StoreOptions{dir});
      if (auto r = store.scan(); !r) return fail(r.error().Text());
      auto t0 = Clock::now();
      auto files = PlaylistFiles(store, c.cam, 0, 0);
      std::string text = PlaylistText(files, "");
      cold.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (run == 0) {
        for (int i = 0; i < runs; ++i) {
          auto t1 = Clock::now();
          auto again = PlaylistFiles(store, c.cam, 0, 0);
          std::string t = PlaylistText(again, "?id=" + std::string(c.cam));
          warm.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
          bytes = t.size();
          pieces = 0;
          for (const auto& f : again) pieces += f.pieces.size();
        }
      }
    }
    std::printf("{\"camera\":\"%s\",\"files\":%d,\"pieces\":%zu,\"bytes\":%zu,\"coldMs\":%.2f,\"warmMs\":%.2f}\n",
                c.cam, c.files, pieces, bytes, median(cold), median(warm));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 6 && a[0] == "record") return recordClip(a[1], a[2], a[3], std::stoi(a[4]), std::stoll(a[5]));
  if (a.size() == 3 && a[0] == "serve") return serve(a[1], a[2]);
  if (a.size() == 3 && a[0] == "playlist") return playlist(a[1], std::stoi(a[2]));
  std::fprintf(stderr,
               "usage: bench_playback record <clip.h264> <dir> <camera> <file-seconds> <wall0-ms>\n"
               "       bench_playback serve <dir> <token>\n"
               "       bench_playback playlist <work-dir> <runs>\n");
  return 2;
}
