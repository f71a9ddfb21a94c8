// Session descriptions as cameras and GStreamer write them.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "media/sdp/sdp.hpp"

namespace vistrel::media::sdp {
namespace {

using testing::Hex;

// What GStreamer's RTSP server answered for H.264 + AAC.
constexpr const char* kGStreamer =
    "v=0\r\n"
    "o=- 16862664212219862042 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtsp-server\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "a=control:*\r\n"
    "a=range:npt=now-\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:512\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=framerate:25\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LADdoFB+wFqDAwNSgAAAMACAAAAwGUeKFV,aM48gA==;profile-level-"
    "id=42c00d;level-asymmetry-allowed=1\r\n"
    "a=control:stream=0\r\n"
    "a=ts-refclk:local\r\n"
    "a=mediaclk:sender\r\n"
    "m=audio 0 RTP/AVP 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;"
    "indexdeltalength=3\r\n"
    "a=control:stream=1\r\n";

// The shape IP cameras commonly send: absolute controls, H.265 with its
// three parameter sets, G.711 audio on a static payload type, a metadata
// track, bare line feeds.
constexpr const char* kCamera =
    "v=0\n"
    "o=- 1109162014219182 0 IN IP4 0.0.0.0\n"
    "s=Media Presentation\n"
    "c=IN IP4 0.0.0.0\n"
    "t=0 0\n"
    "a=control:rtsp://192.0.2.10:554/Streaming/Channels/101/\n"
    "m=video 0 RTP/AVP 96\n"
    "a=rtpmap:96 H265/90000\n"
    "a=fmtp:96 sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwB4lZgJ; "
    "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwB4oAPAgBDlllZpJMrwFoCAAAADAIAAAA8E; "
    "sprop-pps=RAHBcrRiQA==\n"
    "a=control:rtsp://192.0.2.10:554/Streaming/Channels/101/trackID=1\n"
    "m=audio 0 RTP/AVP 0\n"
    "a=control:rtsp://192.0.2.10:554/Streaming/Channels/101/trackID=2\n"
    "m=application 0 RTP/AVP 107\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\n"
    "a=control:rtsp://192.0.2.10:554/Streaming/Channels/101/trackID=3\n";

TEST(SDP, GStreamerDescription) {
  auto s = Parse(kGStreamer);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->control, "*");
  ASSERT_EQ(s->media.size(), 2u);
  EXPECT_EQ(s->FindMedia(Codec::H264), 0u);
  EXPECT_EQ(s->FindMedia(Codec::MPEG4Audio), 1u);
  EXPECT_FALSE(s->FindMedia(Codec::H265));

  const Format* v = s->media[0].Find(Codec::H264);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->payloadType, 96);
  EXPECT_EQ(v->clockRate, 90000u);
  EXPECT_EQ(s->media[0].control, "stream=0");
  auto h = ParseH264Params(*v);
  EXPECT_EQ(h.packetizationMode, 1);
  EXPECT_EQ(h.sets.sps, Hex("6742c00dda0507ec05a8303035280000030008000003019478a155"));
  EXPECT_EQ(h.sets.pps, Hex("68ce3c80"));
  ASSERT_TRUE(h.profileLevelId);
  EXPECT_EQ((*h.profileLevelId)[0], 0x42);

  const Format* a = s->media[1].Find(Codec::MPEG4Audio);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->channels, 2u);
  auto m = ParseMPEG4AudioParams(*a);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->config.sampleRate, 48000);
  EXPECT_EQ(m->config.channels, 2);
  EXPECT_EQ(m->mode, "AAC-hbr");
  EXPECT_EQ(m->sizeLength, 13);
  EXPECT_EQ(m->indexLength, 3);
  EXPECT_EQ(m->indexDeltaLength, 3);
}

TEST(SDP, CameraDescription) {
  auto s = Parse(kCamera);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->control, "rtsp://192.0.2.10:554/Streaming/Channels/101/");
  ASSERT_EQ(s->media.size(), 3u);
  EXPECT_EQ(s->FindMedia(Codec::H265), 0u);
  auto h = ParseH265Params(*s->media[0].Find(Codec::H265));
  EXPECT_EQ(h.sets.vps.size(), 24u);
  EXPECT_EQ(h.sets.sps, Hex("420101016000000300900000030000030078a003c08010e596566924caf0168080000003008000000f04"));
  EXPECT_EQ(h.sets.pps, Hex("4401c172b46240"));
  EXPECT_TRUE(h.sets.Complete(Codec::H265));
  EXPECT_EQ(h.maxDonDiff, 0);
  // PCMU needs no rtpmap.
  ASSERT_EQ(s->media[1].formats.size(), 1u);
  EXPECT_EQ(s->media[1].formats[0].encoding, "PCMU");
  EXPECT_EQ(s->media[1].formats[0].clockRate, 8000u);
  EXPECT_FALSE(s->media[1].formats[0].CodecOf());
  EXPECT_FALSE(s->media[2].formats[0].CodecOf());
}

