// Presentation times for the RTP packets of one session: each media's
// 32-bit timestamps unwrapped into its own clock ticks on a time line that
// all media of the session share.
//
// A media starts at its first timed packet and from then on never jumps:
// its times follow its timestamps. It is placed by the RTCP sender report
// that came before that packet when there is one (on the NTP clock the
// reports carry, so media keep the distances their capture times had), else
// by its arrival relative to the session's first packet. The first report of
// the session fixes where NTP time lies on the time line without moving a
// media that has started. Reports for a started media only correct slow
// drift between its RTP clock and the NTP clock: what they ask is measured
// from where the media stood at its first report, a change beyond
// kMaxDriftPpm of the time between reports (plus kDriftSlackNs) is taken as
// the sender setting its clock and only moves that reference, and a
// correction is applied a little with each packet (at most 1/kSlewDivisor of
// its advance), so that times keep rising with the timestamps.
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
  // What sender reports of a started media may correct.
  static constexpr int64_t kMaxDriftPpm = 1000;
  static constexpr int64_t kDriftSlackNs = 20'000'000;
  static constexpr int64_t kSlewDivisor = 256;

  // A media with its RTP clock rate (0: its packets cannot be timed).
  size_t AddMedia(uint32_t clockRate);
  // The presentation time of a packet in its media's ticks, or nothing.
  std::optional<int64_t> PTS(size_t media, uint32_t rtpTime, Clock::time_point arrival);
  // True when the report was taken: it will place a media that has not
  // started (the latest report before its first packet counts), fixes the
  // NTP reference, is a started media's first (the reference for its
  // drift), or corrects its drift.
  bool SenderReport(size_t media, uint64_t ntpTime, uint32_t rtpTime, Clock::time_point arrival);

 private:
  struct Media {
    uint32_t clock = 0;
    bool anchored = false;
    uint32_t lastTs = 0;
    int64_t ext = 0;     // unwrapped timestamp of the last packet
    int64_t offset = 0;  // pts = ext + offset
    int64_t slew = 0;    // drift correction still to be added to offset
    // The report that places the media at its first packet.
    bool hasSR = false;
    int64_t srNtpNs = 0;
    uint32_t srRtp = 0;
    // Started media: where the reports put it when the first came, in ticks
    // ahead of where it stands, and when the last came.
    bool drift = false;
    int64_t driftBase = 0;
    Clock::time_point lastSR;
  };
  // The offset that puts the media's report at its NTP time on the time
  // line whose 0 is NTP time ref; nothing past the limits. ext and lastTs:
  // the media's unwrapped and last timestamps.
  static std::optional<int64_t> alignedOffset(const Media& m, int64_t ext, uint32_t lastTs, int64_t ref);
  bool correctDrift(Media& m, int64_t ntpNs, uint32_t rtpTime, Clock::time_point arrival);
  int64_t sinceStart(Clock::time_point arrival) const;

  std::vector<Media> media_;
  bool started_ = false;
  Clock::time_point start_;
  bool ntpRef_ = false;
  int64_t ntpRefNs_ = 0;  // NTP time (ns since 1900) of session time 0
};

}  // namespace vistrel::media::rtsp
