// The recording database component: tells the recording server's database
// about host storage folders, hosts and finished recording files.  Every
// first argument is 0 and no caller tests a result.
//
// Besides keeping the database, the component records every call in order
// with copies of its arguments (RecordedDbCalls), so that tests can see what
// the writers sent.
//
// Thread safety: the three calls may come from any thread at once.
#ifndef COMPONENTS_RECDB_KEZ_NET_DB_MGR_H_
#define COMPONENTS_RECDB_KEZ_NET_DB_MGR_H_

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

// Calls since the process started or the last ClearRecordedDbCalls.
std::vector<RecordedDbCall> RecordedDbCalls();
void ClearRecordedDbCalls();

}  // namespace kez

#endif  // COMPONENTS_RECDB_KEZ_NET_DB_MGR_H_
