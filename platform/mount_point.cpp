#include "platform/mount_point.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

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

bool IsMountedRecently(const std::string& folder) {
  using Clock = std::chrono::steady_clock;
  struct Seen {
    bool mounted;
    Clock::time_point when;
  };
  // One entry per drive folder that requires its mount: a handful at most.
  static std::mutex mutex;
  static std::map<std::string, Seen>* seen = new std::map<std::string, Seen>;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = seen->find(folder);
    if (it != seen->end() &&
        now - it->second.when < std::chrono::milliseconds(kMountCheckMs)) {
      return it->second.mounted;
    }
  }
  const bool mounted = IsOwnMountPoint(folder);
  std::lock_guard<std::mutex> lock(mutex);
  (*seen)[folder] = Seen{mounted, now};
  return mounted;
}

}  // namespace kez
