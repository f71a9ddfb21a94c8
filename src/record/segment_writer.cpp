/*
 * Turns a camera's packets or ready-made units into fragmented MP4 files that start and are cut at
 * keyframes. Units collect in pending_ until the next keyframe, wait in held_ for their audio, and
 * are flushed as one fragment. Stream state is guarded by mu_, while file work runs as jobs on
 * queue_ that use disk_, so slow storage does not block the stream. Jobs must be posted in the
 * order open, fragments, close. With masking, camera video goes to the feed and returns through
 * Video. The first failure marks the sink dead, and Finish closes what is left.
 */
#include "record/segment_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

#include "core/atomic_file.hpp"

namespace vistrel::record {

namespace fs = std::filesystem;
using media::AccessUnit;
using media::Bytes;
using media::ByteView;
using media::Codec;

namespace {

constexpr std::string_view kMaskUnavailablePrefix = "cannot mask the camera: ";
constexpr int64_t kNsPerSecond = 1'000'000'000;

// v × num / den without overflow on the way, saturated to int64.
int64_t scale(int64_t v, int64_t num, int64_t den) {
  // The product needs 128 bits: epoch milliseconds times 90000 and nanoseconds times a clock rate
  // can leave little or no room in 64. The division drops the fraction, so 3003 ticks of 90000
  // give 33 ms.
  __int128 r = __int128(v) * num / den;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(r);
}

// The same, rounded to the nearest: durations converted back from
// nanoseconds must not lose a tick a frame.
int64_t scaleRound(int64_t v, int64_t num, int64_t den) {
  __int128 p = __int128(v) * num;
  // Half the divisor is added away from zero before dividing. An AAC frame of 1024 samples at
  // 44100 Hz is 23219954 ns, which would come back as 1023 when truncated and comes back as 1024
  // here.
  __int128 r = (p >= 0 ? p + den / 2 : p - den / 2) / den;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(r);
}

uint32_t clampU32(int64_t v) {
  // The lower bound is 1, so no sample gets a duration of zero.
  return uint32_t(std::clamp<int64_t>(v, 1, std::numeric_limits<uint32_t>::max()));
}

int32_t clampI32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::string dirOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

std::string sibling(const std::string& path, const std::string& name) {
  return (fs::path(path).parent_path() / name).string();
}

const std::atomic<bool> kNeverCut{false};

// Audio kept while waiting for the first keyframe.
constexpr int64_t kAudioBeforeFileNs = 2 * kNsPerSecond;

}  // namespace

core::Error MaskUnavailable(const std::string& reason) {
  return core::Error::Wrapping(std::string(kMaskUnavailablePrefix) + reason, core::Error(ErrMaskUnavailable));
}

// Undoes MaskUnavailable by cutting the prefix off the text. Nothing means another kind of error;
// an empty string means the right kind, but with a text that does not start with the prefix.
std::optional<std::string> MaskUnavailableReason(const core::Error& e) {
  if (!e.Is(ErrMaskUnavailable)) return std::nullopt;
  const std::string& t = e.Text();
  if (t.starts_with(kMaskUnavailablePrefix)) return t.substr(kMaskUnavailablePrefix.size());
  return std::string();
}

std::shared_ptr<Sink> Sink::New(std::shared_ptr<SessionOwner> owner, WriterOptions opts) {
  // The sink has to live in a shared_ptr, because its queued jobs hold it through
  // shared_from_this.
  return std::shared_ptr<Sink>(new Sink(std::move(owner), std::move(opts)));
}

Sink::Sink(std::shared_ptr<SessionOwner> owner, WriterOptions opts)
    : owner_(std::move(owner)),
      opts_(std::move(opts)),
      log_(core::OrDefault(opts_.log)),
      queue_([this](std::exception_ptr e) {
        // An exception that escapes a job ends the recording like any other failure.
        fail(core::Error("record: a write job failed: " + core::ExceptionText(e)));
      }) {
  cut_ = &owner_->cut();
  if (!cut_) cut_ = &kNeverCut;
  // Zero or a negative length would cut at every keyframe, so it becomes 120 seconds.
  if (opts_.fileLength <= core::Duration::zero()) opts_.fileLength = std::chrono::seconds(120);
  fileLengthNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.fileLength).count();
}

