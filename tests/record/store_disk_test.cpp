// Cleaning on a real, small file system: a tmpfs that the test mounts
// (as root only) is filled with recordings through the writer's reports
// until writing fails; cleaning then frees room down to the floor, oldest
// first, without ever leaving a finished file half-deleted or touching the
// file being written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "record/storage.hpp"
#include "record/store.hpp"
#include "store_files.hpp"

namespace vistrel::record {
namespace {

using namespace storetest;

constexpr int64_t kStart = 1700000000000;
constexpr size_t kChunk = 256 * 1024;

class Tmpfs {
 public:
  explicit Tmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=24m,mode=0700") == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Writes a file as the writer does, chunk by chunk with a report after
// each; false when the disk filled up (the file is then abandoned and
// deleted, as the writer would).
bool record(Store& store, const std::string& cam, int64_t start, int chunks, bool finish = true) {
  std::string path = store.segmentPath(cam, start);
  EXPECT_TRUE(core::MakeDirs(fs::path(path).parent_path().string()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  std::string chunk(kChunk, char('a' + start % 26));
  store.opened(cam, {start, path, 0, 0, 0, 0});
  int64_t size = 0;
  for (int i = 0; i < chunks; ++i) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n != ssize_t(chunk.size()) || ::fsync(fd) != 0) {
      EXPECT_TRUE(n >= 0 || errno == ENOSPC) << std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      store.abandoned(cam);
      return false;
    }
    size += n;
    store.grew(cam, size, (i + 1) * 2000);
  }
  ::close(fd);
  if (!finish) return true;
  std::string day = fs::path(path).parent_path().string();
  std::string finished = day + "/" + FinishedName(start, chunks * 2000);
  EXPECT_EQ(::rename(path.c_str(), finished.c_str()), 0);
  WriteText(day + "/" + DetectionsName(start), "{\"type\":\"end\",\"covered\":1}\n");
  WriteText(day + "/" + ZonesName(start), "{\"zones\":[]}");
  store.closedFile(cam, start, chunks * 2000, size, finished);
  return true;
}

double freePercent(const std::string& dir) {
  auto d = StatDisk(dir);
  EXPECT_TRUE(d);
  return d ? double(d->free) / double(d->total) * 100 : 0;
}

TEST(StoreOnTmpfs, CleaningFreesRoomByTheFloor) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir tmp;
  Tmpfs fsys(tmp.Path());
  if (!fsys.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);

  const std::string dir = tmp / "recordings";
  Store store({.dir = dir, .log = nullptr, .eventful = {}, .now = [] { return kStart + 86'400'000; }});
  ASSERT_TRUE(store.scan());
  store.setRetention("cam1", 30);

  // Fill the disk, two cameras taking turns, until a file cannot be written.
  std::vector<int64_t> finished;
  for (int64_t start = kStart;; start += 4000) {
    std::string cam = finished.size() % 2 ? "cam2" : "cam1";
    if (!record(store, cam, start, 4)) break;
    finished.push_back(start);
    ASSERT_LT(finished.size(), 100u) << "the tmpfs never filled up";
  }
  ASSERT_GT(finished.size(), 10u);
  EXPECT_LT(freePercent(dir), 5);

  // A file is being written while cleaning runs.
  int64_t openStart = finished.back() + 8000;
  ASSERT_TRUE(record(store, "cam1", openStart, 0, false));

  auto r = store.clean(kStart + 86'400'000, 0, StatDisk, false, 20);
  EXPECT_FALSE(r.full);
  EXPECT_GT(r.removed, 0);
  EXPECT_GE(freePercent(dir), 21);
  EXPECT_GE(double(r.free) / double(r.total) * 100, 21);
  EXPECT_TRUE(Exists(store.openOf("cam1")->path));

  // The oldest went, whole, with their companions; the rest are whole.
  for (size_t i = 0; i < finished.size(); ++i) {
    const int64_t s = finished[i];
    const std::string cam = i % 2 ? "cam2" : "cam1";
    const std::string day = dir + "/" + cam + "/" + DayName(s);
    auto f = store.find(cam, s);
    EXPECT_EQ(f.has_value(), i >= size_t(r.removed)) << i;
    if (f) {
      EXPECT_EQ(int64_t(fs::file_size(f->path)), f->bytes);
      EXPECT_EQ(f->bytes, int64_t(4 * kChunk));
      EXPECT_TRUE(Exists(day + "/" + DetectionsName(s)));
    } else {
      EXPECT_FALSE(Exists(day + "/" + FinishedName(s, 8000)));
      EXPECT_FALSE(Exists(day + "/" + DetectionsName(s)));
      EXPECT_FALSE(Exists(day + "/" + ZonesName(s)));
    }
  }

  // Something else fills the disk: with every recording gone a floor of
  // 90 % is still not met, so the store is full and recording pauses...
  store.abandoned("cam1");
  ASSERT_EQ(::unlink(store.segmentPath("cam1", openStart).c_str()), 0);
  {
    int fd = ::open((tmp / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string chunk(kChunk, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  r = store.clean(kStart + 86'400'000, 0, StatDisk, false, 90);
  EXPECT_TRUE(r.full);
  EXPECT_TRUE(store.cameras().empty());
  EXPECT_EQ(judgeStorage(r, 1e6, store.room(r.total, r.free, 0, 90)).state, kDiskFull);

  // ... and goes on once there is room again.
  ASSERT_EQ(::unlink((tmp / "other").c_str()), 0);
  r = store.clean(kStart + 86'400'000, 0, StatDisk, true, 90);
  EXPECT_FALSE(r.full);
  auto v = judgeStorage(r, 1e6, store.room(r.total, r.free, 0, 90));
  EXPECT_EQ(v.state, kStorageOK);
  EXPECT_GT(v.fits, 1.0 / 24);
}

}  // namespace
}  // namespace vistrel::record