TEST(SDP, OpusAndParameterSpelling) {
  auto s = Parse(
      "v=0\r\nm=audio 0 RTP/AVP 111 0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 sprop-stereo=0; useinbandfec=1\r\n"
      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 h264/90000\r\na=fmtp:97 Packetization-Mode=1; SPROP-PARAMETER-SETS=Z0LADdoF,"
      "!!!,aM48gA\r\n");
  ASSERT_TRUE(s) << s.error().Text();
  const Format* o = s->media[0].Find(Codec::Opus);
  ASSERT_TRUE(o);
  EXPECT_EQ(ParseOpusParams(*o).config.channels, 1);
  const Format* v = s->media[1].Find(Codec::H264);
  ASSERT_TRUE(v);
  auto h = ParseH264Params(*v);
  EXPECT_EQ(h.packetizationMode, 1);
  EXPECT_EQ(h.sets.sps, Hex("6742c00dda05"));
  EXPECT_EQ(h.sets.pps, Hex("68ce3c80"));  // unpadded base64 decodes; the garbage entry is skipped
}

TEST(SDP, RejectsWhatIsNoDescription) {
  const char* cases[] = {
      "this is not sdp\r\nv=0\r\n",
      "m=video 0 RTP/AVP 96\r\n",
      "=\r\n",
      "<html>v=0</html>",
  };
  for (const char* c : cases) EXPECT_FALSE(Parse(c)) << c;

  std::string huge(kMaxBytes + 1, 'x');
  EXPECT_FALSE(Parse(huge));
  std::string manyMedia = "v=0\r\n";
  for (size_t i = 0; i <= kMaxMedia; ++i) manyMedia += "m=video 0 RTP/AVP 96\r\n";
  EXPECT_FALSE(Parse(manyMedia));
  std::string manyFormats = "v=0\r\nm=video 0 RTP/AVP";
  for (size_t i = 0; i <= kMaxFormatsPerMedia; ++i) manyFormats += " 96";
  EXPECT_FALSE(Parse(manyFormats + "\r\n"));
}