int64_t Sink::now() const {
  if (opts_.nowMs) return opts_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class F>
void Sink::guarded(const char* hook, F&& f) {
  // Hooks are outside code: what they throw is logged and goes no further, so detection cannot
  // stop a recording.
  try {
    f();
  } catch (...) {
    log_->Error("recordings: a detection hook panicked",
                {{"camera", opts_.camera}, {"hook", hook}, {"panic", core::ExceptionText(std::current_exception())}});
  }
}

// ---- failing ----

void Sink::OnFail(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onFail_ = std::move(fn);
  // A failure from before the callback was set is reported at once. Here and in failLocked the
  // callback runs with mu_ held.
  if (err_ && onFail_) onFail_();
}

std::optional<core::Error> Sink::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Sink::failLocked(core::Error e) {
  dead_ = true;
  // The first error is kept and reported once; later ones are often only its consequences.
  if (err_) return;
  err_ = std::move(e);
  if (onFail_) onFail_();
}

void Sink::fail(core::Error e) {
  std::lock_guard lk(mu_);
  failLocked(std::move(e));
}

void Sink::failAfterQueueLocked(core::Error e) {
  dead_ = true;
  // New input is refused at once, but the error is set behind the jobs already queued, so the last
  // file is closed before anyone hears of it. An error from one of those jobs comes first and
  // wins.
  queue_.Post([self = shared_from_this(), e = std::move(e)] { self->fail(e); });
}

// ---- set-up ----

void Sink::AttachTap() {
  if (!opts_.detect.Tap) return;
  std::shared_ptr<VideoTap> tap;
  // The hook runs without the lock, and the tap becomes visible to the stream only after its
  // reset.
  guarded("Tap", [&] { tap = opts_.detect.Tap(opts_.camera); });
  if (!tap) return;
  guarded("Reset", [&] { tap->Reset(); });
  std::lock_guard lk(mu_);
  tap_ = std::move(tap);
}

core::Result<size_t> Sink::ChooseVideo(const media::sdp::Session& s) {
  auto v = media::sdp::ChooseVideo(s);
  if (!v) {
    return core::Fail(core::Error::Wrapping(
        std::string(ErrNoStream.Text()) + ": the camera has no H.264 or H.265 video", core::Error(ErrNoStream)));
  }
  auto dep = media::rtp::NewVideoDepacketizer(v->format);
  if (!dep) {
    return core::Fail(
        core::Error::Wrapping(std::string(ErrNoStream.Text()) + ": " + dep.error().Text(), core::Error(ErrNoStream)));
  }
  std::lock_guard lk(mu_);
  decode_ = std::move(*dep);
  codec_ = v->codec;
  vclock_ = 90000;
  sets_ = v->sets;
  extract_.emplace(codec_, vclock_);
  // The session description may already carry the SPS, so the extractor gets it before the first
  // packet.
  if (!sets_.sps.empty()) extract_->SetSPS(sets_.sps);
  return v->media;
}

// Must follow ChooseVideo, whose codec and extractor it moves to the source side. Without a feed
// it returns an error and leaves the sink as it was, so unmasked video is not recorded by this
// call in its place.
core::Result<> Sink::AttachMask() {
  if (!opts_.maskHooks.Attach) return core::Fail(MaskUnavailable("pack_failed"));
  MaskAttachment a = opts_.maskHooks.Attach(opts_.camera, shared_from_this());
  if (!a.feed) return core::Fail(MaskUnavailable(a.reason.empty() ? "pack_failed" : a.reason));
  std::lock_guard lk(mu_);
  mask_ = std::move(a.feed);
  // The camera's own video only goes to the masking process; the file
  // holds its H.264 output.
  srcCodec_ = codec_;
  srcExtract_ = std::move(extract_);
  codec_ = Codec::H264;
  vclock_ = 90000;
  // The camera's parameter sets do not describe the masked stream; its own are picked up from its
  // units.
  sets_ = {};
  extract_.emplace(Codec::H264, vclock_);
  return {};
}

std::optional<size_t> Sink::ChooseAudio(const media::sdp::Session& s) {
  if (!opts_.audio) return std::nullopt;
  std::optional<size_t> chosen;
  media::fmp4::Track track;
  int64_t clock = 0, frame = 0;
  std::unique_ptr<media::rtp::AudioDepacketizer> dep;

  if (auto i = s.FindMedia(Codec::MPEG4Audio)) {
    const media::sdp::Format* f = s.media[*i].Find(Codec::MPEG4Audio);
    const std::string* config = f->Param("config");
    if (config && !config->empty()) {
      // The first AAC media decides: when it cannot be used, no audio.
      auto p = media::sdp::ParseMPEG4AudioParams(*f);
      if (!p) return std::nullopt;
      auto d = media::rtp::NewMPEG4AudioDepacketizer(*p, f->clockRate);
      if (!d) return std::nullopt;
      dep = std::move(*d);
      clock = p->config.sampleRate > 0 ? p->config.sampleRate : f->clockRate;
      frame = p->config.frameLength > 0 ? p->config.frameLength : 1024;
      track.codec = Codec::MPEG4Audio;
      track.aac = p->config;
      chosen = *i;
    }
  }
  // Opus is tried only when no AAC media with a usable config parameter was found.
  if (!chosen) {
    auto i = s.FindMedia(Codec::Opus);
    if (!i) return std::nullopt;
    const media::sdp::Format* f = s.media[*i].Find(Codec::Opus);
    dep = media::rtp::NewOpusDepacketizer();
    clock = 48000;
    // 960 samples at 48 kHz are 20 ms, used until a real distance between two frames is known.
    frame = 960;
    track.codec = Codec::Opus;
    track.opus = media::sdp::ParseOpusParams(*f).config;
    chosen = *i;
  }
  if (clock <= 0) return std::nullopt;
  // The video track is 1; the runs built in flushLocked use the same two numbers.
  track.id = 2;
  track.timescale = uint32_t(clock);
  std::lock_guard lk(mu_);
  audio_ = true;
  atrack_ = std::move(track);
  aclock_ = clock;
  aDefault_ = frame;
  adecode_ = std::move(dep);
  return chosen;
}

// ---- packets ----

void Sink::VideoPacket(const media::rtp::Packet& pkt, int64_t pts) {
  std::unique_lock lk(mu_);
  if (dead_ || !decode_) return;
  decode_->Push(pkt, pts, [&](AccessUnit& au) {
    // One packet can complete several units, and an earlier one may have ended the recording.
    if (dead_) return;
    if (!mask_) {
      processLocked(au, au.pts, 0);
      return;
    }
    auto dts = srcExtract_->Extract(au, au.pts);
    if (!dts) return;
    auto feed = mask_;
    srcViews_.assign(au.begin(), au.end());
    // The lock is dropped while the feed works, since Video and Down take it too. The local copy
    // keeps the feed alive meanwhile, and the check at the top of the callback sees what changed.
    lk.unlock();
    feed->Feed(media::CodecName(srcCodec_), srcViews_, au.pts, *dts, std::chrono::system_clock::now());
    lk.lock();
  });
}

void Sink::AudioPacket(const media::rtp::Packet& pkt, int64_t pts, uint32_t clockRate) {
  std::lock_guard lk(mu_);
  if (dead_ || !adecode_ || clockRate == 0) return;
  adecode_->Push(pkt, pts,
                 [&](const media::rtp::AudioFrame& f) { audioLocked(f.data, scale(f.pts, kNsPerSecond, clockRate)); });
  // This frame may be the one that the held pictures were waiting for.
  releaseHeldLocked(false);
}

void Sink::Unit(AccessUnit& au, int64_t pts, int64_t wallMs) {
  std::lock_guard lk(mu_);
  if (dead_) return;
  processLocked(au, pts, wallMs);
}

void Sink::AudioFrame(ByteView frame, int64_t pts, uint32_t clockRate) {
  std::lock_guard lk(mu_);
  if (dead_ || !audio_ || clockRate == 0) return;
  audioLocked(frame, scale(pts, kNsPerSecond, clockRate));
  releaseHeldLocked(false);
}

void Sink::audioLocked(ByteView frame, int64_t ns) {
  // Raised even when the frame is dropped below, so a full buffer does not keep held pictures
  // waiting.
  aNewestNs_ = std::max(aNewestNs_, ns);
  if (!seg_ && !closing_) {
    // Waiting for the first keyframe: only the latest audio can belong to
    // the file it starts (cameras send audio early as well as late).
    size_t old = 0;
    while (old < audioWait_.size() && audioWait_[old].ns < ns - kAudioBeforeFileNs) ++old;
    // With a frame at 5 s, those before 3 s go.
    dropAudioLocked(old);
  }
  if (audioData_.size() + frame.size() > kMaxAudioWaitBytes) return;
  audioWait_.push_back({ns, audioData_.size(), frame.size()});
  audioData_.insert(audioData_.end(), frame.begin(), frame.end());
}

void Sink::dropAudioLocked(size_t n) {
  if (n == 0) return;
  if (n >= audioWait_.size()) {
    audioWait_.clear();
    audioData_.clear();
    return;
  }
  // Offsets count from the start of audioData_, so they shift with the bytes removed: after
  // dropping two frames of 100 bytes, the third moves from 200 to 0.
  size_t keepFrom = audioWait_[n].off;
  audioData_.erase(audioData_.begin(), audioData_.begin() + ptrdiff_t(keepFrom));
  audioWait_.erase(audioWait_.begin(), audioWait_.begin() + ptrdiff_t(n));
  for (auto& a : audioWait_) a.off -= keepFrom;
}

// ---- one access unit ----

void Sink::processLocked(AccessUnit& au, int64_t pts, int64_t wallMs) {
  if (cutSet()) return;
  // Audio that has not come a second after its keyframe is not waited for.
  if (held_ && pts - held_->cutPts >= vclock_) releaseHeldLocked(true);
  sets_.Update(codec_, au);
  size_t payload = 0;
  // Must match what AppendLengthPrefixed writes, 4 bytes of length before each unit: units of 10
  // and 500 bytes make 518. A wrong sum would misplace the sample inside the fragment.
  for (ByteView n : au) payload += n.empty() ? 0 : 4 + n.size();
  if (payload == 0) return;
  bool key = media::IsRandomAccess(codec_, au);
  // Every unit goes through the extractor, also while waiting for a
  // keyframe: parameter sets sent as a unit of their own must reach it.
  auto dts = extract_->Extract(au, pts);
  if (!dts) {
    // A unit without a picture loses nothing the tap has seen.
    if (!dts.error().Is(media::ErrDtsNoPicture)) resetTapLocked();
    return;
  }
  if (!seg_ && !key) return;  // waiting for a keyframe
  if (key) {
    // Runs before the keyframe is stored, so pending_ holds just the group that ends here and the
    // keyframe starts the next one.
    if (auto r = keyframeLocked(*dts, pts, wallMs); !r) {
      failLocked(r.error());
      return;
    }
    // No file was opened, either because a stop was requested or because the parameter sets are
    // incomplete: this unit is dropped.
    if (dead_ || !seg_) return;
  }
  // Without keyframes the group would grow without limit.
  if (pending_.data.size() > kMaxPendingBytes) {
    failLocked(ErrNoKeyframe);
    return;
  }
  // The offset is the buffer's size before the unit is appended, so this line has to come first.
  pending_.samples.push_back({*dts, pts, pending_.data.size(), payload, !key});
  media::AppendLengthPrefixed(au, pending_.data);
  if (tap_) {
    tapLive_ = true;
    views_.assign(au.begin(), au.end());
    // 45000 ticks after the file's first decode time at 90000 is the start plus 500 ms.
    int64_t wall = seg_->startMs + scale(pts - seg_->firstDTS, 1000, vclock_);
    guarded("AU", [&] { tap_->AU(media::CodecName(codec_), views_, pts, *dts, wall, key); });
  }
}

core::Result<> Sink::keyframeLocked(int64_t dts, int64_t pts, int64_t wallMs) {
  if (seg_) {
    // At most one group is held, so the previous one goes out now, with or without all its audio.
    releaseHeldLocked(true);
    if (dead_) return {};
    if (!pending_.samples.empty()) {
      size_t size = pending_.data.size();
      // This keyframe's times mark the end of the held group: the decode time sizes its last
      // picture, the presentation time limits its audio.
      held_ = Held{std::move(pending_), dts, pts};
      pending_ = Group{};
      pending_.data.reserve(size + size / 4);
    }
    int64_t elapsed = scale(dts - seg_->firstDTS, kNsPerSecond, vclock_);
    bool changed = sets_.sps != initSets_.sps || sets_.pps != initSets_.pps || sets_.vps != initSets_.vps;
    bool stop = owner_->stopRequested();
    // A file ends at the first keyframe at or past its length: with 120 s and a keyframe every 50
    // s, that is at 150 s. Changed parameter sets end it earlier, because the init part already
    // written describes the old ones.
    if (elapsed < fileLengthNs_ && !changed && !stop) {
      releaseHeldLocked(false);
      return {};
    }
    if (changed) resetTapLocked();
    closeSegmentLocked();
    if (stop) {
      // Forces out the last group, which also posts the close, so that the stop is reported after
      // it.
      releaseHeldLocked(true);
      failAfterQueueLocked(ErrStoppedAtBoundary);
      return {};
    }
  }
  auto r = openLocked(dts, pts, wallMs);
  // Comes after openLocked: if the old file is still closing, its close is posted first and the
  // stored open right behind it.
  releaseHeldLocked(false);
  return r;
}

core::Result<> Sink::openLocked(int64_t dts, int64_t pts, int64_t wallMs) {
  // No file and no error: the caller sees that seg_ is empty and waits for a later keyframe.
  if (!sets_.Complete(codec_)) return {};
  int64_t startMs = wallMs != 0 ? wallMs : now();
  // Two files of a session never share a name, even within a millisecond.
  if (startMs <= lastStartMs_) startMs = lastStartMs_ + 1;
  std::vector<media::fmp4::Track> tracks;
  media::fmp4::Track video;
  video.id = 1;
  video.timescale = uint32_t(vclock_);
  video.codec = codec_;
  video.sets = sets_;
  tracks.push_back(std::move(video));
  if (audio_) tracks.push_back(atrack_);
  auto init = media::fmp4::InitSegment(media::fmp4::RecordingBrands(), tracks);
  if (!init) return std::unexpected(init.error());
  std::string path = owner_->segmentPath(startMs);
  std::optional<Zones> zones;
  if (mask_ && !zones_.empty()) zones = zones_;
  segZones_ = zones ? *zones : Zones{};

  seg_ = Segment{startMs, dts, pts};
  lastStartMs_ = startMs;
  // Kept to notice at later keyframes that the init part no longer fits.
  initSets_ = sets_;
  std::function<void()> open = [self = shared_from_this(), path = std::move(path), startMs, init = std::move(*init),
                                zones = std::move(zones)]() mutable {
    self->diskOpen(std::move(path), startMs, std::move(init), std::move(zones));
  };
  if (closing_) {
    // The store knows one open file per camera: this one opens after the
    // last one has closed.
    openAfterClose_ = std::move(open);
  } else {
    queue_.Post(std::move(open));
  }
  return {};
}

void Sink::releaseHeldLocked(bool force) {
  if (!held_) return;
  // Audio has to reach the cut before the group can go, or its last frames would miss their
  // fragment. Force gives up that wait.
  if (!force && audio_ && aNewestNs_ < scale(held_->cutPts, kNsPerSecond, vclock_)) return;
  Held h = std::move(*held_);
  held_.reset();
  // A held group belongs to the file being closed if there is one, not to the one opened after it.
  Segment* file = closing_ ? &*closing_ : seg_ ? &*seg_ : nullptr;
  if (file) flushLocked(*file, h.group, h.cutDts, h.cutPts, false);
  if (closing_) {
    closing_.reset();
    postCloseLocked();
  }
}

// Turns a group into one fragment and queues it. Each picture lasts until the next decode time,
// and the last one until cutDts. With final set there is no next picture, so its length is
// estimated and the cut times are not used.
void Sink::flushLocked(Segment& file, Group& group, int64_t cutDts, int64_t cutPts, bool final) {
  auto& pending = group.samples;
  if (pending.empty()) return;
  if (cutSet()) {
    group = Group{};
    return;
  }
  vsamples_.clear();
  int64_t videoDur = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    const VideoSample& s = pending[i];
    bool last = i + 1 == pending.size();
    int64_t d;
    if (!last) {
      d = pending[i + 1].dts - s.dts;
    } else if (final) {
      // The last known distance is repeated; without one, 1/25 s is taken, which is 3600 ticks at
      // 90000.
      d = file.lastDelta > 0 ? file.lastDelta : vclock_ / 25;
    } else {
      d = cutDts - s.dts;
    }
    if (d <= 0) d = 1;
    // An estimate is not remembered as a measured distance.
    if (!(last && final)) file.lastDelta = d;
    uint32_t dur = clampU32(d);
    videoDur += dur;
    vsamples_.push_back({dur, clampI32(s.pts - s.dts), s.nonSync, ByteView(group.data.data() + s.off, s.len)});
  }
  // Decode times count from the epoch: a start of 2000 ms is 180000 ticks, and a group beginning
  // 90000 ticks into the file gets 270000.
  int64_t base = scale(file.startMs, vclock_, 1000) + (pending.front().dts - file.firstDTS);

  Fragment frag;
  frag.videoDur = videoDur;
  media::fmp4::TrackRun runs[2];
  runs[0].trackId = 1;
  runs[0].baseDecodeTime = uint64_t(std::max<int64_t>(base, 0));
  runs[0].samples = vsamples_;
  size_t nruns = 1;
  if (audio_) {
    uint64_t abase = 0;
    audioRunLocked(file, cutPts, final, frag.audio, abase);
    if (!asamples_.empty()) {
      runs[1].trackId = 2;
      runs[1].baseDecodeTime = abase;
      runs[1].samples = asamples_;
      nruns = 2;
    }
  }
  // Built while the sample views still point into the group, whose bytes move to the fragment only
  // afterwards.
  media::fmp4::AppendFragmentHeader(file.seq + 1, std::span(runs, nruns), frag.header);
  ++file.seq;
  frag.video = std::move(group.data);
  group = Group{};

  size_t bytes = frag.header.size() + frag.video.size() + frag.audio.size();
  // The disk is too far behind: recording ends here rather than letting memory grow.
  if (queue_.Queued() > kMaxPendingBytes) {
    failLocked(ErrDiskBehind);
    return;
  }
  queue_.Post([self = shared_from_this(), frag = std::move(frag)] { self->diskFragment(frag); }, bytes);
}

