#include "writers/backup_writer.h"

#include "writer_api/recycle_settings.h"

namespace kez {

int32_t CKezBackupWriter::Connect(const std::string&, const std::string&,
                                  uint32_t) {
  return 0;
}

int32_t CKezBackupWriter::Open(int32_t slot, const StreamDescriptor&) {
  return slot < 0 ? 0 : -1;
}

int32_t CKezBackupWriter::Send(int32_t, int32_t, const FrameHeader&,
                               const char*) {
  return 0;
}

int32_t CKezBackupWriter::Close(int32_t, int32_t) { return 0; }

int32_t CKezBackupWriter::RegisterCallback(WriterCallback* callback) {
  fileManager.SetEventCallback(callback);
  return 0;
}

int32_t CKezBackupWriter::Disconnect() {
  fileManager.Stop();
  return 0;
}

int32_t CKezBackupWriter::SetHostInfo(const _NVR_HOST_INFO&) { return 0; }

int32_t CKezBackupWriter::SetLogin(const HostRecordBlock&,
                                   const HostDetailBlock&) {
  return 0;
}

int32_t CKezBackupWriter::ClearStoragePaths() { return 0; }

int32_t CKezBackupWriter::AddStoragePath(std::string) { return 0; }

int32_t CKezBackupWriter::RegisterWithDatabase() { return 0; }

int32_t CKezBackupWriter::SetQuota(const QuotaInfo& quota) {
  fileManager.SetQuotaInfo(quota);
  return 0;
}

int32_t CKezBackupWriter::SetMinFreeSpace(const RecycleSettings& settings) {
  fileManager.SetMinFreeSpace(TruncateToInt32(settings.size));
  return 0;
}

}  // namespace kez
