// FaultPlatform: a platform for in-process tests that forwards everything to
// another platform (the default one unless told otherwise) and can be
// switched to fail the way disks, volumes and clocks fail in the field.
//
//   FaultPlatform fault;
//   ScopedPlatform use(&fault);          // SetPlatform(&fault) ...
//   SetPlatform(nullptr) fault.SetDiskFullAfter(4096);        // File::Write
//   fails with kDiskFull past 4 KiB fault.UseVirtualClock();             //
//   time stands still until advanced fault.AdvanceMs(3 * 60 * 1000);
//   EXPECT_TRUE(fault.Logged("(CFileMgr) ..."));
//
// Switches (all off at construction; every one may be changed at any time,
// from any thread):
// - Writes: SetDiskFullAfter(n): the writes of all files opened through this
//   platform together may write n more bytes; the write that crosses the
//   limit writes what fits and fails with kDiskFull, as a full disk does.
//   FailWrites(cause): every File::Write fails with `cause` and writes
//   nothing (kNone turns it off).
// - Opens: FailOpens(path, cause): NewFile and UpdateFile of `path` (same
//   file after mapping, any case) fail with `cause`; an empty path fails
//   every open.  ClearOpenFailures() ends them.
// - Volumes: RemoveVolume('d'): drive d has no volume (paths on it map to
//   nothing and fail with kBadPath, its logical-drive bit is clear, its type
//   is kDriveNoRootDir, its free-space query fails).  RestoreVolume('d').
//   SetFreeSpace('d', bytes[, total]): the free-space query of drive d
//   reports `bytes` free (both free figures) and `total` (default: the
//   larger of bytes and the real total).  ClearFreeSpace('d').
//   SetRecentFreeSpace('d', bytes): RecentFreeSpace of drive d reports
//   `bytes`, however old it may be asked for (by default it has none, so
//   that every caller queries); ClearRecentFreeSpace('d').
// - Mutexes: HoldMutex(name): the named mutex counts as held by another
//   process: Lock times out (after the time-out; kInfinite waits until
//   ReleaseMutex(name)).
// - Memory: FailAllocationsAfter(n): n more AllocZeroed calls succeed, then
//   they return null (n < 0: off).
// - Clock: UseVirtualClock(unixMs): LocalTime, UnixTime and MonotonicMs come
//   from a virtual clock that stands still until AdvanceMs or SleepMs moves
//   it (SleepMs returns at once, having advanced it; it also yields the
//   processor for a moment so that other threads run).  Bounded waits of the
//   objects this platform makes (Event::Wait, Thread::Join, Mutex::Lock with
//   a time-out other than 0 and kInfinite) wait in real time only up to the
//   real wait slice (SetRealWaitSliceMs, default 20 ms); if still not done,
//   they advance the virtual clock to their deadline and report the
//   time-out.  They end early, timed out, when the virtual clock passes
//   their deadline (AdvanceMs from the test).  So a test can check "did not
//   end within 60 seconds" in milliseconds; a wait that should succeed must
//   be given the real time it needs within the slice.
// - Debug output: every DebugOutput message is captured (and also forwarded
//   unless ForwardDebugOutput(false)); DebugLines(), Logged(text) (some
//   message contains text), ClearDebugLines().  SetDebugHook(f) calls f with
//   every message as well.
//
// Install it with ScopedPlatform (or SetPlatform) before the code under test
// starts threads, and uninstall it before it is destroyed.
#ifndef TESTS_TESTLIB_FAULT_PLATFORM_H_
#define TESTS_TESTLIB_FAULT_PLATFORM_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kez::test {

class FaultPlatform : public PlatformWrapper {
 public:
  explicit FaultPlatform(Platform* target = Platform::Default());
  ~FaultPlatform() override;

  // ---- Switches
  void SetDiskFullAfter(uint64_t bytes);
  void ClearDiskFull();
  void FailWrites(FileError cause);
  void FailOpens(const std::string& path, FileError cause);
  void ClearOpenFailures();
  void RemoveVolume(char letter);
  void RestoreVolume(char letter);
  void SetFreeSpace(char letter, uint64_t freeBytes, uint64_t totalBytes = 0);
  void ClearFreeSpace(char letter);
  void SetRecentFreeSpace(char letter, uint64_t freeBytes);
  void ClearRecentFreeSpace(char letter);
  void HoldMutex(const std::string& name);
  void ReleaseMutex(const std::string& name);
  void FailAllocationsAfter(int64_t allocations);

