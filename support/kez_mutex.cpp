#include "support/kez_mutex.h"

namespace kez {

CKezMutex::CKezMutex(bool initiallyOwned, const char* name,
                     const MutexSecurity* security) {
  Status status =
      GetPlatform()->NewMutex(name, initiallyOwned, security, &mutex_);
  if (!status.ok() || mutex_ == nullptr) {
    throw KezResourceException(
        status.ok() ? Status::Error(FileError::kGeneric, 0, name ? name : "")
                    : status);
  }
}

CKezMutex::~CKezMutex() = default;

int CKezMutex::Lock(int32_t timeout) {
  const uint32_t wait =
      timeout < 0 ? kInfinite : static_cast<uint32_t>(timeout);
  switch (mutex_->Lock(wait)) {
    case WaitResult::kAcquired:
      return 1;
    case WaitResult::kAbandoned: {
      // The caller holds it now.  As the original does, wait once more
      // (at once, the mutex being recursive) and undo that second wait.
      WaitResult again = mutex_->Lock(wait);
      mutex_->Unlock();
      if (again == WaitResult::kAcquired || again == WaitResult::kAbandoned)
        return 1;
      // The caller is told it does not hold the mutex; the hold of the
      // first wait is given back so that the mutex does not stay taken.
      return 0;
    }
    default:
      return 0;
  }
}

int CKezMutex::Unlock(int32_t, int32_t*) { return 1; }

int CKezMutex::Unlock() { return mutex_->Unlock() ? 1 : 0; }

}  // namespace kez
