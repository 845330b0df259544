// The Linux backend of the platform layer.
//
// Drive letters come from KEZ_DRIVES (see README.md, "Configuration on
// Linux"); Windows paths are mapped onto the drive folders with a lookup
// that ignores ASCII case; named mutexes are lock files in KEZ_LOCK_DIR
// held with flock, so that the kernel releases them when their process
// dies, whatever its word size.
//
// Large files: this file is built with 64-bit file offsets so that the
// 32-bit library handles files past 2 GiB.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/ascii_util.h"
#include "platform/mount_point.h"
#include "platform/platform.h"
#include "platform/time_util.h"

namespace kez {
namespace {

constexpr char kLogTag[] = "(KezPlatform)";

// ---------------------------------------------------------------- helpers

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  std::string parent = ParentOf(path);
  if (parent != path && !MakeFolders(parent, mode)) return false;
  return mkdir(path.c_str(), mode) == 0 ||
         (errno == EEXIST && IsDirectory(path));
}

// The kernel's id of the calling thread, asked once per thread (mutexes ask
// for it at every lock).  A forked child asks again: its thread is new.
thread_local uint32_t cachedThreadId = 0;

void ForgetThreadIdInChild() { cachedThreadId = 0; }

uint32_t CurrentThreadId() {
  if (cachedThreadId == 0) {
    static const int registered =
        pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
    (void)registered;
    cachedThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  }
  return cachedThreadId;
}

int64_t ToFileTime(int64_t seconds, uint32_t nanoseconds) {
  return UnixToFileTime(seconds) + static_cast<int64_t>(nanoseconds / 100);
}

void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w == 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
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

// Windows wildcard match without regard to ASCII case: `*` any run, `?` one
// character; "*.*" matches every name and a trailing ".*" also matches a
// name without an extension, as FindFirstFile does.
bool WildcardMatch(const char* pattern, const char* name) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || LowerAscii(*pattern) == LowerAscii(*name)) {
      ++pattern;
      ++name;
    } else if (starPattern != nullptr) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  if (pattern[0] == '.' && pattern[1] == '*') {
    pattern += 2;
    while (*pattern == '*') ++pattern;
  }
  return *pattern == '\0';
}

bool PatternMatches(const std::string& pattern, const std::string& name) {
  if (pattern == "*" || pattern == "*.*") return true;
  return WildcardMatch(pattern.c_str(), name.c_str());
}

// ---------------------------------------------------------------- settings

struct Drive {
  bool configured = false;
  std::string folder;
  int type = kDriveFixed;
  bool simulated = false;
  uint64_t capacityMb = 0;
  bool mountRequired = false;  // a volume only while mounted there
};

struct DriveMap {
  Drive drives[26];
};

int DriveTypeOfName(const std::string& name) {
  if (EqualsIgnoreCase(name, "fixed")) return kDriveFixed;
  if (EqualsIgnoreCase(name, "removable")) return kDriveRemovable;
  if (EqualsIgnoreCase(name, "ramdisk")) return kDriveRamdisk;
  if (EqualsIgnoreCase(name, "remote")) return kDriveRemote;
  if (EqualsIgnoreCase(name, "cdrom")) return kDriveCdrom;
  return -1;
}

// A configured drive whose folder exists and, for "mount=required", is the
// root of its own file system (as seen at most kMountCheckMs ago).
bool HasVolume(const Drive& d) {
  return d.configured && IsDirectory(d.folder) &&
         (!d.mountRequired || IsMountedRecently(d.folder));
}

void LogConfigProblem(const std::string& text);

