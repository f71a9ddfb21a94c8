// Fragmented MP4 (ISO/IEC 14496-12) as the recordings and the browser
// live view use it: an initialisation part (`ftyp`, `moov` with empty
// sample tables and `mvex`) and fragments of one `moof` and one `mdat`.
//
// The muxer holds no state between calls: the caller keeps sequence
// numbers and decode times, and gives each sample its duration. Video
// samples are length-prefixed NAL units (4-byte lengths).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"

namespace vistrel::media::fmp4 {

struct Brands {
  std::string major;  // four characters
  uint32_t minor = 0;
  std::vector<std::string> compatible;
};

// "mp42", minor version 1, compatible "mp41", "mp42", "isom", "hlsf": the recordings' files.
Brands RecordingBrands();
// "iso5", minor version 512, compatible "iso5", "iso6", "mp41": segments for a browser's media source.
Brands StreamingBrands();

struct Track {
  uint32_t id = 1;
  uint32_t timescale = 90000;
  Codec codec = Codec::H264;
  ParameterSets sets;    // H.264: SPS and PPS; H.265: VPS, SPS and PPS
  MPEG4AudioConfig aac;  // MPEG-4 audio: the AudioSpecificConfig (raw) and what it says
  OpusConfig opus;       // Opus: the channel count
};

// `ftyp` and `moov` for the tracks, in the order given. Fails on a video
// track without usable parameter sets, an audio track without a config,
// a track ID of 0 or one used twice.
core::Result<Bytes> InitSegment(const Brands& brands, std::span<const Track> tracks);

struct Sample {
  uint32_t duration = 0;          // in the track's timescale
  int32_t compositionOffset = 0;  // PTS − DTS
  bool nonSync = false;           // not a random-access point
  ByteView data;
};

struct TrackRun {
  uint32_t trackId = 1;
  uint64_t baseDecodeTime = 0;  // the first sample's decode time, in the track's timescale
  std::span<const Sample> samples;
};

// Appends `moof` (sequence number, one `traf` per run in the order given)
// and the `mdat` header; the sample data must follow in the same order
// (each run's samples, run after run). Gives the number of bytes the
// sample data will take. Runs without samples are left out.
size_t AppendFragmentHeader(uint32_t sequence, std::span<const TrackRun> runs, Bytes& out);

// The whole fragment: header and sample data.
void AppendFragment(uint32_t sequence, std::span<const TrackRun> runs, Bytes& out);

// Per-sample flag of a sample that is not a sync sample (sample_is_non_sync_sample).
inline constexpr uint32_t kNonSyncSampleFlags = 0x00010000;

}  // namespace vistrel::media::fmp4
