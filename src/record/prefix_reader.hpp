// The file being written, served up to its last complete fragment. The
// writer moves the file to its finished name when it closes it, possibly
// in the middle of an answer: the reader then follows it there. Every read
// opens the file afresh, so no descriptor pins a name that is going away.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/file_serve.hpp"

namespace vistrel::record {

class PrefixReader final : public net::Content {
 public:
  // How much one read takes from the file.
  static constexpr size_t kWindow = 1 << 20;

  // The first `size` bytes of the file at `path` (an open name), whose
  // recording started at `start`.
  PrefixReader(std::string path, int64_t start, uint64_t size);

  uint64_t Size() const override { return size_; }
  core::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) override;

 private:
  core::Result<int> open() const;

  std::string path_;
  int64_t start_;
  uint64_t size_;

  std::mutex mu_;
  std::vector<char> window_;
  uint64_t windowOff_ = 0;
};

// The finished file beside an open file's path with the same start
// ("<start>_<anything>.mp4"): nothing when there is none or more than one.
std::optional<std::string> FinishedSibling(const std::string& openPath, int64_t start);

}  // namespace vistrel::record
