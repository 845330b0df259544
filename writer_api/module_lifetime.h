// The life of the module's application object (CKezLocalWriterApp) and the
// gates that keep exports and callbacks away from it while it is torn down.
//
// Load.  libKezLocalWriter.so makes the object while it is loaded
// (module_main.cpp: a loader constructor, before dlopen returns or the
// program starts), then calls its InitInstance.  A program linked with the
// core itself (the in-process tests) makes it at the first export call or
// TheApp() instead.  Loading reads the platform settings and constructs the
// recycle manager; it starts no thread.  When the object cannot be made (a
// lock the platform refuses), every export does nothing and returns its
// "nothing done" result.
//
// Unload.  UnloadModule runs once, at whichever comes first: dlclose of the
// last reference (the loader destructor), or exit() (a handler registered
// at the first export call, so that it runs before the host's static
// objects made before that call are destroyed; without any export call the
// loader destructor does it at exit).  It
//   1. stops serving: exports called from now on do nothing and return
//      their "nothing done" result, and no callback reaches the host any
//      more (the file managers drop their callbacks while stopping anyway);
//   2. waits, up to kUnloadDrainMs of real time, for the export calls and
//      callbacks that other threads are inside to return;
//   3. runs ExitInstance (every connected writer is destroyed: its file
//      manager stops its worker and closes every open file with a final
//      flush) and destroys the object (registry lock, then the recycle
//      manager, which joins its worker).
// The platform singleton outlives the object: at exit it is never destroyed,
// and at dlclose the loader destructor releases it and the library's other
// process-wide objects (ReleaseModuleObjects, platform.h) only after the
// teardown, when no thread of the library is left.
//
// What a host may do at exit: call exit() from any thread while other host
// threads are inside exports; their calls finish (up to kUnloadDrainMs) and
// the files are closed.  When a call does not finish in time, or exit() is
// called from inside an export or a callback (where the library's locks may
// be held by the exiting thread itself), the writers are left as they are:
// nothing is closed, the files keep what was flushed, and the process ends
// without waiting.  dlclose while another thread is inside an export is a
// host error (that thread would return into unmapped code); dlclose waits
// the same way before it tears down.
//
// Thread safety: the gates may be entered from any thread at any time.
#ifndef WRITER_API_MODULE_LIFETIME_H_
#define WRITER_API_MODULE_LIFETIME_H_

#include <atomic>
#include <cstdint>

namespace kez {

class CKezLocalWriterApp;

// How long the unload waits for calls of other threads to return.
constexpr uint32_t kUnloadDrainMs = 5000;

// Makes the application object once (later calls do nothing) and runs its
// InitInstance.  False when it could not be made.
bool LoadModule();
// Tears the object down as above; later calls do nothing, and so does a
// call in a child process forked from the one that made the object (it has
// none of the workers and shares their open files).  True when this call
// tore it down (false: already done, never made, or left as it was).
bool UnloadModule();
// The process ends without a teardown (Windows: its other threads were
// ended wherever they were): from now on the module serves nothing and
// UnloadModule does nothing.
void AbandonModule();
// True between a successful load and the start of the unload.
bool ModuleServing();

// Held by every export for its whole call.  open() is false when the
// module is not serving (not made, or unloading): the export then returns
// its "nothing done" result without touching anything.  In a program linked
// with the core, the first gate loads the module.
class ExportGate {
 public:
  ExportGate();
  ~ExportGate();
  ExportGate(const ExportGate&) = delete;
  ExportGate& operator=(const ExportGate&) = delete;
  bool open() const { return open_; }

 private:
  std::atomic<int>* count_;  // the count this call is in
  bool open_;
};

}  // namespace kez

#endif  // WRITER_API_MODULE_LIFETIME_H_
