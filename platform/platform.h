// The platform layer: everything the operating system gives the library,
// behind one interface, so that the rest of the code never calls the
// operating system itself and tests can replace or wrap any of it
// (PlatformWrapper below; tests/testlib has a fault-injecting platform).
//
// Paths.  Every path argument is a Windows path ("D:\rec\cam01", any case)
// or a Linux path ("/var/rec", backslashes also separate).  A drive letter
// maps to the folder KEZ_DRIVES gives it; a letter that is not configured
// has no volume and everything on it fails with FileError::kBadPath (as a
// missing path does on Windows).  Each existing component is found exactly
// first and then without regard to ASCII case; a created component keeps
// the case it was given.  "." and ".." are resolved lexically and never
// climb above the drive's root.  (That is the Linux backend; on Windows
// drive letters are the machine's own, Windows resolves the paths, and
// KEZ_DRIVES and KEZ_LOCK_DIR do not apply: platform/win32.)
//
// Files in use.  As on Windows, a file that the layer has open for writing
// (OpenMode other than kRead), in this or any other process, is neither
// removed nor renamed, nor replaced by a rename or an update: those fail
// with FileError::kSharingViolation and leave the file and its writer as
// they were.  The mark ends when the file is closed or its process ends
// (even killed).  The test and the removal are one step for every process
// that uses the layer: a writer opening the file meanwhile waits for it and
// then opens whatever the path names afterwards.  Files open for reading
// do not count, and neither does what a link points to: the link itself is
// removed.  A file system without flock (or a file this user can neither
// read nor write, so that no writer of this user has it open) cannot tell
// and is treated as not in use.
//
// Thread safety: every operation of Platform may be called from any thread
// at the same time.  File, Mutex, Event and Thread objects may be shared
// between threads unless their comment says otherwise.
#ifndef PLATFORM_PLATFORM_H_
#define PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/frame_path.h"

namespace kez {

// Causes of failed file operations, numbered as the Windows class library
// numbers its file-exception causes.
enum class FileError : int {
  kNone = 0,
  kGeneric = 1,
  kFileNotFound = 2,
  kBadPath = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kInvalidFile = 6,
  kRemoveCurrentDir = 7,
  kDirectoryFull = 8,
  kBadSeek = 9,
  kHardIO = 10,
  kSharingViolation = 11,
  kLockViolation = 12,
  kDiskFull = 13,
  kEndOfFile = 14,
};

// The WRITER_ERR_* sub-code (1 to 14) that reports a failed file operation.
int WriterErrorFromFileError(FileError cause);

// The system's text of a Status's sys_error(): an errno on Linux, a Win32
// error code on Windows (each backend has its own).
std::string SystemErrorText(int sysError);

// Result of a platform operation: success, or a cause with the system error
// number and the path concerned.
class Status {
 public:
  Status() = default;  // success
  static Status OK() { return Status(); }
  static Status Error(FileError cause, int sysError, std::string context) {
    return Status(cause, sysError, std::move(context));
  }
  // The cause that errno `err` maps to (ENOENT file not found, EACCES access
  // denied, ENOSPC disk full, EIO hardware error, EMFILE too many open
  // files, ...), with the path as context.
  static Status FromErrno(int err, std::string context);

  bool ok() const { return cause_ == FileError::kNone; }
  FileError cause() const { return cause_; }
  int sys_error() const { return sysError_; }
  const std::string& context() const { return context_; }
  std::string ToString() const;