// Takes the waiting audio before the cut, or all of it when final, and lays it out as one run.
// Frames from before the file's first picture are skipped and dropped.
void Sink::audioRunLocked(Segment& file, int64_t cutPts, bool final, Bytes& out, uint64_t& base) {
  asamples_.clear();
  if (audioWait_.empty()) return;
  int64_t firstNs = scale(file.firstPTS, kNsPerSecond, vclock_);
  int64_t cutNs = scale(cutPts, kNsPerSecond, vclock_);
  size_t end = audioWait_.size();
  if (!final) {
    end = 0;
    while (end < audioWait_.size() && audioWait_[end].ns < cutNs) ++end;
  }
  size_t begin = 0;
  while (begin < end && audioWait_[begin].ns < firstNs) ++begin;

  if (begin < end) {
    size_t from = audioWait_[begin].off;
    size_t to = audioWait_[end - 1].off + audioWait_[end - 1].len;
    out.assign(audioData_.begin() + ptrdiff_t(from), audioData_.begin() + ptrdiff_t(to));
    int64_t sum = 0;
    for (size_t i = begin; i < end; ++i) {
      int64_t d;
      if (i + 1 < end) {
        d = scaleRound(audioWait_[i + 1].ns - audioWait_[i].ns, aclock_, kNsPerSecond);
      } else {
        // The last frame has no successor to measure against, so it repeats the previous duration.
        d = aLastDur_ > 0 ? aLastDur_ : aDefault_;
      }
      if (d <= 0) d = aDefault_;
      aLastDur_ = d;
      uint32_t dur = clampU32(d);
      sum += dur;
      asamples_.push_back({dur, 0, false, ByteView(out.data() + (audioWait_[i].off - from), audioWait_[i].len)});
    }
    if (!file.aNextSet) {
      // On the pictures' time line: the video track's time 0 is the first
      // decode time, so a picture and the sound taken with it play together.
      int64_t firstDtsNs = scale(file.firstDTS, kNsPerSecond, vclock_);
      // Placed by timestamp once per file; later runs continue from the summed durations, so they
      // join without gaps or overlaps. A start of 2000 ms at 48000 with sound 20 ms after the
      // first decode time gives 96000 + 960 = 96960.
      file.aNext = uint64_t(std::max<int64_t>(
          scale(file.startMs, aclock_, 1000) + scale(audioWait_[begin].ns - firstDtsNs, aclock_, kNsPerSecond), 0));
      file.aNextSet = true;
    }
    base = file.aNext;
    file.aNext += uint64_t(sum);
  }
  // What was taken leaves the queue, written or not.
  dropAudioLocked(end);
}

