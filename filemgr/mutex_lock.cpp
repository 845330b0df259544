#include "filemgr/mutex_lock.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kez {
namespace {

#if defined(__SANITIZE_THREAD__)
// This toolchain's ThreadSanitizer does not see pthread_mutex_clocklock, on
// which try_lock_for rests, and then takes the unlock for one of a mutex
// nobody holds: under it a timed lock polls instead.
constexpr bool kPollTimedLocks = true;
#else
constexpr bool kPollTimedLocks = false;
#endif

class FrameLock final : public Mutex {
 public:
  WaitResult Lock(uint32_t timeoutMs) override {
    bool got = true;
    if (timeoutMs == kInfinite) {
      mutex_.lock();
    } else if (timeoutMs == 0) {
      got = mutex_.try_lock();
    } else if (kPollTimedLocks) {
      const auto deadline = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(timeoutMs);
      while (!(got = mutex_.try_lock()) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    } else {
      got = mutex_.try_lock_for(std::chrono::milliseconds(timeoutMs));
    }
    if (!got) return WaitResult::kTimeout;
    owner_.store(pthread_self(), std::memory_order_relaxed);
    ++count_;
    return WaitResult::kAcquired;
  }

  bool Unlock() override {
    // Only the owner finds itself in owner_, and only the owner reads
    // count_.
    if (!pthread_equal(owner_.load(std::memory_order_relaxed),
                       pthread_self()) ||
        count_ == 0) {
      return false;
    }
    if (--count_ == 0) owner_.store(pthread_t{}, std::memory_order_relaxed);
    mutex_.unlock();
    return true;
  }

 private:
  std::recursive_timed_mutex mutex_;
  std::atomic<pthread_t> owner_{};
  uint32_t count_ = 0;  // GUARDED_BY(mutex_)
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
