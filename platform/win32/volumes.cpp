// Volumes: the machine's own drive letters, their types and free space.
#include <cstdint>
#include <string>

#include "platform/mount_point.h"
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

bool Win32Platform::DiskFreeSpace(const std::string& path,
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
