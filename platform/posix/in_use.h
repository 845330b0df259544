// Files in use: the rule of Windows that a file open for writing is neither
// removed nor renamed, kept with flock across every process of the layer.
// Internal to the Linux backend (files.cpp, folders.cpp).
#ifndef PLATFORM_POSIX_IN_USE_H_
#define PLATFORM_POSIX_IN_USE_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace kez {
namespace posix {

// Windows refuses to delete or rename a file that is open for writing, and
// recycling relies on that to pass over the files being recorded.  Linux
// unlinks open files, so the layer keeps the rule itself, for every process
// that uses it: a file opened for writing holds a shared flock on its
// descriptor for as long as it is open (the kernel drops it with the last
// descriptor, also when the process dies), and whatever removes or replaces
// a file first takes an exclusive flock on it without waiting and keeps it
// until the name is gone.  A writer that opens the file meanwhile waits for
// that moment and then finds that its path names another file (or none),
// and opens again; so no writer is ever left writing to a file without a
// name.

// How long a writer or a delete waits for another delete, rename or update
// that holds a file exclusively; they hold it for a moment only.
constexpr auto kExclusiveHoldWait = std::chrono::seconds(2);

// Pauses that grow from 100 µs to 5 ms while waiting for a flock.
class LockBackoff {
 public:
  LockBackoff()
      : deadline_(std::chrono::steady_clock::now() + kExclusiveHoldWait) {}
  // False once the wait is over.
  bool Pause() {
    if (std::chrono::steady_clock::now() >= deadline_) return false;
    std::this_thread::sleep_for(pause_);
    pause_ = std::min<std::chrono::microseconds>(pause_ * 2,
                                                 std::chrono::milliseconds(5));
    return true;
  }

