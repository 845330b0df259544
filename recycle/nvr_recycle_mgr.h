// The process-wide recycle manager.  One CNVRRecycleMgr, owned by the
// module's application object, frees full disks and applies retention:
//
// - Its worker, MonitorDiskSize, starts with the first recycle-settings
//   command and runs in cycles about 10 s apart.  In the first two cycles and
//   in the first cycle after each change of the local date it deletes old
//   timeline files (keep_days.cpp) and, for each storage group, date folders
//   older than the keep-days records.  In every cycle in which it owns the
//   machine-wide mutex "Global\XKezLocalWriterRecycleMutex" (so that one
//   process of the machine recycles at a time) it checks every storage group
//   and deletes the oldest recordings of each group whose paths are all at or
//   below the threshold: through the recording server's database
//   (database_recycle.cpp) or, when the local backup program stands beside
//   the host executable, by whole date folders (date_list.cpp).
// - Storage groups come from "RSConfig.ini" and from the host's storage
//   paths (storage_groups.cpp); keep-days records from the keep-days command;
//   protected channels from "neverRCY.dat", shared by every process of the
//   machine (never_recycle_file.cpp).
//
// Construction starts no thread.  It opens the machine-wide recycle mutex,
// notes whether "KezDCForm.exe" and "ZQBackupSvr.exe" stand beside the host
// executable, and reads "query_count" of section "db3_query" in that folder's
// "KezNetWriter.ini" (writing 0 back when it reads 0).
//
// Deleting.  Nothing outside a group's storage paths is deleted because a
// database row names it, recursive deletes never follow a link, and a file
// that the library has open for writing (in any process) is never deleted:
// the platform refuses it with kSharingViolation.  WRITER_EVENT_FILE_DELETED
// is sent only for files that are gone.
//
// Thread safety: the public operations may be called from any host thread.
// The callback, threshold and running flag are atomic; groups, keep-days
// records and never-recycle entries each have their own lock.  Lock order:
// the machine-wide recycle mutex first; then groupLock (never held while
// another lock is taken), keepDaysLock, or the never-recycle mutex followed
// by neverRecycleLock.  The worker takes no lock of the writer registry or of
// any writer.  Events go to the host on the worker thread; the host's
// callback must not call StopRecycle (it would wait for itself).
#ifndef RECYCLE_NVR_RECYCLE_MGR_H_
#define RECYCLE_NVR_RECYCLE_MGR_H_

#include <atomic>
#include <cstdint>
#include <map>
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

// One date folder of a storage group.
struct DateInfo {
  int64_t date = 0;    // the folder's name as a decimal number, YYYYMMDD
  std::string folder;  // full path of the date folder
};

// One recording that recycling may delete: a database row, or a file found
// in a date folder.
struct RecycleFileInfo {
  // Database rows: file_size / 1024 + 1 (kilobytes).  Scanned files: bytes.
  int64_t sizeUnits = 0;
  // Database rows: seconds since 2001-01-01 00:00:00.  Scanned files:
  // 100-ns units since 1601-01-01 of the start time in the name.
  int64_t time = 0;
  std::string path;
  bool fromBackupDb = false;  // no deleted-file notice for such rows
};

// The WRITER_EVENT_FILE_DELETED record of a deleted file: the key (host
// folder, at most 30 characters, followed by the last two characters of the
// channel folder) and the lower-cased path cut to 259 characters, every
// unused byte zero.  Paths with fewer components give a shorter key.
DeletedFileNotice MakeDeletedFileNotice(const std::string& path);

// `path` with "." and ".." components resolved lexically and repeated
// separators collapsed (both '\' and '/' separate; the result uses '\').
// A ".." never climbs above the first component (the drive or root).
std::string ResolveDots(const std::string& path);

