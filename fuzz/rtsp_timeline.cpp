// The session time line fed what a camera sends over a long session: RTP
// timestamps of several media (32-bit, wrapping, jumping) and RTCP sender
// reports (NTP and RTP times that may lie far apart), with arrival times
// that run for days. Nothing overflows; a time given is within the range
// the time line promises; a media's first time lies within the session so
// far when no report placed it; a started media's times follow its
// timestamps, off by no more than its drift correction allows, so they
// never go back while its timestamps go forward; and the media that sender
// reports place keep the distances their NTP times say.
//
// Input: the number of media and their clock rates, then events: a packet,
// a sender report or the passing of time, each with its values.
#include <optional>

#include "fuzz_input.hpp"
#include "media/rtp/packet.hpp"
#include "media/rtsp/timeline.hpp"

using namespace vistrel::media;
using rtsp::Timeline;

namespace {

constexpr uint32_t kRates[] = {90000, 48000, 44100, 16000, 8000, 1000, 1};
// Arrivals run for at most about ten years.
constexpr int64_t kMaxElapsedNs = int64_t(10) * 366 * 24 * 3600 * 1'000'000'000;

__int128 toNs(__int128 ticks, uint32_t clock) {
  return ticks * 1'000'000'000 / clock;
}

struct Media {
  uint32_t clock = 0;
  uint32_t lastTs = 0;
  bool timed = false;  // the previous packet was given a time
  int64_t lastPts = 0;
  bool anchored = false;
  bool hasSR = false;  // a report to place it by came before its first packet
  uint64_t srNtp = 0;
  uint32_t srRtp = 0;
  bool aligned = false;
  __int128 srSessionNs = 0;  // where the report's instant lies on the time line
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  Timeline tl;
  std::vector<Media> media(1 + in.Byte() % 4);
  for (auto& m : media) {
    uint8_t b = in.Byte();
    m.clock = b & 0x80 ? in.U32() : kRates[b % std::size(kRates)];
    FUZZ_CHECK(tl.AddMedia(m.clock) == size_t(&m - media.data()));
    if (m.clock > Timeline::kMaxClockRate) m.clock = 0;  // not timed
  }

  const Timeline::Clock::time_point t0 = Timeline::Clock::time_point() + std::chrono::hours(24 * 400);
  int64_t elapsed = 0;
  bool started = false;
  bool ntpRef = false;
  int64_t firstEvent = 0;
  uint64_t ntpBase = uint64_t(in.U32()) << 32;

  // Checks a media that a sender report has just aligned, against the others.
  auto checkAligned = [&](size_t i) {
    Media& m = media[i];
    Timeline probe = tl;
    auto p = probe.PTS(i, m.srRtp, t0 + std::chrono::nanoseconds(elapsed));
    if (!p) return;
    m.aligned = true;
    m.srSessionNs = toNs(*p, m.clock);
    for (const Media& o : media) {
      if (&o == &m || !o.aligned) continue;
      __int128 want = __int128(rtp::NtpToNanos(m.srNtp)) - rtp::NtpToNanos(o.srNtp);
      __int128 got = m.srSessionNs - o.srSessionNs;
      __int128 slack = 2 + 1'000'000'000 / m.clock + 1'000'000'000 / o.clock;
      FUZZ_CHECK(got - want <= slack && want - got <= slack);
    }
  };

  while (!in.Empty()) {
    uint8_t op = in.Byte();
    size_t i = ((op >> 2) & 7) % (media.size() + 1);  // now and then a media that does not exist
    bool raw = op & 0x80;
    auto arrival = t0 + std::chrono::nanoseconds(elapsed);
    switch (op & 3) {
      case 0:
      case 3: {  // a packet
        Media* m = i < media.size() ? &media[i] : nullptr;
        uint32_t ts = raw ? in.U32() : (m ? m->lastTs : 0) + in.U16() * (op & 0x40 ? 1000u : 1u);
        if (!started) {
          started = true;
          firstEvent = elapsed;
        }
        auto pts = tl.PTS(i, ts, arrival);
        if (!m || m->clock == 0) {
          FUZZ_CHECK(!pts);
          break;
        }
        if (pts) {
          // Within what the time line promises.
          __int128 ns = toNs(*pts, m->clock);
          FUZZ_CHECK(ns <= Timeline::kMaxTimeNs && ns >= -Timeline::kMaxTimeNs);
          if (!m->anchored && !m->hasSR) {
            // Placed by its arrival: within the session so far.
            FUZZ_CHECK(*pts >= 0 && ns <= elapsed - firstEvent);
          }
          if (m->timed) {
            // Drift is corrected by at most 1/kSlewDivisor of each step forward.
            __int128 step = int32_t(ts - m->lastTs), moved = __int128(*pts) - m->lastPts;
            if (step <= 0) {
              FUZZ_CHECK(moved == step);
            } else {
              FUZZ_CHECK(moved > 0);
              __int128 off = moved - step;
              FUZZ_CHECK(off <= step / Timeline::kSlewDivisor && -off <= step / Timeline::kSlewDivisor);
            }
          }
        }
        bool first = !m->anchored;
        // Placed by its arrival, a media is always anchored; by a report,
        // only when that fits the limits.
        if (pts || !m->hasSR) m->anchored = true;
        m->timed = pts.has_value();
        m->lastPts = pts.value_or(0);
        m->lastTs = ts;
        if (first && pts && m->hasSR) checkAligned(i);
        break;
      }
      case 1: {  // a sender report
        uint64_t ntp;
        uint32_t rtpTime;
        Media* m = i < media.size() ? &media[i] : nullptr;
        if (raw) {
          ntp = uint64_t(in.U32()) << 32 | in.U32();
          rtpTime = in.U32();
        } else {
          // Close to the arrival and to the media's last timestamp, as a
          // camera's reports are, give or take a skew.
          int64_t skewMs = int16_t(in.U16());
          int64_t ns = elapsed + skewMs * 1'000'000;
          ntp = ntpBase + uint64_t(ns / 1'000'000'000) * (uint64_t(1) << 32) +
                (uint64_t(ns % 1'000'000'000) << 32) / 1'000'000'000;
          rtpTime = (m ? m->lastTs : 0) + uint32_t(int16_t(in.U16()));
        }
        if (!started) {
          started = true;
          firstEvent = elapsed;
        }
        bool taken = tl.SenderReport(i, ntp, rtpTime, arrival);
        if (!m || m->clock == 0 || ntp == 0) {
          FUZZ_CHECK(!taken);
          break;
        }
        if (!taken) break;
        bool first = !ntpRef;
        ntpRef = true;
        if (!m->anchored) {
          // The latest before its first packet places it.
          m->hasSR = true;
          m->srNtp = ntp;
          m->srRtp = rtpTime;
        } else if (first) {
          // Where the session's first report lies on the started media's time line says where NTP time lies.
          m->srNtp = ntp;
          m->srRtp = rtpTime;
          checkAligned(i);
        }
        break;
      }
      case 2: {  // time passes: up to about 70 minutes at a time
        int64_t step = int64_t(in.U32()) * (op & 0x40 ? 1000 : 1);
        if (elapsed + step <= kMaxElapsedNs) elapsed += step;
        break;
      }
    }
  }
  return 0;
}
