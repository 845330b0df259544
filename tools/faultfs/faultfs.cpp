// kez_faultfs: a pass-through file system that misbehaves on demand.
//
//   kez_faultfs BACKING_DIR MOUNTPOINT [-f] [other fuse options]
//
// Every operation on MOUNTPOINT is done on BACKING_DIR, unless the mode set
// through the virtual file MOUNTPOINT/.faultfs says otherwise (README.md in
// this folder lists the modes).  A line written to .faultfs sets the mode;
// the write returns once the mode is in force for every later operation, and
// no operation that the old mode let through is still reaching BACKING_DIR
// then.  Reading .faultfs gives the mode line and the counters.
//
// Thread safety: libfuse calls the operations from a pool of threads; the
// mode and counters are guarded by one mutex, and every operation that
// touches BACKING_DIR holds the shared side of a reader-writer lock whose
// exclusive side a mode switch takes, which is what makes a switch exact.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kControlPath[] = "/.faultfs";
// The file handle of the open control file; real handles are descriptors.
constexpr uint64_t kControlHandle = ~uint64_t{0};

enum class Mode { kNormal, kDelay, kFreeze, kCut, kReadOnly, kNoSpace };

// What an operation does to the backing folder, which decides the modes
// that stop it.
enum class Op {
  kRead,    // looks only
  kWrite,   // writes data (delayed, stopped by cut, readonly, nospace)
  kSync,    // fsync (delayed, stopped by cut)
  kModify,  // any other change: create, unlink, rename, mkdir ...
};

struct State {
  std::mutex mu;
  std::condition_variable thawed;
  Mode mode = Mode::kNormal;
  Mode beforeFreeze = Mode::kNormal;
  int delayMinMs = 0;
  int delayMaxMs = 0;
  std::mt19937 random{std::random_device{}()};
  uint64_t ops = 0;
  uint64_t writes = 0;
  uint64_t delayed = 0;
  uint64_t blocked = 0;  // waiting for thaw now
  uint64_t failed = 0;   // refused by the mode
};

State state;
// Shared by every operation on the backing folder while it is done;
// exclusive while the mode changes.
std::shared_mutex inFlight;
int backing = -1;  // O_PATH descriptor of BACKING_DIR
// The mount's root as last seen.  With default_permissions the kernel asks
// for the root's attributes on every path walk, the control file's
// included, so a freeze answers that one question from here.
struct stat rootAttributes {};  // guarded by state.mu

std::string ModeLine() {
  switch (state.mode) {
    case Mode::kNormal:
      return "normal";
    case Mode::kDelay:
      return "delay " + std::to_string(state.delayMinMs) + " " +
             std::to_string(state.delayMaxMs);
    case Mode::kFreeze:
      return "freeze";
    case Mode::kCut:
      return "cut";
    case Mode::kReadOnly:
      return "readonly";
    case Mode::kNoSpace:
      return "nospace";
  }
  return "normal";
}

std::string StatusText() {
  std::lock_guard<std::mutex> lock(state.mu);
  std::ostringstream s;
  s << ModeLine() << "\n"
    << "ops=" << state.ops << " writes=" << state.writes
    << " delayed=" << state.delayed << " blocked=" << state.blocked
    << " failed=" << state.failed << "\n";
  return s.str();
}

