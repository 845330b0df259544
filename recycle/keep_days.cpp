// Age limits: the keep-days records the host sends (whole date folders of
// the recording tree) and "LocalLogKeepDays" (timeline files).  Both run on
// the worker thread in keep-days cycles.
//
// Ages are counted in calendar days between two local dates, never as
// elapsed seconds divided by a day: a daylight-saving change in between
// would otherwise make a folder one day older or younger near midnight.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "filemgr/mutex_lock.h"
#include "platform/ascii_util.h"
#include "platform/time_util.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"

namespace kez {
namespace {

constexpr size_t kDateNameLength = 8;
constexpr int kFirstDateYear = 1971;

// A local calendar date as a day number, so that ages are differences.
int64_t DayNumber(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // A day past the end of its month (20230231) counts on into the next
  // month, as a calendar conversion of such a date does.
  const sys_days first{std::chrono::year{year} / std::chrono::month{month} /
                       std::chrono::day{1}};
  return static_cast<int64_t>(first.time_since_epoch().count()) +
         static_cast<int64_t>(day) - 1;
}

int64_t DayNumber(const KezSystemTime& t) {
  return DayNumber(t.year, t.month, t.day);
}

// Eight digits: the name of a date folder, valid or not.  Host and channel
// folders may have eight characters too (SERVER01, frontcam); they are
// searched like any other folder.
bool IsDateFolderName(const std::string& name) {
  if (name.size() != kDateNameLength) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The date a date folder's name stands for: year from 1971, month 1..12,
// day 1..31.  False for any other name.
bool ParseDateFolderName(const std::string& name, int* year, unsigned* month,
                         unsigned* day) {
  if (!IsDateFolderName(name)) return false;
  auto number = [&name](size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i)
      value = value * 10 + (name[i] - '0');
    return value;
  };
  *year = number(0, 4);
  *month = static_cast<unsigned>(number(4, 2));
  *day = static_cast<unsigned>(number(6, 2));
  return *year >= kFirstDateYear && *month >= 1 && *month <= 12 && *day >= 1 &&
         *day <= 31;
}

bool EndsWithTimelineExtension(const std::string& name) {
  static const std::string kExtension = ".tl";
  return name.size() > kExtension.size() &&
         EqualsIgnoreCase(name.substr(name.size() - kExtension.size()),
                          kExtension);
}

struct TimelineFile {
  std::string path;
  uint64_t size = 0;
  int64_t creationTime = 0;  // file time, UTC
};

}  // namespace

void CNVRRecycleMgr::SetKeepDays(KDInfo record) {
  MutexLock lock(keepDaysLock.get());
  const std::string guid(record.czGUID,
                         strnlen(record.czGUID, sizeof record.czGUID));
  if (guid.empty()) {
    keepDaysList.clear();
    return;
  }
  std::string cleaned;
  for (char c : guid) {
    if (c != '-' && c != '_') cleaned.push_back(c);
  }
  std::memset(record.czGUID, 0, sizeof record.czGUID);
  std::memcpy(record.czGUID, cleaned.data(), cleaned.size());
  if (cleaned.empty()) return;
  for (KDInfo& entry : keepDaysList) {
    if (strnlen(entry.czGUID, sizeof entry.czGUID) == cleaned.size() &&
        std::memcmp(entry.czGUID, cleaned.data(), cleaned.size()) == 0) {
      entry.bEnable = record.bEnable;
      entry.dwDays = record.dwDays;
      entry.channel = record.channel;
      return;
    }
  }
  keepDaysList.push_back(record);
}

int32_t CNVRRecycleMgr::ReadLocalLogKeepDays() {
  // The same file as the recording server's "RSConfig.ini": the platform
  // finds it without regard to case.
  IniFile config(GetExeFolder() + "\\rsconfig.ini");
  return config.GetInt("Configure", "LocalLogKeepDays",
                       kDefaultLocalLogKeepDays);
}

void CNVRRecycleMgr::CleanTimelineFiles(int32_t keepDays) {
  Platform* platform = GetPlatform();
  DebugLog("(Recycle) do keep days in (timeline) \n");

  // Only regular files named *.tl count: a folder or another file whose
  // path merely contains ".tl" is no timeline file.  Links are neither
  // followed nor deleted.
  std::vector<TimelineFile> files;
  std::vector<std::string> pending{exeFolder + "\\timeline"};
  while (!pending.empty() && !Stopping()) {
    const std::string folder = pending.back();
    pending.pop_back();
    std::vector<FindData> entries;
    platform->FindFiles(folder + "\\*", &entries);
    for (const FindData& entry : entries) {
      if (entry.name.empty() || entry.name[0] == '.') continue;
      if ((entry.attributes & kAttrReparsePoint) != 0) continue;
      const std::string full = folder + "\\" + entry.name;
      if ((entry.attributes & kAttrDirectory) != 0) {
        pending.push_back(full);
      } else if ((entry.attributes & (kAttrArchive | kAttrNormal)) != 0 &&
                 EndsWithTimelineExtension(entry.name)) {
        files.push_back({full, entry.size, entry.creationTime});
      }
    }
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const TimelineFile& a, const TimelineFile& b) {
                     return a.creationTime < b.creationTime;
                   });

