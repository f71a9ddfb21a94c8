// RTP packetisers: what they send comes back whole through our
// depacketisers, with the headers a receiver relies on; and the session
// description that announces them reads back.
#include "media/rtp/packetizer.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/sdp/marshal.hpp"

namespace vistrel::media::rtp {
namespace {

using vistrel::testing::Hex;

// Keeps head as the unit's header and fills up to n bytes with a pattern that repeats only every
// 256 bytes, so a lost or swapped fragment shows in the comparison. A head longer than n comes
// back uncut.
Bytes filled(size_t n, Bytes head) {
  Bytes b = head;
  for (size_t i = head.size(); i < n; ++i) b.push_back(uint8_t(i * 13 + 1));
  return b;
}

TEST(Packetizer, VideoRoundTrip) {
  struct Case {
    const char* name;
    Codec codec;
    std::vector<Bytes> nalus;
    // Units within the limit take one packet each. A larger one loses its own header and is cut
    // into fragments: in H.264 two header bytes leave 998 per packet, so 2499 bytes take 3; in
    // H.265 three leave 997, so 2998 bytes take 4.
    size_t packets;  // at a payload limit of 1000 bytes
  };
  const Case cases[] = {
      {"H.264 parameter sets and a fragmented IDR",
       Codec::H264,
       {Hex("67 64 00 1f ac d9"), Hex("68 eb e3 cb"), filled(2500, {0x65, 0x88})},
       2 + 3},
      {"H.264 unit exactly at the limit", Codec::H264, {filled(1000, {0x41})}, 1},
      {"H.264 one byte over", Codec::H264, {filled(1001, {0x41})}, 2},
      {"H.265 with a fragmented IDR",
       Codec::H265,
       {Hex("40 01 0c 01"), Hex("42 01 01 01"), Hex("44 01 c1 72"), filled(3000, {0x26, 0x01, 0xaf})},
       3 + 4},
      {"empty NAL units are skipped", Codec::H264, {Bytes{}, Hex("41 9a 00"), Bytes{}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at sequence number 65534 makes a case with more than two packets wrap: five packets
    // carry 65534, 65535, 0, 1 and 2, and the next number is 3.
    auto pk = c.codec == Codec::H264 ? NewH264Packetizer(96, 0x01020304, 65534, 1000)
                                     : NewH265Packetizer(96, 0x01020304, 65534, 1000);
    auto dp = c.codec == Codec::H264 ? NewH264Depacketizer() : NewH265Depacketizer();
    std::vector<Bytes> packets;
    std::vector<ByteView> views(c.nalus.begin(), c.nalus.end());
    pk->Packetize(views, 0xFFFFFF00, [&](ByteView p) { packets.emplace_back(p.begin(), p.end()); });
    ASSERT_EQ(packets.size(), c.packets);
    EXPECT_EQ(pk->NextSequence(), uint16_t(65534 + c.packets));
    std::vector<std::vector<Bytes>> units;
    for (size_t i = 0; i < packets.size(); ++i) {
      auto p = Parse(packets[i]);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->payloadType, 96);
      EXPECT_EQ(p->ssrc, 0x01020304u);
      EXPECT_EQ(p->timestamp, 0xFFFFFF00u);
      EXPECT_EQ(p->sequence, uint16_t(65534 + i));
      // The marker belongs on the last packet alone, as it tells the receiver that the access unit
      // is complete.
      EXPECT_EQ(p->marker, i + 1 == packets.size()) << "packet " << i;
      EXPECT_LE(p->payload.size(), 1000u);
      dp->Push(*p, 1234, [&](AccessUnit& au) {
        units.emplace_back();
        for (ByteView n : au) units.back().emplace_back(n.begin(), n.end());
      });
    }
    std::vector<Bytes> want;
    for (const auto& n : c.nalus) {
      if (!n.empty()) want.push_back(n);
    }
    // Exactly one unit must come out: a marker set too early would split it, and a missing one
    // would leave it pending.
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0], want);
  }
}

// The audio depacketiser is built from the parsed description rather than from the original
// format, so a parameter lost in the text also breaks the frame round trip.
TEST(Packetizer, DescriptionAndAudioRoundTrip) {
  ParameterSets sets{{}, Hex("67 64 00 1f ac d9 40 50 05 bb 01 10"), Hex("68 eb e3 cb 22 c0")};
  auto asc = MPEG4AudioConfig::Parse(Hex("11 90"));
  ASSERT_TRUE(asc);
  sdp::Session s;
  s.name = "Test";
  s.media.push_back({"video", 0, "RTP/AVP", "trackID=0", {H264Format(96, sets)}});
  s.media.push_back({"audio", 0, "RTP/AVP", "trackID=1", {MPEG4AudioFormat(97, *asc)}});
  std::string text = sdp::Marshal(s);
  auto back = sdp::Parse(text);
  ASSERT_TRUE(back) << back.error().Text() << "\n" << text;
  ASSERT_EQ(back->media.size(), 2u);
  EXPECT_EQ(back->media[1].control, "trackID=1");
  auto video = sdp::ChooseVideo(*back);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->sets, sets);
  EXPECT_EQ(sdp::ParseH264Params(video->format).packetizationMode, 1);
  auto audio = sdp::ChooseAudio(*back);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->clockRate, 48000u);
  ASSERT_TRUE(audio->mpeg4);
  EXPECT_EQ(audio->mpeg4->config.raw, Hex("11 90"));

  // Frames through the packetiser and the depacketiser the description sets up.
  auto dep = NewAudioDepacketizer(audio->format);
  ASSERT_TRUE(dep) << dep.error().Text();
  MPEG4AudioPacketizer pk(97, 7, 100);
  std::vector<std::pair<Bytes, int64_t>> got;
  const Bytes frames[] = {filled(371, {0x21}), filled(5, {0x21}), filled(1500, {0x21})};
  uint32_t ts = 4096;
  for (const auto& f : frames) {
    pk.Packetize(f, ts, [&](ByteView p) {
      auto pkt = Parse(p);
      ASSERT_TRUE(pkt);
      // A marker on every packet means that each frame, even the one of 1500 bytes, travels whole
      // in a single packet.
      EXPECT_TRUE(pkt->marker);
      (*dep)->Push(*pkt, ts,
                   [&](const AudioFrame& a) { got.emplace_back(Bytes(a.data.begin(), a.data.end()), a.pts); });
    });
    // An AAC frame here spans 1024 samples and the clock runs at the sample rate, so the frames
    // fall at 4096, 5120 and 6144.
    ts += 1024;
  }
  // A failed ASSERT inside the callback leaves only that callback, so this count must hold before
  // got is indexed.
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, frames[i]);
    EXPECT_EQ(got[i].second, 4096 + int64_t(i) * 1024);
  }
}

}  // namespace
}  // namespace vistrel::media::rtp
