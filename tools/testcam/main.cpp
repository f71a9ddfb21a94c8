// vistrel-testcam: an RTSP camera for trying the relay and for tests. It
// loops a clip in real time through the media layer's RTSP server (RTP over
// TCP), with the clip's own timestamps (B-frames included) carried on
// across loops, optional AAC audio, optional Digest credentials and a
// limit on viewers.
//
// The clip is any file ffmpeg reads (re-muxed to MPEG-TS by ffmpeg without
// re-encoding) or, without --clip, a test picture ffmpeg encodes at start.
// Every path on the server plays the same stream. Once listening it prints
// "vistrel-testcam: listening on <host>:<port>" on standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "core/tasks.hpp"
#include "media/codec.hpp"
#include "media/mpegts/demuxer.hpp"
#include "media/rtp/packetizer.hpp"
#include "media/rtsp/server.hpp"

using namespace vistrel;
using namespace vistrel::media;
namespace asio = boost::asio;

// Turns a clip into an endless live stream. The clip's MPEG-TS bytes come from a file or from
// ffmpeg's output, are demuxed once into memory and are then replayed by a coroutine that
// packetizes each unit when it is due and writes it to one stream shared by all viewers. Server
// callbacks decide who may join and count sessions under a lock. The clip, options and gate are
// held by reference, so main keeps them alive until the server and player have finished.
extern char** environ;

namespace {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 8554;
  std::string clip;
  std::string codec = "h264";
  bool audio = false;
  std::string size = "640x360";
  int fps = 25, gop = 50, bframes = 0, seconds = 10, kbps = 1000;
  std::string user, password;
  int maxViewers = 8;
  std::string logLevel = "info";
};

const char* kUsage =
    "usage: vistrel-testcam [options]\n"
    "  --listen ADDR        address to listen on (127.0.0.1)\n"
    "  --port N             port, 0 for any free one (8554)\n"
    "  --clip FILE          loop this clip (any file ffmpeg reads; H.264 or H.265, AAC audio with --audio)\n"
    "  --codec h264|h265    codec of the generated test picture (h264)\n"
    "  --audio              send AAC audio too (a tone for the test picture)\n"
    "  --size WxH --fps N --gop N --bframes N --seconds N --kbps N   the generated test picture\n"
    "  --user U --password P   ask for these credentials (Digest)\n"
    "  --max-viewers N      refuse further viewers with 453 (8)\n"
    "  --log-level LEVEL    debug, info, warn or error (info)\n";

// Goes through the arguments once; each option that takes a value consumes the next argument. A
// missing or unacceptable value and an unknown option both end in the same message and a false
// return.
bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own index, so the value is not read again as an option; gives null when
    // the option came last.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    auto number = [&](int& dst) {
      const char* v = value();
      if (!v) return false;
      char* end = nullptr;
      long n = std::strtol(v, &end, 10);
      // The whole word must be a number from 0 to 1,000,000, so "25x" is refused; the upper limit
      // also keeps the cast to int exact.
      if (*end || n < 0 || n > 1'000'000) return false;
      dst = int(n);
      return true;
    };
    auto text = [&](std::string& dst) {
      const char* v = value();
      if (!v) return false;
      dst = v;
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--listen") {
      ok = text(o.listen);
    } else if (a == "--port") {
      // Zero is allowed and asks for any free port; the upper limit lets main narrow the value to
      // 16 bits without loss.
      ok = number(o.port) && o.port <= 65535;
    } else if (a == "--clip") {
      ok = text(o.clip);
    } else if (a == "--codec") {
      // Checked here because loadTS takes everything that is not h264 as H.265.
      ok = text(o.codec) && (o.codec == "h264" || o.codec == "h265");
    } else if (a == "--audio") {
      o.audio = true;
    } else if (a == "--size") {
      ok = text(o.size) && o.size.find('x') != std::string::npos;
    } else if (a == "--fps") {
      ok = number(o.fps) && o.fps > 0;
    } else if (a == "--gop") {
      ok = number(o.gop) && o.gop > 0;
    } else if (a == "--bframes") {
      ok = number(o.bframes);
    } else if (a == "--seconds") {
      ok = number(o.seconds) && o.seconds > 0;
    } else if (a == "--kbps") {
      ok = number(o.kbps) && o.kbps > 0;
    } else if (a == "--user") {
      ok = text(o.user);
    } else if (a == "--password") {
      ok = text(o.password);
    } else if (a == "--max-viewers") {
      ok = number(o.maxViewers) && o.maxViewers > 0;
    } else if (a == "--log-level") {
      ok = text(o.logLevel);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "vistrel-testcam: bad argument %s\n%s", a.c_str(), kUsage);
      return false;
    }
  }
  return true;
}

