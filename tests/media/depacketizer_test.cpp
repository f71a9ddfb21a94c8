// RTP depacketisers: what comes out of well-formed, lossy and hostile packet sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "media/rtp/depacketizer.hpp"

namespace vistrel::media::rtp {
namespace {

using testing::Hex;
using testing::ToHex;

// Builds RTP packets from short descriptions, runs them through the depacketisers and compares
// what comes out with expected strings. A test lists P values, Wire turns each into bytes and
// parses them back, and feed or feedAudio pushes the result and records what the callback
// receives. The depacketiser holds state between packets, so the order of the list and its
// sequence numbers are part of each test. The last two tests call the RTP and RTCP parsers
// directly on raw hex.
struct P {
  uint16_t seq;
  uint32_t ts;
  bool marker;
  std::string payload;  // hex
};

// Serialises a packet and parses it back, as the client delivers them.
struct Wire {
  // Held beside pkt so that a payload pointing into these bytes stays readable for as long as the
  // Wire exists.
  std::vector<uint8_t> bytes;
  Packet pkt;
  explicit Wire(const P& p, std::vector<uint8_t> payload) {
    // A minimal 12-byte header: 0x80 is version 2 without padding, extension or CSRC, and the
    // marker is the top bit above payload type 96. Sequence number and timestamp go out in network
    // byte order; the SSRC is 01020304 throughout, so every packet belongs to one stream.
    bytes = {0x80,
             uint8_t((p.marker ? 0x80 : 0) | 96),
             uint8_t(p.seq >> 8),
             uint8_t(p.seq),
             uint8_t(p.ts >> 24),
             uint8_t(p.ts >> 16),
             uint8_t(p.ts >> 8),
             uint8_t(p.ts),
             1,
             2,
             3,
             4};
    bytes.resize(12 + payload.size());  // not insert: GCC 12 warns falsely about it
    std::copy(payload.begin(), payload.end(), bytes.begin() + 12);
    // The result is dereferenced unchecked, so the header built above has to stay one that Parse
    // accepts, even with an empty payload.
    pkt = *Parse(bytes);
  }
};

// Each delivered unit as its NAL units in hex, with the PTS.
std::vector<std::string> feed(VideoDepacketizer& d, const std::vector<P>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    // Lives for one iteration only. A fragmented unit comes out during a later Push, when the
    // Wires of its earlier fragments are gone.
    Wire w(p, Hex(p.payload));
    // The offset of 1000 tells the PTS passed in apart from the RTP timestamp: timestamp 3000 must
    // show up as "4000:". One Push may call back twice, when a packet closes the previous unit and
    // completes its own.
    d.Push(w.pkt, int64_t(p.ts) + 1000, [&](AccessUnit& au) {
      std::string s = std::to_string(au.pts) + ":";
      for (ByteView n : au) s += " " + ToHex({n.begin(), n.end()});
      out.push_back(s);
    });
  }
  return out;
}

// Shared by the H.264, H.265 and AAC tests. A dropped unit shows only by its absence from want, so
// most loss cases end with an intact packet that proves recovery.
struct Case {
  const char* name;
  std::vector<P> packets;
  std::vector<std::string> want;
};

TEST(H264Depacketizer, Sequences) {
  // In FU-A, 7c 85 holds the NRI bits of 7c and, in 85, the start bit and type 5, so the rebuilt
  // NAL header is 60 | 05 = 65; 45 carries the end bit. For sequence numbers, 100 after 200 is
  // merely late and 201 still follows on, while 5 after 30000, or 40000 after 100 (25636 back,
  // modulo 65536), is taken as a new numbering.
  const Case cases[] = {
      {"single NAL units, marker ends the unit",
       {{1, 3000, false, "0910"}, {2, 3000, true, "419a20"}, {3, 6000, true, "419a21"}},
       {"4000: 0910 419a20", "7000: 419a21"}},
      {"STAP-A parameter sets and a fragmented IDR",
       {{10, 0, false, "18 0004 6742c00d 0004 68ce3c80"},
        {11, 0, false, "7c 85 8884"},
        {12, 0, false, "7c 05 2122"},
        {13, 0, true, "7c 45 2324"}},
       {"1000: 6742c00d 68ce3c80 65888421222324"}},
      {"a timestamp change ends a unit without marker",
       {{1, 3000, false, "419a20"}, {2, 6000, false, "419a21"}, {3, 9000, true, "419a22"}},
       {"4000: 419a20", "7000: 419a21", "10000: 419a22"}},
      {"joined inside a fragmented unit",
       {{5, 0, false, "7c 05 2122"}, {6, 0, true, "7c 45 2324"}, {7, 3000, true, "419a"}},
       {"4000: 419a"}},
      {"a lost fragment drops its unit",
       {{1, 0, false, "7c 85 8884"}, {3, 0, true, "7c 45 2324"}, {4, 3000, true, "419a"}},
       {"4000: 419a"}},
      {"a lost packet at a unit's head drops that unit",
       {{1, 0, true, "6588"}, {3, 3000, true, "419a"}, {4, 6000, true, "419b"}},
       {"1000: 6588", "7000: 419b"}},
      {"late and duplicate packets are ignored",
       {{1, 0, false, "7c 85 8884"},
        {3, 0, true, "7c 45 2324"},
        {2, 0, false, "7c 05 2122"},
        {3, 0, true, "7c 45 2324"},
        {4, 3000, true, "419a"}},
       {"4000: 419a"}},
      {"sequence numbers wrap", {{65535, 0, true, "6588"}, {0, 3000, true, "419a"}}, {"1000: 6588", "4000: 419a"}},
      // A restarted camera: the unit at the jump may have lost its head, the next ones come.
      {"numbering starts again lower",
       {{30000, 0, true, "6588"}, {5, 3000, true, "6589"}, {6, 6000, true, "419a"}, {7, 9000, true, "419b"}},
       {"1000: 6588", "7000: 419a", "10000: 419b"}},
      {"numbering starts again half the range on",
       {{100, 0, true, "6588"}, {40000, 3000, true, "6589"}, {40001, 6000, true, "419a"}},
       {"1000: 6588", "7000: 419a"}},
      {"late, but within the misordering window",
       {{200, 0, true, "6588"}, {100, 3000, true, "6589"}, {201, 6000, true, "419a"}},
       {"1000: 6588", "7000: 419a"}},
      {"malformed payloads drop their unit",
       {{1, 0, true, "18 0009 6742"},     // STAP-A size past the end
        {2, 3000, true, "18 0000"},       // empty aggregated unit
        {3, 6000, true, "19 0002 6742"},  // STAP-B: interleaved mode
        {4, 9000, true, ""},              // empty payload
        {5, 12000, true, "7c"},           // FU-A without header
        {6, 15000, false, "7c 85 88"},    // FU-A that never ends...
        {7, 18000, true, "419a"}},        // ...until the next unit
       {"19000: 419a"}},
      {"one packet ends the previous unit and its own",
       {{1, 0, false, "419a"}, {2, 3000, true, "419b"}},
       {"1000: 419a", "4000: 419b"}},
      {"aggregates and fragments carry NAL units, not packet types",
       {{1, 0, true, "18 0002 6001 0002 4101"},  // a type 0 unit aggregated
        {2, 3000, true, "7c d8 8884"},           // a fragment naming STAP-A
        {3, 6000, true, "419a"}},
       {"7000: 419a"}},
  };
  for (const auto& c : cases) {
    // A new instance for each case, since sequence numbers and half-built units would otherwise
    // carry over.
    auto d = NewH264Depacketizer();
    EXPECT_EQ(feed(*d, c.packets), c.want) << c.name;
  }
}

TEST(H264Depacketizer, GiantUnitIsDroppedWithinTheLimit) {
  auto d = NewH264Depacketizer();
  // Two hex digits make a byte, so this is 60000 bytes of payload.
  std::string chunk(60000 * 2, 'a');
  std::vector<P> packets{{0, 0, false, "7c 85 " + chunk}};
  uint16_t seq = 1;
  // The start fragment already brought 60000 bytes, so the loop stops only once the unit is more
  // than 120000 bytes past the limit, whatever the limit's value.
  for (size_t sent = 60000; sent <= kMaxAccessUnitBytes + 120000; sent += 60000)
    packets.push_back({seq++, 0, false, "7c 05 " + chunk});
  // The end fragment must not release what was gathered before the limit was hit; the next
  // timestamp must work again.
  packets.push_back({seq++, 0, true, "7c 45 00"});
  packets.push_back({seq++, 3000, true, "419a"});
  EXPECT_EQ(feed(*d, packets), std::vector<std::string>{"4000: 419a"});
  EXPECT_GE(d->GetStats().dropped, 1u);
}

TEST(H265Depacketizer, Sequences) {
  // The type sits in bits 1 to 6 of the first byte: 60 is 48 (aggregation), 62 is 49 (fragment).
  // Fragment header 95 is the start bit plus type 21, so the rebuilt header is 21 << 1 = 2a,
  // followed by the 01 of the payload header. In the bad aggregations, size 1 cannot hold the
  // two-byte NAL header and size 0x10 runs past the end.
  const Case cases[] = {
      {"aggregation of parameter sets, then a fragmented CRA",
       {{1, 0, false, "6001 0004 40010c01 0004 42010101 0003 4401c1"},
        {2, 0, false, "6201 95 aabb"},
        {3, 0, true, "6201 55 ccdd"}},
       {"1000: 40010c01 42010101 4401c1 2a01aabbccdd"}},
      {"single NAL unit", {{1, 3000, true, "0201d0"}}, {"4000: 0201d0"}},
      {"fragment without its start, reserved types",
       {{1, 0, true, "6201 55 ccdd"},
        {2, 3000, true, "6401 aa"},
        {3, 6000, true, "7e01 aa"},
        {4, 9000, true, "0201d1"}},
       {"10000: 0201d1"}},
      {"bad aggregation",
       {{1, 0, true, "6001 0001 40"}, {2, 3000, true, "6001 0010 4001"}, {3, 6000, true, "0201d2"}},
       {"7000: 0201d2"}},
      {"aggregates and fragments carry NAL units, not packet types",
       {{1, 0, true, "6001 0003 620100"},   // a fragmentation unit aggregated
        {2, 3000, true, "6201 f0 aabb"},    // a fragment naming an aggregation
        {3, 6000, true, "6001 0002 c001"},  // forbidden_zero_bit within
        {4, 9000, true, "0201d3"}},
       {"10000: 0201d3"}},
      {"a header alone is a NAL unit (end of sequence)",
       {{1, 0, false, "0201d4"}, {2, 0, true, "4801"}},
       {"1000: 0201d4 4801"}},
  };
  for (const auto& c : cases) {
    auto d = NewH265Depacketizer();
    EXPECT_EQ(feed(*d, c.packets), c.want) << c.name;
  }
}

TEST(H265Depacketizer, DecodingOrderNumbers) {
  // With true, order numbers are expected in the payload and must be stripped: 0201 0003 d0 comes
  // out as 0201d0.
  auto d = NewH265Depacketizer(true);
  auto got = feed(*d, {{1, 0, false, "6001 0001 0004 40010c01 05 0003 4401c1"},  // DONL, unit, DOND, unit
                       {2, 0, false, "6201 95 0002 aabb"},                       // DONL in the first fragment only
                       {3, 0, false, "6201 15 ccdd"},
                       {4, 0, true, "6201 55 eeff"},
                       {5, 3000, true, "0201 0003 d0"}});
  EXPECT_EQ(got, (std::vector<std::string>{"1000: 40010c01 4401c1 2a01aabbccddeeff", "4000: 0201d0"}));
}

std::vector<std::string> feedAudio(AudioDepacketizer& d, const std::vector<P>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) {
    Wire w(p, Hex(p.payload));
    // No offset here, unlike feed: the PTS is the RTP timestamp itself, and later frames of a
    // packet add the durations before them.
    d.Push(w.pkt, int64_t(p.ts), [&](const AudioFrame& f) {
      out.push_back(std::to_string(f.pts) + "+" + std::to_string(f.duration) + ": " +
                    ToHex({f.data.begin(), f.data.end()}));
    });
  }
  return out;
}

