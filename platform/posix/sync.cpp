// Synchronisation: Windows-style mutexes (named ones are lock files in
// KEZ_LOCK_DIR held with flock, so that the kernel releases them when
// their process dies, whatever its word size), events and threads.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_platform.h"

namespace kez {
namespace posix {
namespace {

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

}  // namespace

Status PosixPlatform::NewMutex(const char* name, bool initiallyOwned,
                               const MutexSecurity* security,
                               std::unique_ptr<Mutex>* mutex) {
  mutex->reset();
  std::shared_ptr<MutexCore> core;
  bool created = true;
  if (name == nullptr || name[0] == '\0') {
    core = std::make_shared<MutexCore>(-1);
  } else {
    std::string lockDir = ConfiguredLockDir();
    std::string lockPath = JoinPath(lockDir, LockFileName(name));
    Status status = NamedMutexRegistry::Get().Open(
        lockDir, lockPath, security != nullptr && security->everyoneFullAccess,
        &core, &created);
    if (!status.ok()) return status;
  }
  // Windows gives initial ownership only to the creator of a mutex; here
  // the creator is the first handle in this process, and it gets
  // ownership when nobody else holds the mutex.
  if (initiallyOwned && created) core->Lock(0);
  *mutex = std::make_unique<PosixMutex>(std::move(core));
  return Status::OK();
}

std::unique_ptr<Event> PosixPlatform::NewEvent(bool manualReset,
                                               bool initiallySet) {
  return std::make_unique<PosixEvent>(manualReset, initiallySet);
}

std::unique_ptr<Thread> PosixPlatform::StartThread(std::function<void()> body) {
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

}  // namespace posix
}  // namespace kez
