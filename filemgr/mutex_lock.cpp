#include "filemgr/mutex_lock.h"

#include <stdexcept>

namespace kez {

std::unique_ptr<Mutex> NewLocalMutex() {
  std::unique_ptr<Mutex> mutex;
  Status s = GetPlatform()->NewMutex(nullptr, false, nullptr, &mutex);
  if (!s.ok() || mutex == nullptr) {
    throw std::runtime_error("cannot create a mutex: " + s.ToString());
  }
  return mutex;
}

}  // namespace kez
