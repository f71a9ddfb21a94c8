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

TEST(DecodeTime, FailsWhenPresentationGoesBackAndRecoversWithoutGoingBack) {
  DtsExtractor x(Codec::H264);
  ASSERT_TRUE(x.Extract(unit({kX264Main, Hex("65888400")}), 10 * T));
  ASSERT_TRUE(x.Extract(unit({Hex("419a2020")}), 11 * T));
  auto back = x.Extract(unit({Hex("419a2020")}), 5 * T);
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().Is(ErrDtsLost));
  // Until a key frame nothing is timed; a key frame presented before the
  // last decode time is not either, since decode times never go back.
  EXPECT_FALSE(x.Extract(unit({Hex("419a2020")}), 6 * T));
  auto early = x.Extract(unit({kX264Main, Hex("65888400")}), 7 * T);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrDtsLost));
  EXPECT_FALSE(x.Extract(unit({Hex("419a2020")}), 8 * T));
  EXPECT_EQ(x.Restarts(), 0u);
  // The next key frame after it starts again, and says so.
  EXPECT_EQ(x.Extract(unit({kX264Main, Hex("65888400")}), 12 * T), 12 * T);
  EXPECT_EQ(x.Extract(unit({Hex("419a2020")}), 13 * T), 13 * T);
  EXPECT_EQ(x.Restarts(), 1u);

  // With reordering, the units after a key frame come before the picture in
  // decoding order; one presented earlier still than that is lost, not
  // given a decode time after its presentation.
  DtsExtractor r(Codec::H264);
  EXPECT_EQ(r.Extract(unit({kX264High, Hex("65888400")}), 10 * T), 8 * T);
  auto early2 = r.Extract(unit({Hex("419a2020")}), 5 * T);
  ASSERT_FALSE(early2) << *early2;
  EXPECT_TRUE(early2.error().Is(ErrDtsLost));
  // Starting again right after, the units ahead of the key frame squeeze in
  // between the last decode time and its presentation.
  std::vector<int64_t> got;
  for (int display : {10, 13, 11, 12}) {
    auto au = display == 10 ? unit({kX264High, Hex("65888400")}) : unit({Hex("419a2020")});
    auto d = r.Extract(au, display * T);
    ASSERT_TRUE(d) << display << ": " << d.error().Text();
    EXPECT_LE(*d, display * T);
    got.push_back(*d);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{8 * T + 2 * T / 3, 8 * T + 4 * T / 3, 10 * T, 11 * T}));
  EXPECT_EQ(r.Restarts(), 1u);
}

TEST(DecodeTime, UnitsWithoutAPictureDoNotCountAsPictures) {
  // Some cameras send their parameter sets (or an SEI) as a unit of their
  // own, closed by the marker bit, with the time of the picture after it.
  // The pictures get the decode times they get when the parameter sets
  // travel inside the key frame; the other units get none.
  const auto kVps = Hex("40010c01ffff016000000300900000030000030078959809");
  const auto kPps264 = Hex("68ce3c80"), kPps265 = Hex("4401c172b46240"), kSei = Hex("0605ff");
  struct Case {
    const char* name;
    Codec codec;
    std::vector<std::vector<uint8_t>> sets;  // the parameter sets, SPS first
    std::vector<uint8_t> alone;              // a unit without picture before every other picture
    std::vector<Frame> frames;
  };
  const std::vector<Frame> reordered = {{0, true},  {3, false},  {1, false}, {2, false}, {6, false},
                                        {4, false}, {5, false},  {9, true},  {7, false}, {8, false},
                                        {12, true}, {10, false}, {11, false}};
  const std::vector<Frame> inOrder = {{0, true}, {1, false}, {2, false}, {3, true}, {4, false}, {5, true}, {6, false}};
  const Case cases[] = {
      {"H.264 with B-frames", Codec::H264, {kX264High, kPps264}, {}, reordered},
      {"H.264 without", Codec::H264, {kX264Main, kPps264}, kSei, inOrder},
      {"H.265", Codec::H265, {kX265Main, kVps, kPps265}, Hex("4e01ff"), inOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = [&] { return c.codec == Codec::H264 ? Hex("65888400") : Hex("2a01af"); };
    auto other = [&] { return c.codec == Codec::H264 ? Hex("419a2020") : Hex("0201d0"); };
    DtsExtractor inside(c.codec), apart(c.codec);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      int64_t pts = 900000 + f.display * T;
      AccessUnit with, sets, alone, pic;
      for (const auto& n : c.sets) {
        if (f.key) with.Append(n);
        sets.Append(n);
      }
      with.Append(f.key ? key() : other());
      pic.Append(f.key ? key() : other());
      auto want = inside.Extract(with, pts);
      ASSERT_TRUE(want) << i << ": " << want.error().Text();
      if (f.key) {
        auto s = apart.Extract(sets, pts);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrDtsNoPicture)) << i << ": " << s.error().Text();
      } else if (!c.alone.empty() && i % 2 == 1) {
        alone.Append(c.alone);
        auto s = apart.Extract(alone, pts);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().Is(ErrDtsNoPicture)) << i << ": " << s.error().Text();
      }
      auto got = apart.Extract(pic, pts);
      ASSERT_TRUE(got) << i << ": " << got.error().Text();
      EXPECT_EQ(*got, *want) << i;
    }
    EXPECT_EQ(apart.Restarts(), 0u);
  }
}

TEST(DecodeTime, NewReorderingDepthRestartsAtTheKeyFrameThatCarriesIt) {
  // Five pictures without reordering, then a key frame with an SPS of
  // another depth (inside it, or in a unit of its own just before), then a
  // group with B-frames; and the other way round.
  struct Case {
    const char* name;
    std::vector<uint8_t> before, after;
    bool apart;
    std::vector<int> displays;  // after the new key frame at 5
    uint32_t reorder;
  };
  const Case cases[] = {
      {"more reordering, SPS inside", kX264Main, kX264High, false, {8, 6, 7, 11, 9, 10}, 2},
      {"more reordering, SPS apart", kX264Main, kX264High, true, {8, 6, 7, 11, 9, 10}, 2},
      {"less reordering, SPS apart", kX264High, kX264Main, true, {6, 7, 8, 9}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtsExtractor x(Codec::H264);
    int64_t last = INT64_MIN;
    auto check = [&](const AccessUnit& au, int display) {
      auto d = x.Extract(au, display * T);
      ASSERT_TRUE(d) << display << ": " << d.error().Text();
      EXPECT_GT(*d, last) << display;
      EXPECT_LE(*d, display * T) << display;
      last = *d;
    };
    check(unit({c.before, Hex("65888400")}), 0);
    for (int i = 1; i < 5; ++i) check(unit({Hex("419a2020")}), i);
    if (c.apart) {
      auto s = x.Extract(unit({c.after, Hex("68ce3c80")}), 5 * T);
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Is(ErrDtsNoPicture));
      check(unit({Hex("65888400")}), 5);
    } else {
      check(unit({c.after, Hex("65888400")}), 5);
    }
    EXPECT_EQ(x.Reorder(), c.reorder);
    EXPECT_EQ(x.Restarts(), 1u);
    for (int d : c.displays) check(unit({Hex("419a2020")}), d);
  }
}

}  // namespace
}  // namespace vistrel::media
