// The module's application object: all process-wide state of the library,
// the writer slot registry and the recycle manager.  Exactly one exists per
// process (TheApp()), made when the module is loaded and destroyed when it
// is unloaded (module_lifetime.h says when and how); making it starts no
// thread.
//
// Life: construction (recycle manager, then the registry lock, then the
// tables cleared) -> InitInstance -> serving exports -> ExitInstance (every
// connected writer destroyed) -> destruction (registry lock, then the
// recycle manager, which joins its worker).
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
  // Destroys the registry lock, then the recycle manager (which stops and
  // joins its worker).  Writers still in the tables (ExitInstance not run)
  // are destroyed before them.
  ~CKezLocalWriterApp() = default;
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

  // Called once the object is made; always 1.
  int InitInstance();
  // Under registryLock, destroys the writers of every slot in use, without
  // their Disconnect: each file manager stops itself while it is destroyed
  // (worker joined, every open file closed with a final flush, no event
  // sent), but host entries are not removed first.  Leaves every table
  // entry 0 or null.  Always 0.
  int ExitInstance();

  CNVRRecycleMgr recycleManager;
  std::unique_ptr<Mutex> registryLock;
  int32_t inUse[kTableSize];  // GUARDED_BY(registryLock)
  std::unique_ptr<CKezAviWriter>
      recordingWriters[kTableSize];  // GUARDED_BY(registryLock)
  int32_t slotType[kTableSize];      // GUARDED_BY(registryLock)
  std::unique_ptr<CKezBackupWriter>
      backupWriters[kTableSize];  // GUARDED_BY(registryLock)
};

// The one application object (module_lifetime.cpp).  In a program linked
// with the core, the first call makes it.  Throws std::runtime_error when it
// does not exist (it could not be made, or the module was unloaded).
CKezLocalWriterApp& TheApp();

}  // namespace kez

#endif  // WRITER_API_KEZ_LOCAL_WRITER_APP_H_
