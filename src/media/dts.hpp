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
// Decode times never go back over the extractor's life. It starts again at
// the next random-access point after an error, and at a random-access point
// whose SPS changes the reordering depth (that unit is timed, not lost);
// Restarts() counts these. The first units after a restart come as far
// apart as fit between the last decode time and the key frame's
// presentation time; a key frame presented no later than that (the camera's
// time went back) is not timed, and the extractor waits for the next.
//
// A unit without a picture (parameter sets, SEI or delimiters alone, as some
// cameras send them ahead of a key frame) has no decode time of its own: it
// fails with ErrDtsNoPicture and changes nothing, except that its SPS takes
// effect at the next random-access point.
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
// A unit without a picture: nothing to decode at a time of its own.
inline const core::Sentinel ErrDtsNoPicture{"decode time: the unit holds no picture"};

class DtsExtractor {
 public:
  explicit DtsExtractor(Codec codec, int64_t clockRate = 90000);

  // An SPS from the session description; one inside a unit replaces it.
  void SetSPS(ByteView sps);

  // The decode time of the next unit in decoding order, in the ticks of pts.
  // Strictly increasing over all the units it succeeds for. After an error
  // (ErrDtsNoPicture aside) the extractor waits for the next random-access
  // point.
  core::Result<int64_t> Extract(const AccessUnit& au, int64_t pts);

  // The reordering depth in use (for tests and diagnostics).
  uint32_t Reorder() const { return reorder_; }
  // Starts after the first: each one follows lost units or a new reordering
  // depth, so a writer may want to begin a new fragment there.
  uint64_t Restarts() const { return restarts_; }

 private:
  bool learn(ByteView sps);
  // Begins at a random-access point presented at pts; false when it cannot
  // follow the last decode time.
  bool start(int64_t pts);

  static constexpr size_t kMaxReorder = 16;

  Codec codec_;
  int64_t clock_;
  bool haveSps_ = false;
  uint32_t reorder_ = 0;
  int64_t frameTicks_;
  bool started_ = false;
  bool leadingAllowed_ = false;
  bool haveLast_ = false;  // lastDts_ holds a decode time given out
  int64_t lastDts_ = 0;
  int64_t fillNext_ = 0;
  int64_t fillStep_ = 0;
  uint64_t restarts_ = 0;
  Bytes pendingSps_;                               // seen since the last random-access point, not yet in use
  std::array<int64_t, kMaxReorder + 1> window_{};  // sorted ascending
  size_t windowLen_ = 0;
};

}  // namespace vistrel::media
