// Synchronisation: Win32 mutexes (named ones are kernel objects of the
// "Global\" namespace, shared by every process of the machine; the kernel
// reports an owner that ended without releasing as WAIT_ABANDONED), events
// and threads.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {
namespace {

// The descriptor whose discretionary list grants generic-all to everyone,
// built step by step as the recycle side's mutexes need it; each failing
// step prints its line and leaves the descriptor unbuilt.
class EveryoneDescriptor {
 public:
  EveryoneDescriptor() {
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    if (!InitializeSecurityDescriptor(&descriptor_,
                                      SECURITY_DESCRIPTOR_REVISION)) {
      Fail("InitializeSecurityDescriptor");
      return;
    }
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0,
                                  0, 0, &everyone)) {
      Fail("AllocateAndInitializeSid");
      return;
    }
    // The list header and one access-allowed entry, whose identifier
    // placeholder the identifier itself replaces.
    const DWORD size = GetLengthSid(everyone) + 16;
    acl_ =
        static_cast<PACL>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    bool built = false;
    if (acl_ == nullptr) {
      Fail("HeapAlloc");
    } else if (!InitializeAcl(acl_, size, ACL_REVISION)) {
      Fail("InitializeAcl");
    } else if (!AddAccessAllowedAce(acl_, ACL_REVISION, GENERIC_ALL,
                                    everyone)) {
      Fail("AddAccessAllowedAce");
    } else if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl_, FALSE)) {
      Fail("SetSecurityDescriptorDacl");
    } else {
      built = true;
    }
    FreeSid(everyone);
    if (!built && acl_ != nullptr) {
      HeapFree(GetProcessHeap(), 0, acl_);
      acl_ = nullptr;
    }
  }
  ~EveryoneDescriptor() {
    if (acl_ != nullptr) HeapFree(GetProcessHeap(), 0, acl_);
  }
  EveryoneDescriptor(const EveryoneDescriptor&) = delete;
  EveryoneDescriptor& operator=(const EveryoneDescriptor&) = delete;

  SECURITY_ATTRIBUTES* attributes() {
    return acl_ != nullptr ? &attributes_ : nullptr;
  }

 private:
  static void Fail(const char* step) {
    std::printf("%s()   failed   with   error   %lu\n", step,
                static_cast<unsigned long>(GetLastError()));
    std::fflush(stdout);
  }

  SECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_;
  PACL acl_ = nullptr;
};

class Win32Mutex final : public Mutex {
 public:
  explicit Win32Mutex(HANDLE handle) : handle_(handle) {}

  WaitResult Lock(uint32_t timeoutMs) override {
    switch (WaitForSingleObject(handle_.get(), timeoutMs)) {
      case WAIT_OBJECT_0:
        return WaitResult::kAcquired;
      case WAIT_ABANDONED:
        return WaitResult::kAbandoned;
      case WAIT_TIMEOUT:
        return WaitResult::kTimeout;
      default:
        return WaitResult::kFailed;
    }
  }
  bool Unlock() override { return ReleaseMutex(handle_.get()) != FALSE; }

 private:
  Handle handle_;
};

class Win32Event final : public Event {
 public:
  explicit Win32Event(HANDLE handle) : handle_(handle) {}
  void Set() override { SetEvent(handle_.get()); }
  void Reset() override { ResetEvent(handle_.get()); }
  bool Wait(uint32_t timeoutMs) override {
    return WaitForSingleObject(handle_.get(), timeoutMs) == WAIT_OBJECT_0;
  }

 private:
  Handle handle_;
};

// The stack that a Windows thread made with the default size reserves.
constexpr SIZE_T kThreadStackBytes = 1u << 20;

// Set when the library is being freed: its teardown runs under the loader
// lock, and a thread cannot end before the lock is free again.
std::atomic<bool> unloadUnderLoaderLock{false};

// A thread's end.  When its work is done, a thread that someone may still
// join signals `done` and waits, without running another instruction of
// the library, for the ExitThread that its joiner (or the destruction of
// its Thread) queues to it as an asynchronous call: so a join under the
// loader lock returns as soon as the work is done, and the thread ends
// after the unload, from kernel32 alone.  A detached thread just ends.
enum ThreadState : int { kRunning, kParked, kDetached };

struct ThreadShared {
  std::function<void()> body;
  HANDLE done = nullptr;  // manual reset, owned by the Thread object
  std::atomic<int> state{kRunning};
};

PAPCFUNC ExitThreadCall() {
  // Taken from kernel32 itself, never a stub of this library.
  static PAPCFUNC exitThread =
      reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ExitThread")));
  return exitThread;
}

