// RFC 3339 texts in the forms the relay writes and reads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::core {

using SystemTime = std::chrono::system_clock::time_point;

// Local time, as many fractional digits as needed (up to nine, trailing
// zeros dropped): "2026-12-15T03:04:05.12+01:00".
std::string FormatRFC3339Nano(SystemTime t);
// Local time with exactly three fractional digits, as log lines carry it.
std::string FormatRFC3339Millis(SystemTime t);
// Local time to the second: "2026-12-15T03:04:05+01:00".
std::string FormatRFC3339(SystemTime t);
// The same three forms in UTC ("Z").
std::string FormatRFC3339NanoUTC(SystemTime t);
std::string FormatRFC3339UTC(SystemTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; 't' and 'z' are accepted.
Result<SystemTime> ParseRFC3339(std::string_view text);

// Local date as "YYYY-MM-DD", the name of day directories.
std::string LocalDate(SystemTime t);

int64_t UnixMillis(SystemTime t);
SystemTime FromUnixMillis(int64_t ms);

}  // namespace vistrel::core
