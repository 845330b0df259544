// Choosing the storage folder of an open: FreeMegabytes,
// SelectStorageFolder (recording-server mode) and CheckBackupFolders
// (backup mode).
#include <string>
#include <vector>

#include "filemgr/byte_fields.h"
#include "filemgr/file_mgr.h"
#include "filemgr/mutex_lock.h"
#include "support/writer_event.h"

namespace kez {
namespace {

constexpr int64_t kBytesPerMB = 1048576;
// Recording-server thresholds, in MB.
constexpr int64_t kReportFullBelowMB = 2048;
constexpr int64_t kAcceptAboveMB = 10240;
constexpr int64_t kAcceptAboveLowMB = 1024;
// Every this many failures a folder is skipped once and reported.
constexpr int32_t kFailureReportEvery = 50;

// Counts folders, not distinct volumes: two folders on one present drive count as two, so the
// result compares directly with the folder count.
int PresentVolumes(const std::vector<std::string>& folders) {
  int present = 0;
  for (const std::string& folder : folders) {
    if (GetPlatform()->DriveType(VolumeRoot(folder)) > kDriveNoRootDir) {
      ++present;
    }
  }
  return present;
}

}  // namespace

// Rounds down to whole megabytes. A failed query gives 0, which callers cannot tell from a full
// disk, so an unreachable folder loses every comparison.
int64_t CKezFileMgr::FreeMegabytes(const std::string& path) {
  uint64_t available = 0, total = 0, totalFree = 0;
  if (!GetPlatform()->DiskFreeSpace(path, &available, &total, &totalFree)) {
    return 0;
  }
  return static_cast<int64_t>(totalFree / kBytesPerMB);
}

bool CKezFileMgr::SelectStorageFolder(int32_t host, std::string* folder) {
  const std::vector<std::string> folders = GetStorageFolders();
  const int32_t n = static_cast<int32_t>(folders.size());
  if (n == 0) {
    ReportOpenFailure(host);
    return false;
  }
  bufferFullCount.store(0);

  const int32_t start = currentFolder.load();
  for (int32_t t = 0; t < n; ++t) {
    // The double modulo keeps the index in 0..n-1 even when the folder list shrank or start is
    // negative: start 5 with n 3 visits 2, 0, 1.
    const int32_t i = ((start + t) % n + n) % n;
    const std::string& path = folders[i];
    const int32_t failures = GetFolderFailure(i);
    // At 50 failures the folder is skipped and the count moves to 51, so the next open tries it
    // again until 100. Without that extra failure it would stay skipped.
    if (failures != 0 && failures % kFailureReportEvery == 0) {
      AddFolderFailure(i, 1);
      diskFullReported.store(1);
      NotifyError(WRITER_ERR_UNEXPECTED, path.c_str());
      continue;
    }
    if (path.empty()) continue;
    const int64_t free = FreeMegabytes(path);
    DebugLog("(KezLocalWriter) Check : disk size = %lld , Folder = %s \n",
             static_cast<long long>(free), path.c_str());
    // Reporting does not reject the folder: with 1500 MB free and minFreeMB 0 it is reported full,
    // then still accepted below.
    if (free < kReportFullBelowMB) {
      DebugLog(
          "(KezLocalWriter) Disk Full error  1  : disk size =%lld , Folder = "
          "%s \n",
          static_cast<long long>(free), path.c_str());
      NotifyError(WRITER_ERR_DISK_FULL, path.c_str());
      diskFullReported.store(0);
    }
    // Only whether minFreeMB is zero matters here, not its amount. A folder skipped above for its
    // failures also lowers the limit for those after it.
    const int64_t threshold =
        (minFreeMB.load() == 0 || diskFullReported.load() != 0)
            ? kAcceptAboveLowMB
            : kAcceptAboveMB;
    if (free > threshold) {
      currentFolder.store(i);
      *folder = path;
      return true;
    }
  }

  // No folder passed its threshold: the one with the most room, if any.
  int64_t best = 0;
  int64_t lastFree = 0;
  int32_t chosen = -1;
  // With 700 and 900 MB free the second is taken. A tie keeps the earlier folder, and
  // currentFolder stays unchanged, so the next open starts its search from the same place.
  for (int32_t i = 0; i < n; ++i) {
    lastFree = FreeMegabytes(VolumeRoot(folders[i]));
    if (lastFree > best) {
      best = lastFree;
      chosen = i;
    }
  }
  if (chosen >= 0) {
    *folder = folders[chosen];
    return true;
  }

  const int present = PresentVolumes(folders);
  for (const std::string& path : folders) {
    // One absent volume changes the code for every folder in the list, including those still
    // present.
    const int code = present < n ? WRITER_ERR_UNEXPECTED : WRITER_ERR_DISK_FULL;
    if (code == WRITER_ERR_DISK_FULL) {
      DebugLog("(KezLocalWriter) Disk Full error 2 , %s\n", path.c_str());
    }
    if (code == WRITER_ERR_DISK_FULL && lastFree >= kReportFullBelowMB) {
      continue;
    }
    NotifyError(code, path.c_str());
  }
  ReportOpenFailure(host);
  AddFolderFailure(currentFolder.load(), 1);
  return false;
}

// Stops at the first folder with room and leaves its index in backupFolder, where AddHeader picks
// it up after a result of 1.
int32_t CKezFileMgr::CheckBackupFolders() {
  const std::vector<std::string> folders = GetStorageFolders();
  const int32_t n = static_cast<int32_t>(folders.size());
  if (n < 1) return 0;
  for (int32_t i = 0; i < n; ++i) {
    backupFolder.store(i);
    if (FreeMegabytes(VolumeRoot(folders[i])) > minFreeMB.load()) return 1;
  }
  const int present = PresentVolumes(folders);
  for (const std::string& path : folders) {
    const int code = present < n ? WRITER_ERR_UNEXPECTED : WRITER_ERR_DISK_FULL;
    const std::string shown = path.substr(0, 259);
    DebugLog("(KezRSW_test) Disk Full error , %s\n", shown.c_str());
    // Held across both the null test and the send, so a change made under this lock cannot fall
    // between them.
    MutexLock lock(callbackLock.get());
    if (callback != nullptr) {
      DebugLog("(Writer) EventCallback = %d\n", callbackContext.load());
      SendError(callback, callbackContext.load(), code, path.c_str());
    }
  }
  return 0;
}

}  // namespace kez
