// Parameter sets and NAL unit framing as cameras and files deliver them: the
// H.264/H.265 SPS readers stay within the ranges the codecs allow, the codec
// strings agree with what the readers parsed, Annex B and length-prefixed
// forms convert into each other without loss, and emulation prevention
// taken out after being put in gives the bytes back.
//
// Input: one byte choosing the codec (bit 0: H.265) and whether the rest is
// a byte stream (bit 1) or a single NAL unit's payload after a fixed header.
#include <algorithm>
#include <cmath>

#include "fuzz_input.hpp"
#include "media/bits.hpp"
#include "media/codec.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media_input.hpp"

using namespace vistrel::media;

namespace {

bool eq(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same(const AccessUnit& a, const AccessUnit& b) {
  if (a.Count() != b.Count()) return false;
  for (size_t i = 0; i < a.Count(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

void checkH264(ByteView nalu) {
  (void)h264::CodecString(nalu);
  auto s = h264::ParseSPS(nalu);
  if (!s) return;
  FUZZ_CHECK(s->id <= 31);
  FUZZ_CHECK(s->chromaFormat <= 3);
  FUZZ_CHECK(s->bitDepthLuma >= 8 && s->bitDepthLuma <= 14);
  FUZZ_CHECK(s->bitDepthChroma >= 8 && s->bitDepthChroma <= 14);
  FUZZ_CHECK(s->log2MaxFrameNum >= 4 && s->log2MaxFrameNum <= 16);
  FUZZ_CHECK(s->log2MaxPocLsb >= 4 && s->log2MaxPocLsb <= 16);
  FUZZ_CHECK(s->pocType <= 2);
  FUZZ_CHECK(s->widthMbs >= 1 && s->widthMbs <= 1024 && s->heightMapUnits >= 1 && s->heightMapUnits <= 1024);
  FUZZ_CHECK(s->width >= 1 && s->width <= s->widthMbs * 16);
  FUZZ_CHECK(s->height >= 1 && s->height <= s->heightMapUnits * 16 * (s->frameMbsOnly ? 1 : 2));
  FUZZ_CHECK(!s->maxNumReorderFrames || *s->maxNumReorderFrames <= 16);
  FUZZ_CHECK(!s->maxDecFrameBuffering || *s->maxDecFrameBuffering <= 16);
  uint32_t dpb = h264::MaxDpbFrames(*s);
  FUZZ_CHECK(dpb >= 1 && dpb <= 16);
  double fps = s->FrameRate();
  FUZZ_CHECK(std::isfinite(fps) && fps >= 0);
  // The codec string is read from the NAL unit's bytes, the SPS through
  // emulation prevention: they agree whenever the first bytes hold no escape.
  Bytes head = RemoveEmulationPrevention(nalu.first(std::min<size_t>(nalu.size(), 6)));
  if (eq(ByteView(head).first(4), nalu.first(4))) {
    char want[16];
    std::snprintf(want, sizeof want, "avc1.%02x%02x%02x", s->profile, s->constraints, s->level);
    FUZZ_CHECK(h264::CodecString(nalu) == want);
  }
}

void checkH265(ByteView nalu) {
  std::string codec = h265::CodecString(nalu);
  FUZZ_CHECK(codec.starts_with("hvc1") && codec.size() < 64);
  auto s = h265::ParseSPS(nalu);
  if (!s) return;
  FUZZ_CHECK(s->id <= 15);
  FUZZ_CHECK(s->chromaFormat <= 3);
  FUZZ_CHECK(s->bitDepthLuma >= 8 && s->bitDepthLuma <= 16);
  FUZZ_CHECK(s->bitDepthChroma >= 8 && s->bitDepthChroma <= 16);
  FUZZ_CHECK(s->log2MaxPocLsb >= 4 && s->log2MaxPocLsb <= 16);
  FUZZ_CHECK(s->codedWidth >= 1 && s->codedWidth <= 16888 && s->codedHeight >= 1 && s->codedHeight <= 16888);
  FUZZ_CHECK(s->width >= 1 && s->width <= s->codedWidth && s->height >= 1 && s->height <= s->codedHeight);
  FUZZ_CHECK(s->maxDecPicBuffering >= 1 && s->maxDecPicBuffering <= 16 && s->maxNumReorderPics <= 16);
  double fps = s->FrameRate();
  FUZZ_CHECK(std::isfinite(fps) && fps >= 0);
  // The codec string's tier and level come from the same bits the reader parsed.
  char tierLevel[16];
  std::snprintf(tierLevel, sizeof tierLevel, ".%c%u", s->tier ? 'H' : 'L', unsigned(s->level));
  FUZZ_CHECK(codec.find(tierLevel) != std::string::npos);
}

void checkNalu(bool h265, ByteView nalu) {
  // What escaping puts in, removal takes out again.
  Bytes rbsp = RemoveEmulationPrevention(nalu);
  FUZZ_CHECK(rbsp.size() <= nalu.size());
  FUZZ_CHECK(RemoveEmulationPrevention(vistrel::fuzz::AddEmulationPrevention(rbsp)) == rbsp);
  FUZZ_CHECK(RemoveEmulationPrevention(vistrel::fuzz::AddEmulationPrevention(nalu)) == Bytes(nalu.begin(), nalu.end()));
  if (h265) {
    checkH265(nalu);
  } else {
    checkH264(nalu);
  }
}

void checkAudioConfig(ByteView asc) {
  auto c = MPEG4AudioConfig::Parse(asc);
  if (!c) return;
  FUZZ_CHECK(c->objectType > 0 && c->sampleRate > 0 && c->sampleRate < (1 << 24));
  FUZZ_CHECK(c->channels >= 0 && c->channels <= 8 && c->channels != 7);
  FUZZ_CHECK(c->frameLength == 960 || c->frameLength == 1024);
  FUZZ_CHECK(c->extensionSampleRate >= 0);
  FUZZ_CHECK(eq(c->raw, asc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vistrel::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  bool h265 = mode & 1;
  Codec codec = h265 ? Codec::H265 : Codec::H264;
  ByteView rest = in.Rest();
  checkAudioConfig(rest.first(std::min<size_t>(rest.size(), 8)));

  if (!(mode & 2)) {
    // One NAL unit: an SPS header, then the payload as given.
    Bytes nalu = h265 ? Bytes{0x42, 0x01} : Bytes{0x67};
    nalu.insert(nalu.end(), rest.begin(), rest.end());
    checkNalu(h265, nalu);
    return 0;
  }

  AccessUnit au;
  static constexpr int kLengthSizes[4] = {1, 2, 4, 3};
  if (auto r = SplitLengthPrefixed(rest, au, kLengthSizes[mode >> 2 & 3]); r) {
    FUZZ_CHECK(au.ByteSize() <= rest.size() && au.Count() <= kMaxNalusPerAccessUnit);
  }
  if (!SplitAnnexB(rest, au)) return 0;
  FUZZ_CHECK(au.ByteSize() <= rest.size() && au.Count() <= kMaxNalusPerAccessUnit);
  for (ByteView n : au) FUZZ_CHECK(!n.empty() && n.back() != 0);

  if (au.Empty()) return 0;  // start codes before nothing but zeros

  // Annex B -> length-prefixed -> Annex B gives the same NAL units.
  Bytes prefixed;
  AppendLengthPrefixed(au, prefixed);
  AccessUnit back;
  FUZZ_CHECK(SplitLengthPrefixed(prefixed, back).has_value());
  FUZZ_CHECK(same(au, back));
  Bytes annexB;
  AppendAnnexB(back, annexB);
  FUZZ_CHECK(SplitAnnexB(annexB, back).has_value());
  FUZZ_CHECK(same(au, back));

  // The parameter sets kept are the unit's last ones.
  ParameterSets sets;
  sets.Update(codec, au);
  ByteView lastSps;
  for (ByteView n : au) {
    if (h265 ? h265::TypeOf(n) == h265::kSPS : h264::TypeOf(n) == h264::kSPS) lastSps = n;
    checkNalu(h265, n);
  }
  FUZZ_CHECK(eq(sets.sps, lastSps));
  FUZZ_CHECK(!sets.Update(codec, au));  // the same unit again changes nothing
  return 0;
}
