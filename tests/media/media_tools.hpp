// Helpers for the media tests that put real tools on the other end: shell
// commands, a temporary directory, clips made by ffmpeg, the GStreamer test
// camera, ffprobe output, and capturing a stream with our RTSP client.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/tasks.hpp"
#include "media/codec.hpp"
#include "media/dts.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/rtsp/client.hpp"
#include "support/child_process.hpp"

namespace vistrel::media::testtools {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs a shell command; gives standard output (and standard error when the command redirects it).
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

inline bool HaveFFmpeg() {
  int st = 0;
  Shell("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1", &st);
  return st == 0;
}

inline bool HaveGStreamer() {
  int st = 0;
  Shell(std::string(VISTREL_PYTHON) +
            " -c \"import gi; gi.require_version('GstRtspServer', '1.0'); from gi.repository import GstRtspServer\""
            " >/dev/null 2>&1",
        &st);
  return st == 0;
}

#define REQUIRE_FFMPEG()                                 \
  ASSERT_TRUE(::vistrel::media::testtools::HaveFFmpeg()) \
      << "ffmpeg and ffprobe are missing; run scripts/install-deps.sh"
#define REQUIRE_GSTREAMER()                                 \
  ASSERT_TRUE(::vistrel::media::testtools::HaveGStreamer()) \
      << "python3-gi with GStreamer's RTSP server is missing (" << VISTREL_PYTHON << "); run scripts/install-deps.sh"

// A directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vistrel-media-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a clip with ffmpeg's test sources: `seconds` of 320x240 at 25 fps.
inline std::string MakeClip(const std::string& path, const std::string& videoArgs, bool audio, int seconds = 4,
                            const std::string& format = "") {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25";
  if (audio) cmd += " -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -c:a aac -b:a 64k";
  cmd += " -t " + std::to_string(seconds) + " " + videoArgs + " -pix_fmt yuv420p";
  if (!format.empty()) cmd += " -f " + format;
  cmd += " " + path + " 2>&1";
  int st = 0;
  std::string out = Shell(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << "\n" << out;
  return path;
}

// What a decoder says about a file: empty when it decodes without complaint.
inline std::string DecodeErrors(const std::string& path, const std::string& inputArgs = "") {
  int st = 0;
  std::string out = Shell("ffmpeg -hide_banner -v error " + inputArgs + " -i " + path + " -f null - 2>&1", &st);
  if (st != 0 && out.empty()) out = "ffmpeg exited with status " + std::to_string(st);
  return out;
}

// Rows of ffprobe's CSV output for the entries asked, split at commas.
inline std::vector<std::vector<std::string>> Probe(const std::string& path, const std::string& args) {
  std::string out = Shell("ffprobe -v error " + args + " -of csv=p=0 " + path + " 2>/dev/null");
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');) row.push_back(c);
    rows.push_back(std::move(row));
  }
  return rows;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, ByteView data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The GStreamer test camera (tools/testcam/rtsp_camera.py); fails the test
// with its output when it does not come up.
class GstCamera {
 public:
  explicit GstCamera(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VISTREL_SOURCE_DIR) + "/tools/testcam/rtsp_camera.py");
    proc_ = std::make_unique<testing::ChildProcess>(VISTREL_PYTHON, args);
    auto line = proc_->WaitForLine("listening on 127\\.0\\.0\\.1:[0-9]+", 30s);
    if (!line) {
      std::string err;
      for (const auto& l : proc_->Lines()) err += l + "\n";
      ADD_FAILURE() << "the GStreamer test camera did not start; run scripts/install-deps.sh. Its output:\n" << err;
      return;
    }
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }
  ~GstCamera() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      if (!proc_->Wait(10s)) proc_->Signal(SIGKILL);
    }
  }
  bool Up() const { return port_ > 0; }
  std::string URL(const std::string& scheme = "rtsp") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/cam";
  }

 private:
  std::unique_ptr<testing::ChildProcess> proc_;
  int port_ = 0;
};

