/*
 * Wraps a real platform and lets a test inject failures, such as removed drives, full disks,
 * failing opens and held mutexes, and run on a virtual clock. The switches only store state under
 * mutex_; the platform calls consult that state first and go to target() when nothing applies.
 * Files, mutexes, events and threads are handed out in wrappers that come back here for
 * FilterWrite or BoundedWait. mutex_ is not recursive, so calls to target(), hooks and wait
 * attempts are made without holding it.
 */
#include "testlib/fault_platform.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/time_util.h"

namespace kez::test {
namespace {

// Turns a drive prefix into an index from 0 to 25, so "C:\x" and "c:" both give 2. A path without
// such a prefix gives -1, which the callers treat as belonging to no drive.
int DriveOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    return std::tolower(static_cast<unsigned char>(path[0])) - 'a';
  }
  return -1;
}

// Supplies the system error number that goes with an injected cause, so that a simulated error
// carries both values. A cause without an entry gives 0.
int ErrnoOf(FileError cause) {
  switch (cause) {
    case FileError::kFileNotFound:
      return ENOENT;
    case FileError::kBadPath:
      return ENOTDIR;
    case FileError::kTooManyOpenFiles:
      return EMFILE;
    case FileError::kAccessDenied:
      return EACCES;
    case FileError::kInvalidFile:
      return EBADF;
    case FileError::kBadSeek:
      return ESPIPE;
    case FileError::kHardIO:
      return EIO;
    case FileError::kSharingViolation:
      return EBUSY;
    case FileError::kLockViolation:
      return ENOLCK;
    case FileError::kDiskFull:
      return ENOSPC;
    default:
      return 0;
  }
}

uint64_t RealMonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int64_t RealUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FaultFile final : public FileWrapper {
 public:
  FaultFile(std::unique_ptr<File> inner, FaultPlatform* platform)
      : FileWrapper(std::move(inner)), platform_(platform) {}

  // Routes each write through FilterWrite, which may refuse it or call back with fewer bytes than
  // asked for. The callback writes from the start of the data, so a shortened write stores the
  // leading part.
  Status Write(const void* data, size_t n) override {
    return platform_->FilterWrite(path(), n, [&](size_t allowed) {
      return target()->Write(data, allowed);
    });
  }

 private:
  // Borrowed, not owned: the platform must outlive each file it has opened. The same holds for the
  // mutex, event and thread wrappers below.
  FaultPlatform* const platform_;
};

class FaultMutex final : public Mutex {
 public:
  FaultMutex(std::unique_ptr<Mutex> inner, FaultPlatform* platform,
             std::string name)
      : inner_(std::move(inner)), platform_(platform), name_(std::move(name)) {}

  // Passes two gates: first the simulated holder set by HoldMutex, then the real mutex. While the
  // simulated holder is in place the real mutex is not tried, and a zero timeout fails at once.
  WaitResult Lock(uint32_t timeoutMs) override {
    if (!name_.empty() && platform_->IsMutexHeld(name_)) {
      if (timeoutMs == 0 || !platform_->WaitHeldMutex(name_, timeoutMs))
        return WaitResult::kTimeout;
    }
    // Neither a single try nor an endless wait has a deadline to simulate, so both go straight to
    // the real mutex.
    if (timeoutMs == 0 || timeoutMs == kInfinite)
      return inner_->Lock(timeoutMs);
    // BoundedWait only knows success or failure, so the real outcome is kept here. Whatever
    // differs from kTimeout ends the wait and reaches the caller unchanged.
    WaitResult result = WaitResult::kTimeout;
    bool done = platform_->BoundedWait(timeoutMs, [&](uint32_t ms) {
      result = inner_->Lock(ms);
      return result != WaitResult::kTimeout;
    });
    return done ? result : WaitResult::kTimeout;
  }
  bool Unlock() override { return inner_->Unlock(); }

 private:
  std::unique_ptr<Mutex> inner_;
  FaultPlatform* const platform_;
  const std::string name_;
};

