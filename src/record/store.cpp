/*
 * Keeps an in-memory index of the cameras' recordings in step with the files on disk. A scan fills
 * it from the directories, the reports of opened, grown and closed files keep it current, and
 * cleaning deletes by age, by lack of events, by free space and by a size cap. Finished files sit
 * in closed_, sorted by start within a camera, and the file being written sits in open_; mu_
 * guards both, along with the retention settings. The Locked helpers and scanCamera rely on their
 * caller to hold that mutex.
 */
#include "record/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "media/fmp4/reader.hpp"

namespace vistrel::record {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDayMs = 86'400'000;
// The "events" mode keeps a file that had an event this close to it.
constexpr int64_t kEventMarginMs = 30'000;
// How far back from its end a detections file is read for its last line.
constexpr int64_t kCoverageTail = 131'072;

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string parentOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

enum class Kind { Other, Dir, Regular };

struct Entry {
  std::string name;
  Kind kind = Kind::Other;
};

// The entries of a directory sorted by name, links not followed.
core::Result<std::vector<Entry>> listDir(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::Fail(core::PathError("open", dir, ec.value()));
  std::vector<Entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    Kind k = Kind::Other;
    if (!sec && fs::is_directory(st)) k = Kind::Dir;
    if (!sec && fs::is_regular_file(st)) k = Kind::Regular;
    out.push_back({it->path().filename().string(), k});
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if it were done;
  // only ec tells a partial listing from a whole one.
  if (ec) return core::Fail(core::PathError("readdirent", dir, ec.value()));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A positive whole number of days, as the retention file holds it.
int parseRetention(std::string_view text) {
  text = core::Trim(text);
  // from_chars accepts no plus sign, so one is dropped here. The number must then use up the whole
  // text: "+14" gives 14, while "14d", "-3" or an overflowing value gives 0, which means no
  // setting.
  if (text.starts_with('+')) text.remove_prefix(1);
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty()) return 0;
  return v > 0 ? v : 0;
}

File fileOf(const std::string& cam, int64_t start, int64_t dur, int64_t bytes, std::string path) {
  File f;
  f.cam = cam;
  f.start = start;
  f.dur = dur;
  f.bytes = bytes;
  f.path = std::move(path);
  return f;
}

// Side files that sweep may delete once a day directory has no recording left. Any other name is
// left in place and so keeps the directory.
bool isCompanion(std::string_view name) {
  return name == kEventsFile || name.ends_with(".det.jsonl") || name.ends_with(".zones.json") ||
         name.ends_with(".zones.json.tmp");
}

}  // namespace

// Takes the answer from the last non-empty line, which must be a JSON object of type "end". An
// "end" with covered absent or null counts as 0. An unreadable file, a different last line or a
// covered value of another type gives nothing, and clean then keeps the recording.
std::optional<int64_t> detectionCoverage(const std::string& detPath) {
  int fd = ::open(detPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<int64_t> off;
  media::Bytes tail;
  if (::fstat(fd, &st) == 0) {
    // A file of 200,000 bytes is read from offset 68,928. One no longer than the tail is read from
    // 0, so its first line is whole and is not skipped below.
    off = std::max<int64_t>(0, int64_t(st.st_size) - kCoverageTail);
    auto data = media::fmp4::ReadAt(fd, *off, size_t(int64_t(st.st_size) - *off));
    if (data) tail = std::move(*data);
  }
  ::close(fd);
  if (!off || tail.empty()) return std::nullopt;

  std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
  if (*off > 0) {
    // The first line read may be the end of a longer one.
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
  std::string_view last;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) last = line;
  }
  if (last.empty()) return std::nullopt;

  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(last, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& obj = v.get_object();
  const boost::json::value* type = obj.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "end") return std::nullopt;
  const boost::json::value* covered = obj.if_contains("covered");
  if (!covered || covered->is_null()) return 0;
  if (const int64_t* i = covered->if_int64()) return *i;
  if (const uint64_t* u = covered->if_uint64(); u && *u <= uint64_t(INT64_MAX)) return int64_t(*u);
  return std::nullopt;
}

Store::Store(StoreOptions opts) : opts_(std::move(opts)), log_(core::OrDefault(opts_.log)) {}

