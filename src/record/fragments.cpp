/*
 * Recovers fragmented MP4 recordings that were left open, and indexes the fragments of a file by
 * time. repairOpenFile cuts a file back to its last complete fragment, measures its video and
 * renames it to its finished name. indexFragments changes nothing and lists each fragment's offset
 * and start time, refusing a file whose layout is not exact. Both walk the top-level boxes and
 * take the time unit from track 1 in the init part, so without that track neither gives a result.
 */
#include "record/fragments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>

#include "core/atomic_file.hpp"
#include "media/fmp4/reader.hpp"
#include "record/layout.hpp"

namespace vistrel::record {

namespace fmp4 = media::fmp4;

namespace {

using u128 = unsigned __int128;

// Sole owner of a descriptor, closed on each return path; copying is barred because two owners
// would close it twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Track 1's timescale from the first initLen bytes; 0 when there is none.
uint32_t videoTimescale(int fd, int64_t initLen, fmp4::InitInfo* info) {
  if (initLen <= 0 || initLen > kMaxInitBytes) return 0;
  auto data = fmp4::ReadAt(fd, 0, size_t(initLen));
  if (!data) return 0;
  auto init = fmp4::ParseInit(*data);
  if (!init) return 0;
  const fmp4::TrackInfo* t = init->Find(1);
  if (!t) return 0;
  // Read before the move below, since t points into init.
  uint32_t ts = t->timescale;
  if (info) *info = std::move(*init);
  return ts;
}

// Sum of track 1's sample durations over the `moof` boxes between the init
// part and the end, in ms; nothing when a `moof` cannot be read.
std::optional<int64_t> videoDurationMs(int fd, int64_t initEnd, int64_t end, const std::vector<fmp4::Box>& boxes) {
  fmp4::InitInfo init;
  uint32_t timescale = videoTimescale(fd, initEnd, &init);
  if (timescale == 0) return std::nullopt;
  u128 ticks = 0;
  for (const auto& b : boxes) {
    // The box list was taken before the file was cut, so boxes beyond the new end must be passed
    // over.
    if (b.type != "moof" || b.offset < initEnd || b.End() > end) continue;
    if (b.size > kMaxMoofBytes) return std::nullopt;
    auto data = fmp4::ReadAt(fd, b.offset, size_t(b.size));
    if (!data) return std::nullopt;
    auto frag = fmp4::ParseMoof(*data, b.offset, &init);
    if (!frag) return std::nullopt;
    for (const auto& t : frag->trafs) {
      if (t.trackId == 1) ticks += t.Duration();
    }
  }
  // For example, 180000 ticks at 90000 per second give 2000 ms. The 128-bit type keeps the
  // multiplication from overflowing.
  u128 ms = ticks * 1000 / timescale;
  if (ms > u128(kMaxDurationMs)) return std::nullopt;
  return int64_t(ms);
}

core::Error removeFailed(const std::string& path, std::string why) {
  ::unlink(path.c_str());
  return core::Error(std::move(why));
}

}  // namespace

// Deletes the file only when it holds no complete fragment or no usable video duration; a failed
// open, walk, stat, truncate or rename leaves it under its old name.
core::Result<Repaired> repairOpenFile(const std::string& path, int64_t startMs) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return core::Fail(core::PathError("open", path, errno));
  auto boxes = fmp4::WalkFile(fd.get());
  if (!boxes) return core::Fail(boxes.error());

  // A good end is where the file may be cut and still be whole: after the
  // init part, then after each complete fragment. Boxes after the init part
  // that are not fragments are cut off with whatever follows them.
  int64_t goodEnd = 0, initEnd = -1;
  bool started = false;
  for (const auto& b : *boxes) {
    if (b.type == "ftyp") {
      if (initEnd < 0) goodEnd = b.End();
    } else if (b.type == "moov") {
      // Only the first moov sets the init part; a later one changes nothing.
      if (initEnd < 0) {
        initEnd = goodEnd = b.End();
        started = false;
      }
    } else if (b.type == "moof") {
      started = true;
    } else if (b.type == "mdat" && started && initEnd >= 0) {
      goodEnd = b.End();
      started = false;
    }
  }
  if (initEnd < 0 || initEnd >= goodEnd) return core::Fail(removeFailed(path, "no complete fragment"));

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
  // Cut and synced before the rename, so the finished name is not given to a file with a torn
  // tail.
  if (goodEnd < st.st_size) {
    if (::ftruncate(fd.get(), off_t(goodEnd)) != 0) return core::Fail(core::PathError("truncate", path, errno));
    ::fsync(fd.get());
  }
  auto dur = videoDurationMs(fd.get(), initEnd, goodEnd, *boxes);
  if (!dur || *dur <= 0) return core::Fail(removeFailed(path, "no video duration"));

  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent, and adding "/" then would point at the root directory.
  std::string finished = (dir.empty() ? "" : dir + "/") + FinishedName(startMs, *dur);
  if (::rename(path.c_str(), finished.c_str()) != 0) return core::Fail(core::PathError("rename", path, errno));
  (void)core::SyncDir(dir);
  return Repaired{finished, *dur};
}

core::Result<std::vector<Frag>> indexFragments(const std::string& path, int64_t initLen, int64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::Fail(core::PathError("open", path, errno));
  uint32_t timescale = videoTimescale(fd.get(), initLen, nullptr);
  if (timescale == 0) return core::Fail("no video timescale");
  auto boxes = fmp4::WalkFile(fd.get(), limit);
  if (!boxes) return core::Fail(boxes.error());

  std::vector<Frag> frags;
  // Where the next moof must begin: fragments have to follow the init part and each other without
  // a gap.
  int64_t next = initLen;
  std::optional<fmp4::Box> moof;
  std::optional<uint64_t> base;
  for (const auto& b : *boxes) {
    if (b.offset < initLen) continue;
    if (b.type == "moof") {
      if (moof || b.offset != next || b.size > kMaxMoofBytes) return core::Fail("fragments out of order");
      moof = b;
    } else if (b.type == "mdat") {
      if (!moof || b.offset != moof->End()) return core::Fail("fragments out of order");
      // Reads the body without the box header. The size was capped when the moof was accepted,
      // which bounds this allocation.
      auto body = fmp4::ReadAt(fd.get(), moof->BodyOffset(), size_t(moof->size - moof->header));
      if (!body) return core::Fail(body.error());
      auto t = fmp4::BaseDecodeTime(*body, 1);
      if (!t) return core::Fail("fragment without a video tfdt");
      // Times count from the first fragment: with 90000 ticks per second, a base of 900000 and a
      // later 1080000 give 2000 ms.
      if (!base) base = *t;
      // Compared with the first fragment, not the previous one; this keeps the unsigned
      // subtraction below from wrapping.
      if (*t < *base) return core::Fail("fragment time goes back");
      u128 ms = u128(*t - *base) * 1000 / timescale;
      constexpr auto kMax = std::numeric_limits<int64_t>::max();
      frags.push_back({moof->offset, ms > u128(kMax) ? kMax : int64_t(ms)});
      next = b.End();
      moof.reset();
    } else {
      return core::Fail("unexpected box " + b.type);
    }
  }
  // The last mdat must end exactly at limit, so a dangling moof or a limit inside a fragment is
  // refused.
  if (frags.empty() || moof || next != limit) return core::Fail("file does not end on a fragment");
  return frags;
}

}  // namespace vistrel::record
