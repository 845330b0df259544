// The database way of recycling: the recording server's SQLite database
// names the recordings of each day, oldest first, and they are deleted one
// by one until the group has room again.  A day whose database lists
// nothing on the group's paths has its date folder deleted whole.
//
// The database belongs to the recording server, which writes it while we
// read: it is opened read-only, a busy file is retried here (no busy
// handler, so that a stop is noticed between attempts), and every value
// that comes from outside (paths, times, page size) is a bound parameter.
// A row is outside input as well: it is deleted only through
// DeleteRecording, which refuses anything that is not a regular file
// inside one of the group's storage paths.
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "components/recdb/recording_db_format.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"

namespace kez {
namespace {

// A busy database is tried once and then retried this often.
constexpr int kMaxBusyRetries = 10;

// A read-only connection; not open when the file could not be opened.
class ReadOnlyDatabase {
 public:
  ReadOnlyDatabase() = default;
  ~ReadOnlyDatabase() { Close(); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  // `mapped`: the Linux path; empty (no volume) opens nothing, where SQLite
  // would open a temporary database.
  bool Open(const std::string& mapped) {
    Close();
    if (mapped.empty()) return false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(mapped.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(db);  // a failed open still allocates a handle
      return false;
    }
    db_ = db;
    return true;
  }
  void Close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A whole query result with every value as text (absent for NULL), as the
// recording server's own tools read it.
struct QueryResult {
  int rc = SQLITE_OK;
  int columns = 0;  // 0 when there is no row
  std::vector<std::vector<std::optional<std::string>>> rows;
};

// Runs `sql` with `texts` bound to ?1.., then `numbers`.  On failure the
// result has the code and no rows (a busy file can fail in the middle).
QueryResult RunQuery(sqlite3* db, const std::string& sql,
                     const std::vector<std::string>& texts,
                     const std::vector<int64_t>& numbers) {
  QueryResult result;
  sqlite3_stmt* stmt = nullptr;
  result.rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  int index = 1;
  for (const std::string& text : texts) {
    if (result.rc != SQLITE_OK) break;
    result.rc = sqlite3_bind_text(stmt, index++, text.data(),
                                  static_cast<int>(text.size()), SQLITE_STATIC);
  }
  for (int64_t number : numbers) {
    if (result.rc != SQLITE_OK) break;
    result.rc = sqlite3_bind_int64(stmt, index++, number);
  }
  while (result.rc == SQLITE_OK) {
    const int step = sqlite3_step(stmt);
    if (step == SQLITE_DONE) break;
    if (step != SQLITE_ROW) {
      result.rc = step;
      break;
    }
    const int count = sqlite3_column_count(stmt);
    std::vector<std::optional<std::string>> row;
    row.reserve(count);
    for (int c = 0; c < count; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      if (text == nullptr) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                     sqlite3_column_bytes(stmt, c)));
      }
    }
    result.columns = count;
    result.rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  if (result.rc != SQLITE_OK) {
    result.rows.clear();
    result.columns = 0;
  }
  return result;
}

const std::optional<std::string>& Cell(
    const std::vector<std::optional<std::string>>& row, size_t c) {
  static const std::optional<std::string> kAbsent;
  return c < row.size() ? row[c] : kAbsent;
}

const char* Printable(const std::optional<std::string>& cell) {
  return cell ? cell->c_str() : "";
}

// The integer value of a text as atoi-like parsing gives it; 0 when absent.
int64_t NumberOf(const std::optional<std::string>& cell) {
  if (!cell || cell->empty()) return 0;
  return std::strtoll(cell->c_str(), nullptr, 10);
}

bool NotThere(const Status& s) {
  return s.cause() == FileError::kFileNotFound ||
         s.cause() == FileError::kBadPath;
}

}  // namespace

int64_t CNVRRecycleMgr::ReadRecycleSize() {
  // The platform finds the file without regard to case.
  IniFile settings(GetExeFolder() + "\\KezNetwriter.ini");
  return settings.GetInt("setting", "Recycle_size",
                         static_cast<int>(kDefaultRecycleSizeMB));
}

std::string CNVRRecycleMgr::MainDbPath(int year, int month, int day) {
  const std::string exe = GetExeFolder();
  IniFile version(exe + "\\" + recdb::kVersionIni);
  const int number =
      version.GetInt(recdb::kVersionSection, recdb::kVersionKey, 0);
  IniFile svr(exe + "\\" + recdb::kSvrIni);
  // A prefix rather than a folder: whatever it ends with, the name follows.
  std::string folder =
      svr.GetString(recdb::kSvrSection, recdb::kDatabaseFolderKey, "");
  if (folder.empty()) folder = exe + "\\";
  const std::string name =
      folder + recdb::DatabaseFileName(number, year, month, day);
  return GetPlatform()->FileExists(name) ? name : std::string();
}

std::string CNVRRecycleMgr::BackupDbPath(int year, int month, int day) {
  const std::string exe = GetExeFolder();
  IniFile version(exe + "\\" + recdb::kVersionIni);
  const int number =
      version.GetInt(recdb::kVersionSection, recdb::kVersionKey, 0);
  IniFile config(exe + "\\" + recdb::kBackupIni);
  const std::string folder = config.GetString(
      recdb::kBackupSection, recdb::kBackupFolderKey, (exe + "\\").c_str());
  const std::string name =
      folder + "\\" + recdb::DatabaseFileName(number, year, month, day);
  return GetPlatform()->FileExists(name) ? name : std::string();
}

bool CNVRRecycleMgr::GetFileListFromDB3(const DateInfo& entry,
                                        std::vector<RecycleFileInfo>* files,
                                        const StorageGroup& group,
                                        int64_t afterTime) {
  const int64_t n = entry.date;
  const int64_t year64 = n / 10000;
  const int64_t month64 = n / 100 - year64 * 100;
  const int year = static_cast<int>(year64);
  const int month = static_cast<int>(month64);
  const int day = static_cast<int>(n - year64 * 10000 - month64 * 100);
  Platform* platform = GetPlatform();

  std::string dbPath = MainDbPath(year, month, day);
  bool fromBackup = false;
  if (dbPath.empty()) {
    DebugLog(
        "(KezLocalWriter) GetFileListFromDB3 : from backcup db3 , "
        "%d/%d/%d\n",
        year, month, day);
    dbPath = BackupDbPath(year, month, day);
    DebugLog("(KezLocalWriter) GetFileListFromDB3 : db3 file = %s \n",
             dbPath.c_str());
    fromBackup = true;
  }
  if (dbPath.empty()) {
    DebugLog("(Recycle) strDBPaht is empty \n");
    return false;
  }

  ReadOnlyDatabase db;
  if (!db.Open(platform->MapPath(dbPath))) {
    if (fromBackup) {
      DebugLog("(Recycle) use backup db \n");
      return false;
    }
    DebugLog("(Recycle) open db fail, try backup db ....\n");
    dbPath = BackupDbPath(year, month, day);
    fromBackup = true;
    if (dbPath.empty() || !db.Open(platform->MapPath(dbPath))) {
      DebugLog("(Recycle) use backup db \n");
      return false;
    }
  }

  std::vector<std::string> patterns;
  std::string combined;
  patterns.reserve(group.paths.size());
  for (const std::string& path : group.paths) {
    patterns.push_back(recdb::FolderLikePattern(path));
    if (!combined.empty()) combined += " OR ";
    combined += patterns.back();
  }
  DebugLog("(Recycle) combine path = %s \n", combined.c_str());

  // A negative page size is a page without a limit, as SQLite reads it.
  const bool paged = queryCount != 0;
  const std::string sql = recdb::RecordingListQuery(patterns.size(), paged);
  std::vector<int64_t> numbers;
  if (paged) numbers = {afterTime, int64_t{queryCount}};
  DebugLog("(Recycle) getfilelistfromdb3 : strSQL = %s \n", sql.c_str());

  bool ok = false;
  int retries = 0;
  for (;;) {
    DebugLog("(Recycle) GetFileListFromDB3 : sqlite3_get_table bf\n");
    DebugLog("(Recycle) getfilelistfromdb3 : dbPath = %s \n", dbPath.c_str());
    const QueryResult result = RunQuery(db.get(), sql, patterns, numbers);
    DebugLog(
        "(Recycle) GetFileListFromDB3 : sqlite3_get_table af, result = %d, "
        "row = %d , column = %d  \n",
        result.rc, static_cast<int>(result.rows.size()), result.columns);
    if (result.rc == SQLITE_OK) {
      ok = true;
      files->reserve(result.rows.size());
      for (const auto& row : result.rows) {
        const auto& path = Cell(row, 0);
        const auto& size = Cell(row, 1);
        const auto& start = Cell(row, 2);
        const auto& end = Cell(row, 3);
        DebugLog(
            "(recycle) ret name = %s, size = %s, filetime start  = %s, "
            "endtime = %s\n",
            Printable(path), Printable(size), Printable(start), Printable(end));
        const int64_t bytes = NumberOf(size);
        const int64_t startTime = NumberOf(start);
        const int64_t endTime = NumberOf(end);
        DebugLog(
            "(recycle)GetFileListFromDB3 result = %s, filesize = %lld , "
            "timestamp start = %lld, timestamp end = %lld\n",
            Printable(path), static_cast<long long>(bytes),
            static_cast<long long>(startTime), static_cast<long long>(endTime));
        RecycleFileInfo file;
        file.sizeUnits = bytes / 1024 + 1;
        file.time = startTime > 0 ? startTime : endTime;
        file.path = path ? *path : std::string();
        file.fromBackupDb = fromBackup;
        files->push_back(std::move(file));
      }
      break;
    }
    if (retries >= kMaxBusyRetries) break;
    bool busy = result.rc == SQLITE_BUSY;
    if (busy) {
      // A stop ends the attempts; the caller sees it and ends the pass.
      if (!Pause(kBusyRetryPauseMs)) busy = false;
      ++retries;
    }
    DebugLog("(recycle) GetFileListFromDB3  result = %d , fail, count = %d  \n",
             result.rc, retries);
    if (!busy) break;
  }
  DebugLog("(Recycle) CNVRRecycleMgr::GetFileListFromDB3 out\n");

  if (!files->empty()) {
    ok = true;
  } else {
    // A database that knows no host says nothing about the day: no date
    // folder is deleted on its word.
    const QueryResult devices = RunQuery(db.get(), recdb::kDeviceQuery, {}, {});
    if (devices.rc == SQLITE_OK && devices.rows.empty()) ok = false;
  }

  db.Close();
  DebugLog("(Recycle) CNVRRecycleMgr::GetFileListFromDB3 out\n");
  return ok;
}

namespace {

// The free-space test after every deleted file, without a query of the
// disks where its answer is certain: while the free space last counted plus
// everything deleted since stays at or below the margin on every path, the
// group is still full (recordings only take space; the recycle mutex keeps
// other processes from freeing any).  Every kMaxSkipped files the disks are
// asked anyway, in case something else freed space.
class StillFullTest {
 public:
  StillFullTest(CNVRRecycleMgr* mgr, const StorageGroup& group,
                int64_t marginMB)
      : mgr_(mgr), group_(group), marginMB_(marginMB) {}

