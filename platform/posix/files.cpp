// Files: the open file, and the operations that open, remove, rename,
// examine and atomically update them under the rule of files in use
// (in_use.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Data handed to the device is waited for, and dropped from the page
// cache, once it is this old: by then it is nearly always written, so the
// wait costs nothing, and a power cut loses no more than this and a cycle.
constexpr uint64_t kWriteBehindAgeMs = 1000;
// How often each file system's journal is made to commit (by a data sync
// of one of the files being written there): on ext4 a file's new size and
// blocks survive a power cut only once its journal has committed them,
// which it does by itself only every 5 s.
constexpr uint64_t kCommitIntervalMs = 1000;

// Each cycle's whole pages go to the device once there are this many of
// them, or once the oldest has waited this long.
constexpr uint64_t kSubmitBytes = 128 * 1024;
constexpr uint64_t kSubmitDelayMs = 400;
constexpr uint64_t kNever = ~uint64_t{0};

// The data syncs that commit a file system's journal, on a thread of their
// own: a commit waits for whatever else the journal holds (other programs'
// data too), which a worker that records should not.  A sync that is still
// running when the next is due lets that one go (the running one commits
// it).
class Committer {
 public:
  static Committer& Get() {
    static Committer* committer = [] {
      AtModuleRelease([] { delete committer; });
      return new Committer;
    }();
    return *committer;
  }
  ~Committer() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Syncs (a duplicate of) `fd` soon; the caller may close its own at once.
  // A file stays in use while its duplicate is open, for as long as a
  // commit takes.
  void Commit(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ >= 0 || stop_) return;
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (...) {
        // No thread: this caller syncs (the errors are the file's, reported
        // at Complete).
        (void)fdatasync(fd_);
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || fd_ >= 0; });
      if (fd_ < 0) return;  // stopped
      const int fd = fd_;
      lock.unlock();
      (void)fdatasync(fd);
      close(fd);
      lock.lock();
      fd_ = -1;
      if (stop_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  int fd_ = -1;        // GUARDED_BY(mutex_), the file to sync next
  bool stop_ = false;  // GUARDED_BY(mutex_)
  std::thread thread_;
};

// When each file system (by device number) last had its journal committed
// by a write-behind sync.
class CommitClock {
 public:
  static CommitClock& Get() {
    static CommitClock* clock = [] {
      AtModuleRelease([] { delete clock; });
      return new CommitClock;
    }();
    return *clock;
  }
  // True, once per interval and file system, for the caller that is to sync.
  bool Due(dev_t device, uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [dev, last] : last_) {
      if (dev != device) continue;
      if (nowMs - last < kCommitIntervalMs) return false;
      last = nowMs;
      return true;
    }
    last_.emplace_back(device, nowMs);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<dev_t, uint64_t>> last_;  // GUARDED_BY(mutex_)
};

// Said once per process: where write-behind cannot work, files are written
// as before, by the kernel's own writeback.
void LogWriteBehindUnavailable(const std::string& path, int err) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  DebugLog(
      "%s write-behind is not available on the file system of %s (%s): "
      "recordings reach the disk when the system writes them\n",
      kLogTag, path.c_str(), SystemErrorText(err).c_str());
}

// The device's time, not the platform's clock (which tests and a soak run
// faster): how long a write takes to reach the device is real time.
uint64_t RealMonotonicMs() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000 +
         static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

