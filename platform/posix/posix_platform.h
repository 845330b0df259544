// What the files of the Linux backend share: the backend class, whose
// operations each file implements for its concern (paths.cpp, files.cpp,
// folders.cpp, volumes.cpp, sync.cpp, time.cpp, settings.cpp,
// platform.cpp), the drive settings, and the path and file-facts helpers.
// Internal to the backend; nothing outside platform/posix includes it.
//
// Large files: every file of the backend is built with 64-bit file offsets
// (the build defines _FILE_OFFSET_BITS=64 for them), so that the 32-bit
// library handles files past 2 GiB.
#ifndef PLATFORM_POSIX_POSIX_PLATFORM_H_
#define PLATFORM_POSIX_POSIX_PLATFORM_H_

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/recent_free_space.h"

namespace kez {
namespace posix {

constexpr char kLogTag[] = "(KezPlatform)";

// ---- Paths (paths.cpp)
bool IsSeparator(char c);
std::string JoinPath(const std::string& base, const std::string& name);
std::string ParentOf(const std::string& path);
std::string LastComponent(const std::string& path);
bool IsDirectory(const std::string& path);
// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path, mode_t mode);

// ---- File facts (folders.cpp)
// lstat-like facts of `name` in the folder `dirFd` (AT_FDCWD: a path), with
// the birth time where the file system keeps one; false with *err set when
// the entry cannot be examined.
bool StatEntry(int dirFd, const char* name, FindData* out, int* err);

// ---- Drives (settings.cpp parses them, volumes.cpp measures them)
struct Drive {
  bool configured = false;
  std::string folder;
  int type = kDriveFixed;
  bool simulated = false;
  uint64_t capacityMb = 0;
  bool mountRequired = false;  // a volume only while mounted there
  char letter = 0;             // lower case
};

struct DriveMap {
  Drive drives[26];
  // What the last free-space query of each real drive found: kept with the
  // map, so that settings read again start without any.
  mutable RecentFreeSpaceFigure recent[26];
};

// KEZ_WRITE_BEHIND: how files opened for writing reach the device
// (files.cpp).  kOn: what each flush cycle wrote is handed to the device at
// once, waited for once it is a second old and then dropped from the page
// cache, and once a second a file of each file system is synced so that its
// journal commits the new sizes; a finished file is synced before it is
// registered.  kKeepCached: the same, but the pages stay cached (a host that
// plays recent video back).  kOff: the kernel alone decides when data
// reaches the device, and nothing is synced.
enum class WriteBehindMode { kOn, kKeepCached, kOff };

// The settings of KEZ_DRIVES, KEZ_LOCK_DIR, KEZ_DEBUG_OUTPUT and
// KEZ_WRITE_BEHIND, read at first use and again at ReloadPlatformSettings.
std::shared_ptr<const DriveMap> ConfiguredDrives();
std::string ConfiguredLockDir();
WriteBehindMode ConfiguredWriteBehind();
void WriteDebugOutput(const std::string& message);
void ReloadSettings();

// The drive index (0 for a) of "x:..." or "x"; -1 for any other path.
int DriveIndexOf(const std::string& path);

// A configured drive whose folder exists and, for "mount=required", is the
// root of its own file system (as seen at most kMountCheckMs ago).  With
// `figures`, also the statvfs of the folder's volume, from the same call.
// Asked by the drive's own thread: false also when that thread has been
// waiting for the drive's answer for kDriveAnswerMs, and at once while it
// still waits (volumes.cpp).
bool HasVolume(const Drive& d, struct statvfs* figures = nullptr);
constexpr int kDriveAnswerMs = 1000;

// ---- The backend
class PosixPlatform final : public Platform {
 public:
  // paths.cpp
  std::string MapPath(const std::string& path) override;

  // files.cpp
  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;
  Status RemoveFile(const std::string& path) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  bool FileExists(const std::string& path) override;
  Status GetFileInfo(const std::string& path, FindData* info) override;
  Status SetAttributes(const std::string& path, uint32_t attributes) override;
  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override;

  // folders.cpp
  Status CreateFolder(const std::string& path) override;
  Status RemoveFolder(const std::string& path) override;
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override;
  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override;

  // volumes.cpp
  uint32_t LogicalDrives() override;
  int DriveType(const std::string& root) override;
  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override;
  bool RecentFreeSpace(const std::string& path, uint64_t maxAgeMs,
                       uint64_t* totalFree) override;
  void RefreshFreeSpace(const std::string& path, uint64_t olderThanMs) override;

  // sync.cpp
  Status NewMutex(const char* name, bool initiallyOwned,
                  const MutexSecurity* security,
                  std::unique_ptr<Mutex>* mutex) override;
  std::unique_ptr<Event> NewEvent(bool manualReset, bool initiallySet) override;
  std::unique_ptr<Thread> StartThread(std::function<void()> body) override;

  // time.cpp
  KezSystemTime LocalTime() override;
  int64_t UnixTime() override;
  uint64_t MonotonicMs() override;
  void SleepMs(uint32_t ms) override;

  // platform.cpp
  std::string ExeFolder() override;
  std::string LibraryPath() override;
  uint32_t ProcessId() override;
  void* AllocZeroed(size_t bytes) override;
  void Free(void* block) override;

  // settings.cpp
  void DebugOutput(const std::string& message) override;

 private:
  // paths.cpp
  Status Map(const std::string& path, std::string* mapped);
  static Status PathError(int err, const std::string& mapped,
                          const std::string& path);

  // files.cpp
  Status UpdateLocked(int fd, const struct stat& held,
                      const std::string& mapped, const std::string& path,
                      const std::function<bool(std::string* contents)>& update);
};

}  // namespace posix
}  // namespace kez

#endif  // PLATFORM_POSIX_POSIX_PLATFORM_H_