// "LETTER=FOLDER[,type=...][,capacity_mb=N][,mount=required]" entries
// separated by ';'.
// Entries that cannot be understood are left out (and logged): a drive
// that is not configured has no volume, which is safer than a guess.
std::shared_ptr<DriveMap> ParseDrives(const char* spec) {
  auto map = std::make_shared<DriveMap>();
  std::string text = spec;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    std::string letter =
        eq == std::string::npos ? "" : TrimBlanks(entry.substr(0, eq));
    if (letter.size() != 1 ||
        !std::isalpha(static_cast<unsigned char>(letter[0]))) {
      LogConfigProblem("KEZ_DRIVES: no drive letter in \"" + entry + "\"");
      continue;
    }
    std::vector<std::string> parts;
    std::string rest = entry.substr(eq + 1);
    size_t p = 0;
    while (true) {
      size_t comma = rest.find(',', p);
      parts.push_back(TrimBlanks(rest.substr(
          p, comma == std::string::npos ? std::string::npos : comma - p)));
      if (comma == std::string::npos) break;
      p = comma + 1;
    }
    Drive drive;
    drive.configured = true;
    drive.folder = parts[0];
    bool valid = !drive.folder.empty() && drive.folder[0] == '/';
    if (!valid) {
      LogConfigProblem("KEZ_DRIVES: the folder of \"" + entry +
                       "\" is not an absolute path");
      continue;
    }
    while (drive.folder.size() > 1 && drive.folder.back() == '/')
      drive.folder.pop_back();
    for (size_t i = 1; i < parts.size() && valid; ++i) {
      size_t optionEq = parts[i].find('=');
      std::string key = TrimBlanks(parts[i].substr(0, optionEq));
      std::string value = optionEq == std::string::npos
                              ? ""
                              : TrimBlanks(parts[i].substr(optionEq + 1));
      if (EqualsIgnoreCase(key, "type")) {
        drive.type = DriveTypeOfName(value);
        valid = drive.type >= 0;
      } else if (EqualsIgnoreCase(key, "capacity_mb")) {
        char* stop = nullptr;
        errno = 0;
        unsigned long long mb = value.empty() || value[0] == '-'
                                    ? 0
                                    : std::strtoull(value.c_str(), &stop, 10);
        valid = !value.empty() && value[0] != '-' && errno == 0 &&
                stop != nullptr && *stop == '\0' && mb <= (UINT64_MAX >> 20);
        drive.simulated = true;
        drive.capacityMb = mb;
      } else if (EqualsIgnoreCase(key, "mount")) {
        valid = EqualsIgnoreCase(value, "required");
        drive.mountRequired = valid;
      } else {
        valid = false;
      }
    }
    if (!valid) {
      LogConfigProblem("KEZ_DRIVES: cannot understand \"" + entry + "\"");
      continue;
    }
    map->drives[LowerAscii(letter[0]) - 'a'] = drive;
  }
  return map;
}

// Without KEZ_DRIVES the library gets one drive, c, in the user's own data
// folder; it never maps a drive onto the system's root.
std::shared_ptr<DriveMap> DefaultDrives() {
  auto map = std::make_shared<DriveMap>();
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    std::string homeFolder = home != nullptr && home[0] == '/' ? home : "";
    if (homeFolder.empty()) {
      struct passwd entry;
      struct passwd* found = nullptr;
      char buffer[4096];
      if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr &&
          found->pw_dir[0] == '/') {
        homeFolder = found->pw_dir;
      }
    }
    while (homeFolder.size() > 1 && homeFolder.back() == '/')
      homeFolder.pop_back();
    if (homeFolder.empty() || homeFolder == "/") return map;  // no drive at all
    base = homeFolder + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  Drive& c = map->drives['c' - 'a'];
  c.configured = true;
  c.folder = base + "/KezLocalWriter/c";
  MakeFolders(c.folder, 0777);
  return map;
}

std::string DefaultLockDir() {
  return IsDirectory("/dev/shm") ? "/dev/shm/kez-locks" : "/tmp/kez-locks";
}

struct DebugSink {
  int fd = -1;         // -1: discard
  bool owned = false;  // opened here (not stderr)
};

class Settings {
 public:
  static Settings& Get() {
    // Not destroyed at exit, where it is still used; released by the
    // library's unload (AtModuleRelease).
    static Settings* settings = [] {
      AtModuleRelease([] { delete settings; });
      return new Settings;
    }();
    return *settings;
  }

  std::shared_ptr<const DriveMap> drives() {
    std::lock_guard<std::mutex> guard(mutex_);
    LoadLocked();
    return drives_;
  }
  std::string lockDir() {
    std::lock_guard<std::mutex> guard(mutex_);
    LoadLocked();
    return lockDir_;
  }
  void Debug(const std::string& message) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      LoadLocked();
      fd = debug_.fd;
    }
    if (fd < 0 || message.empty()) return;
    // One write per message on an O_APPEND descriptor: the kernel keeps the
    // lines of threads and processes whole.
    WriteAll(fd, message.data(), message.size());
  }

  void Reload() {
    std::lock_guard<std::mutex> guard(mutex_);
    loaded_ = false;
    LoadLocked();
  }

 private:
  void LoadLocked() {
    if (loaded_) return;
    loaded_ = true;
    if (debug_.owned) close(debug_.fd);
    debug_ = DebugSink();
    const char* output = getenv("KEZ_DEBUG_OUTPUT");
    if (output != nullptr && output[0] != '\0') {
      if (std::strcmp(output, "stderr") == 0) {
        debug_.fd = STDERR_FILENO;
      } else {
        debug_.fd =
            open(output, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        debug_.owned = debug_.fd >= 0;
      }
    }
    const char* drives = getenv("KEZ_DRIVES");
    drives_ = drives != nullptr ? ParseDrives(drives) : DefaultDrives();
    const char* lockDir = getenv("KEZ_LOCK_DIR");
    lockDir_ =
        lockDir != nullptr && lockDir[0] == '/' ? lockDir : DefaultLockDir();
    while (lockDir_.size() > 1 && lockDir_.back() == '/') lockDir_.pop_back();
  }

  std::mutex mutex_;
  bool loaded_ = false;
  std::shared_ptr<const DriveMap> drives_;
  std::string lockDir_;
  DebugSink debug_;
  friend void LogConfigProblem(const std::string& text);
};

