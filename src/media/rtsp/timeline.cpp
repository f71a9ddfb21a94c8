#include "media/rtsp/timeline.hpp"

#include <algorithm>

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
    bool aligned = m.hasSR && ntpRef_;
    if (aligned) {
      offset = alignedOffset(m, ts, ts, ntpRefNs_);
    } else if (Wide o = nsToTicks(sinceStart(arrival), m.clock) - ts; within(o)) {
      offset = int64_t(o);
    }
    // A media starts with a time it can be given.
    if (!offset || !within(ticksToNs(Wide(ts) + *offset, m.clock))) return std::nullopt;
    m.anchored = true;
    m.lastTs = ts;
    m.ext = ts;
    m.offset = *offset;
    if (aligned) {
      m.drift = true;
      m.driftBase = 0;
    }
  } else {
    Wide ext = Wide(m.ext) + int32_t(ts - m.lastTs);
    if (!within(ext)) return std::nullopt;
    int64_t advance = int64_t(ext) - m.ext;
    m.ext = int64_t(ext);
    m.lastTs = ts;
    if (m.slew != 0 && advance > 0) {
      int64_t step = std::min(advance / kSlewDivisor, m.slew > 0 ? m.slew : -m.slew);
      if (m.slew < 0) step = -step;
      m.offset += step;
      m.slew -= step;
    }
  }
  Wide pts = Wide(m.ext) + m.offset;
  if (!within(ticksToNs(pts, m.clock))) return std::nullopt;
  return int64_t(pts);
}

bool Timeline::SenderReport(size_t i, uint64_t ntp, uint32_t rtpTime, Clock::time_point arrival) {
  if (i >= media_.size()) return false;
  Media& m = media_[i];
  if (m.clock == 0 || ntp == 0) return false;
  int64_t ntpNs = rtp::NtpToNanos(ntp);
  if (!ntpRef_) {
    // The first report of the session says where NTP time lies on the time
    // line: at its media's place if that has started, else at its arrival.
    Wide sessionNs = 0;
    if (m.anchored) {
      sessionNs = ticksToNs(Wide(m.ext) + int32_t(rtpTime - m.lastTs) + m.offset + m.slew, m.clock);
    } else if (started_) {
      sessionNs = sinceStart(arrival);
    }
    if (!within(sessionNs)) return false;
    if (!started_) {
      started_ = true;
      start_ = arrival;
    }
    ntpRef_ = true;
    ntpRefNs_ = int64_t(ntpNs - sessionNs);
    if (m.anchored) {
      m.drift = true;
      m.driftBase = 0;
    } else {
      m.hasSR = true;
      m.srNtpNs = ntpNs;
      m.srRtp = rtpTime;
    }
    m.lastSR = arrival;
    return true;
  }
  if (!within(Wide(ntpNs) - ntpRefNs_)) return false;
  if (!m.anchored) {
    m.hasSR = true;
    m.srNtpNs = ntpNs;
    m.srRtp = rtpTime;
    m.lastSR = arrival;
    return true;
  }
  return correctDrift(m, ntpNs, rtpTime, arrival);
}

bool Timeline::correctDrift(Media& m, int64_t ntpNs, uint32_t rtpTime, Clock::time_point arrival) {
  // How far ahead of where the media will stand (once its correction is
  // applied) the report puts it.
  Wide target = nsToTicks(Wide(ntpNs) - ntpRefNs_, m.clock);
  Wide err = target - (Wide(m.ext) + int32_t(rtpTime - m.lastTs) + m.offset + m.slew);
  if (!within(ticksToNs(err, m.clock))) return false;
  if (!m.drift) {
    m.drift = true;
    m.driftBase = int64_t(err);
    m.lastSR = arrival;
    return true;
  }
  Wide change = err - m.driftBase;
  Wide elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - m.lastSR).count();
  m.lastSR = arrival;
  Wide allowed = kDriftSlackNs + (elapsedNs > 0 ? elapsedNs * kMaxDriftPpm / 1'000'000 : 0);
  Wide changeNs = ticksToNs(change, m.clock);
  if (changeNs > allowed || -changeNs > allowed) {
    // Not drift: the sender set its clock. Later reports are measured from here.
    m.driftBase = int64_t(err);
    return false;
  }
  Wide slew = Wide(m.slew) + change;
  if (!within(slew) || !within(Wide(m.offset) + slew)) return false;
  m.slew = int64_t(slew);
  return true;
}

std::optional<int64_t> Timeline::alignedOffset(const Media& m, int64_t ext, uint32_t lastTs, int64_t ref) {
  Wide srExt = Wide(ext) + int32_t(m.srRtp - lastTs);
  Wide offset = nsToTicks(Wide(m.srNtpNs) - ref, m.clock) - srExt;
  if (!within(offset)) return std::nullopt;
  return int64_t(offset);
}

}  // namespace vistrel::media::rtsp