class FaultEvent final : public Event {
 public:
  FaultEvent(std::unique_ptr<Event> inner, FaultPlatform* platform)
      : inner_(std::move(inner)), platform_(platform) {}
  void Set() override { inner_->Set(); }
  void Reset() override { inner_->Reset(); }
  // The real event is waited on in pieces chosen by BoundedWait, so under the virtual clock a long
  // timeout need not pass in real time. FaultThread::Join works the same way.
  bool Wait(uint32_t timeoutMs) override {
    return platform_->BoundedWait(
        timeoutMs, [&](uint32_t ms) { return inner_->Wait(ms); });
  }

 private:
  std::unique_ptr<Event> inner_;
  FaultPlatform* const platform_;
};

class FaultThread final : public Thread {
 public:
  FaultThread(std::unique_ptr<Thread> inner, FaultPlatform* platform)
      : inner_(std::move(inner)), platform_(platform) {}
  bool Join(uint32_t timeoutMs) override {
    return platform_->BoundedWait(
        timeoutMs, [&](uint32_t ms) { return inner_->Join(ms); });
  }
  uint32_t id() const override { return inner_->id(); }

 private:
  std::unique_ptr<Thread> inner_;
  FaultPlatform* const platform_;
};

}  // namespace

FaultPlatform::FaultPlatform(Platform* target) : PlatformWrapper(target) {}
FaultPlatform::~FaultPlatform() = default;

// ---- Switches

void FaultPlatform::SetDiskFullAfter(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t written = bytesWritten_.load();
  // The limit is an absolute total, not a remainder: with 250 bytes already written, allowing 100
  // more stores 350. A sum that would overflow is held at UINT64_MAX, the value that means no
  // limit.
  diskFullLimit_ = bytes > UINT64_MAX - written ? UINT64_MAX : written + bytes;
}

void FaultPlatform::ClearDiskFull() {
  std::lock_guard<std::mutex> lock(mutex_);
  diskFullLimit_ = UINT64_MAX;
}

void FaultPlatform::FailWrites(FileError cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  // FilterWrite and UpdateFile return this cause until it is set back to kNone.
  writeFailure_ = cause;
}

void FaultPlatform::FailOpens(const std::string& path, FileError cause) {
  // Mapped before the lock is taken, so that mutex_ is not held during a call into the target.
  std::string mapped = path.empty() ? std::string() : target()->MapPath(path);
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty path makes each open fail, whatever its name.
  if (path.empty()) {
    everyOpenFails_ = true;
    everyOpenCause_ = cause;
  } else {
    // Keyed by the mapped path, so that different spellings that map to the same file share one
    // entry. If the mapping gives nothing, the path as written is the key; OpenFails applies the
    // same rule.
    openFailures_[mapped.empty() ? path : mapped] = cause;
  }
}

void FaultPlatform::ClearOpenFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  openFailures_.clear();
  everyOpenFails_ = false;
}

void FaultPlatform::RemoveVolume(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as the index DriveOf gives, so 'C' and 'c' both become 2 and match paths on that drive.
  removedVolumes_.insert(std::tolower(static_cast<unsigned char>(letter)) -
                         'a');
}

void FaultPlatform::RestoreVolume(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  removedVolumes_.erase(std::tolower(static_cast<unsigned char>(letter)) - 'a');
}

void FaultPlatform::SetFreeSpace(char letter, uint64_t freeBytes,
                                 uint64_t totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A total of 0 is kept as a mark that DiskFreeSpace has to work the total out itself.
  freeSpace_[std::tolower(static_cast<unsigned char>(letter)) - 'a'] = {
      freeBytes, totalBytes};
}

void FaultPlatform::ClearFreeSpace(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  freeSpace_.erase(std::tolower(static_cast<unsigned char>(letter)) - 'a');
}

