// The timeline day files (recording_format.h): which seconds of a camera's
// day were recorded.
#include <cstdio>
#include <memory>
#include <string>

#include "filemgr/file_mgr.h"
#include "filemgr/recording_format.h"
#include "platform/time_util.h"
#include "support/ini_file.h"

namespace kez {
namespace {

// Records a clip's per-second marks in the day file of one host and camera, at the position given
// by the clip's start time. The write method finds the root folder once through the settings,
// builds folder and file names from shared format strings, then opens and sizes the day file
// before seeking and writing. A clip that passes the end of the day is split, and its rest opens
// the next day's file. Failed sizes, seeks, writes and closes are logged rather than thrown.
constexpr int kOpenAttempts = 10;
// The pause comes before every try but the first, so ten tries block the caller for at most nine
// pauses, 900 ms, plus the opens themselves.
constexpr uint32_t kOpenRetryMs = 100;
constexpr int64_t kNoonSeconds = 12 * 3600;

// The arguments always go in the order folder, host, camera, year, month, day. A format may stop
// early, since printf ignores surplus arguments; folder names therefore pass a dummy camera or an
// empty day. Results beyond 1023 characters are cut.
std::string Printed(const char* format, const std::string& folder,
                    const std::string& host, int camera,
                    const KezSystemTime& day) {
  char text[1024];
  std::snprintf(text, sizeof text, format, folder.c_str(), host.c_str(), camera,
                day.year, day.month, day.day);
  return text;
}

// The calendar day after `day`.
KezSystemTime NextDay(const KezSystemTime& day) {
  // Starting from midnight, 24 hours on a 25-hour day would end at 23:00 of the same day; from
  // noon the result is 11:00 or 13:00 at worst.
  KezSystemTime noon = {};
  noon.year = day.year;
  noon.month = day.month;
  noon.day = day.day;
  noon.hour = 12;
  KezSystemTime next;
  // Noon to noon stays on the next day whatever daylight saving does.
  UnixToLocal(LocalToUnix(noon) + 2 * kNoonSeconds, 0, &next);
  return next;
}

// Logs a failed file operation of a timeline file; false then.
bool Checked(const Status& status) {
  if (status.ok()) return true;
  DebugLog("(KezLocalWriter) timeline file error : %s \n",
           status.ToString().c_str());
  return false;
}

}  // namespace

std::string CKezFileMgr::GetTimelineFolder() {
  // The first result is kept in the member, so later changes to the settings file go unnoticed by
  // this object.
  if (!timelineFolder.empty()) return timelineFolder;
  Platform* platform = GetPlatform();
  const std::string exeFolder = platform->ExeFolder();
  IniFile settings(exeFolder + "\\" + kTimelineSettingsFile);
  std::string folder =
      settings.GetString(kTimelineSection, kTimelineFolderKey, "");
  // A configured folder that does not exist is replaced by the default, which also overwrites the
  // setting.
  if (folder.empty() || !platform->FileExists(folder)) {
    folder = exeFolder + "\\" + kTimelineDefaultFolder;
    settings.SetString(kTimelineSection, kTimelineFolderKey, folder.c_str());
    // Creates each parent before its child: "C:\a\b" gives "C:", "C:\a", then the whole path when
    // i reaches the size. Starting at 1 keeps the prefix from being empty.
    for (size_t i = 1; i <= folder.size(); ++i) {
      if (i == folder.size() || folder[i] == '\\' || folder[i] == '/') {
        platform->CreateFolder(folder.substr(0, i));
      }
    }
  }
  timelineFolder = folder;
  return timelineFolder;
}

// Returns 0 on every path, so the result does not tell a caller whether the marks were stored.
// `byteCount` counts bytes, not marks.
int32_t CKezFileMgr::WriteVideoClipTimelineInfo(
    const std::string& hostName, int32_t cameraNumber, const std::string& path,
    const KezSystemTime& startTime, const int32_t* marks, int64_t byteCount) {
  if (byteCount < 0) {
    DebugLog("(KezLocalWriter) WriteVideoClipTimelineInfo buffer error \n");
    return 0;
  }
  DebugLog("(KezRSW)path = %s , startTime = %d:%d:%d,  buffersize = %d \n",
           path.c_str(), startTime.hour, startTime.minute, startTime.second,
           static_cast<int>(byteCount));
  const int64_t second =
      startTime.hour * 3600 + startTime.minute * 60 + startTime.second;
  if (second >= kTimelineDaySeconds) {
    // Not a time of day: no second of any file to mark.
    DebugLog("(KezLocalWriter) timeline block location is incorrect \n");
    return 0;
  }
  // Each second owns one 4-byte mark: 01:02:03 is second 3723, at offset 14892.
  const int64_t offset = 4 * second;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(marks);

  Platform* platform = GetPlatform();
  const std::string folder = GetTimelineFolder();
  platform->CreateFolder(Printed(kTimelineHostFolder, folder, hostName, 0, {}));
  platform->CreateFolder(
      Printed(kTimelineCameraFolder, folder, hostName, cameraNumber, {}));
  const std::string dayPath =
      Printed(kTimelineDayFile, folder, hostName, cameraNumber, startTime);

  std::unique_ptr<File> file;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) platform->SleepMs(kOpenRetryMs);
    if (platform->NewFile(dayPath, OpenMode::kOpenAlways, &file).ok()) break;
    // A null `file` after the loop is the sign that every try failed.
    file.reset();
  }
  if (file == nullptr) return 0;
  if (!Checked(file->SetLength(kTimelineFileBytes)) ||
      !Checked(file->Seek(offset, Whence::kBegin))) {
    return 0;
  }

  if (offset + byteCount <= kTimelineMarkBytes) {
    uint64_t length = 0;
    file->GetLength(&length);
    DebugLog(
        "(KezLocalWriter) timeline file :%s , time line buffersize = %lld, "
        "current location = %lld, fileSize = %lld \n",
        dayPath.c_str(), static_cast<long long>(byteCount),
        static_cast<long long>(offset), static_cast<long long>(length));
    if (!Checked(file->SetLength(kTimelineFileBytes)) ||
        !Checked(file->Seek(offset, Whence::kBegin))) {
      return 0;
    }
    if (offset % 4 != 0) {
      DebugLog("(KezLocalWriter) timeline block location is incorrect \n");
    }
    if (byteCount > 0) Checked(file->Write(bytes, byteCount));
    Checked(file->Close());
    return 0;
  }

  // The clip runs past midnight: the rest goes to the start of the next day.
  const int64_t first = kTimelineMarkBytes - offset;
  // A failure here is only logged; the next day's part is still attempted.
  Checked(file->Write(bytes, first));
  Checked(file->Close());
  file.reset();
  const std::string nextPath = Printed(kTimelineDayFile, folder, hostName,
                                       cameraNumber, NextDay(startTime));
  if (!platform->NewFile(nextPath, OpenMode::kOpenAlways, &file).ok()) {
    DebugLog("(LocalWriter) timelineFile Open fail: %s  \n", nextPath.c_str());
    return 0;
  }
  if (Checked(file->SetLength(kTimelineMarkBytes)) &&
      Checked(file->Seek(0, Whence::kBegin)) && byteCount - first > 0) {
    Checked(file->Write(bytes + first, byteCount - first));
  }
  Checked(file->Close());
  return 0;
}

}  // namespace kez
