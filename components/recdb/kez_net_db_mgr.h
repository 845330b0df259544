// The recording database component: tells the recording server's database
// about host storage folders, hosts and finished recording files.  Every
// first argument is 0 and no caller tests a result.
//
// What each call does (recording_db_format.h has the files and the schema):
// - KeziSCSIDBMgrSetPath: recorded only; where the database lives is the
//   recording server's configuration (SVR.ini), not the storage folders.
// - KeziSCSIAddHostInfo: the host's row of device_idmapname (device_id = the
//   host name, with its server name, host type and the drive letter given,
//   which the host's later rows carry too).  With one database file it is
//   written at once; with a file per day it is written into each day's file
//   together with that day's recordings, so that no day file is created
//   without a recording.
// - KeziSCSIAddFile: a row of REC_SYSTEMDATA for the file (valid = 1) in
//   the database file of the day the file started, and the host's row there
//   when it is missing.  A path that is registered again updates its row.
//
// Each registration is one short transaction on a connection of its own
// (SQLite's journal keeps the file whole if the process dies).  A busy
// database is waited for at most the busy time-out (1 s); a registration
// that could not be written is kept in memory and tried again at the next
// call (at most 256 are kept; one that fails three times for another reason
// than a busy database is given up), each failure logged with the tag
// "(KezNetDbMgr)".  Registrations still pending when the process ends are
// lost.
//
// Besides keeping the database, the component records every call in order
// with copies of its arguments (RecordedDbCalls), so that tests can see what
// the writers sent.
//
// Thread safety: the calls may come from any thread at once; registrations
// are serialised by the component's own lock, which is taken last (no lock
// of the library is taken under it).
#ifndef COMPONENTS_RECDB_KEZ_NET_DB_MGR_H_
#define COMPONENTS_RECDB_KEZ_NET_DB_MGR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KezLocalWriter.h"

namespace kez {

#pragma pack(push, 1)
// Passed by value to KeziSCSIDBMgrSetPath: an array of `count` 260-byte
// NUL-terminated paths, owned by the caller.
struct KezDbPathList {
  int32_t reserved;
  char (*paths)[260];
  int32_t count;
};
#pragma pack(pop)
static_assert(offsetof(KezDbPathList, paths) == 4);
static_assert(offsetof(KezDbPathList, count) == 4 + sizeof(void*));
static_assert(sizeof(KezDbPathList) == 8 + sizeof(void*));

int KEZ_STDCALL KeziSCSIDBMgrSetPath(int reserved, KezDbPathList list);
int KEZ_STDCALL KeziSCSIAddHostInfo(int reserved, _NVR_HOST_INFO host,
                                    char drive);
int KEZ_STDCALL KeziSCSIAddFile(int reserved, _NVR_HOST_INFO host,
                                _NVR_EVENT_INFO file);

// One recorded call, with copies of everything it was given (pointers inside
// the records are copied as values and are not valid afterwards; the text
// they pointed to is kept in `filePath`).
struct RecordedDbCall {
  enum Kind { kSetPath, kAddHostInfo, kAddFile };
  Kind kind;
  std::vector<std::string> paths;  // kSetPath
  _NVR_HOST_INFO host;             // kAddHostInfo, kAddFile
  char drive;                      // kAddHostInfo
  _NVR_EVENT_INFO file;            // kAddFile
  std::string filePath;            // kAddFile: text at file.path
};

// Calls since the process started or the last ClearRecordedDbCalls, the
// latest 4096 of them.
std::vector<RecordedDbCall> RecordedDbCalls();
void ClearRecordedDbCalls();

// For tests: the busy time-out of later registrations, and the number of
// registrations kept for another attempt.
void SetDbBusyTimeoutMs(int ms);
size_t PendingDbWrites();

}  // namespace kez

#endif  // COMPONENTS_RECDB_KEZ_NET_DB_MGR_H_
