#include "filemgr/mutex_lock.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kez {
namespace {

class FrameLock final : public Mutex {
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
      if (timeoutMs == kInfinite) {
        released_.wait(lock, [this] { return count_ == 0; });
      } else if (!released_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [this] { return count_ == 0; })) {
        return WaitResult::kTimeout;
      }
    }
    owner_ = self;
    count_ = 1;
    return WaitResult::kAcquired;
  }

  bool Unlock() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--count_ > 0) return true;
    lock.unlock();
    released_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;  // GUARDED_BY(mutex_), valid while count_ > 0
  uint32_t count_ = 0;     // GUARDED_BY(mutex_)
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