// Sets the mode from one line; false for a line that names none.
bool SetMode(const std::string& line) {
  std::istringstream words(line);
  std::string name;
  words >> name;
  if (name.empty()) return true;
  Mode mode;
  int minMs = 0;
  int maxMs = 0;
  if (name == "normal") {
    mode = Mode::kNormal;
  } else if (name == "delay") {
    if (!(words >> minMs >> maxMs) || minMs < 0 || maxMs < minMs) return false;
    mode = Mode::kDelay;
  } else if (name == "freeze") {
    mode = Mode::kFreeze;
  } else if (name == "thaw") {
    mode = Mode::kNormal;
  } else if (name == "cut") {
    mode = Mode::kCut;
  } else if (name == "readonly") {
    mode = Mode::kReadOnly;
  } else if (name == "nospace") {
    mode = Mode::kNoSpace;
  } else {
    return false;
  }
  std::string rest;
  if (words >> rest) return false;
  // Waits until no operation let through by the old mode is still at work.
  std::unique_lock<std::shared_mutex> exclusive(inFlight);
  std::lock_guard<std::mutex> lock(state.mu);
  if (name == "thaw") {
    // Back to what was in force before the freeze.
    if (state.mode == Mode::kFreeze) state.mode = state.beforeFreeze;
  } else {
    if (mode == Mode::kFreeze && state.mode != Mode::kFreeze) {
      state.beforeFreeze = state.mode;
    }
    state.mode = mode;
    if (mode == Mode::kDelay) {
      state.delayMinMs = minMs;
      state.delayMaxMs = maxMs;
    }
  }
  state.thawed.notify_all();
  return true;
}

bool SessionEnded() {
  fuse_context* context = fuse_get_context();
  return context == nullptr || context->fuse == nullptr ||
         fuse_session_exited(fuse_get_session(context->fuse)) != 0;
}

// Admits one operation: waits out a freeze and a delay, then returns 0 with
// `lock` held for the operation's work on the backing folder, or the error
// the mode makes it fail with.  `grows` tells nospace that a write would
// make its file longer.
int Admit(Op op, std::shared_lock<std::shared_mutex>* lock,
          bool grows = false) {
  bool delayDone = false;
  for (;;) {
    int delayMs = 0;
    {
      std::unique_lock<std::mutex> guard(state.mu);
      if (state.mode == Mode::kFreeze) {
        ++state.blocked;
        // Waits in slices so that an unmount or a signal still ends the
        // daemon while operations are frozen.
        while (state.mode == Mode::kFreeze && !SessionEnded()) {
          state.thawed.wait_for(guard, std::chrono::milliseconds(100));
        }
        --state.blocked;
        if (state.mode == Mode::kFreeze) return -EIO;
        continue;
      }
      if (state.mode == Mode::kDelay && !delayDone &&
          (op == Op::kWrite || op == Op::kSync)) {
        std::uniform_int_distribution<int> pick(state.delayMinMs,
                                                state.delayMaxMs);
        delayMs = pick(state.random);
        ++state.delayed;
      }
    }
    if (delayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    delayDone = true;
    *lock = std::shared_lock<std::shared_mutex>(inFlight);
    std::lock_guard<std::mutex> guard(state.mu);
    if (state.mode == Mode::kFreeze) {
      // Frozen while this one slept: it waits like the others.
      lock->unlock();
      continue;
    }
    ++state.ops;
    if (op == Op::kWrite) ++state.writes;
    int error = 0;
    if (state.mode == Mode::kCut && op != Op::kRead) {
      error = -EIO;
    } else if (state.mode == Mode::kReadOnly && op != Op::kRead &&
               op != Op::kSync) {
      error = -EROFS;
    } else if (state.mode == Mode::kNoSpace && op == Op::kWrite && grows) {
      error = -ENOSPC;
    }
    if (error != 0) {
      ++state.failed;
      lock->unlock();
    }
    return error;
  }
}

// The path below BACKING_DIR for a path of the mount.
const char* Relative(const char* path) {
  while (*path == '/') ++path;
  return *path == '\0' ? "." : path;
}

bool IsControl(const char* path) {
  return path != nullptr && strcmp(path, kControlPath) == 0;
}

int Errno(int result) { return result < 0 ? -errno : result; }

// Files made by a caller belong to the caller, as on a local disk.
void GiveToCaller(int dirfd, const char* rel, int flags) {
  if (geteuid() != 0) return;
  const fuse_context* context = fuse_get_context();
  if (context->uid == 0 && context->gid == 0) return;
  (void)fchownat(dirfd, rel, context->uid, context->gid, flags);
}

void ControlAttributes(struct stat* st) {
  memset(st, 0, sizeof(*st));
  st->st_mode = S_IFREG | 0666;
  st->st_nlink = 1;
  st->st_uid = getuid();
  st->st_gid = getgid();
}

void* FsInit(fuse_conn_info* conn, fuse_config* cfg) {
  // Every lookup and attribute question reaches the daemon, so that a
  // frozen file system is frozen for stat as well.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Open files are addressed by their descriptors, and an unlinked file
  // leaves no hidden file behind in BACKING_DIR.
  cfg->nullpath_ok = 1;
  cfg->hard_remove = 1;
  cfg->use_ino = 1;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return nullptr;
}

int FsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (IsControl(path) || (fi != nullptr && fi->fh == kControlHandle)) {
    ControlAttributes(st);
    return 0;
  }
  const bool root = fi == nullptr && strcmp(Relative(path), ".") == 0;
  if (root) {
    std::lock_guard<std::mutex> guard(state.mu);
    if (state.mode == Mode::kFreeze) {
      *st = rootAttributes;
      return 0;
    }
  }
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kRead, &lock)) return e;
  if (fi != nullptr) return Errno(fstat(static_cast<int>(fi->fh), st));
  const int result =
      Errno(fstatat(backing, Relative(path), st, AT_SYMLINK_NOFOLLOW));
  if (root && result == 0) {
    std::lock_guard<std::mutex> guard(state.mu);
    rootAttributes = *st;
  }
  return result;
}

