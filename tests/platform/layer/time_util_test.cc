// Calendar conversions, in fixed time zones.
#include "platform/time_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "testlib/scoped_drives.h"
#include "testsupport/system_time.h"

namespace kez {
namespace {

KezSystemTime Calendar(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return test::SystemTime(y, mo, d, h, mi, s, ms);
}

// Sets TZ for the scope.
class TimeZone {
 public:
  // setting_ is constructed before the body runs, so tzset() already reads the new zone.
  explicit TimeZone(const char* zone) : setting_("TZ", zone) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  test::ScopedSetting setting_;
};

// File times count 100 ns steps from 1601-01-01 UTC, so one second is 10000000. Each row is
// converted to a file time and back, and the weekday is compared on the way back only.
TEST(TimeUtil, FileTimesOfKnownDates) {
  EXPECT_EQ(UnixToFileTime(0), kFileTimeUnixEpoch);
  // One step short of second 16: the fraction is cut off, not rounded.
  EXPECT_EQ(FileTimeToUnix(kFileTimeUnixEpoch + 15 * 10000000LL + 9999999), 15);
  struct Case {
    KezSystemTime t;
    int64_t fileTime;
    // Counted from Sunday as 0, so Monday is 1 and Thursday 4.
    int dayOfWeek;
  };
  const Case cases[] = {
      {Calendar(1601, 1, 1, 0, 0, 0), 0, 1},                   // a Monday
      {Calendar(1970, 1, 1, 0, 0, 0), kFileTimeUnixEpoch, 4},  // a Thursday
      {Calendar(2000, 2, 29, 12, 30, 15), UnixToFileTime(951827415), 2},
      {Calendar(2038, 1, 19, 3, 14, 8), UnixToFileTime(2147483648LL),
       2},  // past 32-bit time_t
      {Calendar(2024, 12, 31, 23, 59, 59), UnixToFileTime(1735689599), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalendarToFileTime(c.t), c.fileTime) << c.t.year;
    KezSystemTime back = FileTimeToUtc(c.fileTime);
    EXPECT_EQ(back.year, c.t.year);
    EXPECT_EQ(back.month, c.t.month);
    EXPECT_EQ(back.day, c.t.day);
    EXPECT_EQ(back.hour, c.t.hour);
    EXPECT_EQ(back.minute, c.t.minute);
    EXPECT_EQ(back.second, c.t.second);
    EXPECT_EQ(back.dayOfWeek, c.dayOfWeek) << c.t.year;
  }
  // 1234567 steps are 123.4567 ms, and the rest below a millisecond is dropped.
  EXPECT_EQ(FileTimeToUtc(kFileTimeUnixEpoch + 1234567).millisecond, 123);
  // The calendar's milliseconds don't enter the file time: 999 ms gives the same value as 0 ms.
  EXPECT_EQ(CalendarToFileTime(Calendar(2024, 1, 1, 0, 0, 0, 999)),
            CalendarToFileTime(Calendar(2024, 1, 1, 0, 0, 0)));
}

// Each calendar breaks one rule: 29 February in a common year, month 13, month 0, 31 April, hour
// 24, and a date before 1601. Zero is also the file time of 1601-01-01 00:00:00.
TEST(TimeUtil, InvalidCalendarsGiveZero) {
  for (const auto& t :
       {Calendar(2023, 2, 29, 0, 0, 0), Calendar(2024, 13, 1, 0, 0, 0),
        Calendar(2024, 0, 1, 0, 0, 0), Calendar(2024, 4, 31, 0, 0, 0),
        Calendar(2024, 1, 1, 24, 0, 0), Calendar(1600, 12, 31, 0, 0, 0)}) {
    EXPECT_EQ(CalendarToFileTime(t), 0)
        << t.year << "-" << t.month << "-" << t.day;
  }
  // A negative file time lies before 1601 and gives year 0.
  EXPECT_EQ(FileTimeToUtc(-1).year, 0);
}

TEST(TimeUtil, LocalTimeInAZoneWithSummerTime) {
  // A POSIX rule string, so no zone database is needed: one hour ahead of UTC, and two from the
  // last Sunday of March to the last Sunday of October.
  TimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  KezSystemTime t;
  ASSERT_TRUE(UnixToLocal(1719835200, 250, &t));  // 2024-07-01 12:00 UTC
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 7);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.dayOfWeek, 1);
  EXPECT_EQ(t.millisecond, 250);
  // The way back gives whole seconds, so the 250 ms are lost.
  EXPECT_EQ(LocalToUnix(t), 1719835200);
  // 2024-03-31, the night the clocks go from 02:00 to 03:00: the difference
  // is that of the calendar readings, as a camera clock shows them.
  EXPECT_EQ(SecondsBetween(Calendar(2024, 3, 31, 1, 0, 0),
                           Calendar(2024, 3, 31, 4, 0, 0)),
            3 * 3600);
  EXPECT_EQ(SecondsBetween(Calendar(2023, 12, 31, 23, 59, 50),
                           Calendar(2024, 1, 1, 0, 0, 10)),
            20);
  // The result is the second reading minus the first, so swapped arguments give a negative number.
  EXPECT_EQ(SecondsBetween(Calendar(2024, 1, 1, 0, 0, 10),
                           Calendar(2024, 1, 1, 0, 0, 0)),
            -10);
  // Fields out of range are normalised.
  EXPECT_EQ(LocalToUnix(Calendar(2024, 1, 32, 0, 0, 0)),
            LocalToUnix(Calendar(2024, 2, 1, 0, 0, 0)));
}