// Runs a program and gives what it writes on standard output; its standard
// error goes to ours.
core::Result<Bytes> capture(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy made on descriptor 1 below
  // survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::Fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The child reads from /dev/null, so it cannot take input from the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno, hence
  // strerror(rc) below.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return core::Fail("cannot run " + args[0] + ": " + std::strerror(rc));
  }
  Bytes out;
  uint8_t buf[65536];
  // End of file arrives only when every write end is closed, which is why ours was closed before
  // this loop. Reading to the end before waiting also matters: a child blocked on a full pipe
  // would never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or ending with a non-zero status makes the whole capture fail, even
  // if it had already written some output.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return core::Fail(args[0] + " failed");
  return out;
}

// Gives the clip as MPEG-TS bytes. A name ending in .ts is read as it is, without ffmpeg; anything
// else is either re-muxed or, with no clip named, generated.
core::Result<Bytes> loadTS(const Options& o) {
  if (o.clip.ends_with(".ts")) {
    std::ifstream f(o.clip, std::ios::binary);
    if (!f) return core::Fail("cannot read " + o.clip);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
  if (!o.clip.empty()) {
    a.insert(a.end(), {"-i", o.clip, "-map", "0:v:0"});
    // The question mark makes the audio track optional, so a silent clip still loads and main only
    // warns.
    if (o.audio) a.insert(a.end(), {"-map", "0:a:0?"});
    a.insert(a.end(), {"-c", "copy"});
  } else {
    std::string src = "testsrc2=size=" + o.size + ":rate=" + std::to_string(o.fps);
    a.insert(a.end(), {"-f", "lavfi", "-i", src});
    if (o.audio) a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
    a.insert(a.end(), {"-t", std::to_string(o.seconds), "-pix_fmt", "yuv420p", "-b:v", std::to_string(o.kbps) + "k"});
    if (o.codec == "h264") {
      a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", std::to_string(o.gop), "-bf",
                         std::to_string(o.bframes)});
    } else {
      a.insert(a.end(), {"-c:v", "libx265", "-preset", "veryfast", "-x265-params",
                         "log-level=error:keyint=" + std::to_string(o.gop) + ":bframes=" + std::to_string(o.bframes)});
    }
    if (o.audio) a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k", "-ac", "2"});
  }
  // The lone dash sends the result to standard output, where capture collects it.
  a.insert(a.end(), {"-f", "mpegts", "-"});
  return capture(a);
}

