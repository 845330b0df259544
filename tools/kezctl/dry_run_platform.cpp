/*
 * Wraps a target platform so that code which removes recordings can run without changing the disk.
 * A removal is checked against the real file system and then only noted, under one lock, as a path
 * that counts as gone, an entry in the list of removals and bytes freed on a volume. Lookups,
 * listings and free-space queries combine these notes with the target's answers, so a caller sees
 * the effect of its own earlier removals. Other changes are refused as on a read-only file system,
 * or accepted and dropped. Notes are kept by mapped path, so a path goes through MapPath before it
 * is compared.
 */
#include "tools/kezctl/dry_run_platform.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include "tools/kezctl/in_use.h"

namespace kez::ctl {
namespace {

// The folder part of a pattern or path (before its last separator).
std::string FolderOf(const std::string& path) {
  // Takes either separator: D:\rec\*.avi gives D:\rec, and a name without a separator gives an
  // empty string.
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Adds no second slash after a folder that ends in one. Paths in gone_ are compared as text, so
// "//a" and "/a" would count as different files.
std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// A file opened for writing while nothing may be written: reads work,
// changes are refused.
class ReadOnlyFile : public FileWrapper {
 public:
  explicit ReadOnlyFile(std::unique_ptr<File> file)
      : FileWrapper(std::move(file)) {}
  Status Write(const void*, size_t) override { return Refused(); }
  Status SetLength(uint64_t) override { return Refused(); }
  // Succeeds because there is nothing to flush: every write before it was refused.
  Status Sync() override { return Status::OK(); }

 private:
  Status Refused() const {
    return Status::Error(FileError::kAccessDenied, EROFS, path());
  }
};

// A folder whose removals are recorded by the platform.
class DryRunFolder : public Folder {
 public:
  DryRunFolder(DryRunPlatform* platform, std::string mapped,
               std::unique_ptr<Folder> real)
      : platform_(platform),
        mapped_(std::move(mapped)),
        real_(std::move(real)) {}
  // The name must be a single entry of this folder; separators, "." and ".." are refused, so a
  // removal cannot reach outside it. The rest is left to the platform, which does the checks and
  // keeps the notes.
  Status RemoveRegularFile(const std::string& name,
                           uint64_t* freedBytes) override {
    if (freedBytes != nullptr) *freedBytes = 0;
    if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
        name == "." || name == "..") {
      return Status::Error(FileError::kBadPath, EINVAL, name);
    }
    return platform_->RemoveMapped(Join(mapped_, name), freedBytes);
  }

 private:
  // Not owned, so the platform has to outlive the folders it hands out.
  DryRunPlatform* const platform_;
  const std::string mapped_;
  std::unique_ptr<Folder> real_;  // held so the folder stays the one opened
};

class NoPauseEvent : public Event {
 public:
  explicit NoPauseEvent(std::unique_ptr<Event> event)
      : event_(std::move(event)) {}
  void Set() override { event_->Set(); }
  void Reset() override { event_->Reset(); }
  // A wait with a time limit becomes a mere look at the event, so timed pauses cost no time. An
  // endless wait is passed on, since it ends by a signal and not by time.
  bool Wait(uint32_t timeoutMs) override {
    return event_->Wait(timeoutMs == kInfinite ? kInfinite : 0);
  }

 private:
  std::unique_ptr<Event> event_;
};

}  // namespace

std::unique_ptr<Event> DryRunPlatform::NewEvent(bool manualReset,
                                                bool initiallySet) {
  std::unique_ptr<Event> event = target()->NewEvent(manualReset, initiallySet);
  // A failed creation is handed on as null, so the caller can still see it; a wrapper around null
  // would hide it.
  if (event == nullptr) return event;
  return std::make_unique<NoPauseEvent>(std::move(event));
}

std::vector<RecordedRemoval> DryRunPlatform::Removals() {
  std::lock_guard<std::mutex> hold(lock_);
  return removals_;
}

// The volume is worked out before the lock is taken, which keeps file system calls outside it. A
// volume without noted removals gives 0.
uint64_t DryRunPlatform::FreedOn(const std::string& path) {
  const std::string key = VolumeKey(target()->MapPath(path));
  std::lock_guard<std::mutex> hold(lock_);
  auto it = freed_.find(key);
  return it == freed_.end() ? 0 : it->second;
}

// The caller must hold lock_, which is not recursive. A path is gone if it or a folder above it
// was removed: with /r/a noted, /r/a/b/c.avi is tried as itself, as /r/a/b and as /r/a, which
// matches.
bool DryRunPlatform::GoneLocked(const std::string& mapped) const {
  if (gone_.empty()) return false;
  std::string path = mapped;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    if (gone_.count(path) != 0) return true;
    const size_t cut = path.rfind('/');
    // The climb ends below the root, so "/" is not tried as a parent.
    if (cut == std::string::npos || cut == 0) return false;
    path.resize(cut);
  }
}

