// Remuxing a recorded RTSP stream into fragmented MP4 files, the way the
// relay records: RTP over the RTSP connection, depacketising, decode times,
// one fragment per group of pictures, files cut at the first key frame two
// minutes (or --segment seconds) after their start. No fsync: ffmpeg, the
// peer it is measured against, does not sync either.
//
//   bench_fmp4_mux serve <clip.ts> <loops> <speed> <viewers>
//       plays the clip's H.264 video `loops` times in a row over RTSP at
//       `speed` times real time, once `viewers` are playing; prints
//       "listening on 127.0.0.1:<port>" on standard error; ends with the stream.
//   bench_fmp4_mux record <rtsp-url> <out-dir> <segment-seconds>
//       records until the stream ends; prints a JSON line of what it wrote.
//
// bench/fmp4_mux.py runs both against ffmpeg and prints the ratios.
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/tasks.hpp"
#include "media/dts.hpp"
#include "media/fmp4/writer.hpp"
#include "media/mpegts/demuxer.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/rtp/packetizer.hpp"
#include "media/rtsp/client.hpp"
#include "media/rtsp/server.hpp"

using namespace vistrel;
using namespace vistrel::media;
namespace asio = boost::asio;

namespace {

// Times here are 90 kHz ticks, on both the sending and the recording side. Serving loads the whole
// clip into memory first, so that sending only has to sleep, packetise and hand packets to the
// shared stream. Recording turns packets into access units, gives each a decode time and passes it
// to the Recorder, which holds one group of pictures until the next key frame shows how long its
// last picture lasted. The packet handler works on the I/O thread while the main thread blocks on
// futures, so the Recorder is finished only after that thread is stopped.
template <class T>
T await(core::IoThreads& io, asio::awaitable<T> a) {
  // get() blocks the caller and rethrows what the coroutine threw. Calling it from the only I/O
  // thread would deadlock, as nothing would be left to run the coroutine.
  return asio::co_spawn(io.Executor(), std::move(a), asio::use_future).get();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "fatal: %s\n", what.c_str());
  return 1;
}

// ---- serve ----

struct Unit {
  AccessUnit au;
  int64_t pts, dts;
  bool key;
};

