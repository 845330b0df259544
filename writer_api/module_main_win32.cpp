// The loader's hooks of KezLocalWriter.dll: DllMain makes the application
// object when the library is attached and tears it down when it is freed
// (module_lifetime.h).  Nothing refers to this file, so only the library,
// which takes the whole core, contains it.
//
// Both run under the loader lock, where no thread of the process can start
// or end.  The teardown at FreeLibrary still stops the writers and the
// recycle worker and waits for them: the library's threads tell that their
// work is done without ending (platform/win32/sync.cpp), and end only once
// the lock is free again, never running code of the unmapped library.
// At process exit the other threads have already been ended wherever they
// were, possibly holding the library's locks: nothing is torn down or
// waited for, and the files keep what was last written (every file is
// readable when cut off at any point).
#include <windows.h>

#include "platform/platform.h"
#include "writer_api/module_lifetime.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                               LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      DisableThreadLibraryCalls(instance);
      kez::LoadModule();
      break;
    case DLL_PROCESS_DETACH:
      if (reserved != nullptr) {
        // ExitProcess: the writers' threads are gone, their locks with
        // them; the exit handlers that run after this must not wait either.
        kez::AbandonModule();
        break;
      }
      kez::NoteUnloadUnderLoaderLock();
      if (kez::UnloadModule()) kez::ReleaseModuleObjects();
      break;
    default:
      break;
  }
  return TRUE;
}