// Gives "drive:" and a letter for a path below a configured drive, otherwise "dev:" and the device
// number, or "unknown". Removals and queries have to get the same key, or freed bytes would not be
// found again.
std::string DryRunPlatform::VolumeKey(const std::string& mapped) {
  // Each configured drive is a volume of its own (a simulated one has its
  // own capacity even when it shares a file system with another).
  std::string best;
  char bestLetter = 0;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const std::string folder =
        target()->MapPath(std::string(1, letter) + ":\\");
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The longest folder wins: with d: at /m/d and e: at /m/d/e, the file /m/d/e/x.avi belongs to
    // e:. On equal length the earlier letter stays.
    if (base.empty() || base.size() <= best.size()) continue;
    // The slash after the prefix is required, or a drive at /m/d would claim /m/data/x.avi.
    if (mapped == base || (mapped.size() > base.size() &&
                           mapped.compare(0, base.size(), base) == 0 &&
                           mapped[base.size()] == '/')) {
      best = base;
      bestLetter = letter;
    }
  }
  if (bestLetter != 0) return std::string("drive:") + bestLetter;
  std::string path = mapped;
  struct stat st;
  while (!path.empty()) {
    // The path need not exist: stat fails and the loop climbs to the nearest folder that does,
    // whose device is used.
    if (stat(path.c_str(), &st) == 0) return "dev:" + std::to_string(st.st_dev);
    const size_t cut = path.rfind('/');
    if (cut == std::string::npos) break;
    // Cutting "/x" at position 0 would leave nothing, so one character is kept and the root gets
    // its turn.
    path.resize(cut == 0 ? 1 : cut);
    if (path == "/") {
      if (stat("/", &st) == 0) return "dev:" + std::to_string(st.st_dev);
      break;
    }
  }
  return "unknown";
}

// Gives the target's figures without the noted removals, unlike DiskFreeSpace. A key such as
// "drive:d" is turned back into a drive path, so the answer is for the volume the removals are
// booked on.
bool DryRunPlatform::RealVolumeSpace(const std::string& mapped,
                                     uint64_t* available, uint64_t* total) {
  const std::string key = VolumeKey(mapped);
  uint64_t free = 0;
  if (key.compare(0, 6, "drive:") == 0) {
    return target()->DiskFreeSpace(key.substr(6) + ":\\", available, total,
                                   &free);
  }
  return target()->DiskFreeSpace(mapped, available, total, &free);
}

// Notes the removal of one file by its mapped path; folders are refused here and go through
// RemoveFolder. The lock is taken twice, so the file system checks between run without it.
Status DryRunPlatform::RemoveMapped(const std::string& mapped,
                                    uint64_t* freedBytes) {
  if (freedBytes != nullptr) *freedBytes = 0;
  struct stat st;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (GoneLocked(mapped)) return Status::FromErrno(ENOENT, mapped);
  }
  // lstat looks at the entry itself, so a symbolic link is noted as a removed link of 0 bytes and
  // its target is not touched.
  if (lstat(mapped.c_str(), &st) != 0) return Status::FromErrno(errno, mapped);
  if (S_ISDIR(st.st_mode)) {
    return Status::Error(FileError::kAccessDenied, EISDIR, mapped);
  }
  // A real removal passes over a file that is being written.
  if (S_ISREG(st.st_mode) && FileInUse(mapped)) {
    return Status::Error(FileError::kSharingViolation, EBUSY, mapped);
  }
  // Space comes free only with the last name of a file: a 5 MB file with two hard links counts as
  // 0 bytes.
  const uint64_t bytes = S_ISREG(st.st_mode) && st.st_nlink <= 1
                             ? static_cast<uint64_t>(st.st_size)
                             : 0;
  const std::string volume = VolumeKey(mapped);
  std::lock_guard<std::mutex> hold(lock_);
  // All three notes change under one lock, so no other thread finds a path gone while its bytes
  // are still missing.
  gone_.insert(mapped);
  removals_.push_back({mapped, false, bytes});
  freed_[volume] += bytes;
  if (freedBytes != nullptr) *freedBytes = bytes;
  return Status::OK();
}

Status DryRunPlatform::NewFile(const std::string& path, OpenMode mode,
                               std::unique_ptr<File>* file) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (GoneLocked(target()->MapPath(path))) {
      return Status::FromErrno(ENOENT, path);
    }
  }
  if (mode == OpenMode::kRead) return target()->NewFile(path, mode, file);
  // Opened for writing: readable when it exists, never created or changed.
  std::unique_ptr<File> real;
  // Asking for read access makes the target report a missing file as an error, where a mode for
  // writing might create it.
  Status s = target()->NewFile(path, OpenMode::kRead, &real);
  if (!s.ok()) return s;
  *file = std::make_unique<ReadOnlyFile>(std::move(real));
  return Status::OK();
}

