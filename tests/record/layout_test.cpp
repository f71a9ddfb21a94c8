#include "record/layout.hpp"

#include <gtest/gtest.h>

namespace vistrel::record {
namespace {

TEST(Layout, NamesAndTheirPatterns) {
  EXPECT_EQ(FinishedName(1700000000000, 120040), "1700000000000_120040.mp4");
  EXPECT_EQ(OpenName(1700000000000), "1700000000000.part.mp4");
  struct Case {
    const char* name;
    bool finished, open;
  } cases[] = {
      {"1700000000000_120040.mp4", true, false},
      {"123456789012345_1234567890.mp4", true, false},
      {"1234567890123456_1.mp4", false, false},  // 16-digit start
      {"1_12345678901.mp4", false, false},       // 11-digit duration
      {"_5.mp4", false, false},
      {"1_.mp4", false, false},
      {"1_2.mp4.bak", false, false},
      {"1700000000000.part.mp4", false, true},
      {"1700000000000.part.mp4.tmp", false, false},
      {"1700000000000.zones.json", false, false},
      {"-1_2.mp4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseFinishedName(c.name).has_value(), c.finished) << c.name;
    EXPECT_EQ(ParseOpenName(c.name).has_value(), c.open) << c.name;
  }
  auto f = ParseFinishedName("1700000000000_120040.mp4");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->startMs, 1700000000000);
  EXPECT_EQ(f->durMs, 120040);
}

TEST(Layout, CameraIDsAreOnePathComponent) {
  for (const char* ok : {"cam1", "Porch.Cam_2-b", "a"}) EXPECT_TRUE(ValidCameraID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "-x", "a/b", "a b", "ä"}) EXPECT_FALSE(ValidCameraID(bad)) << bad;
  EXPECT_TRUE(ValidCameraID(std::string(64, 'a')));
  EXPECT_FALSE(ValidCameraID(std::string(65, 'a')));
}

TEST(Layout, SegmentPathUsesTheLocalDay) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(SegmentPath("/rec", "cam1", 1700000000000), "/rec/cam1/2023-11-14/1700000000000.part.mp4");
  EXPECT_EQ(SegmentPath("/rec/", "cam1", 1700000000000), "/rec/cam1/2023-11-14/1700000000000.part.mp4");
}

}  // namespace
}  // namespace vistrel::record
