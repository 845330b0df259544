// Recycling by the recording tree: the date list of a storage group, and the
// local-backup way of RemoveFiles with its directory-scan fallback.
#include "recycle/date_list.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "filemgr/directory_layout.h"
#include "platform/folder_walk.h"
#include "platform/time_util.h"

namespace kez {
namespace {

constexpr int64_t kBytesPerMB = 1048576;
constexpr int64_t kBytesPerKB = 1024;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
// Recordings this close to the oldest one go whatever has been freed.
constexpr int64_t kFirstHourSeconds = 3600;
// Below this much freed by the database list the tree itself is scanned.
constexpr int64_t kScanBelowMB = 1024;
// The scan stops deleting past its first hour once this much is freed.
constexpr int64_t kScanLimitMB = 10240;
// The file names carry the start time in their last characters:
// "event" or "zqdst", 14 digits of time, 3 of channel, ".avi"/".wav".
constexpr size_t kNameTimeTail = 26;

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool IsFolder(const FindData& entry) {
  return (entry.attributes & kAttrDirectory) != 0 &&
         (entry.attributes & kAttrReparsePoint) == 0;
}

bool IsHidden(const std::string& name) {
  return name.empty() || name[0] == '.';
}

// The writers name channel folders "cam%.2d" / "aud%.2d" (Unknown%.2d
// folders are not recycled by date).
bool IsChannelFolder(const std::string& path) {
  const std::string tail =
      path.size() > 6 ? path.substr(path.size() - 6) : path;
  return Contains(tail, "cam") || Contains(tail, "aud");
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// What a date folder holds: the entries that "*.avi" and "*.wav" match, and
// whether any sub-folder.  One listing serves both.
struct FolderContents {
  size_t recordings = 0;
  bool hasFolder = false;
};

FolderContents ContentsOf(Platform* platform, const std::string& folder) {
  std::vector<FindData> found;
  platform->FindFiles(JoinFolder(folder, "*"), &found);
  FolderContents contents;
  for (const FindData& entry : found) {
    const std::string lower = ToLowerAscii(entry.name);
    if (EndsWith(lower, ".avi") || EndsWith(lower, ".wav"))
      ++contents.recordings;
    if (IsFolder(entry)) contents.hasFolder = true;
  }
  return contents;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

// A database row counts kilobytes (file_size / 1024 + 1).
int64_t RowBytes(const RecycleFileInfo& row) {
  if (row.sizeUnits <= 0) return 0;
  if (row.sizeUnits > std::numeric_limits<int64_t>::max() / kBytesPerKB) {
    return std::numeric_limits<int64_t>::max();
  }
  return row.sizeUnits * kBytesPerKB;
}

// The names' times are local readings taken as they are; a file whose name
// carries none is placed by when it was last written, read the same way.
int64_t LocalReadingOf(int64_t utcFileTime) {
  KezSystemTime local;
  if (!UnixToLocal(FileTimeToUnix(utcFileTime), 0, &local)) return 0;
  return CalendarToFileTime(local);
}

int64_t StartTimeOfName(const std::string& lowerName, int64_t lastWriteTime) {
  const std::string tail =
      lowerName.size() > kNameTimeTail
          ? lowerName.substr(lowerName.size() - kNameTimeTail)
          : lowerName;
  if (Contains(tail, "zqdst") || Contains(tail, "event")) {
    const NamePattern pattern =
        Contains(lowerName, ".avi") ? NamePattern::kVideo : NamePattern::kAudio;
    const int64_t time = CalendarToFileTime(ParseFileName(pattern, tail).time);
    if (time != 0) return time;
  }
  return LocalReadingOf(lastWriteTime);
}

// File times count from 1601-01-01 00:00:00.
constexpr int64_t kFileTimeEpochUnix =
    -kFileTimeUnixEpoch / kFileTimeUnitsPerSecond;
// Database rows count the seconds of their local reading from this day.
constexpr int64_t kRowEpochUnix = 978307200;  // 2001-01-01 00:00:00
// Readings beyond this many seconds from their epoch are no calendar time.
constexpr int64_t kLastReadingSeconds = 100000000000;

// Whether the local reading `time` is an hour or more after `first`, both
// counted in seconds of their calendar from `epoch` (the Unix time of the
// calendar's start): in real time, so an hour the clocks skip or repeat
// between them counts as it passed.  Values that are no reading compare as
// numbers, without overflow.
bool AnHourOrMoreAfter(int64_t first, int64_t time, int64_t epoch) {
  if (time <= first) return false;
  if (first >= 0 && time <= kLastReadingSeconds) {
    const KezSystemTime from = FileTimeToUtc(UnixToFileTime(first + epoch));
    const KezSystemTime to = FileTimeToUtc(UnixToFileTime(time + epoch));
    if (!IsUnset(from) && !IsUnset(to)) {
      return RealSecondsBetween(from, to) >= kFirstHourSeconds;
    }
  }
  return static_cast<uint64_t>(time) - static_cast<uint64_t>(first) >=
         static_cast<uint64_t>(kFirstHourSeconds);
}

// A file found by the scan, with the folder it was found in: the delete
// is refused for anything that is not a regular file directly in it.
struct ScannedFile {
  RecycleFileInfo info;
  StorageGroup folder;
  bool attempted = false;
};

}  // namespace

int64_t DateOfFolderName(const std::string& name) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

void FindDateListWith(CNVRRecycleMgr* mgr, const std::string& path,
                      const ChannelProtection& isProtected,
                      std::vector<DateInfo>* dates) {
  Platform* platform = GetPlatform();
  const bool channel = IsChannelFolder(path);
  std::vector<FindData> entries;
  platform->FindFiles(JoinFolder(path, "*"), &entries);
  for (const FindData& entry : entries) {
    if (mgr->Stopping()) return;
    if (!IsFolder(entry) || IsHidden(entry.name)) continue;
    const std::string full = JoinFolder(path, entry.name);
    DebugLog("(Recycle) FindDateList : search path = %s \n", full.c_str());
    if (!channel) {
      FindDateListWith(mgr, full, isProtected, dates);
      continue;
    }
    if (isProtected && isProtected(path)) continue;

    const FolderContents contents = ContentsOf(platform, full);
    DebugLog("(Recycle) file count = %d in folder : %s  \n",
             static_cast<int>(contents.recordings), full.c_str());
    if (contents.recordings == 0) {
      // Date folders hold files only.  A folder with folders below it sits
      // under a folder that only looks like a channel ("lobbycam",
      // "myaudio"): what lies below it is searched, never deleted whole.
      if (contents.hasFolder) {
        FindDateListWith(mgr, full, isProtected, dates);
      } else {
        mgr->DeleteDirectory(full);
      }
      continue;
    }
    const int64_t date = DateOfFolderName(entry.name);
    if (date != 0) dates->push_back(DateInfo{date, full});
  }
}

bool DeleteDayFromDatabaseList(CNVRRecycleMgr* mgr,
                               const std::vector<RecycleFileInfo>& files,
                               const StorageGroup& group, int64_t recycleSizeMB,
                               RecycleTally* tally) {
  if (files.empty()) return false;
  Platform* platform = GetPlatform();
  int64_t firstTime = files.front().time;
  bool started = false;
  for (const RecycleFileInfo& file : files) {
    if (mgr->Stopping()) return false;
    if (!platform->FileExists(file.path)) continue;
    // Row times are whatever the database holds: a row before the first
    // one is within its hour.
    if (started && AnHourOrMoreAfter(firstTime, file.time, kRowEpochUnix)) {
      if (tally->bytes / kBytesPerMB >= recycleSizeMB) return true;
    } else if (!started) {
      firstTime = file.time;
      started = true;
    }
    if (mgr->DeleteRecording(file.path, group, !file.fromBackupDb).ok()) {
      ++tally->deleted;
      tally->bytes = SaturatingAdd(tally->bytes, RowBytes(file));
    }
  }
  return false;
}

std::vector<DateInfo> CNVRRecycleMgr::ListDateInfo(const StorageGroup& group) {
  Platform* platform = GetPlatform();
  std::vector<DateInfo> dates;
  DebugLog("(keepdays) folder count = %d \n",
           static_cast<int>(group.paths.size()));
  for (const std::string& path : group.paths) {
    if (Stopping()) break;
    const std::string pattern = JoinFolder(path, "*");
    DebugLog("(keepdays) listDateInfo path = %s \n", pattern.c_str());
    std::vector<FindData> entries;
    platform->FindFiles(pattern, &entries);
    for (const FindData& entry : entries) {
      if (Stopping()) break;
      const std::string full = JoinFolder(path, entry.name);
      const int attributes = static_cast<int>(entry.attributes);
      DebugLog("(keepdays) listDateInfo get  %s, attribute = %d in \n",
               full.c_str(), attributes);
      if (IsFolder(entry) && !IsHidden(entry.name)) {
        DebugLog("(keepdays) listDateInfo : finddatelist in (%s)\n",
                 full.c_str());
        FindDateList(full, &dates);
        DebugLog(
            "(keepdays) listDateInfo : finddatelist out (%s), dateVec size = "
            "%d \n",
            full.c_str(), static_cast<int>(dates.size()));
      }
      DebugLog("(keepdays) listDateInfo get  %s, attribute = %d out \n",
               full.c_str(), attributes);
    }
  }
  DebugLog("(keepdays) listDateInfo end  \n");
  return dates;
}

void CNVRRecycleMgr::FindDateList(const std::string& path,
                                  std::vector<DateInfo>* dates) {
  FindDateListWith(
      this, path,
      [this](const std::string& channelFolder) {
        return IsNeverRecycled(channelFolder);
      },
      dates);
}

int32_t CNVRRecycleMgr::RemoveFilesLocalBackup(
    const std::vector<DateInfo>& dates, size_t start, const StorageGroup& group,
    int64_t threshold) {
  if (dates.empty()) return 0;
  DebugLog("(Recycle) delete directory in========================= \n");
  DebugLog("(Recycle) use local backup recycle\n");
  const size_t count = dates.size();
  if (start >= count) return 0;

  RecycleTally tally;
  bool stop = false;
  bool newDate = true;
  int64_t curDate = dates[start].date;
  // Whole date folders go first, oldest first, until the group has room.
  // Each later date only retries the folders that could not be removed (a
  // file in use), so a long list is not swept again for every date.
  std::vector<bool> gone(count, false);
  bool swept = false;

  for (size_t i = start; i < count; ++i) {
    if (Stopping()) return tally.deleted;
    const DateInfo& entry = dates[i];
    if (entry.date != curDate) {
      newDate = true;
      curDate = entry.date;
      if (stop) break;
    }
    if (!newDate) continue;

    DebugLog("(Recycle) Clear previous folder in \n");
    if (swept && !IsRecycleable(group, threshold)) return tally.deleted;
    for (size_t k = start; k < count; ++k) {
      if (gone[k]) continue;
      if (Stopping()) return tally.deleted;
      const std::string& folder = dates[k].folder;
      gone[k] = DeleteDirectory(folder) || !GetPlatform()->FileExists(folder);
      if (!IsRecycleable(group, threshold)) return tally.deleted;
    }
    swept = true;

    std::vector<RecycleFileInfo> files;
    GetFileListFromDB3(entry, &files, group, 0);
    if (files.empty()) {
      // The database knows nothing of this day: go on with the next one.
      size_t next = i + 1;
      while (next < count && dates[next].date == entry.date) ++next;
      if (next >= count) break;
      i = next - 1;
      continue;
    }
    newDate = false;
    stop = DeleteDayFromDatabaseList(this, files, group, ReadRecycleSize(),
                                     &tally);
  }

  if (!Stopping() && tally.bytes / kBytesPerMB < kScanBelowMB) {
    FindFileListAndDelete(dates, start);
  }
  return tally.deleted;
}

void CNVRRecycleMgr::FindFileList(const std::string& folder,
                                  std::vector<RecycleFileInfo>* files) {
  std::vector<FindData> entries;
  GetPlatform()->FindFiles(JoinFolder(folder, "*"), &entries);
  for (const FindData& entry : entries) {
    // Links carry only kAttrReparsePoint: what they point to is no
    // recording of this tree.
    if ((entry.attributes & (kAttrArchive | kAttrNormal | kAttrDirectory)) ==
            0 ||
        IsHidden(entry.name)) {
      continue;
    }
    const std::string lower = ToLowerAscii(entry.name);
    if (lower.find(".avi", 1) == std::string::npos &&
        lower.find(".wav", 1) == std::string::npos) {
      continue;
    }
    RecycleFileInfo info;
    info.sizeUnits = static_cast<int64_t>(
        std::min<uint64_t>(entry.size, std::numeric_limits<int64_t>::max()));
    info.time = StartTimeOfName(lower, entry.lastWriteTime);
    info.path = JoinFolder(folder, entry.name);
    info.fromBackupDb = false;
    files->push_back(std::move(info));
  }
}

int32_t CNVRRecycleMgr::FindFileListAndDelete(
    const std::vector<DateInfo>& dates, size_t start) {
  Platform* platform = GetPlatform();
  const size_t count = dates.size();
  int32_t deleted = 0;
  size_t boundary = start;

  if (start < count) {
    const int64_t firstDate = dates[start].date;
    bool firstPass = true;
    bool stop = false;
    int64_t bytes = 0;
    std::vector<ScannedFile> files;
    // The second listing meets the first one's files again; each is
    // handled once.
    std::unordered_set<std::string> listed;

    for (;;) {
      bool cutShort = false;
      for (size_t i = start; i < count; ++i) {
        if (Stopping()) return deleted;
        const DateInfo& entry = dates[i];
        if (firstPass && entry.date != firstDate) {
          boundary = i;
          cutShort = true;
          break;
        }
        std::vector<RecycleFileInfo> found;
        FindFileList(entry.folder, &found);
        for (RecycleFileInfo& info : found) {
          if (!listed.insert(ToLowerAscii(info.path)).second) continue;
          ScannedFile file;
          file.info = std::move(info);
          file.folder.paths.push_back(entry.folder);
          files.push_back(std::move(file));
        }
        if (files.empty()) platform->RemoveFolder(entry.folder);
      }

      std::stable_sort(files.begin(), files.end(),
                       [](const ScannedFile& a, const ScannedFile& b) {
                         return a.info.time < b.info.time;
                       });
      const int64_t firstTime = files.empty() ? 0 : files.front().info.time;
      for (ScannedFile& file : files) {
        if (file.attempted) continue;
        if (Stopping()) return deleted;
        const bool pastFirstHour = AnHourOrMoreAfter(
            firstTime / kFileTimeUnitsPerSecond,
            file.info.time / kFileTimeUnitsPerSecond, kFileTimeEpochUnix);
        if (pastFirstHour && bytes / kBytesPerMB >= kScanLimitMB) {
          stop = true;
          break;
        }
        file.attempted = true;
        const bool ok = DeleteRecording(file.info.path, file.folder, true).ok();
        if (ok) {
          ++deleted;
          bytes = SaturatingAdd(bytes, file.info.sizeUnits);
        }
        if ((ok || pastFirstHour) && !Pause(kDeletePauseMs)) return deleted;
      }

      if (!firstPass) break;
      firstPass = false;
      if (!cutShort || stop) break;
    }
  }

  for (size_t j = start; j < boundary; ++j) {
    if (Stopping()) return deleted;
    std::vector<RecycleFileInfo> left;
    FindFileList(dates[j].folder, &left);
    if (left.empty()) DeleteDirectory(dates[j].folder);
  }
  return deleted;
}

}  // namespace kez
