// The backup writer (connection type 1).  Placeholder: the slot registry and
// the control commands already create and call it with the operations the
// backup writer has, but it records nothing yet.  Open fails (-1), frames
// are dropped; only the settings that land in its file manager (callback,
// quota, minimum free space) are kept.
//
// Thread safety: as the recording-server writer (kez_avi_writer.h).
#ifndef WRITERS_BACKUP_WRITER_H_
#define WRITERS_BACKUP_WRITER_H_

#include <array>
#include <cstdint>
#include <string>

#include "KezLocalWriter.h"
#include "filemgr/file_mgr.h"

namespace kez {

class CKezBackupWriter {
 public:
  CKezBackupWriter() = default;
  ~CKezBackupWriter() = default;
  CKezBackupWriter(const CKezBackupWriter&) = delete;
  CKezBackupWriter& operator=(const CKezBackupWriter&) = delete;

  int32_t Connect(const std::string& hostId, const std::string& hostFolderName,
                  uint32_t driveMask);
  int32_t Open(int32_t slot, const StreamDescriptor& descriptor);
  int32_t Send(int32_t slot, int32_t stream, const FrameHeader& header,
               const char* data);
  int32_t Close(int32_t slot, int32_t stream);
  int32_t RegisterCallback(WriterCallback* callback);
  int32_t Disconnect();
  int32_t SetHostInfo(const _NVR_HOST_INFO& hostInfo);
  int32_t SetLogin(const HostRecordBlock& hostRecord,
                   const HostDetailBlock& hostDetail);
  int32_t ClearStoragePaths();
  int32_t AddStoragePath(std::string path);
  int32_t RegisterWithDatabase();
  int32_t SetQuota(const QuotaInfo& quota);
  int32_t SetMinFreeSpace(const RecycleSettings& settings);

  CKezFileMgr& FileManager() { return fileManager; }

 private:
  CKezFileMgr fileManager;
};

}  // namespace kez

#endif  // WRITERS_BACKUP_WRITER_H_