// Called while the settings are being loaded (mutex held), so the line is
// written straight to the sink that is already open.
void LogConfigProblem(const std::string& text) {
  Settings& settings = Settings::Get();
  if (settings.debug_.fd < 0) return;
  std::string line = std::string(kLogTag) + " " + text + "\n";
  WriteAll(settings.debug_.fd, line.data(), line.size());
}

// ---------------------------------------------------------------- paths

// Splits a path into components, resolving "." and ".." lexically; ".."
// never climbs above the root the path starts from.
std::vector<std::string> Components(const std::string& text, size_t from) {
  std::vector<std::string> parts;
  size_t i = from;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    if (i == start) break;
    std::string part = text.substr(start, i - start);
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// The entry of `folder` whose name equals `name` without regard to case;
// empty when none does.  Of several, the first in byte order wins, so that
// the choice does not depend on the order of the folder.
std::string FindIgnoringCase(const std::string& folder,
                             const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string best;
  while (struct dirent* entry = readdir(dir)) {
    std::string candidate = entry->d_name;
    if (EqualsIgnoreCase(candidate, name) &&
        (best.empty() || candidate < best)) {
      best = candidate;
    }
  }
  closedir(dir);
  return best;
}

// root + components, each existing component found exactly first and then
// without regard to case; components that do not exist keep their case.
std::string Resolve(const std::string& root,
                    const std::vector<std::string>& parts) {
  std::string full = root;
  for (const auto& part : parts) full = JoinPath(full, part);
  struct stat st;
  if (lstat(full.c_str(), &st) == 0) return full;
  std::string current = root;
  bool missing = false;
  for (const auto& part : parts) {
    std::string candidate = JoinPath(current, part);
    if (!missing && lstat(candidate.c_str(), &st) != 0) {
      std::string found =
          errno == ENOENT ? FindIgnoringCase(current, part) : std::string();
      if (found.empty()) {
        missing = true;
      } else {
        candidate = JoinPath(current, found);
      }
    }
    current = std::move(candidate);
  }
  return current;
}

// ---------------------------------------------------------------- files

Status ErrorAt(int err, const std::string& path) {
  return Status::FromErrno(err, path);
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

// ---------------------------------------------------------------- files in
// use
//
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
int TryFlock(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After an exclusive flock on `fd` was refused: whether writers hold the
// file (shared locks only, so that a shared one is granted) rather than
// another delete, rename or update (an exclusive one).  Where the question
// cannot be asked (NFS grants no shared lock on a write-only descriptor) the
// file counts as in use.
bool HeldByWriters(int fd) {
  int err = TryFlock(fd, LOCK_SH | LOCK_NB);
  if (err != 0) return err != EWOULDBLOCK;
  flock(fd, LOCK_UN);
  return true;
}

// Marks the open regular file `fd` in use for as long as it stays open.
// 0, or EBUSY when another delete, rename or update holds it beyond the
// wait.  A file system without flock leaves the file unmarked, as the
// layer did before: recording on it must not fail for that.
int MarkInUse(int fd) {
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
      int lockErr = TryFlock(fd, LOCK_EX | LOCK_NB);
      if (lockErr == 0) {
        fd_ = fd;
        return kHeld;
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
      if (lockErr != EWOULDBLOCK) {
        close(fd);  // a file system without flock: nothing to test
        return kCannotHold;
      }
      if (HeldByWriters(fd) || !backoff.Pause()) {
        close(fd);
        return kInUse;
      }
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

// ---------------------------------------------------------------- mutexes

class MutexCore;

// The mutexes a thread owns, so that they are released as abandoned when
// the thread ends without releasing them (as Windows does).
class HeldMutexes {
 public:
  ~HeldMutexes() { AbandonAll(); }
  void Add(std::shared_ptr<MutexCore> core) {
    held_.push_back(std::move(core));
  }
  void Remove(const MutexCore* core) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->get() == core) {
        held_.erase(it);
        return;
      }
    }
  }
  void AbandonAll();

 private:
  std::vector<std::shared_ptr<MutexCore>> held_;
};

// The calling thread's held list, behind a pthread key rather than in a
// thread_local object: glibc does not unmap a module on dlclose while any
// living thread still has one of the module's thread_local destructors to
// run, so a host thread that once locked a mutex would keep the library
// loaded (and its workers running) until that thread ended.  The key is
// deleted when the module is unloaded; the lists of host threads still
// alive then are left behind, never called back into unmapped code.
std::atomic<bool> heldKeyReady{false};
pthread_key_t heldKey;
pthread_once_t heldKeyOnce = PTHREAD_ONCE_INIT;

void AbandonAtThreadExit(void* held) { delete static_cast<HeldMutexes*>(held); }

void ForgetHeldMutexKey();

void MakeHeldKey() {
  if (pthread_key_create(&heldKey, AbandonAtThreadExit) == 0) {
    heldKeyReady.store(true);
    AtModuleRelease(ForgetHeldMutexKey);
  }
}

// The list of the calling thread; made on first use when `create` is set.
// Null when there is none (or no memory for one: the thread's mutexes are
// then not abandoned when it ends).
HeldMutexes* ThreadHeldMutexes(bool create) {
  pthread_once(&heldKeyOnce, MakeHeldKey);
  if (!heldKeyReady.load()) return nullptr;
  auto* held = static_cast<HeldMutexes*>(pthread_getspecific(heldKey));
  if (held == nullptr && create) {
    held = new (std::nothrow) HeldMutexes;
    if (held != nullptr && pthread_setspecific(heldKey, held) != 0) {
      delete held;
      held = nullptr;
    }
  }
  return held;
}

// Released by the library's unload, after its own threads ended: the
// calling thread's list goes, and host threads still alive keep theirs
// without a destructor to call into the unmapped library.
void ForgetHeldMutexKey() {
  if (!heldKeyReady.exchange(false)) return;
  delete static_cast<HeldMutexes*>(pthread_getspecific(heldKey));
  pthread_setspecific(heldKey, nullptr);
  pthread_key_delete(heldKey);
}

// The state of the lock file of a named mutex: whether an owner holds it.
// An owner that finds "held" when it gets the file lock knows that the
// previous owner's process ended without releasing.
struct LockFileRecord {
  char magic[4];
  uint32_t held;
  uint32_t pid;
  uint32_t reserved;
};
static_assert(sizeof(LockFileRecord) == 16, "the lock file record is 16 bytes");

// A Windows-style mutex, shared by every handle of the same name in this
// process.  Within the process it is a recursive owner/count pair; across
// processes the owner also holds flock on the lock file (fd_ >= 0).
class MutexCore : public std::enable_shared_from_this<MutexCore> {
 public:
  explicit MutexCore(int fd) : fd_(fd) {}
  ~MutexCore() {
    if (fd_ >= 0) close(fd_);
  }

  WaitResult Lock(uint32_t timeoutMs) {
    const uint32_t self = CurrentThreadId();
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(timeoutMs == kInfinite ? 0 : timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ == self && count_ > 0) {
      if (count_ == UINT32_MAX) return WaitResult::kFailed;
      ++count_;
      return WaitResult::kAcquired;
    }
    while (owner_ != 0) {
      if (timeoutMs == kInfinite) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, deadline) ==
                     std::cv_status::timeout &&
                 owner_ != 0) {
        return WaitResult::kTimeout;
      }
    }
    owner_ = self;  // reserved (count 0) while the file lock is sought
    count_ = 0;
    bool previousOwnerDied = false;
    if (fd_ >= 0) {
      lock.unlock();
      int result = AcquireFile(timeoutMs, deadline, &previousOwnerDied);
      lock.lock();
      if (result != 0) {
        owner_ = 0;
        changed_.notify_all();
        return result > 0 ? WaitResult::kTimeout : WaitResult::kFailed;
      }
    }
    count_ = 1;
    const bool abandoned = abandoned_ || previousOwnerDied;
    abandoned_ = false;
    lock.unlock();
    if (HeldMutexes* held = ThreadHeldMutexes(true)) {
      held->Add(shared_from_this());
    }
    return abandoned ? WaitResult::kAbandoned : WaitResult::kAcquired;
  }

  bool Unlock() {
    const uint32_t self = CurrentThreadId();
    std::unique_lock<std::mutex> lock(mutex_);
    if (owner_ != self || count_ == 0) return false;
    if (--count_ > 0) return true;
    if (fd_ >= 0) ReleaseFile(/*markFree=*/true);
    owner_ = 0;
    changed_.notify_all();
    lock.unlock();
    if (HeldMutexes* held = ThreadHeldMutexes(false)) held->Remove(this);
    return true;
  }

  // The owner thread `thread` ends: the mutex becomes free and its next
  // owner, here or in another process, learns that it was abandoned.
  void Abandon(uint32_t thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != thread || count_ == 0) return;
    if (fd_ >= 0) ReleaseFile(/*markFree=*/false);
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  // 0 acquired, 1 timed out, -1 failed.
  int AcquireFile(uint32_t timeoutMs,
                  std::chrono::steady_clock::time_point deadline,
                  bool* previousOwnerDied) {
    auto pause = std::chrono::microseconds(500);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return -1;
      // flock has no timed form: poll, with pauses that grow to 10 ms.
      auto now = std::chrono::steady_clock::now();
      if (timeoutMs != kInfinite && now >= deadline) return 1;
      auto wait = pause;
      if (timeoutMs != kInfinite) {
        wait = std::min<std::chrono::microseconds>(
            wait, std::chrono::duration_cast<std::chrono::microseconds>(
                      deadline - now) +
                      std::chrono::microseconds(1));
      }
      std::this_thread::sleep_for(wait);
      pause = std::min<std::chrono::microseconds>(
          pause * 2, std::chrono::milliseconds(10));
    }
    LockFileRecord record;
    std::memset(&record, 0, sizeof record);
    ssize_t got = pread(fd_, &record, sizeof record, 0);
    *previousOwnerDied = got == static_cast<ssize_t>(sizeof record) &&
                         std::memcmp(record.magic, "KEZM", 4) == 0 &&
                         record.held != 0;
    WriteRecord(true);
    return 0;
  }

  void ReleaseFile(bool markFree) {
    if (markFree) WriteRecord(false);
    flock(fd_, LOCK_UN);
  }

  void WriteRecord(bool held) {
    LockFileRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.magic, "KEZM", 4);
    record.held = held ? 1 : 0;
    record.pid = static_cast<uint32_t>(getpid());
    ssize_t ignored = pwrite(fd_, &record, sizeof record, 0);
    (void)ignored;  // a lost record only costs the abandoned report
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t owner_ = 0;  // thread id; 0: free
  uint32_t count_ = 0;
  bool abandoned_ = false;
};