// What the worker leaves on disk for monitoring, since nothing else tells
// when it last ran: after each complete pass over the groups, the process
// that owns the recycle mutex writes into "KezNetWriter.ini" beside the
// host executable, section "recycle_status", the Unix time (seconds, UTC)
// of that pass ("last_pass"), and of it again as "last_recycle" when a group
// was recycled in it and as "last_keepdays" when it applied keep-days.
constexpr char kPassRecordFile[] = "KezNetWriter.ini";
constexpr char kPassRecordSection[] = "recycle_status";
constexpr char kLastPassKey[] = "last_pass";
constexpr char kLastRecycleKey[] = "last_recycle";
constexpr char kLastKeepDaysKey[] = "last_keepdays";

class CNVRRecycleMgr {
 public:
  static constexpr int32_t kInitialThresholdMB = 1024;
  static constexpr size_t kKeepDaysReserve = 300;
  // Pause between cycles, after a failed mutex creation, between busy
  // database attempts, and after each file a throttled delete removes.
  static constexpr uint32_t kCyclePauseMs = 10000;
  static constexpr uint32_t kMutexRetryPauseMs = 2000;
  static constexpr uint32_t kBusyRetryPauseMs = 100;
  static constexpr uint32_t kDeletePauseMs = 10;
  static constexpr int64_t kDefaultRecycleSizeMB = 10240;
  static constexpr int32_t kDefaultLocalLogKeepDays = 90;

  // Throws std::runtime_error when a process-local lock or event cannot be
  // made.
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
  // 1 when the worker runs already; else starts it and returns 0 (also 0
  // when no thread could be made: nothing runs then, and a later call tries
  // again).
  int32_t StartRecycle();
  // Always 0.  Wakes the worker out of any pause and waits without limit
  // until it has ended; a later StartRecycle starts a new one.  Must not be
  // called on the worker thread (from a recycle event).
  int32_t StopRecycle();

  // ---- Storage groups (storage_groups.cpp)
  // Rebuilds the group list from "RSConfig.ini" in the host executable's
  // folder; always 0.
  int32_t LoadStorageGroups();
  // Appends a group of the given paths unless a listed group has the same
  // non-zero drive mask; always 0.
  int32_t AddStorageGroup(const std::vector<std::string>& paths);
  // True when the group has paths and every one of them has at most
  // thresholdMB MB available (a path whose free space cannot be read counts
  // as 0 MB).
  // *freeMB, when given, receives the free MB of each path, as counted.
  bool IsRecycleable(const StorageGroup& group, int64_t thresholdMB,
                     std::vector<int64_t>* freeMB = nullptr);
  // "recycle_check_date" of section "Storage Group<index>" in
  // "RSConfig.ini", 0 when missing.
  int64_t ReadRecycleCheckDate(int32_t index);
  void WriteRecycleCheckDate(int32_t index, const std::string& text);

  // ---- Keep-days (keep_days.cpp)
  // Stores one record: an empty identifier empties the list; otherwise the
  // identifier loses every '-' and '_', and the entry with that identifier
  // is updated (enable flag, days, channel) or the record is appended.
  void SetKeepDays(KDInfo record);
  // "LocalLogKeepDays" of section "Configure" in "rsconfig.ini", 90 when
  // missing.  The worker reads it once when it starts.
  int32_t ReadLocalLogKeepDays();
  // Deletes the ".tl" files below "<exe folder>\timeline" whose creation
  // day is more than `keepDays` days before today (0: none).
  void CleanTimelineFiles(int32_t keepDays);
  // Applies every keep-days record to every path of the group; always 1.
  int32_t DoKeepDays(const StorageGroup& group);
  // Deletes every date folder (a name of eight digits, YYYYMMDD) below root
  // that is more than `days` days old; searches other folders (whatever
  // their length) and leaves eight-digit names that are no date alone.  0 when
  // days is 0 (nothing done), else 1.
  int32_t KeepDaysFolder(const std::string& root, uint32_t days);

