// Serving files and other seekable content with ranges and conditional
// requests (no ETags): single and multiple ranges, If-Modified-Since,
// If-Unmodified-Since, If-Range by date, If-Match/If-None-Match "*", HEAD.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/http.hpp"

namespace vistrel::net {

// Content of a fixed size that can be read at any offset. ReadAt may block
// (it runs on the blocking pool, never on an I/O thread).
class Content {
 public:
  virtual ~Content() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to buf.size() bytes at off; 0 only at or past the end.
  virtual core::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) = 0;
};

struct ServeOptions {
  // Used when the handler set no Content-Type; when empty too, chosen from
  // the name's extension, else "application/octet-stream".
  std::string contentType;
  // For the extension when contentType is empty.
  std::string name;
  // Sent as Last-Modified and used for If-Modified-Since, If-Unmodified-Since
  // and If-Range; none disables all three.
  std::optional<std::chrono::system_clock::time_point> modTime;
};

// Answers the request from the content: 200, 206 (one range, or
// multipart/byteranges), 304, 412 or 416 ("Content-Range: bytes */size").
// Read failures part-way end the connection; they are not returned.
asio::awaitable<void> ServeContent(Request& req, ResponseWriter& w, std::shared_ptr<Content> content,
                                   ServeOptions opts);

struct FileOptions {
  std::string contentType;  // as in ServeOptions; the file name's extension otherwise
  // Serve only the first `prefix` bytes (a file still being written); the
  // file's modification time is then not used.
  std::optional<uint64_t> prefix;
  // Leave out Last-Modified and date conditions even for a whole file.
  bool noModTime = false;
};

// One range of a "Range" header, resolved against the content's size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeError { None, Invalid, NoOverlap, TooMany };

// More ranges than a player asks for: the whole content is sent instead.
inline constexpr size_t kMaxRanges = 100;

// The ranges of a "Range" header ("bytes=0-99,-500") for content of `size`
// bytes, each cut to the content; those wholly past its end are left out
// (NoOverlap when none is left). Beyond kMaxRanges, TooMany and none.
RangeError ParseRanges(std::string_view header, uint64_t size, std::vector<ByteRange>& out);

// Opens the file and serves it as ServeContent does. An error (file missing,
// a directory, unreadable) is returned before anything is written, so that
// the caller answers it.
asio::awaitable<core::Result<void>> ServeFile(Request& req, ResponseWriter& w, std::string path, FileOptions opts);

// A file opened for reading as Content (the first `limit` bytes when given).
core::Result<std::shared_ptr<Content>> OpenFileContent(const std::string& path,
                                                       std::optional<uint64_t> limit = std::nullopt);

// Runs fn on the disk pool and resumes on the caller's executor: for file
// reads and writes that may block for more than a moment. Network waits
// never run there (outgoing HTTP has its own transfer thread).
asio::awaitable<void> RunDiskWork(std::function<void()> fn);

// The media type for a file name's extension ("video/mp4" for ".mp4"), or ""
// when unknown.
std::string TypeByExtension(std::string_view name);

}  // namespace vistrel::net