void HeldMutexes::AbandonAll() {
  const uint32_t self = CurrentThreadId();
  std::vector<std::shared_ptr<MutexCore>> held;
  held.swap(held_);
  for (auto& core : held) core->Abandon(self);
}

class PosixMutex final : public Mutex {
 public:
  explicit PosixMutex(std::shared_ptr<MutexCore> core)
      : core_(std::move(core)) {}
  WaitResult Lock(uint32_t timeoutMs) override {
    return core_->Lock(timeoutMs);
  }
  bool Unlock() override { return core_->Unlock(); }

 private:
  // A held mutex stays alive through its owner's held list even when every
  // handle is gone, so that the owner's end abandons it as on Windows.
  std::shared_ptr<MutexCore> core_;
};

// File name of the lock file of a mutex name: letters, digits and "-_."
// stay, every other byte becomes %XX; over-long names end in a hash.
std::string LockFileName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded = "mutex.";
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > 200) {
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ULL;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "~%016llx",
                  static_cast<unsigned long long>(hash));
    encoded = encoded.substr(0, 180) + suffix;
  }
  return encoded;
}

class NamedMutexRegistry {
 public:
  static NamedMutexRegistry& Get() {
    static NamedMutexRegistry* registry = [] {
      AtModuleRelease([] { delete registry; });
      return new NamedMutexRegistry;
    }();
    return *registry;
  }

