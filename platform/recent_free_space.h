// What a drive's last free-space query found, for Platform::RecentFreeSpace:
// the backends keep one of these per drive and update it with each query of
// the drive, so that a thread that must not wait can take the figure
// instead of making the query itself.
//
// Thread safety: any thread.  Two queries at once may leave the figure of
// one with the time of the other: both are answers of the last moments,
// which is all a recent figure promises.
#ifndef PLATFORM_RECENT_FREE_SPACE_H_
#define PLATFORM_RECENT_FREE_SPACE_H_

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace kez {

class RecentFreeSpaceFigure {
 public:
  // A query of the drive at `nowMs` (MonotonicMs) found `totalFree`, or
  // failed (`found` false).
  void Record(uint64_t nowMs, bool found, uint64_t totalFree) {
    const uint64_t at = std::max<uint64_t>(nowMs, 1);
    askedAtMs_.store(at, std::memory_order_relaxed);
    if (!found) {
      foundAtMs_.store(0, std::memory_order_release);
      return;
    }
    totalFree_.store(totalFree, std::memory_order_relaxed);
    foundAtMs_.store(at, std::memory_order_release);
  }

  // The figure of a query that succeeded at most maxAgeMs before `nowMs`.
  bool Get(uint64_t nowMs, uint64_t maxAgeMs, uint64_t* totalFree) const {
    const uint64_t found = foundAtMs_.load(std::memory_order_acquire);
    if (found == 0 || (nowMs > found && nowMs - found > maxAgeMs)) {
      return false;
    }
    *totalFree = totalFree_.load(std::memory_order_relaxed);
    return true;
  }

  // Whether the drive was asked, successfully or not, more than olderThanMs
  // before `nowMs` (or never).
  bool AskedBefore(uint64_t nowMs, uint64_t olderThanMs) const {
    const uint64_t asked = askedAtMs_.load(std::memory_order_relaxed);
    return asked == 0 || (nowMs > asked && nowMs - asked > olderThanMs);
  }

 private:
  std::atomic<uint64_t> totalFree_{0};
  std::atomic<uint64_t> foundAtMs_{0};  // 0: none
  std::atomic<uint64_t> askedAtMs_{0};  // 0: never
};

}  // namespace kez

#endif  // PLATFORM_RECENT_FREE_SPACE_H_