void Sink::closeSegmentLocked() {
  if (!seg_) return;
  // While a group is held its file cannot be closed yet: it waits in closing_ until
  // releaseHeldLocked has flushed the group.
  if (held_) {
    closing_ = std::move(seg_);
  } else {
    postCloseLocked();
  }
  // Needed after the move as well, since a moved-from optional still counts as filled.
  seg_.reset();
}

void Sink::postCloseLocked() {
  queue_.Post([self = shared_from_this()] { self->diskClose(); });
  if (openAfterClose_) {
    queue_.Post(std::move(openAfterClose_));
    // A moved-from function is in an unspecified state, so it is emptied to keep the open from
    // being posted twice.
    openAfterClose_ = nullptr;
  }
}

void Sink::resetTapLocked() {
  // Set only after the tap has been given a unit, so repeated resets are skipped and tap_ is known
  // to exist here.
  if (!tapLive_) return;
  tapLive_ = false;
  guarded("Reset", [&] { tap_->Reset(); });
}

// ---- session end ----

void Sink::Finish() {
  std::lock_guard lk(mu_);
  finishLocked();
}

void Sink::finishLocked() {
  // Stops new input only; flushing does not look at dead_, so the last group is still written.
  dead_ = true;
  // With the cut flag set, flushing discards what is held.
  releaseHeldLocked(true);
  if (seg_) {
    flushLocked(*seg_, pending_, 0, 0, true);
    closeSegmentLocked();
  }
  pending_ = Group{};
  // Posted last, so the owner hears it after the final close.
  queue_.Post([self = shared_from_this()] { self->owner_->setWriting(false); });
}