  // The core of `lockPath`, opened when this process has none.
  Status Open(const std::string& lockDir, const std::string& lockPath,
              bool everyoneFullAccess, std::shared_ptr<MutexCore>* core,
              bool* created) {
    std::lock_guard<std::mutex> guard(mutex_);
    *created = false;
    auto it = cores_.find(lockPath);
    if (it != cores_.end()) {
      if (auto existing = it->second.lock()) {
        *core = std::move(existing);
        return Status::OK();
      }
    }
    Status status = PrepareFolder(lockDir);
    if (!status.ok()) return status;
    // O_NOFOLLOW: the folder is writable by everyone; a link planted in it
    // must not make us create or open a file elsewhere.
    int fd =
        open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return Status::FromErrno(errno, lockPath);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Status::Error(FileError::kAccessDenied, EACCES, lockPath);
    }
    if (everyoneFullAccess && st.st_uid == geteuid()) fchmod(fd, 0666);
    auto fresh = std::make_shared<MutexCore>(fd);
    for (auto i = cores_.begin(); i != cores_.end();) {
      i = i->second.expired() ? cores_.erase(i) : std::next(i);
    }
    cores_[lockPath] = fresh;
    *core = std::move(fresh);
    *created = true;
    return Status::OK();
  }

 private:
  static Status PrepareFolder(const std::string& lockDir) {
    struct stat st;
    if (lstat(lockDir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status::OK();
      if (S_ISLNK(st.st_mode) && IsDirectory(lockDir)) return Status::OK();
      return Status::Error(FileError::kBadPath, ENOTDIR, lockDir);
    }
    if (!MakeFolders(ParentOf(lockDir), 0777))
      return Status::FromErrno(errno, lockDir);
    if (mkdir(lockDir.c_str(), 01777) == 0) {
      // Shared by every user, like /tmp, whatever the umask.
      chmod(lockDir.c_str(), 01777);
      return Status::OK();
    }
    if (errno == EEXIST && IsDirectory(lockDir)) return Status::OK();
    return Status::FromErrno(errno, lockDir);
  }

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<MutexCore>> cores_;
};

