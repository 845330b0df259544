// A platform that lets the library's own recycle and retention code run
// without changing anything: every removal, rename, attribute change and
// write is recorded instead of made, and afterwards the platform answers as
// if it had been made (a removed file is no longer listed or found, and the
// volume it was on shows the freed space).  Reads go to the real platform.
//
// Thread safety: every operation may be called from any thread.
#ifndef TOOLS_KEZCTL_DRY_RUN_PLATFORM_H_
#define TOOLS_KEZCTL_DRY_RUN_PLATFORM_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kez::ctl {

// One removal that the code asked for.
struct RecordedRemoval {
  std::string path;   // the Linux path that was named
  bool folder = false;
  uint64_t bytes = 0;  // apparent size of a file, 0 for a folder
};

class DryRunPlatform : public PlatformWrapper {
 public:
  explicit DryRunPlatform(Platform* target) : PlatformWrapper(target) {}

  // The removals so far, in the order they were asked for.
  std::vector<RecordedRemoval> Removals();
  // Bytes "freed" so far on the volume of `path`.
  uint64_t FreedOn(const std::string& path);

  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;
  Status CreateFolder(const std::string& path) override;
  Status RemoveFolder(const std::string& path) override;
  Status RemoveFile(const std::string& path) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override;
  bool FileExists(const std::string& path) override;
  Status GetFileInfo(const std::string& path, FindData* info) override;
  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override;
  Status SetAttributes(const std::string& path, uint32_t attributes) override;
  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override;
  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override;
  // The library pauses between deletions to spare the disk (sleeps, and
  // timed waits on its stop event); nothing is deleted here, so a plan does
  // not wait.  Waits without limit still wait.
  void SleepMs(uint32_t) override {}
  std::unique_ptr<Event> NewEvent(bool manualReset, bool initiallySet) override;

  // The key of the volume a Linux path lies on: its configured drive (a
  // simulated one has a capacity of its own), else its file system.
  std::string VolumeKey(const std::string& mapped);

  // The real free space (available to the caller) and size of the volume
  // that VolumeKey names for the Linux path; false when it has none.
  bool RealVolumeSpace(const std::string& mapped, uint64_t* available,
                       uint64_t* total);

  // Records the removal of the regular file `mapped` (a Linux path).
  Status RemoveMapped(const std::string& mapped, uint64_t* freedBytes);

 private:
  // Whether the Linux path, or a folder above it, counts as removed.
  bool GoneLocked(const std::string& mapped) const;

  std::mutex lock_;
  std::vector<RecordedRemoval> removals_;
  std::set<std::string> gone_;
  std::map<std::string, uint64_t> freed_;
};

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_DRY_RUN_PLATFORM_H_
