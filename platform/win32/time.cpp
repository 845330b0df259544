// Time: the wall clock as local and Unix time, the tick count, sleep.
#include <cstdint>

#include "platform/time_util.h"
#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {
namespace {

// 100-ns units since 1601-01-01 UTC.
int64_t NowFileTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeOf(now);
}

}  // namespace

KezSystemTime Win32Platform::LocalTime() {
  // Through the C library's zone rules, as every other local time of the
  // library is converted (LocalToUnix), so that the two always agree.
  const int64_t since1970 = NowFileTime() - kFileTimeUnixEpoch;
  KezSystemTime local;
  UnixToLocal(since1970 / 10000000LL,
              static_cast<uint16_t>((since1970 % 10000000LL) / 10000), &local);
  return local;
}

int64_t Win32Platform::UnixTime() { return FileTimeToUnix(NowFileTime()); }

uint64_t Win32Platform::MonotonicMs() {
  // The performance counter rather than the tick count, which some systems
  // (Wine among them) advance only every few tens of milliseconds.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? f.QuadPart : 0;
  }();
  LARGE_INTEGER now;
  if (frequency == 0 || !QueryPerformanceCounter(&now))
    return static_cast<uint64_t>(GetTickCount64());
  const int64_t seconds = now.QuadPart / frequency;
  const int64_t rest = now.QuadPart % frequency;
  return static_cast<uint64_t>(seconds) * 1000u +
         static_cast<uint64_t>(rest * 1000 / frequency);
}

void Win32Platform::SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace win32
}  // namespace kez
