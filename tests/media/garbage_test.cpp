// Random packets into the video and AAC depacketisers, and what reads their
// units: each keeps its properties and its limits. (RTP, RTSP and SDP
// parsing have fuzz harnesses of their own.)
#include <gtest/gtest.h>

#include <random>

#include "media/dts.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media {
namespace {

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t max) {
  std::uniform_int_distribution<size_t> len(0, max);
  std::vector<uint8_t> b(len(rng));
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

TEST(Garbage, DepacketisersAndDecodeTimes) {
  std::mt19937 rng(20261215);
  sdp::MPEG4AudioParams aac;
  aac.config = *MPEG4AudioConfig::Parse(std::vector<uint8_t>{0x11, 0x90});
  aac.sizeLength = 13;
  aac.indexLength = aac.indexDeltaLength = 3;
  auto h264 = rtp::NewH264Depacketizer();
  auto h265 = rtp::NewH265Depacketizer();
  auto h265donl = rtp::NewH265Depacketizer(true);
  auto audio = *rtp::NewMPEG4AudioDepacketizer(aac, 48000);
  DtsExtractor d264(Codec::H264), d265(Codec::H265);
  uint16_t seq = 0;
  uint32_t ts = 0;
  size_t units = 0;
  std::optional<int64_t> last264, last265;  // decode times of the sessions in progress
  for (int i = 0; i < 20000; ++i) {
    // Mostly in order with plausible headers, sometimes anything at all.
    std::vector<uint8_t> payload = randomBytes(rng, 1500);
    if (!payload.empty() && rng() % 4 != 0) payload[0] = uint8_t((payload[0] & 0xE0) | (rng() % 32));
    seq = uint16_t(seq + (rng() % 16 == 0 ? rng() % 5 : 1));
    if (rng() % 8 == 0) ts += 3000;
    rtp::Packet p{96, rng() % 6 == 0, seq, ts, 1, payload};
    auto unit = [&](AccessUnit& au) {
      ++units;
      // Within a session decode times strictly increase; H.264 has no
      // leading pictures, so none passes its presentation time either.
      auto d = d264.Extract(au, au.pts);
      if (d && last264) EXPECT_GT(*d, *last264);
      if (d) EXPECT_LE(*d, au.pts);
      last264 = d ? std::optional(*d) : std::nullopt;
      auto e = d265.Extract(au, au.pts);
      if (e && last265) EXPECT_GT(*e, *last265);
      last265 = e ? std::optional(*e) : std::nullopt;
      ParameterSets ps;
      ps.Update(Codec::H264, au);
      // Whatever parses holds depths and sizes the codecs allow.
      if (auto s = h264::ParseSPS(ps.sps)) EXPECT_TRUE(s->bitDepthLuma >= 8 && s->bitDepthLuma <= 14 && s->width > 0);
      if (auto s = h265::ParseSPS(au.Empty() ? ByteView() : au[0]))
        EXPECT_TRUE(s->bitDepthLuma >= 8 && s->bitDepthLuma <= 16 && s->width > 0);
    };
    h264->Push(p, ts, unit);
    h265->Push(p, ts, unit);
    h265donl->Push(p, ts, unit);
    audio->Push(p, ts, [](const rtp::AudioFrame& f) { EXPECT_LE(f.data.size(), rtp::kMaxAudioFrameBytes); });
  }
  EXPECT_GT(units, 0u);  // some random payloads are valid single NAL units
}

}  // namespace
}  // namespace vistrel::media
