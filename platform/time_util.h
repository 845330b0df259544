// Calendar conversions shared by every Part.  All calendar records are local
// time in the process's time zone unless a name says UTC.  Pure functions:
// they read no clock (the clock is Platform::LocalTime/UnixTime).
#ifndef PLATFORM_TIME_UTIL_H_
#define PLATFORM_TIME_UTIL_H_

#include <cstdint>

#include "KezLocalWriter.h"

namespace kez {

// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

// The local calendar time of a Unix time with the given milliseconds
// (dayOfWeek 0 is Sunday).  False, and *out all zero, when the time cannot
// be represented.
bool UnixToLocal(int64_t seconds, uint16_t millisecond, KezSystemTime* out);

// The Unix time of a local calendar time (milliseconds and day of week
// ignored, fields out of range normalised as mktime does); -1 when the
// record cannot be converted.
int64_t LocalToUnix(const KezSystemTime& local);

// Whole seconds from `from` to `to` (negative when `to` is earlier), both
// local, as the difference of the two calendar readings (no time-zone
// lookup, so a daylight-saving change between them is not counted);
// milliseconds and day of week ignored.  Elapsed time is RealSecondsBetween.
int64_t SecondsBetween(const KezSystemTime& from, const KezSystemTime& to);

// Local readings carry no daylight-saving state.  The Unix times a reading
// can stand for are those whose local time it is: one, two in the hour the
// clocks go back, none in the hour they skip going forward; there the
// reading is taken by the offsets before and after the change instead (a
// clock that was not put forward).  Of several, the one nearest to a given
// Unix time is taken.  Readings outside the zone's range count as UTC.
int64_t LocalToUnixNear(const KezSystemTime& local, int64_t nearUnix);

// Real seconds from `from` to `to`, both local readings without their
// daylight-saving state: of the times each can stand for, the pair nearest
// to one another (so an interval of less than half the clock change is
// always right).  Milliseconds and day of week ignored.
int64_t RealSecondsBetween(const KezSystemTime& from, const KezSystemTime& to);

// How many of the `count` seconds from `when` on have local readings that
// follow one another, before a daylight-saving change (count when none
// comes within them; at most one change is looked for in ten minutes).
int64_t SecondsBeforeClockChange(int64_t when, int64_t count);

// The Unix times of a run of local readings that follow one another (one
// camera's frame stamps): each reading is resolved (LocalToUnixNear) near
// the time of the reading before it, so a file recorded across the hour the
// clocks go back counts that hour once for each time it was recorded.  A
// time-zone lookup is made only every ten minutes of readings, and near a
// change.
//
// Thread safety: none; a track belongs to the thread that feeds it.
class LocalClockTrack {
 public:
  // Forgets the readings; the next one is resolved near `nearUnix`.
  void Start(int64_t nearUnix);
  int64_t ToUnix(const KezSystemTime& local);

 private:
  int64_t last_ = 0;  // Unix time of the previous reading (or the start's)
  // The zone's offset (local calendar seconds minus Unix time) is known to
  // be offset_ from windowStart_ to windowEnd_; none while start > end.
  int64_t offset_ = 0;
  int64_t windowStart_ = 1;
  int64_t windowEnd_ = 0;
};

inline int64_t UnixToFileTime(int64_t seconds) {
  return seconds * 10000000LL + kFileTimeUnixEpoch;
}
inline int64_t FileTimeToUnix(int64_t fileTime) {
  return (fileTime - kFileTimeUnixEpoch) / 10000000LL;
}

// The UTC calendar time of a file time, as the Windows conversion gives it.
KezSystemTime FileTimeToUtc(int64_t fileTime);

// The file time of a local calendar time taken as it is (no time-zone
// shift), seconds resolution: the Windows SystemTimeToFileTime of the record.
int64_t CalendarToFileTime(const KezSystemTime& t);

inline bool IsUnset(const KezSystemTime& t) { return t.year == 0; }

}  // namespace kez

#endif  // PLATFORM_TIME_UTIL_H_
