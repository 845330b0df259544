// Files: the open file, and the operations that open, remove, rename,
// examine and atomically update them under the rule of files in use
// (in_use.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/posix/in_use.h"
#include "platform/posix/posix_platform.h"

namespace kez {
namespace posix {
namespace {

Status ErrorAt(int err, const std::string& path) {
  return Status::FromErrno(err, path);
}

// An update writes ".NAME.tmp-PID-N" beside NAME and renames it over NAME;
// a process killed between the two leaves its replacement behind, and every
// kill would add one.  Those whose writer no longer exists are removed
// before the next update of NAME.  A live process (or one that reuses a
// dead writer's number) keeps its file: it may be mid-update on a file
// system whose locks do not serialise updates.
void RemoveAbandonedReplacements(const std::string& folder,
                                 const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = "." + name + ".tmp-";
  while (const dirent* entry = readdir(dir)) {
    const char* text = entry->d_name;
    if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long pid = std::strtoul(text + prefix.size(), &end, 10);
    if (errno != 0 || end == text + prefix.size() || *end != '-' || pid == 0 ||
        pid > static_cast<unsigned long>(INT32_MAX)) {
      continue;
    }
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    // Only the regular files an update makes; a link or folder of that name
    // is not ours to remove.
    if (fstatat(dirfd(dir), text, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      unlinkat(dirfd(dir), text, 0);
    }
  }
  closedir(dir);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) close(fd_);
  }

  Status Read(void* buffer, size_t n, size_t* got) override {
    *got = 0;
    if (fd_ < 0) return Closed();
    char* out = static_cast<char*>(buffer);
    while (*got < n) {
      ssize_t r = read(fd_, out + *got, n - *got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrorAt(errno, path_);
      }
      if (r == 0) break;
      *got += static_cast<size_t>(r);
    }
    return Status::OK();
  }

  Status Write(const void* data, size_t n) override {
    if (fd_ < 0) return Closed();
    const char* in = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = write(fd_, in, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrorAt(errno, path_);
      }
      if (w == 0) return Status::Error(FileError::kDiskFull, ENOSPC, path_);
      in += w;
      n -= static_cast<size_t>(w);
    }
    return Status::OK();
  }

  Status Seek(int64_t offset, Whence whence, uint64_t* position) override {
    if (fd_ < 0) return Closed();
    int how = whence == Whence::kBegin     ? SEEK_SET
              : whence == Whence::kCurrent ? SEEK_CUR
                                           : SEEK_END;
    off_t result = lseek(fd_, static_cast<off_t>(offset), how);
    if (result < 0) {
      int err = errno;
      if (err == EINVAL || err == ESPIPE || err == EOVERFLOW) {
        return Status::Error(FileError::kBadSeek, err, path_);
      }
      return ErrorAt(err, path_);
    }
    if (position != nullptr) *position = static_cast<uint64_t>(result);
    return Status::OK();
  }

  Status SetLength(uint64_t length) override {
    if (fd_ < 0) return Closed();
    if (length > static_cast<uint64_t>(INT64_MAX)) {
      return Status::Error(FileError::kBadSeek, EINVAL, path_);
    }
    while (ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EINVAL) return Status::Error(FileError::kBadSeek, err, path_);
      return ErrorAt(err, path_);
    }
    return Status::OK();
  }

  Status GetLength(uint64_t* length) override {
    *length = 0;
    if (fd_ < 0) return Closed();
    struct stat st;
    if (fstat(fd_, &st) != 0) return ErrorAt(errno, path_);
    *length = static_cast<uint64_t>(st.st_size);
    return Status::OK();
  }

  Status Sync() override {
    if (fd_ < 0) return Closed();
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
      return ErrorAt(errno, path_);
    return Status::OK();
  }

  Status Close() override {
    if (fd_ < 0) return Status::OK();
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; the
    // error (a late write failure on some file systems) is still reported.
    if (close(fd) != 0 && errno != EINTR) return ErrorAt(errno, path_);
    return Status::OK();
  }

  const std::string& path() const override { return path_; }

 private:
  Status Closed() const {
    return Status::Error(FileError::kInvalidFile, EBADF, path_);
  }

  int fd_;
  const std::string path_;
};

}  // namespace

