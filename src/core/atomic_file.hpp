// Files that readers may see half-written are written to a temporary
// sibling, synced, and renamed into place; the directory is synced too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vistrel::core {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// Writes data to path + suffix, fsyncs it, renames it over path and fsyncs
// the directory. The temporary file is removed on failure.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = kPrivateFileMode,
                             std::string_view suffix = ".tmp");

// Creates the directory and its missing parents; the last one with mode.
Result<void> MakeDirs(const std::string& path, mode_t mode = kPrivateDirMode);

Result<std::string> ReadFile(const std::string& path);

// Flushes a directory entry change (create, rename, unlink) to disk.
Result<void> SyncDir(const std::string& dir);

// "open <path>: no such file or directory", the form errors of the
// file system take.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace vistrel::core