int64_t Store::nowMs() const {
  if (opts_.now) return opts_.now();
  return core::UnixMillis(std::chrono::system_clock::now());
}

// Only trouble with the top directory is returned as an error; a camera or day directory that
// cannot be listed is skipped. The mutex is held throughout because scanCamera inserts without
// locking.
core::Result<void> Store::scan() {
  std::lock_guard lock(mu_);
  if (auto r = core::MakeDirs(opts_.dir); !r) return r;
  auto entries = listDir(opts_.dir);
  if (!entries) return core::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.kind != Kind::Dir || !ValidCameraID(e.name)) continue;
    scanCamera(e.name, join(opts_.dir, e.name));
  }
  return {};
}

void Store::scanCamera(const std::string& cam, const std::string& camDir) {
  if (auto text = core::ReadFile(join(camDir, kRetentionFile))) {
    if (int days = parseRetention(*text); days > 0) retention_[cam] = days;
  }
  auto days = listDir(camDir);
  if (!days) return;
  for (const auto& d : *days) {
    if (d.kind != Kind::Dir) continue;
    std::string dayDir = join(camDir, d.name);
    auto entries = listDir(dayDir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.kind != Kind::Regular) continue;
      std::string name = e.name;
      // A repaired file takes on its finished name and then passes through the same parsing and
      // insertion as the others. When the repair yields nothing, the zones file of that start is
      // removed too.
      if (auto start = ParseOpenName(name)) {
        auto repaired = repairOpenFile(join(dayDir, name), *start);
        if (!repaired) {
          log_->Info("recordings: removed a file left open with nothing in it", {{"camera", cam}, {"start", *start}});
          ::unlink(join(dayDir, ZonesName(*start)).c_str());
          continue;
        }
        log_->Info("recordings: repaired a file left open",
                   {{"camera", cam}, {"start", *start}, {"durMs", repaired->durMs}});
        name = fs::path(repaired->path).filename().string();
      }
      auto fin = ParseFinishedName(name);
      if (!fin) continue;
      std::string path = join(dayDir, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      insertLocked(fileOf(cam, fin->startMs, fin->durMs, int64_t(st.st_size), path));
    }
    // Unforced, so a day directory that was already empty stays, and only one whose companions are
    // deleted here is removed.
    sweep(dayDir, false);
  }
}

// Leaves everything alone while any entry parses as a finished or open recording, since the
// companions may belong to it. With forced, rmdir is tried even if no companion was deleted here,
// because removeLocked has already taken the recording and its side files.
void Store::sweep(const std::string& dayDir, bool forced) {
  auto entries = listDir(dayDir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (ParseFinishedName(e.name) || ParseOpenName(e.name)) return;
  }
  bool deleted = false;
  for (const auto& e : *entries) {
    if (isCompanion(e.name) && ::unlink(join(dayDir, e.name).c_str()) == 0) deleted = true;
  }
  // Fails harmlessly while something else is left in it.
  if (forced || deleted) ::rmdir(dayDir.c_str());
}

std::string Store::segmentPath(const std::string& cam, int64_t startMs) const {
  return SegmentPath(opts_.dir, cam, startMs);
}

void Store::opened(const std::string& cam, OpenFile f) {
  std::lock_guard lock(mu_);
  open_[cam] = std::move(f);
}

// Both figures are totals for the file so far and replace the previous ones; they are not
// increments. A report for a camera without an open file is ignored.
void Store::grew(const std::string& cam, int64_t bytes, int64_t durMs) {
  std::lock_guard lock(mu_);
  auto it = open_.find(cam);
  if (it == open_.end()) return;
  it->second.bytes = it->second.fragEnd = bytes;
  it->second.fragDur = durMs;
}

// The open entry is dropped and the finished one added under one lock, so no reader finds the file
// missing or counted twice.
void Store::closedFile(const std::string& cam, int64_t start, int64_t dur, int64_t bytes, std::string path) {
  std::lock_guard lock(mu_);
  open_.erase(cam);
  insertLocked(fileOf(cam, start, dur, bytes, std::move(path)));
}

void Store::abandoned(const std::string& cam) {
  std::lock_guard lock(mu_);
  open_.erase(cam);
}

