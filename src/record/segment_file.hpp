// The one place recordings touch the disk while they are written: a file
// created exclusively, its init part synced before anything refers to it,
// each fragment added with one gathered write and synced, and the move to
// the finished name with the directory synced after it. A crash therefore
// leaves at most a partly written last fragment, which repair cuts off.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"
#include "media/access_unit.hpp"
#include "record/hooks.hpp"

namespace vistrel::record {

class SegmentFile {
 public:
  // Creates the file (it must not exist; mode 0600) and the directories
  // above it that are missing (0700; existing ones keep their mode), writes
  // `init` and syncs the file and its directory. Nothing is left behind on
  // failure.
  static core::Result<SegmentFile> Create(const std::string& path, media::ByteView init);

  SegmentFile(SegmentFile&& o) noexcept;
  SegmentFile& operator=(SegmentFile&& o) noexcept;
  SegmentFile(const SegmentFile&) = delete;
  SegmentFile& operator=(const SegmentFile&) = delete;
  // Closes the descriptor; the file stays where it is.
  ~SegmentFile();

  // Writes the parts back to back with one gathered write and syncs the
  // data. On failure the file is cut back to its previous size, so that it
  // still ends on a complete fragment.
  core::Result<> Append(std::span<const media::ByteView> parts);
  // Cuts the file to n bytes.
  core::Result<> Truncate(int64_t n);
  // Closes the file and moves it to newPath in the same directory, syncing
  // the directory. On failure it stays under its present name.
  core::Result<> Finish(const std::string& newPath);
  // Closes and deletes the file.
  core::Result<> Remove();

  const std::string& Path() const { return path_; }
  int64_t Size() const { return size_; }

 private:
  SegmentFile(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  core::Result<> closeFd();

  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
};

// The zones file of a masked recording: {"zones":[[[x,y],...],...]},
// written to a ".tmp" sibling, synced and moved over the final name.
core::Result<> WriteZonesFile(const std::string& path, const Zones& zones);
std::string ZonesJSON(const Zones& zones);

}  // namespace vistrel::record