void Sink::ReleaseMask() {
  std::shared_ptr<MaskFeed> feed;
  {
    std::lock_guard lk(mu_);
    if (!mask_) return;
    // Masked units that arrive from now on are ignored. The release itself runs outside the lock.
    dead_ = true;
    feed = mask_;
  }
  feed->Release();
}

// ---- masking ----

void Sink::endMaskedLocked() {
  resetTapLocked();
  releaseHeldLocked(true);
  if (seg_) {
    flushLocked(*seg_, pending_, 0, 0, true);
    closeSegmentLocked();
  }
  pending_ = Group{};
  extract_.emplace(Codec::H264, vclock_);
}

void Sink::Down(const std::string& reason) {
  std::lock_guard lk(mu_);
  if (dead_ || !mask_) return;
  endMaskedLocked();
  // Only once the file is closed, and not when closing it failed.
  queue_.Post([self = shared_from_this(), reason] {
    // A failed close has already been reported through fail, and the state set below would hide
    // it.
    if (self->disk_.closeFailed) return;
    self->owner_->setWriting(false);
    if (!reason.empty()) {
      self->owner_->setState("paused", reason);
    } else {
      self->owner_->setState("reconnecting", "");
    }
  });
}

void Sink::Video(std::span<const ByteView> nalus, int64_t pts, int64_t wallMs, bool keyframe, const Zones& zones) {
  (void)keyframe;  // the unit itself says whether it is one
  std::lock_guard lk(mu_);
  if (dead_ || !mask_) return;
  // The zones file is written once, when the recording opens, so other zones need a new file. This
  // has to run before zones_ is replaced.
  if (seg_ && zones != segZones_) endMaskedLocked();
  zones_ = zones;
  AccessUnit au;
  for (ByteView n : nalus) {
    // A unit that cannot be held whole is dropped rather than recorded in part.
    if (!au.Append(n)) return;
  }
  au.pts = pts;
  processLocked(au, pts, wallMs);
}