uint64_t PageFloor(uint64_t offset) { return offset & ~uint64_t{4095}; }
uint64_t PageCeil(uint64_t offset) { return PageFloor(offset + 4095); }

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path, const struct stat& st, bool writing)
      : fd_(fd),
        path_(std::move(path)),
        device_(st.st_dev),
        mode_(writing && S_ISREG(st.st_mode) ? ConfiguredWriteBehind()
                                             : WriteBehindMode::kOff),
        end_(static_cast<uint64_t>(st.st_size)),
        submitted_(PageFloor(end_)),
        retired_(submitted_) {}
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
      pos_ += static_cast<uint64_t>(r);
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
      NoteWritten(pos_, static_cast<uint64_t>(w));
      pos_ += static_cast<uint64_t>(w);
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
    pos_ = static_cast<uint64_t>(result);
    if (position != nullptr) *position = pos_;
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
    // A cut file's pages past the cut are gone; nothing of them is waited
    // for.
    end_ = std::min(end_, length);
    submitted_ = std::min(submitted_, PageFloor(end_));
    retired_ = std::min(retired_, submitted_);
    while (!pending_.empty() && pending_.back().first > submitted_) {
      pending_.pop_back();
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
    if (fdatasync(fd_) != 0 && errno != EINVAL && errno != EROFS)
      return ErrorAt(errno, path_);
    return Status::OK();
  }

  // What a cycle appended goes to the device now, but not its last page,
  // which the next cycle fills (it would be written twice).  Pages written
  // again in place (a header patched every cycle) are handed once a second
  // with the wait, and stay cached: dropped, each patch would read them
  // back first.
  void WriteBehind() override {
    if (fd_ < 0 || mode_ == WriteBehindMode::kOff) return;
    const uint64_t now = RealMonotonicMs();
    const uint64_t tail = PageFloor(end_);
    if (tail > submitted_) {
      // Each hand-over costs the file system a block allocation and a
      // request of its own: a few cycles' worth go together.
      if (waitingSince_ == kNever) waitingSince_ = now;
      if (tail - submitted_ >= kSubmitBytes ||
          now - waitingSince_ >= kSubmitDelayMs) {
        if (!SyncRange(submitted_, tail, SYNC_FILE_RANGE_WRITE)) return;
        pending_.emplace_back(tail, now);
        submitted_ = tail;
        waitingSince_ = kNever;
      }
    }
    uint64_t old = retired_;
    while (!pending_.empty() &&
           now - pending_.front().second >= kWriteBehindAgeMs) {
      old = pending_.front().first;
      pending_.pop_front();
    }
    if (old > retired_) {
      if (!SyncRange(retired_, old,
                     SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                         SYNC_FILE_RANGE_WAIT_AFTER)) {
        return;
      }
      if (mode_ == WriteBehindMode::kOn) DropCached(retired_, old);
      retired_ = old;
    }
    if (!kept_.empty() && now - keptHandedMs_ >= kWriteBehindAgeMs) {
      for (const auto& [from, to] : kept_) {
        if (!SyncRange(from, to, SYNC_FILE_RANGE_WRITE)) return;
      }
      keptHandedMs_ = now;
    }
    if (CommitClock::Get().Due(device_, now)) Committer::Get().Commit(fd_);
  }

  Status Complete() override {
    if (fd_ < 0) return Closed();
    if (mode_ == WriteBehindMode::kOff) return Status::OK();
    return Sync();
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

  void NoteWritten(uint64_t offset, uint64_t n) {
    if (mode_ == WriteBehindMode::kOff) return;
    if (offset < end_) {
      // Written again in place: its pages are kept (merged with a range
      // they touch, so that a header patched every cycle stays one range).
      uint64_t from = PageFloor(offset);
      uint64_t to = PageCeil(std::min(offset + n, end_));
      auto at = std::lower_bound(kept_.begin(), kept_.end(),
                                 std::make_pair(from, uint64_t{0}));
      if (at != kept_.begin() && std::prev(at)->second >= from) --at;
      auto last = at;
      while (last != kept_.end() && last->first <= to) {
        from = std::min(from, last->first);
        to = std::max(to, last->second);
        ++last;
      }
      at = kept_.erase(at, last);
      kept_.insert(at, {from, to});
    }
    end_ = std::max(end_, offset + n);
  }

  // False (and write-behind off for this file) where the file system cannot
  // do it; a failure of the device itself is left for Complete to report.
  bool SyncRange(uint64_t from, uint64_t to, unsigned flags) {
    if (to <= from) return true;
    if (sync_file_range(fd_, static_cast<off_t>(from),
                        static_cast<off_t>(to - from), flags) == 0) {
      return true;
    }
    const int err = errno;
    if (err == EIO || err == ENOSPC || err == EINTR) return true;
    mode_ = WriteBehindMode::kOff;
    LogWriteBehindUnavailable(path_, err);
    return false;
  }

  // [from, to) has reached the device: its pages leave the page cache, but
  // not those that are written again in place.
  void DropCached(uint64_t from, uint64_t to) {
    for (const auto& [keptFrom, keptTo] : kept_) {
      if (keptTo <= from) continue;
      if (keptFrom >= to) break;
      if (keptFrom > from) Drop(from, keptFrom);
      from = std::max(from, keptTo);
    }
    if (to > from) Drop(from, to);
  }
  void Drop(uint64_t from, uint64_t to) {
    (void)posix_fadvise(fd_, static_cast<off_t>(from),
                        static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
  }

  int fd_;
  const std::string path_;
  const dev_t device_;
  WriteBehindMode mode_;
  uint64_t pos_ = 0;  // where this object's calls left the file position
  uint64_t end_;      // the end of what was written
  // [0, submitted_) was handed to the device (whole pages), [0, retired_)
  // is on it and out of the page cache.
  uint64_t submitted_;
  uint64_t retired_;
  // What each hand-over handed: its end and when.
  std::deque<std::pair<uint64_t, uint64_t>> pending_;
  uint64_t waitingSince_ = kNever;  // whole pages wait to be handed since
  uint64_t keptHandedMs_ = 0;
  // Page ranges written again in place, sorted, apart from each other.
  std::vector<std::pair<uint64_t, uint64_t>> kept_;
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
    if (mode == OpenMode::kCreateAlways) st.st_size = 0;
    *file = std::make_unique<PosixFile>(fd, path, st, mode != OpenMode::kRead);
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
