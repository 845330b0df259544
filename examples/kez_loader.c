#include "kez_loader.h"

#include <dlfcn.h>
#include <stdio.h>

__typeof__(kez_Connect) kez_Connect;
__typeof__(kez_Disconnect) kez_Disconnect;
__typeof__(kez_OpenDataStream) kez_OpenDataStream;
__typeof__(kez_SendData) kez_SendData;
__typeof__(kez_CloseDataStream) kez_CloseDataStream;
__typeof__(kez_RegCallback) kez_RegCallback;
__typeof__(kez_GetWriterStatus) kez_GetWriterStatus;
__typeof__(kez_Reserved) kez_Reserved;

static void* library;

int kez_load(const char* path, char* error, size_t size) {
  /* Each export's name and the pointer it goes to (POSIX lets a function
   * pointer be set through a void* this way). */
  struct {
    const char* name;
    void** slot;
  } const exports[] = {
      {"KezWriterConnect", (void**)&kez_Connect},
      {"KezWriterDisconnect", (void**)&kez_Disconnect},
      {"KezWriterOpenDataStream", (void**)&kez_OpenDataStream},
      {"KezWriterSendData", (void**)&kez_SendData},
      {"KezWriterCloseDataStream", (void**)&kez_CloseDataStream},
      {"KezWriterRegCallback", (void**)&kez_RegCallback},
      {"KezWriterGetWriterStatus", (void**)&kez_GetWriterStatus},
      {"KezWriterReserved", (void**)&kez_Reserved},
  };
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    snprintf(error, size, "%s", dlerror());
    return 0;
  }
  for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i) {
    *exports[i].slot = dlsym(library, exports[i].name);
    if (*exports[i].slot == NULL) {
      snprintf(error, size, "%s does not export %s", path, exports[i].name);
      kez_unload();
      return 0;
    }
  }
  return 1;
}

void kez_unload(void) {
  if (library != NULL) dlclose(library);
  library = NULL;
}
