#pragma once

#include <string_view>

namespace vistrel::core {

// The program version, fixed at build time ("dev" in an unversioned build).
std::string_view Version();
// "vistrel-relay/<version>", sent as User-Agent on every outgoing request.
std::string UserAgent();

}  // namespace vistrel::core
