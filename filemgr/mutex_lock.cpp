#include "filemgr/mutex_lock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kez {
namespace {

class alignas(64) FrameLock final : public Mutex {
 public:
  WaitResult Lock(uint32_t timeoutMs) override {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ > 0 && owner_ == self) {
      if (count_ == UINT32_MAX) return WaitResult::kFailed;
      ++count_;
      return WaitResult::kAcquired;
    }
    if (count_ > 0) {
      if (timeoutMs == 0) return WaitResult::kTimeout;
      ++waiters_;
      bool free = true;
      if (timeoutMs == kInfinite) {
        released_.wait(lock, [this] { return count_ == 0; });
      } else {
        free = released_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return count_ == 0; });
      }
      --waiters_;
      if (!free) return WaitResult::kTimeout;
    }
    owner_ = self;
    count_ = 1;
    return WaitResult::kAcquired;
  }

  bool Unlock() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--count_ > 0) return true;
    // Nearly always nobody waits: the condition variable (a cache line of
    // its own) is left alone then.
    const bool wake = waiters_ > 0;
    lock.unlock();
    if (wake) released_.notify_one();
    return true;
  }

 private:
  // What every lock and unlock touches shares the object's first cache
  // line.
  std::mutex mutex_;
  std::thread::id owner_;  // GUARDED_BY(mutex_), valid while count_ > 0
  uint32_t count_ = 0;    // GUARDED_BY(mutex_)
  uint32_t waiters_ = 0;  // GUARDED_BY(mutex_), threads in a wait
  std::condition_variable released_;
};

}  // namespace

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
