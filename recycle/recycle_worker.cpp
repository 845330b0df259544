// The worker's cycle and the steps every recycling and retention rule
// shares: the recursive delete, the checked delete of one recording, and the
// events to the host.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filemgr/mutex_lock.h"
#include "filemgr/directory_layout.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"
#include "support/writer_event.h"

namespace kez {
namespace {

// A database row's text may hold a NUL.  The check below would read the
// whole text and the file system only what comes before the NUL, so such a
// path names a different file to each: it is never inside a group.
bool HasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

constexpr char kRecycleMutexName[] = "Global\\XKezLocalWriterRecycleMutex";
constexpr size_t kKeyHostChars = 30;
constexpr size_t kVerifiedFolderLimit = 4096;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// `path` before its last backslash; empty when it has none.
std::string StripLast(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string LastComponent(const std::string& path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

DeletedFileNotice MakeDeletedFileNotice(const std::string& path) {
  DeletedFileNotice notice;
  std::memset(&notice, 0, sizeof notice);
  const std::string lower = ToLowerAscii(path);

  std::string rest = StripLast(StripLast(lower));  // the channel folder
  const std::string channelNumber =
      rest.size() >= 2 ? rest.substr(rest.size() - 2) : rest;
  rest = StripLast(StripLast(rest));  // the host folder
  std::string key = LastComponent(rest).substr(0, kKeyHostChars);
  key += channelNumber;

  std::memcpy(notice.key, key.data(),
              std::min(key.size(), sizeof notice.key - 1));
  std::memcpy(notice.path, lower.data(),
              std::min(lower.size(), sizeof notice.path - 1));
  return notice;
}

std::string ResolveDots(const std::string& path) {
  std::vector<std::string> parts;
  const bool rooted = !path.empty() && IsSeparator(path[0]);
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end == i) break;
    std::string part = path.substr(i, end - i);
    i = end;
    if (part == ".") continue;
    if (part == "..") {
      // The first component is the drive: nothing climbs above it.
      if (parts.size() > (rooted ? 0u : 1u)) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string resolved = rooted ? "\\" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) resolved += '\\';
    resolved += parts[k];
  }
  return resolved;
}

// ---- The worker

struct CNVRRecycleMgr::CycleState {
  bool checked = false;  // lastCheck is set
  KezSystemTime lastCheck{};
  int extraCycles = 1;
  int32_t localLogKeepDays = 0;
};

void CNVRRecycleMgr::MonitorDiskSize() {
  CycleState state;
  state.localLogKeepDays = ReadLocalLogKeepDays();
  while (running.load() == 1) {
    RunCycle(&state);
  }
  DebugLog("(KezNetWriter) MonitorDiskSize out : %x [%d] \n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(recycleMutex.get())),
           static_cast<int>(GetPlatform()->ProcessId()));
}

void CNVRRecycleMgr::RunCycle(CycleState* state) {
  Platform* platform = GetPlatform();

  bool keepDaysCycle = false;
  const KezSystemTime now = platform->LocalTime();
  if (!state->checked) {
    DebugLog("(Keepdays) bShouldCheckKeepDays = true \n");
    state->checked = true;
    state->lastCheck = now;
    keepDaysCycle = true;
  } else if (now.day != state->lastCheck.day) {
    DebugLog("(Keepdays) bShouldCheckKeepDays = true, diff days \n");
    state->lastCheck = now;
    keepDaysCycle = true;
  } else {
    DebugLog("(Keepdays) bShouldCheckKeepDays = false \n");
    if (state->extraCycles > 0) {
      --state->extraCycles;
      keepDaysCycle = true;
      state->lastCheck = now;
      DebugLog("(Keepdays) bShouldCheckKeepDays = true -1 \n");
    }
  }

  if (keepDaysCycle) CleanTimelineFiles(state->localLogKeepDays);
  DebugLog("(Recycle) ========End =====\n");

  std::unique_ptr<Mutex> mutex;
  Status s = platform->NewMutex(kRecycleMutexName, false,
                                securityDescriptor.GetAttributes(), &mutex);
  if (!s.ok()) {
    DebugLog("(Recycle) Create Mutex Fail , value = %d \n", s.sys_error());
    completedCycles.fetch_add(1);
    Pause(kMutexRetryPauseMs);
    return;
  }

  const WaitResult waited = mutex->Lock(0);
  DebugLog("(Recycle) wait_success value = %d \n", static_cast<int>(waited));
  if (waited == WaitResult::kAcquired || waited == WaitResult::kAbandoned) {
    DebugLog("(Recycle) af wait_success \n");
    const int32_t recycled = RecyclePass(keepDaysCycle);
    // A pass cut short by a stop is not a pass that ran.
    if (!Stopping()) RecordPass(keepDaysCycle, recycled > 0);
    DebugLog(
        "(KezNetWriter) MonitorDiskSize out : %x [%d] \n",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(recycleMutex.get())),
        static_cast<int>(platform->ProcessId()));
    mutex->Unlock();
  }
  mutex.reset();

