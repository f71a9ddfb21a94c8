// Fragmented MP4 as recordings, crash repair and playback read it back.
//
// Input byte 0, bit 0 clear: the rest is a file. The box walk covers it
// without gaps and stays inside it, in memory and from a file alike; init
// and `moof` readers keep to their caps, and to the file when told its size.
//
// Bit 0 set: the rest drives the writer (tracks with parameter sets from
// real encoders or from the input, fragments of runs with fuzz-chosen
// durations, sizes, flags and composition offsets), and the reader must
// give back exactly what was written.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "media/fmp4/reader.hpp"
#include "media/fmp4/writer.hpp"
#include "media/h264/h264.hpp"
#include "media/h265/h265.hpp"
#include "media_input.hpp"

using namespace vistrel::media;
using namespace vistrel::media::fmp4;
using vistrel::fuzz::Input;

namespace {

bool eq(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Parameter sets from libx264 (High; 4:2:2 10-bit; cropped) and libx265
// (Main; Main 10 cropped; 4:4:4), MPEG-4 audio configs from ffmpeg and
// cameras.
struct VideoSets {
  Codec codec;
  const char *vps, *sps, *pps;
};
const std::array<VideoSets, 6> kVideo = {{
    {Codec::H264, "", "6764000cacd94141fb011000000300100000030140f1429960", "68ebe094b22c"},
    {Codec::H264, "", "677a000db6cd9416096c0440000003004000000c83c50a6580", "68ebe0e4b22c"},
    {Codec::H264, "", "6764000dacd9416097aac044000003000400000300c83c50a658", "68ebe0e4b22c"},
    {Codec::H265, "40010c01ffff01600000030090000003000003003c959809",
     "42010101600000030090000003000003003ca00a080f165959a4932bc05a020000030002000003001410", "4401c172b46240"},
    {Codec::H265, "40010c01ffff02200000030090000003000003003c959809",
     "42010102200000030090000003000003003ca00b08048754d96566924caf016808000003000800000300c840", "4401c172b46240"},
    {Codec::H265, "40010c01ffff0408000003009e0800000300003c959809",
     "4201010408000003009e0800000300003c90014101e2cb2b349265780b702020004000000300400000030282", "4401c172860c4624"},
}};
const std::array<const char*, 4> kAudioConfigs = {"1190", "1210", "1408", "2b920800"};

// A file descriptor holding the bytes, for the walk over a file.
struct MemFile {
  int fd;
  explicit MemFile(ByteView data) : fd(::memfd_create("fmp4", 0)) {
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameBoxes(const std::vector<Box>& a, const std::vector<Box>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].offset != b[i].offset || a[i].size != b[i].size || a[i].header != b[i].header)
      return false;
  }
  return true;
}

void checkRaw(ByteView file, size_t limit) {
  auto boxes = WalkBoxes(file);
  int64_t at = 0;
  for (const auto& b : boxes) {
    FUZZ_CHECK(b.offset == at && (b.header == 8 || b.header == 16) && b.size >= b.header);
    FUZZ_CHECK(b.End() <= int64_t(file.size()));
    at = b.End();
  }
  // The file walk finds the same boxes, and within a limit those of the prefix.
  MemFile mf(file);
  if (mf.fd >= 0) {
    auto fromFile = WalkFile(mf.fd);
    FUZZ_CHECK(fromFile && sameBoxes(*fromFile, boxes));
    limit = std::min(limit, file.size());
    auto limited = WalkFile(mf.fd, int64_t(limit));
    FUZZ_CHECK(limited && sameBoxes(*limited, WalkBoxes(file.first(limit))));
  }

  auto init = ParseInit(file);
  if (init) FUZZ_CHECK(!init->tracks.empty());
  for (const auto& b : boxes) {
    if (b.type != "moof") continue;
    ByteView moof = file.subspan(size_t(b.offset), size_t(b.size));
    auto f = ParseMoof(moof, b.offset, init ? &*init : nullptr);
    if (f) {
      size_t total = 0;
      for (const auto& t : f->trafs) total += t.samples.size();
      FUZZ_CHECK(total <= kMaxSamplesPerMoof);
      for (const auto& t : f->trafs) (void)t.Duration();
    }
    // Knowing the file, the samples also fit it: no more than its bytes,
    // each one's data inside it; and a moof that fits reads the same.
    auto inFile = ParseMoof(moof, b.offset, init ? &*init : nullptr, int64_t(file.size()));
    if (inFile) {
      FUZZ_CHECK(f.has_value());
      size_t total = 0;
      for (const auto& t : inFile->trafs) {
        total += t.samples.size();
        for (const auto& s : t.samples)
          FUZZ_CHECK(s.dataOffset >= 0 && s.dataOffset + int64_t(s.size) <= int64_t(file.size()));
      }
      FUZZ_CHECK(total <= file.size());
      FUZZ_CHECK(inFile->trafs.size() == f->trafs.size());
    }
    (void)BaseDecodeTime(file.subspan(size_t(b.BodyOffset()), size_t(b.size - b.header)));
  }
}

struct Written {
  Track track;
  bool valid = true;  // what the writer must accept
};

Written makeTrack(Input& in, size_t index) {
  Written w;
  Track& t = w.track;
  uint8_t kind = in.Byte();
  t.id = (kind & 0x04) ? in.Byte() : uint32_t(index + 1);
  t.timescale = (kind & 0x08) ? in.U32() : 90000;
  switch (kind & 3) {
    case 0:
    case 1: {
      const VideoSets& v = kVideo[in.Byte() % kVideo.size()];
      t.codec = v.codec;
      t.sets.vps = vistrel::testing::Hex(v.vps);
      t.sets.sps = vistrel::testing::Hex(v.sps);
      t.sets.pps = vistrel::testing::Hex(v.pps);
      if (kind & 0x10) {
        // An SPS of the input's after the codec's header: the writer refuses what the reader refuses.
        auto r = in.Record();
        t.sets.sps.resize(t.codec == Codec::H264 ? 1 : 2);
        t.sets.sps.insert(t.sets.sps.end(), r.begin(), r.end());
        w.valid = t.sets.sps.size() <= 0xFFFF && (t.codec == Codec::H264 ? h264::ParseSPS(t.sets.sps).has_value()
                                                                         : h265::ParseSPS(t.sets.sps).has_value());
      }
      break;
    }
    case 2: {
      t.codec = Codec::MPEG4Audio;
      auto c = MPEG4AudioConfig::Parse(vistrel::testing::Hex(kAudioConfigs[in.Byte() % kAudioConfigs.size()]));
      if (kind & 0x10) {
        auto r = in.Bytes(in.Byte() % 8);
        if (auto own = MPEG4AudioConfig::Parse(r)) c = std::move(own);
      }
      t.aac = *c;
      break;
    }
    default:
      t.codec = Codec::Opus;
      t.opus.channels = in.Byte() % 4;
      w.valid = t.opus.channels <= 2;
      break;
  }
  return w;
}

void checkRoundTrip(Input& in) {
  Brands brands = (in.Byte() & 1) ? RecordingBrands() : StreamingBrands();
  size_t n = 1 + in.Byte() % 3;
  std::vector<Written> written;
  std::vector<Track> tracks;
  std::set<uint32_t> ids;
  bool valid = true;
  for (size_t i = 0; i < n; ++i) {
    written.push_back(makeTrack(in, i));
    const Track& t = written.back().track;
    valid &= written.back().valid && t.id != 0 && t.timescale != 0 && ids.insert(t.id).second;
    tracks.push_back(t);
  }
  auto initBytes = InitSegment(brands, tracks);
  FUZZ_CHECK(initBytes.has_value() == valid);
  if (!initBytes) return;

  auto init = ParseInit(*initBytes);
  FUZZ_CHECK(init.has_value());
  FUZZ_CHECK(init->majorBrand == brands.major && init->tracks.size() == tracks.size());
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Track& t = tracks[i];
    const TrackInfo& r = init->tracks[i];
    FUZZ_CHECK(r.id == t.id && r.timescale == t.timescale && r.codec == t.codec);
    FUZZ_CHECK(r.handler == (IsVideo(t.codec) ? "vide" : "soun"));
    FUZZ_CHECK(r.defaultDuration == 0 && r.defaultSize == 0 && r.defaultFlags == 0);
    if (t.codec == Codec::H264 || t.codec == Codec::H265) {
      FUZZ_CHECK(r.sampleEntry == (t.codec == Codec::H264 ? "avc1" : "hvc1"));
      FUZZ_CHECK(r.sets == t.sets);
      uint32_t w, h;
      if (t.codec == Codec::H264) {
        auto s = h264::ParseSPS(t.sets.sps);
        w = s->width, h = s->height;
      } else {
        auto s = h265::ParseSPS(t.sets.sps);
        w = s->width, h = s->height;
      }
      FUZZ_CHECK(r.width == w && r.height == h);
    } else if (t.codec == Codec::MPEG4Audio) {
      FUZZ_CHECK(r.sampleEntry == "mp4a" && r.audioConfig == t.aac.raw);
      FUZZ_CHECK(r.channels == (t.aac.channels > 0 ? t.aac.channels : 2));
    } else {
      FUZZ_CHECK(r.sampleEntry == "Opus" && r.channels == std::max(t.opus.channels, 1));
    }
  }