// The clip as the camera sends it, times in 90 kHz ticks from the first
// key frame's decode time.
struct Clip {
  Codec codec = Codec::H264;
  ParameterSets sets;
  struct Video {
    AccessUnit au;
    // The two differ when B-frames are present: units are sent by dts, while the RTP timestamp
    // carries pts.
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

// Collects the units through the demuxer's callbacks, then shifts all times so that the first key
// frame decodes at 0. Audio is kept aside at first, because it can be placed only once that start
// and the loop's length are known.
core::Result<Clip> demux(const Bytes& ts, bool withAudio) {
  Clip c;
  std::vector<Clip::Audio> audio;
  // 33-bit times unwrapped, in case the clip crosses the wrap.
  int64_t last = -1, wraps = 0;
  auto unwrap = [&](int64_t t) {
    // A drop of more than half the 33-bit range is a wrap, not a reordering. After 8589934000 a
    // time of 500 counts as 500 + 8589934592.
    if (last >= 0 && t + (int64_t(1) << 32) < last) ++wraps;
    last = t;
    return t + wraps * (int64_t(1) << 33);
  };
  mpegts::Demuxer::Handlers h;
  h.video = [&](mpegts::VideoUnit& u) {
    // Units before the first key frame cannot be decoded on their own, and every loop has to start
    // cleanly.
    if (c.video.empty() && !u.randomAccess) return;
    c.codec = u.codec;
    c.sets.Update(u.codec, u.au);
    int64_t dts = unwrap(u.dts);
    // Only dts is unwrapped; pts is added as a masked difference, which stays right when pts has
    // wrapped and dts has not.
    int64_t pts = dts + ((u.au.pts - u.dts) & mpegts::kTimeMask);
    c.video.push_back({std::move(u.au), pts, dts, u.randomAccess});
  };
  h.audio = [&](const mpegts::AudioUnit& a) {
    if (!withAudio) return;
    if (!c.aac) c.aac = a.config;
    audio.push_back({Bytes(a.frame.begin(), a.frame.end()), a.pts});
  };
  mpegts::Demuxer d(h);
  d.Push(ts);
  d.Flush();
  // Two units are the minimum, since the length of the last frame is taken from the gap between
  // the last two.
  if (c.video.size() < 2) return core::Fail("the clip has no H.264 or H.265 video starting with a key frame");
  if (!c.sets.Complete(c.codec)) return core::Fail("the clip carries no parameter sets");
  int64_t t0 = c.video.front().dts;
  for (auto& v : c.video) {
    v.pts -= t0;
    v.dts -= t0;
  }
  // The last frame is given the length of the one before it. At 25 frames a second that is 3600
  // ticks, so 250 frames make a loop of 900000 ticks, or 10 s.
  int64_t frame = c.video.back().dts - c.video[c.video.size() - 2].dts;
  c.duration = c.video.back().dts + std::max<int64_t>(frame, 1);
  for (auto& a : audio) {
    // Audio times are not unwrapped; the masked difference gives the offset from the first key
    // frame. A frame from just before it comes out near the top of the range, which the next line
    // drops.
    int64_t t = ((a.pts - (t0 & mpegts::kTimeMask)) & mpegts::kTimeMask);
    if (t >= (int64_t(1) << 32)) continue;  // before the first key frame
    // Only frames that end within the loop: a gap at the seam rather than an overlap.
    if (t + int64_t(c.aac->frameLength) * 90000 / c.aac->sampleRate > c.duration) continue;
    c.audio.push_back({std::move(a.frame), t});
  }
  // With no frame left there must be no audio configuration either, or main would announce a track
  // that never sends.
  if (c.audio.empty()) c.aac.reset();
  return c;
}

// Sends the clip in a loop, each unit at its decode time.
class Player {
 public:
  // The timer runs on a strand, which Stop relies on. Sequence numbers, SSRCs and both timestamp
  // bases start at random values, as RTP advises.
  Player(asio::any_io_executor ex, const Clip& clip, std::shared_ptr<rtsp::ServerStream> stream)
      : clip_(clip),
        stream_(std::move(stream)),
        timer_(asio::make_strand(ex)),
        video_(clip.codec == Codec::H264 ? rtp::NewH264Packetizer(96, rtp::RandomU32(), uint16_t(rtp::RandomU32()))
                                         : rtp::NewH265Packetizer(96, rtp::RandomU32(), uint16_t(rtp::RandomU32()))),
        audio_(97, rtp::RandomU32(), uint16_t(rtp::RandomU32())),
        vbase_(rtp::RandomU32()),
        abase_(rtp::RandomU32()) {
    // One schedule for a loop: video by decode time, audio by presentation time.
    for (size_t i = 0; i < clip_.video.size(); ++i) events_.push_back({clip_.video[i].dts, false, i});
    for (size_t i = 0; i < clip_.audio.size(); ++i) events_.push_back({clip_.audio[i].pts, true, i});
    // Being stable, the sort keeps video ahead of audio due at the same tick, and keeps units with
    // equal times in clip order.
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  }

