// Decode times from presentation times in decoding order.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "media/bits.hpp"
#include "media/dts.hpp"

namespace vistrel::media {
namespace {

using testing::Hex;

const auto kX264High = Hex("6764000dacd94141fb011000000300100000030320f1429960");  // 25 fps, reorder 2
const auto kX264Main = Hex("674d400dd90141fb011000000300100000030320f142a480");    // 25 fps, reorder 0
const auto kX265Main = Hex("420101016000000300900000030000030078a003c08010e596566924caf0168080000003008000000f04");
constexpr int64_t T = 3600;  // one frame at 25 fps in 90 kHz ticks

// An H.264 main-profile SPS without VUI, level 3.0, 320x240: the level's
// picture buffer bounds the reordering.
std::vector<uint8_t> spsWithoutVui() {
  std::vector<bool> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  auto ue = [&](uint32_t v) {
    uint32_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    put(0, len);
    put(x, len + 1);
  };
  put(77, 8), put(0, 8), put(30, 8), ue(0), ue(0), ue(0), ue(2), ue(3), put(0, 1), ue(19), ue(14);
  put(1, 1), put(1, 1), put(0, 1), put(0, 1), put(1, 1);  // frame_mbs_only, direct_8x8, no crop, no VUI, stop bit
  while (bits.size() % 8) bits.push_back(false);
  std::vector<uint8_t> out{0x67};
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + k]);
    out.push_back(b);
  }
  return out;
}

AccessUnit unit(std::initializer_list<std::vector<uint8_t>> nalus) {
  AccessUnit au;
  for (const auto& n : nalus) au.Append(n);
  return au;
}

// Display indices in decoding order; a 'k' marks the key frame.
struct Frame {
  int display;
  bool key;
};

std::vector<int64_t> run(DtsExtractor& x, Codec c, const std::vector<uint8_t>& sps, const std::vector<Frame>& frames,
                         int64_t base = 900000) {
  std::vector<int64_t> out;
  for (const auto& f : frames) {
    AccessUnit au = c == Codec::H264 ? (f.key ? unit({sps, Hex("68ce3c80"), Hex("65888400")}) : unit({Hex("419a2020")}))
                                     : (f.key ? unit({sps, Hex("2a01af")}) : unit({Hex("0201d0")}));
    auto d = x.Extract(au, base + f.display * T);
    EXPECT_TRUE(d) << "display " << f.display << ": " << d.error().Text();
    out.push_back(d ? *d - base : -1);
  }
  return out;
}

TEST(DecodeTime, WithoutReorderingEqualsPresentation) {
  DtsExtractor x(Codec::H264);
  auto d = run(x, Codec::H264, kX264Main, {{0, true}, {1, false}, {2, false}, {3, true}, {4, false}});
  EXPECT_EQ(x.Reorder(), 0u);
  EXPECT_EQ(d, (std::vector<int64_t>{0, T, 2 * T, 3 * T, 4 * T}));
}

TEST(DecodeTime, BFramesFollowTheDeclaredReordering) {
  // I0 P3 B1 B2 P6 B4 B5 I9 B7 B8: the first two units come one frame apart
  // before the key frame, then each takes the earliest pending display time.
  DtsExtractor x(Codec::H264);
  auto d = run(x, Codec::H264, kX264High,
               {{0, true},
                {3, false},
                {1, false},
                {2, false},
                {6, false},
                {4, false},
                {5, false},
                {9, true},
                {7, false},
                {8, false}});
  EXPECT_EQ(x.Reorder(), 2u);
  std::vector<int64_t> want;
  for (int i = -2; i < 8; ++i) want.push_back(i * T);
  EXPECT_EQ(d, want);
}

TEST(DecodeTime, LevelBoundsReorderingWhenTheSpsIsSilent) {
  DtsExtractor x(Codec::H264);
  std::vector<Frame> frames{{0, true}};
  for (int g = 0; g < 10; ++g)
    frames.insert(frames.end(), {{3 * g + 3, false}, {3 * g + 1, false}, {3 * g + 2, false}});
  auto d = run(x, Codec::H264, spsWithoutVui(), frames);
  EXPECT_EQ(x.Reorder(), 16u);
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0) EXPECT_GT(d[i], d[i - 1]) << i;
    EXPECT_LE(d[i], frames[i].display * T) << i;
  }
}

TEST(DecodeTime, H265StartingAtACraWithLeadingPictures) {
  // Joined at a CRA whose RASL pictures (displayed before it) follow it in
  // decoding order; they get decode times just after the CRA's.
  DtsExtractor x(Codec::H265);
  std::vector<std::pair<int, uint8_t>> frames = {{8, 21}, {6, 9}, {5, 8}, {7, 8}, {12, 1}, {10, 1}, {9, 0}, {11, 0}};
  int64_t last = INT64_MIN;
  for (auto [display, type] : frames) {
    AccessUnit au = type == 21 ? unit({kX265Main, Hex("2a01af")}) : unit({{uint8_t(type << 1), 0x01, 0xd0}});
    auto d = x.Extract(au, display * T);
    ASSERT_TRUE(d) << display << ": " << d.error().Text();
    EXPECT_GT(*d, last) << display;
    if (type == 0 || type == 1 || type == 21) EXPECT_LE(*d, display * T) << display;
    last = *d;
  }
}

TEST(DecodeTime, WaitsForAKeyFrameWithParameterSets) {
  DtsExtractor x(Codec::H264);
  auto p = x.Extract(unit({Hex("419a2020")}), 0);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(ErrDtsNotStarted));
  auto bare = x.Extract(unit({Hex("65888400")}), 0);  // an IDR, but no SPS known
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Is(ErrDtsNotStarted));
  x.SetSPS(kX264Main);  // from the session description
  EXPECT_EQ(x.Extract(unit({Hex("65888400")}), 5000), 5000);
}

TEST(DecodeTime, FailsWhenPresentationGoesBackAndRecoversAtTheNextKeyFrame) {
  DtsExtractor x(Codec::H264);
  ASSERT_TRUE(x.Extract(unit({kX264Main, Hex("65888400")}), 10 * T));
  ASSERT_TRUE(x.Extract(unit({Hex("419a2020")}), 11 * T));
  auto back = x.Extract(unit({Hex("419a2020")}), 5 * T);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().Is(ErrDtsLost));
  // Until a key frame nothing is timed; then it starts afresh.
  EXPECT_FALSE(x.Extract(unit({Hex("419a2020")}), 6 * T));
  EXPECT_EQ(x.Extract(unit({kX264Main, Hex("65888400")}), 7 * T), 7 * T);
  EXPECT_EQ(x.Extract(unit({Hex("419a2020")}), 8 * T), 8 * T);

  // With reordering, the units after a key frame come before the picture in
  // decoding order; one presented earlier still than that is lost, not
  // given a decode time after its presentation.
  DtsExtractor r(Codec::H264);
  EXPECT_EQ(r.Extract(unit({kX264High, Hex("65888400")}), 10 * T), 8 * T);
  auto early = r.Extract(unit({Hex("419a2020")}), 5 * T);
  ASSERT_FALSE(early) << *early;
  EXPECT_TRUE(early.error().Is(ErrDtsLost));
}

}  // namespace
}  // namespace vistrel::media
