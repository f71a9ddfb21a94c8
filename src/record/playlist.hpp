// HLS over the recorded files as they are: each file is cut into pieces of
// whole fragments (at least 6 s each but the last) that the playlist names
// by byte range, so playback needs no remuxing. Also the small texts a
// playback request carries: time bounds and segment names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record/fragments.hpp"
#include "record/store.hpp"

namespace vistrel::record {

// A piece shorter than this takes the next fragment too.
inline constexpr int64_t kPieceMs = 6000;
// Files further apart than this (either way) are a break in the recording.
inline constexpr int64_t kDiscontinuityMs = 2000;

// One playlist item: bytes [off, end) of a file, startMs after its start.
struct Piece {
  int64_t off = 0;
  int64_t end = 0;
  int64_t startMs = 0;
  int64_t durMs = 0;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// One file as the playlist lists it.
struct PlaylistFile {
  int64_t start = 0;  // ms since the epoch
  int64_t dur = 0;    // ms
  int64_t initLen = 0;
  std::vector<Piece> pieces;
};

// The pieces of a file of `durMs` whose fragments end at `end`. Without a
// usable index the file is one piece from its init part to its end.
std::vector<Piece> Pieces(std::span<const Frag> frags, int64_t initLen, int64_t end, int64_t durMs);

// The playlist text; every URI gets `suffix` ("" or "?id=<camera>").
std::string PlaylistText(std::span<const PlaylistFile> files, std::string_view suffix);

// The files of a camera in [from, to] (0: no bound) ready for the playlist:
// finished files by start (their index cached in the store), then the file
// being written up to its last complete fragment. Reads files: not for an
// I/O thread.
std::vector<PlaylistFile> PlaylistFiles(Store& store, const std::string& cam, int64_t from, int64_t to);

// The offset of a file's first `moof` (the length of its init part); 0 when
// it has none.
int64_t InitLength(const std::string& path);

// "2024-05-01T10:00:00.250Z"
std::string FormatUTCMillis(int64_t ms);

// A time bound: a non-negative decimal number of ms.
std::optional<int64_t> ParseMillis(std::string_view text);
// "<start>.mp4": the start.
std::optional<int64_t> ParseSegmentName(std::string_view name);

}  // namespace vistrel::record
