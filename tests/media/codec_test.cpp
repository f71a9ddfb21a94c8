// H.264/H.265 parameter sets, codec strings and NAL unit framing.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "media/access_unit.hpp"
#include "media/bits.hpp"
#include "media/codec.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media {
namespace {

using testing::Hex;

// Parameter sets as x264, x265 and GStreamer produced them.
const auto kX264High = Hex("6764000dacd94141fb011000000300100000030320f1429960");  // 320x240, B-frames
const auto kX264Main = Hex("674d400dd90141fb011000000300100000030320f142a480");    // 320x240, no B-frames
const auto kGstBaseline = Hex("6742c00dda0507ec05a8303035280000030008000003019478a155");
const auto kX265Main1080 = Hex("420101016000000300900000030000030078a003c08010e596566924caf0168080000003008000000f04");
const auto kX265Main720 = Hex("42010101600000030090000003000003005da00280802d16592a4932bc05a02000000300200000030321");

TEST(H264SPS, ParsesRealParameterSets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sps;
    uint8_t profile;
    uint32_t width, height;
    std::optional<uint32_t> reorder;
    double fps;
  };
  const Case cases[] = {
      {"x264 high with B-frames", kX264High, 100, 320, 240, 2, 25},
      {"x264 main without B-frames", kX264Main, 77, 320, 240, 0, 25},
      {"GStreamer baseline", kGstBaseline, 66, 320, 240, 0, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = h264::ParseSPS(c.sps);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->profile, c.profile);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->maxNumReorderFrames, c.reorder);
    EXPECT_DOUBLE_EQ(s->FrameRate(), c.fps);
  }
}

TEST(H264SPS, CroppingAndChromaFormat) {
  // 1920x1088 coded, cropped by 8 lines (crop unit 2 for 4:2:0): x264's 1080p SPS.
  auto s = h264::ParseSPS(Hex("6742c028da01e0089f97011000000300100000030320f1832a"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->width, 1920u);
  EXPECT_EQ(s->height, 1080u);
  EXPECT_EQ(s->chromaFormat, 1u);
}

TEST(H264SPS, RejectsGarbageWithoutCrashing) {
  const std::vector<uint8_t> cases[] = {
      {},
      Hex("67"),
      Hex("674d40"),
      Hex("68ebe3cb22c0"),                    // a PPS
      Hex("67640028ffffffffffffffffffffff"),  // endless exp-Golomb prefixes
      Hex("67640028acd9"),                    // cut in the middle
  };
  for (const auto& c : cases) EXPECT_FALSE(h264::ParseSPS(c)) << testing::ToHex(c);
  // A VUI cut short keeps the picture size and loses what it did not reach.
  auto cut = h264::ParseSPS(Hex("6764000dacd94141fb0110"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 320u);
  EXPECT_FALSE(cut->maxNumReorderFrames);
  // Every prefix of a real SPS either parses or fails cleanly.
  for (size_t n = 0; n <= kX264High.size(); ++n) {
    (void)h264::ParseSPS(ByteView(kX264High).first(n));
  }
}

// Builds a parameter set bit by bit: fixed-width fields and exp-Golomb codes.
struct SpsBits {
  std::vector<bool> bits;
  SpsBits& u(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
    return *this;
  }
  SpsBits& ue(uint32_t v) {
    uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    for (int i = 0; i < len; ++i) bits.push_back(false);
    for (int i = len; i >= 0; --i) bits.push_back((x >> i) & 1);
    return *this;
  }
  std::vector<uint8_t> Nalu(std::vector<uint8_t> header) {
    u(1, 1);  // stop bit
    while (bits.size() % 8) bits.push_back(false);
    for (size_t i = 0; i < bits.size(); i += 8) {
      uint8_t b = 0;
      for (size_t k = 0; k < 8; ++k) b = uint8_t(b << 1 | bits[i + k]);
      header.push_back(b);
    }
    return header;  // not escaped: no 00 00 03 arises from these fields
  }
};

// A 320x240 High-profile SPS with the given bit depth and frame number fields.
std::vector<uint8_t> h264Sps(uint32_t lumaMinus8, uint32_t frameNumMinus4) {
  SpsBits b;
  b.u(100, 8).u(0, 8).u(30, 8).ue(0).ue(1).ue(lumaMinus8).ue(0).u(0, 1).u(0, 1);
  b.ue(frameNumMinus4).ue(2).ue(1).u(0, 1).ue(19).ue(14).u(1, 1).u(1, 1).u(0, 1).u(0, 1);
  return b.Nalu({0x67});
}

// A 320x240 Main-profile H.265 SPS with the given bit depth and POC fields.
std::vector<uint8_t> h265Sps(uint32_t lumaMinus8, uint32_t pocLsbMinus4) {
  SpsBits b;
  b.u(0, 4).u(0, 3).u(1, 1).u(0, 2).u(0, 1).u(1, 5).u(0x60000000, 32).u(0x9000, 16).u(0, 32).u(90, 8);
  b.ue(0).ue(1).ue(320).ue(240).u(0, 1).ue(lumaMinus8).ue(0).ue(pocLsbMinus4).u(1, 1).ue(0).ue(0).ue(0);
  return b.Nalu({0x42, 0x01});
}

TEST(SPS, HugeFieldsDoNotWrapIntoRange) {
  // Values that, offset by 8 or 4 in 32 bits, would land on a plausible depth or length.
  auto ok264 = h264::ParseSPS(h264Sps(2, 0));
  ASSERT_TRUE(ok264) << ok264.error().Text();
  EXPECT_EQ(ok264->bitDepthLuma, 10u);
  EXPECT_EQ(ok264->width, 320u);
  EXPECT_FALSE(h264::ParseSPS(h264Sps(0xFFFFFFFA, 0)));  // bit_depth_luma_minus8 + 8 = 2
  EXPECT_FALSE(h264::ParseSPS(h264Sps(0, 0xFFFFFFFD)));  // log2_max_frame_num_minus4 + 4 = 1

  auto ok265 = h265::ParseSPS(h265Sps(2, 4));
  ASSERT_TRUE(ok265) << ok265.error().Text();
  EXPECT_EQ(ok265->bitDepthLuma, 10u);
  EXPECT_EQ(ok265->width, 320u);
  EXPECT_FALSE(h265::ParseSPS(h265Sps(0xFFFFFFF9, 4)));  // bit_depth_luma_minus8 + 8 = 1
  EXPECT_FALSE(h265::ParseSPS(h265Sps(2, 0xFFFFFFFE)));  // log2_max_pic_order_cnt_lsb_minus4 + 4 = 2
}

TEST(H265SPS, ParsesRealParameterSets) {
  auto s = h265::ParseSPS(kX265Main1080);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->profile, 1);
  EXPECT_EQ(s->level, 120);
  EXPECT_EQ(s->codedWidth, 1920u);
  EXPECT_EQ(s->codedHeight, 1080u);
  EXPECT_EQ(s->width, 1920u);
  EXPECT_EQ(s->height, 1080u);
  EXPECT_GT(s->maxNumReorderPics, 0u);

  auto t = h265::ParseSPS(kX265Main720);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->width, 1280u);
  EXPECT_EQ(t->height, 720u);
  EXPECT_EQ(t->maxNumReorderPics, 0u);
  EXPECT_DOUBLE_EQ(t->FrameRate(), 25);
}

