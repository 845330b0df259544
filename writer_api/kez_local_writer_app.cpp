/*
 * Starts the slot registry empty and, at unload, destroys the remaining writers under the registry
 * lock.
 */
#include "writer_api/kez_local_writer_app.h"

#include "filemgr/mutex_lock.h"

namespace kez {

CKezLocalWriterApp::CKezLocalWriterApp() : registryLock(NewLocalMutex()) {
  for (int i = 0; i < kTableSize; ++i) {
    inUse[i] = 0;
    slotType[i] = 0;
  }
}

int CKezLocalWriterApp::InitInstance() { return 1; }

int CKezLocalWriterApp::ExitInstance() {
  MutexLock lock(registryLock.get());
  // Slot 0 is skipped because Connect hands out slots from 1 upwards.
  for (int slot = 1; slot < kTableSize; ++slot) {
    if (inUse[slot] == 0) continue;
    recordingWriters[slot].reset();
    backupWriters[slot].reset();
    inUse[slot] = 0;
    slotType[slot] = 0;
  }
  return 0;
}

}  // namespace kez
