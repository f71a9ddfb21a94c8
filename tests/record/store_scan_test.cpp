// The store's start: files a crash left open are cut back to their last
// complete fragment and listed, or deleted with their zones; day
// directories that hold only companions are emptied; retention files read.
// Also the fragment index that playback cuts files by.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "record/store.hpp"
#include "store_files.hpp"

namespace vistrel::record {
namespace {

using namespace storetest;

// Writes recordings into a fresh temporary directory, runs Store::scan or indexFragments over
// them, and compares the result with what is then on disk. Tests that need real MP4 content take
// it from MakeRecording, whose noted offsets tell where to cut or patch the bytes; listing and
// sweeping work on sparse files, where names and sizes are what counts. Files must be in place
// before scan runs, as that call is what finds them. Times are milliseconds counted from kStart,
// and recordings made here hold 400 ms per fragment.
constexpr int64_t kStart = 1700000000000;

// Gives the offset just past the i-th fragment's moof, where its mdat starts. MakeRecording notes
// where fragments begin and end but not this inner border, so the boxes are walked again and
// matched by offset; 0 means no box starts there.
int64_t moofEnd(const Recording& rec, size_t i) {
  for (const auto& b : media::fmp4::WalkBoxes(rec.bytes)) {
    if (b.offset == rec.moofs[i]) return b.End();
  }
  return 0;
}

std::string dayOf(const std::string& root, const std::string& cam, int64_t start) {
  return root + "/" + cam + "/" + DayName(start);
}

// Each case writes its bytes under the open name, scans with a store and directory of its own, and
// expects either a finished file cut to keptBytes or nothing at all.
TEST(StoreScan, RepairsFilesLeftOpen) {
  REQUIRE_FFMPEG();
  const Recording rec = MakeRecording(kStart, 3);
  // Without a clip from ffmpeg the recording has no fragments, and the indexing below would run
  // past the vectors.
  ASSERT_EQ(rec.fragEnds.size(), 3u);
  auto cut = [&](int64_t n) { return Bytes(rec.bytes.begin(), rec.bytes.begin() + n); };
  auto plus = [&](Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  // Where a repaired file may end: after two fragments (800 ms) or three (1200 ms), since ten
  // pictures of 3600 ticks make 36000 ticks, or 400 ms at 90 kHz.
  const int64_t two = rec.fragEnds[1], three = rec.fragEnds[2];
  // The init part and the first moof without its mdat: a fragment has begun but none is complete,
  // so nothing can be kept.
  Bytes moofOnly = cut(rec.initLen);
  moofOnly.insert(moofOnly.end(), rec.bytes.begin() + rec.moofs[0], rec.bytes.begin() + moofEnd(rec, 0));
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t keptBytes;  // 0: the file is deleted
    int64_t durMs;
  } cases[] = {
      {"closed cleanly but never renamed", rec.bytes, three, rec.fragMs[2]},
      {"cut inside the last mdat", cut(three - 100), two, rec.fragMs[1]},
      {"cut inside the last moof", cut(rec.moofs[2] + 20), two, rec.fragMs[1]},
      {"cut inside a box header", cut(rec.moofs[2] + 5), two, rec.fragMs[1]},
      {"garbage after the fragments", plus(rec.bytes, {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6}), three,
       rec.fragMs[2]},
      {"a stray box after the fragments", plus(rec.bytes, {0, 0, 0, 12, 'f', 'r', 'e', 'e', 1, 2, 3, 4}), three,
       rec.fragMs[2]},
      {"a stray ftyp after the fragments",
       plus(rec.bytes, {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0}), three, rec.fragMs[2]},
      {"only ftyp and moov", cut(rec.initLen), 0, 0},
      {"garbage after the init part", plus(cut(rec.initLen), {0, 0, 0, 3, 'x', 'y', 'z', 1, 2, 3, 4}), 0, 0},
      {"a moof without its mdat", moofOnly, 0, 0},
      {"no moov", Bytes(rec.bytes.begin() + rec.initLen, rec.bytes.end()), 0, 0},
      {"empty", Bytes{}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string day = dayOf(tmp.Path(), "cam1", kStart);
    const std::string part = day + "/" + OpenName(kStart);
    WriteBytes(part, c.bytes);
    // The zones file must share the recording's fate: it stays beside a repaired file and goes
    // with a deleted one.
    WriteText(day + "/" + ZonesName(kStart), R"({"zones":[]})");
    LogCapture log;
    Store store({.dir = tmp.Path(), .log = log.Logger()});
    ASSERT_TRUE(store.scan());
    // Holds for both outcomes, as a repair renames the file and a removal deletes it.
    EXPECT_FALSE(Exists(part));
    if (c.keptBytes == 0) {
      // The camera had no other file, so once this one is deleted the store no longer knows the
      // camera.
      EXPECT_FALSE(store.knows("cam1"));
      EXPECT_FALSE(Exists(day + "/" + ZonesName(kStart)));
      EXPECT_TRUE(log.Has(R"(level=INFO msg="recordings: removed a file left open with nothing in it" camera=cam1 )"
                          "start=1700000000000"));
      continue;
    }
    auto f = store.find("cam1", kStart);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dur, c.durMs);
    EXPECT_EQ(f->bytes, c.keptBytes);
    // The finished name carries the duration, so it depends on what survived: a file cut inside
    // its last mdat is named with 800 ms, not 1200.
    EXPECT_EQ(f->path, day + "/" + FinishedName(kStart, c.durMs));
    EXPECT_EQ(int64_t(fs::file_size(f->path)), c.keptBytes);
    EXPECT_TRUE(Exists(day + "/" + ZonesName(kStart)));
    EXPECT_TRUE(log.Has(R"(level=INFO msg="recordings: repaired a file left open" camera=cam1 start=1700000000000 )"
                        "durMs=" +
                        std::to_string(c.durMs)));
    // Size and name could be right while the content is not, so the repaired file must also decode
    // without errors and be indexable to its very end.
    EXPECT_EQ(media::testtools::DecodeErrors(f->path), "");
    auto frags = indexFragments(f->path, rec.initLen, f->bytes);
    ASSERT_TRUE(frags) << frags.error().Text();
    // One fragment per 400 ms: 1200 ms gives 3 and 800 ms gives 2.
    EXPECT_EQ(int64_t(frags->size()), c.durMs / 400);
  }
}

// Covers what counts as a camera and as a recording, the order of the listing, the byte total and
// how the retention text is read.
TEST(StoreScan, ListsFinishedFilesAndReadsRetention) {
  TempDir tmp;
  const std::string root = tmp.Path();
  // Out of order on disk, over two days; sizes from the files.
  MakeSized(dayOf(root, "cam1", kStart + 86'400'000) + "/" + FinishedName(kStart + 86'400'000, 5000), 300);
  MakeSized(dayOf(root, "cam1", kStart) + "/" + FinishedName(kStart + 10'000, 5000), 200);
  MakeSized(dayOf(root, "cam1", kStart) + "/" + FinishedName(kStart, 10'000), 100);
  MakeSized(dayOf(root, "cam1", kStart) + "/notes.txt", 7);
  // The earliest start sits in a directory whose name sorts after the dated ones, so finding it
  // first in the snapshot shows that order goes by start time and not by path.
  MakeSized(root + "/cam1/odd-name/" + FinishedName(kStart - 5000, 5000), 50);  // any day directory name
  // The blank before the number and the newline after it must not stop it from being read as 7.
  WriteText(root + "/cam1/retention-days", " 7\n");
  // Text that is no number and negative numbers both read as 0, the same as a written 0, while a
  // leading plus sign is accepted.
  struct {
    const char* cam;
    const char* retention;
    int days;
  } retentions[] = {{"zero", "0\n", 0}, {"junk", "seven\n", 0}, {"neg", "-3\n", 0}, {"plus", "+4\n", 4}};
  for (const auto& r : retentions) {
    WriteText(root + "/" + r.cam + "/retention-days", r.retention);
    MakeSized(dayOf(root, r.cam, kStart) + "/" + FinishedName(kStart, 1000), 10);
  }
  // Not camera directories.
  MakeSized(dayOf(root, ".hidden", kStart) + "/" + FinishedName(kStart, 1000), 10);
  MakeSized(dayOf(root, "-dash", kStart) + "/" + FinishedName(kStart, 1000), 10);
  MakeSized(root + "/loose/" + FinishedName(kStart, 1000), 10);  // no day directory

  Store store({.dir = root});
  ASSERT_TRUE(store.scan());
  EXPECT_EQ(store.cameras(), (std::vector<std::string>{"cam1", "junk", "neg", "plus", "zero"}));
  // Called with 0, 0 the snapshot holds all four files of cam1, sorted by start although they were
  // created in another order.
  auto snap = store.snapshot("cam1", 0, 0);
  ASSERT_EQ(snap.files.size(), 4u);
  EXPECT_EQ(snap.files[0].start, kStart - 5000);
  EXPECT_EQ(snap.files[1].start, kStart);
  EXPECT_EQ(snap.files[1].bytes, 100);
  EXPECT_EQ(snap.files[2].start, kStart + 10'000);
  EXPECT_EQ(snap.files[3].start, kStart + 86'400'000);
  EXPECT_EQ(snap.files[3].bytes, 300);
  // cam1 has 100 + 200 + 300 + 50 bytes and the four retention cameras 10 each. The 7 bytes of
  // notes.txt and the files in directories that are not cameras must not be counted.
  EXPECT_EQ(store.usedBytes(), 650 + 40);
  EXPECT_EQ(store.retentionOf("cam1"), 7);
  for (const auto& r : retentions) EXPECT_EQ(store.retentionOf(r.cam), r.days) << r.cam;
  EXPECT_TRUE(Exists(dayOf(root, "cam1", kStart) + "/notes.txt"));
}

TEST(StoreScan, ARecordingsDirectoryThatCannotBeMadeFailsTheScan) {
  TempDir tmp;
  // A regular file where a parent directory is needed makes creating the recordings directory
  // fail, even for root.
  MakeSized(tmp / "file", 1);
  Store store({.dir = tmp / "file/recordings"});
  auto r = store.scan();
  ASSERT_FALSE(r);
  // The message names the path component that is in the way, not the whole configured directory.
  // The slash operator binds tighter than +, so the path is joined before the text is added.
  EXPECT_EQ(r.error().Text(), "mkdir " + tmp / "file" + ": not a directory");
}

TEST(StoreScan, SweepsDayDirectoriesWithoutRecordings) {
  TempDir tmp;
  const std::string cam = tmp / "cam1";
  // The names start with 1, which matches no recording used here. That they survive in 2023-11-03
  // shows that the sweep judges the day as a whole and does not pair each companion with its own
  // recording.
  const char* companions[] = {"events.jsonl", "1.det.jsonl", "1.zones.json", "1.zones.json.tmp"};
  for (const char* c : companions) {
    MakeSized(cam + "/2023-11-01/" + c, 5);  // only companions: emptied and removed
    MakeSized(cam + "/2023-11-02/" + c, 5);  // something else too: emptied, kept
    MakeSized(cam + "/2023-11-03/" + c, 5);  // a recording: untouched
    MakeSized(cam + "/2023-11-04/" + c, 5);  // a file being written: untouched
  }
  MakeSized(cam + "/2023-11-02/keep.txt", 5);
  MakeSized(cam + "/2023-11-03/" + FinishedName(kStart, 1000), 5);
  MakeSized(cam + "/2023-11-04/" + OpenName(kStart + 1), 0);  // unrepairable: deleted by the scan itself
  ::mkdir((cam + "/2023-11-05").c_str(), 0700);               // empty: left alone

  Store store({.dir = tmp.Path()});
  ASSERT_TRUE(store.scan());
  EXPECT_FALSE(Exists(cam + "/2023-11-01"));
  EXPECT_TRUE(Exists(cam + "/2023-11-02/keep.txt"));
  // A day that was empty from the start is not removed, unlike 2023-11-01, which the sweep itself
  // emptied.
  EXPECT_TRUE(Exists(cam + "/2023-11-05"));
  for (const char* c : companions) {
    EXPECT_FALSE(Exists(cam + "/2023-11-02/" + c)) << c;
    EXPECT_TRUE(Exists(cam + "/2023-11-03/" + c)) << c;
    // The open file was there when the day was listed for repair, but is
    // gone by the sweep.
    EXPECT_FALSE(Exists(cam + "/2023-11-04/" + c)) << c;
  }
}

// The first store sets retention without scanning; a second store on the same directory must then
// learn the values from disk through its scan.
TEST(StoreScan, RetentionIsWrittenForTheNextStart) {
  TempDir tmp;
  ::mkdir((tmp / "old").c_str(), 0755);
  {
    Store store({.dir = tmp.Path()});
    store.setRetention("cam1", 3);
    store.setRetention("old", 9);
    // A camera name that leads out of the recordings directory still gets its value in memory, but
    // nothing may be created for it on disk.
    store.setRetention("../escape", 2);
    EXPECT_EQ(store.retentionOf("cam1"), 3);
    EXPECT_EQ(store.retentionOf("../escape"), 2);
  }
  struct stat st;
  ASSERT_EQ(::stat((tmp / "cam1").c_str(), &st), 0);
  // The camera had no directory yet, so setting its retention creates one, open to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "cam1/retention-days").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*core::ReadFile(tmp / "cam1/retention-days"), "3\n");
  ASSERT_EQ(::stat((tmp / "old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // an existing directory keeps its mode
  EXPECT_FALSE(Exists(tmp.Path() + "/../escape"));

  Store again({.dir = tmp.Path()});
  ASSERT_TRUE(again.scan());
  EXPECT_EQ(again.retentionOf("cam1"), 3);
  EXPECT_EQ(again.retentionOf("old"), 9);
}

// Writes `width` big-endian bytes of value at `at` bytes from the n-th
// occurrence of a box type in b.
void patch(Bytes& b, std::string_view type, int n, size_t at, uint64_t value, int width) {
  // Searches raw bytes rather than parsed boxes, and at counts from the first letter of the type,
  // four bytes after the box itself starts. The && leaves n alone until a type matches, so n = 0
  // picks the first occurrence.
  for (size_t i = 0; i + 4 <= b.size(); ++i) {
    if (std::equal(type.begin(), type.end(), b.begin() + i) && n-- == 0) {
      // The highest byte goes first: with width 4 the shifts are 24, 16, 8 and 0.
      for (int k = 0; k < width; ++k) b[i + at + k] = uint8_t(value >> (8 * (width - 1 - k)));
      return;
    }
  }
  ADD_FAILURE() << "no " << type;
}

// Indexes a good file first, whole and in part, then checks the exact error for each way in which
// the bytes, the init length or the limit can be wrong.
TEST(StoreIndex, FragmentsAndWhyAFileCannotBeIndexed) {
  REQUIRE_FFMPEG();
  const Recording rec = MakeRecording(kStart, 3);
  TempDir tmp;
  auto write = [&](const std::string& name, const Bytes& b) {
    WriteBytes(tmp / name, b);
    return tmp / name;
  };

  std::string good = write("good.mp4", rec.bytes);
  auto frags = indexFragments(good, rec.initLen, int64_t(rec.bytes.size()));
  ASSERT_TRUE(frags) << frags.error().Text();
  ASSERT_EQ(frags->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].off, rec.moofs[i]);
    // Start times are relative to the first fragment, 0, 400 and 800, although the decode times in
    // the file are absolute from kStart.
    EXPECT_EQ((*frags)[i].startMs, int64_t(i) * 400);
  }
  // The file being written: indexed up to its last complete fragment.
  auto partial = indexFragments(good, rec.initLen, rec.fragEnds[1]);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 2u);

  // Puts an empty 8-byte free box between the init part and the first moof. The scan cuts such a
  // box off at the end of a file, but here, ahead of the fragments, it is an error.
  Bytes stray(rec.bytes.begin(), rec.bytes.begin() + rec.initLen);
  for (char b : {'\0', '\0', '\0', '\b', 'f', 'r', 'e', 'e'}) stray.push_back(uint8_t(b));
  stray.insert(stray.end(), rec.bytes.begin() + rec.initLen, rec.bytes.end());

  Bytes twoMoofs(rec.bytes.begin(), rec.bytes.begin() + moofEnd(rec, 0));
  twoMoofs.insert(twoMoofs.end(), rec.bytes.begin() + rec.moofs[0], rec.bytes.end());  // moof, moof, mdat, ...

  Bytes noTfdt = rec.bytes;
  // Only the type is overwritten, so box sizes stay right and the file still walks as before.
  patch(noTfdt, "tfdt", 1, 0, 0x74666478, 4);  // the second fragment's tfdt becomes "tfdx"

  Bytes goesBack = rec.bytes;
  // Offset 8 skips the four type letters and the four bytes of version and flags. The new time is
  // one tick before the first fragment's.
  patch(goesBack, "tfdt", 2, 8, uint64_t(kStart) * 90 - 1, 8);  // the third's 64-bit time, before the first

  // A moof over 16 MiB (sparse) followed by an mdat.
  Bytes huge(rec.bytes.begin(), rec.bytes.begin() + rec.initLen);
  std::string hugePath = write("huge.mp4", huge);
  // 16777224 bytes, 8 more than 16 MiB.
  const int64_t moofSize = (16 << 20) + 8;
  {
    // Opened without O_TRUNC to keep the init part. Writing far past the end leaves a hole that
    // reads as zeros, so the large moof takes hardly any disk space.
    int fd = ::open(hugePath.c_str(), O_WRONLY);
    uint8_t head[] = {uint8_t(moofSize >> 24),
                      uint8_t(moofSize >> 16),
                      uint8_t(moofSize >> 8),
                      uint8_t(moofSize),
                      'm',
                      'o',
                      'o',
                      'f'};
    // An mdat of just its header, whose size of 8 counts itself. It ends exactly at the limit used
    // below, so the moof and mdat pair is complete in length.
    uint8_t mdat[] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    ASSERT_EQ(::pwrite(fd, head, 8, rec.initLen), 8);
    ASSERT_EQ(::pwrite(fd, mdat, 8, rec.initLen + moofSize), 8);
    ::close(fd);
  }

  // Cases on good.mp4 vary just initLen and limit: fragEnds[1] indexed two fragments above, while
  // 10 bytes more end inside the third and fail. A limit equal to initLen fails too, so a file
  // without fragments is an error and not an empty index.
  struct Case {
    const char* name;
    std::string path;
    int64_t initLen, limit;
    const char* err;
  } cases[] = {
      {"a stray box after the init part", write("stray.mp4", stray), rec.initLen, int64_t(stray.size()),
       "unexpected box free"},
      {"two moofs in a row", write("moofs.mp4", twoMoofs), rec.initLen, int64_t(twoMoofs.size()),
       "fragments out of order"},
      {"a moof over 16 MiB", hugePath, rec.initLen, rec.initLen + moofSize + 8, "fragments out of order"},
      {"an init length inside a box", good, rec.initLen - 4, int64_t(rec.bytes.size()), "no video timescale"},
      {"an init length past the init part", good, rec.initLen + 8, int64_t(rec.bytes.size()), "fragments out of order"},
      {"no video tfdt", write("notfdt.mp4", noTfdt), rec.initLen, int64_t(noTfdt.size()),
       "fragment without a video tfdt"},
      {"time going back", write("back.mp4", goesBack), rec.initLen, int64_t(goesBack.size()),
       "fragment time goes back"},
      {"a limit inside a fragment", good, rec.initLen, rec.fragEnds[1] + 10, "file does not end on a fragment"},
      {"a limit after a moof", good, rec.initLen, moofEnd(rec, 2), "file does not end on a fragment"},
      {"a limit past the file", good, rec.initLen, int64_t(rec.bytes.size()) + 1, "file does not end on a fragment"},
      {"no fragment", good, rec.initLen, rec.initLen, "file does not end on a fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = indexFragments(c.path, c.initLen, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vistrel::record
