/*
 * Keeps the list of storage groups the recycle worker walks and decides when a group is full
 * enough to recycle. The list is replaced as a whole from RSConfig.ini or grown by one group, both
 * under groupLock, which the worker also takes to copy a group out. A group's mask of first
 * characters identifies it when groups are added, and is 0 when it has no paths. The recycle check
 * date is kept in the same ini file, under the group's number.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filemgr/directory_layout.h"
#include "filemgr/mutex_lock.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"

namespace kez {
namespace {

// "RSConfig.ini" is written by the recording server; counts beyond these are
// taken as damage rather than read key by key (each read parses the file).
constexpr int kMaxConfiguredGroups = 64;
constexpr int kMaxConfiguredPaths = 256;
constexpr uint64_t kMB = 1048576;

std::string Section(const char* format, int a) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, a);
  return buffer;
}

std::string Section(const char* format, int a, int b) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

// A negative count becomes 0, so the loop over it does nothing; 300 paths are cut to 256.
int Clamp(int value, int high) {
  if (value < 0) return 0;
  return value > high ? high : value;
}

}  // namespace

// 'c' gives 2; a leading backslash (92 - 97 = -5) gives 27, as the second remainder lifts
// negatives into 0 to 31, the range the shifts into driveMask need.
int32_t StorageGroupBit(const std::string& lowerPath) {
  if (lowerPath.empty()) return 0;
  const int offset = static_cast<int>(lowerPath[0]) - 'a';
  return ((offset % 32) + 32) % 32;
}

int32_t CNVRRecycleMgr::LoadStorageGroups() {
  // Read first, then swap the list in: the lock is not held over file I/O.
  IniFile config(GetExeFolder() + "\\RSConfig.ini");
  const int n = Clamp(config.GetInt("RS Storage Group Num", "Group Num", 0),
                      kMaxConfiguredGroups);
  std::vector<StorageGroup> loaded;
  for (int i = 0; i < n; ++i) {
    const int m = Clamp(
        config.GetInt(Section("Storage Group%d", i).c_str(), "Path Num", 0),
        kMaxConfiguredPaths);
    StorageGroup group;
    group.index = i;
    for (int j = 0; j < m; ++j) {
      std::string path = ToLowerAscii(config.GetString(
          Section("Group%d Path%d", i, j).c_str(), "Path", ""));
      if (path.empty()) continue;
      group.driveMask |= int32_t{1} << StorageGroupBit(path);
      group.paths.push_back(std::move(path));
    }
    // A group without paths is kept, so list positions match the numbers in the ini sections.
    loaded.push_back(std::move(group));
  }
  MutexLock lock(groupLock.get());
  // The old groups end up in `loaded`, declared before the lock, so they are freed after it is
  // released.
  groups.swap(loaded);
  return 0;
}

int32_t CNVRRecycleMgr::AddStorageGroup(const std::vector<std::string>& paths) {
  StorageGroup group;
  for (const std::string& given : paths) {
    std::string path = ToLowerAscii(given);
    if (path.empty()) continue;
    group.driveMask |= int32_t{1} << StorageGroupBit(path);
    group.paths.push_back(std::move(path));
  }
  MutexLock lock(groupLock.get());
  // Groups match by mask alone, and a mask of 0 matches nothing. Search and append share one lock,
  // so two callers cannot both add the same mask.
  for (const StorageGroup& known : groups) {
    if (known.driveMask != 0 && known.driveMask == group.driveMask) return 0;
  }
  group.index = static_cast<int32_t>(groups.size());
  groups.push_back(std::move(group));
  return 0;
}

// True only when every path is at or below the threshold: with 1024, free sizes of 1000 and 5000
// count 1 of 2 and give false. `freeMB`, if given, gets one entry per path in order.
bool CNVRRecycleMgr::IsRecycleable(const StorageGroup& group,
                                   int64_t threshold,
                                   std::vector<int64_t>* freeMB) {
  if (freeMB != nullptr) freeMB->clear();
  if (group.driveMask == 0) return false;
  Platform* platform = GetPlatform();
  int counted = 0;
  for (const std::string& path : group.paths) {
    uint64_t available = 0, total = 0, totalFree = 0;
    int64_t free = 0;
    if (platform->DiskFreeSpace(path, &available, &total, &totalFree)) {
      free = static_cast<int64_t>(available / kMB);
    }
    if (freeMB != nullptr) freeMB->push_back(free);
    DebugLog("(recycle) get path (%s) free size = %lld, threshold = %lld \n",
             path.c_str(), static_cast<long long>(free),
             static_cast<long long>(threshold));
    DebugLog("(recycle) threshold = %ld \n", static_cast<long>(threshold));
    if (free <= threshold) {
      DebugLog(
          "(recycle)  : get path (%s) free size = %lld, threshold = %lld \n",
          path.c_str(), static_cast<long long>(free),
          static_cast<long long>(threshold));
      ++counted;
    }
  }
  const int paths = static_cast<int>(group.paths.size());
  if (counted == 0 || counted != paths) return false;
  DebugLog(
      "(recycle) IsRecycleable :  total disk = %d, need recycle disk = %d, "
      "bRecycle = %d \n",
      paths, counted, 1);
  return true;
}

int64_t CNVRRecycleMgr::ReadRecycleCheckDate(int32_t index) {
  IniFile config(GetExeFolder() + "\\RSConfig.ini");
  const std::string text = config.GetString(
      Section("Storage Group%d", index).c_str(), "recycle_check_date", "0");
  // Text with no leading number gives 0, as a missing key does.
  return std::strtoll(text.c_str(), nullptr, 10);
}

void CNVRRecycleMgr::WriteRecycleCheckDate(int32_t index,
                                           const std::string& text) {
  IniFile config(GetExeFolder() + "\\RSConfig.ini");
  config.SetString(Section("Storage Group%d", index).c_str(),
                   "recycle_check_date", text.c_str());
}

}  // namespace kez
