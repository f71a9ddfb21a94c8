// The segment writer's core: one camera's access units and audio frames
// in, fragmented MP4 files out. Each file starts on a keyframe and holds
// one fragment per group of pictures; a file is cut at the first keyframe
// past the file length or with new parameter sets. The file being written
// carries the name <start>.part.mp4 and is complete up to its last
// fragment; on close it moves to <start>_<dur>.mp4.
//
// Threading: the packet and masking callbacks may come from any thread;
// all state is guarded by one mutex. Disk work and the owner's file
// reports run in order on the session's WriteQueue, off the calling
// thread; a disk error ends the session through OnFail. Owner calls made
// under the mutex (segmentPath, stopRequested, cut) may take the owner's
// lock, never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"
#include "media/dts.hpp"
#include "media/fmp4/writer.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/sdp/sdp.hpp"
#include "record/hooks.hpp"
#include "record/layout.hpp"
#include "record/segment_file.hpp"
#include "record/write_queue.hpp"

namespace vistrel::record {

// Why a session ended (each wrapped or given as is).
inline const core::Sentinel ErrNoStream{"no stream to record"};
inline const core::Sentinel ErrStoppedAtBoundary{"stopped at a file boundary"};
inline const core::Sentinel ErrNoKeyframe{"no keyframe for too long"};
inline const core::Sentinel ErrCameraClosed{"the camera closed the stream"};
inline const core::Sentinel ErrMaskUnavailable{"cannot mask the camera"};
inline const core::Sentinel ErrDiskBehind{"the disk cannot keep up with the camera"};

// "cannot mask the camera: <reason>".
core::Error MaskUnavailable(const std::string& reason);
// The reason of a MaskUnavailable error, or nothing for any other error.
std::optional<std::string> MaskUnavailableReason(const core::Error& e);

// The video held for one group of pictures before it is written (48 MiB).
inline constexpr size_t kMaxPendingBytes = 50'331'648;
// Audio waiting for its fragment; a camera whose video stalls while its
// audio flows loses audio beyond this rather than memory.
inline constexpr size_t kMaxAudioWaitBytes = 8 * 1024 * 1024;

// The camera's side of a session: the recording manager with the camera's
// record. File reports come in order, from the session's write queue.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // Where a file starting at startMs goes (its open name).
  virtual std::string segmentPath(int64_t startMs) = 0;
  virtual void opened(const OpenFile& f) = 0;
  virtual void grew(int64_t bytes, int64_t durMs) = 0;
  virtual void closedFile(int64_t startMs, int64_t durMs, int64_t bytes, const std::string& path) = 0;
  virtual void abandoned() = 0;
  // true also means the camera's state is "recording".
  virtual void setWriting(bool writing) = 0;
  virtual void setState(const std::string& state, const std::string& reason) = 0;
  // The session should end at the next file boundary.
  virtual bool stopRequested() = 0;
  // Storage evaluation after a finished file.
  virtual void evaluate() = 0;
  // While set, nothing more is written and what is held is discarded.
  virtual const std::atomic<bool>& cut() = 0;
};

struct WriterOptions {
  std::string camera;
  core::Duration fileLength = std::chrono::seconds(120);
  bool audio = false;  // record the audio track too
  bool mask = false;   // record the masked picture
  DetectHooks detect;
  MaskHooks maskHooks;
  core::LoggerPtr log;
  // Wall clock in ms for file starts; the system clock when unset.
  std::function<int64_t()> nowMs;
};

class Sink : public MaskConsumer, public std::enable_shared_from_this<Sink> {
 public:
  static std::shared_ptr<Sink> New(std::shared_ptr<SessionOwner> owner, WriterOptions opts);

  // Session set-up, in this order.
  void AttachTap();
  // The video media to set up; "no stream to record" without H.264 or H.265.
  core::Result<size_t> ChooseVideo(const media::sdp::Session& s);
  // Only when the options ask for masking; a MaskUnavailable error.
  core::Result<> AttachMask();
  // The audio media to set up, when asked for and usable.
  std::optional<size_t> ChooseAudio(const media::sdp::Session& s);

  // Called for every timed RTP packet of the chosen media.
  void VideoPacket(const media::rtp::Packet& pkt, int64_t pts);
  void AudioPacket(const media::rtp::Packet& pkt, int64_t pts, uint32_t clockRate);

  // One video access unit of the camera (wallMs 0: take the time of arrival),
  // and one audio frame with its presentation time in clockRate ticks.
  void Unit(media::AccessUnit& au, int64_t pts, int64_t wallMs = 0);
  void AudioFrame(media::ByteView frame, int64_t pts, uint32_t clockRate);

  // MaskConsumer: the masking process's side.
  void Down(const std::string& reason) override;
  void Video(std::span<const media::ByteView> nalus, int64_t pts, int64_t wallMs, bool keyframe,
             const Zones& zones) override;

  // Session end: writes what is held (unless cut) and closes the file. The
  // disk work is done once Queue() has drained.
  void Finish();
  // Releases the mask feed, if any; the sink ignores everything afterwards.
  void ReleaseMask();

  // Called once, under the sink's lock, with the first error.
  void OnFail(std::function<void()> fn);
  std::optional<core::Error> Err() const;
  WriteQueue& Queue() { return queue_; }