void Store::insertLocked(File f) {
  auto& files = closed_[f.cam];
  // Keeps the list sorted by start, with equal starts in order of arrival. oldestLocked depends on
  // this, as it looks only at the front of each list.
  auto at = std::upper_bound(files.begin(), files.end(), f.start,
                             [](int64_t start, const File& g) { return start < g.start; });
  files.insert(at, std::move(f));
}

// A camera without a setting counts as 0 days, and an unchanged value returns before touching the
// disk. The map changes first and the file is written after the mutex is released, so a failed
// write still leaves the new value in force in memory.
void Store::setRetention(const std::string& cam, int days) {
  {
    std::lock_guard lock(mu_);
    auto it = retention_.find(cam);
    if ((it == retention_.end() ? 0 : it->second) == days) return;
    retention_[cam] = days;
  }
  if (!ValidCameraID(cam)) return;
  std::string camDir = join(opts_.dir, cam);
  if (!core::MakeDirs(camDir)) return;
  (void)core::WriteFileAtomic(join(camDir, kRetentionFile), std::to_string(days) + "\n");
}

void Store::setRetainEvents(std::map<std::string, bool> m) {
  std::lock_guard lock(mu_);
  retainEvents_ = std::move(m);
}

int Store::retentionOf(const std::string& cam) const {
  std::lock_guard lock(mu_);
  auto it = retention_.find(cam);
  return it == retention_.end() ? 0 : it->second;
}

std::vector<std::string> Store::cameras() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [cam, files] : closed_) {
    if (!files.empty()) out.push_back(cam);
  }
  for (const auto& [cam, f] : open_) out.push_back(cam);
  // A camera with both finished files and an open one was added twice; sorting puts the two side
  // by side for unique.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Store::knows(const std::string& cam) const {
  std::lock_guard lock(mu_);
  auto it = closed_.find(cam);
  return (it != closed_.end() && !it->second.empty()) || open_.contains(cam);
}

Summary Store::summaryOf(const std::string& cam) const {
  std::lock_guard lock(mu_);
  Summary s;
  bool any = false;
  if (auto it = closed_.find(cam); it != closed_.end()) {
    for (const auto& f : it->second) {
      // The flag keeps the initial value of oldest from winning the minimum against the first real
      // start.
      s.oldest = any ? std::min(s.oldest, f.start) : f.start;
      s.newest = any ? std::max(s.newest, f.end()) : f.end();
      s.bytes += f.bytes;
      any = true;
    }
  }
  if (auto it = open_.find(cam); it != open_.end()) {
    s.oldest = any ? std::min(s.oldest, it->second.start) : it->second.start;
    // A file still being written reaches up to the present, so the clock stands in for its end.
    s.newest = std::max(s.newest, nowMs());
    s.bytes += it->second.bytes;
  }
  return s;
}

int64_t Store::usedLocked() const {
  int64_t n = 0;
  for (const auto& [cam, files] : closed_) {
    for (const auto& f : files) n += f.bytes;
  }
  for (const auto& [cam, f] : open_) n += f.bytes;
  return n;
}

int64_t Store::usedBytes() const {
  std::lock_guard lock(mu_);
  return usedLocked();
}

