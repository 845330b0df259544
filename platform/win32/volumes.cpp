// Volumes: the machine's own drive letters, their types and free space.
#include <cctype>
#include <cstdint>
#include <string>

#include "platform/mount_point.h"
#include "platform/recent_free_space.h"
#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {

uint32_t Win32Platform::LogicalDrives() {
  return static_cast<uint32_t>(GetLogicalDrives());
}

int Win32Platform::DriveType(const std::string& root) {
  if (root.empty()) return kDriveNoRootDir;
  std::wstring wide = Widen(root);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // "c", "c:" and "c:\" all name the root of drive c.
  if (wide.size() == 1) wide += L':';
  if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
  if (wide.back() != L'\\') wide += L'\\';
  return static_cast<int>(GetDriveTypeW(wide.c_str()));
}

namespace {

// What the last free-space query of each drive's root found.  Only of the
// root: a folder below it may be the mount point of another volume.
RecentFreeSpaceFigure recentFigures[26];

// The drive index (0 for a) of a root ("c", "c:", "c:\"); -1 for any other
// path.
int RootIndex(const std::string& path) {
  if (path.empty() || path.size() > 3) return -1;
  const char letter =
      static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])));
  if (letter < 'a' || letter > 'z') return -1;
  if (path.size() >= 2 && path[1] != ':') return -1;
  if (path.size() == 3 && path[2] != '\\' && path[2] != '/') return -1;
  return letter - 'a';
}

}  // namespace

bool Win32Platform::DiskFreeSpace(const std::string& path,
                                  uint64_t* availableToCaller, uint64_t* total,
                                  uint64_t* totalFree) {
  const bool found = QueryFreeSpace(path, availableToCaller, total, totalFree);
  const int root = RootIndex(path);
  if (root >= 0) recentFigures[root].Record(MonotonicMs(), found, *totalFree);
  return found;
}

bool Win32Platform::RecentFreeSpace(const std::string& path, uint64_t maxAgeMs,
                                    uint64_t* totalFree) {
  const int root = RootIndex(path);
  return root >= 0 &&
         recentFigures[root].Get(MonotonicMs(), maxAgeMs, totalFree);
}

void Win32Platform::RefreshFreeSpace(const std::string& path,
                                     uint64_t olderThanMs) {
  const int root = RootIndex(path);
  if (root < 0 || !recentFigures[root].AskedBefore(MonotonicMs(), olderThanMs))
    return;
  uint64_t available = 0, total = 0, totalFree = 0;
  DiskFreeSpace(path, &available, &total, &totalFree);
}

bool Win32Platform::QueryFreeSpace(const std::string& path,
                                   uint64_t* availableToCaller, uint64_t* total,
                                   uint64_t* totalFree) {
  *availableToCaller = *total = *totalFree = 0;
  if (path.empty()) return false;
  std::wstring folder = WidePath(path.size() == 1 ? path + ":\\" : path);
  // Any path on a volume has its figures, also a folder yet to be created:
  // the nearest folder that exists answers.
  for (int depth = 0; depth < 256 && !folder.empty(); ++depth) {
    std::wstring query = folder;
    if (query.back() != L'\\') query += L'\\';
    ULARGE_INTEGER available, all, free;
    if (GetDiskFreeSpaceExW(query.c_str(), &available, &all, &free)) {
      *availableToCaller = available.QuadPart;
      *total = all.QuadPart;
      *totalFree = free.QuadPart;
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND &&
        error != ERROR_DIRECTORY && error != ERROR_INVALID_NAME) {
      return false;
    }
    std::wstring parent = WideParentOf(folder);
    if (parent == folder || parent == L".") return false;
    folder = parent;
  }
  return false;
}

}  // namespace win32

// Drive letters are the machine's own: none waits for a mount setting.
bool DriveAwaitsMount(char, std::string*) { return false; }

}  // namespace kez
