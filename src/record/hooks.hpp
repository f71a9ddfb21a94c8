// What a recording session hands to detection and to privacy masking, and
// what they hand back. Each hook is optional: a missing one means the
// feature is absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "media/access_unit.hpp"

namespace vistrel::record {

// A point of a zone polygon, as fractions of the picture's width and height.
struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
using Polygon = std::vector<Point>;
using Zones = std::vector<Polygon>;

// Detection's view of the recorded video (one per camera).
class VideoTap {
 public:
  virtual ~VideoTap() = default;
  // codec "h264" or "h265"; the NAL units are valid during the call only.
  virtual void AU(std::string_view codec, std::span<const media::ByteView> nalus, int64_t pts, int64_t dts,
                  int64_t wallMs, bool keyframe) = 0;
  // The units that follow do not continue the ones before.
  virtual void Reset() = 0;
};

struct DetectHooks {
  std::function<std::shared_ptr<VideoTap>(const std::string& camera)> Tap;
  std::function<void(const std::string& camera, int64_t startMs, const std::string& dayDir)> SegmentOpened;
  // durMs 0: the file was abandoned.
  std::function<void(const std::string& camera, int64_t startMs, int64_t durMs)> SegmentClosed;
  // Whether detection saw an event between the two times (the "events" mode).
  std::function<bool(const std::string& camera, int64_t fromMs, int64_t toMs)> Eventful;
  // The camera's "detect" entry and the overview's "detection" entry.
  std::function<std::optional<boost::json::value>(const std::string& camera)> CameraStatus;
  std::function<std::optional<boost::json::value>()> Overview;
  // The hooks come from detection that is switched off.
  bool NoRetain = false;

  // Any hook set, and detection not switched off.
  bool Available() const {
    return !NoRetain && (Tap || SegmentOpened || SegmentClosed || Eventful || CameraStatus || Overview);
  }
};

// The masking process's input, given by the privacy service.
class MaskFeed {
 public:
  virtual ~MaskFeed() = default;
  virtual void Feed(std::string_view codec, std::span<const media::ByteView> nalus, int64_t pts, int64_t dts,
                    std::chrono::system_clock::time_point received) = 0;
  virtual void Release() = 0;
};

// The masking process's output, taken by the recording session.
class MaskConsumer {
 public:
  virtual ~MaskConsumer() = default;
  // The masking process stopped; a non-empty reason pauses the camera.
  virtual void Down(const std::string& reason) = 0;
  // One masked H.264 access unit with the capture time it carried through.
  virtual void Video(std::span<const media::ByteView> nalus, int64_t pts, int64_t wallMs, bool keyframe,
                     const Zones& zones) = 0;
};

struct MaskAttachment {
  std::shared_ptr<MaskFeed> feed;  // none: the camera cannot be masked
  std::string reason;
};

// A privacy camera as the privacy service knows it.
struct MaskedCamera {
  std::string ID, Name, Host;
  int Port = 0;
};

struct MaskHooks {
  std::function<MaskAttachment(const std::string& camera, std::shared_ptr<MaskConsumer> consumer)> Attach;
  std::function<std::optional<boost::json::value>(const std::string& camera)> CameraStatus;
  std::function<std::vector<MaskedCamera>()> List;
  // Called with the recording manager's lock held: must not call back into it.
  std::function<bool(const std::string& camera, const std::string& host, int port)> IsPrivate;
  std::function<std::optional<boost::json::value>()> Overview;
};

}  // namespace vistrel::record
