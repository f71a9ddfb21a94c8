/*
 * Reads the Google client ID and secret from the environment at each call, and falls back to the
 * compiled-in value when a variable is unset or empty.
 */
#include <cstdlib>

#include "account/account.hpp"

namespace vistrel::account {

namespace {

std::string fromEnv(const char* name, const char* built) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(built);
}

}  // namespace

std::string GoogleClientID() {
  return fromEnv("VISTREL_GOOGLE_DEVICE_CLIENT_ID", VISTREL_GOOGLE_CLIENT_ID);
}

std::string GoogleClientSecret() {
  return fromEnv("VISTREL_GOOGLE_DEVICE_CLIENT_SECRET", VISTREL_GOOGLE_CLIENT_SECRET);
}

}  // namespace vistrel::account
