// Reading a camera's answers: each step from an answer body to what the
// client makes of it, apart from the HTTP calls so that it can be tried on
// any text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "onvif/onvif.hpp"

namespace vistrel::onvif {

// GetCapabilities: the address of one category's service ("Media", "PTZ",
// "Imaging") as the camera wrote it; empty when the answer names none.
std::string ReadCapabilityAddr(std::string_view answer, std::string_view category);
// GetServices: the address of the service with that namespace, or empty.
std::string ReadServiceAddr(std::string_view answer, std::string_view space);

// GetProfiles: the profiles in the camera's order, without stream addresses.
core::Result<std::vector<Profile>> ReadProfiles(std::string_view answer);
// GetStreamUri: the stream address, or empty.
std::string ReadStreamURI(std::string_view answer);
// Largest picture first; profiles of equal size keep their order.
void SortProfiles(std::vector<Profile>& profiles);
// GetProfiles: the video source of the profile with that token, else the
// first profile's that names one.
core::Result<std::string> ReadVideoSource(std::string_view answer, std::string_view profile);

// GetPresets: the presets that have a token; a preset without a name is
// named by its token.
core::Result<std::vector<Preset>> ReadPresets(std::string_view answer);

// GetOptions: the IR-cut modes offered, in the order auto, day, night.
core::Result<std::vector<std::string>> ReadIrCutModes(std::string_view answer);
// GetImagingSettings: the current mode, or empty when the filter's value
// is missing or unknown.
core::Result<std::string> ReadIrCutMode(std::string_view answer);

// GetSystemDateAndTime: the camera's clock in UTC, or nothing when the
// answer gives no valid UTC date and time from 1970 to 2200.
std::optional<std::chrono::system_clock::time_point> ReadSystemTime(std::string_view answer);

}  // namespace vistrel::onvif
