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
// milliseconds and day of week ignored.
int64_t SecondsBetween(const KezSystemTime& from, const KezSystemTime& to);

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