// ---------------------------------------------------------------- events,
// threads

class PosixEvent final : public Event {
 public:
  PosixEvent(bool manualReset, bool initiallySet)
      : manualReset_(manualReset), signalled_(initiallySet) {}

  void Set() override {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manualReset_) {
      changed_.notify_all();
    } else {
      changed_.notify_one();
    }
  }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  bool Wait(uint32_t timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeoutMs == kInfinite) {
      changed_.wait(lock, [this] { return signalled_; });
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return signalled_; })) {
      return false;
    }
    if (!manualReset_) signalled_ = false;
    return true;
  }

 private:
  const bool manualReset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;
};

struct ThreadState {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  uint32_t id = 0;
};

// The stack of the library's threads: what a Windows thread created with
// the default stack size reserves (1 MiB).  The C library's default (the
// stack limit, 8 MiB) would take a 32-bit process's address space with a
// couple of hundred writers.  Sanitizers make frames several times larger:
// their builds keep the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStackBytes = 0;
#else
constexpr size_t kThreadStackBytes = 1u << 20;
#endif

struct ThreadStart {
  std::shared_ptr<ThreadState> state;
  std::function<void()> body;
};

void* RunThread(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  const std::shared_ptr<ThreadState> state = start->state;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->id = CurrentThreadId();
    state->started = true;
  }
  state->changed.notify_all();
  try {
    start->body();
  } catch (...) {
    // An escaping exception would end the whole process.
  }
  start.reset();
  // Before Join can return: whoever joins must find the mutexes this
  // thread left behind free (abandoned).
  if (HeldMutexes* held = ThreadHeldMutexes(false)) held->AbandonAll();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
  }
  state->changed.notify_all();
  return nullptr;
}

class PosixThread final : public Thread {
 public:
  PosixThread(pthread_t thread, std::shared_ptr<ThreadState> state)
      : thread_(thread), state_(std::move(state)) {}
  ~PosixThread() override {
    std::lock_guard<std::mutex> guard(joinMutex_);
    if (!joinable_) return;
    bool done;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      done = state_->done;
    }
    if (done && !pthread_equal(thread_, pthread_self())) {
      pthread_join(thread_, nullptr);
    } else {
      pthread_detach(thread_);
    }
    joinable_ = false;
  }

  bool Join(uint32_t timeoutMs) override {
    {
      std::lock_guard<std::mutex> guard(joinMutex_);
      if (joinable_ && pthread_equal(thread_, pthread_self()))
        return false;  // would wait for itself
    }
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (timeoutMs == kInfinite) {
        state_->changed.wait(lock, [this] { return state_->done; });
      } else if (!state_->changed.wait_for(lock,
                                           std::chrono::milliseconds(timeoutMs),
                                           [this] { return state_->done; })) {
        return false;
      }
    }
    std::lock_guard<std::mutex> guard(joinMutex_);
    if (joinable_) {
      pthread_join(thread_, nullptr);
      joinable_ = false;
    }
    return true;
  }

  uint32_t id() const override { return state_->id; }

 private:
  std::mutex joinMutex_;
  const pthread_t thread_;
  bool joinable_ = true;  // GUARDED_BY(joinMutex_)
  const std::shared_ptr<ThreadState> state_;
};

// ---------------------------------------------------------------- volumes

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

int DriveIndexOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    return LowerAscii(path[0]) - 'a';
  }
  if (path.size() == 1 && std::isalpha(static_cast<unsigned char>(path[0])))
    return LowerAscii(path[0]) - 'a';
  return -1;
}

// ---------------------------------------------------------------- the platform

