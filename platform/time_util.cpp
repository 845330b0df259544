// Calendar conversions.  Local time goes through the C library (the process's
// time zone); UTC calendars are computed directly so that they do not
// depend on the range of the C library's time type.
#include "platform/time_util.h"

#include <time.h>

#include <cstring>
#include <limits>

namespace kez {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra =
      yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month,
                   unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeap(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(int64_t year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30,
                                     31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Seconds of a calendar reading counted from 1970-01-01 00:00:00 of the same
// calendar; fields out of range carry over as mktime lets them.
int64_t CalendarSeconds(const KezSystemTime& t) {
  int64_t year = t.year;
  int64_t month = static_cast<int64_t>(t.month) - 1;  // 0-based, may carry
  year += month >= 0 ? month / 12 : (month - 11) / 12;
  month = ((month % 12) + 12) % 12;
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month + 1), 1) + t.day - 1;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

}  // namespace

bool UnixToLocal(int64_t seconds, uint16_t millisecond, KezSystemTime* out) {
  std::memset(out, 0, sizeof *out);
  if (seconds < std::numeric_limits<time_t>::min() ||
      seconds > std::numeric_limits<time_t>::max()) {
    return false;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&t, &local) == nullptr) return false;
  const int year = local.tm_year + 1900;
  if (year < 1601 || year > 30827) return false;
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(local.tm_mon + 1);
  out->dayOfWeek = static_cast<uint16_t>(local.tm_wday);
  out->day = static_cast<uint16_t>(local.tm_mday);
  out->hour = static_cast<uint16_t>(local.tm_hour);
  out->minute = static_cast<uint16_t>(local.tm_min);
  out->second = static_cast<uint16_t>(local.tm_sec);
  out->millisecond = millisecond;
  return true;
}

int64_t LocalToUnix(const KezSystemTime& local) {
  struct tm fields;
  std::memset(&fields, 0, sizeof fields);
  fields.tm_year = static_cast<int>(local.year) - 1900;
  fields.tm_mon = static_cast<int>(local.month) - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  fields.tm_isdst = -1;
  const time_t t = mktime(&fields);
  return static_cast<int64_t>(t);
}

int64_t SecondsBetween(const KezSystemTime& from, const KezSystemTime& to) {
  // The difference of the two calendar readings, as the Windows file-time
  // subtraction gives it, without a time-zone lookup.
  return CalendarSeconds(to) - CalendarSeconds(from);
}

namespace {

// Of each Unix time the zone's offset is read at: its local calendar seconds
// minus itself.  False when the C library cannot convert it.
bool OffsetAt(int64_t when, int64_t* offset) {
  KezSystemTime local;
  if (!UnixToLocal(when, 0, &local)) return false;
  *offset = CalendarSeconds(local) - when;
  return true;
}

// Far enough on both sides of a reading to see the offsets before and after
// one change near it, near enough to see no second one.
constexpr int64_t kOffsetProbeSeconds = 12 * 3600;

// The Unix times calendar seconds `c` can stand for (at most two), and
// their offsets.
struct Candidates {
  int count = 0;
  int64_t when[2] = {0, 0};
  int64_t offset[2] = {0, 0};
  bool exist = true;  // false: read in the hour skipped going forward
};

Candidates CandidatesOf(int64_t c) {
  Candidates out;
  int64_t guessOffset = 0;
  if (!OffsetAt(c, &guessOffset)) {
    out.count = 1;
    out.when[0] = c;
    return out;
  }
  // `guess` lies within a clock change of the true times.
  const int64_t guess = c - guessOffset;
  int64_t before = 0, after = 0;
  if (!OffsetAt(guess - kOffsetProbeSeconds, &before)) before = guessOffset;
  if (!OffsetAt(guess + kOffsetProbeSeconds, &after)) after = guessOffset;
  const int64_t offsets[2] = {before, after};
  const int kinds = before == after ? 1 : 2;
  for (int i = 0; i < kinds; ++i) {
    int64_t actual = 0;
    if (OffsetAt(c - offsets[i], &actual) && actual == offsets[i]) {
      out.when[out.count] = c - offsets[i];
      out.offset[out.count] = offsets[i];
      ++out.count;
    }
  }
  if (out.count == 0) {
    // The hour skipped going forward: read by either offset.
    out.exist = false;
    for (int i = 0; i < kinds; ++i) {
      out.when[i] = c - offsets[i];
      out.offset[i] = offsets[i];
    }
    out.count = kinds;
  }
  return out;
}

int64_t Distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

int Nearest(const Candidates& candidates, int64_t nearUnix) {
  int best = 0;
  for (int i = 1; i < candidates.count; ++i) {
    if (Distance(candidates.when[i], nearUnix) <
        Distance(candidates.when[best], nearUnix)) {
      best = i;
    }
  }
  return best;
}

// The offset found near a reading is taken to hold this long after it: no
// zone changes its clock twice within ten minutes, and every change is of
// more than twice as much, so a reading inside the window has no other
// time as near to the one before.
constexpr int64_t kOffsetWindowSeconds = 600;

}  // namespace

