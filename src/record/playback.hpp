// Playback of recordings over HTTP: the storage and camera overview, a
// camera's file list, an HLS playlist over any time range and the files
// themselves with byte ranges, on the direct API and through the tunnel.
//
// Handlers read the store under its lock and files without any; file work
// runs on the disk pool, never on an I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "net/http.hpp"
#include "record/store.hpp"

namespace vistrel::record {

// What playback needs of the recording manager.
class PlaybackSource {
 public:
  virtual ~PlaybackSource() = default;
  virtual Store& store() = 0;
  virtual boost::json::array statusJSON() = 0;    // the CameraStatus objects, sorted by id
  virtual boost::json::object storageJSON() = 0;  // StorageInfo
  virtual std::optional<boost::json::value> detectionOverview() = 0;
  virtual std::optional<boost::json::value> privacyOverview() = 0;
  // The id of the recorded camera at target "host:port", preferring idQuery
  // when several share the address; nothing when none matches. The scope is
  // checked by playback.
  virtual std::optional<std::string> cameraAt(const std::string& target, const std::string& idQuery) = 0;
};

// The camera a tunnel request is about, when it may be served.
using CameraResolver = std::function<std::optional<std::string>(const net::Request&)>;
// Adds routes (detections, notices) to the tunnel's "meta" handler; they
// resolve their camera with the resolver given.
using MetaRoutes = std::function<void(net::Router&, CameraResolver)>;

// GET /api/v1/recordings, /api/v1/cameras/{id}/recordings,
// /api/v1/cameras/{id}/playlist.m3u8 and /api/v1/cameras/{id}/segments/{file}.
// Authentication is the caller's; a scope in the request context filters
// the overview and limits the cameras.
void RegisterAPI(net::Router& rt, std::shared_ptr<PlaybackSource> src);

// The handler for a tunnel stream of `kind` to the camera at `target`:
// "rec" (/playlist.m3u8, /segments/{file}) or "meta" (/status, /recordings
// and what `meta` adds); null for any other kind.
net::Handler TunnelHandler(std::shared_ptr<PlaybackSource> src, const std::string& kind, const std::string& target,
                           MetaRoutes meta = {});

}  // namespace vistrel::record