// Local readings carry no daylight-saving state: elapsed time counts the
// hour the clocks skip or repeat as it passed.
TEST(TimeUtil, RealSecondsCountTheClockChanges) {
  TimeZone zone("Europe/Berlin");
  // 2023-03-26 01:00 UTC: 02:00 CET becomes 03:00 CEST.  2023-10-29
  // 01:00 UTC: 03:00 CEST becomes 02:00 CET, so 02:30 happens twice.
  constexpr int64_t kForward = 1679792400;
  constexpr int64_t kBack = 1698541200;
  EXPECT_EQ(RealSecondsBetween(Calendar(2023, 3, 26, 1, 55, 37),
                               Calendar(2023, 3, 26, 3, 0, 36)),
            299);
  EXPECT_EQ(RealSecondsBetween(Calendar(2023, 10, 29, 2, 55, 37),
                               Calendar(2023, 10, 29, 2, 0, 36)),
            299);
  EXPECT_EQ(RealSecondsBetween(Calendar(2023, 10, 29, 1, 30, 0),
                               Calendar(2023, 10, 29, 3, 30, 0)),
            3 * 3600);
  EXPECT_EQ(RealSecondsBetween(Calendar(2023, 6, 1, 12, 0, 0),
                               Calendar(2023, 6, 1, 11, 59, 50)),
            -10);
  // A repeated reading is the one nearer to the time given.
  const KezSystemTime twice = Calendar(2023, 10, 29, 2, 30, 0);
  EXPECT_EQ(LocalToUnixNear(twice, kBack - 1000), kBack - 1800);
  EXPECT_EQ(LocalToUnixNear(twice, kBack + 1000), kBack + 1800);
  // A skipped one is read by the offset before or after, whichever is
  // nearer: a clock not yet put forward, or one put forward early.
  const KezSystemTime skipped = Calendar(2023, 3, 26, 2, 30, 0);
  EXPECT_EQ(LocalToUnixNear(skipped, kForward), kForward + 1800);
  EXPECT_EQ(LocalToUnixNear(skipped, kForward - 7200), kForward - 1800);
  EXPECT_EQ(LocalToUnixNear(Calendar(2023, 6, 1, 14, 0, 0), 0), 1685620800);

  EXPECT_EQ(SecondsBeforeClockChange(kForward - 263, 300), 263);
  EXPECT_EQ(SecondsBeforeClockChange(kBack - 1, 300), 1);
  EXPECT_EQ(SecondsBeforeClockChange(kBack, 300), 300);
  EXPECT_EQ(SecondsBeforeClockChange(kBack - 300, 300), 300);
}

// A run of readings a second apart, across each change (in a zone whose
// clocks change by an hour and one whose change by half an hour), gives
// Unix times a second apart.
TEST(TimeUtil, TrackOfReadingsFollowsRealTime) {
  const struct {
    const char* zone;
    int64_t change;
  } cases[] = {
      {"Europe/Berlin", 1679792400},        // forward
      {"Europe/Berlin", 1698541200},        // back
      {"Australia/Lord_Howe", 1680361200},  // back by 30 min, 2023-04-02
      {"Australia/Lord_Howe", 1696087800},  // forward by 30 min, 2023-10-01
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zone << " " << c.change);
    TimeZone zone(c.zone);
    KezSystemTime before, t;
    ASSERT_TRUE(UnixToLocal(c.change - 1, 0, &before));
    ASSERT_TRUE(UnixToLocal(c.change, 0, &t));
    if (CalendarToFileTime(t) - CalendarToFileTime(before) == 10000000) {
      GTEST_SKIP() << c.zone << " is not known here";
    }
    LocalClockTrack track;
    const int64_t start = c.change - 2000;
    track.Start(start);
    for (int64_t u = start; u < c.change + 2000; ++u) {
      ASSERT_TRUE(UnixToLocal(u, 0, &t));
      ASSERT_EQ(track.ToUnix(t), u);
    }
  }
}

TEST(TimeUtil, UnrepresentableTimesFail) {
  TimeZone zone("UTC0");
  KezSystemTime t;
  // 1601 begins at Unix second -11644473600, and this value is several centuries earlier.
  EXPECT_FALSE(UnixToLocal(-20000000000LL, 0, &t));  // before 1601
  EXPECT_EQ(t.year, 0);
  EXPECT_TRUE(IsUnset(t));
  // Unix second 0 is a real time and must not be taken for an unset one.
  ASSERT_TRUE(UnixToLocal(0, 0, &t));
  EXPECT_EQ(t.year, 1970);
  EXPECT_FALSE(IsUnset(t));
}

}  // namespace
}  // namespace kez