  // ---- Never-recycle list (never_recycle_file.cpp)
  // Each operation works on "neverRCY.dat" in the host executable's folder
  // (created when missing) while owning the machine-wide never-recycle
  // mutex, or unguarded when that cannot be made.  Names compare by the 32
  // bytes a record keeps (StoredNeverRecycleName).
  // Replaces the in-memory list by the valid records of the file; a file
  // that cannot be read leaves the list as it was and is read again at the
  // next IsNeverRecycled.
  void LoadNeverRecycleList();
  // Reloads the in-memory list from the file and appends the entry unless
  // the first entry of the same name has the same first channel (a tail left
  // by an unfinished append is cut first); the list does not take the new
  // entry before the next load.  Always 0.
  int32_t AddNeverRecycle(const NeverRecycleEntry& entry);
  // Clears the valid flag of every matching record of the file in place;
  // always 0.
  int32_t RemoveNeverRecycle(const NeverRecycleEntry& entry);
  // Whether the channel folder's recordings are protected: the folder is
  // named "cam%.2d" of a listed entry's first channel + 1, and a folder above
  // it bears the entry's name (its first 32 bytes), both whole names compared
  // case-sensitively.  Reloads the list first when the file's last-write
  // time moved (or was too recent at the last load to be relied on).
  bool IsNeverRecycled(const std::string& channelFolder);

  // ---- Recycling (database_recycle.cpp, date_list.cpp)
  // One pass of the worker over every storage group (keep-days first when
  // `keepDaysCycle`), for a caller that owns the machine-wide recycle mutex
  // or, like an operator's dry run over a recording platform, deletes
  // nothing.  The number of groups that were at the threshold and
  // recycled.
  int32_t RecyclePass(bool keepDaysCycle);
  // The date folders of the group's channel folders (empty ones are deleted
  // on the way, protected channels left out), unsorted.
  std::vector<DateInfo> ListDateInfo(const StorageGroup& group);
  void FindDateList(const std::string& path, std::vector<DateInfo>* dates);
  // Frees the group, oldest dates first, by the database or, with the local
  // backup program, by whole date folders, until a path of the group has
  // more than thresholdMB plus "Recycle_size" MB free or the manager stops.
  // The number of files deleted one by one.
  int32_t RemoveFiles(const std::vector<DateInfo>& dates, size_t start,
                      const StorageGroup& group, int64_t thresholdMB);
  int32_t RemoveFilesByDatabase(const std::vector<DateInfo>& dates,
                                size_t start, const StorageGroup& group,
                                int64_t thresholdMB);
  int32_t RemoveFilesLocalBackup(const std::vector<DateInfo>& dates,
                                 size_t start, const StorageGroup& group,
                                 int64_t thresholdMB);
  // The day's valid recordings below the group's paths from its database
  // file (the backup copy when the main file is missing or cannot be
  // opened), oldest first; with a page size (queryCount), at most that many
  // that started after `afterTime` (seconds since 2001-01-01).  The file is
  // opened read-only; a busy one is tried 11 times, 100 ms apart (a stop
  // cuts that short).  False when the day cannot be judged from the
  // database (no file, unopenable, busy, an error, or a database that knows
  // no host and lists nothing).
  bool GetFileListFromDB3(const DateInfo& entry,
                          std::vector<RecycleFileInfo>* files,
                          const StorageGroup& group, int64_t afterTime);
  // "Recycle_size" of section "setting" in "KezNetWriter.ini", 10240 when
  // missing; read at every call.
  int64_t ReadRecycleSize();
  // The day's database file names (main: "SVR.ini" and "VersionInfo.ini";
  // backup: "RSConfig.ini") when such a file exists, else empty.
  std::string MainDbPath(int year, int month, int day);
  std::string BackupDbPath(int year, int month, int day);
  // The recording files of one date folder with the start times of their
  // names.
  void FindFileList(const std::string& folder,
                    std::vector<RecycleFileInfo>* files);
  // The directory-scan fallback of the local-backup way.
  int32_t FindFileListAndDelete(const std::vector<DateInfo>& dates,
                                size_t start);