int serve(const std::string& path, int loops, double speed, int viewers) {
  std::ifstream f(path, std::ios::binary);
  Bytes ts((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Unit> clip;
  ParameterSets sets;
  mpegts::Demuxer::Handlers h;
  h.video = [&](mpegts::VideoUnit& u) {
    // Each loop has to begin with a picture that decodes alone, so units before the first random
    // access point are dropped.
    if (clip.empty() && !u.randomAccess) return;
    sets.Update(u.codec, u.au);
    // Read before the move in the next statement, which empties u.au.
    int64_t pts = u.au.pts;
    clip.push_back({std::move(u.au), pts, u.dts, u.randomAccess});
  };
  mpegts::Demuxer d(h);
  d.Push(ts);
  d.Flush();
  ts = Bytes();
  // Two units are the minimum because the length below needs the gap between the last two decode
  // times.
  if (clip.size() < 2 || !sets.Complete(Codec::H264) || d.VideoCodec() != Codec::H264) {
    return fail("the clip needs H.264 video starting with a key frame");
  }
  int64_t t0 = clip.front().dts;
  // The last picture has no successor, so it is given the gap before it. Decode times 0, 3600 and
  // 7200 make a length of 7200 + 3600 = 10800, and the next loop starts one picture after the
  // last.
  int64_t length = clip.back().dts - t0 + (clip.back().dts - clip[clip.size() - 2].dts);

  sdp::Session desc;
  desc.media.push_back({"video", 0, "RTP/AVP", "", {rtp::H264Format(96, sets)}});
  auto stream = std::make_shared<rtsp::ServerStream>(std::move(desc));
  core::IoThreads io(1);
  std::atomic<int> playing{0};
  std::promise<void> allPlaying;
  rtsp::ServerOptions so;
  so.viewerQueueBytes = 256 * 1024 * 1024;  // nobody may lose anything here
  so.handlers.onDescribe = [stream](rtsp::ServerRequest) -> asio::awaitable<rtsp::ServerReply> {
    co_return rtsp::ServerReply{200, stream, {}};
  };
  so.handlers.onSetup = so.handlers.onDescribe;
  so.handlers.onPlay = [&](rtsp::ServerRequest) -> asio::awaitable<rtsp::ServerReply> {
    // Only the call that brings the count to exactly `viewers` sets the promise; setting it a
    // second time would throw.
    if (++playing == viewers) allPlaying.set_value();
    co_return rtsp::ServerReply{};
  };
  rtsp::Server server(io.Executor(), so);
  // Port 0 lets the system choose a free port, which is why the chosen one is printed.
  auto port = server.Listen("127.0.0.1", 0);
  if (!port) return fail(port.error().Text());
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", unsigned(*port));
  std::fflush(stderr);
  allPlaying.get_future().wait();

  auto pk = rtp::NewH264Packetizer(96, rtp::RandomU32(), 0);
  auto start = std::chrono::steady_clock::now();
  for (int loop = 0; loop < loops; ++loop) {
    for (const auto& u : clip) {
      int64_t t = loop * length + u.dts - t0;
      // Deadlines are counted from the fixed start, so a late wake-up does not add to later ones.
      // At speed 2, tick 90000 is due after 0.5 s.
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(int64_t(double(t) * 1e9 / 90000 / speed)));
      bool first = true;
      // A unit can become several packets; only the first packet of a key picture carries the
      // flag.
      pk->Packetize(u.au, uint32_t(loop * length + u.pts - t0), [&](ByteView p) {
        stream->WritePacket(0, p, u.key && first);
        first = false;
      });
    }
  }
  // Let the viewers drain their queues, then end the stream under them.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stream->Close();
  server.Close();
  server.Wait();
  io.Stop();
  return 0;
}

// ---- record ----

class Recorder {
 public:
  Recorder(std::string dir, int64_t segmentTicks) : dir_(std::move(dir)), segment_(segmentTicks) {}

  // Takes units in decode order. A key frame first writes out the group before it, then may change
  // files, and only then is queued itself, so each file and each fragment starts with a key frame.
  void Unit(Codec codec, const ParameterSets& sets, const AccessUnit& au, int64_t dts) {
    bool key = IsRandomAccess(codec, au);
    if (fd_ < 0 && !key) return;
    if (key) {
      if (fd_ >= 0) {
        // Flushing before the length check puts the finished group in the old file, and this key
        // frame's decode time gives its last picture an exact duration.
        flush(dts);
        if (dts - fileDts_ >= segment_) close();
      }
      // If the init segment can't be made, fd_ stays negative and units are skipped until a later
      // key frame tries again.
      if (fd_ < 0 && !open(codec, sets, au.pts, dts)) return;
    }
    Pending p;
    p.dts = dts;
    p.pts = au.pts;
    p.key = key;
    // Buffers of written samples are reused; clear() keeps their capacity, which saves allocations
    // once a few groups have passed.
    if (!spare_.empty()) {
      p.data = std::move(spare_.back());
      spare_.pop_back();
      p.data.clear();
    }
    AppendLengthPrefixed(au, p.data);
    // Counts sample data with its length prefixes, but not init segments or fragment headers.
    bytes_ += p.data.size();
    pending_.push_back(std::move(p));
    ++units_;
  }

  void Finish() {
    if (fd_ >= 0) {
      // No next key frame exists at the end, so -1 tells flush to estimate the last duration.
      flush(-1);
      close();
    }
  }

  std::string Summary(const std::string& end) const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"files\":%d,\"units\":%llu,\"keyframes\":%llu,\"bytes\":%llu,\"fragments\":%llu,\"end\":\"%s\"}",
                  files_, (unsigned long long)units_, (unsigned long long)keys_, (unsigned long long)bytes_,
                  (unsigned long long)fragments_, end.c_str());
    return buf;
  }

 private:
  struct Pending {
    Bytes data;
    int64_t dts = 0, pts = 0;
    bool key = false;
  };

  bool open(Codec codec, const ParameterSets& sets, int64_t pts, int64_t dts) {
    fmp4::Track t;
    t.codec = codec;
    t.sets = sets;
    auto init = fmp4::InitSegment(fmp4::RecordingBrands(), std::span(&t, 1));
    if (!init) return false;
    std::string path = dir_ + "/" + std::to_string(++files_) + ".mp4";
    // O_EXCL refuses to overwrite. Numbering starts at 1 in every run, so a directory that already
    // holds 1.mp4 ends the program here.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(1);
    }
    write(*init);
    // Fragment times are written relative to this, so every file's timeline starts at zero.
    fileDts_ = dts;
    seq_ = 0;
    lastDelta_ = 0;
    return true;
  }

  // A sample lasts until the next one's decode time, and the last until cutDts. Decode times 0,
  // 3600 and 7200 with a cut at 10800 give 3600 three times. Without a cut, the last sample
  // repeats the latest known duration, or takes 3600 ticks (40 ms) if the file has none yet.
  void flush(int64_t cutDts) {
    if (pending_.empty()) return;
    samples_.clear();
    for (size_t i = 0; i < pending_.size(); ++i) {
      const auto& p = pending_[i];
      int64_t dur = i + 1 < pending_.size() ? pending_[i + 1].dts - p.dts
                    : cutDts >= 0           ? cutDts - p.dts
                    : lastDelta_ > 0        ? lastDelta_
                                            : 3600;
      if (dur <= 0) dur = 1;
      if (i + 1 < pending_.size() || cutDts >= 0) lastDelta_ = dur;
      // The second value is the signed distance from decode to presentation time: dts 3600 and pts
      // 10800 give 7200.
      samples_.push_back({uint32_t(dur), int32_t(p.pts - p.dts), !p.key, p.data});
      keys_ += p.key;
    }
    fmp4::TrackRun run[] = {{1, uint64_t(pending_.front().dts - fileDts_), samples_}};
    out_.clear();
    fmp4::AppendFragmentHeader(++seq_, run, out_);
    // One gathered write: the header, then the samples where they are.
    iov_.clear();
    iov_.push_back({out_.data(), out_.size()});
    for (const auto& p : pending_) iov_.push_back({const_cast<uint8_t*>(p.data.data()), p.data.size()});
    writev();
    ++fragments_;
    // The buffers may be recycled only now, since iov_ pointed into them until the write was
    // complete.
    for (auto& p : pending_) spare_.push_back(std::move(p.data));
    pending_.clear();
  }

  void write(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "write: %s\n", std::strerror(errno));
        std::exit(1);
      }
      done += size_t(n);
    }
  }

  void writev() {
    size_t i = 0;
    while (i < iov_.size()) {
      // One call takes at most IOV_MAX entries, so a long group needs several.
      ssize_t n = ::writev(fd_, iov_.data() + i, int(std::min<size_t>(iov_.size() - i, IOV_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "write: %s\n", std::strerror(errno));
        std::exit(1);
      }
      // Skips the entries written in full, then trims the one cut short. With lengths 100, 50 and
      // 70 and 120 bytes written, the first is passed and the second resumes at offset 20 with 30
      // left.
      size_t left = size_t(n);
      while (i < iov_.size() && left >= iov_[i].iov_len) left -= iov_[i++].iov_len;
      if (left > 0) {
        iov_[i].iov_base = static_cast<uint8_t*>(iov_[i].iov_base) + left;
        iov_[i].iov_len -= left;
      }
    }
  }

  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  std::string dir_;
  int64_t segment_;
  // Negative means no file is open, which Unit and Finish test.
  int fd_ = -1;
  int files_ = 0;
  int64_t fileDts_ = 0, lastDelta_ = 0;
  uint32_t seq_ = 0;
  std::vector<Pending> pending_;
  std::vector<Bytes> spare_;
  std::vector<fmp4::Sample> samples_;
  Bytes out_;
  std::vector<iovec> iov_;
  uint64_t units_ = 0, keys_ = 0, bytes_ = 0, fragments_ = 0;
};

