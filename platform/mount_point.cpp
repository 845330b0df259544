#include "platform/mount_point.h"

#include <sys/stat.h>

namespace kez {

bool IsOwnMountPoint(const std::string& folder) {
  if (folder.empty()) return false;
  struct stat self;
  if (stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) {
    return false;
  }
  // "folder/.." is the parent as the kernel resolves it, which for a mount
  // point is the folder of the file system the mount covers.
  const std::string parentPath =
      folder.back() == '/' ? folder + ".." : folder + "/..";
  struct stat parent;
  if (stat(parentPath.c_str(), &parent) != 0) return false;
  if (self.st_dev != parent.st_dev) return true;
  // Only the root is its own parent.
  return self.st_ino == parent.st_ino;
}

}  // namespace kez