Status PosixPlatform::NewFile(const std::string& path, OpenMode mode,
                              std::unique_ptr<File>* file) {
  file->reset();
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kOpenAlways:
    case OpenMode::kCreateAlways:
      flags |= O_RDWR | O_CREAT;
      break;
  }
  for (int attempt = 0;; ++attempt) {
    std::string mapped;
    Status status = Map(path, &mapped);
    if (!status.ok()) return status;
    int fd;
    do {
      fd = open(mapped.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return PathError(errno, mapped, path);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      return Status::FromErrno(err, path);
    }
    // Windows opens neither folders as files nor read-only files for
    // writing, whoever asks (even a privileged account).
    if (S_ISDIR(st.st_mode) ||
        (mode != OpenMode::kRead && S_ISREG(st.st_mode) &&
         (st.st_mode & S_IWUSR) == 0)) {
      close(fd);
      return Status::Error(FileError::kAccessDenied,
                           S_ISDIR(st.st_mode) ? EISDIR : EACCES, path);
    }
    if (mode != OpenMode::kRead && S_ISREG(st.st_mode)) {
      if (MarkInUse(fd) != 0) {
        close(fd);
        return Status::Error(FileError::kSharingViolation, EBUSY, path);
      }
      // A delete or rename that held the file while this open waited for
      // the mark took its name away: open what the path names now.
      struct stat now;
      if (stat(mapped.c_str(), &now) != 0 || !SameFile(now, st)) {
        close(fd);
        if (attempt + 1 >= kRemovalAttempts)
          return Status::Error(FileError::kSharingViolation, EBUSY, path);
        continue;
      }
    }
    // Truncated only once marked: the file is then surely the one at
    // `path`, and no delete or rename has it.
    if (mode == OpenMode::kCreateAlways && S_ISREG(st.st_mode) &&
        st.st_size != 0 && ftruncate(fd, 0) != 0) {
      int err = errno;
      close(fd);
      return Status::FromErrno(err, path);
    }
    *file = std::make_unique<PosixFile>(fd, path);
    return Status::OK();
  }
}

Status PosixPlatform::RemoveFile(const std::string& path) {
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    struct stat st;
    if (lstat(mapped.c_str(), &st) != 0) return PathError(errno, mapped, path);
    if (S_ISDIR(st.st_mode))
      return Status::Error(FileError::kAccessDenied, EISDIR, path);
    // Links, fifos and the like are never open for writing here; a link
    // goes itself, never its target.
    RemovalHold hold;
    if (S_ISREG(st.st_mode)) {
      if ((st.st_mode & S_IWUSR) == 0)
        return Status::Error(FileError::kAccessDenied, EACCES, path);
      int err = 0;
      switch (hold.Take(mapped, st, &err)) {
        case RemovalHold::kInUse:
          return Status::Error(FileError::kSharingViolation, EBUSY, path);
        case RemovalHold::kChanged:
          continue;
        case RemovalHold::kCannotHold:
          // Unreadable and unwritable for this user, so no writer of
          // this user has it open; or a file system without flock.
          if (err != 0) return PathError(err, mapped, path);
          break;
        case RemovalHold::kHeld:
          if (!hold.StillAt(mapped, &st)) continue;
          if ((st.st_mode & S_IWUSR) == 0)
            return Status::Error(FileError::kAccessDenied, EACCES, path);
          break;
      }
    }
    if (unlink(mapped.c_str()) != 0) return PathError(errno, mapped, path);
    return Status::OK();
  }
  return Status::Error(FileError::kSharingViolation, EBUSY, path);
}

Status PosixPlatform::RenameFile(const std::string& from,
                                 const std::string& to) {
  std::string mappedFrom, mappedTo;
  Status status = Map(from, &mappedFrom);
  if (!status.ok()) return status;
  status = Map(to, &mappedTo);
  if (!status.ok()) return status;
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    struct stat source, target;
    if (lstat(mappedFrom.c_str(), &source) != 0)
      return PathError(errno, mappedFrom, from);
    // The source loses its name and a replaced target its file: both
    // must be free of writers, and stay so until the rename is done.
    RemovalHold sourceHold, targetHold;
    int err = 0;
    if (S_ISREG(source.st_mode)) {
      RemovalHold::Result held = sourceHold.Take(mappedFrom, source, &err);
      if (held == RemovalHold::kInUse)
        return Status::Error(FileError::kSharingViolation, EBUSY, from);
      if (held == RemovalHold::kChanged) continue;
      if (err != 0) return PathError(err, mappedFrom, from);
    }
    const bool replaces = lstat(mappedTo.c_str(), &target) == 0;
    if (replaces && S_ISREG(target.st_mode) && !SameFile(source, target)) {
      RemovalHold::Result held = targetHold.Take(mappedTo, target, &err);
      if (held == RemovalHold::kInUse)
        return Status::Error(FileError::kSharingViolation, EBUSY, to);
      if (held == RemovalHold::kChanged) continue;
      if (err != 0) return PathError(err, mappedTo, to);
    }
    struct stat now;
    if ((sourceHold.held() && !sourceHold.StillAt(mappedFrom, &now)) ||
        (targetHold.held() && !targetHold.StillAt(mappedTo, &now))) {
      continue;
    }
    int result;
    if (replaces) {
      result = rename(mappedFrom.c_str(), mappedTo.c_str());
    } else {
      // A target made after the look above could be a writer's new file:
      // it is not replaced unseen.
      result = renameat2(AT_FDCWD, mappedFrom.c_str(), AT_FDCWD,
                         mappedTo.c_str(), RENAME_NOREPLACE);
      if (result != 0 && errno == EEXIST) continue;
      if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        result = rename(mappedFrom.c_str(), mappedTo.c_str());
    }
    if (result != 0) {
      int renameErr = errno;
      if (lstat(mappedFrom.c_str(), &now) != 0)
        return PathError(renameErr, mappedFrom, from);
      return PathError(renameErr, mappedTo, to);
    }
    return Status::OK();
  }
  return Status::Error(FileError::kSharingViolation, EBUSY, from);
}