void FaultPlatform::SetRecentFreeSpace(char letter, uint64_t freeBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Kept apart from freeSpace_: this value answers only RecentFreeSpace and leaves DiskFreeSpace
  // as it was.
  recentFreeSpace_[std::tolower(static_cast<unsigned char>(letter)) - 'a'] =
      freeBytes;
}

void FaultPlatform::ClearRecentFreeSpace(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  recentFreeSpace_.erase(std::tolower(static_cast<unsigned char>(letter)) -
                         'a');
}

void FaultPlatform::HoldMutex(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the name is recorded and no real mutex is locked. As this is a set, holding a name twice
  // still takes just one release.
  heldMutexes_.insert(name);
}

void FaultPlatform::ReleaseMutex(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    heldMutexes_.erase(name);
  }
  // Wakes the threads in WaitHeldMutex, which then look at the set again. The lock is released
  // first, so that they can take it at once.
  changed_.notify_all();
}

void FaultPlatform::FailAllocationsAfter(int64_t allocations) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the allocations still allowed: 2 lets two succeed and fails the later ones, 0 fails
  // from the start, and a negative number switches the failures off.
  allocationsLeft_ = allocations;
}

// ---- Virtual clock

void FaultPlatform::UseVirtualClock(int64_t unixMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative start means the current real time. The monotonic clock also starts from its real
  // value, and from then on both stand still until something advances them.
  virtualUnixMs_ = unixMs < 0 ? RealUnixMs() : unixMs;
  virtualMonotonicMs_ = RealMonotonicMs();
  // Switched on last, because readers test this flag before they take the lock and must then find
  // both times filled in.
  virtual_.store(true);
}

void FaultPlatform::UseRealClock() { virtual_.store(false); }

void FaultPlatform::AdvanceMs(uint64_t ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both clocks move by the same amount, so spans measured on either one agree.
    virtualUnixMs_ += static_cast<int64_t>(ms);
    virtualMonotonicMs_ += ms;
  }
  changed_.notify_all();
}

int64_t FaultPlatform::NowUnixMs() {
  if (!virtual_.load()) return RealUnixMs();
  std::lock_guard<std::mutex> lock(mutex_);
  return virtualUnixMs_;
}

// Under the virtual clock, repeats short real attempts until one succeeds, the virtual deadline
// passes or a slice of real time is used up. In the last case it moves the clock to the deadline
// itself. With the clock at 1000 and a timeout of 5000, the deadline is 6000; if nobody advances
// the clock, it jumps to 6000 after the slice and the wait reports a timeout.
bool FaultPlatform::BoundedWait(uint32_t timeoutMs,
                                const std::function<bool(uint32_t)>& attempt) {
  if (!virtual_.load() || timeoutMs == 0 || timeoutMs == kInfinite)
    return attempt(timeoutMs);
  const uint64_t deadline = MonotonicMs() + timeoutMs;
  const auto realStart = std::chrono::steady_clock::now();
  const auto slice = std::chrono::milliseconds(realSliceMs_.load());
  for (;;) {
    // Tried before the deadline is checked, so something that is already ready counts even when
    // the clock has passed the deadline. The 1 ms is real time and keeps the loop from spinning.
    if (attempt(1)) return true;
    if (MonotonicMs() >= deadline) return false;
    if (std::chrono::steady_clock::now() - realStart >= slice) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have advanced the clock since the last check. Only a clock still
        // short of the deadline is moved, so it never runs backwards here and the unsigned
        // subtraction cannot wrap.
        if (virtualMonotonicMs_ < deadline) {
          const uint64_t step = deadline - virtualMonotonicMs_;
          virtualMonotonicMs_ += step;
          virtualUnixMs_ += static_cast<int64_t>(step);
        }
      }
      changed_.notify_all();
      return false;
    }
  }
}

bool FaultPlatform::IsMutexHeld(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldMutexes_.count(name) != 0;
}