// ---- disk jobs ----

void Sink::diskOpen(std::string path, int64_t startMs, Bytes init, std::optional<Zones> zones) {
  // Once the disk has failed, no further file is opened.
  if (disk_.broken) return;
  auto f = SegmentFile::Create(path, init);
  if (!f) {
    disk_.broken = true;
    fail(f.error());
    return;
  }
  if (zones) {
    // Written before the owner hears of the file; if it fails, the recording is removed too, so
    // none is left without its zones.
    if (auto r = WriteZonesFile(sibling(path, ZonesName(startMs)), *zones); !r) {
      (void)f->Remove();
      disk_.broken = true;
      fail(r.error());
      return;
    }
  }
  disk_.file = std::move(*f);
  disk_.startMs = startMs;
  disk_.initLen = int64_t(init.size());
  disk_.seq = 0;
  disk_.videoDur = 0;
  // The unit of Fragment::videoDur; it has to agree with vclock_.
  disk_.timeBase = uint32_t(90000);
  disk_.closeFailed = false;
  owner_->opened(OpenFile{startMs, path, disk_.initLen, disk_.initLen, 0, 0});
  owner_->setWriting(true);
  if (opts_.detect.SegmentOpened) {
    std::string day = dirOf(path);
    guarded("SegmentOpened", [&] { opts_.detect.SegmentOpened(opts_.camera, startMs, day); });
  }
}