  // A cycle counts as completed once its work is done, before its pause:
  // whoever waits on the count sees the cycle's deletions.
  completedCycles.fetch_add(1);
  Pause(kCyclePauseMs);
  DebugLog("(KezNetWriter) Check Recycle out \n");
}

void CNVRRecycleMgr::RecordPass(bool keepDays, bool recycled) {
  const std::string now = std::to_string(GetPlatform()->UnixTime());
  std::vector<IniFile::Entry> entries = {
      {kPassRecordSection, kLastPassKey, now}};
  if (recycled) entries.push_back({kPassRecordSection, kLastRecycleKey, now});
  if (keepDays) entries.push_back({kPassRecordSection, kLastKeepDaysKey, now});
  IniFile(GetExeFolder() + "\\" + kPassRecordFile).SetValues(entries);
}

int32_t CNVRRecycleMgr::RecyclePass(bool keepDaysCycle) {
  DebugLog("(Recycle) get storage size in \n");
  size_t count;
  {
    MutexLock lock(groupLock.get());
    count = groups.size();
  }
  DebugLog("(Recycle) get storage size out \n");
  DebugLog("(Recycle) storage count = %d \n", static_cast<int>(count));

  int32_t recycled = 0;
  for (size_t i = 0; i < count; ++i) {
    if (Stopping()) return recycled;
    StorageGroup group;
    {
      MutexLock lock(groupLock.get());
      if (i >= groups.size()) continue;
      group = groups[i];
    }

    if (keepDaysCycle) {
      Notify(WRITER_EVENT_KEEPDAYS_BEGIN);
      DoKeepDays(group);
      Notify(WRITER_EVENT_KEEPDAYS_END);
    }

    const int32_t threshold = thresholdMB.load();
    DebugLog("Recycle MB = %d, folder mask = %d\n", threshold, group.driveMask);
    if (!IsRecycleable(group, threshold)) continue;

    std::vector<DateInfo> dates = ListDateInfo(group);
    std::stable_sort(dates.begin(), dates.end(),
                     [](const DateInfo& a, const DateInfo& b) {
                       return a.date < b.date;
                     });
    Notify(WRITER_EVENT_RECYCLE_BEGIN);
    DebugLog("(Recycle) dateInfo size = %d \n", static_cast<int>(dates.size()));
    group.index = static_cast<int32_t>(i);
    RemoveFiles(dates, 0, group, threshold);
    Notify(WRITER_EVENT_RECYCLE_END);
    ++recycled;
  }
  return recycled;
}

int32_t CNVRRecycleMgr::RemoveFiles(const std::vector<DateInfo>& dates,
                                    size_t start, const StorageGroup& group,
                                    int64_t threshold) {
  // Folders are checked afresh in every pass.
  ForgetVerifiedFolders();
  const int32_t deleted =
      localBackup ? RemoveFilesLocalBackup(dates, start, group, threshold)
                  : RemoveFilesByDatabase(dates, start, group, threshold);
  ForgetVerifiedFolders();
  return deleted;
}

void CNVRRecycleMgr::ForgetVerifiedFolders() {
  MutexLock lock(verifiedFolderLock.get());
  verifiedFolders.clear();
}

// ---- Shared steps

namespace {

// A recording's deletion and its notice are one step against the library's
// unload: once the unload has closed the events, the host could not be told
// of a deletion and the recording server would keep the rows of files that
// are gone, so nothing more is deleted (a later run's pass does it).  The
// unload waits for a step that began before.
class AnnouncedDeletion {
 public:
  bool possible() const { return gate_.open(); }