bool FaultPlatform::WaitHeldMutex(const std::string& name, uint32_t timeoutMs) {
  // Takes the lock itself on each attempt, which is why BoundedWait must call it without holding
  // mutex_.
  auto released = [&](uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto free = [&] { return heldMutexes_.count(name) == 0; };
    if (ms == kInfinite) {
      changed_.wait(lock, free);
      return true;
    }
    // Returns whether the name is free at the end, so a release that arrives just as the time runs
    // out still counts.
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), free);
  };
  return BoundedWait(timeoutMs, released);
}

// ---- Debug capture

std::vector<std::string> FaultPlatform::DebugLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return debugLines_;
}

bool FaultPlatform::Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : debugLines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void FaultPlatform::ClearDebugLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  debugLines_.clear();
}

void FaultPlatform::SetDebugHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  debugHook_ = std::move(hook);
}

// ---- Platform

bool FaultPlatform::VolumeRemoved(const std::string& path) {
  int drive = DriveOf(path);
  // Paths without a drive letter cannot be on a removed volume.
  if (drive < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return removedVolumes_.count(drive) != 0;
}

Status FaultPlatform::NoVolume(const std::string& path) const {
  return Status::Error(FileError::kBadPath, ENOENT, path);
}

bool FaultPlatform::OpenFails(const std::string& path, FileError* cause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The general switch wins over the entries for single paths.
    if (everyOpenFails_) {
      *cause = everyOpenCause_;
      return true;
    }
    // Leaves early when no path is set to fail, which spares the target a mapping on each ordinary
    // open.
    if (openFailures_.empty()) return false;
  }
  // The lock is dropped around this call into the target and taken again for the lookup, so the
  // entries may have changed in between; the lookup uses what is there then.
  std::string mapped = target()->MapPath(path);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = openFailures_.find(mapped.empty() ? path : mapped);
  if (it == openFailures_.end()) return false;
  *cause = it->second;
  return true;
}

std::string FaultPlatform::MapPath(const std::string& path) {
  return VolumeRemoved(path) ? std::string() : target()->MapPath(path);
}

Status FaultPlatform::NewFile(const std::string& path, OpenMode mode,
                              std::unique_ptr<File>* file) {
  // Cleared first, so that the caller holds no old file after a failure.
  file->reset();
  // A removed volume is checked before the set open failures, so its error is the one reported
  // when both apply.
  if (VolumeRemoved(path)) return NoVolume(path);
  FileError cause;
  if (OpenFails(path, &cause))
    return Status::Error(cause, ErrnoOf(cause), path);
  std::unique_ptr<File> inner;
  Status status = target()->NewFile(path, mode, &inner);
  if (!status.ok()) return status;
  *file = std::make_unique<FaultFile>(std::move(inner), this);
  return status;
}

Status FaultPlatform::CreateFolder(const std::string& path) {
  return VolumeRemoved(path) ? NoVolume(path) : target()->CreateFolder(path);
}

Status FaultPlatform::RemoveFolder(const std::string& path) {
  return VolumeRemoved(path) ? NoVolume(path) : target()->RemoveFolder(path);
}

Status FaultPlatform::RemoveFile(const std::string& path) {
  return VolumeRemoved(path) ? NoVolume(path) : target()->RemoveFile(path);
}

Status FaultPlatform::RenameFile(const std::string& from,
                                 const std::string& to) {
  // Either end on a removed volume fails the rename before the target is asked, and the error
  // names the path concerned.
  if (VolumeRemoved(from)) return NoVolume(from);
  if (VolumeRemoved(to)) return NoVolume(to);
  return target()->RenameFile(from, to);
}

bool FaultPlatform::FileExists(const std::string& path) {
  return !VolumeRemoved(path) && target()->FileExists(path);
}

Status FaultPlatform::GetFileInfo(const std::string& path, FindData* info) {
  return VolumeRemoved(path) ? NoVolume(path)
                             : target()->GetFileInfo(path, info);
}

