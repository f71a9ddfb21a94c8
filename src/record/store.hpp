// The segment store: the list of every recorded file per camera (finished
// files and the one being written), built by scanning the recordings
// directory at start (repairing what a crash left open), kept current by
// the writer's reports, and trimmed by cleaning: age, the "events" mode,
// the free-space floor and the size cap.
//
// One mutex guards everything; every method may be called from any thread.
// The owner (the recording manager) may hold its own lock while calling in,
// never the reverse. Hooks are called with the store's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "record/disk.hpp"
#include "record/fragments.hpp"
#include "record/layout.hpp"

namespace vistrel::record {

// A finished file.
struct File {
  std::string cam{};
  int64_t start = 0;  // ms since the Unix epoch
  int64_t dur = 0;    // ms
  int64_t bytes = 0;
  std::string path;
  int64_t initLen = 0;      // 0 until playback has looked
  std::vector<Frag> frags;  // empty until indexed
  int64_t end() const { return start + dur; }
};

struct Summary {
  int64_t oldest = 0;  // start of the oldest file
  int64_t newest = 0;  // end of the newest finished file, or now while one is written
  int64_t bytes = 0;
};

struct Snapshot {
  std::vector<File> files;
  std::optional<OpenFile> open;
};

struct CleanResult {
  bool full = false;  // the floor or the cap could not be met
  uint64_t total = 0, free = 0;
  int removed = 0;
};

// (camera, from ms, to ms) → whether detection saw an event in between.
using EventfulFunc = std::function<bool(const std::string& cam, int64_t fromMs, int64_t toMs)>;

struct StoreOptions {
  std::string dir;                 // the recordings directory
  core::LoggerPtr log{};           // the default logger when null
  EventfulFunc eventful{};         // none: the "events" mode deletes nothing
  std::function<int64_t()> now{};  // ms since the epoch; the system clock when unset
};

// A detections file's last line says how much of its recording detection
// watched: nothing when that is not known.
std::optional<int64_t> detectionCoverage(const std::string& detPath);

class Store {
 public:
  explicit Store(StoreOptions opts);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return opts_.dir; }

  // Builds the lists from disk; only a recordings directory that cannot be
  // created or listed is an error.
  core::Result<void> scan();

  // The writer's reports.
  std::string segmentPath(const std::string& cam, int64_t startMs) const;
  void opened(const std::string& cam, OpenFile f);
  void grew(const std::string& cam, int64_t bytes, int64_t durMs);
  void closedFile(const std::string& cam, int64_t start, int64_t dur, int64_t bytes, std::string path);
  void abandoned(const std::string& cam);

  // Retention in days (0: never aged out), also written to the camera's
  // retention file when it changes.
  void setRetention(const std::string& cam, int days);
  void setRetainEvents(std::map<std::string, bool> m);
  int retentionOf(const std::string& cam) const;

  std::vector<std::string> cameras() const;
  bool knows(const std::string& cam) const;
  Summary summaryOf(const std::string& cam) const;
  int64_t usedBytes() const;
  // Bytes per day over the last 24 hours; 0 with less than five minutes.
  double rate(const std::string& cam, int64_t now) const;
  // Finished files that overlap [from, to] (0: no bound) and the open file
  // unless it starts after `to`.
  Snapshot snapshot(const std::string& cam, int64_t from, int64_t to) const;
  std::optional<OpenFile> openOf(const std::string& cam) const;
  std::optional<File> find(const std::string& cam, int64_t start) const;
  // The playback index, cached in the file's record.
  void setInitLen(const File& f, int64_t n);
  void setFrags(const File& f, std::vector<Frag> frags);

  CleanResult clean(int64_t now, int64_t maxBytes, const Disk& disk, bool wasFull, double minFreePercent);
  // Bytes left to recordings above the floor and under the cap; −1 when
  // the disk's size is not known.
  int64_t room(uint64_t total, uint64_t free, int64_t maxBytes, double minFreePercent) const;

 private:
  void scanCamera(const std::string& cam, const std::string& camDir);
  void insertLocked(File f);
  File* findLocked(const std::string& cam, int64_t start);
  int64_t usedLocked() const;
  bool removeLocked(const File& f);
  // The finished file with the smallest start over all cameras.
  const File* oldestLocked() const;
  void sweep(const std::string& dayDir, bool forced);
  int64_t nowMs() const;

  StoreOptions opts_;
  core::LoggerPtr log_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<File>> closed_;  // each sorted by start
  std::map<std::string, OpenFile> open_;
  std::map<std::string, int> retention_;
  std::map<std::string, bool> retainEvents_;
};

}  // namespace vistrel::record