 private:
  CallbackGate gate_;
};

}  // namespace

bool CNVRRecycleMgr::DeleteDirectory(const std::string& path) {
  Platform* platform = GetPlatform();
  std::vector<FindData> entries;
  platform->FindFiles(path + "\\*.*", &entries);

  std::string databaseFile;
  int videoFiles = 0;
  int audioFiles = 0;
  for (const FindData& entry : entries) {
    // A stop leaves the rest for a later pass; nothing is lost by that.
    if (Stopping()) return false;
    const std::string full = path + "\\" + entry.name;
    if ((entry.attributes & kAttrDirectory) != 0) {
      DeleteDirectory(full);
      continue;
    }
    // Links (kAttrReparsePoint, never listed as folders) are removed
    // themselves; what they point to is never touched.
    if (Contains(full, ".db")) databaseFile = full;
    if (Contains(full, ".avi")) ++videoFiles;
    if (Contains(full, ".wav")) ++audioFiles;
    bool removed = false;
    {
      AnnouncedDeletion announced;
      if (!announced.possible()) return false;
      removed = platform->RemoveFile(full).ok();
      if (removed) NotifyDeletedFile(full);
    }
    if (removed) platform->SleepMs(kDeletePauseMs);
  }

  if (videoFiles == 0 && audioFiles == 0 && !databaseFile.empty()) {
    platform->SetAttributes(databaseFile, kAttrNormal);
    platform->RemoveFile(databaseFile);
    platform->SleepMs(kDeletePauseMs);
  }
  return platform->RemoveFolder(path).ok();
}

void CNVRRecycleMgr::Notify(int code, intptr_t data) {
  WriterCallback* target = callback.load();
  if (target == nullptr) return;
  OnEvent(target, 0, code, data);
}

void CNVRRecycleMgr::NotifyDeletedFile(const std::string& path) {
  if (callback.load() == nullptr) return;
  DeletedFileNotice notice = MakeDeletedFileNotice(path);
  Notify(WRITER_EVENT_FILE_DELETED, reinterpret_cast<intptr_t>(&notice));
}

bool CNVRRecycleMgr::InsideGroup(const std::string& path,
                                 const StorageGroup& group) {
  if (HasNul(path)) return false;
  const std::string resolved = ToLowerAscii(ResolveDots(path));
  for (const std::string& root : group.paths) {
    const std::string base = ToLowerAscii(ResolveDots(root));
    if (base.empty() || resolved.size() <= base.size() + 1) continue;
    if (resolved.compare(0, base.size(), base) == 0 &&
        resolved[base.size()] == '\\') {
      return true;
    }
  }
  return false;
}

Status CNVRRecycleMgr::DeleteRecording(const std::string& path,
                                       const StorageGroup& group,
                                       bool announce, uint64_t* freedBytes) {
  if (freedBytes != nullptr) *freedBytes = 0;
  Platform* platform = GetPlatform();
  const std::string resolved = ResolveDots(path);
  const std::string lower = ToLowerAscii(resolved);
  std::string root;
  for (const std::string& candidate : group.paths) {
    const std::string base = ToLowerAscii(ResolveDots(candidate));
    if (!base.empty() && lower.size() > base.size() + 1 &&
        lower.compare(0, base.size(), base) == 0 &&
        lower[base.size()] == '\\' && base.size() > root.size()) {
      root = base;
    }
  }
  if (root.empty() || HasNul(path)) {
    DebugLog("(Recycle) skip file outside the storage paths : %s \n",
             path.c_str());
    return Status::Error(FileError::kAccessDenied, 0, path);
  }

  const size_t cut = resolved.rfind('\\');
  const std::string parentKey = lower.substr(0, cut);
  const std::string name = resolved.substr(cut + 1);

  AnnouncedDeletion announced;
  if (!announced.possible()) {
    return Status::Error(FileError::kSharingViolation, 0, path);
  }
  MutexLock lock(verifiedFolderLock.get());
  Status s;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto known = verifiedFolders.find(parentKey);
    if (known == verifiedFolders.end()) {
      std::unique_ptr<Folder> folder;
      s = OpenVerifiedFolder(root, resolved.substr(0, cut), &folder);
      if (!s.ok()) {
        if (s.cause() == FileError::kAccessDenied) {
          DebugLog("(Recycle) skip file reached through a link : %s \n",
                   path.c_str());
        }
        return s;
      }
      // A pass over a group touches its channels' date folders of a few
      // days; past that many the set starts afresh rather than hold more.
      if (verifiedFolders.size() >= kVerifiedFolderLimit)
        verifiedFolders.clear();
      known = verifiedFolders.emplace(parentKey, std::move(folder)).first;
    }
    s = known->second->RemoveRegularFile(name, freedBytes);
    if (s.cause() != FileError::kFileNotFound) break;
    // Not there: the name may differ in case from the one on disk, or the
    // folder held open may have been replaced since (deleted and made
    // again).  Look again once, through the path.
    const std::string mapped = platform->MapPath(resolved);
    const size_t at = mapped.find_last_of("/\\");
    if (!mapped.empty() && at != std::string::npos &&
        mapped.compare(at + 1, std::string::npos, name) != 0) {
      s = known->second->RemoveRegularFile(mapped.substr(at + 1), freedBytes);
      if (s.cause() != FileError::kFileNotFound) break;
    }
    verifiedFolders.erase(known);
  }
  if (s.cause() == FileError::kAccessDenied) {
    DebugLog("(Recycle) skip file that is no regular file or read-only : %s \n",
             path.c_str());
  }
  if (s.ok() && announce) NotifyDeletedFile(path);
  return s;
}