TEST(SDP, AMalformedLineCostsOnlyWhatItDescribes) {
  // A good H.264 video, then what a camera got wrong; the video stays
  // usable, and a later media's lines never land on an earlier one.
  const std::string video = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n";
  struct Case {
    const char* name;
    std::string rest;
    std::vector<uint8_t> formats;  // payload types left in the second media
    std::string control;           // of the second media
  };
  const Case cases[] = {
      {"media line cut short", "m=audio\r\na=rtpmap:97 opus/48000/2\r\na=control:a\r\n", {}, "a"},
      {"bad port", "m=audio x RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\na=control:a\r\n", {}, "a"},
      {"bad payload types", "m=audio 0 RTP/AVP 300 97 abc\r\na=rtpmap:97 opus/48000/2\r\n", {97}, ""},
      {"rtpmap without clock", "m=audio 0 RTP/AVP 97 98\r\na=rtpmap:97 opus\r\na=rtpmap:98 opus/48000\r\n", {98}, ""},
      {"zero clock", "m=audio 0 RTP/AVP 97 0\r\na=rtpmap:97 MPEG4-GENERIC/0\r\n", {0}, ""},
      {"bad channels", "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000/-1\r\n", {}, ""},
      {"rtpmap without payload type", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97\r\n", {97}, ""},
      {"a line that is no line", "m=audio 0 RTP/AVP 0\r\nthis is not sdp\r\n=\r\na=control:a\r\n", {0}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Parse(video + c.rest);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(s->media.size(), 2u);
    auto v = ChooseVideo(*s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->media, 0u);
    EXPECT_EQ(s->media[0].control, "v");
    EXPECT_EQ(s->media[0].formats.size(), 1u);
    std::vector<uint8_t> pts;
    for (const auto& f : s->media[1].formats) pts.push_back(f.payloadType);
    EXPECT_EQ(pts, c.formats);
    EXPECT_EQ(s->media[1].control, c.control);
  }
}

TEST(SDP, FormatChosenPerMedia) {
  // What a reader takes from each media, and so the clock its packets use.
  auto s = Parse(
      "v=0\r\nm=video 0 RTP/AVP 26 98 96\r\na=rtpmap:98 H265/90000\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 0 RTP/AVP 0 97 111\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 mode=AAC-hbr;config=1190;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "m=audio 0 RTP/AVP 0 111\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=audio 0 RTP/AVP 8\r\n"
      "m=application 0 RTP/AVP 107\r\n");
  ASSERT_TRUE(s) << s.error().Text();
  const int want[] = {96, 97, 111, 8, -1};
  ASSERT_EQ(s->media.size(), std::size(want));
  for (size_t i = 0; i < s->media.size(); ++i) {
    const Format* f = ChooseFormat(s->media[i]);
    EXPECT_EQ(f ? int(f->payloadType) : -1, want[i]) << i;
  }
  EXPECT_EQ(ChooseFormat(s->media[1])->clockRate, 48000u);
  EXPECT_EQ(ChooseVideo(*s)->format.payloadType, 96);
  EXPECT_EQ(ChooseAudio(*s)->format.payloadType, 97);
}

TEST(SDP, MPEG4AudioParametersMustDescribeTheHeaders) {
  auto fmt = [](const char* fmtp) {
    auto s =
        Parse(std::string("v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 ") + fmtp);
    return s ? s->media[0].formats[0] : Format{};
  };
  EXPECT_TRUE(ParseMPEG4AudioParams(fmt("mode=AAC-hbr;config=1408;sizelength=13;indexlength=3;indexdeltalength=3")));
  EXPECT_FALSE(fmt("mode=generic;config=1408").CodecOf());
  const char* bad[] = {
      "mode=AAC-hbr;sizelength=13;indexlength=3",              // no config
      "mode=AAC-hbr;config=14;sizelength=13;indexlength=3",    // truncated config
      "mode=AAC-hbr;config=zz;sizelength=13",                  // not hex
      "mode=AAC-hbr;config=1408;indexlength=3",                // no AU size
      "mode=AAC-hbr;config=1408;sizelength=40;indexlength=3",  // absurd field width
      "mode=AAC-hbr;config=1408;sizelength=13;indexlength=-1",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseMPEG4AudioParams(fmt(b))) << b;
}

TEST(SDP, ChoosingTracks) {
  auto g = Parse(kGStreamer);
  ASSERT_TRUE(g);
  auto v = ChooseVideo(*g);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->media, 0u);
  EXPECT_EQ(v->codec, Codec::H264);
  EXPECT_EQ(v->sets.pps, Hex("68ce3c80"));
  auto a = ChooseAudio(*g);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->media, 1u);
  EXPECT_EQ(a->clockRate, 48000u);
  ASSERT_TRUE(a->mpeg4);
  EXPECT_EQ(a->mpeg4->config.sampleRate, 48000);

  auto cam = Parse(kCamera);
  ASSERT_TRUE(cam);
  EXPECT_EQ(ChooseVideo(*cam)->codec, Codec::H265);
  EXPECT_FALSE(ChooseAudio(*cam));  // G.711 is not recorded

  // H.264 wins over an earlier H.265 media; MPEG-4 audio without a config
  // gives way to Opus; MJPEG alone is no video.
  auto both = Parse(
      "v=0\r\nm=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 mode=AAC-hbr;sizelength=13\r\n"
      "m=audio 0 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(ChooseVideo(*both)->media, 1u);
  EXPECT_EQ(ChooseVideo(*both)->codec, Codec::H264);
  EXPECT_EQ(ChooseAudio(*both)->codec, Codec::Opus);
  EXPECT_EQ(ChooseAudio(*both)->media, 3u);
  auto mjpeg = Parse("v=0\r\nm=video 0 RTP/AVP 26\r\n");
  ASSERT_TRUE(mjpeg);
  EXPECT_FALSE(ChooseVideo(*mjpeg));
}

TEST(Base64, DecodesWithAndWithoutPadding) {
  EXPECT_EQ(DecodeBase64("aM48gA=="), Hex("68ce3c80"));
  EXPECT_EQ(DecodeBase64("aM48gA"), Hex("68ce3c80"));
  EXPECT_EQ(DecodeBase64(""), Hex(""));
  for (const char* bad : {"a", "aM4=8gA=", "a*==", "====", "aM48g==="}) EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace vistrel::media::sdp
