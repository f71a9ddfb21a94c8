// The playlist's pure pieces: how a file is cut into pieces, the playlist
// text, and the small texts a request carries.
#include "record/playlist.hpp"

#include <gtest/gtest.h>

namespace vistrel::record {
namespace {

// Bytes taken by the init part at the head of each made-up file, so the first fragment, and with
// it the first piece, starts at offset 1000.
constexpr int64_t kInit = 1000;

// Fragments of equal size starting at the given times.
std::vector<Frag> fragsAt(const std::vector<int64_t>& starts, int64_t size = 500) {
  std::vector<Frag> out;
  for (size_t i = 0; i < starts.size(); ++i) out.push_back({kInit + int64_t(i) * size, starts[i]});
  return out;
}

// Start times from 0 up to but not including totalMs: every(2000, 6000) gives 0, 2000 and 4000.
std::vector<int64_t> every(int64_t stepMs, int64_t totalMs) {
  std::vector<int64_t> out;
  for (int64_t t = 0; t < totalMs; t += stepMs) out.push_back(t);
  return out;
}

TEST(PlaybackPieces, GroupWholeFragmentsIntoPiecesOfAtLeastSixSeconds) {
  struct Case {
    const char* name;
    std::vector<int64_t> starts;
    int64_t durMs;
    // piece start times and durations
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  // Three 2 s fragments make up one 6 s piece. A 10 s fragment is already past the minimum and
  // stays a piece of its own.
  std::vector<std::pair<int64_t, int64_t>> sixes, tens;
  for (int64_t t = 0; t < 120000; t += 6000) sixes.push_back({t, 6000});
  for (int64_t t = 0; t < 60000; t += 10000) tens.push_back({t, 10000});
  // In the uneven case the group opened at 0 takes 3000 and 5999, and 6500 opens the next. That
  // one reaches to 12500, so 12499 still joins it, and the last piece gets the 1500 ms left of
  // 14000. A fragment starting exactly at the duration adds its bytes to the piece before it, not
  // a piece of zero length.
  const Case cases[] = {
      {"120 s of 2 s fragments", every(2000, 120000), 120000, sixes},
      {"10 s fragments", every(10000, 60000), 60000, tens},
      {"no index", {}, 7000, {{0, 7000}}},
      {"last fragment at the duration", {0, 3000, 7000}, 7000, {{0, 7000}}},
      // 5999 ms after the group's start still belongs to it; 6000 does not.
      {"uneven", {0, 3000, 5999, 6500, 12499, 12500}, 14000, {{0, 6500}, {6500, 6000}, {12500, 1500}}},
      {"short file", {0, 1000}, 1800, {{0, 1800}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frags = fragsAt(c.starts);
    // The 500 is the default size in fragsAt and must change with it. Without fragments the file
    // still gets 4000 bytes of media, or its single piece would be empty and fail the check that
    // end lies past off.
    const int64_t end = kInit + int64_t(frags.size()) * 500 + (frags.empty() ? 4000 : 0);
    auto pieces = Pieces(frags, kInit, end, c.durMs);
    ASSERT_EQ(pieces.size(), c.want.size());
    int64_t off = kInit;
    for (size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pieces[i].startMs, c.want[i].first);
      EXPECT_EQ(pieces[i].durMs, c.want[i].second);
      // Back to back from the init part to the file's end.
      EXPECT_EQ(pieces[i].off, off);
      EXPECT_GT(pieces[i].end, pieces[i].off);
      off = pieces[i].end;
    }
    EXPECT_EQ(off, end);
  }
}

// A file with an 800 byte init part. When no pieces are given it gets one of 5000 bytes that lasts
// the whole file.
PlaylistFile fileAt(int64_t start, int64_t dur, std::vector<Piece> pieces = {}) {
  if (pieces.empty()) pieces.push_back({800, 5800, 0, dur});
  return {start, dur, 800, std::move(pieces)};
}

// A byte range is written as length@offset, so the piece from 800 to 60800 becomes 60000@800. Each
// piece's date is the file's start plus the piece's own start, and the suffix follows the init
// part's address as well as the pieces'. The 250 ms between the files is too short for a
// discontinuity.
TEST(PlaybackPlaylist, TextForTwoFilesWithPiecesAndSuffix) {
  const int64_t t0 = 1714557600000;  // 2024-05-01T10:00:00Z
  std::vector<PlaylistFile> files = {
      fileAt(t0, 8000, {{800, 60800, 0, 6000}, {60800, 80800, 6000, 2000}}),
      fileAt(t0 + 8250, 4001),
  };
  EXPECT_EQ(PlaylistText(files, "?id=cam-1"),
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MAP:URI=\"segments/1714557600000.mp4?id=cam-1\",BYTERANGE=\"800@0\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00.000Z\n"
            "#EXTINF:6.000,\n"
            "#EXT-X-BYTERANGE:60000@800\n"
            "segments/1714557600000.mp4?id=cam-1\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:06.000Z\n"
            "#EXTINF:2.000,\n"
            "#EXT-X-BYTERANGE:20000@60800\n"
            "segments/1714557600000.mp4?id=cam-1\n"
            "#EXT-X-MAP:URI=\"segments/1714557608250.mp4?id=cam-1\",BYTERANGE=\"800@0\"\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:08.250Z\n"
            "#EXTINF:4.001,\n"
            "#EXT-X-BYTERANGE:5000@800\n"
            "segments/1714557608250.mp4?id=cam-1\n"
            "#EXT-X-ENDLIST\n");
}

// The gap runs from the first file's end, t0 + 6000, to the second's start, and its size counts in
// both directions: 2000 ms passes, 2001 ms either way is marked.
TEST(PlaybackPlaylist, DiscontinuityOnlyForGapsOverTwoSeconds) {
  const int64_t t0 = 1714557600000;
  struct Case {
    int64_t secondStart;
    bool broken;
  } cases[] = {
      {t0 + 6000 + 10000, true},  // a reconnection 10 s later
      {t0 + 6000 + 1500, false}, {t0 + 6000 + 2000, false},
      {t0 + 6000 + 2001, true},  {t0 + 6000 - 2001, true},  // overlapping: the clock went back
      {t0 + 6000 - 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondStart - t0);
    std::vector<PlaylistFile> files = {fileAt(t0, 6000), fileAt(c.secondStart, 6000)};
    std::string text = PlaylistText(files, "");
    EXPECT_EQ(text.find("#EXT-X-DISCONTINUITY\n") != std::string::npos, c.broken) << text;
    // The mark has to come before the second file's init part. The search includes the start time,
    // so it can't hit the first file's map line.
    if (c.broken)
      EXPECT_LT(text.find("#EXT-X-DISCONTINUITY"),
                text.find("#EXT-X-MAP:URI=\"segments/" + std::to_string(c.secondStart)));
  }
}

// The longest piece comes first and a 5 ms one follows, so taking the last piece would fail. The
// file's own 2000 ms plays no part: a longest piece of 10 ms gives 1.
TEST(PlaybackPlaylist, TargetDurationIsTheCeilingOfTheLongestPiece) {
  const std::pair<int64_t, int> cases[] = {{6001, 7}, {6000, 6}, {5999, 6}, {10, 1}, {12000, 12}};
  for (auto [longest, want] : cases) {
    std::vector<PlaylistFile> files = {fileAt(0, 2000, {{800, 900, 0, longest}, {900, 1000, longest, 5}})};
    // The newline in the searched text keeps a wanted 1 from matching 12.
    EXPECT_NE(PlaylistText(files, "").find("#EXT-X-TARGETDURATION:" + std::to_string(want) + "\n"), std::string::npos)
        << longest;
  }
}

// Covers zero padding of the milliseconds, the last millisecond of a leap day, and the last second
// that fits a four-digit year.
TEST(PlaybackPlaylist, ProgramDateTimeIsUTCWithMilliseconds) {
  EXPECT_EQ(FormatUTCMillis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(FormatUTCMillis(1714557600007), "2024-05-01T10:00:00.007Z");
  EXPECT_EQ(FormatUTCMillis(951868799999), "2000-02-29T23:59:59.999Z");
  EXPECT_EQ(FormatUTCMillis(253402300799000), "9999-12-31T23:59:59.000Z");
}

// Only plain digits count as a time. Leading zeros are fine, while signs, spaces and fractions are
// refused, as is a number too big for 64 bits.
TEST(PlaybackRequest, TimeBoundsAndSegmentNames) {
  struct Case {
    const char* text;
    std::optional<int64_t> millis;
  } bounds[] = {
      {"0", 0},
      {"1714557600000", 1714557600000},
      {"007", 7},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : bounds) EXPECT_EQ(ParseMillis(c.text), c.millis) << c.text;

  // A name is digits followed by exactly .mp4 in lower case, the form the playlist writes after
  // segments/. Anything between the digits and the ending, or after it, gives no start time.
  struct Name {
    const char* text;
    std::optional<int64_t> start;
  } names[] = {
      {"1714557600000.mp4", 1714557600000},
      {"0.mp4", 0},
      {"17a4.mp4", std::nullopt},
      {"abc.mp4", std::nullopt},
      {"5.mp4x", std::nullopt},
      {"5.mp4.mp4", std::nullopt},
      {"5.MP4", std::nullopt},
      {".mp4", std::nullopt},
      {"-5.mp4", std::nullopt},
      {"5_1000.mp4", std::nullopt},
      {"5.part.mp4", std::nullopt},
  };
  for (const auto& c : names) EXPECT_EQ(ParseSegmentName(c.text), c.start) << c.text;
}

}  // namespace
}  // namespace vistrel::record