Status CNVRRecycleMgr::OpenVerifiedFolder(const std::string& root,
                                          const std::string& folder,
                                          std::unique_ptr<Folder>* opened) {
  // Every folder below the storage path must be a real folder: a link
  // would lead the delete elsewhere.  The storage path itself is the
  // host's choice and may be one.
  Platform* platform = GetPlatform();
  const std::string mappedRoot = platform->MapPath(root);
  const std::string mapped = platform->MapPath(folder);
  if (mappedRoot.empty() || mapped.empty()) {
    return Status::Error(FileError::kBadPath, 0, folder);
  }
  if (mapped.compare(0, mappedRoot.size(), mappedRoot) != 0) {
    return Status::Error(FileError::kAccessDenied, 0, folder);
  }
  if (mapped.size() > mappedRoot.size()) {
    const char separator = mapped[mappedRoot.size()];
    if (separator != '/' && separator != '\\') {
      return Status::Error(FileError::kAccessDenied, 0, folder);
    }
    for (size_t at = mapped.find(separator, mappedRoot.size() + 1);;
         at = mapped.find(separator, at + 1)) {
      const std::string step = mapped.substr(0, at);
      FindData info;
      Status s = platform->GetFileInfo(step, &info);
      if (!s.ok()) return s;
      if ((info.attributes & kAttrReparsePoint) != 0 ||
          (info.attributes & kAttrDirectory) == 0) {
        return Status::Error(FileError::kAccessDenied, 0, folder);
      }
      if (at == std::string::npos) break;
    }
  }
  return platform->OpenFolder(mapped, opened);
}

}  // namespace kez