  // ---- Shared by the recycling and retention steps (recycle_worker.cpp)
  // Deletes the folder's files and sub-folders (never through a link), each
  // deleted recording announced; true when the folder itself is gone.
  bool DeleteDirectory(const std::string& path);
  // Sends `code` with `data` to the host's callback, if one is set.
  void Notify(int code, intptr_t data = 0);
  void NotifyDeletedFile(const std::string& path);
  // Deletes a recording named by a database row or a listing, announcing it
  // (unless `announce` is false) only when it is gone.  Refuses, with a log
  // line, a path that does not lie inside one of the group's paths after
  // "." and ".." are resolved, that reaches the file through a link, or
  // that is no regular file.  The status of the delete (kFileNotFound when
  // nothing was there, kSharingViolation for a file in use).
  // *freedBytes, when given, receives the disk space the delete gave back.
  Status DeleteRecording(const std::string& path, const StorageGroup& group,
                         bool announce, uint64_t* freedBytes = nullptr);
  // Whether `path` lies below one of the group's paths once "." and ".."
  // are resolved (compared without regard to case).
  static bool InsideGroup(const std::string& path, const StorageGroup& group);
  // Pauses up to ms; false when StopRecycle cut the pause short (the
  // caller then ends its step as soon as it can).
  bool Pause(uint32_t ms);
  // True from StopRecycle until the next StartRecycle: long steps end early
  // and leave the rest to a later pass.  False for a manager that was never
  // started (steps called directly run to their end).
  bool Stopping() const { return stopRequested.load(); }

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
  // Cycles the worker has finished since it started (tests wait on it).
  uint64_t CompletedCycles() const { return completedCycles.load(); }

 private:
  // The worker's body and one cycle of it.
  struct CycleState;
  void MonitorDiskSize();
  void RunCycle(CycleState* state);
  // Writes the "recycle_status" keys of a pass that has just ended.
  void RecordPass(bool keepDays, bool recycled);
  // The named mutex of the never-recycle file, made on first use; null
  // when it cannot be made.
  Mutex* NeverRecycleMutex();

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
  std::unique_ptr<Thread> worker;  // MonitorDiskSize, GUARDED_BY(workerLock)
  std::string exeFolder;
  // Access for the machine-wide mutexes the worker creates.
  CShareRestrictedSD securityDescriptor;
  std::string exeFolderCache;  // GUARDED_BY(exeFolderLock)
  std::unique_ptr<Mutex> exeFolderLock;
  std::unique_ptr<Mutex> neverRecycleLock;
  std::vector<NeverRecycleEntry>
      neverRecycleList;                          // GUARDED_BY(neverRecycleLock)
  int64_t neverRecycleStamp;                     // GUARDED_BY(neverRecycleLock)
  std::unique_ptr<Mutex> neverRecycleMutexLock;  // makes neverRecycleMutex
  std::atomic<int32_t> running;  // 1 while recycling is meant to run
  std::atomic<int32_t> thresholdMB;
  std::atomic<int32_t> recycleOption;
  // Start and stop of the worker are serialised; the stop event cuts every
  // pause of the worker short.
  std::unique_ptr<Mutex> workerLock;
  std::unique_ptr<Event> stopEvent;
  std::atomic<bool> stopRequested{false};
  std::atomic<uint64_t> completedCycles{0};
  // The folders of this pass that DeleteRecording found to be real folders
  // all the way down from their storage path, held open by their
  // lower-cased path: each further file of a date folder then costs a
  // lookup of its name only, and nothing put in a folder's place later
  // leads the delete elsewhere.  Closed at the end of every pass.
  std::unique_ptr<Mutex> verifiedFolderLock;
  std::map<std::string, std::unique_ptr<Folder>>
      verifiedFolders;  // GUARDED_BY(verifiedFolderLock)
  void ForgetVerifiedFolders();
  // Opens `folder` after checking that every folder from the storage path
  // `root` down to it is a real folder.
  Status OpenVerifiedFolder(const std::string& root, const std::string& folder,
                            std::unique_ptr<Folder>* opened);
};

}  // namespace kez

#endif  // RECYCLE_NVR_RECYCLE_MGR_H_
