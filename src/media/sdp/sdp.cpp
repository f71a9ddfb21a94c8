/*
 * Reads a description line by line into a Session, then answers questions about it. Parse keeps a
 * pointer to the current media: attributes before the first m= line belong to the session, later
 * ones to the latest media. Fmtp values stay as text in Format::params, and the Parse...Params
 * functions interpret them on request. The Choose functions build on both: ChooseFormat settles
 * one format per media, and ChooseVideo and ChooseAudio look across the media for a codec among
 * those.
 */
#include "media/sdp/sdp.hpp"

#include <algorithm>
#include <charconv>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media::sdp {

namespace {

// Succeeds only when the whole text is a number that fits T: "", "96x" and, for a uint16_t,
// "70000" all fail. On "96x" the 96 is still stored in out, so callers must not use out after a
// failure.
template <class T>
bool toNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Static payload types of RFC 3551 that cameras use without an rtpmap.
void applyStatic(Format& f) {
  struct S {
    uint8_t pt;
    const char* name;
    uint32_t clock, channels;
  };
  static constexpr S kStatic[] = {{0, "PCMU", 8000, 1},  {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
                                  {14, "MPA", 90000, 0}, {26, "JPEG", 90000, 0}, {32, "MPV", 90000, 0},
                                  {33, "MP2T", 90000, 0}};
  // These are defaults: an rtpmap for the same payload type overwrites all three fields later.
  for (const auto& s : kStatic) {
    if (s.pt == f.payloadType) {
      f.encoding = s.name;
      f.clockRate = s.clock;
      f.channels = s.channels;
    }
  }
}

core::Error bad(std::string_view what, std::string_view line) {
  return core::Error("sdp: " + std::string(what) + " " + core::Quote(line.substr(0, 80)));
}

// A media line that cannot be read gives a media without formats: nothing
// of it can be used, and the lines after it do not land on the media before.
core::Result<> parseMediaLine(std::string_view v, Media& m) {
  // Runs of spaces give no empty fields, so "video  0 RTP/AVP 96" still splits into four.
  std::vector<std::string_view> f;
  size_t pos = 0;
  while (pos < v.size()) {
    size_t sp = v.find(' ', pos);
    if (sp == std::string_view::npos) sp = v.size();
    if (sp > pos) f.push_back(v.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (!f.empty()) m.type = std::string(f[0]);
  // The type is kept even here: "video 0" gives a media of type "video" with port 0 and no
  // formats.
  if (f.size() < 3) return {};
  // A port may carry a count, as in "5000/2"; only the part before the slash is the port.
  std::string_view port = f[1].substr(0, f[1].find('/'));
  if (!toNumber(port, m.port)) {
    // toNumber may have stored leading digits before it failed, as with "554x".
    m.port = 0;
    return {};
  }
  m.protocol = std::string(f[2]);
  bool rtp = m.protocol.find("RTP/") != std::string::npos;
  for (size_t i = 3; i < f.size(); ++i) {
    if (!rtp) continue;
    unsigned pt = 0;
    if (!toNumber(f[i], pt) || pt > 127) continue;  // not a format anybody can send
    // Unreadable payload types are skipped, but passing the limit fails the whole description.
    if (m.formats.size() >= kMaxFormatsPerMedia) return core::Fail("sdp: too many formats");
    Format fmt;
    fmt.payloadType = uint8_t(pt);
    applyStatic(fmt);
    m.formats.push_back(std::move(fmt));
  }
  return {};
}

// Returns the first format with this payload type, so a number listed twice has its attributes
// applied to the first entry. The pointer goes into m.formats and is good only until that vector
// changes.
Format* findFormat(Media& m, std::string_view ptText) {
  unsigned pt = 0;
  if (!toNumber(ptText, pt) || pt > 127) return nullptr;
  for (auto& f : m.formats) {
    if (f.payloadType == pt) return &f;
  }
  return nullptr;
}

// A map that cannot be read takes its format out of the media: what it
// would carry cannot be timed or decoded. A map for no listed format is
// ignored.
void parseRtpmap(std::string_view v, Media& m) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return;
  Format* f = findFormat(m, v.substr(0, sp));
  if (!f) return;
  std::string_view rest = core::TrimLineValue(v.substr(sp + 1));
  size_t s1 = rest.find('/');
  // "opus/48000/2" splits into the name "opus", clock "48000" and ch "2"; "H264/90000" leaves ch
  // empty and the channels 0.
  std::string_view clock = s1 == std::string_view::npos ? std::string_view() : rest.substr(s1 + 1), ch;
  size_t s2 = clock.find('/');
  if (s2 != std::string_view::npos) {
    ch = clock.substr(s2 + 1);
    clock = clock.substr(0, s2);
  }
  uint32_t rate = 0, channels = 0;
  if (s1 == std::string_view::npos || !toNumber(clock, rate) || rate == 0 || rate > 10'000'000 ||
      (!ch.empty() && (!toNumber(ch, channels) || channels > 255))) {
    // The pointer is turned into an index for erase and is dangling afterwards, hence the return.
    // A later fmtp for this payload type finds no format and is ignored, unless the number was
    // listed twice.
    m.formats.erase(m.formats.begin() + (f - m.formats.data()));
    return;
  }
  f->encoding = std::string(rest.substr(0, s1));
  f->clockRate = rate;
  f->channels = channels;
}

core::Result<> parseFmtp(std::string_view v, Media& m) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return {};  // a format without parameters
  Format* f = findFormat(m, v.substr(0, sp));
  if (!f) return {};
  std::string_view rest = v.substr(sp + 1);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view item = core::TrimLineValue(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // A trailing or doubled ";" leaves an empty item.
    if (item.empty()) continue;
    // Only the first "=" separates name and value, so base64 padding at the end of a value
    // survives.
    size_t eq = item.find('=');
    // Several fmtp lines for one format add to the same list, and the limit counts them together.
    if (f->params.size() >= kMaxParams) return core::Fail("sdp: too many format parameters");
    if (eq == std::string_view::npos) {
      f->params.emplace_back(core::ToLower(item), "");
    } else {
      f->params.emplace_back(core::ToLower(core::TrimLineValue(item.substr(0, eq))),
                             std::string(core::TrimLineValue(item.substr(eq + 1))));
    }
  }
  return {};
}

// A missing value and one that is not wholly a number both give dflt. Negative numbers pass
// through, so callers check or clamp the range themselves.
int intParam(const Format& f, std::string_view name, int dflt) {
  const std::string* v = f.Param(name);
  int out = 0;
  if (!v || !toNumber(std::string_view(*v), out)) return dflt;
  return out;
}

}  // namespace

// The first of several parameters with the same name wins. The pointer refers into params and does
// not outlive a change to it.
const std::string* Format::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (core::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

std::optional<Codec> Format::CodecOf() const {
  if (core::EqualFold(encoding, "H264")) return Codec::H264;
  if (core::EqualFold(encoding, "H265")) return Codec::H265;
  if (core::EqualFold(encoding, "opus")) return Codec::Opus;
  // The encoding name alone does not settle this codec: without a mode of AAC-hbr or AAC-lbr the
  // format counts as unknown.
  if (core::EqualFold(encoding, "MPEG4-GENERIC")) {
    const std::string* mode = Param("mode");
    if (mode && (core::EqualFold(*mode, "AAC-hbr") || core::EqualFold(*mode, "AAC-lbr"))) return Codec::MPEG4Audio;
  }
  return std::nullopt;
}

const Format* Media::Find(Codec c) const {
  for (const auto& f : formats) {
    if (f.CodecOf() == c) return &f;
  }
  return nullptr;
}

std::optional<size_t> Session::FindMedia(Codec c) const {
  for (size_t i = 0; i < media.size(); ++i) {
    if (media[i].Find(c)) return i;
  }
  return std::nullopt;
}

core::Result<Session> Parse(std::string_view text) {
  if (text.size() > kMaxBytes) return core::Fail("sdp: description too large");
  Session s;
  // Points into s.media, whose elements may move when it grows; it is therefore set again after
  // each push_back.
  Media* cur = nullptr;
  size_t lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are neither counted nor checked, so a description may begin with some before its
    // "v=" line.
    if (core::TrimLineValue(line).empty()) continue;
    // Counted before the line is checked for form, so unusable lines use up the limit as well.
    if (++lines > kMaxLines) return core::Fail("sdp: too many lines");
    if (lines == 1 && !line.starts_with("v=")) return std::unexpected(bad("not a description: it begins", line));
    // A line we cannot read is one we do not use.
    if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0]))) continue;
    char kind = line[0];
    std::string_view v = line.substr(2);
    switch (kind) {
      case 's':
        if (!cur) s.name = std::string(v);
        break;
      case 'm': {
        if (s.media.size() >= kMaxMedia) return core::Fail("sdp: too many media");
        Media m;
        if (auto r = parseMediaLine(v, m); !r) return std::unexpected(r.error());
        // Added even when the m= line was unreadable, so that the attributes after it have a media
        // of their own to land on.
        s.media.push_back(std::move(m));
        cur = &s.media.back();
        break;
      }
      case 'a': {
        size_t colon = v.find(':');
        std::string_view name = v.substr(0, colon);
        std::string_view val =
            colon == std::string_view::npos ? std::string_view() : core::TrimLineValue(v.substr(colon + 1));
        // Before the first m= line cur is null: control then belongs to the session, while rtpmap
        // and fmtp are dropped. A repeated control replaces the earlier one.
        if (name == "control") {
          (cur ? cur->control : s.control) = std::string(val);
        } else if (cur && name == "rtpmap") {
          parseRtpmap(val, *cur);
        } else if (cur && name == "fmtp") {
          if (auto r = parseFmtp(val, *cur); !r) return std::unexpected(r.error());
        }
        break;
      }
      default: break;
    }
  }
  return s;
}

