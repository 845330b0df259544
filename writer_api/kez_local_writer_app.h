// The module's application object: all process-wide state of the library,
// the writer slot registry and the recycle manager.  Exactly one exists per
// process (TheApp()); it is made at the first export call and starts no
// thread.
//
// Registry: slots 1..255 are handed out, the tables have 512 entries, and
// slot 0 and 256..511 are never used.  A slot is free (inUse 0, no writer)
// or connected (inUse 1, exactly one writer, slotType telling which).
// slotType keeps the type of a freed slot; its writer pointer is null, so
// calls on a freed slot do nothing.  A slot outside 0..511 never indexes a
// table.
//
// Thread safety: registryLock serialises connect, disconnect and the status
// query, including the writers' connect, disconnect and destruction.  The
// other exports read the tables without it; the host must not disconnect a
// slot while another of its threads is inside a call on that slot.
#ifndef WRITER_API_KEZ_LOCAL_WRITER_APP_H_
#define WRITER_API_KEZ_LOCAL_WRITER_APP_H_

#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "recycle/nvr_recycle_mgr.h"
#include "writers/backup_writer.h"
#include "writers/kez_avi_writer.h"

namespace kez {

class CKezLocalWriterApp {
 public:
  static constexpr int kTableSize = 512;
  static constexpr int kFirstSlot = 1;
  static constexpr int kLastSlot = 255;

  // Throws std::runtime_error when a lock cannot be made.
  CKezLocalWriterApp();
  // Destroys every writer still connected (their file managers stop and
  // close their files), then the registry lock, then the recycle manager.
  ~CKezLocalWriterApp();
  CKezLocalWriterApp(const CKezLocalWriterApp&) = delete;
  CKezLocalWriterApp& operator=(const CKezLocalWriterApp&) = delete;

  // True for 0..511, the slots that may index the tables.
  static bool IsTableSlot(int slot) { return slot >= 0 && slot < kTableSize; }

  // The slot's type, 0 outside the tables.
  int32_t SlotType(int slot) const {
    return IsTableSlot(slot) ? slotType[slot] : 0;
  }
  // The slot's writers, null outside the tables or when none.
  CKezAviWriter* RecordingWriter(int slot) const {
    return IsTableSlot(slot) ? recordingWriters[slot].get() : nullptr;
  }
  CKezBackupWriter* BackupWriter(int slot) const {
    return IsTableSlot(slot) ? backupWriters[slot].get() : nullptr;
  }

  // Destroys every connected writer and frees its slot, under registryLock.
  void DestroyAllWriters();

  CNVRRecycleMgr recycleManager;
  std::unique_ptr<Mutex> registryLock;
  int32_t inUse[kTableSize];  // GUARDED_BY(registryLock)
  std::unique_ptr<CKezAviWriter>
      recordingWriters[kTableSize];  // GUARDED_BY(registryLock)
  int32_t slotType[kTableSize];      // GUARDED_BY(registryLock)
  std::unique_ptr<CKezBackupWriter>
      backupWriters[kTableSize];  // GUARDED_BY(registryLock)
};

// The one application object, made at the first call.
CKezLocalWriterApp& TheApp();

}  // namespace kez

#endif  // WRITER_API_KEZ_LOCAL_WRITER_APP_H_