  // ---- Virtual clock
  // Starts the virtual clock at `unixMs` (ms since 1970 UTC; negative: the
  // real time now).
  void UseVirtualClock(int64_t unixMs = -1);
  void UseRealClock();
  bool virtualClock() const { return virtual_.load(); }
  void AdvanceMs(uint64_t ms);
  void SetRealWaitSliceMs(uint32_t ms) { realSliceMs_.store(ms); }
  // Virtual ms since 1970 (or the real time when the clock is real).
  int64_t NowUnixMs();

  // ---- Debug capture
  std::vector<std::string> DebugLines();
  bool Logged(const std::string& text);
  void ClearDebugLines();
  void ForwardDebugOutput(bool forward) { forwardDebug_.store(forward); }
  void SetDebugHook(std::function<void(const std::string&)> hook);

  // Bytes written through File::Write of files opened here.
  uint64_t bytesWritten() const { return bytesWritten_.load(); }

  // ---- Platform
  std::string MapPath(const std::string& path) override;
  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;
  Status CreateFolder(const std::string& path) override;
  Status RemoveFolder(const std::string& path) override;
  Status RemoveFile(const std::string& path) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  bool FileExists(const std::string& path) override;
  Status GetFileInfo(const std::string& path, FindData* info) override;
  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override;
  Status SetAttributes(const std::string& path, uint32_t attributes) override;
  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override;
  uint32_t LogicalDrives() override;
  int DriveType(const std::string& root) override;
  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override;
  bool RecentFreeSpace(const std::string& path, uint64_t maxAgeMs,
                       uint64_t* totalFree) override;
  Status NewMutex(const char* name, bool initiallyOwned,
                  const MutexSecurity* security,
                  std::unique_ptr<Mutex>* mutex) override;
  std::unique_ptr<Event> NewEvent(bool manualReset, bool initiallySet) override;
  std::unique_ptr<Thread> StartThread(std::function<void()> body) override;
  KezSystemTime LocalTime() override;
  int64_t UnixTime() override;
  uint64_t MonotonicMs() override;
  void SleepMs(uint32_t ms) override;
  void DebugOutput(const std::string& message) override;
  void* AllocZeroed(size_t bytes) override;

  // Used by the objects this platform makes.
  // Writes `n` bytes through `write` unless a switch says otherwise.
  Status FilterWrite(const std::string& path, size_t n,
                     const std::function<Status(size_t allowed)>& write);
  // A bounded wait: `attempt(ms)` waits up to ms of real time and says
  // whether it succeeded.
  bool BoundedWait(uint32_t timeoutMs,
                   const std::function<bool(uint32_t)>& attempt);
  // Waits for a held mutex `name` to be released; false on time-out.
  bool WaitHeldMutex(const std::string& name, uint32_t timeoutMs);
  bool IsMutexHeld(const std::string& name);

 private:
  bool VolumeRemoved(const std::string& path);
  Status NoVolume(const std::string& path) const;
  bool OpenFails(const std::string& path, FileError* cause);

  std::mutex mutex_;
  std::condition_variable changed_;

  std::atomic<uint64_t> bytesWritten_{0};
  uint64_t diskFullLimit_ =
      UINT64_MAX;  // GUARDED_BY(mutex_): total bytes allowed
  FileError writeFailure_ = FileError::kNone;
  std::map<std::string, FileError> openFailures_;  // mapped path -> cause
  bool everyOpenFails_ = false;
  FileError everyOpenCause_ = FileError::kNone;
  std::set<int> removedVolumes_;
  std::map<int, std::pair<uint64_t, uint64_t>> freeSpace_;  // free, total
  std::map<int, uint64_t> recentFreeSpace_;
  std::set<std::string> heldMutexes_;
  int64_t allocationsLeft_ = -1;

  std::atomic<bool> virtual_{false};
  int64_t virtualUnixMs_ = 0;
  uint64_t virtualMonotonicMs_ = 0;
  std::atomic<uint32_t> realSliceMs_{20};

  std::vector<std::string> debugLines_;
  std::atomic<bool> forwardDebug_{true};
  std::function<void(const std::string&)> debugHook_;
};

// Installs a platform for the scope: SetPlatform(p), then SetPlatform(nullptr).
class ScopedPlatform {
 public:
  explicit ScopedPlatform(Platform* platform) { SetPlatform(platform); }
  ~ScopedPlatform() { SetPlatform(nullptr); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace kez::test

#endif  // TESTS_TESTLIB_FAULT_PLATFORM_H_
