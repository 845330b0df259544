// Temporary stand-ins for the recording path of CKezFileMgr (open, folder
// selection, journal, intake, flush, frame writer, timeline).  Each is
// removed from here when its real definition lands in a file of its own.
#include "filemgr/file_mgr.h"

namespace kez {

int32_t CKezFileMgr::AddHeader(int32_t, StreamDescriptor) { return -1; }

void CKezFileMgr::ReportOpenFailure(int32_t) {}

KezSystemTime CKezFileMgr::Time64ToSystemTime(const KezEventTime&) {
  return KezSystemTime{};
}

int64_t CKezFileMgr::FreeMegabytes(const std::string&) { return 0; }

bool CKezFileMgr::SelectStorageFolder(std::string*) { return false; }

int32_t CKezFileMgr::CheckBackupFolders() { return 0; }

void CKezFileMgr::JournalOpen(int32_t, const std::string&) {}

void CKezFileMgr::JournalClose(int32_t) {}

int32_t CKezFileMgr::AddFrame(int32_t, int32_t, FrameHeader, const char*) {
  return 0;
}

int32_t CKezFileMgr::AddBody(int32_t, int32_t, const FrameHeader&,
                             const char*) {
  return 0;
}

int32_t CKezFileMgr::FlushStreams(bool) { return 0; }

int32_t CKezFileMgr::WriteFrame(int32_t, int32_t, int32_t, int32_t) {
  return -1;
}

int32_t CKezFileMgr::WriteVideoClipTimelineInfo(const std::string&, int32_t,
                                                const std::string&,
                                                const KezSystemTime&,
                                                const int32_t*, int64_t) {
  return 0;
}

std::string CKezFileMgr::GetTimelineFolder() { return timelineFolder; }

}  // namespace kez