std::optional<Bytes> DecodeBase64(std::string_view s) {
  auto b = core::Base64Decode(core::TrimLineValue(s), core::Base64Padding::Optional);
  if (!b) return std::nullopt;
  return Bytes(b->begin(), b->end());
}

namespace {

// Splits a comma-separated list of base64 NAL units.
std::vector<Bytes> nalList(const std::string* v) {
  // A null v gives an empty list, which lets callers pass the result of Param directly. Parts that
  // do not decode or decode to nothing are left out and do not count towards the 16.
  std::vector<Bytes> out;
  if (!v) return out;
  std::string_view rest(*v);
  while (!rest.empty() && out.size() < 16) {
    size_t comma = rest.find(',');
    auto b = DecodeBase64(rest.substr(0, comma));
    if (b && !b->empty()) out.push_back(std::move(*b));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Two digits make a byte: "1190" gives 0x11 0x90. Odd lengths and other characters fail, including
// a "0x" prefix; empty text succeeds with no bytes.
std::optional<Bytes> hexBytes(std::string_view s) {
  s = core::TrimLineValue(s);
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    uint8_t b = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

}  // namespace

H264Params ParseH264Params(const Format& f) {
  H264Params p;
  // Units are sorted by their NAL type, not by their place in the list, and the first of each type
  // is kept. nalList drops empty units, so TypeOf gets at least one byte.
  for (auto& n : nalList(f.Param("sprop-parameter-sets"))) {
    uint8_t t = h264::TypeOf(n);
    if (t == h264::kSPS && p.sets.sps.empty())
      p.sets.sps = std::move(n);
    else if (t == h264::kPPS && p.sets.pps.empty())
      p.sets.pps = std::move(n);
  }
  if (const std::string* v = f.Param("profile-level-id")) {
    // "42e01f" gives 0x42, 0xe0, 0x1f; any other length leaves profileLevelId unset.
    if (auto b = hexBytes(*v); b && b->size() == 3)
      p.profileLevelId = std::array<uint8_t, 3>{(*b)[0], (*b)[1], (*b)[2]};
  }
  p.packetizationMode = intParam(f, "packetization-mode", 0);
  return p;
}

H265Params ParseH265Params(const Format& f) {
  H265Params p;
  // Takes the first unit that has the type its parameter name promises; an SPS listed under
  // "sprop-vps" is passed over. Two bytes is the size of an H.265 NAL unit header.
  auto first = [&](const char* name, uint8_t type, Bytes& dst) {
    for (auto& n : nalList(f.Param(name))) {
      if (h265::TypeOf(n) == type && n.size() >= 2) {
        dst = std::move(n);
        return;
      }
    }
  };
  first("sprop-vps", h265::kVPS, p.sets.vps);
  first("sprop-sps", h265::kSPS, p.sets.sps);
  first("sprop-pps", h265::kPPS, p.sets.pps);
  // A negative value counts as 0, that is, no decoding order numbers.
  p.maxDonDiff = std::max(0, intParam(f, "sprop-max-don-diff", 0));
  return p;
}

core::Result<MPEG4AudioParams> ParseMPEG4AudioParams(const Format& f) {
  MPEG4AudioParams p;
  const std::string* cfg = f.Param("config");
  if (!cfg) return core::Fail("sdp: mpeg-4 audio without config");
  auto raw = hexBytes(*cfg);
  if (!raw) return core::Fail("sdp: bad mpeg-4 audio config " + core::Quote(*cfg));
  auto c = MPEG4AudioConfig::Parse(*raw);
  if (!c) return std::unexpected(c.error().Wrap("sdp"));
  p.config = std::move(*c);
  if (const std::string* m = f.Param("mode")) p.mode = *m;
  p.sizeLength = intParam(f, "sizelength", 0);
  p.indexLength = intParam(f, "indexlength", 0);
  p.indexDeltaLength = intParam(f, "indexdeltalength", 0);
  p.ctsDeltaLength = intParam(f, "ctsdeltalength", 0);
  p.dtsDeltaLength = intParam(f, "dtsdeltalength", 0);
  p.auxDataSizeLength = intParam(f, "auxiliarydatasizelength", 0);
  p.randomAccessIndication = intParam(f, "randomaccessindication", 0) != 0;
  p.streamStateIndication = intParam(f, "streamstateindication", 0);
  auto inRange = [](int v, int hi) { return v >= 0 && v <= hi; };
  // sizeLength has to be at least 1, so a missing "sizelength" fails here, while the other widths
  // may be 0. The usual AAC-hbr layout of 13, 3 and 3 bits passes.
  if (p.sizeLength <= 0 || p.sizeLength > 32 || !inRange(p.indexLength, 32) || !inRange(p.indexDeltaLength, 32) ||
      !inRange(p.ctsDeltaLength, 32) || !inRange(p.dtsDeltaLength, 32) || !inRange(p.auxDataSizeLength, 32) ||
      !inRange(p.streamStateIndication, 32)) {
    return core::Fail("sdp: bad mpeg-4 audio AU header layout");
  }
  return p;
}

// Both take from each media the format ChooseFormat takes, which is the one
// the RTSP client sets up.
std::optional<VideoChoice> ChooseVideo(const Session& s) {
  // The codec is the outer loop, so H.264 in the second media wins over H.265 in the first.
  for (Codec c : {Codec::H264, Codec::H265}) {
    for (size_t i = 0; i < s.media.size(); ++i) {
      const Format* f = ChooseFormat(s.media[i]);
      if (!f || f->CodecOf() != c) continue;
      // The format is copied, so the choice stays usable after the Session is gone.
      VideoChoice v{i, *f, c, {}};
      v.sets = c == Codec::H264 ? ParseH264Params(*f).sets : ParseH265Params(*f).sets;
      return v;
    }
  }
  return std::nullopt;
}

const Format* ChooseFormat(const Media& m) {
  for (Codec c : {Codec::H264, Codec::H265}) {
    if (const Format* f = m.Find(c)) return f;
  }
  for (const auto& f : m.formats) {
    // The parameters are parsed only to see whether they are usable. If not, a later MPEG-4 format
    // or Opus gets its turn.
    if (f.CodecOf() == Codec::MPEG4Audio && ParseMPEG4AudioParams(f)) return &f;
  }
  if (const Format* f = m.Find(Codec::Opus)) return f;
  // The format found here may have no codec this code knows, such as PCMU; ChooseVideo and
  // ChooseAudio then pass over the media.
  for (const auto& f : m.formats) {
    if (f.clockRate > 0) return &f;
  }
  return nullptr;
}

std::optional<AudioChoice> ChooseAudio(const Session& s) {
  for (Codec c : {Codec::MPEG4Audio, Codec::Opus}) {
    for (size_t i = 0; i < s.media.size(); ++i) {
      const Format* f = ChooseFormat(s.media[i]);
      if (!f || f->CodecOf() != c) continue;
      if (c == Codec::Opus) return AudioChoice{i, *f, c, f->clockRate, std::nullopt, ParseOpusParams(*f).config};
      auto p = ParseMPEG4AudioParams(*f);
      // Reached when ChooseFormat fell back to an MPEG-4 format for its clock rate although its
      // parameters do not parse.
      if (!p) continue;
      return AudioChoice{i, *f, c, f->clockRate, std::move(*p), {}};
    }
  }
  return std::nullopt;
}

OpusParams ParseOpusParams(const Format& f) {
  OpusParams p;
  if (f.channels == 1 || f.channels == 2) p.config.channels = int(f.channels);
  // sprop-stereo overrides the rtpmap: "opus/48000/2" with "sprop-stereo=0" gives one channel.
  // Without either, the default of OpusConfig stands.
  if (const std::string* st = f.Param("sprop-stereo")) p.config.channels = *st == "1" ? 2 : 1;
  return p;
}

}  // namespace vistrel::media::sdp
