#include "writer_api/module_lifetime.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "platform/platform.h"
#include "support/writer_event.h"
#include "writer_api/kez_local_writer_app.h"

#ifndef _WIN32
extern "C" void* __dso_handle;  // this module's, from the C runtime
#endif

namespace kez {
namespace {

enum State : int {
  kNotLoaded = 0,
  kServing = 1,
  kUnloading = 2,
  kGone = 3,
  kFailed = 4,
};

// Everything here is trivially destructible, so that the C++ runtime
// destroys none of it behind the unload's back: at exit() it destroys
// static objects before the loader runs the module's destructors, while the
// writers' workers may still be running.  The application object lives in
// storage of its own and is destroyed only by UnloadModule.
std::mutex loadMutex;
// The export calls in progress, counted on lines of their own that the
// unload adds up: a host that feeds its cameras from many threads makes
// tens of thousands of calls a second, and one count for all of them would
// have its line move between the processors at every call.  A thread keeps
// to one count, taken in turn at its first call; past kCallCounts threads
// they are shared.
constexpr int kCallCounts = 64;
struct alignas(64) CallCount {
  std::atomic<int> calls{0};
};
CallCount callCounts[kCallCounts];
std::atomic<unsigned> nextCallCount{0};
// Every export counts itself in and out here: a camera's frames make 30
// calls a second each.  A shared library's thread_local is found through the
// dynamic loader on every use by default, which costs about a microsecond
// on a call that has gone cold (one camera, a frame every 33 ms, the host's
// thread waking on any processor); at a fixed offset from the thread
// pointer it costs a load.  That takes eight bytes of the static TLS the
// loader keeps for modules opened later.
struct ExportThread {
  int depth = 0;   // export calls this thread is inside
  int count = -1;  // its index in callCounts, once it made a call
};
#if defined(__ELF__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local ExportThread exportThread;
// What every export reads, on one line: a call that has gone cold (one
// camera, a frame every 33 ms) pays a miss for each line it touches, and a
// walk of the page tables for each page.
struct alignas(64) ModuleWords {
  std::atomic<int> state{kNotLoaded};
  std::atomic<CKezLocalWriterApp*> theApp{nullptr};
  std::atomic<bool> exitHandlerRegistered{false};
};
constinit ModuleWords lifetime;
// The process that made the object.  A child forked from it has the same
// tables but none of the workers, and shares the open files: it must
// neither wait for those workers nor flush into those files.
std::atomic<uint32_t> loadedProcess{0};
alignas(
    CKezLocalWriterApp) unsigned char appStorage[sizeof(CKezLocalWriterApp)];

// MinGW's std::mutex has a destructor; the DLL's runtime runs it after
// DllMain's detach, when nothing takes the lock any more.
#ifndef _WIN32
static_assert(std::is_trivially_destructible_v<std::mutex>,
              "module state must not be destroyed by the runtime");
#endif
static_assert(std::is_trivially_destructible_v<ModuleWords>,
              "module state must not be destroyed by the runtime");
static_assert(std::is_trivially_destructible_v<CallCount>,
              "module state must not be destroyed by the runtime");

#ifndef _WIN32
void UnloadAtExit(void*) { UnloadModule(); }
#endif

// At the first export call rather than at load: exit handlers run newest
// first, and a host linked with the library (not loading it later) makes its
// static objects after the library was loaded; registered at its first
// call, the unload runs before they are destroyed.  Registered for this
// module explicitly, so that dlclose runs it (or forgets it) before the file
// is unmapped; a plain atexit loses that tie under some runtimes
// (ThreadSanitizer's), which then call into the unmapped file at exit.
// On Windows DllMain itself learns of the process's end, after its other
// threads were ended (module_main_win32.cpp): no handler is registered.
void RegisterExitHandler() {
  if (lifetime.exitHandlerRegistered.load() ||
      lifetime.exitHandlerRegistered.exchange(true)) {
    return;
  }
#ifndef _WIN32
  abi::__cxa_atexit(UnloadAtExit, nullptr, &__dso_handle);
#endif
}

int CallsInProgress() {
  int calls = 0;
  for (const CallCount& count : callCounts) calls += count.calls.load();
  return calls;
}

// Real time: a test's virtual clock must not cut the wait short.
bool WaitForOtherThreads() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kUnloadDrainMs);
  while (CallsInProgress() != 0 || CallbacksInProgress() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

bool LoadModule() {
  std::lock_guard<std::mutex> guard(loadMutex);
  const int current = lifetime.state.load();
  if (current != kNotLoaded) return current == kServing;
  CKezLocalWriterApp* app = nullptr;
  try {
    app = new (appStorage) CKezLocalWriterApp;
  } catch (...) {
    // The loader cannot be told that the module failed; the exports refuse
    // instead.
    lifetime.state.store(kFailed);
    return false;
  }
  app->InitInstance();
  loadedProcess.store(GetPlatform()->ProcessId());
  lifetime.theApp.store(app, std::memory_order_release);
  lifetime.state.store(kServing);
  return true;
}

bool UnloadModule() {
  // The state first: after a dlclose's unload the platform is gone, and the
  // exit handler still runs once more.
  if (lifetime.state.load() != kServing) return false;
  if (GetPlatform()->ProcessId() != loadedProcess.load()) return false;
  int expected = kServing;
  if (!lifetime.state.compare_exchange_strong(expected, kUnloading))
    return false;
  CloseCallbacks();
  // The exiting thread may hold a file manager's locks itself (inside an
  // export or a callback); stopping its workers could then wait forever.
  if (exportThread.depth != 0 || InsideCallback()) return false;
  if (!WaitForOtherThreads()) return false;
  CKezLocalWriterApp* app = lifetime.theApp.exchange(nullptr);
  app->ExitInstance();
  app->~CKezLocalWriterApp();
  lifetime.state.store(kGone);
  return true;
}

void AbandonModule() {
  int expected = kServing;
  if (lifetime.state.compare_exchange_strong(expected, kUnloading))
    CloseCallbacks();
}

bool ModuleServing() { return lifetime.state.load() == kServing; }

KEZ_FRAME_PATH CKezLocalWriterApp& TheApp() {
  CKezLocalWriterApp* app = lifetime.theApp.load(std::memory_order_acquire);
  if (app == nullptr && lifetime.state.load() == kNotLoaded) {
    LoadModule();
    app = lifetime.theApp.load(std::memory_order_acquire);
  }
  if (app == nullptr) {
    throw std::runtime_error("the application object does not exist");
  }
  return *app;
}

// Counting first and looking at the state second (both sequentially
// consistent, as the unload's change of state and its reading of the
// counts are): either the gate sees the unload, or the unload sees the call
// and waits for it.
KEZ_FRAME_PATH ExportGate::ExportGate() : open_(false) {
  ExportThread& self = exportThread;
  if (self.count < 0) {
    self.count = static_cast<int>(
        nextCallCount.fetch_add(1, std::memory_order_relaxed) % kCallCounts);
  }
  count_ = &callCounts[self.count].calls;
  count_->fetch_add(1);
  ++self.depth;
  int current = lifetime.state.load();
  if (current == kNotLoaded) {
    LoadModule();
    current = lifetime.state.load();
  }
  open_ = current == kServing;
  if (open_) RegisterExitHandler();
}

KEZ_FRAME_PATH ExportGate::~ExportGate() {
  --exportThread.depth;
  count_->fetch_sub(1);
}

}  // namespace kez
