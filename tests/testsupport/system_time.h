// A KezSystemTime from its fields, for tests that pin or compare times.
#ifndef TESTS_TESTSUPPORT_SYSTEM_TIME_H_
#define TESTS_TESTSUPPORT_SYSTEM_TIME_H_

#include <cstdint>

#include "KezLocalWriter.h"

namespace kez::test {

inline KezSystemTime SystemTime(int year, int month, int day, int hour = 0,
                                int minute = 0, int second = 0,
                                int millisecond = 0) {
  KezSystemTime t{};
  t.year = static_cast<uint16_t>(year);
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  t.millisecond = static_cast<uint16_t>(millisecond);
  return t;
}

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_SYSTEM_TIME_H_