 private:
  Status(FileError cause, int sysError, std::string context)
      : cause_(cause), sysError_(sysError), context_(std::move(context)) {}
  FileError cause_ = FileError::kNone;
  int sysError_ = 0;
  std::string context_;
};

// File attributes, with the values of Windows.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrNormal = 0x80;
constexpr uint32_t kAttrReparsePoint = 0x400;  // a symbolic link

// Drive types, with the values of Windows.
constexpr int kDriveUnknown = 0;
constexpr int kDriveNoRootDir = 1;
constexpr int kDriveRemovable = 2;
constexpr int kDriveFixed = 3;
constexpr int kDriveRemote = 4;
constexpr int kDriveCdrom = 5;
constexpr int kDriveRamdisk = 6;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class OpenMode {
  kRead,          // existing file, read only
  kReadWrite,     // existing file, read and write
  kOpenAlways,    // read and write; created when missing, contents kept
  kCreateAlways,  // read and write; created, or truncated when it exists
};

enum class Whence { kBegin, kCurrent, kEnd };

// An open file.  Unbuffered: every call is one system call.  Not for use by
// two threads at once.  Destruction closes the file.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  // Reads up to n bytes; *got receives the count (0 at the end of the file).
  virtual Status Read(void* buffer, size_t n, size_t* got) = 0;
  // Writes all n bytes or fails (a short write on a full disk is kDiskFull).
  virtual Status Write(const void* data, size_t n) = 0;
  virtual Status Seek(int64_t offset, Whence whence,
                      uint64_t* position = nullptr) = 0;
  virtual Status SetLength(uint64_t length) = 0;
  virtual Status GetLength(uint64_t* length) = 0;
  // Forces written data, and what is needed to read it back (its size and
  // blocks), to the disk.
  virtual Status Sync() = 0;
  // Hands what was written since the last call to the device without
  // waiting for it, and keeps the file's share of the page cache bounded
  // (the Linux backend's write-behind, README "Writing and power cuts").  For
  // a file written in cycles: once a cycle, after its writes.  Failures of
  // the device are not reported here but by Complete, Sync or Close.
  // Nothing by default.
  virtual void WriteBehind() {}
  // The file is finished: what was written is on the device (as Sync) when
  // this returns, so that the caller may make it known.  A backend set to
  // leave all writing to the system returns at once.  Sync by default.
  virtual Status Complete() { return Sync(); }
  virtual Status Close() = 0;
  // The path the file was opened with.
  virtual const std::string& path() const = 0;
};

// One entry of a folder listing.
struct FindData {
  std::string name;           // as stored on disk
  uint32_t attributes = 0;    // kAttr*
  uint64_t size = 0;          // 0 for folders
  int64_t creationTime = 0;   // 100-ns units since 1601-01-01 UTC
  int64_t lastWriteTime = 0;  // likewise
};

// Result of a wait on a Mutex, with the values of Windows.
enum class WaitResult : int {
  kAcquired = 0,
  kAbandoned = 128,  // acquired; the previous owner ended without releasing
  kTimeout = 258,
  kFailed = -1,
};

// A mutex as Windows has it: recursive (the owning thread may lock again and
// must unlock as often), timed, released when its owner thread or process
// ends (the next owner learns this as kAbandoned).  A named mutex is shared
// by every process that uses the same KEZ_LOCK_DIR.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual ~Mutex() = default;

  // timeoutMs 0 tries, kInfinite waits without limit.
  virtual WaitResult Lock(uint32_t timeoutMs) = 0;
  // False when the calling thread does not own the mutex.
  virtual bool Unlock() = 0;
};

// Access given to a named mutex's lock object.
struct MutexSecurity {
  bool everyoneFullAccess = false;  // readable and writable by every user
};

// An event as Windows has it.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event() = default;

  virtual void Set() = 0;
  virtual void Reset() = 0;
  // True when the event was signalled within timeoutMs (kInfinite: no
  // limit).  An auto-reset event is reset by a successful wait.
  virtual bool Wait(uint32_t timeoutMs) = 0;
};

// A running thread.  Destroying a Thread that has not ended detaches it.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread() = default;

  // Waits up to timeoutMs (kInfinite: no limit) for the thread to end; true
  // when it has ended.
  virtual bool Join(uint32_t timeoutMs) = 0;
  virtual uint32_t id() const = 0;
};

