// How full the disk under the recordings is: the free-space floor of
// cleaning and the storage verdict read it; tests give a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace vistrel::record {

struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // what this user may still write
};

// (directory) → the figures of the file system that holds it.
using Disk = std::function<core::Result<DiskSpace>(const std::string& dir)>;

// statvfs: total = f_blocks × f_frsize, free = f_bavail × f_frsize.
core::Result<DiskSpace> StatDisk(const std::string& dir);

}  // namespace vistrel::record
