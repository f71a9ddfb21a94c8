// The cameras of the recording benchmark: one RTSP server of ours playing
// an MPEG-TS clip's H.264 video (B-frames and all) and AAC audio over RTP
// interleaved on TCP.
//
//   bench_rtsp_serve <clip.ts> <loops> <speed> <viewers> [drain-seconds]
//
// Every path plays the same stream, so each recorder may take a path of
// its own. Nothing is sent until `viewers` viewers play; then the clip
// runs `loops` times in a row on one continuing time line, at `speed`
// times real time, each video unit at its decode time and each audio frame
// at its presentation time. After the last packet the viewers get
// `drain-seconds` (5) to empty their queues before the stream ends under
// them. Viewer queues are large and writes may wait long: no viewer loses
// a packet, however far behind it falls.
//
// Prints "listening on 127.0.0.1:<port>" on standard error once listening,
// and a summary when done. Ends with the stream.
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tasks.hpp"
#include "media/codec.hpp"
#include "media/mpegts/demuxer.hpp"
#include "media/rtp/packetizer.hpp"
#include "media/rtsp/server.hpp"

using namespace vistrel;
using namespace vistrel::media;
namespace asio = boost::asio;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "fatal: bench_rtsp_serve: %s\n", what.c_str());
  return 1;
}

// The clip on one time line of 90 kHz ticks from the first key frame's
// decode time.
struct Clip {
  ParameterSets sets;
  struct Video {
    AccessUnit au;
    int64_t pts = 0, dts = 0;
    bool key = false;
  };
  std::vector<Video> video;
  std::optional<MPEG4AudioConfig> aac;
  struct Audio {
    Bytes frame;
    int64_t pts = 0;
  };
  std::vector<Audio> audio;
  int64_t duration = 0;  // of one loop
};

std::optional<Clip> demux(const Bytes& ts) {
  Clip c;
  std::vector<Clip::Audio> audio;
  // 33-bit times unwrapped, in case the clip crosses the wrap.
  int64_t last = -1, wraps = 0;
  auto unwrap = [&](int64_t t) {
    if (last >= 0 && t + (int64_t(1) << 32) < last) ++wraps;
    last = t;
    return t + wraps * (int64_t(1) << 33);
  };
  mpegts::Demuxer::Handlers h;
  h.video = [&](mpegts::VideoUnit& u) {
    if (u.codec != Codec::H264 || (c.video.empty() && !u.randomAccess)) return;
    c.sets.Update(u.codec, u.au);
    int64_t dts = unwrap(u.dts);
    int64_t pts = dts + ((u.au.pts - u.dts) & mpegts::kTimeMask);
    c.video.push_back({std::move(u.au), pts, dts, u.randomAccess});
  };
  h.audio = [&](const mpegts::AudioUnit& a) {
    if (!c.aac) c.aac = a.config;
    audio.push_back({Bytes(a.frame.begin(), a.frame.end()), a.pts});
  };
  mpegts::Demuxer d(h);
  d.Push(ts);
  d.Flush();
  if (c.video.size() < 2 || !c.sets.Complete(Codec::H264)) return std::nullopt;
  int64_t t0 = c.video.front().dts;
  for (auto& v : c.video) {
    v.pts -= t0;
    v.dts -= t0;
  }
  int64_t frame = c.video.back().dts - c.video[c.video.size() - 2].dts;
  c.duration = c.video.back().dts + std::max<int64_t>(frame, 1);
  for (auto& a : audio) {
    int64_t t = (a.pts - (t0 & mpegts::kTimeMask)) & mpegts::kTimeMask;
    if (t >= (int64_t(1) << 32)) continue;  // before the first key frame
    // Only frames that end within the loop: a gap at the seam, never an overlap.
    if (t + int64_t(c.aac->frameLength) * 90000 / c.aac->sampleRate > c.duration) continue;
    c.audio.push_back({std::move(a.frame), t});
  }
  if (c.audio.empty()) c.aac.reset();
  return c;
}