void Sink::diskFragment(const Fragment& frag) {
  if (disk_.broken || !disk_.file) return;
  // Header, video, audio: the order of the runs in the header.
  ByteView parts[3] = {frag.header, frag.video, frag.audio};
  if (auto r = disk_.file->Append(parts); !r) {
    // Later fragments are skipped, but diskClose still runs and keeps those that were completed.
    disk_.broken = true;
    fail(r.error());
    return;
  }
  ++disk_.seq;
  // Counted only after the fragment is synced, so the reported length covers data that is in the
  // file.
  disk_.videoDur += frag.videoDur;
  owner_->grew(disk_.file->Size(), scale(disk_.videoDur, 1000, disk_.timeBase));
}

void Sink::diskClose() {
  // Nothing to do when the open failed. A broken disk is not checked, so complete fragments still
  // get their finished name.
  if (!disk_.file) return;
  SegmentFile file = std::move(*disk_.file);
  disk_.file.reset();
  int64_t startMs = disk_.startMs;
  auto segmentClosed = [&](int64_t durMs) {
    if (!opts_.detect.SegmentClosed) return;
    guarded("SegmentClosed", [&] { opts_.detect.SegmentClosed(opts_.camera, startMs, durMs); });
  };
  // A file without a fragment holds no pictures, so it is deleted together with its zones file,
  // and the hook hears a length of 0.
  if (disk_.seq == 0) {
    std::string zones = sibling(file.Path(), ZonesName(startMs));
    auto r = file.Remove();
    ::unlink(zones.c_str());
    owner_->abandoned();
    segmentClosed(0);
    if (!r) {
      disk_.closeFailed = true;
      fail(r.error());
    }
    return;
  }
  // 10800000 ticks at 90000 give 120000 ms, which becomes part of the finished name.
  int64_t durMs = scale(disk_.videoDur, 1000, disk_.timeBase);
  int64_t bytes = file.Size();
  std::string finished = sibling(file.Path(), FinishedName(startMs, durMs));
  auto r = file.Finish(finished);
  // Asks the path and not the result: when only the directory sync failed, the file already has
  // its new name and counts as closed. The error is still reported below.
  if (file.Path() == finished) {
    owner_->closedFile(startMs, durMs, bytes, finished);
    segmentClosed(durMs);
    owner_->evaluate();
  } else {
    owner_->abandoned();
    segmentClosed(0);
  }
  if (!r) {
    disk_.closeFailed = true;
    fail(r.error());
  }
}

}  // namespace vistrel::record
