// The repair journal's close entry, for the file manager and for tools that
// finish a file on its behalf (recording_format.h has the layout).
//
// Thread safety: any thread; updates of the same journal are serialised
// with the file manager's own.
#ifndef FILEMGR_REPAIR_JOURNAL_H_
#define FILEMGR_REPAIR_JOURNAL_H_

#include <cstdint>
#include <string>

namespace kez {

// Writes "file%d_open_status" = 0 for `streamId` into `section` ("camera%d")
// of the journal at `journalPath`, exactly as closing a file does.  Write
// failures are not reported (the journal is best effort).
void JournalMarkClosed(const std::string& journalPath,
                       const std::string& section, int32_t streamId);

}  // namespace kez

#endif  // FILEMGR_REPAIR_JOURNAL_H_