  DebugLog("(Recycle) ========Start =====\n");
  // A negative setting would make even today's files "too old": like 0, it
  // deletes nothing.
  if (keepDays > 0) {
    const int64_t today = DayNumber(platform->LocalTime());
    for (const TimelineFile& file : files) {
      if (Stopping()) break;
      // The creation day on the local calendar, the one the file is named
      // after and today is read from.
      KezSystemTime created;
      if (!UnixToLocal(FileTimeToUnix(file.creationTime), 0, &created)) {
        continue;
      }
      const int64_t age = today - DayNumber(created);
      if (age <= keepDays) continue;
      platform->RemoveFile(file.path);
      platform->SleepMs(kDeletePauseMs);
      DebugLog("(KezRSW) past days = %lld , deleting timeline file :%s \n",
               static_cast<long long>(age), file.path.c_str());
    }
  }
  DebugLog("(Recycle) do keep days out (timeline) \n");
}

int32_t CNVRRecycleMgr::DoKeepDays(const StorageGroup& group) {
  std::vector<KDInfo> records;
  {
    MutexLock lock(keepDaysLock.get());
    records = keepDaysList;
  }

  DebugLog("(keepdays) folder count = %d \n",
           static_cast<int>(group.paths.size()));
  for (const std::string& path : group.paths) {
    if (Stopping()) break;
    std::string base = path;
    while (!base.empty() && base.back() == '\\') base.pop_back();
    DebugLog(
        "(keepdays) do keepdays :, origin folder = %s,   listDateInfo path = "
        "%s in\n",
        path.c_str(), base.c_str());
    Notify(WRITER_EVENT_KEEPDAYS_BEGIN);
    const std::string root = (backupCenter || localBackup)
                                 ? base
                                 : base + "\\RecordingSvr\\VIDEOSERVER";
    // Each record applies to the whole root, so the smallest non-zero
    // number of days decides.
    for (const KDInfo& record : records) {
      if (Stopping()) break;
      const uint32_t days = record.dwDays;
      DebugLog("(KeepDays) do keep days in : %s , days = %d in \n",
               root.c_str(), static_cast<int>(days));
      KeepDaysFolder(root, days);
      DebugLog("(KeepDays) do keep days in : %s , days = %d out \n",
               root.c_str(), static_cast<int>(days));
    }
    DebugLog(
        "(keepdays) do keepdays :, origin folder = %s,   listDateInfo path = "
        "%s in\n",
        path.c_str(), base.c_str());
    DebugLog("(keepdays) do keepdays :  listDateInfo path = %s out\n",
             base.c_str());
  }
  return 1;
}

int32_t CNVRRecycleMgr::KeepDaysFolder(const std::string& root, uint32_t days) {
  if (days == 0) return 0;
  Platform* platform = GetPlatform();
  const int64_t today = DayNumber(platform->LocalTime());

  std::vector<FindData> entries;
  platform->FindFiles(root + "\\*", &entries);
  for (const FindData& entry : entries) {
    if (Stopping()) break;
    // Only real folders: a link is never entered or deleted through, so
    // nothing outside the storage paths is touched.
    if ((entry.attributes & kAttrDirectory) == 0 ||
        (entry.attributes & kAttrReparsePoint) != 0) {
      continue;
    }
    const std::string full = root + "\\" + entry.name;
    if (!IsDateFolderName(entry.name)) {
      KeepDaysFolder(full, days);
      continue;
    }
    // A date folder goes whole or stays; one that is no valid date is left
    // alone, never searched.
    int year;
    unsigned month, day;
    if (!ParseDateFolderName(entry.name, &year, &month, &day)) continue;
    const int64_t age = today - DayNumber(year, month, day);
    if (age > static_cast<int64_t>(days)) {
      DebugLog("(keepfolder name = %s  , before days = %d \n", full.c_str(),
               static_cast<int>(age));
      DeleteDirectory(full);
    }
  }
  return 1;
}

}  // namespace kez
