/*
 * Sets up the recycle manager, holds its settings, and starts and stops its one worker thread. The
 * constructor prepares the locks, the stop event and the flags read from the host's folder, but
 * the thread appears only in StartRecycle. StartRecycle and StopRecycle run under workerLock and
 * signal through running, stopRequested and stopEvent; Pause reads the last two. The list getters
 * hand out copies made under each list's own lock.
 */
#include "recycle/nvr_recycle_mgr.h"

#include <stdexcept>

#include "filemgr/mutex_lock.h"
#include "support/ini_file.h"

namespace kez {
namespace {

constexpr char kRecycleMutexName[] = "Global\\XKezLocalWriterRecycleMutex";

// A folder of that name is passed over, so only a real file counts as the program being there; an
// empty result gives false.
bool FileInFolder(const std::string& folder, const char* name) {
  std::vector<FindData> found;
  GetPlatform()->FindFiles(folder + "\\" + name, &found);
  for (const FindData& entry : found) {
    if ((entry.attributes & kAttrDirectory) == 0) return true;
  }
  return false;
}

std::unique_ptr<Event> NewStopEvent() {
  std::unique_ptr<Event> event = GetPlatform()->NewEvent(true, false);
  if (event == nullptr) throw std::runtime_error("no event for the worker");
  return event;
}

}  // namespace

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
      neverRecycleMutexLock(NewLocalMutex()),
      running(0),
      thresholdMB(kInitialThresholdMB),
      recycleOption(0),
      workerLock(NewLocalMutex()),
      stopEvent(NewStopEvent()),
      verifiedFolderLock(NewLocalMutex()) {
  keepDaysList.reserve(kKeepDaysReserve);
  Platform* platform = GetPlatform();

  Status s =
      platform->NewMutex(kRecycleMutexName, false, nullptr, &recycleMutex);
  // Failure here is not fatal: the pointer stays null, which HasRecycleMutex reports, and
  // construction goes on.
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
  // The module's unload ends here: no thread of the library may outlive it
  // (a Thread that is destroyed unjoined is detached and would run on in an
  // unmapped library).
  StopRecycle();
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
  MutexLock lock(workerLock.get());
  if (running.load() == 1) return 1;
  // The old stop is cleared before the thread exists; otherwise a restarted worker would find
  // Stopping() true and its first Pause would return false at once.
  stopEvent->Reset();
  stopRequested.store(false);
  running.store(1);
  worker = GetPlatform()->StartThread([this] { MonitorDiskSize(); });
  if (worker == nullptr) {
    // Nothing runs; the next recycle-settings command tries again.
    running.store(0);
    DebugLog("(Recycle) start worker fail \n");
  }
  return 0;
}

int32_t CNVRRecycleMgr::StopRecycle() {
  // Held through the Join, so a StartRecycle on another thread waits until the old worker has
  // ended and cannot clear the stop request under it.
  MutexLock lock(workerLock.get());
  if (running.load() == 0 && worker == nullptr) return 0;
  running.store(0);
  // The flag is set before the event, so a worker woken from its wait already finds Stopping()
  // true.
  stopRequested.store(true);
  stopEvent->Set();
  if (worker == nullptr) return 0;
  worker->Join(kInfinite);
  worker.reset();
  return 0;
}

bool CNVRRecycleMgr::Pause(uint32_t ms) {
  if (Stopping()) return false;
  return !stopEvent->Wait(ms);
}

std::string CNVRRecycleMgr::GetExeFolder() {
  MutexLock lock(exeFolderLock.get());
  if (exeFolderCache.empty()) exeFolderCache = GetPlatform()->ExeFolder();
  return exeFolderCache;
}

std::vector<StorageGroup> CNVRRecycleMgr::GetGroups() {
  MutexLock lock(groupLock.get());
  return groups;
}

std::vector<KDInfo> CNVRRecycleMgr::GetKeepDaysList() {
  MutexLock lock(keepDaysLock.get());
  return keepDaysList;
}

// AddNeverRecycle falls back on this copy when the file cannot be scanned; it may lag behind the
// file.
std::vector<NeverRecycleEntry> CNVRRecycleMgr::GetNeverRecycleList() {
  MutexLock lock(neverRecycleLock.get());
  return neverRecycleList;
}

}  // namespace kez
