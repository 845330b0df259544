#include "filemgr/frame_clock.h"

#include <cstdint>
#include <numeric>

#include "platform/time_util.h"

namespace kez {
namespace {

bool IsLeap(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A real calendar reading: the time conversions would carry a field out of
// range into the next one, which would make a broken stamp look fine.
bool IsValidTime(const KezSystemTime& t) {
  static const uint16_t kDays[12] = {31, 28, 31, 30, 31, 30,
                                     31, 31, 30, 31, 30, 31};
  if (IsUnset(t) || t.month < 1 || t.month > 12 || t.day < 1) return false;
  const unsigned days =
      t.month == 2 && IsLeap(t.year) ? 29u : kDays[t.month - 1];
  return t.day <= days && t.hour < 24 && t.minute < 60 && t.second < 60 &&
         t.millisecond < 1000;
}

}  // namespace

const char* FrameClockVerdictText(FrameClockVerdict verdict) {
  switch (verdict) {
    case FrameClockVerdict::kMeasured:
      return "measured";
    case FrameClockVerdict::kTooFewFrames:
      return "has fewer than two frames";
    case FrameClockVerdict::kMissingTime:
      return "is missing";
    case FrameClockVerdict::kBackwards:
      return "goes backwards";
    case FrameClockVerdict::kRepeated:
      return "repeats";
    case FrameClockVerdict::kJump:
      return "jumps more than 10 s";
    case FrameClockVerdict::kTooFast:
      return "gives more than 240 frames a second";
  }
  return "is unusable";
}

void FrameClock::Reset() { *this = FrameClock(); }

void FrameClock::Add(const KezSystemTime& time, int64_t unixSeconds) {
  const uint32_t index = frames_;
  if (frames_ < UINT32_MAX) ++frames_;
  if (verdict_ != kFine) return;
  if (!IsValidTime(time)) {
    verdict_ = FrameClockVerdict::kMissingTime;
    return;
  }
  if (index == 0) {
    firstUnix_ = unixSeconds;
    firstMillisecond_ = time.millisecond;
    lastMs_ = 0;
    return;
  }
  const int64_t at =
      (unixSeconds - firstUnix_) * 1000 +
      (static_cast<int64_t>(time.millisecond) - firstMillisecond_);
  const int64_t step = at - lastMs_;
  if (step < 0) {
    verdict_ = FrameClockVerdict::kBackwards;
  } else if (step == 0) {
    verdict_ = FrameClockVerdict::kRepeated;
  } else if (step > kMaxFrameStepMs) {
    verdict_ = FrameClockVerdict::kJump;
  } else {
    lastMs_ = at;
  }
}

FrameClockVerdict FrameClock::Measure(FrameRate* rate) const {
  if (frames_ < 2) return FrameClockVerdict::kTooFewFrames;
  if (verdict_ != kFine) return verdict_;
  // Every step was positive, so the span is too.
  uint64_t num = static_cast<uint64_t>(frames_ - 1) * 1000;
  uint64_t den = static_cast<uint64_t>(lastMs_);
  if (num > static_cast<uint64_t>(kMaxMeasuredFps) * den) {
    return FrameClockVerdict::kTooFast;
  }
  const uint64_t divisor = std::gcd(num, den);
  num /= divisor;
  den /= divisor;
  // Halving both (rounded) costs at most a part in 2^30 of the rate; the
  // average is at most kMaxMeasuredFps, so the scale stays at least 1.
  while (num > INT32_MAX || den > INT32_MAX) {
    num = (num + 1) / 2;
    den = (den + 1) / 2;
  }
  rate->rate = static_cast<int32_t>(num);
  rate->scale = static_cast<int32_t>(den);
  return FrameClockVerdict::kMeasured;
}

}  // namespace kez