  // Walks the sorted schedule again and again until the flag is set. Times are worked out from the
  // loop number and a fixed start, not by adding up waits, so small timer delays do not
  // accumulate.
  asio::awaitable<void> Run(std::shared_ptr<std::atomic<bool>> stop) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // Zero is harmless here: without a configuration the clip has no audio events, so the rate is
    // never used.
    int64_t rate = clip_.aac ? clip_.aac->sampleRate : 0;
    for (int64_t loop = 0; !*stop; ++loop) {
      for (const auto& e : events_) {
        if (*stop) co_return;
        int64_t t = loop * clip_.duration + e.at;
        auto due = start + std::chrono::nanoseconds(t * 1'000'000'000 / 90000);
        auto now = Clock::now();
        // Moving the start by the whole delay shifts all later units as well; otherwise everything
        // missed would be sent in one burst. RTP timestamps do not depend on the start and carry
        // on unbroken.
        if (now - due > std::chrono::seconds(1)) {
          // Fell far behind (a suspended process): carry on from now.
          start += now - due;
          due = now;
        }
        timer_.expires_at(due);
        // As a tuple, a cancelled wait returns an error code instead of throwing. The code is not
        // looked at: the current unit still goes out and the flag is checked before the next.
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (e.audio) {
          const auto& a = clip_.audio[e.index];
          // Converts 90 kHz ticks to the audio's sample clock: at 48000 Hz, 1920 ticks become
          // 1024. Converting the total each time keeps rounding errors from adding up over the
          // loops.
          int64_t ticks = (loop * clip_.duration + a.pts) * rate / 90000;
          audio_.Packetize(a.frame, uint32_t(abase_ + uint64_t(ticks)),
                           [&](ByteView p) { stream_->WritePacket(1, p, false); });
          continue;
        }
        const auto& v = clip_.video[e.index];
        // The cast wraps the timestamp modulo 2^32, as RTP expects of a long-running stream.
        uint32_t ts = uint32_t(vbase_ + uint64_t(loop * clip_.duration + v.pts));
        bool first = true;
        auto send = [&](ByteView p) {
          // Only the first packet of a key frame carries the flag, so a frame split over many
          // packets is marked once.
          stream_->WritePacket(0, p, v.key && first);
          first = false;
        };
        if (v.key && !hasSets(v.au)) {
          // Late joiners start here: give them the parameter sets in band.
          std::vector<ByteView> nalus;
          // Only H.265 has a VPS; for H.264 it is empty and must not go out as an empty NAL unit.
          if (!clip_.sets.vps.empty()) nalus.push_back(clip_.sets.vps);
          nalus.push_back(clip_.sets.sps);
          nalus.push_back(clip_.sets.pps);
          for (ByteView n : v.au) nalus.push_back(n);
          video_->Packetize(nalus, ts, send);
        } else {
          video_->Packetize(v.au, ts, send);
        }
      }
    }
  }

  void Stop() {
    // A timer must not be touched from two threads at once, so the cancel is posted to its strand.
    // The stop flag has to be set first: Run would otherwise take the cancelled wait for a
    // finished one and go on.
    asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
  }

 private:
  bool hasSets(const AccessUnit& au) const {
    // Starts from an empty set, so the answer depends on this unit alone and not on what earlier
    // units carried.
    ParameterSets s;
    s.Update(clip_.codec, au);
    return s.Complete(clip_.codec);
  }

  struct Event {
    int64_t at;
    bool audio;
    size_t index;
  };
  // Not a copy: the clip must outlive the player.
  const Clip& clip_;
  std::shared_ptr<rtsp::ServerStream> stream_;
  asio::steady_timer timer_;
  std::unique_ptr<rtp::VideoPacketizer> video_;
  rtp::MPEG4AudioPacketizer audio_;
  uint32_t vbase_, abase_;
  std::vector<Event> events_;
};

// Who may watch: credentials and the viewer limit.
class Gate {
 public:
  Gate(const Options& o, std::shared_ptr<rtsp::ServerStream> s) : o_(o), stream_(std::move(s)) {}

  rtsp::ServerReply Describe(const rtsp::ServerRequest& r) {
    if (!allowed(r)) return {401, nullptr, {}};
    std::lock_guard lk(mu_);
    // An early refusal that reserves nothing; the count that binds is made in Setup, since others
    // may join in between.
    if (int(sessions_.size()) >= o_.maxViewers) return {453, nullptr, {}};
    return {200, stream_, {}};
  }
  rtsp::ServerReply Setup(const rtsp::ServerRequest& r) {
    if (!allowed(r)) return {401, nullptr, {}};
    std::lock_guard lk(mu_);
    // A viewer of both video and audio sends SETUP twice in one session. Only the first is checked
    // and counted, so the last viewer admitted can still add the second track.
    if (r.newSession) {
      if (int(sessions_.size()) >= o_.maxViewers) return {453, nullptr, {}};
      // The check and the insert share one lock, so two viewers arriving together on the two io
      // threads cannot both take the last place.
      sessions_.insert(r.session);
    }
    return {200, stream_, {}};
  }
  void Closed(const rtsp::SessionInfo& s) {
    std::lock_guard lk(mu_);
    // Erasing an id that was never admitted does nothing, so refused sessions need no special
    // case.
    sessions_.erase(s.id);
  }

