// Cleaning by age, by the "events" mode, by the free-space floor with its
// hysteresis and by the size cap; the writer's reports and the questions
// the manager and playback ask; the storage verdict.
#include <gtest/gtest.h>

#include <map>

#include "record/storage.hpp"
#include "record/store.hpp"
#include "store_files.hpp"

namespace vistrel::record {
namespace {

using namespace storetest;

// Pins the store's cleaning rules and its answers about recordings to exact numbers, with a clock
// that stands still at `kNow`. The fixture's `add` writes a sized file with two companions and
// then reports it to the store, so the listing and the directory start out in agreement. A test
// then sets retention or modes and calls `clean`, which gets the clock, a size cap, a disk
// function, whether the last run ended full, and a floor in percent. What it deleted is checked
// both in the store's listing and on disk. The last test needs no store: it feeds
// `detectionCoverage` small text files.
constexpr int64_t kNow = 1700000000000;
constexpr int64_t kHour = 3'600'000, kDay = 24 * kHour;

// A store in a temporary directory whose finished files are real (sparse)
// files reported as the writer reports them.
class StoreFixture : public ::testing::Test {
 protected:
  // Built on the first call, and `eventful` counts only then: later calls return the existing
  // store and ignore the argument. A test with its own hook must therefore call this before `add`,
  // which would otherwise create the store without one.
  Store& store(EventfulFunc eventful = {}) {
    if (!store_)
      store_ = std::make_unique<Store>(StoreOptions{tmp_.Path(), log_.Logger(), eventful, [] { return kNow; }});
    return *store_;
  }
  // The day comes from the start time, so a file that runs past midnight stays under the day it
  // began.
  std::string dayDir(const std::string& cam, int64_t start) { return tmp_.Path() + "/" + cam + "/" + DayName(start); }
  // A finished file of the given size and its companions.
  std::string add(const std::string& cam, int64_t start, int64_t dur, int64_t bytes) {
    std::string path = dayDir(cam, start) + "/" + FinishedName(start, dur);
    // Files go to disk before the report, and the companions are empty, so only `bytes` counts
    // towards the space used.
    MakeSized(path, bytes);
    MakeSized(dayDir(cam, start) + "/" + DetectionsName(start), 0);
    MakeSized(dayDir(cam, start) + "/" + ZonesName(start), 0);
    store().closedFile(cam, start, dur, bytes, path);
    return path;
  }
  // Zero for both bounds means no limits, so this gives every finished file the store lists for
  // the camera. The open file is not among them.
  std::vector<int64_t> starts(const std::string& cam) {
    std::vector<int64_t> out;
    for (const auto& f : store().snapshot(cam, 0, 0).files) out.push_back(f.start);
    return out;
  }
  // Every listed file is whole on disk; every other start has left nothing.
  void expectNothingHalfDeleted(const std::string& cam, const std::vector<int64_t>& all) {
    // `all` may hold starts that belong to another camera. They pass, because their companions
    // were never made under this one.
    auto listed = store().snapshot(cam, 0, 0).files;
    for (int64_t s : all) {
      auto it = std::find_if(listed.begin(), listed.end(), [&](const File& f) { return f.start == s; });
      if (it != listed.end()) {
        EXPECT_EQ(int64_t(fs::file_size(it->path)), it->bytes) << s;
      } else {
        EXPECT_FALSE(Exists(dayDir(cam, s) + "/" + DetectionsName(s))) << s;
        EXPECT_FALSE(Exists(dayDir(cam, s) + "/" + ZonesName(s))) << s;
      }
    }
  }

