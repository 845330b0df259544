// Folders: creation, removal, listings with Windows wildcards, the folder
// held open for removals, and the Windows facts of a directory entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/listing.h"
#include "platform/posix/in_use.h"
#include "platform/posix/posix_platform.h"
#include "platform/time_util.h"

namespace kez {
namespace posix {
namespace {

int64_t ToFileTime(int64_t seconds, uint32_t nanoseconds) {
  return UnixToFileTime(seconds) + static_cast<int64_t>(nanoseconds / 100);
}

// The facts Windows reports of a directory entry.  Symbolic links are
// reported as reparse points and never as folders, so that a recursive
// delete removes the link and leaves what it points to alone.
uint32_t AttributesOf(mode_t mode) {
  uint32_t attributes = 0;
  if (S_ISLNK(mode)) return kAttrReparsePoint;
  if (S_ISDIR(mode)) attributes |= kAttrDirectory;
  if ((mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  if (S_ISREG(mode)) attributes |= kAttrArchive;
  return attributes == 0 ? kAttrNormal : attributes;
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFolder() override { close(fd_); }

  Status RemoveRegularFile(const std::string& name,
                           uint64_t* freedBytes) override {
    if (freedBytes != nullptr) *freedBytes = 0;
    const std::string context = path_ + "/" + name;
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos) {
      return Status::Error(FileError::kBadPath, EINVAL, context);
    }
    for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
      struct stat st;
      if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Status::FromErrno(errno, context);
      if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)
        return Status::Error(FileError::kAccessDenied, EACCES, context);
      RemovalHold hold;
      int err = 0;
      switch (hold.Take(fd_, name.c_str(), st, &err)) {
        case RemovalHold::kInUse:
          return Status::Error(FileError::kSharingViolation, EBUSY, context);
        case RemovalHold::kChanged:
          continue;
        case RemovalHold::kCannotHold:
          if (err != 0) return Status::FromErrno(err, context);
          break;
        case RemovalHold::kHeld:
          if (!hold.StillAt(fd_, name.c_str(), &st)) continue;
          if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)
            return Status::Error(FileError::kAccessDenied, EACCES, context);
          break;
      }
      if (unlinkat(fd_, name.c_str(), 0) != 0)
        return Status::FromErrno(errno, context);
      // The larger of the blocks and the apparent size: a simulated volume
      // counts the one, a real one the other.
      if (freedBytes != nullptr && st.st_nlink == 1) {
        *freedBytes = std::max(static_cast<uint64_t>(st.st_blocks) * 512,
                               static_cast<uint64_t>(st.st_size));
      }
      return Status::OK();
    }
    return Status::Error(FileError::kSharingViolation, EBUSY, context);
  }

 private:
  const int fd_;
  const std::string path_;
};

}  // namespace

// lstat-like facts of `name` in the folder `dirFd` (AT_FDCWD: a path), with
// the birth time where the file system keeps one.
bool StatEntry(int dirFd, const char* name, FindData* out, int* err) {
  struct statx stx;
  if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
            &stx) == 0) {
    out->attributes = AttributesOf(stx.stx_mode);
    out->size = S_ISREG(stx.stx_mode) ? stx.stx_size : 0;
    out->lastWriteTime =
        ToFileTime(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    out->creationTime =
        (stx.stx_mask & STATX_BTIME)
            ? ToFileTime(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
            : out->lastWriteTime;
    return true;
  }
  if (errno != ENOSYS) {
    *err = errno;
    return false;
  }
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = errno;
    return false;
  }
  out->attributes = AttributesOf(st.st_mode);
  out->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  out->lastWriteTime =
      ToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  out->creationTime = out->lastWriteTime;
  return true;
}

Status PosixPlatform::CreateFolder(const std::string& path) {
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  if (mkdir(mapped.c_str(), 0777) != 0) return PathError(errno, mapped, path);
  return Status::OK();
}

Status PosixPlatform::RemoveFolder(const std::string& path) {
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  if (rmdir(mapped.c_str()) != 0) {
    int err = errno;
    // Linux reports a non-empty folder as EEXIST on some file systems.
    return PathError(err == EEXIST ? ENOTEMPTY : err, mapped, path);
  }
  return Status::OK();
}

Status PosixPlatform::OpenFolder(const std::string& path,
                                 std::unique_ptr<Folder>* folder) {
  folder->reset();
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  int fd;
  do {
    fd = open(mapped.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return Status::Error(FileError::kAccessDenied, errno, path);
    return PathError(errno, mapped, path);
  }
  *folder = std::make_unique<PosixFolder>(fd, mapped);
  return Status::OK();
}

Status PosixPlatform::FindFiles(const std::string& pattern,
                                std::vector<FindData>* entries) {
  entries->clear();
  size_t cut = pattern.find_last_of("/\\");
  std::string folder, namePattern;
  if (cut == std::string::npos) {
    if (pattern.size() >= 2 && pattern[1] == ':') {
      folder = pattern.substr(0, 2);
      namePattern = pattern.substr(2);
    } else {
      folder.assign(1, '.');  // GCC 12 falsely warns of a literal (-Wrestrict)
      namePattern = pattern;
    }
  } else {
    folder = pattern.substr(0, cut + 1);
    namePattern = pattern.substr(cut + 1);
  }
  std::string mapped;
  Status status = Map(folder, &mapped);
  if (!status.ok()) return status;
  if (namePattern.empty() || namePattern == "." || namePattern == "..") {
    return Status::Error(FileError::kFileNotFound, ENOENT, pattern);
  }
  DIR* dir = opendir(mapped.c_str());
  if (dir == nullptr) {
    int err = errno;
    // A missing folder is a bad path on Windows, not a missing file.
    return Status::FromErrno(err == ENOENT ? ENOTDIR : err, pattern);
  }
  int dirFd = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // A name with a backslash cannot come from Windows, and a path built
    // from it names another file ("..\x" one outside this folder).
    if (name == "." || name == ".." || name.find('\\') != std::string::npos ||
        !PatternMatches(namePattern, name))
      continue;
    FindData data;
    int err = 0;
    if (!StatEntry(dirFd, entry->d_name, &data, &err))
      continue;  // vanished meanwhile
    data.name = std::move(name);
    entries->push_back(std::move(data));
  }
  closedir(dir);
  SortListing(entries);
  return Status::OK();
}

}  // namespace posix
}  // namespace kez
