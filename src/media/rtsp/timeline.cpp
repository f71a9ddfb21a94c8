#include "media/rtsp/timeline.hpp"

#include "media/rtp/packet.hpp"

namespace vistrel::media::rtsp {

namespace {

int64_t nsToTicks(int64_t ns, uint32_t clock) {
  return int64_t((__int128(ns) * clock) / 1'000'000'000);
}
int64_t ticksToNs(int64_t ticks, uint32_t clock) {
  return int64_t((__int128(ticks) * 1'000'000'000) / clock);
}

}  // namespace

size_t Timeline::AddMedia(uint32_t clockRate) {
  media_.push_back(Media{.clock = clockRate});
  return media_.size() - 1;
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
    m.anchored = true;
    m.lastTs = ts;
    m.ext = ts;
    if (m.hasSR && ntpRef_) {
      align(m);
    } else {
      auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - start_).count();
      m.offset = nsToTicks(since, m.clock) - m.ext;
    }
  } else {
    m.ext += int32_t(ts - m.lastTs);
    m.lastTs = ts;
  }
  return m.ext + m.offset;
}

void Timeline::SenderReport(size_t i, uint64_t ntp, uint32_t rtpTime, Clock::time_point arrival) {
  if (i >= media_.size()) return;
  Media& m = media_[i];
  if (m.clock == 0 || m.hasSR || ntp == 0) return;
  m.hasSR = true;
  m.srNtpNs = rtp::NtpToNanos(ntp);
  m.srRtp = rtpTime;
  if (!ntpRef_) {
    int64_t sessionNs;
    if (m.anchored) {
      int64_t ext = m.ext + int32_t(rtpTime - m.lastTs);
      sessionNs = ticksToNs(ext + m.offset, m.clock);
    } else if (started_) {
      sessionNs = std::chrono::duration_cast<std::chrono::nanoseconds>(arrival - start_).count();
    } else {
      started_ = true;
      start_ = arrival;
      sessionNs = 0;
    }
    ntpRefNs_ = m.srNtpNs - sessionNs;
    ntpRef_ = true;
  }
  if (m.anchored) align(m);
}

void Timeline::align(Media& m) {
  int64_t ext = m.ext + int32_t(m.srRtp - m.lastTs);
  m.offset = nsToTicks(m.srNtpNs - ntpRefNs_, m.clock) - ext;
}

}  // namespace vistrel::media::rtsp