  // Fragments: runs of samples over the tracks, data taken from the input.
  Bytes file = *initBytes;
  struct Fragment {
    uint32_t sequence;
    std::vector<TrackRun> runs;
  };
  std::vector<std::vector<Sample>> samples;  // one list per run, alive until read back
  std::vector<Fragment> fragments;
  samples.reserve(64);
  size_t nfrag = in.Byte() % 4;
  for (size_t k = 0; k < nfrag; ++k) {
    Fragment f{in.U32(), {}};
    size_t nruns = in.Byte() % 4;
    for (size_t r = 0; r < nruns && samples.size() < 64; ++r) {
      uint8_t c = in.Byte();
      TrackRun run;
      run.trackId = tracks[c % tracks.size()].id;
      run.baseDecodeTime = (c & 0x80) ? uint64_t(in.U32()) << 32 | in.U32() : in.U32();
      auto& list = samples.emplace_back();
      size_t count = in.Byte() % 8;
      for (size_t i = 0; i < count; ++i) {
        uint8_t sc = in.Byte();
        Sample s;
        s.duration = (sc & 1) ? in.U32() : in.U16();
        s.nonSync = sc & 2;
        s.compositionOffset = (sc & 4) ? int32_t(in.U32()) : 0;
        s.data = in.Bytes((sc & 8) ? in.U16() : in.Byte());
        list.push_back(s);
      }
      run.samples = list;
      f.runs.push_back(run);
    }
    AppendFragment(f.sequence, f.runs, file);
    fragments.push_back(std::move(f));
  }