TEST(H265SPS, ConformanceWindowScaledByChromaFormat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sps;
    uint32_t chroma;
  };
  // 1920x1088 coded (16-pixel coding units) cropped to 1080 lines: the window
  // is 4 chroma rows in 4:2:0 and 8 in 4:2:2.
  const Case cases[] = {
      {"4:2:0", Hex("420101016000000300900000030000030078a003c0801107cb965665bcaf016808000003000800000300c840"), 1},
      {"4:2:2", Hex("4201010408000003009d08000003000078b003c0801107c4e595996f2bc05a020000030002000003003210"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = h265::ParseSPS(c.sps);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->chromaFormat, c.chroma);
    EXPECT_EQ(s->codedHeight, 1088u);
    EXPECT_EQ(s->width, 1920u);
    EXPECT_EQ(s->height, 1080u);
  }
}

TEST(H265SPS, RejectsGarbageWithoutCrashing) {
  const std::vector<uint8_t> cases[] = {
      {}, Hex("4201"), Hex("4401c172b46240"), Hex("420101ffffffffffffffffffffffffffffffff")};
  for (const auto& c : cases) EXPECT_FALSE(h265::ParseSPS(c)) << testing::ToHex(c);
  for (size_t n = 0; n <= kX265Main1080.size(); ++n) (void)h265::ParseSPS(ByteView(kX265Main1080).first(n));
}