// Runs a coroutine on the io threads and waits for it (a minute at most).
template <class T>
T Await(core::IoThreads& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io.Executor(), std::move(a), asio::use_future);
  if (f.wait_for(60s) != std::future_status::ready) std::abort();
  return f.get();
}

// A stream as our client received it: video access units with decode
// times, and audio frames.
struct Captured {
  Codec codec = Codec::H264;
  ParameterSets sets;
  struct Video {
    AccessUnit au;
    int64_t pts = 0, dts = 0;
    bool key = false;
  };
  std::vector<Video> video;
  std::optional<sdp::AudioChoice> audio;
  struct Audio {
    Bytes frame;
    int64_t pts = 0;
  };
  std::vector<Audio> audioFrames;
};

// Plays the URL with our client until `units` video units (from the first
// random-access point on) have arrived.
inline core::Result<Captured> Capture(core::IoThreads& io, const std::string& url, size_t units, bool audio,
                                      rtsp::ClientOptions opts = {}, std::chrono::seconds limit = 40s) {
  Captured cap;
  std::mutex mu;
  std::promise<void> enough;
  bool done = false;
  rtsp::Client c(io.Executor(), opts);
  if (auto r = Await(io, c.Start(core::Context::Background(), url)); !r) return std::unexpected(r.error());
  auto d = Await(io, c.Describe());
  if (!d) return std::unexpected(d.error());
  auto video = sdp::ChooseVideo(d->session);
  if (!video) return core::Fail("no H.264 or H.265 video");
  cap.codec = video->codec;
  cap.sets = video->sets;
  auto vdep = rtp::NewVideoDepacketizer(video->format);
  if (!vdep) return std::unexpected(vdep.error());
  DtsExtractor dts(cap.codec);
  if (!cap.sets.sps.empty()) dts.SetSPS(cap.sets.sps);
  std::unique_ptr<rtp::AudioDepacketizer> adep;
  if (audio) {
    cap.audio = sdp::ChooseAudio(d->session);
    if (!cap.audio) return core::Fail("no audio");
    auto a = rtp::NewAudioDepacketizer(cap.audio->format);
    if (!a) return std::unexpected(a.error());
    adep = std::move(*a);
  }
  if (auto r = Await(io, c.Setup(*d, video->media)); !r) return std::unexpected(r.error());
  if (cap.audio) {
    if (auto r = Await(io, c.Setup(*d, cap.audio->media)); !r) return std::unexpected(r.error());
  }
  size_t vi = video->media;
  c.OnPacket([&](const rtsp::TimedPacket& p) {
    std::lock_guard lk(mu);
    if (done) return;
    if (p.media == vi) {
      vdep.value()->Push(p.packet, p.pts, [&](AccessUnit& au) {
        cap.sets.Update(cap.codec, au);
        auto t = dts.Extract(au, au.pts);
        if (!t) return;
        bool key = IsRandomAccess(cap.codec, au);
        if (cap.video.empty() && !key) return;
        int64_t pts = au.pts;
        cap.video.push_back({std::move(au), pts, *t, key});
        if (cap.video.size() == units) {
          done = true;
          enough.set_value();
        }
      });
    } else if (adep && !cap.video.empty()) {
      adep->Push(p.packet, p.pts, [&](const rtp::AudioFrame& f) {
        cap.audioFrames.push_back({Bytes(f.data.begin(), f.data.end()), f.pts});
      });
    }
  });
  if (auto r = Await(io, c.Play()); !r) return std::unexpected(r.error());
  auto waited = enough.get_future().wait_for(limit);
  c.Close();
  auto w = Await(io, c.Wait());
  std::lock_guard lk(mu);
  if (waited != std::future_status::ready) {
    return core::Fail("only " + std::to_string(cap.video.size()) + " of " + std::to_string(units) +
                      " access units arrived; the session ended with: " + (w ? "no error" : w.error().Text()));
  }
  return cap;
}

}  // namespace vistrel::media::testtools