// Bytes per day of recorded time, taken from finished files that started within the last day. With
// 600,000 ms and 150,000,000 bytes it gives 250 bytes per ms, or 21.6 billion a day; gaps between
// files do not lower it. Less than five minutes of material gives 0, which judgeStorage treats as
// unknown.
double Store::rate(const std::string& cam, int64_t now) const {
  std::lock_guard lock(mu_);
  auto it = closed_.find(cam);
  if (it == closed_.end()) return 0;
  int64_t dur = 0, bytes = 0;
  for (const auto& f : it->second) {
    if (f.start < now - kDayMs) continue;
    dur += f.dur;
    bytes += f.bytes;
  }
  if (dur < 300'000) return 0;
  return double(bytes) / double(dur) * double(kDayMs);
}

// A bound of 0 is no bound. Files that overlap the range or just touch either end are included.
// The open file is tested against the upper bound only, since it has no end yet.
Snapshot Store::snapshot(const std::string& cam, int64_t from, int64_t to) const {
  std::lock_guard lock(mu_);
  Snapshot s;
  if (auto it = closed_.find(cam); it != closed_.end()) {
    for (const auto& f : it->second) {
      if (to != 0 && to < f.start) continue;
      if (from != 0 && f.end() < from) continue;
      s.files.push_back(f);
    }
  }
  if (auto it = open_.find(cam); it != open_.end() && (to == 0 || to >= it->second.start)) s.open = it->second;
  return s;
}

std::optional<OpenFile> Store::openOf(const std::string& cam) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(cam);
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

File* Store::findLocked(const std::string& cam, int64_t start) {
  auto it = closed_.find(cam);
  if (it == closed_.end()) return nullptr;
  for (auto& f : it->second) {
    if (f.start == start) return &f;
  }
  return nullptr;
}

std::optional<File> Store::find(const std::string& cam, int64_t start) const {
  std::lock_guard lock(mu_);
  // The cast lets one lookup serve const callers too; nothing is changed through it. A copy is
  // returned because the pointer holds only while the mutex does.
  if (const File* f = const_cast<Store*>(this)->findLocked(cam, start)) return *f;
  return std::nullopt;
}

// The caller passes a copy, and the entry may have been removed or replaced since, so the value is
// stored only where start and path both still match. setFrags keeps the same rule.
void Store::setInitLen(const File& f, int64_t n) {
  std::lock_guard lock(mu_);
  if (File* g = findLocked(f.cam, f.start); g && g->path == f.path) g->initLen = n;
}

void Store::setFrags(const File& f, std::vector<Frag> frags) {
  std::lock_guard lock(mu_);
  if (File* g = findLocked(f.cam, f.start); g && g->path == f.path) g->frags = std::move(frags);
}

// Deleting the recording alone decides the result: if that fails, the index entry and side files
// stay. A file already gone counts as deleted, so its entry does not linger. Side files that
// cannot be deleted are only logged. f must not refer into closed_, because the erase below would
// change or destroy it while its path and start are still needed.
bool Store::removeLocked(const File& f) {
  if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
    log_->Warn("recordings: could not delete a file", {{"err", core::PathError("remove", f.path, errno)}});
    return false;
  }
  if (auto it = closed_.find(f.cam); it != closed_.end()) {
    auto& files = it->second;
    std::erase_if(files, [&](const File& g) { return g.start == f.start && g.path == f.path; });
    if (files.empty()) closed_.erase(it);
  }
  std::string dayDir = parentOf(f.path);
  std::string det = join(dayDir, DetectionsName(f.start));
  if (::unlink(det.c_str()) != 0 && errno != ENOENT) {
    log_->Warn("recordings: could not delete a detections file", {{"err", core::PathError("remove", det, errno)}});
  }
  std::string zones = join(dayDir, ZonesName(f.start));
  if (::unlink(zones.c_str()) != 0 && errno != ENOENT) {
    log_->Warn("recordings: could not delete a zones file", {{"err", core::PathError("remove", zones, errno)}});
  }
  sweep(dayDir, true);
  return true;
}

const File* Store::oldestLocked() const {
  const File* oldest = nullptr;
  for (const auto& [cam, files] : closed_) {
    if (!files.empty() && (!oldest || files.front().start < oldest->start)) oldest = &files.front();
  }
  return oldest;
}