  TempDir tmp_;
  LogCapture log_;
  // Declared last and so destroyed first, while the log capture and the directory it works with
  // still exist.
  std::unique_ptr<Store> store_;
};

// Files are added newest first on purpose: the listing further down must still come out ordered by
// start.
TEST_F(StoreFixture, ReportsAndQuestions) {
  auto& s = store();
  EXPECT_FALSE(s.knows("cam1"));
  add("cam1", kNow - 20'000, 10'000, 300);
  add("cam1", kNow - 40'000, 10'000, 100);
  add("cam2", kNow - 30'000, 10'000, 50);
  s.opened("cam1", {kNow - 5000, s.segmentPath("cam1", kNow - 5000), 900, 900, 0, 0});
  // The first number is the file's whole size so far, not an increment: 900 bytes become 5000, not
  // 5900. The init length of 900 stays as it was.
  s.grew("cam1", 5000, 2000);
  s.grew("cam2", 5000, 2000);  // no open file: nothing
  auto open = s.openOf("cam1");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->bytes, 5000);
  EXPECT_EQ(open->fragEnd, 5000);
  EXPECT_EQ(open->fragDur, 2000);
  EXPECT_EQ(open->initLen, 900);
  EXPECT_EQ(open->path, tmp_.Path() + "/cam1/" + DayName(kNow - 5000) + "/" + OpenName(kNow - 5000));
  EXPECT_FALSE(s.openOf("cam2"));
  EXPECT_EQ(s.cameras(), (std::vector<std::string>{"cam1", "cam2"}));
  // The open file counts with its current size: 5000 + 300 + 100 + 50 = 5450.
  EXPECT_EQ(s.usedBytes(), 5000 + 300 + 100 + 50);
  auto sum = s.summaryOf("cam1");
  EXPECT_EQ(sum.oldest, kNow - 40'000);
  // With a file open, the newest time is the clock's, not the end of the last fragment. Without
  // one, as for cam2, it is the last file's end: 30 s ago plus 10 s.
  EXPECT_EQ(sum.newest, kNow);  // still writing
  EXPECT_EQ(sum.bytes, 5400);
  sum = s.summaryOf("cam2");
  EXPECT_EQ(sum.oldest, kNow - 30'000);
  EXPECT_EQ(sum.newest, kNow - 20'000);

  // Closing moves the recording from open to finished and takes size and path from the report.
  // Nothing exists at "/x", so the store does not look at the disk here.
  s.closedFile("cam1", kNow - 5000, 4000, 6000, "/x");
  EXPECT_FALSE(s.openOf("cam1"));
  EXPECT_EQ(starts("cam1"), (std::vector<int64_t>{kNow - 40'000, kNow - 20'000, kNow - 5000}));
  s.opened("cam2", {kNow, "/y", 1, 1, 0, 0});
  s.abandoned("cam2");
  EXPECT_FALSE(s.openOf("cam2"));

  auto f = s.find("cam1", kNow - 20'000);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes, 300);
  // A lookup needs the exact start; a millisecond off finds nothing, even next to a real file.
  EXPECT_FALSE(s.find("cam1", kNow - 20'001));
  s.setInitLen(*f, 700);
  s.setFrags(*f, {{700, 0}, {900, 2000}});
  // Looked up again, so that the values are known to have reached the store and not just `f`.
  f = s.find("cam1", kNow - 20'000);
  EXPECT_EQ(f->initLen, 700);
  ASSERT_EQ(f->frags.size(), 2u);
  EXPECT_EQ(f->frags[1].off, 900);
}

// Both bounds are inclusive and a `to` of 0 means no end. For 4001..4500 the last finished file
// ended at 4000 and the open one starts at 5000, so nothing matches. The open file is judged by
// its start against `to` alone.
TEST_F(StoreFixture, Snapshot) {
  auto& s = store();
  add("cam1", 1000, 1000, 1);  // 1000..2000
  add("cam1", 3000, 1000, 1);  // 3000..4000
  s.opened("cam1", {5000, "/open", 1, 1, 0, 0});
  struct {
    int64_t from, to;
    std::vector<int64_t> files;
    bool open;
  } cases[] = {
      {0, 0, {1000, 3000}, true},    {2000, 0, {1000, 3000}, true},  // a file ending at `from` overlaps
      {2001, 0, {3000}, true},       {0, 999, {}, false},
      {0, 1000, {1000}, false},      {0, 4999, {1000, 3000}, false},
      {0, 5000, {1000, 3000}, true}, {4001, 4500, {}, false},
      {9000, 0, {}, true},  // `from` does not apply to the open file
  };
  for (const auto& c : cases) {
    auto snap = s.snapshot("cam1", c.from, c.to);
    std::vector<int64_t> got;
    for (const auto& f : snap.files) got.push_back(f.start);
    EXPECT_EQ(got, c.files) << c.from << ".." << c.to;
    EXPECT_EQ(snap.open.has_value(), c.open) << c.from << ".." << c.to;
  }
}

// The rate is bytes per day of recorded time, not of time passed, so gaps between files do not
// lower it. Below 300,000 ms of recording it is 0, as too little to judge by.
TEST_F(StoreFixture, RateOverTheLastDay) {
  auto& s = store();
  add("cam1", kNow - 2 * kDay, 600'000, 1'000'000);  // too old to count
  add("cam1", kNow - kHour, 299'999, 1000);
  EXPECT_EQ(s.rate("cam1", kNow), 0);  // under five minutes
  // One more millisecond reaches the minimum exactly: 1500 bytes over 300,000 ms make 432,000
  // bytes a day.
  add("cam1", kNow - kHour / 2, 1, 500);
  EXPECT_DOUBLE_EQ(s.rate("cam1", kNow), 1500.0 / 300'000 * kDay);
  EXPECT_EQ(s.rate("nobody", kNow), 0);
}

TEST_F(StoreFixture, RoomAndVerdict) {
  auto& s = store();
  add("cam1", kNow - kHour, 1000, 2000);
  s.opened("cam1", {kNow, "/open", 1000, 1, 0, 0});
  // With neither a disk size nor a cap there is no limit to work from, and -1 says so. That
  // differs from 0, which means no room at all.
  EXPECT_EQ(s.room(0, 0, 0, 15), -1);
  // Room is what recordings may occupy in total: free space plus the 3000 bytes they already use,
  // less the 15 % floor, here 8000. A cap can only lower it.
  EXPECT_EQ(s.room(100'000, 20'000, 0, 15), 20'000 + 3000 - 15'000);
  EXPECT_EQ(s.room(100'000, 20'000, 5000, 15), 5000);  // the cap is smaller
  EXPECT_EQ(s.room(100'000, 20'000, 9000, 15), 8000);  // the floor is
  // 1000 + 3000 - 15,000 is negative and is raised to 0, so it cannot be mistaken for the -1 of an
  // unknown limit.
  EXPECT_EQ(s.room(100'000, 1000, 0, 15), 0);
  // 0.15 % of 1000 is 1.5 bytes, cut to 1.
  EXPECT_EQ(s.room(1000, 0, 0, 0.15), 3000 - 1);  // the floor's bytes truncated

  struct {
    CleanResult cleaned;
    double rate;
    int64_t room;
    std::string_view state;
    double fits;
  } cases[] = {
      {{.full = true, .total = 100}, 1000, 10, kDiskFull, -1},
      {{.total = 0}, 1000, -1, kStorageOK, -1},               // the disk's size is not known
      {{.total = 100}, 0, 10, kStorageOK, -1},                // nothing recorded yet
      {{.total = 100}, 2400, 100, kStorageOK, 100.0 / 2400},  // exactly one hour
      {{.total = 100}, 2400, 99, kDiskTooSmall, 99.0 / 2400},
      {{.total = 100}, 1000, 0, kDiskTooSmall, 0},
  };
  // `fits` is room divided by the daily rate, in days, and below one hour the disk is too small:
  // 100 / 2400 of a day is just enough, 99 / 2400 is not. A full disk takes precedence, although
  // its 10 bytes at 1000 a day would also be too small. -1 means no estimate.
  for (const auto& c : cases) {
    auto v = judgeStorage(c.cleaned, c.rate, c.room);
    EXPECT_EQ(v.state, c.state) << c.rate << " " << c.room;
    EXPECT_DOUBLE_EQ(v.fits, c.fits) << c.rate << " " << c.room;
  }
}

TEST_F(StoreFixture, AgeRetention) {
  auto& s = store();
  // A file's end is compared with the cutoff, not its start. The first file ends at cutoff - 1 and
  // goes; the second ends at the cutoff itself and stays.
  const int64_t cutoff = kNow - 2 * kDay;
  auto gone = add("cam1", cutoff - 10'000, 9999, 10);  // ended 1 ms before the cutoff
  add("cam1", cutoff - 10'000 + 1, 9999, 10);          // ends at it
  add("cam1", kNow - kHour, 1000, 10);
  add("norule", kNow - 30 * kDay, 1000, 10);  // no retention: never aged
  add("gone", kNow - 30 * kDay, 1000, 10);    // retention kept after it left the plan
  s.setRetention("cam1", 2);
  s.setRetention("gone", 1);
  FakeDisk disk{.total = 1 << 30};
  auto r = s.clean(kNow, 0, disk.Func(), false, 0);
  // One file from cam1 and one from "gone".
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(r.full);
  EXPECT_FALSE(Exists(gone));
  EXPECT_EQ(starts("cam1"), (std::vector<int64_t>{cutoff - 9999, kNow - kHour}));
  EXPECT_EQ(starts("norule").size(), 1u);
  EXPECT_TRUE(starts("gone").empty());
  // The disk is asked once, for the figures: no floor.
  EXPECT_EQ(disk.calls, 1);
  EXPECT_EQ(r.total, uint64_t(1) << 30);
}

TEST_F(StoreFixture, EventsModeKeepsWhatDetectionDidNotClear) {
  std::vector<std::tuple<std::string, int64_t, int64_t>> asked;
  // The hook is asked about a file's span widened by 30 s on each side, both ends included. A 60 s
  // file starting at `eventAt` - 90,000 has a window ending exactly at `eventAt` and is kept;
  // starting 1 ms earlier, it misses the event and goes.
  const int64_t eventAt = kNow - 2 * kDay + 30'000;  // what the hook knows of
  auto& s = store([&](const std::string& cam, int64_t from, int64_t to) {
    asked.emplace_back(cam, from, to);
    return cam == "cam1" && from <= eventAt && eventAt <= to;
  });
  auto det = [&](const std::string& cam, int64_t start, std::string_view text) {
    // Replaces the empty detections file made by `add`, so it must come after it. A case with
    // nullptr keeps the empty one, which says nothing about coverage.
    WriteText(dayDir(cam, start) + "/" + DetectionsName(start), text);
  };
  const int64_t old = kNow - 3 * kDay;
  // A file goes only if all of this holds: it ended at least a day ago, its detections end with a
  // valid end line, at least 95 % was watched (57,000 of 60,000 ms), and the hook knows of no
  // event near it. The last case ended 10 s short of a day ago. Any doubt keeps the file.
  struct Case {
    const char* name;
    int64_t start, dur;
    const char* det;  // nullptr: no detections file
    bool kept;
  } cases[] = {
      {"watched whole, no event", old, 60'000, "{\"type\":\"head\"}\n{\"type\":\"end\",\"covered\":60000}\n", false},
      {"95 % watched, no event", old + 100'000, 60'000, "{\"type\":\"end\",\"covered\":57000}", false},
      {"94.9 % watched", old + 200'000, 60'000, "{\"type\":\"end\",\"covered\":56999}\n", true},
      {"an event 30 s after its end", eventAt - 90'000, 60'000, "{\"type\":\"end\",\"covered\":60000}\n", true},
      {"an event 30 s before its start", eventAt + 30'000, 60'000, "{\"type\":\"end\",\"covered\":60000}\n", true},
      {"an event 30.001 s after", eventAt - 90'001, 60'000, "{\"type\":\"end\",\"covered\":60000}\n", false},
      {"no detections file", old + 300'000, 60'000, nullptr, true},
      {"detection still running", old + 400'000, 60'000, "{\"type\":\"end\",\"covered\":60000}\n{\"t\":1}\n", true},
      {"not JSON", old + 500'000, 60'000, "{\"type\":\"end\",\"covered\":60000", true},
      {"ended less than a day ago", kNow - kDay - 50'000, 60'000, "{\"type\":\"end\",\"covered\":60000}\n", true},
  };
  for (const auto& c : cases) {
    add("cam1", c.start, c.dur, 10);
    if (c.det) det("cam1", c.start, c.det);
    add("allcam", c.start, c.dur, 10);  // same files, "all" mode
    if (c.det) det("allcam", c.start, c.det);
  }
  s.setRetainEvents({{"cam1", true}, {"allcam", false}});
  auto r = s.clean(kNow, 0, {}, false, 0);
  for (const auto& c : cases) {
    EXPECT_EQ(s.find("cam1", c.start).has_value(), c.kept) << c.name;
    EXPECT_TRUE(s.find("allcam", c.start)) << c.name;
  }
  EXPECT_EQ(r.removed, 3);
  bool askedAround = false;
  for (const auto& [cam, from, to] : asked) {
    // The hook is not asked about a camera in "all" mode.
    EXPECT_EQ(cam, "cam1");
    if (from == old - 30'000 && to == old + 60'000 + 30'000) askedAround = true;
  }
  EXPECT_TRUE(askedAround);
}

TEST_F(StoreFixture, FreeSpaceFloorWithHysteresis) {
  // 20 files of 1 % of the disk each, and what else is on it.
  struct Case {
    const char* name;
    // Includes the 2000 bytes of the open file. The 20 recordings add 200 permille, so 658 leaves
    // 142 free, or 14.2 %.
    uint64_t otherPermille;  // what is not recordings, of 1000
    bool wasFull;
    int removed;
    bool full;
  } cases[] = {
      {"14.2 % free: down to 16 %", 658, false, 2, false},
      {"15.5 % free after a good run: nothing", 645, false, 0, false},
      {"15.5 % free after a full run: up to 16 %", 645, true, 1, false},
      {"16 % free: nothing", 640, true, 0, false},
      {"no room even without recordings", 900, false, 20, true},
  };
  // Cleaning starts below 15 % free, or below 16 % if the last run ended full, and goes on until
  // 16 % is reached. From 14.2 % one file gives 15.2 %, which is not enough, and two give 16.2 %.
  // In the last case even deleting all 20 leaves only 10 %, so the store is full.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reuses the same start times, so both the store's listing and the directory must
    // begin empty.
    store_.reset();
    fs::remove_all(tmp_.Path());
    fs::create_directory(tmp_.Path());
    std::vector<int64_t> all;
    for (int i = 0; i < 20; ++i) {
      all.push_back(kNow - kDay + i * 60'000);
      // Consecutive files alternate between the cameras, so deleting the oldest first has to work
      // across cameras, not within one.
      add(i % 2 ? "cam1" : "cam2", all.back(), 60'000, 10'000);
    }
    // The file being written is never deleted.
    const std::string open = dayDir("cam1", kNow) + "/" + OpenName(kNow);
    MakeSized(open, 2000);
    store().opened("cam1", {kNow, open, 2000, 100, 2000, 1000});
    // The open file is a real file in the measured directory, so its 2000 bytes are taken off here
    // to avoid counting them twice.
    FakeDisk disk{.total = 1'000'000, .other = c.otherPermille * 1000 - 2000};
    auto r = store().clean(kNow, 0, disk.Func(), c.wasFull, 15);
    EXPECT_EQ(r.removed, c.removed);
    EXPECT_EQ(r.full, c.full);
    EXPECT_EQ(r.total, 1'000'000u);
    // The reported free space is the figure after deleting, not the one that started the cleaning.
    EXPECT_EQ(r.free, disk.total - disk.Used(tmp_.Path()) - disk.other);
    EXPECT_TRUE(Exists(open));
    std::vector<int64_t> left;
    for (const char* cam : {"cam2", "cam1"}) {
      expectNothingHalfDeleted(cam, all);
      for (int64_t st : starts(cam)) left.push_back(st);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<int64_t>(all.begin() + c.removed, all.end()));  // oldest first
  }
}

// Even with a full run before it, a failed disk query must delete nothing: the figures stay 0 and
// the earlier full state is not carried over.
TEST_F(StoreFixture, FloorLeftOutWhenTheDiskCannotSay) {
  add("cam1", kNow - kDay, 1000, 10);
  FakeDisk disk{.total = 1000, .other = 1000, .broken = true};
  auto r = store().clean(kNow, 0, disk.Func(), true, 15);
  EXPECT_EQ(r.removed, 0);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.free, 0u);
}

TEST_F(StoreFixture, SizeCap) {
  // A cap of 100 "GB" in units of 1000 bytes, 100.2 used: down to 99.
  std::vector<int64_t> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back(kNow - kDay + i * 60'000);
    add(i % 3 ? "cam1" : "cam2", all.back(), 60'000, 1000);
  }
  store().opened("cam1", {kNow, "/open", 200, 100, 200, 10});
  auto r = store().clean(kNow, 100'000, {}, false, 15);  // no disk: no floor
  // Above the cap, cleaning goes down to 99 % of it. One file leaves 99,200, still over 99,000;
  // the second leaves 98,200.
  EXPECT_EQ(r.removed, 2);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(store().usedBytes(), 98'200);
  // Every third file is cam2's, so the two oldest, `all[0]` and `all[1]`, came from different
  // cameras.
  EXPECT_EQ(starts("cam2").front(), all[3]);
  EXPECT_EQ(starts("cam1").front(), all[2]);
  expectNothingHalfDeleted("cam1", all);
  expectNothingHalfDeleted("cam2", all);

  // Only the open file left, still above the cap: full.
  r = store().clean(kNow, 100, {}, false, 0);
  // The open file's 200 bytes alone exceed the cap of 100, and it may not be deleted.
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.removed, 98);
  EXPECT_TRUE(store().openOf("cam1"));
}

TEST_F(StoreFixture, AFileThatCannotBeDeletedStaysListedAndMakesTheStoreFull) {
  // A directory where the file should be: unlink fails, even for root.
  const std::string stuck = dayDir("cam1", kNow - kDay) + "/" + FinishedName(kNow - kDay, 1000);
  // The inner directory keeps this one from being empty, so a call that can remove empty
  // directories fails on it too.
  fs::create_directories(stuck + "/inside");
  store().closedFile("cam1", kNow - kDay, 1000, 5000, stuck);
  add("cam1", kNow - kHour, 1000, 5000);
  auto r = store().clean(kNow, 6000, {}, false, 0);
  EXPECT_TRUE(r.full);
  // Deleting the newer file would have brought 10,000 bytes under the cap of 6000. It stays, so
  // cleaning stops at the failure rather than losing newer recordings to make up for an older one.
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(starts("cam1").size(), 2u);
  EXPECT_TRUE(log_.Has(R"(level=WARN msg="recordings: could not delete a file" err="remove )" + stuck));
}

TEST_F(StoreFixture, DeletingTheLastFileOfADayRemovesTheDay) {
  auto path = add("cam1", kNow - 3 * kDay, 1000, 10);
  const std::string day = dayDir("cam1", kNow - 3 * kDay);
  MakeSized(day + "/events.jsonl", 10);
  // Named after another start, this leftover does not belong to the deleted recording; it goes
  // only because the whole day does.
  MakeSized(day + "/" + ZonesName(kNow) + ".tmp", 10);
  auto keep = add("cam1", kNow - kHour, 1000, 10);
  MakeSized(dayDir("cam1", kNow - kHour) + "/events.jsonl", 10);
  store().setRetention("cam1", 1);
  auto r = store().clean(kNow, 0, {}, false, 0);
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(Exists(day));
  EXPECT_TRUE(Exists(keep));
  EXPECT_TRUE(Exists(dayDir("cam1", kNow - kHour) + "/events.jsonl"));
  // Nothing in this test creates the file: the store keeps it beside the day directories, where
  // removing a day does not touch it.
  EXPECT_TRUE(Exists(tmp_.Path() + "/cam1/retention-days"));
}

// The last non-empty line decides, and it must be an object of type "end". A missing `covered`
// gives 0, an ended detection that claims no coverage, while a malformed one gives no answer at
// all. The 200,000-byte line checks that an end line is still found after a long file, and that an
// end line before it does not count.
TEST(DetectionCoverage, TheLastLineSays) {
  TempDir tmp;
  std::string bigHead = "{\"type\":\"head\",\"pad\":\"" + std::string(200'000, 'x') + "\"}\n";
  struct {
    const char* name;
    std::string text;
    std::optional<int64_t> covered;
  } cases[] = {
      {"an end line", "{\"type\":\"head\"}\n{\"type\":\"end\",\"covered\":1234}\n", 1234},
      {"no line feed at the end", "{\"type\":\"end\",\"covered\":1234}", 1234},
      {"empty lines after it", "{\"type\":\"end\",\"covered\":7}\r\n\n\n", 7},
      {"no covered", "{\"type\":\"end\"}\n", 0},
      {"frames after the end", "{\"type\":\"end\",\"covered\":7}\n{\"t\":1}\n", std::nullopt},
      {"another type", "{\"type\":\"head\",\"covered\":7}\n", std::nullopt},
      {"a fractional coverage", "{\"type\":\"end\",\"covered\":7.5}\n", std::nullopt},
      {"a text coverage", "{\"type\":\"end\",\"covered\":\"7\"}\n", std::nullopt},
      {"a type that is not text", "{\"type\":1,\"covered\":7}\n", std::nullopt},
      {"not an object", "[1]\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"past the tail read", bigHead + "{\"type\":\"end\",\"covered\":99}\n", 99},
      {"a line longer than the tail", "{\"type\":\"end\",\"covered\":1}\n" + bigHead, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string path = tmp / "x.det.jsonl";
    WriteText(path, c.text);
    EXPECT_EQ(detectionCoverage(path), c.covered) << c.name;
  }
  // A missing file gives no answer, just like an empty one, rather than a coverage of 0.
  EXPECT_EQ(detectionCoverage(tmp / "missing.det.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace vistrel::record