int FsReadlink(const char* path, char* buf, size_t size) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kRead, &lock)) return e;
  const ssize_t n = readlinkat(backing, Relative(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int FsMknod(const char* path, mode_t mode, dev_t rdev) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  if (mknodat(backing, Relative(path), mode, rdev) < 0) return -errno;
  GiveToCaller(backing, Relative(path), AT_SYMLINK_NOFOLLOW);
  return 0;
}

int FsMkdir(const char* path, mode_t mode) {
  if (IsControl(path)) return -EEXIST;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  if (mkdirat(backing, Relative(path), mode) < 0) return -errno;
  GiveToCaller(backing, Relative(path), AT_SYMLINK_NOFOLLOW);
  return 0;
}

int FsUnlink(const char* path) {
  if (IsControl(path)) return -EPERM;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  return Errno(unlinkat(backing, Relative(path), 0));
}

int FsRmdir(const char* path) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  return Errno(unlinkat(backing, Relative(path), AT_REMOVEDIR));
}

int FsSymlink(const char* target, const char* path) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  if (symlinkat(target, backing, Relative(path)) < 0) return -errno;
  GiveToCaller(backing, Relative(path), AT_SYMLINK_NOFOLLOW);
  return 0;
}

int FsRename(const char* from, const char* to, unsigned int flags) {
  if (IsControl(from) || IsControl(to)) return -EPERM;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  return Errno(static_cast<int>(
      renameat2(backing, Relative(from), backing, Relative(to), flags)));
}

int FsLink(const char* from, const char* to) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  return Errno(linkat(backing, Relative(from), backing, Relative(to), 0));
}

int FsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  if (fi != nullptr) return Errno(fchmod(static_cast<int>(fi->fh), mode));
  return Errno(fchmodat(backing, Relative(path), mode, 0));
}

int FsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (IsControl(path)) return 0;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  if (fi != nullptr) return Errno(fchown(static_cast<int>(fi->fh), uid, gid));
  return Errno(
      fchownat(backing, Relative(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int FsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  // "echo mode > .faultfs" truncates the control file first.
  if (IsControl(path) || (fi != nullptr && fi->fh == kControlHandle)) return 0;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kWrite, &lock, true)) return e;
  if (fi != nullptr) return Errno(ftruncate(static_cast<int>(fi->fh), size));
  const int fd = openat(backing, Relative(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  const int result = Errno(ftruncate(fd, size));
  close(fd);
  return result;
}

int FsUtimens(const char* path, const struct timespec tv[2],
              fuse_file_info* fi) {
  if (IsControl(path) || (fi != nullptr && fi->fh == kControlHandle)) return 0;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  if (fi != nullptr) return Errno(futimens(static_cast<int>(fi->fh), tv));
  return Errno(utimensat(backing, Relative(path), tv, AT_SYMLINK_NOFOLLOW));
}

bool OpensForWriting(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

int FsOpen(const char* path, fuse_file_info* fi) {
  if (IsControl(path)) {
    fi->fh = kControlHandle;
    fi->direct_io = 1;  // its size of 0 must not cut the reads short
    fi->nonseekable = 1;
    return 0;
  }
  std::shared_lock<std::shared_mutex> lock;
  const bool modifies = OpensForWriting(fi->flags);
  // Opening for writing changes nothing yet, so a cut lets it through (its
  // writes fail); a read-only file system refuses it at once.
  int e = Admit(modifies ? Op::kModify : Op::kRead, &lock);
  if (e == -EIO && modifies && (fi->flags & O_TRUNC) == 0) {
    e = Admit(Op::kRead, &lock);
  }
  if (e != 0) return e;
  const int fd = openat(backing, Relative(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int FsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  if (IsControl(path)) return FsOpen(path, fi);
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kModify, &lock)) return e;
  const int fd =
      openat(backing, Relative(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  GiveToCaller(backing, Relative(path), AT_SYMLINK_NOFOLLOW);
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int FsRead(const char*, char* buf, size_t size, off_t offset,
           fuse_file_info* fi) {
  if (fi->fh == kControlHandle) {
    // Read whole each time (the file cannot seek): a short read ends it.
    const std::string text = StatusText();
    if (offset >= static_cast<off_t>(text.size())) return 0;
    const size_t n = std::min(size, text.size() - static_cast<size_t>(offset));
    memcpy(buf, text.data() + offset, n);
    return static_cast<int>(n);
  }
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kRead, &lock)) return e;
  const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int FsWrite(const char*, const char* buf, size_t size, off_t offset,
            fuse_file_info* fi) {
  if (fi->fh == kControlHandle) {
    std::istringstream lines(std::string(buf, size));
    std::string line;
    while (std::getline(lines, line)) {
      if (!SetMode(line)) return -EINVAL;
    }
    return static_cast<int>(size);
  }
  const int fd = static_cast<int>(fi->fh);
  struct stat st {};
  const bool grows =
      fstat(fd, &st) != 0 || offset + static_cast<off_t>(size) > st.st_size;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kWrite, &lock, grows)) return e;
  const ssize_t n = pwrite(fd, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int FsStatfs(const char*, struct statvfs* st) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kRead, &lock)) return e;
  return Errno(fstatvfs(backing, st));
}

int FsFlush(const char*, fuse_file_info* fi) {
  if (fi->fh == kControlHandle) return 0;
  std::shared_lock<std::shared_mutex> lock;
  return Admit(Op::kRead, &lock);
}

int FsRelease(const char*, fuse_file_info* fi) {
  // Never held back: the kernel has already forgotten the file.
  if (fi->fh != kControlHandle) close(static_cast<int>(fi->fh));
  return 0;
}

int FsFsync(const char*, int datasync, fuse_file_info* fi) {
  if (fi->fh == kControlHandle) return 0;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kSync, &lock)) return e;
  const int fd = static_cast<int>(fi->fh);
  return Errno(datasync != 0 ? fdatasync(fd) : fsync(fd));
}

int FsFallocate(const char*, int mode, off_t offset, off_t length,
                fuse_file_info* fi) {
  if (fi->fh == kControlHandle) return -EOPNOTSUPP;
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kWrite, &lock, true)) return e;
  return Errno(fallocate(static_cast<int>(fi->fh), mode, offset, length));
}

