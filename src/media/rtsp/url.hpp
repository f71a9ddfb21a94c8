// RTSP URLs: parsing with the user information split off, and the
// resolution of a media's control attribute against the base URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::media::rtsp {

struct URL {
  std::string scheme;  // "rtsp" or "rtsps", lower case
  std::string host;    // IPv6 addresses without brackets
  uint16_t port = 0;   // 554 (rtsp) or 322 (rtsps) when the URL has none
  bool portGiven = false;
  std::string target;                         // path and query as written, "/" when empty
  std::optional<std::string> user, password;  // percent-decoded

  // The URL without user information: what requests carry.
  std::string String() const;
  // "host:port", the host in brackets when it holds a colon.
  std::string HostPort() const;
};

// Accepts rtsp:// and rtsps:// URLs with a host. Errors never show the
// password.
core::Result<URL> ParseURL(std::string_view text);

// The URL of a media: the base for "*" or an empty control, the control
// itself when it is absolute, otherwise the control appended to the base
// (with a "/" between them unless the base ends with one), which is what
// cameras expect even when the base has no trailing slash.
std::string ResolveControl(std::string_view base, std::string_view control);

}  // namespace vistrel::media::rtsp