Status FaultPlatform::FindFiles(const std::string& pattern,
                                std::vector<FindData>* entries) {
  entries->clear();
  return VolumeRemoved(pattern) ? NoVolume(pattern)
                                : target()->FindFiles(pattern, entries);
}

Status FaultPlatform::SetAttributes(const std::string& path,
                                    uint32_t attributes) {
  return VolumeRemoved(path) ? NoVolume(path)
                             : target()->SetAttributes(path, attributes);
}

Status FaultPlatform::UpdateFile(
    const std::string& path,
    const std::function<bool(std::string* contents)>& update) {
  if (VolumeRemoved(path)) return NoVolume(path);
  FileError cause;
  if (OpenFails(path, &cause))
    return Status::Error(cause, ErrnoOf(cause), path);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The update does not go through a FaultFile, so the write failure is checked here, before the
    // callback can run.
    if (writeFailure_ != FileError::kNone) {
      return Status::Error(writeFailure_, ErrnoOf(writeFailure_), path);
    }
  }
  return target()->UpdateFile(path, update);
}

uint32_t FaultPlatform::LogicalDrives() {
  uint32_t bits = target()->LogicalDrives();
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears the bit of each removed drive: 1101 in binary without drive 2 becomes 1001.
  for (int drive : removedVolumes_) bits &= ~(1u << drive);
  return bits;
}

int FaultPlatform::DriveType(const std::string& root) {
  // A bare letter such as "c" is probed as "c:", since DriveOf needs the colon. The target still
  // receives the root as it was given.
  std::string probe = root.size() == 1 ? root + ":" : root;
  return VolumeRemoved(probe) ? kDriveNoRootDir : target()->DriveType(root);
}

bool FaultPlatform::DiskFreeSpace(const std::string& path,
                                  uint64_t* availableToCaller, uint64_t* total,
                                  uint64_t* totalFree) {
  *availableToCaller = *total = *totalFree = 0;
  if (VolumeRemoved(path)) return false;
  int drive = DriveOf(path);
  std::pair<uint64_t, uint64_t> set;
  bool overridden = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = freeSpace_.find(drive);
    if (drive >= 0 && it != freeSpace_.end()) {
      set = it->second;
      overridden = true;
    }
  }
  if (!overridden)
    return target()->DiskFreeSpace(path, availableToCaller, total, totalFree);
  // The real size matters only when no total was set. The larger of the free amount and the real
  // size is then reported, so free space does not exceed the total: 600 free on a drive of 500
  // gives a total of 600.
  uint64_t realAvailable = 0, realTotal = 0, realFree = 0;
  target()->DiskFreeSpace(path, &realAvailable, &realTotal, &realFree);
  *availableToCaller = *totalFree = set.first;
  *total = set.second != 0 ? set.second : std::max(set.first, realTotal);
  return true;
}

bool FaultPlatform::RecentFreeSpace(const std::string& path,
                                    uint64_t /*maxAgeMs*/,
                                    uint64_t* totalFree) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = recentFreeSpace_.find(DriveOf(path));
  // Without a set value the answer is false and the target is not asked, so a test has to provide
  // the recent figure itself.
  if (it == recentFreeSpace_.end()) return false;
  *totalFree = it->second;
  return true;
}

Status FaultPlatform::NewMutex(const char* name, bool initiallyOwned,
                               const MutexSecurity* security,
                               std::unique_ptr<Mutex>* mutex) {
  mutex->reset();
  // A null name becomes an empty key, for which simulated holds are skipped, so HoldMutex affects
  // named mutexes only.
  std::string key = name != nullptr ? name : "";
  // While a test holds the name, the real mutex is created unowned even if ownership was
  // requested, because the simulated holder counts as the owner.
  bool held = !key.empty() && IsMutexHeld(key);
  std::unique_ptr<Mutex> inner;
  Status status =
      target()->NewMutex(name, initiallyOwned && !held, security, &inner);
  if (!status.ok()) return status;
  *mutex = std::make_unique<FaultMutex>(std::move(inner), this, key);
  return status;
}

