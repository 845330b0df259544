// RAII ownership of a platform Mutex (platform/platform.h) for one scope,
// with the time-outs the recording and recycle code use: a lock that is not
// obtained within its time-out is simply not held, and the caller decides
// what to skip.  An abandoned mutex (its previous owner ended) counts as
// held, as the Windows code this mirrors treats it.
//
// Thread safety: one MutexLock belongs to the thread that made it.
#ifndef FILEMGR_MUTEX_LOCK_H_
#define FILEMGR_MUTEX_LOCK_H_

#include <cstdint>
#include <memory>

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

// A process-local mutex for the locks taken for every frame (a stream's
// lock, the statistics lock): recursive and timed as the platform's, made of
// a C++ mutex and condition variable alone.  The platform's mutex keeps
// a record per lock of what every thread holds (so that a thread that ends
// holding it leaves it abandoned, as on Windows), which cost intake more than
// its copy of a small frame; these locks are only ever held within one call
// of the file manager, so none is left held by a thread that ends.  Its
// waits are real time (a test platform's virtual clock does not shorten
// them).
std::unique_ptr<Mutex> NewFrameLock();

}  // namespace kez

#endif  // FILEMGR_MUTEX_LOCK_H_
