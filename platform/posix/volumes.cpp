// Volumes: the logical drives, their types and free space, from the drives
// of KEZ_DRIVES (a simulated capacity counts the files below the folder).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/ascii_util.h"
#include "platform/mount_point.h"
#include "platform/posix/posix_platform.h"

namespace kez {
namespace posix {
namespace {

// Apparent size of every regular file below `folder`, links not followed.
uint64_t ApparentSizeBelow(const std::string& folder, int depth = 0) {
  if (depth > 64) return 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  int dirFd = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0)
      continue;
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      total += ApparentSizeBelow(JoinPath(folder, entry->d_name), depth + 1);
    }
  }
  closedir(dir);
  return total;
}

void VolumeFigures(const struct statvfs& vfs, uint64_t* availableToCaller,
                   uint64_t* total, uint64_t* totalFree) {
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  *availableToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
  *total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  *totalFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
}

}  // namespace

bool HasVolume(const Drive& d, struct statvfs* figures) {
  if (!d.configured || d.folder.empty()) return false;
  // The free-space query runs several times a second for every drive being
  // recorded to, and on a host's thread near the free-space line: a path
  // through the folder's "." resolves only when the folder is a directory,
  // so one statvfs both answers whether it is one and gives the figures.
  const bool folder =
      figures != nullptr
          ? statvfs(JoinPath(d.folder, ".").c_str(), figures) == 0
          : IsDirectory(d.folder);
  return folder && (!d.mountRequired || IsMountedRecently(d.folder));
}

int DriveIndexOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    return LowerAscii(path[0]) - 'a';
  }
  if (path.size() == 1 && std::isalpha(static_cast<unsigned char>(path[0])))
    return LowerAscii(path[0]) - 'a';
  return -1;
}

uint32_t PosixPlatform::LogicalDrives() {
  auto drives = ConfiguredDrives();
  uint32_t bits = 0;
  for (int i = 0; i < 26; ++i) {
    if (HasVolume(drives->drives[i])) bits |= 1u << i;
  }
  return bits;
}

int PosixPlatform::DriveType(const std::string& root) {
  int index = DriveIndexOf(root);
  if (index < 0) return kDriveNoRootDir;
  auto drives = ConfiguredDrives();
  const Drive& d = drives->drives[index];
  if (!HasVolume(d)) return kDriveNoRootDir;
  return d.type;
}

bool PosixPlatform::DiskFreeSpace(const std::string& path,
                                  uint64_t* availableToCaller, uint64_t* total,
                                  uint64_t* totalFree) {
  *availableToCaller = *total = *totalFree = 0;
  std::string folder;
  int index = DriveIndexOf(path);
  if (index >= 0 && path.size() >= 2) {
    auto drives = ConfiguredDrives();
    const Drive& d = drives->drives[index];
    if (d.simulated) {
      if (!HasVolume(d)) return false;
      const uint64_t capacity = d.capacityMb << 20;
      const uint64_t used = ApparentSizeBelow(d.folder);
      *total = capacity;
      *availableToCaller = *totalFree = used >= capacity ? 0 : capacity - used;
      return true;
    }
    // Any path on the drive has the figures of the drive's volume, also a
    // folder that is yet to be created.
    struct statvfs vfs;
    const bool found = HasVolume(d, &vfs);
    if (found) VolumeFigures(vfs, availableToCaller, total, totalFree);
    drives->recent[index].Record(MonotonicMs(), found, *totalFree);
    return found;
  } else {
    folder = MapPath(path);
    while (!folder.empty() && !IsDirectory(folder) && folder != "/")
      folder = ParentOf(folder);
    if (folder.empty()) return false;
  }
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return false;
  VolumeFigures(vfs, availableToCaller, total, totalFree);
  return true;
}

bool PosixPlatform::RecentFreeSpace(const std::string& path, uint64_t maxAgeMs,
                                    uint64_t* totalFree) {
  const int index = DriveIndexOf(path);
  if (index < 0 || path.size() < 2) return false;
  return ConfiguredDrives()->recent[index].Get(MonotonicMs(), maxAgeMs,
                                               totalFree);
}

void PosixPlatform::RefreshFreeSpace(const std::string& path,
                                     uint64_t olderThanMs) {
  const int index = DriveIndexOf(path);
  if (index < 0 || path.size() < 2) return;
  {
    auto drives = ConfiguredDrives();
    const Drive& d = drives->drives[index];
    // A simulated volume counts its files at every query.
    if (!d.configured || d.simulated ||
        !drives->recent[index].AskedBefore(MonotonicMs(), olderThanMs)) {
      return;
    }
  }
  uint64_t available = 0, total = 0, totalFree = 0;
  DiskFreeSpace(path, &available, &total, &totalFree);
}

}  // namespace posix

bool DriveAwaitsMount(char letter, std::string* folder) {
  const int index = posix::DriveIndexOf(std::string(1, letter));
  if (index < 0) return false;
  auto drives = posix::ConfiguredDrives();
  const posix::Drive& d = drives->drives[index];
  if (!d.configured || !d.mountRequired || posix::HasVolume(d)) return false;
  *folder = d.folder;
  return true;
}

}  // namespace kez
