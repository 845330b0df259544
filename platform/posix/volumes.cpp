// Volumes: the logical drives, their types and free space, from the drives
// of KEZ_DRIVES (a simulated capacity counts the files below the folder).
//
// A drive that stops answering (a network share whose server hangs, a disk
// whose controller does) holds every thread that asks it anything, for as
// long as it does not answer: a host thread taking in a frame, an open
// choosing its folder, a worker.  So whether a drive has a volume, and its
// figures, are asked by a thread of the drive's own (DriveAsker): the
// caller waits until that thread has been inside the question for
// kDriveAnswerMs at most, and, while a question is left unanswered past
// that, nobody waits at all: the drive counts as having no volume until it
// answers again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

// The question itself, on the asking thread of the drive.  A path through
// the folder's "." resolves only when the folder is a directory, so one
// statvfs both answers whether it is one and gives the figures.
bool AskVolume(const Drive& d, struct statvfs* figures) {
  return statvfs(JoinPath(d.folder, ".").c_str(), figures) == 0 &&
         (!d.mountRequired || IsMountedRecently(d.folder));
}

// Real time, not the platform's clock: a virtual clock that runs fast must
// not make a drive that answers in a millisecond look hung.
using RealClock = std::chrono::steady_clock;

// One drive's asking thread and its last question.  The thread starts at
// the drive's first question and ends with the library.
class DriveAsker {
 public:
  DriveAsker() = default;
  DriveAsker(const DriveAsker&) = delete;
  DriveAsker& operator=(const DriveAsker&) = delete;

  // Whether `d` has a volume, with its figures (null: not wanted); false
  // also when the drive does not answer in time.
  bool Ask(const Drive& d, char letter, struct statvfs* figures) {
    struct statvfs own {};
    // A child forked from the process that started the thread has none
    // (and maybe a lock held by a thread it lacks): it asks itself.
    const pid_t owner = owner_.load(std::memory_order_acquire);
    if (owner != 0 && owner != getpid()) {
      return AskVolume(d, figures != nullptr ? figures : &own);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Every path on the drive asks whether it has a volume (a folder walk
    // thousands of times): an answer of the last moments does for that,
    // where waking the asking thread for each would cost more than the
    // walk.  Free space is asked afresh.
    if (figures == nullptr && asked_ == answered_ && answered_ != 0 &&
        drive_.folder == d.folder && drive_.mountRequired == d.mountRequired &&
        RealClock::now() - answeredAt_ < kRecentAnswer) {
      return found_;
    }
    if (asked_ == answered_ && !Start(lock)) {
      // No thread to ask with: the caller asks itself, as it always did.
      lock.unlock();
      return AskVolume(d, figures != nullptr ? figures : &own);
    }
    if (asked_ != answered_ && inQuestion_ &&
        RealClock::now() - since_ > kAnswerTime) {
      NoteSilence(letter);
      return false;
    }
    if (asked_ == answered_) {
      drive_ = d;
      ++asked_;
      wake_.notify_all();
    }
    // The thread's own answer: a question asked meanwhile by another caller
    // answers this one as well.
    const uint64_t wanted = asked_;
    while (answered_ < wanted) {
      if (inQuestion_ && RealClock::now() - since_ > kAnswerTime) {
        NoteSilence(letter);
        return false;
      }
      // Until the thread takes the question up, the drive is not to blame.
      if (inQuestion_) {
        answeredCv_.wait_until(lock, since_ + kAnswerTime);
      } else {
        answeredCv_.wait_for(lock, kAnswerTime);
      }
    }
    if (silent_) {
      silent_ = false;
      WriteDebugOutput(std::string(kLogTag) + " drive " + letter +
                       ": answers again\n");
    }
    if (!found_) return false;
    if (figures != nullptr) *figures = figures_;
    return true;
  }

  // Ends the thread; false when it is left in the kernel by a drive that
  // never answered (the process ends with it), so that the object must
  // stay.
  bool Stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    if (!thread_.joinable()) return true;
    answeredCv_.wait_for(lock, kAnswerTime, [this] { return !inQuestion_; });
    if (inQuestion_) {
      thread_.detach();
      return false;
    }
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  static constexpr auto kAnswerTime = std::chrono::milliseconds(kDriveAnswerMs);
  // Well inside the half second in which a mount or an unmount must count.
  static constexpr auto kRecentAnswer = std::chrono::milliseconds(100);

  bool Start(std::unique_lock<std::mutex>&) {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      return false;
    }
    owner_.store(getpid(), std::memory_order_release);
    return true;
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (asked_ == answered_) {
        wake_.wait(lock);
        continue;
      }
      const Drive d = drive_;
      const uint64_t question = asked_;
      inQuestion_ = true;
      since_ = RealClock::now();
      lock.unlock();
      struct statvfs figures {};
      const bool found = AskVolume(d, &figures);
      lock.lock();
      inQuestion_ = false;
      found_ = found;
      figures_ = figures;
      answered_ = question;
      answeredAt_ = RealClock::now();
      answeredCv_.notify_all();
    }
  }

  // Once for each time the drive falls silent.
  void NoteSilence(char letter) {
    if (silent_) return;
    silent_ = true;
    WriteDebugOutput(std::string(kLogTag) + " drive " + letter +
                     ": no answer within " + std::to_string(kDriveAnswerMs) +
                     " ms, taken as missing until it answers\n");
  }

  std::mutex mutex_;
  std::condition_variable wake_;        // a question, or the end
  std::condition_variable answeredCv_;  // an answer
  std::thread thread_;
  bool stop_ = false;                 // guarded by mutex_
  uint64_t asked_ = 0;                // guarded by mutex_
  uint64_t answered_ = 0;             // guarded by mutex_
  Drive drive_;                       // guarded by mutex_: the question
  bool inQuestion_ = false;           // guarded by mutex_
  RealClock::time_point since_;       // guarded by mutex_
  bool found_ = false;                // guarded by mutex_
  RealClock::time_point answeredAt_;  // guarded by mutex_
  struct statvfs figures_ {};         // guarded by mutex_
  bool silent_ = false;               // guarded by mutex_
  std::atomic<pid_t> owner_{0};       // the process the thread runs in
};

DriveAsker* Askers() {
  // Made once, ended with the library (its threads must not outlive it).
  static DriveAsker* askers = [] {
    AtModuleRelease([] {
      bool ended = true;
      for (int i = 0; i < 26; ++i) ended = askers[i].Stop() && ended;
      if (ended) delete[] askers;
    });
    return new DriveAsker[26];
  }();
  return askers;
}

}  // namespace

bool HasVolume(const Drive& d, struct statvfs* figures) {
  if (!d.configured || d.folder.empty()) return false;
  const int index = DriveIndexOf(std::string(1, d.letter));
  if (index < 0) {
    struct statvfs own {};
    return AskVolume(d, figures != nullptr ? figures : &own);
  }
  return Askers()[index].Ask(d, d.letter, figures);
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
