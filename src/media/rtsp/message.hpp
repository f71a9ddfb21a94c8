// RTSP/1.0 messages: requests as text, and a parser for what a server
// sends, bounded so that a hostile peer cannot make us hold more than a few
// hundred kilobytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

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

// "METHOD uri RTSP/1.0", the headers, a blank line.
std::string FormatRequest(std::string_view method, std::string_view uri,
                          const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace vistrel::media::rtsp
