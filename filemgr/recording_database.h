// The writers' and the file manager's view of the recording database
// component (components/recdb/kez_net_db_mgr.h): the three calls it takes,
// behind an interface so that a test can put its own in a file manager.
// Every call passes 0 as the component's first argument; no result is used.
//
// Thread safety: implementations take calls from any thread at once.
#ifndef FILEMGR_RECORDING_DATABASE_H_
#define FILEMGR_RECORDING_DATABASE_H_

#include "KezLocalWriter.h"
#include "components/recdb/kez_net_db_mgr.h"

namespace kez {

class RecordingDatabase {
 public:
  RecordingDatabase() = default;
  RecordingDatabase(const RecordingDatabase&) = delete;
  RecordingDatabase& operator=(const RecordingDatabase&) = delete;
  virtual ~RecordingDatabase() = default;

  // The host's storage folders: `list.count` 260-byte NUL-terminated paths,
  // owned by the caller and valid during the call.
  virtual void SetPath(const KezDbPathList& list) = 0;
  // One host, with the drive letter of its storage folder.
  virtual void AddHostInfo(const _NVR_HOST_INFO& host, char drive) = 0;
  // One finished file.
  virtual void AddFile(const _NVR_HOST_INFO& host,
                       const _NVR_EVENT_INFO& file) = 0;
};

// The component itself (KeziSCSIDBMgrSetPath, KeziSCSIAddHostInfo,
// KeziSCSIAddFile).  Never destroyed.
RecordingDatabase* DefaultRecordingDatabase();

}  // namespace kez

#endif  // FILEMGR_RECORDING_DATABASE_H_
