// Where recordings live on disk and how their names read:
//   <recordings>/<camera>/<YYYY-MM-DD>/<startMs>.part.mp4   while written
//   <recordings>/<camera>/<YYYY-MM-DD>/<startMs>_<durMs>.mp4 when finished
// with companions <startMs>.zones.json and <startMs>.det.jsonl beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::record {

inline constexpr std::string_view kRetentionFile = "retention-days";
inline constexpr std::string_view kEventsFile = "events.jsonl";

// "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$": safe as one path component.
bool ValidCameraID(std::string_view id);

// The day directory's name for a start in the machine's local time zone.
std::string DayName(int64_t startMs);
// <dir>/<camera>/<day>/<startMs>.part.mp4
std::string SegmentPath(std::string_view dir, std::string_view camera, int64_t startMs);

std::string OpenName(int64_t startMs);                     // "<start>.part.mp4"
std::string FinishedName(int64_t startMs, int64_t durMs);  // "<start>_<dur>.mp4"
std::string ZonesName(int64_t startMs);                    // "<start>.zones.json"
std::string DetectionsName(int64_t startMs);               // "<start>.det.jsonl"

struct FinishedFileName {
  int64_t startMs = 0;
  int64_t durMs = 0;
};
// "^(\d{1,15})_(\d{1,10})\.mp4$"
std::optional<FinishedFileName> ParseFinishedName(std::string_view name);
// "^(\d{1,15})\.part\.mp4$": the start.
std::optional<int64_t> ParseOpenName(std::string_view name);

// The file a camera is writing, as the writer reports it to the store:
// complete up to fragEnd, which covers fragDur of video.
struct OpenFile {
  int64_t start = 0;  // ms since the Unix epoch
  std::string path;
  int64_t bytes = 0;
  int64_t initLen = 0;
  int64_t fragEnd = 0;
  int64_t fragDur = 0;  // ms
};

}  // namespace vistrel::record
