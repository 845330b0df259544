// The loader's hooks of libKezLocalWriter.so: the application object is made
// while the library is loaded and torn down when it is unloaded
// (module_lifetime.h).  Nothing refers to this file, so only the shared
// library, which takes the whole core, contains it; a program linked with the
// core makes the object at its first use instead.
#include "platform/platform.h"
#include "writer_api/module_lifetime.h"

namespace {

__attribute__((constructor)) void KezModuleLoad() { kez::LoadModule(); }

// At dlclose this runs before the runtime's own handlers and tears the
// object down; then, with no thread of the library left, the library's
// process-wide objects go too, as the file is about to be unmapped.  At
// exit() the handler that the first export call registered has already torn
// it down (or, without any call, this does), and the process-wide objects
// stay for whatever still runs.
__attribute__((destructor)) void KezModuleUnload() {
  if (kez::UnloadModule()) kez::ReleaseModuleObjects();
}

}  // namespace
