// The control connection's frames: one JSON object per line, and the line
// reading both the control connection and the viewer's token line use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vistrel::tunnel {

// A frame line, line feed included, is at most this long.
inline constexpr size_t kMaxFrameLine = 4096;

inline const core::Sentinel ErrFrameTooLong{"tunnel: frame longer than the buffer"};
inline const core::Sentinel ErrFrameNoKind{"tunnel: frame with no kind"};

struct Frame {
  std::string kind{};
  int64_t version = 0;
  std::string relayId{};
  std::string token{};
  std::string session{};
  std::string target{};
  std::string message{};

  bool operator==(const Frame&) const = default;
};

// The line for a frame, line feed included: keys in the order of the record,
// every one but kind left out when empty or zero.
std::string EncodeFrame(const Frame& f);
// One line without its line feed. Unknown keys are ignored; a known key with
// a value of the wrong type, or text that is not one JSON object, is an
// error ("tunnel: ..."), and so is a frame without a kind.
core::Result<Frame> DecodeFrame(std::string_view line);

// Bytes read from a stream, cut into lines of at most `max` bytes (line feed
// included), as a fixed buffer of that size would hold them. No I/O of its
// own: the caller reads into Space() and commits what it read.
class LineBuffer {
 public:
  explicit LineBuffer(size_t max) : buf_(max) {}

  // The next whole line without its line feed, consumed; valid until the
  // buffer changes. Nothing when no complete line is held.
  std::optional<std::string_view> Next();
  // True when the buffer is full and holds no line feed: the line is too
  // long for it.
  bool Full() const { return end_ - start_ == buf_.size() && scanned_ == end_; }
  // Where to read to (moves what is held to the front first); empty when Full.
  std::span<char> Space();
  void Commit(size_t n) { end_ += n; }
  // What is held and not yet taken as a line.
  std::string_view Pending() const { return {buf_.data() + start_, end_ - start_}; }
  size_t Max() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
  size_t start_ = 0;    // first byte not yet taken
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // [start_, scanned_) is known to hold no line feed
};

}  // namespace vistrel::tunnel
