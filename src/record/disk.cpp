/*
 * Turns statvfs block counts into byte figures, widened to 64 bits before multiplying so that
 * large counts do not wrap.
 */
#include "record/disk.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "core/atomic_file.hpp"

namespace vistrel::record {

core::Result<DiskSpace> StatDisk(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return core::Fail(core::PathError("statvfs", dir, errno));
  return DiskSpace{uint64_t(st.f_blocks) * st.f_frsize, uint64_t(st.f_bavail) * st.f_frsize};
}

}  // namespace vistrel::record
