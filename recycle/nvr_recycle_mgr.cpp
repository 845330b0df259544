#include "recycle/nvr_recycle_mgr.h"

#include <cstdio>
#include <cstring>

#include "filemgr/directory_layout.h"
#include "filemgr/mutex_lock.h"
#include "support/ini_file.h"

namespace kez {
namespace {

constexpr char kRecycleMutexName[] = "Global\\XKezLocalWriterRecycleMutex";

// "RSConfig.ini" is written by the recording server; counts beyond these are
// taken as damage rather than read key by key (each read parses the file).
constexpr int kMaxConfiguredGroups = 64;
constexpr int kMaxConfiguredPaths = 256;

bool FileInFolder(const std::string& folder, const char* name) {
  std::vector<FindData> found;
  GetPlatform()->FindFiles(folder + "\\" + name, &found);
  for (const FindData& entry : found) {
    if ((entry.attributes & kAttrDirectory) == 0) return true;
  }
  return false;
}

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

int Clamp(int value, int high) {
  if (value < 0) return 0;
  return value > high ? high : value;
}

}  // namespace

int32_t StorageGroupBit(const std::string& lowerPath) {
  if (lowerPath.empty()) return 0;
  const int offset = static_cast<int>(lowerPath[0]) - 'a';
  return ((offset % 32) + 32) % 32;
}

CNVRRecycleMgr::CNVRRecycleMgr()
    : backupCenter(false),
      localBackup(false),
      groupLock(NewLocalMutex()),
      keepDaysLock(NewLocalMutex()),
      queryCount(0),
      callback(nullptr),
      exeFolderLock(NewLocalMutex()),
      neverRecycleLock(NewLocalMutex()),
      neverRecycleStamp(0),
      running(0),
      thresholdMB(kInitialThresholdMB),
      recycleOption(0) {
  keepDaysList.reserve(kKeepDaysReserve);
  Platform* platform = GetPlatform();

  Status s =
      platform->NewMutex(kRecycleMutexName, false, nullptr, &recycleMutex);
  if (!s.ok()) {
    recycleMutex.reset();
    DebugLog("(Recycle) Create Mutex Fail , value = %d \n", s.sys_error());
  }

  exeFolder = platform->ExeFolder();
  backupCenter = FileInFolder(exeFolder, "KezDCForm.exe");
  localBackup = FileInFolder(exeFolder, "ZQBackupSvr.exe");
  DebugLog("(Recycle) local backup = %d \n", localBackup ? 1 : 0);

  IniFile settings(GetExeFolder() + "\\KezNetWriter.ini");
  queryCount = settings.GetInt("db3_query", "query_count", 0);
  if (queryCount == 0) settings.SetInt("db3_query", "query_count", 0);
}

CNVRRecycleMgr::~CNVRRecycleMgr() {
  StopRecycle();
  // The module's unload ends here: no thread of the library may outlive it
  // (a Thread that is destroyed unjoined is detached and would run on in an
  // unmapped library).
  if (worker != nullptr) worker->Join(kInfinite);
  worker.reset();
  recycleMutex.reset();
  neverRecycleMutex.reset();
  MutexLock lock(neverRecycleLock.get());
  neverRecycleList.clear();
}

void CNVRRecycleMgr::SetCallback(WriterCallback* newCallback) {
  callback.store(newCallback);
}

void CNVRRecycleMgr::SetThresholdMB(int32_t megabytes) {
  thresholdMB.store(megabytes);
}

void CNVRRecycleMgr::SetRecycleOption(int32_t option) {
  recycleOption.store(option);
}

int32_t CNVRRecycleMgr::StartRecycle() {
  int32_t expected = 0;
  if (!running.compare_exchange_strong(expected, 1)) return 1;
  return 0;
}

int32_t CNVRRecycleMgr::StopRecycle() {
  running.store(0);
  return 0;
}

std::string CNVRRecycleMgr::GetExeFolder() {
  MutexLock lock(exeFolderLock.get());
  if (exeFolderCache.empty()) exeFolderCache = GetPlatform()->ExeFolder();
  return exeFolderCache;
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
    loaded.push_back(std::move(group));
  }
  MutexLock lock(groupLock.get());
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
  for (const StorageGroup& known : groups) {
    if (known.driveMask != 0 && known.driveMask == group.driveMask) return 0;
  }
  group.index = static_cast<int32_t>(groups.size());
  groups.push_back(std::move(group));
  return 0;
}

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

std::vector<StorageGroup> CNVRRecycleMgr::GetGroups() {
  MutexLock lock(groupLock.get());
  return groups;
}

std::vector<KDInfo> CNVRRecycleMgr::GetKeepDaysList() {
  MutexLock lock(keepDaysLock.get());
  return keepDaysList;
}

std::vector<NeverRecycleEntry> CNVRRecycleMgr::GetNeverRecycleList() {
  MutexLock lock(neverRecycleLock.get());
  return neverRecycleList;
}

}  // namespace kez
