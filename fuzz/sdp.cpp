// Session descriptions from a camera's DESCRIBE answer: the parser keeps to
// its limits, the codec parameters never fail the description, the format
// the client sets up for a media is the one the reader chooses and has a
// clock, and what we write from a parsed description reads back the same.
#include "media/sdp/sdp.hpp"
#include "fuzz_input.hpp"
#include "media/sdp/marshal.hpp"

using namespace vistrel::media;

namespace {

bool sameFormat(const sdp::Format& a, const sdp::Format& b) {
  return a.payloadType == b.payloadType && a.params == b.params &&
         (a.clockRate == 0 || a.encoding.empty() ||
          (a.encoding == b.encoding && a.clockRate == b.clockRate && a.channels == b.channels));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = vistrel::fuzz::AsText(data, size);
  auto s = sdp::Parse(text);
  if (!s) return 0;
  FUZZ_CHECK(text.size() <= sdp::kMaxBytes);
  FUZZ_CHECK(s->media.size() <= sdp::kMaxMedia);
  for (const auto& m : s->media) {
    FUZZ_CHECK(m.formats.size() <= sdp::kMaxFormatsPerMedia);
    for (const auto& f : m.formats) {
      FUZZ_CHECK(f.params.size() <= sdp::kMaxParams);
      (void)f.CodecOf();
      (void)sdp::ParseH264Params(f);
      (void)sdp::ParseH265Params(f);
      (void)sdp::ParseMPEG4AudioParams(f);
      (void)sdp::ParseOpusParams(f);
    }
  }
  for (const auto& m : s->media) {
    if (const sdp::Format* f = sdp::ChooseFormat(m)) FUZZ_CHECK(f->clockRate > 0);
  }
  if (auto v = sdp::ChooseVideo(*s)) {
    const sdp::Format* f = sdp::ChooseFormat(s->media[v->media]);
    FUZZ_CHECK(f && f->payloadType == v->format.payloadType);
  }
  if (auto a = sdp::ChooseAudio(*s)) {
    const sdp::Format* f = sdp::ChooseFormat(s->media[a->media]);
    FUZZ_CHECK(f && f->payloadType == a->format.payloadType && f->clockRate == a->clockRate);
  }

  // Written out, the description must read back; written again, it must
  // give the same text.
  std::string out = sdp::Marshal(*s);
  auto back = sdp::Parse(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(sdp::Marshal(*back) == out);
  FUZZ_CHECK(back->media.size() == s->media.size());
  for (size_t i = 0; i < s->media.size(); ++i) {
    const auto &a = s->media[i], &b = back->media[i];
    FUZZ_CHECK(a.type == b.type && a.port == b.port && a.control == b.control);
    FUZZ_CHECK(a.formats.size() == b.formats.size());
    for (size_t k = 0; k < a.formats.size(); ++k) FUZZ_CHECK(sameFormat(a.formats[k], b.formats[k]));
  }
  return 0;
}
