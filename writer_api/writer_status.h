// KezWriterGetWriterStatus: the figures a host polls for a recording-server
// slot (write rate, bytes written, storage status).  Backup and free slots,
// and unknown codes, write nothing.
//
// Thread safety: called with the registry lock held.
#ifndef WRITER_API_WRITER_STATUS_H_
#define WRITER_API_WRITER_STATUS_H_

namespace kez {

class CKezLocalWriterApp;

// Answers one status query into `out` (null: nothing is written).
void QueryWriterStatus(CKezLocalWriterApp& app, int slot, int code, void* out);

}  // namespace kez

#endif  // WRITER_API_WRITER_STATUS_H_
