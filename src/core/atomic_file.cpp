/*
 * Replaces whole files through a temporary sibling, and also creates directory trees and reads
 * files in full. A write fills the sibling, flushes it and renames it over the target, then
 * SyncDir flushes the parent directory so that the new name is on disk as well. Each failure
 * carries the operation, the path and the errno text put together by PathError.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vistrel::core {

namespace fs = std::filesystem;

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("sync", dir, err));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view suffix) {
  std::string tmp = path + std::string(suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // err is taken by value before close and unlink run, so the error of the failed step is the one
  // reported.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError(op, tmp, err));
  };
  // O_CREAT leaves the mode of an existing file (and the umask) in place.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= size_t(n);
  }
  // Must come before the rename, or a crash could leave path naming an empty or partial file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Linux releases the descriptor even when close fails, so fail, which would close it a second
  // time, is not used from here on.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  // path already has the new content; an error here means that the rename may not outlast a crash.
  return SyncDir(fs::path(path).parent_path().string());
}

Result<void> MakeDirs(const std::string& path, mode_t mode) {
  // Each missing level gets the mode; a directory that exists keeps its own,
  // whoever chose it.
  fs::path p = fs::path(path).lexically_normal();
  fs::path sofar;
  for (const auto& part : p) {
    // Appended before the skip below, so that a leading "/" or ".." still counts: "/a/b" tries
    // "/a", then "/a/b".
    sofar /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(sofar.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(sofar.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST with something other than a directory in the way is reported as "not a directory".
    return Fail(PathError("mkdir", sofar.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vistrel::core