// A folder held open for work on many of its entries: each operation looks
// up one name in it instead of the whole path, and the folder stays the
// one that was opened even if a link is put in the place of its path.  Not
// for use by two threads at once.  Destruction closes it.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  virtual ~Folder() = default;

  // Removes the entry `name` (one component, no separator) when it is a
  // regular file, under the rules of Platform::RemoveFile (a read-only file
  // is kAccessDenied, a file in use kSharingViolation); anything else (a
  // link, a folder) is refused with kAccessDenied and left as it is.
  // *freedBytes, when given, receives at least the disk space the removal
  // gave back (the larger of the file's blocks and its size; 0 for a file
  // that has other names).
  virtual Status RemoveRegularFile(const std::string& name,
                                   uint64_t* freedBytes = nullptr) = 0;
};

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  virtual ~Platform() = default;

  // The backend of this build (one per operating system), created at first
  // use and never destroyed.
  static Platform* Default();

  // ---- Paths
  // The system's path that `path` maps to (Linux: below the drive folder;
  // Windows: the full path); empty when its drive has no volume.
  virtual std::string MapPath(const std::string& path) = 0;

  // ---- Files and folders
  // Opens or creates the file at path.  A file opened for writing is in use
  // (see above) until the File is closed or destroyed.  Fails with
  // kAccessDenied for a folder, or for a read-only file opened for writing;
  // with kSharingViolation when a removal, rename or update of the file
  // keeps holding it (for seconds; they hold it for a moment).
  virtual Status NewFile(const std::string& path, OpenMode mode,
                         std::unique_ptr<File>* file) = 0;
  // Creates one folder level; fails when it exists or its parent is missing.
  virtual Status CreateFolder(const std::string& path) = 0;
  // Removes an empty folder.
  virtual Status RemoveFolder(const std::string& path) = 0;
  // Removes a file (or a symbolic link, never what it points to).  As on
  // Windows a read-only file is not removed (kAccessDenied), nor a file in
  // use (kSharingViolation); a folder is refused with kAccessDenied.
  virtual Status RemoveFile(const std::string& path) = 0;
  // Renames, replacing an existing target atomically.  Fails with
  // kSharingViolation (context: the path concerned) when `from`, or the
  // file `to` would replace, is in use.
  virtual Status RenameFile(const std::string& from, const std::string& to) = 0;
  // Opens the folder at path; a path whose last component is a link (or no
  // folder) is refused with kAccessDenied.
  virtual Status OpenFolder(const std::string& path,
                            std::unique_ptr<Folder>* folder) = 0;
  // True when a file or folder exists at path.
  virtual bool FileExists(const std::string& path) = 0;
  // Facts of the file or folder at path (its name in `name`).
  virtual Status GetFileInfo(const std::string& path, FindData* info) = 0;
  // Lists the entries of a folder that match the last component of
  // `pattern` ("D:\rec\*.avi", "...\*.*", "...\*", an exact name): `*` and
  // `?` wildcards, no regard to case, "*.*" matches every name.  Never lists
  // "." or "..", nor a name with a backslash (no Windows name has one, and a
  // path built from it would name another file).  A missing folder lists
  // nothing (the status says why).
  virtual Status FindFiles(const std::string& pattern,
                           std::vector<FindData>* entries) = 0;
  // Sets the attributes: kAttrReadOnly makes the file read-only, kAttrNormal
  // (or no read-only bit) makes it writable again.
  virtual Status SetAttributes(const std::string& path,
                               uint32_t attributes) = 0;
  // Read-modify-write of a whole small file (configuration files): reads
  // the file at path (empty text when it is missing), calls `update` with
  // it and, when `update` returns true, replaces the file with the changed
  // text atomically (a crash leaves the old or the new contents, never a
  // mixture).  Updates of the same file by any thread or process are
  // serialised, so that none works on contents that another replaces.  A
  // missing file is created (the rest of its path must exist); a read-only
  // one is not changed (kAccessDenied), nor one in use (kSharingViolation,
  // without calling `update`).  `update` must not call back into UpdateFile
  // for the same file.
  virtual Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) = 0;

  // ---- Volumes
  // Bit i is set for each configured drive letter 'a' + i whose folder
  // exists.
  virtual uint32_t LogicalDrives() = 0;
  // kDrive* of a root ("c:\"); kDriveNoRootDir for an unknown letter or a
  // missing folder.
  virtual int DriveType(const std::string& root) = 0;
  // The three figures of the Windows free-space query for the volume of
  // `path`; false when the path has no volume.
  virtual bool DiskFreeSpace(const std::string& path,
                             uint64_t* availableToCaller, uint64_t* total,
                             uint64_t* totalFree) = 0;
  // The total free bytes that DiskFreeSpace last found for the volume of
  // `path`, when it found them at most maxAgeMs ago: no system call, for
  // callers on a thread that must not wait (a camera's key frames).  False
  // when there is no such figure: never asked, the last query failed, or a
  // volume that is measured afresh at every query.  By default there is
  // none, also in a wrapper, which may answer DiskFreeSpace otherwise than
  // its target.
  virtual bool RecentFreeSpace(const std::string& /*path*/,
                               uint64_t /*maxAgeMs*/, uint64_t* /*totalFree*/) {
    return false;
  }
  // Asks DiskFreeSpace for the volume of `path` when it was last asked more
  // than olderThanMs ago, so that RecentFreeSpace keeps a figure; nothing
  // where RecentFreeSpace keeps none.  For a thread that may wait.
  virtual void RefreshFreeSpace(const std::string& /*path*/,
                                uint64_t /*olderThanMs*/) {}

  // ---- Synchronisation
  // name null or empty: a process-local mutex.  Otherwise a machine-wide
  // one ("Global\..." names), created or opened.  security may be null.
  virtual Status NewMutex(const char* name, bool initiallyOwned,
                          const MutexSecurity* security,
                          std::unique_ptr<Mutex>* mutex) = 0;
  virtual std::unique_ptr<Event> NewEvent(bool manualReset,
                                          bool initiallySet) = 0;
  // Starts `body` on a new thread; null when no thread could be made.
  virtual std::unique_ptr<Thread> StartThread(std::function<void()> body) = 0;

  // ---- Time (tests replace these to run rules of minutes in no time)
  virtual KezSystemTime LocalTime() = 0;  // now, local
  virtual int64_t UnixTime() = 0;         // now, seconds since 1970 UTC
  virtual uint64_t MonotonicMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;

  // ---- Process and module
  // The host executable's folder (KEZ_EXE_FOLDER, else the folder of
  // /proc/self/exe or of the process's module), without a trailing
  // separator.
  virtual std::string ExeFolder() = 0;
  // Full path of the loaded library file (libKezLocalWriter.so or
  // KezLocalWriter.dll, or the executable when the library is linked
  // statically); empty when unknown.
  virtual std::string LibraryPath() = 0;
  virtual uint32_t ProcessId() = 0;

  // ---- Diagnostics
  // One message, as given, to KEZ_DEBUG_OUTPUT (stderr, or a file appended
  // to atomically so that lines of threads and processes never interleave);
  // discarded when unset.
  virtual void DebugOutput(const std::string& message) = 0;

  // ---- Memory
  // Zero-filled heap block; null on failure (never throws).
  virtual void* AllocZeroed(size_t bytes) = 0;
  virtual void Free(void* block) = 0;
};

