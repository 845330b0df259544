#include "recycle/nvr_recycle_mgr.h"

namespace kez {

int32_t CNVRRecycleMgr::RemoveFilesByDatabase(const std::vector<DateInfo>&,
                                              size_t, const StorageGroup&,
                                              int64_t) {
  return 0;
}

bool CNVRRecycleMgr::GetFileListFromDB3(const DateInfo&,
                                        std::vector<RecycleFileInfo>*,
                                        const StorageGroup&, int32_t) {
  return false;
}

int64_t CNVRRecycleMgr::ReadRecycleSize() { return kDefaultRecycleSizeMB; }

std::string CNVRRecycleMgr::MainDbPath(int, int, int) { return ""; }

std::string CNVRRecycleMgr::BackupDbPath(int, int, int) { return ""; }

}  // namespace kez