bool hasSets(const AccessUnit& au) {
  ParameterSets s;
  s.Update(Codec::H264, au);
  return s.Complete(Codec::H264);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s <clip.ts> <loops> <speed> <viewers> [drain-seconds]\n", argv[0]);
    return 2;
  }
  int loops = std::atoi(argv[2]), viewers = std::atoi(argv[4]);
  double speed = std::atof(argv[3]);
  double drain = argc == 6 ? std::atof(argv[5]) : 5;
  if (loops < 1 || viewers < 1 || !(speed > 0) || !(drain >= 0)) return fail("bad arguments");

  std::optional<Clip> clip;
  {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) return fail(std::string("cannot read ") + argv[1]);
    Bytes ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    clip = demux(ts);
  }
  if (!clip) return fail("the clip needs H.264 video starting with a key frame, with its parameter sets");

  sdp::Session desc;
  desc.name = "bench_rtsp_serve";
  desc.media.push_back({"video", 0, "RTP/AVP", "", {rtp::H264Format(96, clip->sets)}});
  if (clip->aac) desc.media.push_back({"audio", 0, "RTP/AVP", "", {rtp::MPEG4AudioFormat(97, *clip->aac)}});
  auto stream = std::make_shared<rtsp::ServerStream>(std::move(desc));

  core::IoThreads io(1);
  std::atomic<int> playing{0};
  rtsp::ServerOptions so;
  // Nobody may lose anything here, however slow.
  so.viewerQueueBytes = 512 * 1024 * 1024;
  so.writeTimeout = std::chrono::minutes(10);
  so.handlers.onDescribe = [stream](rtsp::ServerRequest) -> asio::awaitable<rtsp::ServerReply> {
    co_return rtsp::ServerReply{200, stream, {}};
  };
  so.handlers.onSetup = so.handlers.onDescribe;
  so.handlers.onPlay = [&playing](rtsp::ServerRequest) -> asio::awaitable<rtsp::ServerReply> {
    ++playing;
    co_return rtsp::ServerReply{};
  };
  rtsp::Server server(io.Executor(), so);
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) return fail(port.error().Text());
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", unsigned(*port));
  std::fflush(stderr);

  // A viewer is attached once its PLAY has been answered: wait for that, so
  // that every viewer begins at the first key frame.
  while (playing < viewers || int(stream->Viewers()) < viewers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // One schedule for a loop: video by decode time, audio by presentation time.
  struct Event {
    int64_t at;
    bool audio;
    size_t index;
  };
  std::vector<Event> events;
  for (size_t i = 0; i < clip->video.size(); ++i) events.push_back({clip->video[i].dts, false, i});
  for (size_t i = 0; i < clip->audio.size(); ++i) events.push_back({clip->audio[i].pts, true, i});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  auto video = rtp::NewH264Packetizer(96, rtp::RandomU32(), uint16_t(rtp::RandomU32()));
  rtp::MPEG4AudioPacketizer audio(97, rtp::RandomU32(), uint16_t(rtp::RandomU32()));
  uint32_t vbase = rtp::RandomU32(), abase = rtp::RandomU32();
  int64_t rate = clip->aac ? clip->aac->sampleRate : 1;
  uint64_t packets = 0, bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int64_t loop = 0; loop < loops; ++loop) {
    for (const auto& e : events) {
      int64_t t = loop * clip->duration + e.at;
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(double(t) * 1e9 / 90000 / speed)));
      if (e.audio) {
        const auto& a = clip->audio[e.index];
        int64_t ticks = (loop * clip->duration + a.pts) * rate / 90000;
        audio.Packetize(a.frame, uint32_t(abase + uint64_t(ticks)), [&](ByteView p) {
          stream->WritePacket(1, p, false);
          ++packets;
          bytes += p.size();
        });
        continue;
      }
      const auto& v = clip->video[e.index];
      uint32_t ts = uint32_t(vbase + uint64_t(loop * clip->duration + v.pts));
      bool first = true;
      auto send = [&](ByteView p) {
        stream->WritePacket(0, p, v.key && first);
        first = false;
        ++packets;
        bytes += p.size();
      };
      if (v.key && !hasSets(v.au)) {
        std::vector<ByteView> nalus = {clip->sets.sps, clip->sets.pps};
        for (ByteView n : v.au) nalus.push_back(n);
        video->Packetize(nalus, ts, send);
      } else {
        video->Packetize(v.au, ts, send);
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(int64_t(drain * 1e9)));
  size_t left = stream->Viewers();
  stream->Close();
  server.Close();
  server.Wait();
  io.Stop();
  double audioSecs =
      clip->aac ? double(loops) * double(clip->audio.size()) * clip->aac->frameLength / clip->aac->sampleRate : 0;
  std::fprintf(stderr,
               "served %.3f s of video and %.3f s of audio (%zu video units, %zu audio frames a loop) to %d viewers: "
               "%llu packets, %llu bytes each; %zu viewers still attached at the end\n",
               double(loops * clip->duration) / 90000, audioSecs, clip->video.size(), clip->audio.size(), viewers,
               (unsigned long long)packets, (unsigned long long)bytes, left);
  return 0;
}