Status DryRunPlatform::CreateFolder(const std::string& path) {
  return Status::Error(FileError::kAccessDenied, EROFS, path);
}

Status DryRunPlatform::RemoveFolder(const std::string& path) {
  const std::string mapped = target()->MapPath(path);
  if (mapped.empty()) return Status::Error(FileError::kBadPath, ENOENT, path);
  struct stat st;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (GoneLocked(mapped)) return Status::FromErrno(ENOENT, path);
  }
  if (lstat(mapped.c_str(), &st) != 0) return Status::FromErrno(errno, path);
  if (!S_ISDIR(st.st_mode)) return Status::FromErrno(ENOTDIR, path);
  // Empty once what was removed before is left out.
  std::vector<FindData> entries;
  target()->FindFiles(path + "\\*", &entries);
  std::lock_guard<std::mutex> hold(lock_);
  // With a.avi and b.avi inside, this fails with ENOTEMPTY until both have been noted as removed,
  // as a real removal of the folder would.
  for (const FindData& entry : entries) {
    if (!GoneLocked(Join(mapped, entry.name))) {
      return Status::FromErrno(ENOTEMPTY, path);
    }
  }
  gone_.insert(mapped);
  removals_.push_back({mapped, true, 0});
  return Status::OK();
}

Status DryRunPlatform::RemoveFile(const std::string& path) {
  const std::string mapped = target()->MapPath(path);
  if (mapped.empty()) return Status::Error(FileError::kBadPath, ENOENT, path);
  return RemoveMapped(mapped, nullptr);
}

Status DryRunPlatform::RenameFile(const std::string& from, const std::string&) {
  return Status::Error(FileError::kAccessDenied, EROFS, from);
}

Status DryRunPlatform::OpenFolder(const std::string& path,
                                  std::unique_ptr<Folder>* folder) {
  const std::string mapped = target()->MapPath(path);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (GoneLocked(mapped)) return Status::FromErrno(ENOENT, path);
  }
  std::unique_ptr<Folder> real;
  Status s = target()->OpenFolder(path, &real);
  if (!s.ok()) return s;
  *folder = std::make_unique<DryRunFolder>(this, mapped, std::move(real));
  return Status::OK();
}

bool DryRunPlatform::FileExists(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (GoneLocked(target()->MapPath(path))) return false;
  }
  return target()->FileExists(path);
}

Status DryRunPlatform::GetFileInfo(const std::string& path, FindData* info) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (GoneLocked(target()->MapPath(path))) {
      return Status::FromErrno(ENOENT, path);
    }
  }
  return target()->GetFileInfo(path, info);
}

// Filters the target's listing and adds to the caller's vector without clearing it. The target's
// status is returned even if every entry was left out.
Status DryRunPlatform::FindFiles(const std::string& pattern,
                                 std::vector<FindData>* entries) {
  std::vector<FindData> found;
  Status s = target()->FindFiles(pattern, &found);
  const std::string folder = target()->MapPath(FolderOf(pattern));
  std::lock_guard<std::mutex> hold(lock_);
  for (FindData& entry : found) {
    if (!folder.empty() && GoneLocked(Join(folder, entry.name))) continue;
    entries->push_back(std::move(entry));
  }
  return s;
}

// Reports success without doing anything, unlike CreateFolder and RenameFile, so the caller
// carries on as if the attributes were set.
Status DryRunPlatform::SetAttributes(const std::string&, uint32_t) {
  return Status::OK();
}

// The callback is not called, so whatever it would do besides editing the text does not happen
// either.
Status DryRunPlatform::UpdateFile(const std::string&,
                                  const std::function<bool(std::string*)>&) {
  return Status::OK();
}

// Adds the noted bytes to the target's figures: 10 GB free and 5 GB removed gives 15 GB. The sum
// is capped at the volume's size, unless that is reported as 0 and cannot serve as a limit.
bool DryRunPlatform::DiskFreeSpace(const std::string& path,
                                   uint64_t* availableToCaller, uint64_t* total,
                                   uint64_t* totalFree) {
  uint64_t available = 0, size = 0, free = 0;
  if (!target()->DiskFreeSpace(path, &available, &size, &free)) return false;
  const uint64_t freed = FreedOn(path);
  available = size > 0 ? std::min(size, available + freed) : available + freed;
  free = size > 0 ? std::min(size, free + freed) : free + freed;
  if (availableToCaller != nullptr) *availableToCaller = available;
  if (total != nullptr) *total = size;
  if (totalFree != nullptr) *totalFree = free;
  return true;
}

}  // namespace kez::ctl
