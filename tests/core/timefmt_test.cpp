/*
 * Checks RFC 3339 formatting and parsing against a fixed time zone, which the fixture sets for the
 * whole process and puts back afterwards. Parsing yields a point in time and forgets the offset it
 * was written with, so output is in local time or UTC, depending on the formatter.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vistrel::core {
namespace {

using namespace std::chrono_literals;

class InZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    // The sign in this notation is reversed: CET-1 is one hour ahead of UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }
  std::string old_;
};

TEST_F(InZone, FormatsLocalAndUTC) {
  auto t = *ParseRFC3339("2026-12-15T02:04:05.120Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T03:04:05.12+01:00");
  EXPECT_EQ(FormatRFC3339Millis(t), "2026-12-15T03:04:05.120+01:00");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T03:04:05+01:00");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2026-12-15T02:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(t - 120ms), "2026-12-15T03:04:05+01:00");
  // 23:30 UTC is 00:30 local time, so the date is already the next day's.
  EXPECT_EQ(LocalDate(*ParseRFC3339("2026-12-15T23:30:00Z")), "2026-12-16");
  auto summer = *ParseRFC3339("2026-07-01T12:00:00+02:00");
  EXPECT_EQ(FormatRFC3339(summer), "2026-07-01T12:00:00+02:00");
  EXPECT_EQ(UnixMillis(FromUnixMillis(1765765445120)), 1765765445120);
}

TEST(TimeFmt, ParseRejectsMalformed) {
  for (const char* bad : {"", "2026-12-15", "2026-12-15T02:04:05", "2026-13-15T02:04:05Z", "2026-02-30T00:00:00Z",
                          "2026-12-15T02:04:05.Z", "2026-12-15T02:04:05Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  auto t = ParseRFC3339("2026-12-15T02:04:05.123456789-05:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2026-12-15T07:34:05.123456789Z");
}

}  // namespace
}  // namespace vistrel::core
