/*
 * Keeps a virtual clock in a mapped file that several processes share, and puts it under a
 * platform layer. A reading extrapolates from a base point at the current rate. Each change of
 * rate or step goes through Rebase, which moves that base to the present and adds an entry to a
 * history ring. The platform's time calls read the clock, and its file queries use the history to
 * turn real time stamps into virtual ones. Create or Open must succeed before anything else is
 * called, as the other members use the mapping unchecked.
 */
#include "tools/soak/scaled_clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/time_util.h"

namespace kez::soak {
namespace {

int64_t RealNs(clockid_t which = CLOCK_MONOTONIC) {
  struct timespec now;
  clock_gettime(which, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Rebases kept to map file times: a few a virtual hour, for months.
constexpr uint32_t kHistorySize = 1u << 16;

void SleepRealNs(int64_t ns) {
  struct timespec wait;
  wait.tv_sec = static_cast<time_t>(ns / 1000000000);
  wait.tv_nsec = static_cast<long>(ns % 1000000000);
  // nanosleep writes the time left back into `wait`, so a signal does not shorten the sleep.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace

// One writer (the soak's main thread), readers in every process: a sequence
// count that is odd while the writer changes the figures.
struct SharedClock::State {
  std::atomic<uint64_t> sequence{0};
  std::atomic<int64_t> realBaseNs{0};
  std::atomic<int64_t> baseMs{0};
  std::atomic<int64_t> wallOffsetMs{0};
  std::atomic<double> rate{0};
  HostCounters counters;
  // From each rebase on: the real (wall) time and the virtual Unix time
  // then, and the rate.
  struct Since {
    // Wall time rather than monotonic, because it is compared with file time stamps.
    std::atomic<int64_t> realNs{0};
    std::atomic<int64_t> unixMs{0};
    std::atomic<double> rate{0};
  };
  // Counts every rebase and is not wrapped to the ring: entry 65536 reuses slot 0.
  std::atomic<uint32_t> history{0};
  Since since[kHistorySize];
};

SharedClock::~SharedClock() {
  if (state_ != nullptr) munmap(state_, sizeof(State));
}

bool SharedClock::Create(const std::string& path, int64_t unixMs,
                         std::string* error) {
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, sizeof(State)) != 0) {
    *error = path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // Open maps the file through a descriptor of its own. Truncating and extending left it all
  // zeros, so sequence and history start at 0.
  close(fd);
  if (!Open(path, error)) return false;
  state_->realBaseNs.store(RealNs());
  state_->baseMs.store(unixMs);
  // Makes the first history entry, at rate 0, so the clock stands at unixMs until SetRate.
  Rebase(0, 0, 0);
  return true;
}

bool SharedClock::Open(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  void* map =
      mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *error = path + ": mmap: " + std::strerror(errno);
    return false;
  }
  state_ = static_cast<State*>(map);
  return true;
}

// Retries until all three figures come from the same rebase. With base 1000 ms and rate 4800, 2
// real ms later gives 1000 + 2000000 * 4800 / 1e6 = 10600.
int64_t SharedClock::MonotonicMs() const {
  for (;;) {
    const uint64_t before = state_->sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    const int64_t realBase = state_->realBaseNs.load(std::memory_order_relaxed);
    const int64_t base = state_->baseMs.load(std::memory_order_relaxed);
    const double rate = state_->rate.load(std::memory_order_relaxed);
    // Keeps the relaxed loads above from moving past the second look at the sequence, which would
    // let a mixed set of figures through.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (state_->sequence.load(std::memory_order_relaxed) != before) continue;
    return base + static_cast<int64_t>(
                      static_cast<double>(RealNs() - realBase) * rate / 1e6);
  }
}

int64_t SharedClock::WallOffsetMs() const {
  return state_->wallOffsetMs.load(std::memory_order_acquire);
}

double SharedClock::rate() const { return state_->rate.load(); }

void SharedClock::Rebase(double rate, int64_t monotonicDelta,
                         int64_t wallDelta) {
  // Must be read before the sequence turns odd: MonotonicMs spins while it is odd, so this thread
  // would wait for itself.
  const int64_t now = MonotonicMs();
  state_->sequence.fetch_add(1, std::memory_order_acq_rel);
  state_->realBaseNs.store(RealNs(), std::memory_order_relaxed);
  state_->baseMs.store(now + monotonicDelta, std::memory_order_relaxed);
  state_->rate.store(rate, std::memory_order_relaxed);
  state_->wallOffsetMs.fetch_add(wallDelta, std::memory_order_relaxed);
  state_->sequence.fetch_add(1, std::memory_order_release);
  // The history is filled after the sequence is even again, since UnixMs below reads the clock.
  const uint32_t n = state_->history.load();
  State::Since& since = state_->since[n % kHistorySize];
  since.realNs.store(RealNs(CLOCK_REALTIME));
  since.unixMs.store(UnixMs());
  since.rate.store(rate);
  // Published last, so a reader that sees the new count also sees the filled slot.
  state_->history.store(n + 1, std::memory_order_release);
}

int64_t SharedClock::UnixMsOfRealTime(int64_t realNs) const {
  const uint32_t n = state_->history.load(std::memory_order_acquire);
  // Once the ring has wrapped, the oldest slot is left out, as it is the next one Rebase
  // overwrites.
  const uint32_t first = n > kHistorySize ? n - kHistorySize + 1 : 0;
  if (n == 0) return realNs / 1000000;
  // The last rebase at or before realNs (the first one if none).
  uint32_t lo = first, hi = n - 1;
  while (lo < hi) {
    // Rounds up, so `lo = mid` always advances: lo 4 and hi 5 give mid 5.
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    if (state_->since[mid % kHistorySize].realNs.load() <= realNs) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const State::Since& since = state_->since[lo % kHistorySize];
  // A time before the first entry counts as that entry's moment. Otherwise, 3 real ms after an
  // entry at 5000 ms with rate 100 gives 5300.
  const int64_t after = std::max<int64_t>(0, realNs - since.realNs.load());
  return since.unixMs.load() + static_cast<int64_t>(static_cast<double>(after) *
                                                    since.rate.load() / 1e6);
}

void SharedClock::SetRate(double rate) { Rebase(rate, 0, 0); }
// Keeps the rate, but still rebases so that the history records the step for later file times.
void SharedClock::StepWall(int64_t deltaMs) {
  Rebase(this->rate(), 0, deltaMs);
}
void SharedClock::Jump(int64_t deltaMs) { Rebase(rate(), deltaMs, 0); }

HostCounters& SharedClock::counters() { return state_->counters; }

void SleepUntilVirtual(const SharedClock& clock, int64_t ms) {
  for (;;) {
    const int64_t now = clock.MonotonicMs();
    if (now >= ms) return;
    const double rate = clock.rate();
    // Short real slices, so that a pause, a change of rate or a stop is
    // seen soon.
    int64_t ns =
        rate > 0
            ? static_cast<int64_t>(static_cast<double>(ms - now) * 1e6 / rate)
            : 5000000;
    // With 960 virtual ms left at rate 4800, ns is 200000. The lower bound of 20 microseconds
    // avoids a busy loop near the deadline.
    SleepRealNs(std::clamp<int64_t>(ns, 20000, 5000000));
  }
}

ScaledClockPlatform::ScaledClockPlatform(Platform* target, SharedClock* clock,
                                         std::string libraryPath)
    : FaultPlatform(target),
      clock_(clock),
      libraryPath_(std::move(libraryPath)) {
  // The fault platform's bounded waits then wait in real slices until the
  // clock below passes their deadline, and never step a clock of their own.
  UseVirtualClock();
  SetRealWaitSliceMs(UINT32_MAX);
}

KezSystemTime ScaledClockPlatform::LocalTime() {
  // Read once, so that the seconds and milliseconds belong to the same moment.
  const int64_t now = clock_->UnixMs();
  KezSystemTime local;
  UnixToLocal(now / 1000, static_cast<uint16_t>(now % 1000), &local);
  return local;
}

int64_t ScaledClockPlatform::UnixTime() { return clock_->UnixMs() / 1000; }

uint64_t ScaledClockPlatform::MonotonicMs() {
  return static_cast<uint64_t>(clock_->MonotonicMs());
}

void ScaledClockPlatform::ToVirtual(FindData* info) {
  for (int64_t* t : {&info->creationTime, &info->lastWriteTime}) {
    // Zero stays zero rather than becoming a date.
    if (*t == 0) continue;
    // File times count 100 ns units from their own epoch: times 100 gives nanoseconds, and
    // milliseconds times 10000 leads back.
    const int64_t realNs = (*t - kFileTimeUnixEpoch) * 100;
    *t = clock_->UnixMsOfRealTime(realNs) * 10000 + kFileTimeUnixEpoch;
  }
}

Status ScaledClockPlatform::GetFileInfo(const std::string& path,
                                        FindData* info) {
  Status status = FaultPlatform::GetFileInfo(path, info);
  if (status.ok()) ToVirtual(info);
  return status;
}

Status ScaledClockPlatform::FindFiles(const std::string& pattern,
                                      std::vector<FindData>* entries) {
  Status status = FaultPlatform::FindFiles(pattern, entries);
  for (FindData& entry : *entries) ToVirtual(&entry);
  return status;
}

void ScaledClockPlatform::SleepMs(uint32_t ms) {
  SleepUntilVirtual(*clock_, clock_->MonotonicMs() + ms);
}

}  // namespace kez::soak