 private:
  bool allowed(const rtsp::ServerRequest& r) const {
    // Credentials are asked for as soon as either the user or the password is set.
    return o_.user.empty() && o_.password.empty() ? true : r.Authenticated(o_.user, o_.password);
  }
  const Options& o_;
  std::shared_ptr<rtsp::ServerStream> stream_;
  std::mutex mu_;
  std::set<std::string> sessions_;
};

}  // namespace

// Everything that can fail, meaning arguments, loading, demuxing and listening, comes before the
// player starts. Exit status 2 means bad arguments and 1 a failed start.
int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) return 2;
  auto log = std::make_shared<core::Logger>(core::ParseLevel(o.logLevel));
  core::Logger::SetDefault(log);

  auto ts = loadTS(o);
  if (!ts) {
    std::fprintf(stderr, "fatal: vistrel-testcam: %s\n", ts.error().what());
    return 1;
  }
  auto clip = demux(*ts, o.audio);
  if (!clip) {
    std::fprintf(stderr, "fatal: vistrel-testcam: %s\n", clip.error().what());
    return 1;
  }
  // The raw stream is not needed once the clip exists, and a long clip would otherwise sit in
  // memory twice.
  ts->clear();
  ts->shrink_to_fit();
  if (o.audio && !clip->aac) log->Warn("testcam: the clip has no AAC audio; sending video only");

  sdp::Session desc;
  desc.name = "vistrel-testcam";
  desc.media.push_back(
      {"video",
       0,
       "RTP/AVP",
       "",
       {clip->codec == Codec::H264 ? rtp::H264Format(96, clip->sets) : rtp::H265Format(96, clip->sets)}});
  // The order of the media entries gives the track numbers Player writes to, 0 for video and 1 for
  // audio, and payload types 96 and 97 must match its packetizers.
  if (clip->aac) desc.media.push_back({"audio", 0, "RTP/AVP", "", {rtp::MPEG4AudioFormat(97, *clip->aac)}});
  auto stream = std::make_shared<rtsp::ServerStream>(std::move(desc));

  core::IoThreads io(2);
  Gate gate(o, stream);
  rtsp::ServerOptions so;
  so.log = log;
  so.realm = "vistrel-testcam";
  // The handlers hold the gate by reference; it is declared before the server and so is destroyed
  // after it.
  so.handlers.onDescribe = [&gate](rtsp::ServerRequest r) -> asio::awaitable<rtsp::ServerReply> {
    co_return gate.Describe(r);
  };
  so.handlers.onSetup = [&gate](rtsp::ServerRequest r) -> asio::awaitable<rtsp::ServerReply> {
    co_return gate.Setup(r);
  };
  so.handlers.onSessionClose = [&gate, log](const rtsp::SessionInfo& s) {
    gate.Closed(s);
    log->Info("testcam: viewer left", {{"remote", s.remote}});
  };
  rtsp::Server server(io.Executor(), so);
  auto port = server.Listen(o.listen, uint16_t(o.port));
  if (!port) {
    std::fprintf(stderr, "fatal: vistrel-testcam: %s\n", port.error().what());
    return 1;
  }

  Player player(io.Executor(), *clip, stream);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  core::TaskGroup tasks(log);
  tasks.Spawn(io.Executor(), player.Run(stop), "testcam player");

  std::promise<int> signaled;
  asio::signal_set signals(io.Io(), SIGINT, SIGTERM);
  // The wait is armed once, so the promise is set at most once; an error such as a cancelled wait
  // leaves it alone.
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (!ec) signaled.set_value(sig);
  });

  log->Info("testcam: playing", {{"codec", std::string(CodecName(clip->codec))},
                                 {"audio", bool(clip->aac)},
                                 {"seconds", double(clip->duration) / 90000},
                                 {"credentials", !o.user.empty() || !o.password.empty()}});
  // Printed only after Listen has succeeded and with the port really bound, so a script that
  // passed port 0 can read it from here.
  std::fprintf(stderr, "vistrel-testcam: listening on %s\n", core::JoinHostPort(o.listen, *port).c_str());
  std::fflush(stderr);

  signaled.get_future().wait();
  *stop = true;
  // The flag is set before the wait is cancelled, so the player ends soon instead of sleeping on.
  // The stream is closed only after the server and the player are done with it, and the io threads
  // stop last because both need them to finish.
  player.Stop();
  server.Close();
  server.Wait();
  tasks.Wait();
  stream->Close();
  io.Stop();
  return 0;
}
