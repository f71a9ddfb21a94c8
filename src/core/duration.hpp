// Durations as text: "90s", "1h30m", "-1.5h", "250ms", "2µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::core {

using Duration = std::chrono::nanoseconds;

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h). "0" needs no unit.
Result<Duration> ParseDuration(std::string_view text);

// The short form: "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace vistrel::core
