#include "filemgr/mutex_lock.h"
#include "recycle/nvr_recycle_mgr.h"

namespace kez {

void CNVRRecycleMgr::LoadNeverRecycleList() {}

int32_t CNVRRecycleMgr::AddNeverRecycle(const NeverRecycleEntry& entry) {
  MutexLock lock(neverRecycleLock.get());
  for (const NeverRecycleEntry& known : neverRecycleList) {
    if (known.name != entry.name) continue;
    // Only the first entry of that name is compared.
    if (SameNeverRecycleChannel(known, entry)) return 0;
    break;
  }
  neverRecycleList.push_back(entry);
  return 0;
}

int32_t CNVRRecycleMgr::RemoveNeverRecycle(const NeverRecycleEntry& entry) {
  MutexLock lock(neverRecycleLock.get());
  for (auto it = neverRecycleList.begin(); it != neverRecycleList.end(); ++it) {
    if (SameNeverRecycleChannel(*it, entry)) {
      neverRecycleList.erase(it);
      break;
    }
  }
  return 0;
}

bool CNVRRecycleMgr::IsNeverRecycled(const std::string&) { return false; }

Mutex* CNVRRecycleMgr::NeverRecycleMutex() { return nullptr; }

}  // namespace kez
