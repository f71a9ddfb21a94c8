// Presentation times for the RTP packets of one session: each media's
// 32-bit timestamps unwrapped into its own clock ticks on a time line that
// all media of the session share. A media is anchored at its first packet
// (its arrival relative to the session's first packet); RTCP sender reports
// re-align it to the NTP clock they carry when they arrive.
//
// A camera's timestamps and reports may jump anywhere: a time is given only
// within kMaxTimeNs of the session's start (about 146 years), and a report
// that would place its media further is ignored, so that nothing computed
// from the times, here or by their users, overflows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vistrel::media::rtsp {

class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int64_t kMaxTimeNs = int64_t(1) << 62;
  // Faster RTP clocks make no sense (a 32-bit timestamp would wrap within
  // seconds); their media are not timed.
  static constexpr uint32_t kMaxClockRate = 1'000'000'000;

  // A media with its RTP clock rate (0: its packets cannot be timed).
  size_t AddMedia(uint32_t clockRate);
  // The presentation time of a packet in its media's ticks, or nothing.
  std::optional<int64_t> PTS(size_t media, uint32_t rtpTime, Clock::time_point arrival);
  // The first sender report of each media counts; later ones are ignored so
  // that times do not jump with the sender's clock adjustments. True when
  // the report was taken.
  bool SenderReport(size_t media, uint64_t ntpTime, uint32_t rtpTime, Clock::time_point arrival);

 private:
  struct Media {
    uint32_t clock = 0;
    bool anchored = false;
    uint32_t lastTs = 0;
    int64_t ext = 0;     // unwrapped timestamp of the last packet
    int64_t offset = 0;  // pts = ext + offset
    bool hasSR = false;
    int64_t srNtpNs = 0;
    uint32_t srRtp = 0;
  };
  // The offset that puts the media's report at its NTP time on the time
  // line whose 0 is NTP time ref; nothing past the limits. ext and lastTs:
  // the media's unwrapped and last timestamps.
  static std::optional<int64_t> alignedOffset(const Media& m, int64_t ext, uint32_t lastTs, int64_t ref);
  int64_t sinceStart(Clock::time_point arrival) const;

  std::vector<Media> media_;
  bool started_ = false;
  Clock::time_point start_;
  bool ntpRef_ = false;
  int64_t ntpRefNs_ = 0;  // NTP time (ns since 1900) of session time 0
};

}  // namespace vistrel::media::rtsp