bool PosixPlatform::FileExists(const std::string& path) {
  std::string mapped = MapPath(path);
  struct stat st;
  return !mapped.empty() && lstat(mapped.c_str(), &st) == 0;
}

Status PosixPlatform::GetFileInfo(const std::string& path, FindData* info) {
  *info = FindData();
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  int err = 0;
  if (!StatEntry(AT_FDCWD, mapped.c_str(), info, &err))
    return PathError(err, mapped, path);
  info->name = LastComponent(mapped);
  return Status::OK();
}

Status PosixPlatform::SetAttributes(const std::string& path,
                                    uint32_t attributes) {
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  struct stat st;
  if (lstat(mapped.c_str(), &st) != 0) return PathError(errno, mapped, path);
  // A link has no attributes of its own here; changing its target would
  // reach outside the tree that is being cleaned.
  if (S_ISLNK(st.st_mode)) return Status::OK();
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly) {
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  } else {
    mode |= S_IWUSR;
  }
  if (mode != (st.st_mode & 07777) && chmod(mapped.c_str(), mode) != 0)
    return PathError(errno, mapped, path);
  return Status::OK();
}

Status PosixPlatform::UpdateFile(
    const std::string& path,
    const std::function<bool(std::string* contents)>& update) {
  std::string mapped;
  Status status = Map(path, &mapped);
  if (!status.ok()) return status;
  for (int attempt = 0;; ++attempt) {
    int fd = open(mapped.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return PathError(errno, mapped, path);
    }
    // The lock lives on the file itself; a writer that waited for it
    // while another replaced the file starts again on the new one.  A
    // file that the layer has open for writing is not replaced (it would
    // lose its name under its writer), and must not be waited for.
    int err = 0;
    switch (TryExclusive(fd, &err)) {
      case Exclusive::kWriters:
        close(fd);
        return Status::Error(FileError::kSharingViolation, EBUSY, path);
      case Exclusive::kBusy:
        err = TryFlock(fd, LOCK_EX);  // another update: its turn first
        break;
      case Exclusive::kTaken:
      case Exclusive::kFailed:
        break;
    }
    struct stat held, current;
    if (err == 0 && fstat(fd, &held) != 0) err = errno;
    if (err != 0) {
      close(fd);
      return Status::FromErrno(err, path);
    }
    if (stat(mapped.c_str(), &current) != 0 || current.st_ino != held.st_ino ||
        current.st_dev != held.st_dev) {
      close(fd);
      if (attempt > 1000)
        return Status::Error(FileError::kSharingViolation, EBUSY, path);
      continue;
    }
    status = UpdateLocked(fd, held, mapped, path, update);
    close(fd);
    return status;
  }
}

Status PosixPlatform::UpdateLocked(
    int fd, const struct stat& held, const std::string& mapped,
    const std::string& path,
    const std::function<bool(std::string* contents)>& update) {
  if (!S_ISREG(held.st_mode))
    return Status::Error(FileError::kAccessDenied, EISDIR, path);
  if ((held.st_mode & S_IWUSR) == 0)
    return Status::Error(FileError::kAccessDenied, EACCES, path);
  std::string contents;
  char buffer[8192];
  for (;;) {
    ssize_t r = read(fd, buffer, sizeof buffer);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno(errno, path);
    }
    if (r == 0) break;
    contents.append(buffer, static_cast<size_t>(r));
  }
  if (!update(&contents)) return Status::OK();
  RemoveAbandonedReplacements(ParentOf(mapped), LastComponent(mapped));
  static std::atomic<uint32_t> counter{0};
  std::string temp;
  int out = -1;
  for (int tries = 0; out < 0 && tries < 100; ++tries) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%u-%u",
                  static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(counter.fetch_add(1)));
    temp = JoinPath(ParentOf(mapped), "." + LastComponent(mapped) + suffix);
    out = open(temp.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST && errno != EINTR)
      return Status::FromErrno(errno, path);
  }
  if (out < 0) return Status::Error(FileError::kAccessDenied, EEXIST, path);
  Status status;
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0 && status.ok()) {
    ssize_t w = write(out, data, left);
    if (w < 0) {
      if (errno != EINTR) status = Status::FromErrno(errno, path);
    } else if (w == 0) {
      status = Status::Error(FileError::kDiskFull, ENOSPC, path);
    } else {
      data += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (status.ok()) fchmod(out, held.st_mode & 07777);
  if (status.ok() && fsync(out) != 0) status = Status::FromErrno(errno, path);
  if (close(out) != 0 && status.ok() && errno != EINTR)
    status = Status::FromErrno(errno, path);
  if (status.ok() && rename(temp.c_str(), mapped.c_str()) != 0)
    status = Status::FromErrno(errno, path);
  if (!status.ok()) {
    unlink(temp.c_str());
    return status;
  }
  int dir = open(ParentOf(mapped).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // the rename itself reaches the disk
    close(dir);
  }
  return Status::OK();
}

}  // namespace posix
}  // namespace kez