// The platform that the library uses: Platform::Default() unless a test
// installed another.
Platform* GetPlatform();
// Installs `platform` (null restores the default).  Tests only; the caller
// keeps ownership and must restore the default before destroying it.
void SetPlatform(Platform* platform);

// Formats like printf and writes the result with DebugOutput.  (MinGW's
// printf archetype is Microsoft's; the library's is the C99 one.)
#if defined(__MINGW32__)
void DebugLog(const char* format, ...)
    __attribute__((format(gnu_printf, 1, 2)));
#else
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
#endif

// Reads KEZ_DRIVES, KEZ_LOCK_DIR and KEZ_DEBUG_OUTPUT again (they are read
// at first use).  For tests that point them at temporary folders; not for
// use while other threads work with the platform.
void ReloadPlatformSettings();

// The library's process-wide objects (the platform and its settings, the
// database component) are never destroyed at process exit, where threads may
// still use them.  When the library file itself is unloaded (dlclose of the
// last reference), its unload releases them once every thread of the
// library has ended: each object registers its release when it is made
// (AtModuleRelease), and ReleaseModuleObjects runs the releases, newest
// first, and forgets them.  A program that links the core never releases
// them.
void AtModuleRelease(void (*release)());
void ReleaseModuleObjects();

// Windows: the library is being freed, and its teardown runs under the
// loader lock, where no thread can end.  Joins from now on return once a
// thread's work is done and leave its end to the time after the unload
// (the thread runs no code of the library any more).  Nothing elsewhere.
void NoteUnloadUnderLoaderLock();

