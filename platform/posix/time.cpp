// Time: the wall clock as local and Unix time, the monotonic clock, sleep.
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/posix_platform.h"
#include "platform/time_util.h"

namespace kez {
namespace posix {

KezSystemTime PosixPlatform::LocalTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  KezSystemTime local;
  // Whole milliseconds, cut rather than rounded, so the value stays within 0 to 999.
  UnixToLocal(static_cast<int64_t>(now.tv_sec),
              static_cast<uint16_t>(now.tv_nsec / 1000000), &local);
  return local;
}

KEZ_FRAME_PATH int64_t PosixPlatform::UnixTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

uint64_t PosixPlatform::MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before the multiplication, so a 32-bit time_t cannot overflow; 5 s and
  // 250900000 ns give 5250.
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec / 1000000);
}

void PosixPlatform::SleepMs(uint32_t ms) {
  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(ms / 1000);
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 2500 ms becomes
  // 2 s and 500000000 ns.
  wait.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // A signal leaves the unslept time in `wait`, so the retry sleeps only the remainder.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace posix
}  // namespace kez
