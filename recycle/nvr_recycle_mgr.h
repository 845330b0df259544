// The process-wide recycle manager.  One CNVRRecycleMgr, owned by the
// module's application object, remembers what recycling and retention need:
// the host's callback object for recycle events, the recycle threshold in
// megabytes (1024 until a recycle-settings command sets another), the
// storage groups whose free space is watched, the keep-days records and the
// never-recycle entries.
//
// What it does with them (the MonitorDiskSize worker, "neverRCY.dat",
// deleting old recordings and applying keep-days) is not built yet:
// StartRecycle only records that recycling was asked for.  The fields and
// locks are already those the worker will use.
//
// Construction starts no thread.  It opens the machine-wide mutex
// "Global\XKezLocalWriterRecycleMutex", notes whether "KezDCForm.exe" and
// "ZQBackupSvr.exe" stand beside the host executable, and reads "query_count"
// of section "db3_query" in that folder's "KezNetWriter.ini" (writing 0 back
// when it reads 0).
//
// Thread safety: every operation may be called from any host thread.  The
// callback, threshold and running flag are atomic; groups, keep-days records
// and never-recycle entries each have their own lock.  Lock order: the
// machine-wide recycle mutex first; then groupLock (never held while another
// lock is taken), keepDaysLock, or the never-recycle mutex followed by
// neverRecycleLock.
#ifndef RECYCLE_NVR_RECYCLE_MGR_H_
#define RECYCLE_NVR_RECYCLE_MGR_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/platform.h"
#include "recycle/never_recycle_entry.h"
#include "support/share_restricted_sd.h"

namespace kez {

// A set of storage paths that are recycled together.
struct StorageGroup {
  // Bit ((first character of the lower-cased path) - 'a') mod 32 per path:
  // a..z give bits 0..25, a path starting with a backslash bit 27.  0 only
  // for a group without paths.
  int32_t driveMask = 0;
  std::vector<std::string> paths;  // lower-cased, in the order read
  int32_t index = 0;  // position in the group list ("Storage Group%d")
};

// The drive-mask bit of one (lower-cased, non-empty) path.
int32_t StorageGroupBit(const std::string& lowerPath);

class CNVRRecycleMgr {
 public:
  static constexpr int32_t kInitialThresholdMB = 1024;
  static constexpr size_t kKeepDaysReserve = 300;

  // Throws std::runtime_error when a process-local lock cannot be made.
  CNVRRecycleMgr();
  // Stops recycling, joins the worker without limit (the module's unload
  // relies on it: no library thread may outlive the object) and releases
  // the mutexes and entries.
  ~CNVRRecycleMgr();
  CNVRRecycleMgr(const CNVRRecycleMgr&) = delete;
  CNVRRecycleMgr& operator=(const CNVRRecycleMgr&) = delete;

  // ---- Settings of the recycle-settings command
  void SetCallback(WriterCallback* callback);  // null: no notifications
  void SetThresholdMB(int32_t megabytes);
  void SetRecycleOption(int32_t option);  // kept, not used
  // 1 when recycling already runs; else marks it running and returns 0.
  int32_t StartRecycle();
  // Always 0; marks recycling stopped.
  int32_t StopRecycle();

  // ---- Storage groups
  // Rebuilds the group list from "RSConfig.ini" in the host executable's
  // folder; always 0.
  int32_t LoadStorageGroups();
  // Appends a group of the given paths unless a listed group has the same
  // non-zero drive mask; always 0.
  int32_t AddStorageGroup(const std::vector<std::string>& paths);

  // ---- Keep-days
  // Stores one record: an empty identifier empties the list; otherwise the
  // identifier loses every '-' and '_', and the entry with that identifier
  // is updated (enable flag, days, channel) or the record is appended.
  void SetKeepDays(KDInfo record);

  // ---- Never-recycle entries (in memory for now)
  // Appends the entry unless the first entry of the same name has the same
  // first channel; always 0.
  int32_t AddNeverRecycle(const NeverRecycleEntry& entry);
  // Removes the first entry with the same name and first channel; always 0.
  int32_t RemoveNeverRecycle(const NeverRecycleEntry& entry);

  // The host executable's folder without a trailing separator, computed at
  // the first call.
  std::string GetExeFolder();

  // ---- Read access
  WriterCallback* GetCallback() const { return callback.load(); }
  int32_t GetThresholdMB() const { return thresholdMB.load(); }
  int32_t GetRecycleOption() const { return recycleOption.load(); }
  bool IsRunning() const { return running.load() != 0; }
  bool IsBackupCenter() const { return backupCenter; }
  bool IsLocalBackup() const { return localBackup; }
  int32_t GetQueryCount() const { return queryCount; }
  bool HasRecycleMutex() const { return recycleMutex != nullptr; }
  std::vector<StorageGroup> GetGroups();
  std::vector<KDInfo> GetKeepDaysList();
  std::vector<NeverRecycleEntry> GetNeverRecycleList();

 private:
  // Fields in the order of the data model.
  bool backupCenter;  // "KezDCForm.exe" beside the host
  bool localBackup;   // "ZQBackupSvr.exe" beside the host
  std::unique_ptr<Mutex> neverRecycleMutex;  // machine-wide, on first use
  std::unique_ptr<Mutex> recycleMutex;       // machine-wide recycle pass
  std::unique_ptr<Mutex> groupLock;
  std::vector<StorageGroup> groups;  // GUARDED_BY(groupLock)
  std::unique_ptr<Mutex> keepDaysLock;
  std::vector<KDInfo> keepDaysList;  // GUARDED_BY(keepDaysLock)
  int32_t queryCount;                // database query page size, 0 all
  std::atomic<WriterCallback*> callback;
  std::unique_ptr<Thread> worker;  // MonitorDiskSize, when it runs
  std::string exeFolder;
  // Access for the machine-wide mutexes the worker creates.
  CShareRestrictedSD securityDescriptor;
  std::string exeFolderCache;  // GUARDED_BY(exeFolderLock)
  std::unique_ptr<Mutex> exeFolderLock;
  std::unique_ptr<Mutex> neverRecycleLock;
  std::vector<NeverRecycleEntry>
      neverRecycleList;          // GUARDED_BY(neverRecycleLock)
  int64_t neverRecycleStamp;     // last-write time of "neverRCY.dat"
  std::atomic<int32_t> running;  // 1 while recycling is meant to run
  std::atomic<int32_t> thresholdMB;
  std::atomic<int32_t> recycleOption;
};

}  // namespace kez

#endif  // RECYCLE_NVR_RECYCLE_MGR_H_