class PosixPlatform final : public Platform {
 public:
  std::string MapPath(const std::string& path) override {
    int drive = DriveIndexOf(path);
    if (drive >= 0 && path.size() >= 2) {
      auto drives = Settings::Get().drives();
      const Drive& d = drives->drives[drive];
      if (!HasVolume(d)) return {};
      return Resolve(d.folder, Components(path, 2));
    }
    if (path.empty()) return {};
    if (IsSeparator(path[0])) return Resolve("/", Components(path, 0));
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return {};
    return Resolve(cwd, Components(path, 0));
  }

  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override {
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

  Status CreateFolder(const std::string& path) override {
    std::string mapped;
    Status status = Map(path, &mapped);
    if (!status.ok()) return status;
    if (mkdir(mapped.c_str(), 0777) != 0) return PathError(errno, mapped, path);
    return Status::OK();
  }

  Status RemoveFolder(const std::string& path) override {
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

  Status RemoveFile(const std::string& path) override {
    std::string mapped;
    Status status = Map(path, &mapped);
    if (!status.ok()) return status;
    for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
      struct stat st;
      if (lstat(mapped.c_str(), &st) != 0)
        return PathError(errno, mapped, path);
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

  Status RenameFile(const std::string& from, const std::string& to) override {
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

  bool FileExists(const std::string& path) override {
    std::string mapped = MapPath(path);
    struct stat st;
    return !mapped.empty() && lstat(mapped.c_str(), &st) == 0;
  }

  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override {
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

  Status GetFileInfo(const std::string& path, FindData* info) override {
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

  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override {
    entries->clear();
    size_t cut = pattern.find_last_of("/\\");
    std::string folder, namePattern;
    if (cut == std::string::npos) {
      if (pattern.size() >= 2 && pattern[1] == ':') {
        folder = pattern.substr(0, 2);
        namePattern = pattern.substr(2);
      } else {
        folder = ".";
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
    // NTFS lists names in case-insensitive order; callers that take the
    // first match see the same one on every run.
    std::sort(entries->begin(), entries->end(),
              [](const FindData& a, const FindData& b) {
                size_t n = std::min(a.name.size(), b.name.size());
                for (size_t i = 0; i < n; ++i) {
                  char x = LowerAscii(a.name[i]), y = LowerAscii(b.name[i]);
                  if (x != y) return x < y;
                }
                if (a.name.size() != b.name.size())
                  return a.name.size() < b.name.size();
                return a.name < b.name;
              });
    return Status::OK();
  }

  Status SetAttributes(const std::string& path, uint32_t attributes) override {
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

  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override {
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
      int err = TryFlock(fd, LOCK_EX | LOCK_NB);
      if (err == EWOULDBLOCK) {
        if (HeldByWriters(fd)) {
          close(fd);
          return Status::Error(FileError::kSharingViolation, EBUSY, path);
        }
        err = TryFlock(fd, LOCK_EX);  // another update: its turn first
      }
      struct stat held, current;
      if (err == 0 && fstat(fd, &held) != 0) err = errno;
      if (err != 0) {
        close(fd);
        return Status::FromErrno(err, path);
      }
      if (stat(mapped.c_str(), &current) != 0 ||
          current.st_ino != held.st_ino || current.st_dev != held.st_dev) {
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

  uint32_t LogicalDrives() override {
    auto drives = Settings::Get().drives();
    uint32_t bits = 0;
    for (int i = 0; i < 26; ++i) {
      if (HasVolume(drives->drives[i])) bits |= 1u << i;
    }
    return bits;
  }

  int DriveType(const std::string& root) override {
    int index = DriveIndexOf(root);
    if (index < 0) return kDriveNoRootDir;
    auto drives = Settings::Get().drives();
    const Drive& d = drives->drives[index];
    if (!HasVolume(d)) return kDriveNoRootDir;
    return d.type;
  }

  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override {
    *availableToCaller = *total = *totalFree = 0;
    std::string folder;
    int index = DriveIndexOf(path);
    if (index >= 0 && path.size() >= 2) {
      auto drives = Settings::Get().drives();
      const Drive& d = drives->drives[index];
      if (!HasVolume(d)) return false;
      if (d.simulated) {
        const uint64_t capacity = d.capacityMb << 20;
        const uint64_t used = ApparentSizeBelow(d.folder);
        *total = capacity;
        *availableToCaller = *totalFree =
            used >= capacity ? 0 : capacity - used;
        return true;
      }
      // Any path on the drive has the figures of the drive's volume, also
      // a folder that is yet to be created.
      folder = d.folder;
    } else {
      folder = MapPath(path);
      while (!folder.empty() && !IsDirectory(folder) && folder != "/")
        folder = ParentOf(folder);
      if (folder.empty()) return false;
    }
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) != 0) return false;
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    *availableToCaller = static_cast<uint64_t>(vfs.f_bavail) * unit;
    *total = static_cast<uint64_t>(vfs.f_blocks) * unit;
    *totalFree = static_cast<uint64_t>(vfs.f_bfree) * unit;
    return true;
  }

  Status NewMutex(const char* name, bool initiallyOwned,
                  const MutexSecurity* security,
                  std::unique_ptr<Mutex>* mutex) override {
    mutex->reset();
    std::shared_ptr<MutexCore> core;
    bool created = true;
    if (name == nullptr || name[0] == '\0') {
      core = std::make_shared<MutexCore>(-1);
    } else {
      std::string lockDir = Settings::Get().lockDir();
      std::string lockPath = JoinPath(lockDir, LockFileName(name));
      Status status = NamedMutexRegistry::Get().Open(
          lockDir, lockPath,
          security != nullptr && security->everyoneFullAccess, &core, &created);
      if (!status.ok()) return status;
    }
    // Windows gives initial ownership only to the creator of a mutex; here
    // the creator is the first handle in this process, and it gets
    // ownership when nobody else holds the mutex.
    if (initiallyOwned && created) core->Lock(0);
    *mutex = std::make_unique<PosixMutex>(std::move(core));
    return Status::OK();
  }

  std::unique_ptr<Event> NewEvent(bool manualReset,
                                  bool initiallySet) override {
    return std::make_unique<PosixEvent>(manualReset, initiallySet);
  }

  std::unique_ptr<Thread> StartThread(std::function<void()> body) override {
    std::shared_ptr<ThreadState> state;
    std::unique_ptr<ThreadStart> start;
    try {
      state = std::make_shared<ThreadState>();
      start.reset(new ThreadStart{state, std::move(body)});
    } catch (...) {
      return nullptr;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return nullptr;
    if (kThreadStackBytes != 0) {
      pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    }
    pthread_t thread;
    const int created =
        pthread_create(&thread, &attributes, RunThread, start.get());
    pthread_attr_destroy(&attributes);
    if (created != 0) return nullptr;
    start.release();  // RunThread's now
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait(lock, [&] { return state->started; });
    }
    return std::make_unique<PosixThread>(thread, std::move(state));
  }

  KezSystemTime LocalTime() override {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    KezSystemTime local;
    UnixToLocal(static_cast<int64_t>(now.tv_sec),
                static_cast<uint16_t>(now.tv_nsec / 1000000), &local);
    return local;
  }

  int64_t UnixTime() override {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
  }

  uint64_t MonotonicMs() override {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec / 1000000);
  }

  void SleepMs(uint32_t ms) override {
    struct timespec wait;
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }

  std::string ExeFolder() override {
    const char* configured = getenv("KEZ_EXE_FOLDER");
    std::string folder;
    if (configured != nullptr && configured[0] != '\0') {
      folder = configured;
    } else {
      char buffer[4096];
      ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
      if (n <= 0) return {};
      buffer[n] = '\0';
      folder = ParentOf(buffer);
    }
    while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
    return folder;
  }

  std::string LibraryPath() override {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Platform::Default), &info) == 0 ||
        info.dli_fname == nullptr) {
      return {};
    }
    if (info.dli_fname[0] != '/') {
      // The main program (the library linked statically): its own file.
      char buffer[4096];
      ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
      if (n <= 0) return {};
      return std::string(buffer, static_cast<size_t>(n));
    }
    char* resolved = realpath(info.dli_fname, nullptr);
    if (resolved == nullptr) return info.dli_fname;
    std::string path = resolved;
    std::free(resolved);
    return path;
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(getpid()); }

  void DebugOutput(const std::string& message) override {
    Settings::Get().Debug(message);
  }

  void* AllocZeroed(size_t bytes) override {
    // No C library can give more than half the address space; asking would
    // only trouble allocators that abort instead of failing.
    if (bytes > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
    return std::calloc(1, bytes == 0 ? 1 : bytes);
  }
  void Free(void* block) override { std::free(block); }

 private:
  // The mapped path, or kBadPath when the drive has no volume.
  Status Map(const std::string& path, std::string* mapped) {
    *mapped = MapPath(path);
    if (mapped->empty())
      return Status::Error(FileError::kBadPath, ENOENT, path);
    return Status::OK();
  }

  // As Windows tells them apart: a missing file in an existing folder is
  // "file not found", a missing folder on the way is "bad path".
  static Status PathError(int err, const std::string& mapped,
                          const std::string& path) {
    if (err == ENOENT && !IsDirectory(ParentOf(mapped)))
      return Status::Error(FileError::kBadPath, err, path);
    return Status::FromErrno(err, path);
  }

  Status UpdateLocked(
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
    int dir =
        open(ParentOf(mapped).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);  // the rename itself reaches the disk
      close(dir);
    }
    return Status::OK();
  }
};

}  // namespace

Platform* Platform::Default() {
  // Not destroyed at exit; released by the library's unload.
  static PosixPlatform* platform = [] {
    AtModuleRelease([] { delete platform; });
    return new PosixPlatform;
  }();
  return platform;
}

void ReloadPlatformSettings() { Settings::Get().Reload(); }

bool DriveAwaitsMount(char letter, std::string* folder) {
  const int index = DriveIndexOf(std::string(1, letter));
  if (index < 0) return false;
  auto drives = Settings::Get().drives();
  const Drive& d = drives->drives[index];
  if (!d.configured || !d.mountRequired || HasVolume(d)) return false;
  *folder = d.folder;
  return true;
}

}  // namespace kez