TEST(MPEG4AudioDepacketizer, AACHbr) {
  sdp::MPEG4AudioParams p;
  p.config = *MPEG4AudioConfig::Parse(Hex("1190"));
  p.sizeLength = 13;
  p.indexLength = 3;
  p.indexDeltaLength = 3;
  // The first 16 bits give the length of the headers in bits: 0020 is two headers of 13 + 3 bits.
  // A header's upper 13 bits are the frame size, so 0018 is 3 bytes and 0010 is 2. When a frame is
  // split, each packet repeats the full size: 0030 is 6 bytes, arriving two at a time.
  const Case cases[] = {
      {"two frames in one packet",
       {{1, 48000, true, "0020 0018 0010 aabbcc ddee"}},
       {"48000+1024: aabbcc", "49024+1024: ddee"}},
      {"one frame over three packets",
       {{1, 0, false, "0010 0030 a1a2"},
        {2, 0, false, "0010 0030 a3a4"},
        {3, 0, true, "0010 0030 a5a6"},
        {4, 1024, true, "0010 0008 b1"}},
       {"0+1024: a1a2a3a4a5a6", "1024+1024: b1"}},
      {"a fragment lost in the middle",
       {{1, 0, false, "0010 0030 a1a2"}, {3, 0, true, "0010 0030 a5a6"}, {4, 1024, true, "0010 0008 b1"}},
       {"1024+1024: b1"}},
      {"hostile headers",
       {{1, 0, true, "0010"},                  // headers past the end
        {2, 1024, true, "0010 0050 aa"},       // frame past the end, then...
        {3, 2048, true, "0020 0008 0009 aa"},  // ...a second header with index delta 1 (interleaving)
        {4, 3072, true, "ffff 00"},            // header length beyond the payload
        {5, 4096, true, ""},
        {6, 5120, true, "0010 0008 c1"}},
       {"5120+1024: c1"}},
  };
  for (const auto& c : cases) {
    auto d = NewMPEG4AudioDepacketizer(p, 48000);
    ASSERT_TRUE(d);
    EXPECT_EQ(feedAudio(**d, c.packets), c.want) << c.name;
  }
}