TEST(CodecString, FromSPS) {
  struct Case {
    Codec codec;
    std::vector<uint8_t> sps;
    const char* want;
  };
  const Case cases[] = {
      {Codec::H264, kX264High, "avc1.64000d"},
      {Codec::H264, kGstBaseline, "avc1.42c00d"},
      {Codec::H264, Hex("6764"), "avc1"},
      {Codec::H265, kX265Main1080, "hvc1.1.6.L120.90"},
      // Main profile, level 4.1, only the progressive-source constraint flag
      // (the SPS still holds its emulation-prevention bytes).
      {Codec::H265, Hex("42010101600000030080000003000003007ba003c08010e5"), "hvc1.1.6.L123.80"},
      // Main 10, high tier, level 5.1, profile space 1.
      {Codec::H265, Hex("420101 62 20000000 b00000000000 99 a0"), "A2.4.H153.B0"},
      {Codec::H265, Hex("42010101600000030090"), "hvc1"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    if (want.starts_with("A2")) want = "hvc1." + want;
    EXPECT_EQ(CodecString(c.codec, c.sps), want) << testing::ToHex(c.sps);
  }
}

TEST(NalUnits, TypesAndRandomAccess) {
  AccessUnit idr, p, cra, trail;
  idr.Append(Hex("0910"));
  idr.Append(kX264High);
  idr.Append(Hex("65888400"));
  p.Append(Hex("419a2020"));
  cra.Append(Hex("2a01af"));  // type 21
  trail.Append(Hex("0201d0"));
  EXPECT_TRUE(IsRandomAccess(Codec::H264, idr));
  EXPECT_FALSE(IsRandomAccess(Codec::H264, p));
  EXPECT_TRUE(IsRandomAccess(Codec::H265, cra));
  EXPECT_FALSE(IsRandomAccess(Codec::H265, trail));
  EXPECT_EQ(h265::TypeOf(cra[0]), h265::kCRA);

  ParameterSets ps;
  EXPECT_TRUE(ps.Update(Codec::H264, idr));
  EXPECT_FALSE(ps.Update(Codec::H264, idr));
  EXPECT_EQ(ps.sps, kX264High);
  EXPECT_FALSE(ps.Complete(Codec::H264));
}

TEST(NalUnits, EmulationPrevention) {
  EXPECT_EQ(RemoveEmulationPrevention(Hex("000003000003")), Hex("00000000"));
  EXPECT_EQ(RemoveEmulationPrevention(Hex("0000030100000302")), Hex("000001000002"));
}

TEST(NalUnits, AnnexBAndLengthPrefixedRoundTrip) {
  AccessUnit au;
  ASSERT_TRUE(SplitAnnexB(Hex("00000001 6742 000001 68ce 00000001 65888400 0000"), au));
  ASSERT_EQ(au.Count(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(au[0].begin(), au[0].end()), Hex("6742"));
  EXPECT_EQ(std::vector<uint8_t>(au[2].begin(), au[2].end()), Hex("658884"));  // trailing zeros belong to the stream

  Bytes lp;
  AppendLengthPrefixed(au, lp);
  EXPECT_EQ(lp, Hex("00000002 6742 00000002 68ce 00000003 658884"));
  AccessUnit back;
  ASSERT_TRUE(SplitLengthPrefixed(lp, back));
  EXPECT_EQ(back.Views().size(), 3u);
  Bytes annexb;
  AppendAnnexB(back, annexb);
  EXPECT_EQ(annexb, Hex("00000001 6742 00000001 68ce 00000001 658884"));
}

TEST(NalUnits, MalformedFramingFails) {
  AccessUnit au;
  const std::vector<uint8_t> badAnnexB[] = {{}, Hex("6742"), Hex("ff 00000001 6742")};
  for (const auto& c : badAnnexB) EXPECT_FALSE(SplitAnnexB(c, au)) << testing::ToHex(c);
  const std::vector<uint8_t> badPrefixed[] = {Hex("000000"), Hex("00000005 6742"), Hex("ffffffff 00")};
  for (const auto& c : badPrefixed) EXPECT_FALSE(SplitLengthPrefixed(c, au)) << testing::ToHex(c);
  EXPECT_FALSE(SplitLengthPrefixed(Hex("0001 ff"), au, 3));
  ASSERT_TRUE(SplitLengthPrefixed(Hex("0001ff 0002 6742"), au, 2));
  EXPECT_EQ(au.Count(), 2u);
}

TEST(AccessUnitLimits, RefusesPastTheLimits) {
  AccessUnit au;
  std::vector<uint8_t> big(kMaxAccessUnitBytes / 2 + 1, 0x41);
  EXPECT_TRUE(au.Append(big));
  EXPECT_FALSE(au.Append(big));
  EXPECT_FALSE(au.Extend(big));
  EXPECT_EQ(au.Count(), 1u);
  au.Clear();
  for (size_t i = 0; i < kMaxNalusPerAccessUnit; ++i) ASSERT_TRUE(au.Append(Hex("01")));
  EXPECT_FALSE(au.Append(Hex("01")));
}

TEST(MPEG4Audio, ParsesConfigs) {
  struct Case {
    const char* hex;
    int type, rate, channels, frame;
  };
  const Case ok[] = {
      {"1190", 2, 48000, 2, 1024},      // AAC LC 48 kHz stereo (GStreamer)
      {"1408", 2, 16000, 1, 1024},      // AAC LC 16 kHz mono (cameras)
      {"1194", 2, 48000, 2, 960},       // 960-sample frames
      {"2b920800", 2, 22050, 2, 1024},  // HE-AAC (SBR) signalled explicitly: core type after the extension rate
  };
  for (const auto& c : ok) {
    auto r = MPEG4AudioConfig::Parse(Hex(c.hex));
    ASSERT_TRUE(r) << c.hex << ": " << r.error().Text();
    EXPECT_EQ(r->objectType, c.type) << c.hex;
    EXPECT_EQ(r->sampleRate, c.rate) << c.hex;
    EXPECT_EQ(r->channels, c.channels) << c.hex;
    EXPECT_EQ(r->frameLength, c.frame) << c.hex;
    EXPECT_EQ(r->raw, Hex(c.hex));
  }
  // Truncated, object type 0, sampling index 15 without its rate, and SBR whose core type is 0.
  for (const char* bad : {"", "11", "0000", "17f0", "2b0100"}) EXPECT_FALSE(MPEG4AudioConfig::Parse(Hex(bad))) << bad;
}

}  // namespace
}  // namespace vistrel::media
