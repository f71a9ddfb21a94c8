// Reading fragmented MP4: the walk over top-level boxes (of a file, or of
// bytes in memory), the initialisation part's tracks, and the fragments'
// decode times and samples. What crash repair, the playback index and
// tests need; sample data is located, never copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "media/codec.hpp"

namespace vistrel::media::fmp4 {

struct Box {
  std::string type;  // four characters
  int64_t offset = 0;
  int64_t size = 0;    // header included
  int64_t header = 8;  // 8, or 16 with a 64-bit size

  int64_t End() const { return offset + size; }
  int64_t BodyOffset() const { return offset + header; }
};

// Every complete box from the start of the bytes, or of the file's first
// `limit` bytes (the whole file when limit is negative). A size of 1 takes
// the 64-bit size that follows. The walk stops at a size below 8 (0, "to
// the end", included), at a box that would end past the limit, and at a
// read error. Only a file that cannot be opened or sized is an error.
std::vector<Box> WalkBoxes(ByteView data);
core::Result<std::vector<Box>> WalkFile(int fd, int64_t limit = -1);
core::Result<std::vector<Box>> WalkFile(const std::string& path, int64_t limit = -1);

// Reads n bytes at offset (short reads retried); fails at the end of file.
core::Result<Bytes> ReadAt(int fd, int64_t offset, size_t n);

struct TrackInfo {
  uint32_t id = 0;
  uint32_t timescale = 0;
  std::string handler;      // "vide", "soun", ...
  std::string sampleEntry;  // "avc1", "hvc1", "mp4a", "Opus", ...
  std::optional<Codec> codec;
  ParameterSets sets;  // from avcC or hvcC
  Bytes audioConfig;   // AudioSpecificConfig from esds
  uint32_t width = 0, height = 0;
  int channels = 0;
  // trex defaults
  uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
};

struct InitInfo {
  std::string majorBrand;
  uint32_t movieTimescale = 0;
  std::vector<TrackInfo> tracks;

  const TrackInfo* Find(uint32_t id) const;
};

// Parses `ftyp` and `moov` from the first bytes of a file (the init part).
// Fails without a `moov` or a track.
core::Result<InitInfo> ParseInit(ByteView data);

struct SampleInfo {
  uint32_t duration = 0, size = 0, flags = 0;
  int32_t compositionOffset = 0;
  int64_t dataOffset = 0;  // of the sample's data in the file
  bool Sync() const { return (flags & 0x00010000) == 0; }
};

struct TrafInfo {
  uint32_t trackId = 0;
  std::optional<uint64_t> baseDecodeTime;
  std::vector<SampleInfo> samples;

  uint64_t Duration() const;
};

struct FragmentInfo {
  uint32_t sequence = 0;
  std::vector<TrafInfo> trafs;

  const TrafInfo* Find(uint32_t trackId) const;
};

// The most samples one `moof` may describe, over all its runs: a `trun`
// costs 16 bytes whatever count it claims, so without a cap a small hostile
// fragment would have the reader allocate for billions of samples.
inline constexpr size_t kMaxSamplesPerMoof = size_t(1) << 20;

// Parses a whole `moof` box (header included) that starts at moofOffset in
// its file. Sample durations, sizes and flags missing from the `trun` come
// from the `tfhd`, then from the init part's `trex` when init is given.
// Fails past kMaxSamplesPerMoof samples and on a base data offset beyond
// 2^62 (data offsets are then safe to add up). Given the size of the file
// (or of its part that counts), it also fails when a sample's data lies
// outside it or the samples outnumber its bytes, so what a `trun` claims is
// bounded by the file too.
core::Result<FragmentInfo> ParseMoof(ByteView moof, int64_t moofOffset = 0, const InitInfo* init = nullptr,
                                     std::optional<int64_t> fileSize = std::nullopt);

// The base decode time of the given track in a moof's body (the bytes after
// its header), from its `tfdt` (version 0 or 1): what a fragment index
// needs without a full parse.
std::optional<uint64_t> BaseDecodeTime(ByteView moofBody, uint32_t trackId = 1);

}  // namespace vistrel::media::fmp4
