#include "media/dts.hpp"

#include <algorithm>

#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media {

DtsExtractor::DtsExtractor(Codec codec, int64_t clockRate)
    : codec_(codec), clock_(clockRate > 0 ? clockRate : 90000), frameTicks_(clock_ / 25) {}

void DtsExtractor::SetSPS(ByteView sps) {
  learn(sps);
}

bool DtsExtractor::learn(ByteView nalu) {
  double fps = 0;
  uint32_t reorder = 0;
  if (codec_ == Codec::H264) {
    auto s = h264::ParseSPS(nalu);
    if (!s) return false;
    if (s->maxNumReorderFrames) {
      reorder = *s->maxNumReorderFrames;
    } else if (s->pocType == 2 || s->profile == 66) {
      reorder = 0;  // output order is decoding order
    } else {
      reorder = h264::MaxDpbFrames(*s);
    }
    fps = s->FrameRate();
  } else if (codec_ == Codec::H265) {
    auto s = h265::ParseSPS(nalu);
    if (!s) return false;
    reorder = s->maxNumReorderPics;
    fps = s->FrameRate();
  } else {
    return false;
  }
  reorder_ = std::min<uint32_t>(reorder, kMaxReorder);
  frameTicks_ = (fps >= 1 && fps <= 300) ? std::max<int64_t>(int64_t(double(clock_) / fps), 1) : clock_ / 25;
  haveSps_ = true;
  return true;
}

bool DtsExtractor::start(int64_t pts) {
  int64_t fill = pts - int64_t(reorder_) * frameTicks_;
  int64_t step = frameTicks_;
  if (haveLast_ && fill <= lastDts_) {
    // The units ahead of the key frame's own decode time must still come
    // after the last one given out, and before the key frame's.
    if (pts - lastDts_ <= int64_t(reorder_)) return false;
    step = (pts - lastDts_) / int64_t(reorder_ + 1);
    fill = lastDts_ + step;
  }
  if (haveLast_) ++restarts_;
  started_ = true;
  leadingAllowed_ = true;
  windowLen_ = 0;
  fillNext_ = fill;
  fillStep_ = step;
  return true;
}

core::Result<int64_t> DtsExtractor::Extract(const AccessUnit& au, int64_t pts) {
  bool rap = false, leading = false, vcl = false;
  ByteView sps;
  for (ByteView n : au) {
    if (n.empty()) continue;
    if (codec_ == Codec::H264) {
      uint8_t t = h264::TypeOf(n);
      if (t == h264::kSPS) sps = n;
      if (t == h264::kIDR) rap = true;
      if (t >= 1 && t <= 5) vcl = true;
    } else {
      uint8_t t = h265::TypeOf(n);
      if (t == h265::kSPS) sps = n;
      if (h265::IsIRAPType(t)) rap = true;
      if (h265::IsLeadingType(t)) leading = true;
      if (h265::IsVCLType(t)) vcl = true;
    }
  }
  if (rap) {
    ByteView use = sps.empty() ? ByteView(pendingSps_) : sps;
    uint32_t before = reorder_;
    bool had = haveSps_;
    if (!use.empty() && learn(use) && started_ && had && reorder_ != before) {
      // A new depth cannot be joined to the old window: begin again here.
      started_ = false;
    }
    pendingSps_.clear();
  } else if (!sps.empty()) {
    // Until something is timed any SPS will do; after that, a new one
    // applies from the next random-access point.
    if (!started_) {
      learn(sps);
    } else {
      pendingSps_.assign(sps.begin(), sps.end());
    }
  }
  if (!vcl) return core::Fail(ErrDtsNoPicture);

  if (!started_) {
    if (!rap || !haveSps_) return core::Fail(ErrDtsNotStarted);
    if (!start(pts)) return core::Fail(ErrDtsLost);
  } else if (leading && leadingAllowed_ && !rap) {
    return ++lastDts_;
  }
  if (!leading && !rap) leadingAllowed_ = false;

  // Insert pts into the sorted window.
  size_t i = windowLen_;
  while (i > 0 && window_[i - 1] > pts) {
    window_[i] = window_[i - 1];
    --i;
  }
  window_[i] = pts;
  ++windowLen_;

  int64_t dts;
  if (windowLen_ > reorder_) {
    dts = window_[0];
    std::copy(window_.begin() + 1, window_.begin() + ptrdiff_t(windowLen_), window_.begin());
    --windowLen_;
  } else {
    dts = fillNext_;
    fillNext_ += fillStep_;
    if (dts > pts) {
      // Presented before the picture it would have to precede in decoding order.
      started_ = false;
      return core::Fail(ErrDtsLost);
    }
  }
  if (haveLast_ && dts <= lastDts_) {
    started_ = false;
    return core::Fail(ErrDtsLost);
  }
  haveLast_ = true;
  lastDts_ = dts;
  return dts;
}

}  // namespace vistrel::media
