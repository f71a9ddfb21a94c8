// What the boxes of a recording tell: repair of a file that a crash left
// open, and the fragment index that playback cuts a file by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vistrel::record {

// The largest `moof` a recording may have: the writer's are a few kB, so
// anything near this is not ours and is not read into memory.
inline constexpr int64_t kMaxMoofBytes = 16 * 1024 * 1024;
// The largest initialisation part repair reads for the track's timescale.
inline constexpr int64_t kMaxInitBytes = 16 * 1024 * 1024;
// What a finished file's name can carry (ten digits).
inline constexpr int64_t kMaxDurationMs = 9'999'999'999;

struct Frag {
  int64_t off = 0;      // of the fragment's `moof` in the file
  int64_t startMs = 0;  // after the file's first fragment
};

struct Repaired {
  std::string path;  // the finished name
  int64_t durMs = 0;
};

// Cuts a file left under its open name back to its last complete fragment
// and moves it to its finished name, with the duration of video track 1.
// A file without a complete fragment or a usable duration is deleted; one
// that cannot be truncated or moved stays as it is. Either way an error.
core::Result<Repaired> repairOpenFile(const std::string& path, int64_t startMs);

// The fragments of the first `limit` bytes of a file whose init part takes
// `initLen` bytes: a run of `moof` + `mdat` pairs that ends at the limit,
// each with its track-1 decode time relative to the first.
core::Result<std::vector<Frag>> indexFragments(const std::string& path, int64_t initLen, int64_t limit);

}  // namespace vistrel::record
