#include "media/rtsp/timeline.hpp"

#include "media/rtp/packet.hpp"

namespace vistrel::media::rtsp {

namespace {

// Products of ticks and nanoseconds need more than 64 bits. No clock is
// faster than 1 GHz, so a limit in nanoseconds bounds the ticks too.
using Wide = __int128;
constexpr Wide kLimit = Timeline::kMaxTimeNs;

bool within(Wide v) {
  return v >= -kLimit && v <= kLimit;
}
Wide nsToTicks(Wide ns, uint32_t clock) {
  return ns * clock / 1'000'000'000;
}
Wide ticksToNs(Wide ticks, uint32_t clock) {
  return ticks * 1'000'000'000 / clock;
}

}  // namespace

size_t Timeline::AddMedia(uint32_t clockRate) {
  media_.push_back(Media{.clock = clockRate <= kMaxClockRate ? clockRate : 0});
  return media_.size() - 1;
}

int64_t Timeline::sinceStart(Clock::time_point arrival) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - start_).count();
}

std::optional<int64_t> Timeline::PTS(size_t i, uint32_t ts, Clock::time_point arrival) {
  if (i >= media_.size()) return std::nullopt;
  Media& m = media_[i];
  if (m.clock == 0) return std::nullopt;
  if (!m.anchored) {
    if (!started_) {
      started_ = true;
      start_ = arrival;
    }
    std::optional<int64_t> offset;
    if (m.hasSR && ntpRef_) {
      offset = alignedOffset(m, ts, ts, ntpRefNs_);
    } else if (Wide o = nsToTicks(sinceStart(arrival), m.clock) - ts; within(o)) {
      offset = int64_t(o);
    }
    if (!offset) return std::nullopt;
    m.anchored = true;
    m.lastTs = ts;
    m.ext = ts;
    m.offset = *offset;
  } else {
    Wide ext = Wide(m.ext) + int32_t(ts - m.lastTs);
    if (!within(ext)) return std::nullopt;
    m.ext = int64_t(ext);
    m.lastTs = ts;
  }
  Wide pts = Wide(m.ext) + m.offset;
  if (!within(ticksToNs(pts, m.clock))) return std::nullopt;
  return int64_t(pts);
}

bool Timeline::SenderReport(size_t i, uint64_t ntp, uint32_t rtpTime, Clock::time_point arrival) {
  if (i >= media_.size()) return false;
  Media& m = media_[i];
  if (m.clock == 0 || m.hasSR || ntp == 0) return false;
  // Worked out on a copy, taken only when every value is within the limits.
  Media n = m;
  n.hasSR = true;
  n.srNtpNs = rtp::NtpToNanos(ntp);
  n.srRtp = rtpTime;
  bool setsRef = !ntpRef_;
  int64_t ref = ntpRefNs_;
  if (setsRef) {
    Wide sessionNs = 0;
    if (m.anchored) {
      sessionNs = ticksToNs(Wide(m.ext) + int32_t(rtpTime - m.lastTs) + m.offset, m.clock);
    } else if (started_) {
      sessionNs = sinceStart(arrival);
    }
    if (!within(sessionNs)) return false;
    ref = int64_t(n.srNtpNs - sessionNs);
  } else if (!within(Wide(n.srNtpNs) - ref)) {
    return false;
  }
  if (m.anchored) {
    auto offset = alignedOffset(n, m.ext, m.lastTs, ref);
    if (!offset) return false;
    n.offset = *offset;
  }
  if (setsRef) {
    if (!started_) {
      started_ = true;
      start_ = arrival;
    }
    ntpRef_ = true;
    ntpRefNs_ = ref;
  }
  m = n;
  return true;
}

std::optional<int64_t> Timeline::alignedOffset(const Media& m, int64_t ext, uint32_t lastTs, int64_t ref) {
  Wide srExt = Wide(ext) + int32_t(m.srRtp - lastTs);
  Wide offset = nsToTicks(Wide(m.srNtpNs) - ref, m.clock) - srExt;
  if (!within(offset)) return std::nullopt;
  return int64_t(offset);
}

}  // namespace vistrel::media::rtsp
