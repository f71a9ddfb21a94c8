/*
 * Serves byte ranges of a recording whose length was fixed when the reader was built, even if the
 * file is renamed between two reads. ReadAt answers from a window held in memory and refills it
 * with pread when the offset lies outside. Each refill gets its descriptor from open(), which
 * turns to FinishedSibling when the original name is gone. The window and its offset are shared
 * between callers under mu_.
 */
#include "record/prefix_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/atomic_file.hpp"

namespace vistrel::record {

PrefixReader::PrefixReader(std::string path, int64_t start, uint64_t size)
    : path_(std::move(path)), start_(start), size_(size) {}

core::Result<int> PrefixReader::open() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  // Only a missing name hints at a rename; other errors go back as they are.
  if (errno != ENOENT) return core::Fail(core::PathError("open", path_, errno));
  // Moved to its finished name since the answer began.
  auto finished = FinishedSibling(path_, start_);
  if (!finished) return core::Fail(core::PathError("open", path_, ENOENT));
  fd = ::open(finished->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", *finished, errno));
  return fd;
}

// May return fewer bytes than asked, because one call does not read past the current window:
// callers advance by the result and ask again. Zero means the end or an empty buffer.
core::Result<size_t> PrefixReader::ReadAt(uint64_t off, std::span<char> buf) {
  if (off >= size_ || buf.empty()) return size_t(0);
  std::lock_guard lk(mu_);
  if (off < windowOff_ || off >= windowOff_ + window_.size()) {
    auto fd = open();
    if (!fd) return std::unexpected(fd.error());
    // Capped by size_ too, so bytes appended later are not served: size 2000000 at offset 1500000
    // asks for 500000.
    window_.resize(size_t(std::min<uint64_t>(size_ - off, kWindow)));
    size_t got = 0;
    while (got < window_.size()) {
      ssize_t n = ::pread(*fd, window_.data() + got, window_.size() - got, off_t(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(*fd);
        // A half-filled window must not answer the next call.
        window_.clear();
        return core::Fail("read: " + core::ErrnoText(err));
      }
      if (n == 0) break;
      got += size_t(n);
    }
    ::close(*fd);
    window_.resize(got);
    windowOff_ = off;
    // Shorter than the writer said it was: not the file we were asked for.
    if (got == 0) return core::Fail("read " + path_ + ": unexpected end of file");
  }
  size_t at = size_t(off - windowOff_);
  size_t n = std::min(buf.size(), window_.size() - at);
  std::memcpy(buf.data(), window_.data() + at, n);
  return n;
}

std::optional<std::string> FinishedSibling(const std::string& openPath, int64_t start) {
  size_t slash = openPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : openPath.substr(0, slash);
  std::string prefix = std::to_string(start) + "_";
  constexpr std::string_view kExt = ".mp4";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<std::string> found;
  int matches = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() >= prefix.size() + kExt.size() && name.starts_with(prefix) && name.ends_with(kExt)) {
      ++matches;
      found = dir + "/" + std::string(name);
    }
  }
  ::closedir(d);
  if (matches != 1) return std::nullopt;
  return found;
}

}  // namespace vistrel::record
