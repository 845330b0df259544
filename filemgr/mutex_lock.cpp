#include "filemgr/mutex_lock.h"

#include <chrono>
#include <mutex>
#include <stdexcept>

namespace kez {

WaitResult FrameLock::LockContended(ThreadToken self, uint32_t timeoutMs) {
  if (timeoutMs == 0) return WaitResult::kTimeout;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(waitMutex_);
  // Marking the lock waited-for and finding it free are one step: a lock
  // taken this way stays marked, which costs its release one wake-up for
  // nobody at most.  A release between the mark and the wait cannot be
  // missed, as its wake-up needs waitMutex_, which the wait gives up.
  while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
    if (timeoutMs == kInfinite) {
      released_.wait(lock);
    } else if (released_.wait_until(lock, deadline) ==
               std::cv_status::timeout) {
      if (state_.exchange(kWaitedFor, std::memory_order_acquire) == kFree) {
        break;
      }
      return WaitResult::kTimeout;
    }
  }
  Own(self);
  return WaitResult::kAcquired;
}

void FrameLock::WakeWaiters() {
  std::lock_guard<std::mutex> lock(waitMutex_);
  released_.notify_all();
}

std::unique_ptr<Mutex> NewLocalMutex() {
  std::unique_ptr<Mutex> mutex;
  Status s = GetPlatform()->NewMutex(nullptr, false, nullptr, &mutex);
  if (!s.ok() || mutex == nullptr) {
    throw std::runtime_error("cannot create a mutex: " + s.ToString());
  }
  return mutex;
}

std::unique_ptr<Mutex> NewFrameLock() { return std::make_unique<FrameLock>(); }

}  // namespace kez
