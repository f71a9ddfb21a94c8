// The storage verdict that pauses and resumes recording: drawn after each
// cleaning from its result, the cameras' summed rate and the room left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/store.hpp"

namespace vistrel::record {

inline constexpr std::string_view kStorageOK = "ok";
inline constexpr std::string_view kDiskFull = "disk_full";
inline constexpr std::string_view kDiskTooSmall = "disk_too_small";

struct StorageVerdict {
  std::string state{kStorageOK};
  double fits = -1;  // days of recording the room holds; −1 when unknown
};

// rate: the summed bytes per day of the cameras that count; room: what
// Store::room gives for the cleaning's disk figures. Less than an hour of
// room is "disk_too_small".
StorageVerdict judgeStorage(const CleanResult& cleaned, double rate, int64_t room);

}  // namespace vistrel::record
