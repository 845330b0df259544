// The control commands of KezWriterReserved: host information, login,
// storage paths, recycle settings, quota and keep-days.  Some act on the
// slot's writer, some on process-wide state (the storage configuration file,
// the recycle manager), some on both; a command for a slot without a writer
// performs only its process-wide steps.
//
// Thread safety: runs on the host's calling thread without the registry
// lock; a command must not be issued for a slot that another thread is
// disconnecting.  The recycle manager's settings are shared by all slots:
// the last command wins.
#ifndef WRITER_API_CONTROL_COMMANDS_H_
#define WRITER_API_CONTROL_COMMANDS_H_

#include "KezLocalWriter.h"
#include "recycle/never_recycle_entry.h"

namespace kez {

class CKezLocalWriterApp;

// Runs one command (KEZ_WRITER_*).  Codes outside 0..5 and a null `data`
// do nothing.  Never throws.
void RunControlCommand(CKezLocalWriterApp& app, int slot, int command,
                       void* data);

// The never-recycle entry of a host information record: the host name, the
// channels of its channel-list object (when channelListFlag is 2 and the
// object serialises itself), its host type and keep value (1300 for 0).
NeverRecycleEntry NeverRecycleEntryOf(const _NVR_HOST_INFO& hostInfo);

}  // namespace kez

#endif  // WRITER_API_CONTROL_COMMANDS_H_