  // Whether the group is still at or below the margin after a file that
  // gave back `freedBytes`.
  bool After(uint64_t freedBytes) {
    freedSince_ += freedBytes;
    const int64_t freedMB =
        static_cast<int64_t>((freedSince_ + kMB - 1) / kMB);
    if (!lastFreeMB_.empty() && skipped_ < kMaxSkipped) {
      bool certain = true;
      for (int64_t free : lastFreeMB_) {
        if (free + freedMB > marginMB_) certain = false;
      }
      if (certain) {
        ++skipped_;
        return true;
      }
    }
    freedSince_ = 0;
    skipped_ = 0;
    return mgr_->IsRecycleable(group_, marginMB_, &lastFreeMB_);
  }

 private:
  static constexpr uint64_t kMB = 1048576;
  static constexpr int kMaxSkipped = 64;
  CNVRRecycleMgr* mgr_;
  const StorageGroup& group_;
  const int64_t marginMB_;
  std::vector<int64_t> lastFreeMB_;
  uint64_t freedSince_ = 0;
  int skipped_ = 0;
};

}  // namespace

int32_t CNVRRecycleMgr::RemoveFilesByDatabase(
    const std::vector<DateInfo>& dates, size_t start, const StorageGroup& group,
    int64_t threshold) {
  if (dates.empty() || start >= dates.size()) return 0;

  DebugLog("(Recycle) delete directory in========================= \n");
  const int64_t recycleSize = ReadRecycleSize();
  const int64_t stopThreshold = threshold + recycleSize;
  int64_t curDate = dates[start].date;
  int32_t deleted = 0;
  DebugLog("(Recycle) use db3 recycle\n");

  size_t m = start;
  int64_t afterTime = 0;
  bool dayDone = false;
  bool folderJustDeleted = false;
  std::vector<RecycleFileInfo> files;
  StillFullTest stillFull(this, group, stopThreshold);
  while (m < dates.size()) {
    if (Stopping()) {
      DebugLog("(Recycle) RemoveFiles stopped \n");
      return deleted;
    }
    const DateInfo& e = dates[m];
    if (e.date != curDate) {
      afterTime = 0;
      curDate = e.date;
      dayDone = false;
    }
    if (dayDone && !folderJustDeleted) {
      ++m;
      continue;
    }
    if (e.date < ReadRecycleCheckDate(group.index)) {
      ++m;
      continue;
    }

    files.clear();
    DebugLog("(Recycle) get list from db3 in : %lld\n",
             static_cast<long long>(e.date));
    folderJustDeleted = false;
    const bool ok = GetFileListFromDB3(e, &files, group, afterTime);
    if (Stopping()) {
      DebugLog("(Recycle) RemoveFiles stopped \n");
      return deleted;
    }

    // Each query moves on by one entry at most, so that a day that could
    // not be judged never makes the next entry be passed over.
    bool movedOn = false;
    if (!ok) {
      DebugLog("(Recycle) open db fail :%lld \n",
               static_cast<long long>(e.date));
      dayDone = true;
      ++m;
      movedOn = true;
    } else {
      if (files.empty()) {
        DebugLog("(Recycle) should delete folder: %s \n", e.folder.c_str());
        DeleteDirectory(e.folder);
        folderJustDeleted = true;
        ++m;
        movedOn = true;
        dayDone = true;
      }
      const std::string date = std::to_string(e.date);
      WriteRecycleCheckDate(group.index, date);
      DebugLog("(Recycle) RemoveFiles:storage group index = %d, date : %s \n",
               group.index, date.c_str());
    }
    DebugLog("(Recycle) get list from db3 out, filelist size = %d\n",
             static_cast<int>(files.size()));

    for (const RecycleFileInfo& f : files) {
      uint64_t freed = 0;
      const Status s = DeleteRecording(f.path, group, !f.fromBackupDb, &freed);
      if (s.ok()) {
        DebugLog("(Recycle) delete file : %s  OK\n", f.path.c_str());
        ++deleted;
      } else if (!NotThere(s)) {
        DebugLog("(Recycle) Recycle delete file fail -2: %s , error = %d\n",
                 f.path.c_str(), s.sys_error());
      }
      afterTime = f.time;
      if (!stillFull.After(freed)) {
        DebugLog("(Recycle) Stop recycle in RemoveFiles \n");
        return deleted;
      }
      if (Stopping()) {
        DebugLog("(Recycle) RemoveFiles stopped \n");
        return deleted;
      }
    }

    if (queryCount == 0) {
      dayDone = true;
      if (!movedOn) ++m;
    }
  }
  DebugLog("(Recycle) delete directory out -1 \n");
  return deleted;
}

}  // namespace kez