int record(const std::string& url, const std::string& dir, int segmentSeconds) {
  core::IoThreads io(1);
  rtsp::Client c(io.Executor());
  if (auto r = await(io, c.Start(core::Context::Background(), url)); !r) return fail(r.error().Text());
  auto d = await(io, c.Describe());
  if (!d) return fail(d.error().Text());
  auto video = sdp::ChooseVideo(d->session);
  if (!video) return fail("no H.264 or H.265 video");
  auto dep = rtp::NewVideoDepacketizer(video->format);
  if (!dep) return fail(dep.error().Text());
  Codec codec = video->codec;
  ParameterSets sets = video->sets;
  DtsExtractor dts(codec);
  if (!sets.sps.empty()) dts.SetSPS(sets.sps);
  if (auto r = await(io, c.Setup(*d, video->media)); !r) return fail(r.error().Text());
  Recorder rec(dir, int64_t(segmentSeconds) * 90000);
  uint64_t dtsErrors = 0;
  // The handler runs on the client's strand only.
  c.OnPacket([&](const rtsp::TimedPacket& p) {
    (*dep)->Push(p.packet, p.pts, [&](AccessUnit& au) {
      // Parameter sets sent inside the stream update those from the session description, so a new
      // file gets the current ones.
      sets.Update(codec, au);
      auto t = dts.Extract(au, au.pts);
      if (!t) {
        // Units that arrive before decode times can start are skipped without being counted as
        // errors.
        dtsErrors += !t.error().Is(ErrDtsNotStarted);
        return;
      }
      rec.Unit(codec, sets, au, *t);
    });
  });
  if (auto r = await(io, c.Play()); !r) return fail(r.error().Text());
  auto w = await(io, c.Wait());
  // The handler uses rec on the I/O thread, so that thread is stopped before Finish touches it
  // from here.
  io.Stop();
  rec.Finish();
  std::printf("%s\n", rec.Summary(w ? "closed" : w.error().Text()).c_str());
  std::fprintf(stderr, "dts errors: %llu, dropped: %llu\n", (unsigned long long)dtsErrors,
               (unsigned long long)(*dep)->GetStats().dropped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 6) return serve(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
  if (mode == "record" && argc == 5) return record(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: %s serve <clip.ts> <loops> <speed> <viewers>\n"
               "       %s record <rtsp-url> <out-dir> <segment-seconds>\n",
               argv[0], argv[0]);
  return 2;
}
