/*
 * Builds fragmented MP4 in memory: InitSegment makes the ftyp and moov that describe the tracks,
 * and AppendFragment adds a moof and mdat for each batch of samples. Every box is written by
 * appending big-endian fields to a byte buffer between open and close, where close fills in the
 * size once the content is known. Sample tables in the moov stay empty, since the fragments carry
 * durations, sizes and decode times. AppendFragmentHeader can also be used alone, and its caller
 * then has to append the sample data itself in the same order.
 */
#include "media/fmp4/writer.hpp"

#include <algorithm>
#include <set>

#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"

namespace vistrel::media::fmp4 {

namespace {

void u8(Bytes& b, uint8_t v) {
  b.push_back(v);
}
void u16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void u24(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void u32(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void u64(Bytes& b, uint64_t v) {
  u32(b, uint32_t(v >> 32));
  u32(b, uint32_t(v));
}
void zeros(Bytes& b, size_t n) {
  b.insert(b.end(), n, 0);
}
void fourcc(Bytes& b, std::string_view t) {
  // Writes exactly four bytes: a shorter name is padded with spaces and a longer one is cut.
  for (size_t i = 0; i < 4; ++i) b.push_back(i < t.size() ? uint8_t(t[i]) : uint8_t(' '));
}
void bytes(Bytes& b, ByteView v) {
  b.insert(b.end(), v.begin(), v.end());
}
void put32(Bytes& b, size_t at, uint32_t v) {
  // Overwrites bytes already in the buffer and never grows it, so at + 3 must lie inside.
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// Opens a box; Close patches its size.
size_t open(Bytes& b, std::string_view type) {
  // The box is known by its position and not by a pointer, because the buffer may move as it
  // grows.
  size_t at = b.size();
  u32(b, 0);
  fourcc(b, type);
  return at;
}
size_t openFull(Bytes& b, std::string_view type, uint8_t version, uint32_t flags) {
  size_t at = open(b, type);
  u8(b, version);
  u24(b, flags);
  return at;
}
void close(Bytes& b, size_t at) {
  // The size runs from the size field to the current end, so inner boxes must be closed before
  // outer ones and nothing of the box may follow. A full box with one 32-bit field gives 8 + 4 + 4
  // = 16.
  put32(b, at, uint32_t(b.size() - at));
}

void matrix(Bytes& b) {
  // The identity matrix: 1.0 is 0x00010000 in 16.16 format, but 0x40000000 in the last column,
  // which is 2.30.
  static constexpr uint32_t kUnity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : kUnity) u32(b, v);
}

struct VideoInfo {
  uint32_t width = 0, height = 0;
};

core::Result<VideoInfo> avcC(Bytes& b, const ParameterSets& sets) {
  // Bytes 1 to 3 of the SPS are copied below, hence the minimum of 4. The checks come before the
  // box is opened, so a failure adds nothing to b.
  if (sets.sps.size() < 4 || sets.pps.empty()) return core::Fail("fmp4: H.264 track without SPS and PPS");
  // Each set is stored behind a 16-bit length.
  if (sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF) return core::Fail("fmp4: parameter set too large");
  auto sps = h264::ParseSPS(sets.sps);
  if (!sps) return std::unexpected(sps.error().Wrap("fmp4"));
  size_t at = open(b, "avcC");
  u8(b, 1);
  u8(b, sets.sps[1]);
  u8(b, sets.sps[2]);
  u8(b, sets.sps[3]);
  u8(b, 0xFF);  // 4-byte NAL unit lengths
  u8(b, 0xE1);  // one SPS
  u16(b, uint16_t(sets.sps.size()));
  bytes(b, sets.sps);
  u8(b, 1);
  u16(b, uint16_t(sets.pps.size()));
  bytes(b, sets.pps);
  // The chroma and bit-depth fields that the high profiles require.
  if (sps->profile != 66 && sps->profile != 77 && sps->profile != 88) {
    // The unused high bits are ones. 4:2:0 video (chroma format 1) gives 0xFD, and a depth of 10
    // bits gives 0xF8 | 2 = 0xFA.
    u8(b, uint8_t(0xFC | (sps->chromaFormat & 3)));
    u8(b, uint8_t(0xF8 | ((sps->bitDepthLuma - 8) & 7)));
    u8(b, uint8_t(0xF8 | ((sps->bitDepthChroma - 8) & 7)));
    // No SPS extension units follow.
    u8(b, 0);
  }
  close(b, at);
  return VideoInfo{sps->width, sps->height};
}

core::Result<VideoInfo> hvcC(Bytes& b, const ParameterSets& sets) {
  if (sets.vps.empty() || sets.sps.size() < 3 || sets.pps.empty()) {
    return core::Fail("fmp4: H.265 track without VPS, SPS and PPS");
  }
  if (sets.vps.size() > 0xFFFF || sets.sps.size() > 0xFFFF || sets.pps.size() > 0xFFFF) {
    return core::Fail("fmp4: parameter set too large");
  }
  auto sps = h265::ParseSPS(sets.sps);
  if (!sps) return std::unexpected(sps.error().Wrap("fmp4"));
  // sps_max_sub_layers_minus1 and sps_temporal_id_nesting_flag follow the 2-byte header.
  uint8_t subLayers = uint8_t(((sets.sps[2] >> 1) & 7) + 1);
  bool nested = sets.sps[2] & 1;
  size_t at = open(b, "hvcC");
  u8(b, 1);
  // Two bits of profile space, one of tier and five of profile: profile 1 in the lower tier and
  // space 0 gives 0x01.
  u8(b, uint8_t((sps->profileSpace & 3) << 6 | (sps->tier ? 0x20 : 0) | (sps->profile & 0x1F)));
  u32(b, sps->compatibilityFlags);
  for (uint8_t c : sps->constraintBytes) u8(b, c);
  u8(b, sps->level);
  u16(b, 0xF000);  // min_spatial_segmentation_idc 0
  u8(b, 0xFC);     // parallelismType 0
  u8(b, uint8_t(0xFC | (sps->chromaFormat & 3)));
  u8(b, uint8_t(0xF8 | ((sps->bitDepthLuma - 8) & 7)));
  u8(b, uint8_t(0xF8 | ((sps->bitDepthChroma - 8) & 7)));
  u16(b, 0);  // avgFrameRate unknown
  // Holds the sub-layer count, the nesting flag and the NAL length size minus one. One nested
  // sub-layer with 4-byte lengths gives 1 << 3 | 4 | 3 = 0x0F.
  u8(b, uint8_t((subLayers & 7) << 3 | (nested ? 4 : 0) | 3));
  u8(b, 3);  // arrays: VPS, SPS, PPS
  const std::pair<uint8_t, const Bytes*> arrays[3] = {
      {h265::kVPS, &sets.vps}, {h265::kSPS, &sets.sps}, {h265::kPPS, &sets.pps}};
  for (const auto& [type, nalu] : arrays) {
    u8(b, uint8_t(0x80 | type));  // array_completeness
    // One unit in each array, followed by its length and bytes.
    u16(b, 1);
    u16(b, uint16_t(nalu->size()));
    bytes(b, *nalu);
  }
  close(b, at);
  return VideoInfo{sps->width, sps->height};
}

// An MPEG-4 descriptor: tag, size in one to four 7-bit groups, body.
void descriptor(Bytes& b, uint8_t tag, const Bytes& body) {
  u8(b, tag);
  size_t n = body.size();
  int groups = n < (1 << 7) ? 1 : n < (1 << 14) ? 2 : n < (1 << 21) ? 3 : 4;
  // High groups go first, and all but the last have the top bit set: a body of 200 bytes gets 0x81
  // 0x48. Four groups hold sizes below 2^28.
  for (int g = groups - 1; g >= 0; --g) u8(b, uint8_t((n >> (7 * g)) & 0x7F) | (g ? 0x80 : 0));
  bytes(b, body);
}

void esds(Bytes& b, uint16_t esId, ByteView asc) {
  // Each descriptor states its size ahead of its body, so they are built from the inside out. A
  // 2-byte config makes dcd 13 + 4 = 17 bytes, es 3 + 19 + 3 = 25, and the whole box 12 + 27 = 39.
  Bytes dsi(asc.begin(), asc.end());
  Bytes dcd;
  u8(dcd, 0x40);  // MPEG-4 audio
  u8(dcd, 0x15);  // audio stream
  u24(dcd, 0);    // bufferSizeDB
  u32(dcd, 0);    // maxBitrate
  u32(dcd, 0);    // avgBitrate
  descriptor(dcd, 0x05, dsi);
  Bytes es;
  u16(es, esId);
  u8(es, 0);
  descriptor(es, 0x04, dcd);
  // The sync layer descriptor, with the value 2 predefined for MP4 files.
  descriptor(es, 0x06, Bytes{0x02});
  size_t at = openFull(b, "esds", 0, 0);
  descriptor(b, 0x03, es);
  close(b, at);
}

void audioEntryHead(Bytes& b, uint16_t channels, uint32_t rate) {
  zeros(b, 6);
  u16(b, 1);  // data_reference_index
  zeros(b, 8);
  u16(b, channels);
  u16(b, 16);
  zeros(b, 4);
  // The rate is in 16.16 format, so 48000 becomes 0xBB800000. One above 65535, such as 96000, does
  // not fit and is written as 0.
  u32(b, rate <= 0xFFFF ? rate << 16 : 0);
}

core::Result<> sampleEntry(Bytes& b, const Track& t, VideoInfo& vi) {
  if (IsVideo(t.codec)) {
    size_t at = open(b, t.codec == Codec::H264 ? "avc1" : "hvc1");
    zeros(b, 6);
    u16(b, 1);
    zeros(b, 16);
    // The picture size is known only after the SPS is parsed further down, so its place is kept
    // and filled in then.
    size_t dims = b.size();
    u16(b, 0);
    u16(b, 0);
    // 72 dpi in 16.16 format, across and down.
    u32(b, 0x00480000);
    u32(b, 0x00480000);
    u32(b, 0);
    u16(b, 1);  // frame_count
    zeros(b, 32);
    u16(b, 0x0018);
    u16(b, 0xFFFF);
    auto info = t.codec == Codec::H264 ? avcC(b, t.sets) : hvcC(b, t.sets);
    if (!info) return std::unexpected(info.error());
    vi = *info;
    b[dims] = uint8_t(vi.width >> 8);
    b[dims + 1] = uint8_t(vi.width);
    b[dims + 2] = uint8_t(vi.height >> 8);
    b[dims + 3] = uint8_t(vi.height);
    close(b, at);
    return {};
  }
  if (t.codec == Codec::MPEG4Audio) {
    if (t.aac.raw.empty()) return core::Fail("fmp4: MPEG-4 audio track without AudioSpecificConfig");
    size_t at = open(b, "mp4a");
    // The extension rate, when there is one, is preferred to the base rate.
    int rate = t.aac.extensionSampleRate > 0 ? t.aac.extensionSampleRate : t.aac.sampleRate;
    audioEntryHead(b, uint16_t(t.aac.channels > 0 ? t.aac.channels : 2), uint32_t(std::max(rate, 0)));
    esds(b, uint16_t(t.id), t.aac.raw);
    close(b, at);
    return {};
  }
  // Whatever is neither video nor MPEG-4 audio is written as Opus, so another audio codec needs
  // its own branch above this. The clamp keeps the count within its one-byte field.
  int channels = std::clamp(t.opus.channels, 1, 255);
  size_t at = open(b, "Opus");
  audioEntryHead(b, uint16_t(channels), 48000);
  size_t d = open(b, "dOps");
  u8(b, 0);  // version
  u8(b, uint8_t(channels));
  u16(b, 0);  // pre-skip: not known from the RTP stream
  u32(b, 48000);
  u16(b, 0);
  u8(b, 0);  // channel mapping family 0: mono or stereo
  close(b, d);
  close(b, at);
  if (channels > 2) return core::Fail("fmp4: Opus with more than two channels needs a channel mapping");
  return {};
}

core::Result<> trak(Bytes& b, const Track& t) {
  bool video = IsVideo(t.codec);
  // The sample entry first, so that the track header knows the picture size.
  Bytes entry;
  VideoInfo vi;
  // A failure returns before b is touched, because the partial entry is in a buffer of its own.
  if (auto r = sampleEntry(entry, t, vi); !r) return r;

  size_t trakAt = open(b, "trak");
  size_t at = openFull(b, "tkhd", 0, 3);  // enabled, in movie
  u32(b, 0);
  u32(b, 0);
  u32(b, t.id);
  u32(b, 0);
  u32(b, 0);  // duration
  zeros(b, 8);
  u16(b, 0);  // layer
  u16(b, 0);  // alternate group
  // Volume in 8.8 format: 1.0 for sound, 0 for pictures.
  u16(b, video ? 0 : 0x0100);
  u16(b, 0);
  matrix(b);
  // In 16.16 format, so 1920 becomes 0x07800000. For audio vi is still zero.
  u32(b, vi.width << 16);
  u32(b, vi.height << 16);
  close(b, at);

  size_t mdia = open(b, "mdia");
  at = openFull(b, "mdhd", 0, 0);
  u32(b, 0);
  u32(b, 0);
  // Decode times and durations in the fragments count in this unit.
  u32(b, t.timescale);
  u32(b, 0);
  u16(b, 0x55C4);  // "und"
  u16(b, 0);
  close(b, at);
  at = openFull(b, "hdlr", 0, 0);
  u32(b, 0);
  fourcc(b, video ? "vide" : "soun");
  zeros(b, 12);
  std::string_view name = video ? "VideoHandler" : "SoundHandler";
  b.insert(b.end(), name.begin(), name.end());
  u8(b, 0);
  close(b, at);

  size_t minf = open(b, "minf");
  if (video) {
    at = openFull(b, "vmhd", 0, 1);
    zeros(b, 8);
  } else {
    at = openFull(b, "smhd", 0, 0);
    zeros(b, 4);
  }
  close(b, at);
  size_t dinf = open(b, "dinf");
  size_t dref = openFull(b, "dref", 0, 0);
  u32(b, 1);
  close(b, openFull(b, "url ", 0, 1));  // data in this file
  close(b, dref);
  close(b, dinf);
  size_t stbl = open(b, "stbl");
  at = openFull(b, "stsd", 0, 0);
  u32(b, 1);
  bytes(b, entry);
  close(b, at);
  // These boxes are mandatory even with no sample to list. stsz is written apart because it has a
  // sample size field before its count.
  for (const char* empty : {"stts", "stsc", "stco"}) {
    at = openFull(b, empty, 0, 0);
    u32(b, 0);
    close(b, at);
  }
  at = openFull(b, "stsz", 0, 0);
  u32(b, 0);
  u32(b, 0);
  close(b, at);
  close(b, stbl);
  close(b, minf);
  close(b, mdia);
  close(b, trakAt);
  return {};
}

}  // namespace

Brands RecordingBrands() {
  return {"mp42", 1, {"mp41", "mp42", "isom", "hlsf"}};
}
Brands StreamingBrands() {
  return {"iso5", 512, {"iso5", "iso6", "mp41"}};
}

core::Result<Bytes> InitSegment(const Brands& brands, std::span<const Track> tracks) {
  std::set<uint32_t> ids;
  uint32_t next = 1;
  for (const auto& t : tracks) {
    // Fragments refer to tracks by ID alone, so a duplicate would make them ambiguous; 0 is not a
    // valid track ID.
    if (t.id == 0 || !ids.insert(t.id).second) return core::Fail("fmp4: track IDs must be unique and above 0");
    if (t.timescale == 0) return core::Fail("fmp4: track without timescale");
    next = std::max(next, t.id + 1);
  }
  Bytes b;
  b.reserve(1024);
  size_t at = open(b, "ftyp");
  fourcc(b, brands.major);
  u32(b, brands.minor);
  for (const auto& c : brands.compatible) fourcc(b, c);
  close(b, at);

  size_t moov = open(b, "moov");
  at = openFull(b, "mvhd", 0, 0);
  u32(b, 0);
  u32(b, 0);
  u32(b, 1000);
  u32(b, 0);
  u32(b, 0x00010000);
  u16(b, 0x0100);
  zeros(b, 10);
  matrix(b);
  zeros(b, 24);
  // The next free track ID: with tracks 1 and 5 this is 6.
  u32(b, next);
  close(b, at);
  for (const auto& t : tracks) {
    if (auto r = trak(b, t); !r) return std::unexpected(r.error());
  }
  size_t mvex = open(b, "mvex");
  for (const auto& t : tracks) {
    // Each track needs a trex for its samples to be allowed in fragments.
    at = openFull(b, "trex", 0, 0);
    u32(b, t.id);
    u32(b, 1);  // default sample description index
    u32(b, 0);
    u32(b, 0);
    // Default sample flags of 0 mean a sync sample. AppendFragmentHeader leaves flags out of a run
    // with sync samples only, so it depends on this value.
    u32(b, 0);
    close(b, at);
  }
  close(b, mvex);
  close(b, moov);
  return b;
}

size_t AppendFragmentHeader(uint32_t sequence, std::span<const TrackRun> runs, Bytes& out) {
  size_t start = out.size();
  size_t moof = open(out, "moof");
  size_t at = openFull(out, "mfhd", 0, 0);
  u32(out, sequence);
  close(out, at);
  // Where each run's data_offset field sits, and where its data starts in the mdat.
  struct Patch {
    size_t field;
    size_t dataOff;
  };
  std::vector<Patch> patches;
  patches.reserve(runs.size());
  size_t data = 0;
  for (const auto& run : runs) {
    // A run without samples gets no traf, and it adds no data either.
    if (run.samples.empty()) continue;
    bool flags = false, offsets = false;
    for (const auto& s : run.samples) {
      // The fields are present for the whole run or not at all, so a single sample that needs one
      // makes every sample carry it.
      flags |= s.nonSync;
      offsets |= s.compositionOffset != 0;
    }
    size_t traf = open(out, "traf");
    at = openFull(out, "tfhd", 0, 0x020000);  // default-base-is-moof
    u32(out, run.trackId);
    close(out, at);
    at = openFull(out, "tfdt", 1, 0);
    u64(out, run.baseDecodeTime);
    close(out, at);
    uint32_t trunFlags = 0x001 | 0x100 | 0x200 | (flags ? 0x400 : 0) | (offsets ? 0x800 : 0);
    // Version 1 makes the composition offsets signed.
    at = openFull(out, "trun", 1, trunFlags);
    u32(out, uint32_t(run.samples.size()));
    // Remembers where the zero written next is, since the offset depends on the size of the
    // finished moof.
    patches.push_back({out.size(), data});
    u32(out, 0);
    for (const auto& s : run.samples) {
      u32(out, s.duration);
      u32(out, uint32_t(s.data.size()));
      if (flags) u32(out, s.nonSync ? kNonSyncSampleFlags : 0);
      if (offsets) u32(out, uint32_t(s.compositionOffset));
      data += s.data.size();
    }
    close(out, at);
    close(out, traf);
  }
  close(out, moof);
  size_t moofSize = out.size() - start;
  // Offsets count from the start of the moof and step over the 8-byte mdat header. With a moof of
  // 300 bytes and runs of 100 and 50 bytes they are 308 and 408, and the mdat size is 158.
  for (const auto& p : patches) put32(out, p.field, uint32_t(moofSize + 8 + p.dataOff));
  u32(out, uint32_t(8 + data));
  fourcc(out, "mdat");
  return data;
}

void AppendFragment(uint32_t sequence, std::span<const TrackRun> runs, Bytes& out) {
  size_t data = AppendFragmentHeader(sequence, runs, out);
  out.reserve(out.size() + data);
  // The data must follow in the order in which the header counted it, or the patched offsets would
  // point at other samples.
  for (const auto& run : runs) {
    for (const auto& s : run.samples) bytes(out, s.data);
  }
}

}  // namespace vistrel::media::fmp4
