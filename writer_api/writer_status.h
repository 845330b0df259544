// KezWriterGetWriterStatus: the figures a host polls for a recording-server
// slot.  Backup and free slots, and unknown codes, write nothing.
//
// - WRITER_STATUS_STORAGE: every drive of the platform's drive table, a to
//   z, whose type is removable or RAM disk (kind 2), fixed (3), remote (4)
//   or CD-ROM (5), with its free and used megabytes (0 and 0 when its
//   free-space query fails) and the bytes every recording-server writer
//   wrote to it since its last rate query.  Does not depend on which
//   recording-server slot is named.  A null `drives` gets an array from
//   calloc that the host releases with free(); with no drive listed, or
//   when that allocation fails, nothing is allocated, `drives` stays null
//   and `driveCount` is 0.  A host array must have room for 26 records.
// - WRITER_STATUS_WRITE_RATE and WRITER_STATUS_BYTES_WRITTEN: host entry 0
//   of the slot's file manager (CKezFileMgr::GetWriteRate,
//   GetBytesWritten).
//
// Thread safety: called with the registry lock held, so that no writer is
// connected or destroyed meanwhile.
#ifndef WRITER_API_WRITER_STATUS_H_
#define WRITER_API_WRITER_STATUS_H_

namespace kez {

class CKezLocalWriterApp;

// Answers one status query into `out` (null: nothing is written).
void QueryWriterStatus(CKezLocalWriterApp& app, int slot, int code, void* out);

}  // namespace kez

#endif  // WRITER_API_WRITER_STATUS_H_