DWORD WINAPI RunThread(void* argument) {
  ThreadShared* shared = static_cast<ThreadShared*>(argument);
  try {
    shared->body();
  } catch (...) {
    // An escaping exception would end the whole process.
  }
  shared->body = nullptr;
  int expected = kRunning;
  if (!shared->state.compare_exchange_strong(expected, kParked)) {
    CloseHandle(shared->done);
    delete shared;
    return 0;
  }
  // Waiting on its own handle never ends; only the queued ExitThread does.
  SignalObjectAndWait(shared->done, GetCurrentThread(), INFINITE, TRUE);
  return 0;
}

class Win32Thread final : public Thread {
 public:
  Win32Thread(HANDLE handle, uint32_t id, ThreadShared* shared)
      : handle_(handle), id_(id), shared_(shared) {}

  ~Win32Thread() override {
    std::lock_guard<std::mutex> guard(joinMutex_);
    int expected = kRunning;
    if (shared_->state.compare_exchange_strong(expected, kDetached)) {
      return;  // the thread frees its state when it ends
    }
    // Parked, or about to park: once it has signalled (at once, its work
    // is done) it touches its state no more, and the queued call ends it.
    WaitForSingleObject(shared_->done, INFINITE);
    EndLocked();
    CloseHandle(shared_->done);
    delete shared_;
  }

  bool Join(uint32_t timeoutMs) override {
    if (GetCurrentThreadId() == id_) return false;  // would wait for itself
    std::lock_guard<std::mutex> guard(joinMutex_);
    if (WaitForSingleObject(shared_->done, timeoutMs) != WAIT_OBJECT_0)
      return false;
    EndLocked();
    // Outside the loader lock the end is waited for too, so that whoever
    // joined finds the mutexes the thread left behind abandoned.
    if (!unloadUnderLoaderLock.load())
      WaitForSingleObject(handle_.get(), INFINITE);
    return true;
  }
  uint32_t id() const override { return id_; }

 private:
  void EndLocked() {
    if (endQueued_) return;
    endQueued_ = QueueUserAPC(ExitThreadCall(), handle_.get(), 0) != 0;
  }

  std::mutex joinMutex_;
  Handle handle_;
  const uint32_t id_;
  ThreadShared* const shared_;
  bool endQueued_ = false;  // GUARDED_BY(joinMutex_)
};

}  // namespace

void NoteThreadsJoinUnderLoaderLock() { unloadUnderLoaderLock.store(true); }

SECURITY_ATTRIBUTES* EveryoneFullAccess() {
  // Built once, at first use, and kept until the library's unload.
  static EveryoneDescriptor* descriptor = [] {
    AtModuleRelease([] { delete descriptor; });
    return new EveryoneDescriptor;
  }();
  return descriptor->attributes();
}

Status Win32Platform::NewMutex(const char* name, bool initiallyOwned,
                               const MutexSecurity* security,
                               std::unique_ptr<Mutex>* mutex) {
  mutex->reset();
  SECURITY_ATTRIBUTES* attributes =
      security != nullptr && security->everyoneFullAccess ? EveryoneFullAccess()
                                                          : nullptr;
  const bool named = name != nullptr && name[0] != '\0';
  const std::wstring wideName = named ? Widen(name) : std::wstring();
  HANDLE handle = CreateMutexW(attributes, initiallyOwned ? TRUE : FALSE,
                               named ? wideName.c_str() : nullptr);
  if (handle == nullptr && named && GetLastError() == ERROR_ACCESS_DENIED) {
    // Made by another account without access for this one: open what is
    // granted.
    handle =
        OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wideName.c_str());
  }
  if (handle == nullptr) return LastError(named ? name : "unnamed mutex");
  *mutex = std::make_unique<Win32Mutex>(handle);
  return Status::OK();
}

std::unique_ptr<Event> Win32Platform::NewEvent(bool manualReset,
                                               bool initiallySet) {
  HANDLE handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE,
                               initiallySet ? TRUE : FALSE, nullptr);
  if (handle == nullptr) return nullptr;
  return std::make_unique<Win32Event>(handle);
}

std::unique_ptr<Thread> Win32Platform::StartThread(std::function<void()> body) {
  if (ExitThreadCall() == nullptr) return nullptr;
  std::unique_ptr<ThreadShared> shared;
  try {
    shared = std::make_unique<ThreadShared>();
    shared->body = std::move(body);
  } catch (...) {
    return nullptr;
  }
  shared->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shared->done == nullptr) return nullptr;
  DWORD id = 0;
  HANDLE handle =
      CreateThread(nullptr, kThreadStackBytes, RunThread, shared.get(),
                   STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  if (handle == nullptr) {
    CloseHandle(shared->done);
    return nullptr;
  }
  return std::make_unique<Win32Thread>(handle, static_cast<uint32_t>(id),
                                       shared.release());
}

}  // namespace win32
void NoteUnloadUnderLoaderLock() { win32::NoteThreadsJoinUnderLoaderLock(); }

}  // namespace kez
