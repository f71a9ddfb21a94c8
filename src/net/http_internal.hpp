// Pieces shared by the HTTP layer's own files; not for other folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"

namespace vistrel::net::detail {

// Percent-decodes; '+' becomes a space when plusIsSpace. None on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);

// The standard encoding of a decoded path (Go's EscapedPath rules).
std::string EscapePath(std::string_view path);

// Fills path, rawPath, rawQuery and (for an absolute target) host from the
// request target. An error names what is wrong.
core::Result<void> ParseTarget(std::string_view target, Request& req);

}  // namespace vistrel::net::detail