  auto boxes = WalkBoxes(file);
  FUZZ_CHECK(boxes.size() == 2 + 2 * fragments.size());
  FUZZ_CHECK(boxes.back().End() == int64_t(file.size()));
  for (size_t k = 0; k < fragments.size(); ++k) {
    const Box& moof = boxes[2 + 2 * k];
    const Box& mdat = boxes[3 + 2 * k];
    FUZZ_CHECK(moof.type == "moof" && mdat.type == "mdat");
    auto got = ParseMoof(ByteView(file).subspan(size_t(moof.offset), size_t(moof.size)), moof.offset, &*init,
                         int64_t(file.size()));
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(got->sequence == fragments[k].sequence);
    std::vector<const TrackRun*> runs;
    for (const auto& r : fragments[k].runs) {
      if (!r.samples.empty()) runs.push_back(&r);
    }
    FUZZ_CHECK(got->trafs.size() == runs.size());
    ByteView moofBody = ByteView(file).subspan(size_t(moof.BodyOffset()), size_t(moof.size - moof.header));
    for (size_t i = 0; i < runs.size(); ++i) {
      const TrackRun& want = *runs[i];
      const TrafInfo& t = got->trafs[i];
      FUZZ_CHECK(t.trackId == want.trackId && t.baseDecodeTime == want.baseDecodeTime);
      FUZZ_CHECK(t.samples.size() == want.samples.size());
      // The first traf of the track gives the fragment index its time.
      if (got->Find(want.trackId) == &t) FUZZ_CHECK(BaseDecodeTime(moofBody, want.trackId) == want.baseDecodeTime);
      for (size_t s = 0; s < t.samples.size(); ++s) {
        const SampleInfo& a = t.samples[s];
        const Sample& b = want.samples[s];
        FUZZ_CHECK(a.duration == b.duration && a.size == b.data.size());
        FUZZ_CHECK(a.Sync() == !b.nonSync && a.compositionOffset == b.compositionOffset);
        FUZZ_CHECK(a.dataOffset >= mdat.BodyOffset() && a.dataOffset + int64_t(a.size) <= mdat.End());
        FUZZ_CHECK(eq(ByteView(file).subspan(size_t(a.dataOffset), a.size), b.data));
      }
    }
  }
  checkRaw(file, file.size() / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  uint8_t mode = in.Byte();
  if (mode & 1) {
    checkRoundTrip(in);
  } else {
    ByteView file = in.Rest();
    checkRaw(file, size_t(mode) * 256);
  }
  return 0;
}
