// The decode-time estimator fed units in decoding order as a camera sends
// them: parameter sets of any kind, any NAL unit types, presentation times
// that jump and go back. Decode times strictly increase over all the units
// timed and, leading pictures aside, never pass the unit's presentation
// time; timing only starts again at a random-access point, and each start
// after the first counts as a restart; a unit without a picture is never
// timed and leaves the state as it was; the reordering depth stays within
// its bound.
//
// Input: a byte choosing the codec (bit 0: H.265), a clock rate of the
// input's (bit 1), an SPS of the input's added to the known ones (bit 2)
// and one given ahead through SetSPS (bit 3); then units of four bytes:
// flags (bits 0-2 which SPS to include, bit 3 a second picture slice, bits
// 4-5 the scale of the time step), the NAL unit type, a signed time step.
#include <array>
#include <vector>

#include "fuzz_input.hpp"
#include "media/dts.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media_input.hpp"

using namespace vistrel::media;

namespace {

// x264 High with two reordered frames, x264 Main without, a Main SPS
// without VUI (the level bounds reordering), GStreamer's Baseline; x265 Main
// with and without reordering.
const std::array<std::string_view, 4> kH264 = {"6764000cacd94141fb011000000300100000030140f1429960",
                                               "674d400dd90141fb011000000300100000030320f142a480", "674d001eec80a0fc80",
                                               "6742c00dda0507ec05a8303035280000030008000003019478a155"};
const std::array<std::string_view, 4> kH265 = {
    "42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003001410",
    "42010101600000030090000003000003005da00280802d16592a4932bc05a02000000300200000030321",
    "42010102200000030090000003000003003ca00b08048754d96566924caf016808000003000800000300c840",
    "4201010408000003009e0800000300003c90014101e2cb2b349265780b702020004000000300400000030282"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  bool h265 = mode & 1;
  Codec codec = h265 ? Codec::H265 : Codec::H264;
  int64_t clock = 90000;
  if (mode & 2) clock = in.U32();  // from a session description: 32 bits at most

  std::vector<Bytes> sps;
  for (auto h : h265 ? kH265 : kH264) sps.push_back(vistrel::testing::Hex(h));
  if (mode & 4) {
    auto r = in.Record();
    Bytes own = h265 ? Bytes{0x42, 0x01} : Bytes{0x67};
    own.insert(own.end(), r.begin(), r.end());
    sps.push_back(std::move(own));
  }

  DtsExtractor x(codec, clock);
  if (mode & 8) x.SetSPS(sps[in.Byte() % sps.size()]);

  // Presentation times as the RTP layer gives them: 64-bit extensions of
  // 32-bit timestamps, so steps stay far from the int64 range.
  int64_t pts = in.U32();
  bool inSession = false;
  bool timed = false;
  int64_t lastDts = 0;
  AccessUnit au;
  while (in.Left() >= 4) {
    uint8_t flags = in.Byte();
    uint8_t type = in.Byte();
    int64_t step = int16_t(in.U16());
    static constexpr int kScale[4] = {0, 1, 8, 17};
    pts += step << kScale[flags >> 4 & 3];

    au.Clear();
    if (size_t k = flags & 7; k != 0) au.Append(sps[(k - 1) % sps.size()]);
    Bytes slice;
    if (h265) {
      slice = {uint8_t((type & 0x3F) << 1), 0x01, 0xAF};
    } else {
      slice = {uint8_t(type & 0x7F), 0x88, 0x84};
    }
    au.Append(slice);
    if (flags & 8) au.Append(slice);
    au.pts = pts;

    bool rap = IsRandomAccess(codec, au);
    bool leading = false, picture = false;
    for (ByteView n : au) {
      leading |= h265 && h265::IsLeadingType(h265::TypeOf(n));
      picture |= h265 ? h265::IsVCLType(h265::TypeOf(n)) : (n[0] & 0x1F) >= 1 && (n[0] & 0x1F) <= 5;
    }

    uint64_t restarts = x.Restarts();
    auto d = x.Extract(au, pts);
    FUZZ_CHECK(x.Reorder() <= 16);
    if (!picture) {
      // Not timed, and the session goes on as it was.
      FUZZ_CHECK(!d && d.error().Is(ErrDtsNoPicture));
      FUZZ_CHECK(x.Restarts() == restarts);
      continue;
    }
    if (!d) {
      FUZZ_CHECK(d.error().Is(ErrDtsNotStarted) || d.error().Is(ErrDtsLost));
      FUZZ_CHECK(x.Restarts() == restarts);
      inSession = false;
      continue;
    }
    // Only a random-access point starts, and a start after the first is counted.
    if (!inSession) FUZZ_CHECK(rap && x.Restarts() == restarts + (timed ? 1 : 0));
    if (x.Restarts() != restarts) FUZZ_CHECK(rap && x.Restarts() == restarts + 1);
    if (timed) FUZZ_CHECK(*d > lastDts);
    // Decoded no later than presented; leading pictures after the first
    // random-access point are the documented exception.
    if (!leading) FUZZ_CHECK(*d <= pts);
    inSession = true;
    timed = true;
    lastDts = *d;
  }
  return 0;
}
