// CKezMutex: a mutex that is process-local (no name) or shared by every
// process on the machine (a "Global\..." name), with a lock that takes a
// time-out and counts an abandoned mutex (its owner ended without
// releasing it) as acquired.  Over the platform's Mutex.
//
// Thread safety: any thread may Lock; the thread that holds the mutex must
// call Unlock() once for each successful Lock.
#ifndef SUPPORT_KEZ_MUTEX_H_
#define SUPPORT_KEZ_MUTEX_H_

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/platform.h"

namespace kez {

// Thrown when a synchronisation object cannot be created (the resource
// exception of the Windows class library).  Carries the platform status.
class KezResourceException : public std::runtime_error {
 public:
  explicit KezResourceException(const Status& status)
      : std::runtime_error("resource exception: " + status.ToString()),
        status_(status) {}
  const Status& status() const { return status_; }

 private:
  Status status_;
};

class CKezMutex {
 public:
  // Creates or opens the mutex.  `name` null or empty: process-local.
  // `security` null: default access (the caller's umask decides who else may
  // open the lock object); see CShareRestrictedSD::GetAttributes.
  // Throws KezResourceException when the mutex cannot be created.
  CKezMutex(bool initiallyOwned = false, const char* name = nullptr,
            const MutexSecurity* security = nullptr);
  virtual ~CKezMutex();
  CKezMutex(const CKezMutex&) = delete;
  CKezMutex& operator=(const CKezMutex&) = delete;

  // Waits up to `timeout` ms (negative: without limit).  1 when the calling
  // thread now holds the mutex (also when it was abandoned), 0 on time-out
  // or failure.
  virtual int Lock(int32_t timeout);
  // Does nothing; returns 1.
  virtual int Unlock(int32_t count, int32_t* previousCount);
  // Releases once: 1 on success, 0 when the calling thread does not hold it.
  virtual int Unlock();

 private:
  std::unique_ptr<Mutex> mutex_;
};

}  // namespace kez

#endif  // SUPPORT_KEZ_MUTEX_H_
