// RTP packets from a camera, one after the other, into every depacketiser
// at once (H.264, H.265 with and without DONL, MPEG-4 audio with a
// fuzz-chosen AU-header layout, Opus). The packet parser keeps the payload
// within the packet; no access unit is past its size or NAL unit count, no
// audio frame past its size or frame count; every unit delivered counts as
// one; and what we deliver, our packetisers send so that the depacketiser
// gives back the same NAL units and frames.
//
// Input: the AU-header layout (eight bytes), a record with the
// AudioSpecificConfig, the audio clock rate (four bytes), then one record per
// packet: a whole RTP packet when its first byte says version 2, else a flags
// byte (marker, sequence step, timestamp step) and the payload.
#include <algorithm>

#include "fuzz_input.hpp"
#include "media/rtp/depacketizer.hpp"
#include "media/rtp/packet.hpp"
#include "media/rtp/packetizer.hpp"

using namespace vistrel::media;

namespace {

// A unit delivered by a fresh depacketiser from what the packetiser makes
// of nalus, or nothing when it delivers other than one unit.
std::optional<std::vector<Bytes>> viaPacketizer(bool h265, const std::vector<Bytes>& nalus, size_t maxPayload) {
  auto pay = h265 ? rtp::NewH265Packetizer(96, 1, 65000, maxPayload) : rtp::NewH264Packetizer(96, 1, 65000, maxPayload);
  auto depay = h265 ? rtp::NewH265Depacketizer() : rtp::NewH264Depacketizer();
  std::vector<ByteView> views(nalus.begin(), nalus.end());
  int units = 0;
  std::vector<Bytes> got;
  pay->Packetize(views, 1234, [&](ByteView packet) {
    FUZZ_CHECK(packet.size() <= 12 + std::max<size_t>(maxPayload, 64));
    auto p = rtp::Parse(packet);
    FUZZ_CHECK(p.has_value());
    depay->Push(*p, 0, [&](AccessUnit& au) {
      ++units;
      for (ByteView n : au) got.emplace_back(n.begin(), n.end());
    });
  });
  if (units != 1) return std::nullopt;
  return got;
}

void checkUnit(const AccessUnit& au) {
  FUZZ_CHECK(!au.Empty());
  FUZZ_CHECK(au.Count() <= kMaxNalusPerAccessUnit);
  FUZZ_CHECK(au.ByteSize() <= kMaxAccessUnitBytes);
  size_t total = 0;
  for (ByteView n : au) {
    FUZZ_CHECK(!n.empty());
    total += n.size();
  }
  FUZZ_CHECK(total == au.ByteSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);

  sdp::MPEG4AudioParams aac;
  aac.sizeLength = in.Byte() % 32 + 1;
  aac.indexLength = in.Byte() % 33;
  aac.indexDeltaLength = in.Byte() % 33;
  aac.ctsDeltaLength = in.Byte() % 33;
  aac.dtsDeltaLength = in.Byte() % 33;
  aac.auxDataSizeLength = in.Byte() % 33;
  aac.randomAccessIndication = in.Bool();
  aac.streamStateIndication = in.Byte() % 33;
  if (auto c = MPEG4AudioConfig::Parse(in.Record())) aac.config = *c;
  uint32_t audioClock = in.U32();

  auto h264 = rtp::NewH264Depacketizer();
  auto h265 = rtp::NewH265Depacketizer();
  auto h265donl = rtp::NewH265Depacketizer(true);
  auto mp4a = rtp::NewMPEG4AudioDepacketizer(aac, audioClock);
  FUZZ_CHECK(mp4a.has_value() == (audioClock != 0));
  auto opus = rtp::NewOpusDepacketizer();

  uint64_t videoUnits[3] = {}, audioFrames[2] = {};
  std::vector<std::vector<Bytes>> delivered[2];  // H.264 and H.265 units, for the round trip
  std::vector<Bytes> aacFrames;

  uint16_t seq = 0;
  uint32_t ts = 0;
  int64_t pts = 0;
  Bytes synth;
  while (!in.Empty()) {
    ByteView rec = in.Record();
    rtp::Packet pkt;
    if (!rec.empty() && (rec[0] >> 6) == 2) {
      auto p = rtp::Parse(rec);
      if (!p) continue;
      FUZZ_CHECK(p->payload.data() >= rec.data() + 12 &&
                 p->payload.data() + p->payload.size() <= rec.data() + rec.size());
      FUZZ_CHECK(p->payloadType < 128);
      pkt = *p;
      pts += int32_t(pkt.timestamp - ts);
      seq = pkt.sequence;
      ts = pkt.timestamp;
    } else {
      uint8_t flags = rec.empty() ? 0 : rec[0];
      static constexpr int kSteps[4] = {1, 0, 2, -1};  // next, duplicate, gap, late
      seq = uint16_t(seq + kSteps[(flags >> 1) & 3]);
      if (flags & 8) {
        ts += 3000;
        pts += 3000;
      }
      pkt.marker = flags & 1;
      pkt.sequence = seq;
      pkt.timestamp = ts;
      pkt.payloadType = 96;
      pkt.payload = rec.empty() ? rec : rec.subspan(1);
    }

    auto video = [&](int which, std::vector<std::vector<Bytes>>* keep) {
      return [&, which, keep](AccessUnit& au) {
        checkUnit(au);
        ++videoUnits[which];
        if (keep && keep->size() < 8) {
          std::vector<Bytes> nalus;
          for (ByteView n : au) nalus.emplace_back(n.begin(), n.end());
          keep->push_back(std::move(nalus));
        }
      };
    };
    h264->Push(pkt, pts, video(0, &delivered[0]));
    h265->Push(pkt, pts, video(1, &delivered[1]));
    h265donl->Push(pkt, pts, video(2, nullptr));
    if (mp4a) {
      size_t inPacket = 0;
      (*mp4a)->Push(pkt, pts, [&](const rtp::AudioFrame& f) {
        FUZZ_CHECK(f.data.size() <= rtp::kMaxAudioFrameBytes);
        FUZZ_CHECK(++inPacket <= rtp::kMaxAudioFramesPerPacket);
        FUZZ_CHECK(f.duration >= 0);
        ++audioFrames[0];
        if (aacFrames.size() < 8) aacFrames.emplace_back(f.data.begin(), f.data.end());
      });
    }
    opus->Push(pkt, pts, [&](const rtp::AudioFrame& f) {
      FUZZ_CHECK(!f.data.empty() && f.data.size() <= rtp::kMaxAudioFrameBytes);
      FUZZ_CHECK(f.duration >= 0 && f.duration <= 120 * 48);
      FUZZ_CHECK(f.duration == rtp::OpusPacketDuration(f.data));
      ++audioFrames[1];
    });
  }
  FUZZ_CHECK(h264->GetStats().units == videoUnits[0]);
  FUZZ_CHECK(h265->GetStats().units == videoUnits[1]);
  FUZZ_CHECK(h265donl->GetStats().units == videoUnits[2]);
  if (mp4a) FUZZ_CHECK((*mp4a)->GetStats().units == audioFrames[0]);
  FUZZ_CHECK(opus->GetStats().units == audioFrames[1]);

  // Round trips through our packetisers, with a payload size from the data.
  size_t maxPayload = 64 + size % 1400;
  for (int h265 = 0; h265 < 2; ++h265) {
    for (const auto& nalus : delivered[h265]) {
      auto back = viaPacketizer(h265, nalus, maxPayload);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(*back == nalus);
    }
  }
  sdp::MPEG4AudioParams hbr;
  hbr.sizeLength = 13;
  hbr.indexLength = hbr.indexDeltaLength = 3;
  for (const auto& frame : aacFrames) {
    if (frame.empty() || frame.size() > 8191) continue;  // what one AAC-hbr header can say
    rtp::MPEG4AudioPacketizer pay(97, 2, 7);
    auto depay = rtp::NewMPEG4AudioDepacketizer(hbr, 48000);
    std::vector<Bytes> got;
    pay.Packetize(frame, 0, [&](ByteView packet) {
      auto p = rtp::Parse(packet);
      FUZZ_CHECK(p.has_value());
      (*depay)->Push(*p, 0, [&](const rtp::AudioFrame& f) { got.emplace_back(f.data.begin(), f.data.end()); });
    });
    FUZZ_CHECK(got.size() == 1 && got[0] == frame);
  }
  return 0;
}