TEST(OpusDepacketizer, OneFramePerPacketWithItsDuration) {
  auto d = NewOpusDepacketizer();
  // 7b is a 20 ms configuration with a frame count in the next byte; the low six bits of 83 give 3
  // frames, hence 3 * 960 = 2880 ticks. The empty packet yields no frame.
  auto got = feedAudio(*d, {{1, 0, true, "fc01"}, {2, 960, true, ""}, {3, 1920, true, "7b8302"}});
  EXPECT_EQ(got, (std::vector<std::string>{"0+960: fc01", "1920+2880: 7b8302"}));
  struct Case {
    const char* toc;
    int64_t ticks;
  };
  // Ticks are at 48 kHz. 79 holds two 20 ms frames, so 1920. 0bbf claims 63 frames of 20 ms,
  // beyond the 120 ms a packet may last, and 03 lacks its count byte; both give 0.
  const Case durations[] = {{"f8", 960}, {"e0", 120}, {"08", 960}, {"18", 2880}, {"79", 1920}, {"0bbf", 0}, {"03", 0}};
  for (const auto& c : durations) EXPECT_EQ(OpusPacketDuration(Hex(c.toc)), c.ticks) << c.toc;
}

TEST(RTPPacket, HeaderFields) {
  const auto wire = Hex("b1e0 0102 00000003 11223344 aaaaaaaa 1000 0001 bbbbbbbb 6742 0002");
  auto p = Parse(wire);
  // version 2, padding, extension, one CSRC; marker, type 96
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->marker);
  EXPECT_EQ(p->payloadType, 96);
  EXPECT_EQ(p->sequence, 0x0102);
  EXPECT_EQ(p->timestamp, 3u);
  EXPECT_EQ(p->ssrc, 0x11223344u);
  // What is left after the CSRC, the extension's header and its single word, and the padding: the
  // last byte, 02, counts itself, so two bytes go.
  EXPECT_EQ(ToHex({p->payload.begin(), p->payload.end()}), "6742");

  // In order: empty, 11 bytes, version 1, 15 CSRCs that are not there, an extension of 5 words
  // past the end, padding longer than the payload, and a padding count of zero.
  const char* bad[] = {"",
                       "8060000100000000000000",
                       "4060 0001 00000000 00000000",
                       "8f60 0001 00000000 00000000",
                       "9060 0001 00000000 00000000 1000 0005",
                       "a060 0001 00000000 00000000 05",
                       "a060 0001 00000000 00000000 00"};
  for (const char* b : bad) EXPECT_FALSE(Parse(Hex(b))) << b;
}

TEST(RTCP, SenderReportInACompoundPacket) {
  // RR (empty) then SR.
  auto sr =
      FindSenderReport(Hex("80c9 0001 01020304  80c8 0006 0a0b0c0d e7a1b2c3 80000000 00015f90 00000001 00000002"));
  // RTCP lengths count 32-bit words less one: 0001 skips the 8-byte receiver report, and 0006
  // makes the sender report 28 bytes.
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, 0x0a0b0c0du);
  EXPECT_EQ(sr->ntpTime, 0xe7a1b2c380000000ull);
  EXPECT_EQ(sr->rtpTime, 90000u);
  // The upper 32 bits are seconds and the lower a binary fraction: 2 and 0x80000000 / 2^32 = 0.5.
  // No epoch is subtracted.
  EXPECT_EQ(NtpToNanos(0x0000000280000000ull), 2'500'000'000);
  // Both declare more bytes than follow, so nothing may be returned.
  EXPECT_FALSE(FindSenderReport(Hex("80c8 0006 0a0b")));
  EXPECT_FALSE(FindSenderReport(Hex("80c8 ffff 0a0b0c0d")));
}

}  // namespace
}  // namespace vistrel::media::rtp