 private:
  Sink(std::shared_ptr<SessionOwner> owner, WriterOptions opts);

  struct VideoSample {
    int64_t dts = 0, pts = 0;
    size_t off = 0, len = 0;  // in its group's data
    bool nonSync = false;
  };
  struct AudioSample {
    int64_t ns = 0;
    size_t off = 0, len = 0;  // in audioData_
  };
  // Pictures in decoding order with their bytes back to back.
  struct Group {
    std::vector<VideoSample> samples;
    media::Bytes data;
  };
  // A file as the packet side sees it.
  struct Segment {
    int64_t startMs = 0, firstDTS = 0, firstPTS = 0;
    int64_t lastDelta = 0;
    uint32_t seq = 0;  // fragments made
    uint64_t aNext = 0;
    bool aNextSet = false;
  };
  // A group of pictures that ended at a keyframe, waiting until the audio
  // up to that keyframe has come in: cameras send audio late, and a file
  // should end with the sound of its last pictures.
  struct Held {
    Group group;
    int64_t cutDts = 0, cutPts = 0;
  };
  // The file as the write queue holds it; touched by queued jobs only.
  struct DiskState {
    std::optional<SegmentFile> file;
    int64_t startMs = 0;
    int64_t initLen = 0;
    uint32_t seq = 0;
    int64_t videoDur = 0;  // ticks of timeBase
    uint32_t timeBase = 90000;
    bool broken = false;  // a write failed: nothing more is opened or written
    bool closeFailed = false;
  };
  struct Fragment {
    media::Bytes header, video, audio;
    int64_t videoDur = 0;
  };

  void failLocked(core::Error e);
  void fail(core::Error e);
  // Fails once the jobs queued so far have run, so that their errors win.
  void failAfterQueueLocked(core::Error e);
  bool cutSet() const { return cut_->load(std::memory_order_relaxed); }
  int64_t now() const;

  void processLocked(media::AccessUnit& au, int64_t pts, int64_t wallMs);
  void audioLocked(media::ByteView frame, int64_t ns);
  void dropAudioLocked(size_t n);
  core::Result<> keyframeLocked(int64_t dts, int64_t pts, int64_t wallMs);
  core::Result<> openLocked(int64_t dts, int64_t pts, int64_t wallMs);
  // Writes the held group once its audio is in (or at once with force).
  void releaseHeldLocked(bool force);
  // Makes a fragment of the group for the file (final: the last of the
  // file, its audio and durations taken as at the end).
  void flushLocked(Segment& file, Group& group, int64_t cutDts, int64_t cutPts, bool final);
  void audioRunLocked(Segment& file, int64_t cutPts, bool final, media::Bytes& out, uint64_t& base);
  // Closes the file whose last group is held: now, or once it is written.
  void closeSegmentLocked();
  void postCloseLocked();
  void finishLocked();
  void endMaskedLocked();
  void resetTapLocked();

  // Jobs on the write queue.
  void diskOpen(std::string path, int64_t startMs, media::Bytes init, std::optional<Zones> zones);
  void diskFragment(const Fragment& frag);
  void diskClose();

  template <class F>
  void guarded(const char* hook, F&& f);

  std::shared_ptr<SessionOwner> owner_;
  WriterOptions opts_;
  core::LoggerPtr log_;
  const std::atomic<bool>* cut_;
  int64_t fileLengthNs_;
  WriteQueue queue_;
  DiskState disk_;  // write queue only

  mutable std::mutex mu_;
  bool dead_ = false;
  std::optional<core::Error> err_;
  std::function<void()> onFail_;

  // video
  media::Codec codec_ = media::Codec::H264;
  int64_t vclock_ = 90000;
  std::unique_ptr<media::rtp::VideoDepacketizer> decode_;
  std::optional<media::DtsExtractor> extract_;
  media::ParameterSets sets_;  // the latest seen
  std::vector<media::ByteView> views_;

  // audio
  bool audio_ = false;
  media::fmp4::Track atrack_;
  int64_t aclock_ = 0, aDefault_ = 0, aLastDur_ = 0;
  int64_t aNewestNs_ = std::numeric_limits<int64_t>::min();
  std::unique_ptr<media::rtp::AudioDepacketizer> adecode_;
  std::vector<AudioSample> audioWait_;
  media::Bytes audioData_;

  // files: the one new pictures go to, and the one before it while its
  // last group waits for audio
  std::optional<Segment> seg_;
  std::optional<Segment> closing_;
  std::function<void()> openAfterClose_;  // the open of seg_ waits for the close
  std::optional<Held> held_;              // of closing_ when there is one, else of seg_
  Group pending_;
  media::ParameterSets initSets_;
  int64_t lastStartMs_ = 0;
  std::vector<media::fmp4::Sample> vsamples_, asamples_;

  // masking
  std::shared_ptr<MaskFeed> mask_;
  media::Codec srcCodec_ = media::Codec::H264;
  std::optional<media::DtsExtractor> srcExtract_;
  Zones zones_, segZones_;                 // segZones_: those of seg_
  std::vector<media::ByteView> srcViews_;  // the packet side only

  // detection
  std::shared_ptr<VideoTap> tap_;
  bool tapLive_ = false;
};

}  // namespace vistrel::record
