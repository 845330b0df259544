// RAII ownership of a platform Mutex (platform/platform.h) for one scope,
// with the time-outs the recording and recycle code use: a lock that is not
// obtained within its time-out is simply not held, and the caller decides
// what to skip.  An abandoned mutex (its previous owner ended) counts as
// held, as the Windows code this mirrors treats it.
//
// Thread safety: one MutexLock belongs to the thread that made it.
#ifndef FILEMGR_MUTEX_LOCK_H_
#define FILEMGR_MUTEX_LOCK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"

namespace kez {

class MutexLock {
 public:
  // Waits up to timeoutMs (kInfinite: no limit).  A null mutex is never
  // held.
  explicit MutexLock(Mutex* mutex, uint32_t timeoutMs = kInfinite)
      : mutex_(mutex) {
    if (mutex_ != nullptr) {
      WaitResult r = mutex_->Lock(timeoutMs);
      held_ = (r == WaitResult::kAcquired || r == WaitResult::kAbandoned);
    }
  }
  ~MutexLock() { Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  bool held() const { return held_; }

  // Releases early; a later Unlock or the destructor does nothing.
  void Unlock() {
    if (held_) {
      held_ = false;
      mutex_->Unlock();
    }
  }

 private:
  Mutex* const mutex_;
  bool held_ = false;
};

// A process-local mutex from the platform; throws std::runtime_error when the
// platform cannot make one (the owner's construction then fails, as the
// Windows class library's resource exception would make it fail).
std::unique_ptr<Mutex> NewLocalMutex();

// Who holds a FrameLock.  On an ELF system the thread pointer is the
// thread's own control block, unique among the threads alive: one register
// read, where std::this_thread::get_id() is a call into the C library, whose
// page has left the TLB by the time a camera's next frame comes.
#if defined(__ELF__) && defined(__GNUC__)
using ThreadToken = uintptr_t;
inline ThreadToken CurrentThreadToken() {
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
}
#else
using ThreadToken = std::thread::id;
inline ThreadToken CurrentThreadToken() { return std::this_thread::get_id(); }
#endif

// The mutex of the locks taken for every frame (a stream's lock, the
// statistics lock): recursive and timed as the platform's, but made of one
// atomic word, with a C++ mutex and condition variable that only a waiter
// touches.  The platform's mutex keeps a record per lock of what every
// thread holds (so that a thread that ends holding it leaves it abandoned,
// as on Windows), which cost intake more than its copy of a small frame;
// these locks are only ever held within one call of the file manager, so
// none is left held by a thread that ends.  Taking and giving back a free
// lock is one atomic operation each, on the object's first bytes: a
// stream keeps its lock beside the fields intake reads for every frame.
// Its waits are real time (a test platform's virtual clock does not shorten
// them).
class FrameLock final : public Mutex {
 public:
  FrameLock() = default;

  WaitResult Lock(uint32_t timeoutMs) override {
    const ThreadToken self = CurrentThreadToken();
    if (owner_.load(std::memory_order_relaxed) == self) {
      if (depth_ == UINT32_MAX) return WaitResult::kFailed;
      ++depth_;
      return WaitResult::kAcquired;
    }
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      Own(self);
      return WaitResult::kAcquired;
    }
    return LockContended(self, timeoutMs);
  }

  // Where the part that only a waiter touches begins: what lies before it
  // is all that a free lock's taking and giving back read.
  const void* WaitersPart() const { return &waitMutex_; }

  bool Unlock() override {
    if (owner_.load(std::memory_order_relaxed) != CurrentThreadToken()) {
      return false;
    }
    if (--depth_ > 0) return true;
    owner_.store(ThreadToken(), std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) {
      WakeWaiters();
    }
    return true;
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  // Held, and a thread may be waiting: its release wakes the waiters.
  static constexpr uint32_t kWaitedFor = 2;

  void Own(ThreadToken self) {
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  WaitResult LockContended(ThreadToken self, uint32_t timeoutMs);
  void WakeWaiters();

  std::atomic<uint32_t> state_{kFree};
  uint32_t depth_ = 0;  // the owner's; handed on by state_'s release
  // Only ever equal to a thread's own token while that thread holds the
  // lock.
  std::atomic<ThreadToken> owner_{};
  static_assert(std::atomic<ThreadToken>::is_always_lock_free);
  std::mutex waitMutex_;
  std::condition_variable released_;  // GUARDED_BY(waitMutex_)
};

std::unique_ptr<Mutex> NewFrameLock();

}  // namespace kez

#endif  // FILEMGR_MUTEX_LOCK_H_
