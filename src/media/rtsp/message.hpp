// RTSP/1.0 messages: requests as text, and a parser for what a server
// sends, bounded so that a hostile peer cannot make us hold more than a few
// hundred kilobytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "media/access_unit.hpp"

namespace vistrel::media::rtsp {

inline constexpr size_t kMaxHeadBytes = 16 * 1024;  // start line and headers
inline constexpr size_t kMaxHeaders = 64;
inline constexpr size_t kMaxBodyBytes = 256 * 1024;

struct Header {
  std::string name, value;
};

struct Message {
  bool response = false;
  int status = 0;           // responses
  std::string reason;       // responses
  std::string method, uri;  // requests from the server
  std::vector<Header> headers;
  std::string body;

  // First value of a header, names compared without case; null when absent.
  const std::string* Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
};

// Parses one message at the start of data. Gives the bytes it took when the
// message is complete, nothing when more bytes are needed, an error when it
// is malformed or past the limits.
core::Result<std::optional<size_t>> ParseMessage(std::string_view data, Message& out);

// What the unread part of a connection's byte stream begins with: RTSP
// messages and interleaved frames ('$', channel, 16-bit length, payload)
// in any order. Bytes that can begin neither are skipped up to the next
// '$' or upper-case letter, so stray line ends or padding from a camera do
// not end the session.
//
// Text from an upper-case letter on that is no RTSP start line ("RTSP/..."
// or "METHOD uri RTSP/1.0") is a malformed message for a server, which
// answers its client 400; a client reading a camera skips it like other
// stray bytes (StrayText::Skip), so it picks up at the next frame or
// message. Either way the start line is judged as soon as its first bytes
// allow, not once a blank line has come.
enum class StrayText { Error, Skip };
struct StreamItem {
  enum class Kind { NeedMore, Frame, Message, Skip };
  Kind kind = Kind::NeedMore;
  size_t size = 0;  // bytes taken from the stream; 0 when more are needed
  uint8_t channel = 0;
  ByteView payload;  // a frame's, within the data given
};
// A Message item is parsed into msg; an error when it is malformed.
core::Result<StreamItem> ReadStreamItem(ByteView data, Message& msg, StrayText stray = StrayText::Error);

// The largest payload an interleaved frame can carry.
inline constexpr size_t kMaxInterleavedBytes = 0xFFFF;
// Appends one interleaved frame; false, with nothing appended, when the
// payload does not fit its 16-bit length.
bool AppendInterleaved(Bytes& out, uint8_t channel, ByteView payload);

// "METHOD uri RTSP/1.0", the headers, a blank line.
std::string FormatRequest(std::string_view method, std::string_view uri,
                          const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vistrel::media::rtsp
