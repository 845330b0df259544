#include "recycle/nvr_recycle_mgr.h"

namespace kez {

std::vector<DateInfo> CNVRRecycleMgr::ListDateInfo(const StorageGroup&) {
  return {};
}

void CNVRRecycleMgr::FindDateList(const std::string&, std::vector<DateInfo>*) {}

int32_t CNVRRecycleMgr::RemoveFilesLocalBackup(const std::vector<DateInfo>&,
                                               size_t, const StorageGroup&,
                                               int64_t) {
  return 0;
}

void CNVRRecycleMgr::FindFileList(const std::string&,
                                  std::vector<RecycleFileInfo>*) {}

int32_t CNVRRecycleMgr::FindFileListAndDelete(const std::vector<DateInfo>&,
                                              size_t) {
  return 0;
}

}  // namespace kez
