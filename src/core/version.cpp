/*
 * Supplies the version and User-Agent text from a macro that the build may define beforehand.
 */
#include "core/version.hpp"

#include <string>

#ifndef VISTREL_VERSION
#define VISTREL_VERSION "dev"
#endif

namespace vistrel::core {

std::string_view Version() {
  return VISTREL_VERSION;
}
std::string UserAgent() {
  return "vistrel-relay/" + std::string(Version());
}

}  // namespace vistrel::core
