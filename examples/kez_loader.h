/* Loading libKezLocalWriter at run time, as a recording server does: it sets
 * the library's environment first (the library reads it when it is loaded),
 * then calls kez_load().  Included after KezLocalWriter.h, this header turns
 * the eight KezWriter* names into pointers that kez_load() binds, so the same
 * calls serve a host that links the library and one that loads it.
 *
 * Thread safety: kez_load and kez_unload from one thread, while no other
 * thread calls an export. */
#ifndef KEZ_EXAMPLE_LOADER_H_
#define KEZ_EXAMPLE_LOADER_H_

#include <KezLocalWriter.h>
#include <stddef.h>

extern __typeof__(KezWriterConnect)* kez_Connect;
extern __typeof__(KezWriterDisconnect)* kez_Disconnect;
extern __typeof__(KezWriterOpenDataStream)* kez_OpenDataStream;
extern __typeof__(KezWriterSendData)* kez_SendData;
extern __typeof__(KezWriterCloseDataStream)* kez_CloseDataStream;
extern __typeof__(KezWriterRegCallback)* kez_RegCallback;
extern __typeof__(KezWriterGetWriterStatus)* kez_GetWriterStatus;
extern __typeof__(KezWriterReserved)* kez_Reserved;

#define KezWriterConnect kez_Connect
#define KezWriterDisconnect kez_Disconnect
#define KezWriterOpenDataStream kez_OpenDataStream
#define KezWriterSendData kez_SendData
#define KezWriterCloseDataStream kez_CloseDataStream
#define KezWriterRegCallback kez_RegCallback
#define KezWriterGetWriterStatus kez_GetWriterStatus
#define KezWriterReserved kez_Reserved

/* The name the runtime package installs (its SONAME); the dynamic loader
 * looks it up as it looks up a linked library. */
#define KEZ_LIBRARY_SONAME "libKezLocalWriter.so.1"

/* Loads `path` (a file name is looked up by the dynamic loader) and binds
 * the eight exports.  1 on success; 0 with the reason in `error` when the
 * file cannot be loaded or lacks an export. */
int kez_load(const char* path, char* error, size_t size);
/* Unloads the library: it finishes every file still open first. */
void kez_unload(void);

#endif /* KEZ_EXAMPLE_LOADER_H_ */
