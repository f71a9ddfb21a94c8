// Receives one RTSP stream for a while the way the relay records it:
// interleaved RTP, depacketising and decode-time estimation of the video,
// nothing written. Prints what arrived as one JSON line; the script beside
// it measures CPU and memory against ffmpeg.
//
//   bench_rtsp_receive <rtsp-url> <seconds>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/tasks.hpp"
#include "media/dts.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/rtsp/client.hpp"

using namespace vistrel;
namespace asio = boost::asio;

namespace {

template <class T>
T run(core::IoThreads& io, asio::awaitable<T> a) {
  return asio::co_spawn(io.Executor(), std::move(a), asio::use_future).get();
}

int fail(const core::Error& e) {
  std::fprintf(stderr, "fatal: %s\n", e.what());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <rtsp-url> <seconds>\n", argv[0]);
    return 2;
  }
  std::string url = argv[1];
  int seconds = std::atoi(argv[2]);

  core::IoThreads io(1);
  media::rtsp::Client c(io.Executor());
  if (auto r = run(io, c.Start(core::Context::Background(), url)); !r) return fail(r.error());
  auto d = run(io, c.Describe());
  if (!d) return fail(d.error());
  auto video = media::sdp::ChooseVideo(d->session);
  if (!video) return fail(core::Error("no H.264 or H.265 video"));
  auto dep = media::rtp::NewVideoDepacketizer(video->format);
  if (!dep) return fail(dep.error());
  media::Codec codec = video->codec;
  media::DtsExtractor dts(codec);
  if (!video->sets.sps.empty()) dts.SetSPS(video->sets.sps);
  if (auto r = run(io, c.Setup(*d, video->media)); !r) return fail(r.error());

  // The handler runs on the client's strand only; no lock needed until the end.
  uint64_t packets = 0, units = 0, bytes = 0, keyframes = 0, beforeKeyframe = 0, dtsErrors = 0;
  int64_t firstDts = 0, lastDts = 0;
  c.OnPacket([&](const media::rtsp::TimedPacket& p) {
    ++packets;
    (*dep)->Push(p.packet, p.pts, [&](media::AccessUnit& au) {
      auto t = dts.Extract(au, au.pts);
      if (!t) {
        ++(t.error().Is(media::ErrDtsNotStarted) ? beforeKeyframe : dtsErrors);
        return;
      }
      if (units++ == 0) firstDts = *t;
      lastDts = *t;
      bytes += au.ByteSize();
      if (media::IsRandomAccess(codec, au)) ++keyframes;
    });
  });
  if (auto r = run(io, c.Play()); !r) return fail(r.error());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  c.Close();
  auto w = run(io, c.Wait());
  io.Stop();
  std::printf(
      "{\"packets\":%llu,\"units\":%llu,\"keyframes\":%llu,\"bytes\":%llu,\"beforeKeyframe\":%llu,"
      "\"dtsErrors\":%llu,\"dropped\":%llu,"
      "\"seconds\":%.3f,\"end\":\"%s\"}\n",
      (unsigned long long)packets, (unsigned long long)units, (unsigned long long)keyframes, (unsigned long long)bytes,
      (unsigned long long)beforeKeyframe, (unsigned long long)dtsErrors, (unsigned long long)(*dep)->GetStats().dropped,
      double(lastDts - firstDts) / 90000.0, w ? "closed" : w.error().what());
  return 0;
}