// Forwards every operation to another open file, so that a wrapping
// platform overrides only what it needs.
class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target)
      : target_(std::move(target)) {}
  File* target() const { return target_.get(); }

  Status Read(void* buffer, size_t n, size_t* got) override {
    return target_->Read(buffer, n, got);
  }
  Status Write(const void* data, size_t n) override {
    return target_->Write(data, n);
  }
  Status Seek(int64_t offset, Whence whence,
              uint64_t* position = nullptr) override {
    return target_->Seek(offset, whence, position);
  }
  Status SetLength(uint64_t length) override {
    return target_->SetLength(length);
  }
  Status GetLength(uint64_t* length) override {
    return target_->GetLength(length);
  }
  Status Sync() override { return target_->Sync(); }
  void WriteBehind() override { target_->WriteBehind(); }
  Status Complete() override { return target_->Complete(); }
  Status Close() override { return target_->Close(); }
  const std::string& path() const override { return target_->path(); }

 private:
  std::unique_ptr<File> target_;
};

// Forwards every operation to another platform, so that a test overrides
// only what it needs.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform* target) : target_(target) {}
  Platform* target() const { return target_; }

  std::string MapPath(const std::string& path) override {
    return target_->MapPath(path);
  }
  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override {
    return target_->NewFile(path, mode, file);
  }
  Status CreateFolder(const std::string& path) override {
    return target_->CreateFolder(path);
  }
  Status RemoveFolder(const std::string& path) override {
    return target_->RemoveFolder(path);
  }
  Status RemoveFile(const std::string& path) override {
    return target_->RemoveFile(path);
  }
  Status RenameFile(const std::string& from, const std::string& to) override {
    return target_->RenameFile(from, to);
  }
  bool FileExists(const std::string& path) override {
    return target_->FileExists(path);
  }
  Status GetFileInfo(const std::string& path, FindData* info) override {
    return target_->GetFileInfo(path, info);
  }
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override {
    return target_->OpenFolder(path, folder);
  }
  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override {
    return target_->FindFiles(pattern, entries);
  }
  Status SetAttributes(const std::string& path, uint32_t attributes) override {
    return target_->SetAttributes(path, attributes);
  }
  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override {
    return target_->UpdateFile(path, update);
  }
  uint32_t LogicalDrives() override { return target_->LogicalDrives(); }
  int DriveType(const std::string& root) override {
    return target_->DriveType(root);
  }
  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override {
    return target_->DiskFreeSpace(path, availableToCaller, total, totalFree);
  }
  Status NewMutex(const char* name, bool initiallyOwned,
                  const MutexSecurity* security,
                  std::unique_ptr<Mutex>* mutex) override {
    return target_->NewMutex(name, initiallyOwned, security, mutex);
  }
  std::unique_ptr<Event> NewEvent(bool manualReset,
                                  bool initiallySet) override {
    return target_->NewEvent(manualReset, initiallySet);
  }
  std::unique_ptr<Thread> StartThread(std::function<void()> body) override {
    return target_->StartThread(std::move(body));
  }
  KezSystemTime LocalTime() override { return target_->LocalTime(); }
  int64_t UnixTime() override { return target_->UnixTime(); }
  uint64_t MonotonicMs() override { return target_->MonotonicMs(); }
  void SleepMs(uint32_t ms) override { target_->SleepMs(ms); }
  std::string ExeFolder() override { return target_->ExeFolder(); }
  std::string LibraryPath() override { return target_->LibraryPath(); }
  uint32_t ProcessId() override { return target_->ProcessId(); }
  void DebugOutput(const std::string& message) override {
    target_->DebugOutput(message);
  }
  void* AllocZeroed(size_t bytes) override {
    return target_->AllocZeroed(bytes);
  }
  void Free(void* block) override { target_->Free(block); }

 private:
  Platform* const target_;
};

}  // namespace kez

#endif  // PLATFORM_PLATFORM_H_
