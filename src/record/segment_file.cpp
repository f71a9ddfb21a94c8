/*
 * Writes one recording file from creation to its final name and keeps its known length in step
 * with what has been synced. Create hands out an open SegmentFile, Append and Truncate work at its
 * end, and Finish or Remove closes it, after which Append and Truncate fail with EBADF. size_ is
 * the point a failed Append returns to, so it moves only after a write has fully succeeded. The
 * zones functions are separate and write a small JSON file in one atomic step.
 */
#include "record/segment_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/atomic_file.hpp"
#include "core/json_out.hpp"

namespace vistrel::record {

namespace fs = std::filesystem;

namespace {

std::string parentOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// Writes every byte of the iovecs, in as few calls as the kernel allows.
core::Result<> writeAll(int fd, std::vector<iovec>& iov, const std::string& path) {
  size_t i = 0;
  while (i < iov.size()) {
    // writev refuses more than IOV_MAX entries, so a longer list goes out in several rounds.
    int n = int(std::min<size_t>(iov.size() - i, IOV_MAX));
    ssize_t w = ::writev(fd, iov.data() + i, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("write", path, errno));
    }
    // No progress would loop for ever, so it counts as an I/O error. Empty buffers alone would
    // also end here; Append leaves them out.
    if (w == 0) return core::Fail(core::PathError("write", path, EIO));
    size_t left = size_t(w);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    // The kernel stopped inside this buffer: after 150 bytes of two 100-byte buffers, the first is
    // done and the second resumes at byte 50 with 50 left.
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

core::Result<SegmentFile> SegmentFile::Create(const std::string& path, media::ByteView init) {
  if (auto r = core::MakeDirs(parentOf(path)); !r) return std::unexpected(r.error());
  // With O_EXCL an existing file fails here, before the cleanup below can apply, so a file made by
  // someone else is not unlinked.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, core::kPrivateFileMode);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  SegmentFile f(fd, path, 0);
  auto fail = [&](core::Error e) {
    f.closeFd();
    ::unlink(path.c_str());
    return core::Fail(std::move(e));
  };
  // The umask may have taken bits away; never adds any beyond 0600.
  if (::fchmod(fd, core::kPrivateFileMode) != 0) return fail(core::PathError("chmod", path, errno));
  std::vector<iovec> iov{{const_cast<uint8_t*>(init.data()), init.size()}};
  if (auto r = writeAll(fd, iov, path); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(core::PathError("sync", path, errno));
  if (auto r = core::SyncDir(parentOf(path)); !r) return fail(r.error());
  f.size_ = int64_t(init.size());
  return f;
}

SegmentFile::SegmentFile(SegmentFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), size_(o.size_) {
  // The source gives up the descriptor, or its destructor would close it under the new owner.
  o.fd_ = -1;
}

SegmentFile& SegmentFile::operator=(SegmentFile&& o) noexcept {
  if (this != &o) {
    closeFd();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

SegmentFile::~SegmentFile() {
  closeFd();
}

core::Result<> SegmentFile::closeFd() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Forgotten before the result is looked at: a second close could hit a number the process has
  // since reused.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return core::Fail(core::PathError("close", path_, errno));
  return {};
}

core::Result<> SegmentFile::Append(std::span<const media::ByteView> parts) {
  if (fd_ < 0) return core::Fail(core::PathError("write", path_, EBADF));
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  int64_t total = 0;
  for (media::ByteView p : parts) {
    if (p.empty()) continue;
    iov.push_back({const_cast<uint8_t*>(p.data()), p.size()});
    total += int64_t(p.size());
  }
  auto r = writeAll(fd_, iov, path_);
  if (r && ::fdatasync(fd_) != 0) r = core::Fail(core::PathError("sync", path_, errno));
  if (!r) {
    // Part of the fragment may be in the file: cut it off, or repair will.
    if (::ftruncate(fd_, off_t(size_)) == 0) ::lseek(fd_, off_t(size_), SEEK_SET);
    return r;
  }
  // Moved only after the sync, so a failed Append cuts back to the end of the last complete one.
  size_ += total;
  return {};
}

core::Result<> SegmentFile::Truncate(int64_t n) {
  if (fd_ < 0) return core::Fail(core::PathError("truncate", path_, EBADF));
  if (::ftruncate(fd_, off_t(n)) != 0) return core::Fail(core::PathError("truncate", path_, errno));
  // ftruncate leaves the write position alone; without the seek the next write would leave a gap
  // of zeros after the cut.
  if (::lseek(fd_, off_t(n), SEEK_SET) < 0) return core::Fail(core::PathError("seek", path_, errno));
  size_ = n;
  return {};
}

core::Result<> SegmentFile::Finish(const std::string& newPath) {
  if (auto r = closeFd(); !r) return r;
  if (::rename(path_.c_str(), newPath.c_str()) != 0) {
    return core::Fail(core::Error("rename " + path_ + " " + newPath + ": " + core::ErrnoText(errno)));
  }
  // Set before the directory sync, so Path() tells a caller whether the move took place even when
  // that sync fails.
  path_ = newPath;
  return core::SyncDir(parentOf(newPath));
}

core::Result<> SegmentFile::Remove() {
  auto closed = closeFd();
  // Goes on after a failed close, and a file that is already gone counts as removed.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::PathError("remove", path_, errno));
  }
  if (!closed) return closed;
  return core::SyncDir(parentOf(path_));
}

std::string ZonesJSON(const Zones& zones) {
  boost::json::array polys;
  for (const auto& poly : zones) {
    boost::json::array pts;
    for (const auto& p : poly) pts.push_back(boost::json::array{p.x, p.y});
    polys.push_back(std::move(pts));
  }
  boost::json::object o;
  o["zones"] = std::move(polys);
  return core::json::Compact(o);
}

core::Result<> WriteZonesFile(const std::string& path, const Zones& zones) {
  return core::WriteFileAtomic(path, ZonesJSON(zones), core::kPrivateFileMode, ".tmp");
}

}  // namespace vistrel::record