int FsOpendir(const char* path, fuse_file_info* fi) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kRead, &lock)) return e;
  const int fd =
      openat(backing, Relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    close(fd);
    return -error;
  }
  fi->fh = reinterpret_cast<uintptr_t>(dir);
  return 0;
}

int FsReaddir(const char*, void* buf, fuse_fill_dir_t fill, off_t,
              fuse_file_info* fi, fuse_readdir_flags) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kRead, &lock)) return e;
  DIR* dir = reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh));
  rewinddir(dir);
  while (dirent* entry = readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)))
      break;
  }
  return 0;
}

int FsReleasedir(const char*, fuse_file_info* fi) {
  closedir(reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh)));
  return 0;
}

int FsFsyncdir(const char*, int, fuse_file_info* fi) {
  std::shared_lock<std::shared_mutex> lock;
  if (int e = Admit(Op::kSync, &lock)) return e;
  DIR* dir = reinterpret_cast<DIR*>(static_cast<uintptr_t>(fi->fh));
  return Errno(fsync(dirfd(dir)));
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = FsInit;
  ops.getattr = FsGetattr;
  ops.readlink = FsReadlink;
  ops.mknod = FsMknod;
  ops.mkdir = FsMkdir;
  ops.unlink = FsUnlink;
  ops.rmdir = FsRmdir;
  ops.symlink = FsSymlink;
  ops.rename = FsRename;
  ops.link = FsLink;
  ops.chmod = FsChmod;
  ops.chown = FsChown;
  ops.truncate = FsTruncate;
  ops.open = FsOpen;
  ops.read = FsRead;
  ops.write = FsWrite;
  ops.statfs = FsStatfs;
  ops.flush = FsFlush;
  ops.release = FsRelease;
  ops.fsync = FsFsync;
  ops.opendir = FsOpendir;
  ops.readdir = FsReaddir;
  ops.releasedir = FsReleasedir;
  ops.fsyncdir = FsFsyncdir;
  ops.create = FsCreate;
  ops.utimens = FsUtimens;
  ops.fallocate = FsFallocate;
  return ops;
}

bool HasOption(int argc, char** argv, const char* name) {
  for (int i = 0; i < argc; ++i) {
    if (strstr(argv[i], name) != nullptr) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] == '-' || argv[2][0] == '-') {
    fprintf(stderr,
            "usage: %s BACKING_DIR MOUNTPOINT [-f] [other fuse options]\n",
            argv[0]);
    return 2;
  }
  backing = open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
    return 1;
  }
  fstat(backing, &rootAttributes);
  std::vector<std::string> options = {argv[0], argv[2]};
  for (int i = 3; i < argc; ++i) options.emplace_back(argv[i]);
  std::string defaults = "fsname=kez_faultfs,subtype=faultfs";
  // The kernel checks permissions, and others than the mounting user may
  // use the mount, where that is allowed (always for root).
  if (!HasOption(argc, argv, "default_permissions")) {
    defaults += ",default_permissions";
  }
  if (geteuid() == 0 && !HasOption(argc, argv, "allow_other")) {
    defaults += ",allow_other";
  }
  options.emplace_back("-o");
  options.emplace_back(defaults);
  // Frozen operations each hold a thread: enough of them that the control
  // file is still served while many callers wait.
  if (!HasOption(argc, argv, "max_threads")) {
    options.emplace_back("-o");
    options.emplace_back("max_threads=1024");
  }
  // Said so, libfuse 3.14 takes its default without a warning.
  if (!HasOption(argc, argv, "max_idle_threads")) {
    options.emplace_back("-o");
    options.emplace_back("max_idle_threads=10");
  }
  std::vector<char*> args;
  for (std::string& option : options) args.push_back(option.data());
  args.push_back(nullptr);
  const fuse_operations ops = Operations();
  return fuse_main(static_cast<int>(args.size() - 1), args.data(), &ops,
                   nullptr);
}
