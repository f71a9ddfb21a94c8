// Decode times for H.264 and H.265 access units that arrive in decoding
// order with presentation times only (as RTP delivers them).
//
// The SPS says how many pictures may precede a picture in decoding order
// and follow it in output order (H.264 VUI max_num_reorder_frames, bounded by
// the level's picture buffer when the VUI is silent; H.265
// sps_max_num_reorder_pics). With that depth R, the decode time of the n-th
// unit is the presentation time of the n-R-th picture in output order: the
// smallest of the last R+1 presentation times not yet used. The first R
// units after the start come before the first picture, one frame apart; a
// unit presented before the decode time this gives it means the stream
// reorders more than it says (ErrDtsLost). Streams without reordering
// therefore get DTS = PTS, and leading pictures aside (below), no unit gets
// a decode time after its presentation time.
//
// Leading pictures that follow the first random-access point in decoding
// order but precede it in output order (H.265 RASL/RADL after a CRA) get
// decode times just after the previous one, which can lie after their
// presentation time; they are not decodable from this start anyway.
#pragma once

#include <array>
#include <cstdint>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"

namespace vistrel::media {

// Units before the first random-access point (or the first SPS).
inline const core::Sentinel ErrDtsNotStarted{"decode time: waiting for a random-access point with an SPS"};
// Presentation times went back further than the stream's reordering allows.
inline const core::Sentinel ErrDtsLost{"decode time: the stream cannot be followed"};

class DtsExtractor {
 public:
  explicit DtsExtractor(Codec codec, int64_t clockRate = 90000);

  // An SPS from the session description; one inside a unit replaces it.
  void SetSPS(ByteView sps);

  // The decode time of the next unit in decoding order, in the ticks of pts.
  // Strictly increasing while it succeeds. After an error the extractor
  // waits for the next random-access point as if new.
  core::Result<int64_t> Extract(const AccessUnit& au, int64_t pts);

  // The reordering depth in use (for tests and diagnostics).
  uint32_t Reorder() const { return reorder_; }

 private:
  bool learn(ByteView sps);

  static constexpr size_t kMaxReorder = 16;

  Codec codec_;
  int64_t clock_;
  bool haveSps_ = false;
  uint32_t reorder_ = 0;
  int64_t frameTicks_;
  bool started_ = false;
  bool leadingAllowed_ = false;
  int64_t lastDts_ = 0;
  int64_t fillNext_ = 0;
  std::array<int64_t, kMaxReorder + 1> window_{};  // sorted ascending
  size_t windowLen_ = 0;
};

}  // namespace vistrel::media