std::unique_ptr<Event> FaultPlatform::NewEvent(bool manualReset,
                                               bool initiallySet) {
  auto inner = target()->NewEvent(manualReset, initiallySet);
  if (inner == nullptr) return nullptr;
  return std::make_unique<FaultEvent>(std::move(inner), this);
}

std::unique_ptr<Thread> FaultPlatform::StartThread(std::function<void()> body) {
  auto inner = target()->StartThread(std::move(body));
  if (inner == nullptr) return nullptr;
  return std::make_unique<FaultThread>(std::move(inner), this);
}

KezSystemTime FaultPlatform::LocalTime() {
  if (!virtual_.load()) return target()->LocalTime();
  const int64_t now = NowUnixMs();
  KezSystemTime local;
  // Splits the time into seconds and a millisecond remainder: 1234567 becomes 1234 s and 567 ms.
  UnixToLocal(now / 1000, static_cast<uint16_t>(now % 1000), &local);
  return local;
}

int64_t FaultPlatform::UnixTime() {
  if (!virtual_.load()) return target()->UnixTime();
  return NowUnixMs() / 1000;
}

uint64_t FaultPlatform::MonotonicMs() {
  if (!virtual_.load()) return target()->MonotonicMs();
  std::lock_guard<std::mutex> lock(mutex_);
  return virtualMonotonicMs_;
}

void FaultPlatform::SleepMs(uint32_t ms) {
  if (!virtual_.load()) {
    target()->SleepMs(ms);
    return;
  }
  // Under the virtual clock the whole sleep is added to the time at once, so a sleep of 60000 ms
  // takes only about 1 ms in reality.
  AdvanceMs(ms);
  // Let other threads run, as a real sleep would.
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FaultPlatform::DebugOutput(const std::string& message) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    debugLines_.push_back(message);
    // Copied under the lock and called after it is released, so that a hook may itself call
    // DebugLines or a switch without blocking on mutex_.
    hook = debugHook_;
  }
  if (hook) hook(message);
  if (forwardDebug_.load()) target()->DebugOutput(message);
}

void* FaultPlatform::AllocZeroed(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero is tested before the count goes down, so it stays at zero and later allocations keep
    // failing. A negative count passes both tests unchanged.
    if (allocationsLeft_ == 0) return nullptr;
    if (allocationsLeft_ > 0) --allocationsLeft_;
  }
  return target()->AllocZeroed(bytes);
}

// Applies the set write failure first and the disk-full limit second. With a limit of 350, 300
// bytes written and 80 requested, there is room for 50: those 50 are written and the call still
// returns kDiskFull.
Status FaultPlatform::FilterWrite(
    const std::string& path, size_t n,
    const std::function<Status(size_t allowed)>& write) {
  size_t allowed = n;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeFailure_ != FileError::kNone)
      return Status::Error(writeFailure_, ErrnoOf(writeFailure_), path);
    const uint64_t written = bytesWritten_.load();
    if (diskFullLimit_ != UINT64_MAX) {
      const uint64_t room =
          diskFullLimit_ > written ? diskFullLimit_ - written : 0;
      if (n > room) {
        allowed = static_cast<size_t>(room);
        full = true;
      }
    }
    // Counted before the write and under the lock, so that two threads writing at once cannot both
    // claim the same remaining room.
    bytesWritten_ += allowed;
  }
  // With no room left the real file is not touched. An empty write on a disk that is not full
  // still goes through, so the real file decides its result.
  if (allowed > 0 || !full) {
    Status status = write(allowed);
    if (!status.ok()) {
      // A real failure gives back the whole reservation, and its own error is returned instead of
      // the disk-full one.
      bytesWritten_ -= allowed;
      return status;
    }
  }
  if (full) return Status::Error(FileError::kDiskFull, ENOSPC, path);
  return Status::OK();
}

}  // namespace kez::test
