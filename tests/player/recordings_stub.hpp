// The recordings routes as a player sees them (overview, file list, HLS
// playlist with byte ranges, files with ranges), served from real fMP4
// files, for testing the player page on its own. A file marked open grows
// with the clock: its fragments become visible as the wall clock passes
// their end, as a camera's file being written does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "net/http.hpp"

namespace vistrel::testing {

namespace asio = boost::asio;

class RecordingsStub {
 public:
  RecordingsStub(std::string cameraId, std::string cameraName);

  // Indexes a fragmented MP4 file recorded from startMs on. At most the
  // last file added may be open.
  core::Result<void> Add(const std::string& path, int64_t startMs, bool open);

  // GET /api/v1/recordings, /api/v1/cameras/{id}/recordings,
  // /api/v1/cameras/{id}/playlist.m3u8 and /api/v1/cameras/{id}/segments/{file}.
  void Register(net::Router& rt);

  struct Frag {
    int64_t off = 0, end = 0;        // bytes of moof + mdat
    int64_t startMs = 0, endMs = 0;  // after the file's start
  };
  struct File {
    std::string path;
    int64_t start = 0;
    int64_t initLen = 0;
    bool open = false;
    std::vector<Frag> frags;  // all of them; an open file shows those already ended
  };
  // What a file shows now: its complete fragments, size and duration.
  struct View {
    const File* file = nullptr;
    std::vector<Frag> frags;
    int64_t bytes = 0, durMs = 0;
  };
  std::vector<View> Views(int64_t nowMs) const;

 private:
  asio::awaitable<void> overview(net::Request& r, net::ResponseWriter& w) const;
  asio::awaitable<void> list(net::Request& r, net::ResponseWriter& w) const;
  asio::awaitable<void> playlist(net::Request& r, net::ResponseWriter& w) const;
  asio::awaitable<void> segment(net::Request& r, net::ResponseWriter& w) const;
  boost::json::object overviewJSON() const;
  static boost::json::object listJSON(const std::vector<View>& views);
  // The files of the request's camera and range; none with the error text.
  std::optional<std::vector<View>> inRange(net::Request& r, std::string& error) const;

  std::string id_, name_;
  std::vector<File> files_;  // added before serving, never after
};

}  // namespace vistrel::testing
