// The soak's clock: virtual time that runs `rate` times faster than the
// real monotonic clock, shared by the soak and its recording hosts through
// a small mapped file, so that it goes on across a host's restarts and the
// soak can pause it (rate 0) while it checks, slow it down, or step the
// wall clock (a time correction) while the monotonic clock runs on.
//
//   virtual monotonic ms = base + (real monotonic - realBase) * rate
//   virtual Unix ms      = virtual monotonic ms + wallOffset
//
// ScaledClockPlatform puts that clock under the library: LocalTime (in the
// process's time zone, TZ), UnixTime, MonotonicMs and SleepMs, and every
// bounded wait of the objects it makes (Event::Wait, Mutex::Lock with a
// time-out, Thread::Join), which wait in real slices of a millisecond until
// the virtual deadline has passed.  A wait of less than rate milliseconds
// of virtual time therefore lasts one real millisecond: at 4800x the 200 ms
// flush cycle comes every few virtual seconds, as on a machine that is
// busy.
//
// The kernel's file times are real times; the platform gives them as the
// virtual times of their moments (the clock keeps its recent history).
//
// Thread safety: every member may be used from any thread and process.
#ifndef TOOLS_SOAK_SCALED_CLOCK_H_
#define TOOLS_SOAK_SCALED_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "testlib/fault_platform.h"

namespace kez::soak {

// Counters a recording host keeps for the soak, in the same mapping.
struct HostCounters {
  std::atomic<uint64_t> framesSent{0};
  std::atomic<uint64_t> framesRefusedLowDisk{0};  // SendData answered -1
  std::atomic<uint64_t> refusedAfterRecycle{0};   // ... after a deletion
  std::atomic<uint64_t> opensFailed{0};
  std::atomic<uint64_t> errorEvents{0};
  std::atomic<uint64_t> fileRecords{0};
  std::atomic<uint64_t> filesDeleted{0};
  std::atomic<uint64_t> keepDaysEnds{0};  // WRITER_EVENT_KEEPDAYS_END
};

class SharedClock {
 public:
  SharedClock() = default;
  ~SharedClock();
  SharedClock(const SharedClock&) = delete;
  SharedClock& operator=(const SharedClock&) = delete;

  // Creates the file (stopped at `unixMs`) or maps an existing one.
  bool Create(const std::string& path, int64_t unixMs, std::string* error);
  bool Open(const std::string& path, std::string* error);

  int64_t MonotonicMs() const;
  int64_t UnixMs() const { return MonotonicMs() + WallOffsetMs(); }
  int64_t WallOffsetMs() const;
  double rate() const;

  // Runs on from now at `rate` (0: stands still).
  void SetRate(double rate);
  // Moves the wall clock by deltaMs; the monotonic clock is not touched.
  void StepWall(int64_t deltaMs);
  // Moves both clocks by deltaMs (time that passed while nothing ran).
  void Jump(int64_t deltaMs);

  HostCounters& counters();

  // The virtual Unix time at a real wall-clock time of this run (a file's
  // time stamp), through the rates and steps the clock has had.
  int64_t UnixMsOfRealTime(int64_t realNs) const;

 private:
  struct State;
  void Rebase(double rate, int64_t monotonicDelta, int64_t wallDelta);
  State* state_ = nullptr;
};

class ScaledClockPlatform final : public kez::test::FaultPlatform {
 public:
  // `libraryPath` is what LibraryPath() answers: the host links the core,
  // and the library's own INI file belongs beside the file it stands for.
  ScaledClockPlatform(Platform* target, SharedClock* clock,
                      std::string libraryPath);

  KezSystemTime LocalTime() override;
  int64_t UnixTime() override;
  uint64_t MonotonicMs() override;
  void SleepMs(uint32_t ms) override;
  // File times are the kernel's, in real time: they are given as the
  // virtual times of their moments, as retention compares them with the
  // virtual date.
  Status GetFileInfo(const std::string& path, FindData* info) override;
  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override;
  std::string LibraryPath() override { return libraryPath_; }
  // Straight through: the wrapper's capture would grow for months.
  void DebugOutput(const std::string& message) override {
    target()->DebugOutput(message);
  }

 private:
  void ToVirtual(FindData* info);
  SharedClock* const clock_;
  const std::string libraryPath_;
};

// Sleeps in real time until the virtual monotonic clock reaches `ms`.
void SleepUntilVirtual(const SharedClock& clock, int64_t ms);

}  // namespace kez::soak

#endif  // TOOLS_SOAK_SCALED_CLOCK_H_