int64_t LocalToUnixNear(const KezSystemTime& local, int64_t nearUnix) {
  const Candidates candidates = CandidatesOf(CalendarSeconds(local));
  return candidates.when[Nearest(candidates, nearUnix)];
}

int64_t RealSecondsBetween(const KezSystemTime& from, const KezSystemTime& to) {
  const Candidates a = CandidatesOf(CalendarSeconds(from));
  const Candidates b = CandidatesOf(CalendarSeconds(to));
  int64_t best = b.when[0] - a.when[0];
  for (int i = 0; i < a.count; ++i) {
    for (int j = 0; j < b.count; ++j) {
      const int64_t seconds = b.when[j] - a.when[i];
      if (Distance(seconds, 0) < Distance(best, 0)) best = seconds;
    }
  }
  return best;
}

int64_t SecondsBeforeClockChange(int64_t when, int64_t count) {
  int64_t first = 0, last = 0;
  if (count <= 1 || !OffsetAt(when, &first) ||
      !OffsetAt(when + count - 1, &last) || last == first) {
    return count;
  }
  // The offset of `lo` is the first one, that of `hi` is not.
  int64_t lo = 0, hi = count - 1;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    int64_t offset = 0;
    if (OffsetAt(when + mid, &offset) && offset == first) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

void LocalClockTrack::Start(int64_t nearUnix) {
  last_ = nearUnix;
  offset_ = 0;
  windowStart_ = 1;
  windowEnd_ = 0;
}

int64_t LocalClockTrack::ToUnix(const KezSystemTime& local) {
  const int64_t c = CalendarSeconds(local);
  const int64_t guess = c - offset_;
  if (guess >= windowStart_ && guess <= windowEnd_) {
    last_ = guess;
    return guess;
  }
  const Candidates candidates = CandidatesOf(c);
  const int best = Nearest(candidates, last_);
  last_ = candidates.when[best];
  offset_ = candidates.offset[best];
  int64_t later = 0;
  const bool holds = candidates.exist &&
                     OffsetAt(last_ + kOffsetWindowSeconds, &later) &&
                     later == offset_;
  windowStart_ = last_;
  windowEnd_ = holds ? last_ + kOffsetWindowSeconds : last_ - 1;
  return last_;
}

KezSystemTime FileTimeToUtc(int64_t fileTime) {
  KezSystemTime out;
  std::memset(&out, 0, sizeof out);
  if (fileTime < 0) return out;  // Windows refuses these as well
  const int64_t unitsSinceUnix = fileTime - kFileTimeUnixEpoch;
  int64_t seconds = unitsSinceUnix / 10000000LL;
  int64_t rest = unitsSinceUnix % 10000000LL;
  if (rest < 0) {
    rest += 10000000LL;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year > 30827) return out;
  out.year = static_cast<uint16_t>(year);
  out.month = static_cast<uint16_t>(month);
  // 1970-01-01 was a Thursday.
  out.dayOfWeek = static_cast<uint16_t>(((days % 7) + 7 + 4) % 7);
  out.day = static_cast<uint16_t>(day);
  out.hour = static_cast<uint16_t>(secondOfDay / 3600);
  out.minute = static_cast<uint16_t>(secondOfDay / 60 % 60);
  out.second = static_cast<uint16_t>(secondOfDay % 60);
  out.millisecond = static_cast<uint16_t>(rest / 10000);
  return out;
}

int64_t CalendarToFileTime(const KezSystemTime& t) {
  // Windows refuses records out of range; 0 is the file time it leaves.
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 ||
      t.day < 1 || t.day > DaysInMonth(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59 || t.millisecond > 999) {
    return 0;
  }
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  const int64_t seconds =
      days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return UnixToFileTime(seconds);
}

}  // namespace kez
