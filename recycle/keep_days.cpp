#include <cstring>
#include <string>

#include "filemgr/mutex_lock.h"
#include "recycle/nvr_recycle_mgr.h"

namespace kez {

void CNVRRecycleMgr::SetKeepDays(KDInfo record) {
  MutexLock lock(keepDaysLock.get());
  const std::string guid(record.czGUID,
                         strnlen(record.czGUID, sizeof record.czGUID));
  if (guid.empty()) {
    keepDaysList.clear();
    return;
  }
  std::string cleaned;
  for (char c : guid) {
    if (c != '-' && c != '_') cleaned.push_back(c);
  }
  std::memset(record.czGUID, 0, sizeof record.czGUID);
  std::memcpy(record.czGUID, cleaned.data(), cleaned.size());
  if (cleaned.empty()) return;
  for (KDInfo& entry : keepDaysList) {
    if (strnlen(entry.czGUID, sizeof entry.czGUID) == cleaned.size() &&
        std::memcmp(entry.czGUID, cleaned.data(), cleaned.size()) == 0) {
      entry.bEnable = record.bEnable;
      entry.dwDays = record.dwDays;
      entry.channel = record.channel;
      return;
    }
  }
  keepDaysList.push_back(record);
}

int32_t CNVRRecycleMgr::ReadLocalLogKeepDays() {
  return kDefaultLocalLogKeepDays;
}

void CNVRRecycleMgr::CleanTimelineFiles(int32_t) {}

int32_t CNVRRecycleMgr::DoKeepDays(const StorageGroup&) { return 1; }

int32_t CNVRRecycleMgr::KeepDaysFolder(const std::string&, uint32_t days) {
  return days == 0 ? 0 : 1;
}

}  // namespace kez