 private:
  const std::chrono::steady_clock::time_point deadline_;
  std::chrono::microseconds pause_{100};
};

// flock without giving up on a signal: 0 or the errno.
inline int TryFlock(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What an exclusive flock taken without waiting found.
enum class Exclusive {
  kTaken,    // it is held now
  kWriters,  // writers hold the file (shared locks)
  kBusy,     // another delete, rename or update holds it, for a moment
  kFailed,   // flock failed otherwise; *err has the errno
};

// Takes an exclusive flock on `fd` without waiting and, when it is refused,
// tells writers (shared locks, held for as long as the file is open) from
// another delete, rename or update (an exclusive lock, held for a moment).
// A shared lock granted after the refusal does not tell on its own: the
// exclusive holder may have let go in between, and an update that had only
// to wait would fail as if the file were in use.  So the shared lock is
// converted to an exclusive one.  While this one is held no exclusive lock
// can be, so a refused conversion means other shared locks; a deleter's or
// updater's own probe holds one for a moment only, so the question is asked
// again, and only writers refuse it round after round.  Where it cannot be
// asked (NFS grants no shared lock on a write-only descriptor) the file
// counts as in use.
inline Exclusive TryExclusive(int fd, int* err) {
  constexpr int kRounds = 4;
  std::chrono::microseconds pause{100};
  *err = 0;
  for (int round = 1;; ++round) {
    int lockErr = TryFlock(fd, LOCK_EX | LOCK_NB);
    if (lockErr == 0) return Exclusive::kTaken;
    if (lockErr != EWOULDBLOCK) {
      *err = lockErr;
      return Exclusive::kFailed;
    }
    lockErr = TryFlock(fd, LOCK_SH | LOCK_NB);
    if (lockErr == EWOULDBLOCK) return Exclusive::kBusy;
    if (lockErr != 0) return Exclusive::kWriters;
    lockErr = TryFlock(fd, LOCK_EX | LOCK_NB);
    if (lockErr == 0) return Exclusive::kTaken;
    flock(fd, LOCK_UN);
    if (lockErr != EWOULDBLOCK || round == kRounds) return Exclusive::kWriters;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// Marks the open regular file `fd` in use for as long as it stays open.
// 0, or EBUSY when another delete, rename or update holds it beyond the
// wait.  A file system without flock leaves the file unmarked, as the
// layer did before: recording on it must not fail for that.
inline int MarkInUse(int fd) {
  LockBackoff backoff;
  for (;;) {
    if (TryFlock(fd, LOCK_SH | LOCK_NB) != EWOULDBLOCK) return 0;
    if (!backoff.Pause()) return EBUSY;
  }
}

// A regular file held exclusively while its name is removed or replaced.
class RemovalHold {
 public:
  enum Result {
    kHeld,
    kInUse,       // open for writing somewhere
    kChanged,     // the path no longer names the file that was seen
    kCannotHold,  // the file cannot be opened (permissions) or locked
  };

  RemovalHold() = default;
  RemovalHold(const RemovalHold&) = delete;
  RemovalHold& operator=(const RemovalHold&) = delete;
  ~RemovalHold() {
    if (fd_ >= 0) close(fd_);
  }

  // Holds the file at `mapped` that lstat reported as `seen`.  Never
  // follows a link (a link is removed itself, never its target).  *err
  // receives the errno of an open that failed for another reason than
  // permissions or a changed path; the result is then kCannotHold.
  Result Take(const std::string& mapped, const struct stat& seen, int* err) {
    return Take(AT_FDCWD, mapped.c_str(), seen, err);
  }

  // The same for the entry `name` of the open folder `dirFd`.
  Result Take(int dirFd, const char* mapped, const struct stat& seen,
              int* err) {
    *err = 0;
    // Reading is the least a deleter may be refused; a file that allows
    // only writing is opened for that (it changes nothing without a write).
    bool writeOnly = false;
    int fd = Open(dirFd, mapped, O_RDONLY);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      writeOnly = true;
      fd = Open(dirFd, mapped, O_WRONLY);
    }
    if (fd < 0) return Refused(errno, err);
    struct stat st;
    if (fstat(fd, &st) != 0 || !SameFile(st, seen)) {
      close(fd);
      return kChanged;
    }
    LockBackoff backoff;
    for (;;) {
      int lockErr = 0;
      switch (TryExclusive(fd, &lockErr)) {
        case Exclusive::kTaken:
          fd_ = fd;
          return kHeld;
        case Exclusive::kWriters:
          close(fd);
          return kInUse;
        case Exclusive::kBusy:
          if (!backoff.Pause()) {
            close(fd);
            return kInUse;
          }
          continue;
        case Exclusive::kFailed:
          break;
      }
      if (lockErr == EBADF && !writeOnly) {
        // NFS gives an exclusive flock on a descriptor open for writing
        // only.
        close(fd);
        writeOnly = true;
        fd = Open(dirFd, mapped, O_WRONLY);
        if (fd < 0) return Refused(errno, err);
        if (fstat(fd, &st) != 0 || !SameFile(st, seen)) {
          close(fd);
          return kChanged;
        }
        continue;
      }
      close(fd);  // a file system without flock: nothing to test
      return kCannotHold;
    }
  }

  bool held() const { return fd_ >= 0; }

  // Whether `mapped` still names the held file, with its facts.
  bool StillAt(const std::string& mapped, struct stat* now) const {
    return StillAt(AT_FDCWD, mapped.c_str(), now);
  }
  bool StillAt(int dirFd, const char* name, struct stat* now) const {
    struct stat held;
    return fstatat(dirFd, name, now, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd_, &held) == 0 && SameFile(*now, held);
  }

 private:
  static int Open(int dirFd, const char* name, int access) {
    int fd;
    do {
      // O_NONBLOCK: a fifo put in the file's place must not stall the open.
      fd = openat(dirFd, name,
                  access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  static Result Refused(int openErr, int* err) {
    switch (openErr) {
      case EACCES:
      case EPERM:
        return kCannotHold;
      case ENOENT:
      case ELOOP:  // replaced by a link
      case ENXIO:  // replaced by a socket or a fifo
        return kChanged;
      default:
        *err = openErr;
        return kCannotHold;
    }
  }

  int fd_ = -1;
};

// How often a delete or rename starts again when the path keeps naming
// another file than the one it just held.
constexpr int kRemovalAttempts = 100;

}  // namespace posix
}  // namespace kez

#endif  // PLATFORM_POSIX_IN_USE_H_
