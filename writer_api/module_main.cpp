// The loader's hooks of libKezLocalWriter.so: the application object is made
// while the library is loaded and torn down when it is unloaded
// (module_lifetime.h).  Nothing refers to this file, so only the shared
// library, which takes the whole core, contains it; a program linked with the
// core makes the object at its first use instead.
#include "writer_api/module_lifetime.h"

namespace {

__attribute__((constructor)) void KezModuleLoad() { kez::LoadModule(); }

// At dlclose this runs before the runtime's own handlers; at exit() the
// handler LoadModule registered has already done the work.
__attribute__((destructor)) void KezModuleUnload() { kez::UnloadModule(); }

}  // namespace
