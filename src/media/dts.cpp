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
  if (!sps.empty() && (!started_ || rap)) {
    uint32_t before = reorder_;
    bool had = haveSps_;
    if (learn(sps) && started_ && had && reorder_ != before) {
      // A new depth cannot be joined to the old decode times.
      started_ = false;
      return core::Fail(ErrDtsLost);
    }
  }

  bool first = false;
  if (!started_) {
    if (!rap || !haveSps_) return core::Fail(ErrDtsNotStarted);
    started_ = true;
    first = true;
    leadingAllowed_ = true;
    windowLen_ = 0;
    fillNext_ = pts - int64_t(reorder_) * frameTicks_;
  } else if (leading && leadingAllowed_ && !rap) {
    return ++lastDts_;
  }
  if (vcl && !leading && !rap) leadingAllowed_ = false;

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
    fillNext_ += frameTicks_;
    if (dts > pts) {
      // Presented before the picture it would have to precede in decoding order.
      started_ = false;
      return core::Fail(ErrDtsLost);
    }
  }
  if (!first && dts <= lastDts_) {
    started_ = false;
    return core::Fail(ErrDtsLost);
  }
  lastDts_ = dts;
  return dts;
}

}  // namespace vistrel::media
