// The frame rate a file's camera times measure: the exact ratio of frames
// to the time they cover for cameras at the usual rates, and the guess kept
// (with the reason) when the times go backwards, repeat, jump, are missing
// or are no calendar time at all.
#include "filemgr/frame_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "platform/time_util.h"
#include "testsupport/system_time.h"

namespace kez {

void PrintTo(FrameClockVerdict verdict, std::ostream* out) {
  *out << FrameClockVerdictText(verdict);
}

namespace {

using Verdict = FrameClockVerdict;

KezSystemTime Time(int year, int month, int day, int hour, int minute,
                   int second, int ms) {
  return test::SystemTime(year, month, day, hour, minute, second, ms);
}

// 2023-05-29 14:05:09.000 plus `ms` (within the day).
KezSystemTime At(int64_t ms) {
  const int64_t total = (14 * 3600 + 5 * 60 + 9) * 1000LL + ms;
  return Time(2023, 5, 29, static_cast<int>(total / 3600000),
              static_cast<int>(total / 60000 % 60),
              static_cast<int>(total / 1000 % 60),
              static_cast<int>(total % 1000));
}

// `count` frames of a camera at fps / divisor frames a second with
// millisecond stamps, from 14:05:09.000.
std::vector<KezSystemTime> Camera(int count, int fps, int divisor = 1) {
  std::vector<KezSystemTime> times;
  for (int i = 0; i < count; ++i) {
    times.push_back(At((int64_t{i} * 1000 * divisor + fps / 2) / fps));
  }
  return times;
}

// The camera's stamps with frame `index` replaced.
std::vector<KezSystemTime> With(std::vector<KezSystemTime> times, size_t index,
                                const KezSystemTime& t) {
  times[index] = t;
  return times;
}

// The stamps here are readings of a clock without daylight saving: their
// Unix times follow their calendar (the frame writer resolves real ones).
void Feed(FrameClock& clock, const KezSystemTime& t) {
  clock.Add(t, FileTimeToUnix(CalendarToFileTime(t)));
}

struct Case {
  const char* name;
  std::vector<KezSystemTime> times;
  Verdict verdict;
  int32_t scale = 0;  // the measured rate, when kMeasured
  int32_t rate = 0;
};

TEST(FrameClockTest, MeasuresTheCameraRateOrSaysWhyNot) {
  // The clock set back by 3 s halfway through.
  std::vector<KezSystemTime> shifted = Camera(100, 25);
  for (size_t i = 50; i < shifted.size(); ++i) {
    shifted[i] = At(static_cast<int64_t>(i) * 40 - 3000);
  }
  std::vector<KezSystemTime> hourLater = Camera(100, 25);
  for (size_t i = 50; i < hourLater.size(); ++i) {
    hourLater[i] = At(static_cast<int64_t>(i) * 40 + 3600000);
  }
  const Case cases[] = {
      // 99 intervals of 40 ms: 25 frames a second exactly.
      {"25 fps", Camera(100, 25), Verdict::kMeasured, 1, 25},
      // 299 intervals over 9967 ms (the stamps are rounded to ms).
      {"30 fps", Camera(300, 30), Verdict::kMeasured, 9967, 299000},
      {"15 fps", Camera(60, 15), Verdict::kMeasured, 3933, 59000},
      {"12.5 fps", Camera(50, 25, 2), Verdict::kMeasured, 2, 25},
      {"two frames 10 s apart", {At(0), At(10000)}, Verdict::kMeasured, 10, 1},
      {"240 fps at most", Camera(25, 240), Verdict::kMeasured, 1, 240},
      {"across midnight",
       {Time(2023, 5, 29, 23, 59, 59, 960), Time(2023, 5, 30, 0, 0, 0, 0),
        Time(2023, 5, 30, 0, 0, 0, 40)},
       Verdict::kMeasured,
       1,
       25},
      {"across the new year",
       {Time(2023, 12, 31, 23, 59, 59, 920),
        Time(2023, 12, 31, 23, 59, 59, 960), Time(2024, 1, 1, 0, 0, 0, 0)},
       Verdict::kMeasured,
       1,
       25},
      {"leap day",
       {Time(2024, 2, 29, 8, 0, 0, 0), Time(2024, 2, 29, 8, 0, 0, 40)},
       Verdict::kMeasured,
       1,
       25},
      {"no frame", {}, Verdict::kTooFewFrames},
      {"one frame", {At(0)}, Verdict::kTooFewFrames},
      {"one frame without time", {KezSystemTime{}}, Verdict::kTooFewFrames},
      {"goes backwards", shifted, Verdict::kBackwards},
      {"one stamp backwards", With(Camera(20, 25), 10, At(100)),
       Verdict::kBackwards},
      {"repeats", With(Camera(20, 25), 10, At(9 * 40)), Verdict::kRepeated},
      {"all the same", std::vector<KezSystemTime>(10, At(0)),
       Verdict::kRepeated},
      {"a step just over 10 s", {At(0), At(40), At(10041)}, Verdict::kJump},
      {"an hour later", hourLater, Verdict::kJump},
      {"a day later", With(Camera(3, 25), 2, Time(2023, 5, 30, 14, 5, 9, 80)),
       Verdict::kJump},
      {"all zero", std::vector<KezSystemTime>(10, KezSystemTime{}),
       Verdict::kMissingTime},
      {"first without date", With(Camera(10, 25), 0, KezSystemTime{}),
       Verdict::kMissingTime},
      {"one without date", With(Camera(10, 25), 5, KezSystemTime{}),
       Verdict::kMissingTime},
      {"month 13", With(Camera(3, 25), 1, Time(2023, 13, 1, 0, 0, 0, 40)),
       Verdict::kMissingTime},
      {"February 29th of 2023",
       {Time(2023, 2, 28, 23, 59, 59, 960), Time(2023, 2, 29, 0, 0, 0, 0)},
       Verdict::kMissingTime},
      {"second 60", With(Camera(3, 25), 1, Time(2023, 5, 29, 14, 5, 60, 0)),
       Verdict::kMissingTime},
      {"millisecond 1000",
       With(Camera(3, 25), 1, Time(2023, 5, 29, 14, 5, 9, 1000)),
       Verdict::kMissingTime},
      {"a thousand frames a second", Camera(100, 1000), Verdict::kTooFast},
      {"just over 240 fps",
       {At(0), At(4), At(8)},  // 250 fps
       Verdict::kTooFast},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameClock clock;
    for (const KezSystemTime& t : c.times) Feed(clock, t);
    EXPECT_EQ(clock.frames(), c.times.size());
    FrameRate rate;
    rate.scale = -1;
    rate.rate = -1;
    EXPECT_EQ(clock.Measure(&rate), c.verdict);
    if (c.verdict == Verdict::kMeasured) {
      EXPECT_EQ(rate.scale, c.scale);
      EXPECT_EQ(rate.rate, c.rate);
    } else {
      EXPECT_EQ(rate.scale, -1);  // untouched
      EXPECT_EQ(rate.rate, -1);
    }
  }
}

// The duration a player computes, frames / rate, is the span from the first
// to the last stamp plus one interval, for any count of frames.
TEST(FrameClockTest, DurationCoversTheSpanPlusOneInterval) {
  for (int frames : {2, 3, 7, 100, 1001, 36000}) {
    SCOPED_TRACE(frames);
    FrameClock clock;
    for (const KezSystemTime& t : Camera(frames, 30)) Feed(clock, t);
    FrameRate rate;
    ASSERT_EQ(clock.Measure(&rate), Verdict::kMeasured);
    EXPECT_EQ(std::gcd(rate.scale, rate.rate), 1);
    const double span = clock.span_ms() / 1000.0;
    const double duration =
        static_cast<double>(frames) * rate.scale / rate.rate;
    EXPECT_NEAR(duration, span + span / (frames - 1), 1e-9);
  }
}

// Days of frames: the exact ratio no longer fits the header's fields and is
// replaced by the nearest one that does.
TEST(FrameClockTest, LongFileGetsTheNearestRatioThatFits) {
  constexpr int kFrames = 3000000;  // 27 hours and more at 30 fps
  FrameClock clock;
  int64_t ms = 0;
  for (int i = 0; i < kFrames; ++i) {
    // 33, 33, 34 ms: a 30 fps camera's stamps.
    Feed(clock,
         Time(2023, 5, 1 + static_cast<int>(ms / 86400000),
              static_cast<int>(ms / 3600000 % 24),
              static_cast<int>(ms / 60000 % 60),
              static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000)));
    ms += i % 3 == 2 ? 34 : 33;
  }
  FrameRate rate;
  ASSERT_EQ(clock.Measure(&rate), Verdict::kMeasured);
  EXPECT_GT(rate.scale, 0);
  EXPECT_GT(rate.rate, 0);
  const double exact = (kFrames - 1) * 1000.0 / clock.span_ms();
  EXPECT_NEAR(static_cast<double>(rate.rate) / rate.scale, exact, exact * 1e-8);
}

// A fault stays: stamps that go on normally after it do not make the
// clock trusted again, and Reset starts afresh.
TEST(FrameClockTest, FaultStaysUntilReset) {
  FrameClock clock;
  Feed(clock, At(0));
  Feed(clock, At(40));
  Feed(clock, At(0));  // backwards
  for (int i = 3; i < 50; ++i) Feed(clock, At(i * 40));
  FrameRate rate;
  EXPECT_EQ(clock.Measure(&rate), Verdict::kBackwards);
  EXPECT_EQ(clock.span_ms(), 0);
  clock.Reset();
  EXPECT_EQ(clock.frames(), 0u);
  EXPECT_EQ(clock.Measure(&rate), Verdict::kTooFewFrames);
  for (int i = 0; i < 50; ++i) Feed(clock, At(5000 + i * 80));
  ASSERT_EQ(clock.Measure(&rate), Verdict::kMeasured);
  EXPECT_EQ(rate.scale, 2);
  EXPECT_EQ(rate.rate, 25);
}

}  // namespace
}  // namespace kez