// Applies the limits in turn, removing finished files only. The mutex is held for the whole run,
// including the calls to disk and eventful, so other users of the index wait meanwhile. full is
// set when a limit is still exceeded and the oldest file cannot be removed or there is none.
CleanResult Store::clean(int64_t now, int64_t maxBytes, const Disk& disk, bool wasFull, double minFreePercent) {
  std::lock_guard lock(mu_);
  CleanResult res;
  // Returns copies, because removeLocked alters the list being walked and may erase the camera's
  // whole entry.
  auto filesOf = [&](const std::string& cam, auto&& pick) {
    std::vector<File> out;
    if (auto it = closed_.find(cam); it != closed_.end()) {
      for (const auto& f : it->second) {
        if (pick(f)) out.push_back(f);
      }
    }
    return out;
  };

  // Age, for cameras no longer configured too.
  for (const auto& [cam, days] : retention_) {
    if (days <= 0) continue;
    // Files are judged by their end, so one that straddles the cutoff stays until all of it is
    // older.
    int64_t cutoff = now - int64_t(days) * kDayMs;
    for (const auto& f : filesOf(cam, [&](const File& f) { return f.end() < cutoff; })) {
      if (removeLocked(f)) ++res.removed;
    }
  }

  // "events": yesterday's files that detection watched whole and found
  // nothing near.
  if (opts_.eventful) {
    for (const auto& [cam, on] : retainEvents_) {
      if (!on) continue;
      for (const auto& f : filesOf(cam, [&](const File& f) { return f.end() < now - kDayMs; })) {
        auto covered = detectionCoverage(join(parentOf(f.path), DetectionsName(f.start)));
        // Detection must have covered at least 95 % of the file: for 120,000 ms, 114,000 passes
        // and 113,999 does not. The wide integers keep the products from overflowing, as covered
        // comes from a file and may be huge.
        if (!covered || __int128(*covered) * 100 < __int128(f.dur) * 95) continue;
        if (opts_.eventful(cam, f.start - kEventMarginMs, f.end() + kEventMarginMs)) continue;
        if (removeLocked(f)) ++res.removed;
      }
    }
  }

  // The oldest file of all goes first; false when there is none or it stays.
  auto removeOldest = [&]() -> std::optional<File> {
    const File* f = oldestLocked();
    if (!f) return std::nullopt;
    // Copied before removal, which destroys the entry f points to; the caller still needs its
    // size.
    File victim = *f;
    if (!removeLocked(victim)) return std::nullopt;
    ++res.removed;
    return victim;
  };

  // The free-space floor, with one percent of hysteresis.
  if (minFreePercent > 0 && disk) {
    auto d = disk(opts_.dir);
    if (d && d->total > 0) {
      res.total = d->total;
      res.free = d->free;
      double pct = double(d->free) / double(d->total) * 100;
      // With a floor of 10, cleaning starts below 10 % and runs until 11 % is free. At 10.5 % it
      // starts only if the disk was full before, so the full state does not flip back and forth
      // around the floor.
      if (pct < minFreePercent || (wasFull && pct < minFreePercent + 1)) {
        while (pct < minFreePercent + 1) {
          // A file that cannot be deleted remains the oldest and would be picked again, so the
          // loop ends here.
          if (!removeOldest()) {
            res.full = true;
            break;
          }
          // Free space is measured anew after each deletion, not worked out from file sizes, since
          // other data shares the disk. Without an answer the loop stops and full stays unset.
          auto again = disk(opts_.dir);
          if (!again || again->total == 0) break;
          res.total = again->total;
          res.free = again->free;
          pct = double(again->free) / double(again->total) * 100;
        }
      }
    }
  }

  // The size cap, down to 99 % of it.
  if (maxBytes > 0) {
    int64_t used = usedLocked();
    if (used > maxBytes) {
      // With a cap of 100,000,000,000 bytes, going over it deletes down to 99,000,000,000, so the
      // next small file does not trigger another round. The open files count towards used but
      // cannot be removed.
      while (used > maxBytes - maxBytes / 100) {
        auto gone = removeOldest();
        if (!gone) {
          res.full = true;
          break;
        }
        used -= gone->bytes;
      }
    }
  }

  // Measured again because the size cap may have freed space, and because the figures are still
  // unset when there is no floor. If this fails, the earlier ones stand.
  if (disk) {
    if (auto d = disk(opts_.dir); d && d->total > 0) {
      res.total = d->total;
      res.free = d->free;
    }
  }
  return res;
}

// Space held by recordings counts as available, since cleaning can reclaim it; the floor is taken
// off and the cap limits the rest. With 1000 GB in total, 200 free, 500 used and a floor of 10 %,
// the room is 200 + 500 − 100 = 600 GB, or 400 under a cap of 400. An unknown total gives −1, and
// a negative result becomes 0. usedBytes takes the mutex, so the caller must not hold it.
int64_t Store::room(uint64_t total, uint64_t free, int64_t maxBytes, double minFreePercent) const {
  if (total == 0) return -1;
  int64_t avail = int64_t(free) + usedBytes() - int64_t(double(total) * minFreePercent / 100);
  if (maxBytes >= 1 && maxBytes < avail) avail = maxBytes;
  return avail < 0 ? 0 : avail;
}

}  // namespace vistrel::record
