#include "components/recdb/kez_net_db_mgr.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

#include "components/recdb/recording_db_format.h"
#include "platform/platform.h"
#include "support/ini_file.h"

namespace kez {
namespace {

// Enough for any test; bounded so that a server that runs for months does
// not keep every call it ever made (about 3 KB each).
constexpr size_t kMaxRecordedCalls = 4096;

// ---------------------------------------------------------------------------
// The call recorder.

// Not destroyed at exit; released by the library's unload.
std::mutex& CallsMutex() {
  static std::mutex* m = [] {
    AtModuleRelease([] { delete m; });
    return new std::mutex;
  }();
  return *m;
}
std::deque<RecordedDbCall>& Calls() {
  static std::deque<RecordedDbCall>* calls = [] {
    AtModuleRelease([] { delete calls; });
    return new std::deque<RecordedDbCall>;
  }();
  return *calls;
}

RecordedDbCall NewCall(RecordedDbCall::Kind kind) {
  RecordedDbCall call;
  std::memset(&call.host, 0, sizeof call.host);
  std::memset(&call.file, 0, sizeof call.file);
  call.kind = kind;
  call.drive = 0;
  return call;
}

void Record(RecordedDbCall call) {
  std::lock_guard<std::mutex> lock(CallsMutex());
  if (Calls().size() == kMaxRecordedCalls) Calls().pop_front();
  Calls().push_back(std::move(call));
}

// ---------------------------------------------------------------------------
// The database.

// Writes that failed for another reason than a busy database are tried this
// often before they are given up.
constexpr int kMaxAttempts = 3;
// Writes kept for a later attempt at most; the oldest go first.
constexpr size_t kMaxPending = 256;
constexpr int kDefaultBusyTimeoutMs = 1000;

using Value = std::variant<std::monostate, int64_t, std::string>;
struct Column {
  const char* name;
  Value value;
};
using Row = std::vector<Column>;

// One registration: a host row and, for a file, its recording row, for one
// database file.
struct DbWrite {
  std::string dbPath;          // Windows form; mapped when written
  Row device;                  // device_id first
  bool replaceDevice = false;  // false: only added when missing
  Row file;                    // path_url first; empty for a host alone
  int attempts = 0;
  uint64_t ticket = 0;  // its place among every registration submitted
};

std::string Text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

Value OptionalText(std::string text) {
  if (text.empty()) return Value();
  return Value(std::move(text));
}

// 'YYYY-MM-DD HH:MM:SS', or NULL for a time that is no calendar time.
Value DateTimeValue(const KezSystemTime& t) {
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59) {
    return Value();
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
           t.day, t.hour, t.minute, t.second);
  return Value(std::string(text));
}

Value DriveValue(char drive) {
  if (drive == 0) return Value();
  return Value(std::string(1, drive));
}

// The database file for a recording that started on the given day, as the
// configuration in the host executable's folder names it now.
std::string DatabasePath(int year, int month, int day) {
  const std::string exe = GetPlatform()->ExeFolder();
  IniFile svr(exe + "\\" + recdb::kSvrIni);
  std::string folder =
      svr.GetString(recdb::kSvrSection, recdb::kDatabaseFolderKey, "");
  if (folder.empty()) folder = exe + "\\";
  IniFile version(exe + "\\" + recdb::kVersionIni);
  const int number =
      version.GetInt(recdb::kVersionSection, recdb::kVersionKey, 0);
  return folder + recdb::DatabaseFileName(number, year, month, day);
}

bool SingleFileMode() {
  IniFile version(GetPlatform()->ExeFolder() + "\\" + recdb::kVersionIni);
  return version.GetInt(recdb::kVersionSection, recdb::kVersionKey, 0) <
         recdb::kPerDayVersion;
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, const Value& value) {
    if (rc_ != SQLITE_OK) return;
    if (const auto* n = std::get_if<int64_t>(&value)) {
      rc_ = sqlite3_bind_int64(stmt_, index, *n);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      rc_ = sqlite3_bind_text(stmt_, index, s->data(),
                              static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc_ = sqlite3_bind_null(stmt_, index);
    }
  }
  // Runs a statement that returns no rows.
  int Run() {
    if (rc_ != SQLITE_OK) return rc_;
    const int rc = sqlite3_step(stmt_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }
  sqlite3_stmt* get() { return stmt_; }
  int rc() const { return rc_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

class Connection {
 public:
  ~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  int Open(const std::string& path, int busyTimeoutMs) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db_, busyTimeoutMs);
    return rc;
  }
  int Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  }
  std::string Error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  }
  // The column names of a table that the schema names.
  std::set<std::string> Columns(const char* table) {
    std::set<std::string> names;
    Statement info(db_, std::string("PRAGMA table_info(") + table + ")");
    while (info.rc() == SQLITE_OK && sqlite3_step(info.get()) == SQLITE_ROW) {
      const auto* name = sqlite3_column_text(info.get(), 1);
      if (name != nullptr) names.insert(reinterpret_cast<const char*>(name));
    }
    return names;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The columns of `row` that `table` has; false when it lacks the key (the
// first column) or one of `required`.
bool PresentColumns(const Row& row, const std::set<std::string>& table,
                    std::initializer_list<const char*> required, Row* out) {
  for (const char* name : required) {
    if (table.count(name) == 0) return false;
  }
  if (row.empty() || table.count(row[0].name) == 0) return false;
  for (const Column& c : row) {
    if (table.count(c.name) != 0) out->push_back(c);
  }
  return true;
}

// Updates the rows whose key (the first column) matches and adds one when
// there is none; with `onlyAdd`, leaves an existing row alone.  Column names
// come from this file only; every value is bound.
int Upsert(Connection* db, const char* table, const Row& row, bool onlyAdd) {
  const std::string key = row[0].name;
  if (!onlyAdd) {
    std::string sql = std::string("UPDATE ") + table + " SET ";
    for (size_t i = 1; i < row.size(); ++i) {
      if (i > 1) sql += ", ";
      sql += std::string(row[i].name) + " = ?" + std::to_string(i);
    }
    sql += " WHERE " + key + " = ?" + std::to_string(row.size());
    if (row.size() > 1) {
      Statement update(db->get(), sql);
      for (size_t i = 1; i < row.size(); ++i) update.Bind(int(i), row[i].value);
      update.Bind(int(row.size()), row[0].value);
      const int rc = update.Run();
      if (rc != SQLITE_OK) return rc;
      if (sqlite3_changes(db->get()) > 0) return SQLITE_OK;
    }
  }
  std::string names, params;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) {
      names += ", ";
      params += ", ";
    }
    names += row[i].name;
    params += "?" + std::to_string(i + 1);
  }
  const std::string keyParam = "?" + std::to_string(row.size() + 1);
  const std::string sql = std::string("INSERT INTO ") + table + " (" + names +
                          ") SELECT " + params +
                          " WHERE NOT EXISTS (SELECT 1 " + "FROM " + table +
                          " WHERE " + key + " = " + keyParam + ")";
  Statement insert(db->get(), sql);
  for (size_t i = 0; i < row.size(); ++i) insert.Bind(int(i + 1), row[i].value);
  insert.Bind(int(row.size() + 1), row[0].value);
  return insert.Run();
}

class RecordingDatabase {
 public:
  void SetBusyTimeoutMs(int ms) { busyTimeoutMs_.store(ms); }
  size_t PendingWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + inRound_;
  }

  void AddHost(const _NVR_HOST_INFO& host, char drive) {
    DbWrite w;
    w.device = DeviceRow(host, drive);
    w.replaceDevice = true;
    // A day's file comes into being with the day's first recording, which
    // brings the host's row along; only the single file is written now.
    const bool single = SingleFileMode();
    if (single) w.dbPath = DatabasePath(0, 0, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    hostDrives_[Text(host.hostName, sizeof host.hostName)] = drive;
    if (single) Submit(lock, std::move(w));
  }

  void AddFile(const _NVR_HOST_INFO& host, const _NVR_EVENT_INFO& file) {
    if (file.path == nullptr || file.path[0] == '\0') {
      DebugLog("(KezNetDbMgr) file without a path is not registered\n");
      return;
    }
    DbWrite w;
    w.dbPath = DatabasePath(file.startTime.year, file.startTime.month,
                            file.startTime.day);
    const std::string deviceId = Text(host.hostName, sizeof host.hostName);
    w.file = {
        {"path_url", std::string(file.path)},
        {"file_name", OptionalText(Text(file.fileName, sizeof file.fileName))},
        {"file_size", int64_t{file.fileLength}},
        {"time_start", DateTimeValue(file.startTime)},
        {"time_end", DateTimeValue(file.endTime)},
        {"valid", int64_t{1}},
        {"channel", int64_t{file.channel}},
        {"device_id", deviceId},
        {"server_name",
         OptionalText(Text(host.serverName, sizeof host.serverName))},
        {"host_type", int64_t{host.hostType}},
        {"event_kind", int64_t{file.eventKind}},
        {"stream_flags", int64_t{file.streamFlags}},
        {"format", int64_t{file.format}},
        {"sub_format", int64_t{file.subFormat}},
        {"frame_count", int64_t{file.frameCount}},
        {"zqdst", int64_t{file.zqdst}},
        {"drive", DriveValue(file.drive)},
    };
    std::unique_lock<std::mutex> lock(mutex_);
    auto known = hostDrives_.find(deviceId);
    w.device = DeviceRow(host, known != hostDrives_.end() ? known->second : 0);
    Submit(lock, std::move(w));
  }

 private:
  static Row DeviceRow(const _NVR_HOST_INFO& host, char drive) {
    return {
        {"device_id", Text(host.hostName, sizeof host.hostName)},
        {"device_name",
         OptionalText(Text(host.serverName, sizeof host.serverName))},
        {"host_type", int64_t{host.hostType}},
        {"drive", DriveValue(drive)},
    };
  }

  // Writes `w` after the writes still pending, oldest first.  A busy
  // database ends the round (the next call tries again) so that no round
  // waits more than one busy time-out.  Files finish in bursts (every
  // camera's file rolls at the same minute), and a transaction with its
  // syncs per row queued every worker behind the others for seconds: calls
  // that come while a round runs wait for it and then go together, one
  // transaction per database file.  A call still returns once its row is
  // committed, or kept for later as before.
  void Submit(std::unique_lock<std::mutex>& lock, DbWrite w) {
    w.ticket = ++submitted_;
    const uint64_t ticket = w.ticket;
    pending_.push_back(std::move(w));
    DropOverflow();
    while (writing_) {
      const uint64_t round = roundsEnded_;
      roundEnded_.wait(lock, [&] { return roundsEnded_ != round; });
      if (doneThrough_ >= ticket) return;  // its round took it along
    }
    writing_ = true;
    const uint64_t through = submitted_;
    std::deque<DbWrite> round;
    round.swap(pending_);
    inRound_ = round.size();
    lock.unlock();
    std::deque<DbWrite> kept;
    try {
      kept = WriteRound(std::move(round));
    } catch (const std::exception& e) {
      // Out of memory: the round's rows are lost, the next calls go on.
      DebugLog("(KezNetDbMgr) registrations of a round lost (%s)\n", e.what());
    }
    lock.lock();
    // What is kept is older than what came meanwhile.
    while (!kept.empty()) {
      pending_.push_front(std::move(kept.back()));
      kept.pop_back();
    }
    DropOverflow();
    inRound_ = 0;
    doneThrough_ = through;
    writing_ = false;
    ++roundsEnded_;
    roundEnded_.notify_all();
  }

  void DropOverflow() {
    while (pending_.size() > kMaxPending) {
      DebugLog("(KezNetDbMgr) registration of %s dropped: too many pending\n",
               Describe(pending_.front()).c_str());
      pending_.pop_front();
    }
  }

  // One round over `round`, oldest first; what is kept for a later call.
  std::deque<DbWrite> WriteRound(std::deque<DbWrite> round) {
    std::deque<DbWrite> kept;
    size_t i = 0;
    while (i < round.size()) {
      size_t end = i + 1;
      while (end < round.size() && round[end].dbPath == round[i].dbPath) ++end;
      std::string error;
      int rc = SQLITE_OK;
      if (end - i > 1) {
        rc = Write(round, i, end, &error);
        if (rc == SQLITE_OK) {
          i = end;
          continue;
        }
        // A failure other than a busy database: one row at a time, so that
        // only the write that fails counts an attempt.
      }
      for (; i < end; ++i) {
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
          error.clear();
          rc = Write(round, i, i + 1, &error);
        }
        DbWrite& w = round[i];
        if (rc == SQLITE_OK) continue;
        const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
        if (busy || ++w.attempts < kMaxAttempts) {
          DebugLog(
              "(KezNetDbMgr) registration of %s in %s failed (%s), kept "
              "for later\n",
              Describe(w).c_str(), w.dbPath.c_str(), error.c_str());
        } else {
          DebugLog(
              "(KezNetDbMgr) registration of %s in %s failed (%s), given "
              "up\n",
              Describe(w).c_str(), w.dbPath.c_str(), error.c_str());
          continue;
        }
        if (busy) {
          for (; i < round.size(); ++i) kept.push_back(std::move(round[i]));
          return kept;
        }
        kept.push_back(std::move(w));
      }
    }
    return kept;
  }

  static std::string Describe(const DbWrite& w) {
    const Row& row = w.file.empty() ? w.device : w.file;
    const auto* text = std::get_if<std::string>(&row[0].value);
    return text != nullptr ? *text : std::string();
  }

  // Registrations [from, to) of one database file in one short
  // transaction; SQLite's journal keeps the file whole when the process
  // dies in the middle.
  int Write(const std::deque<DbWrite>& writes, size_t from, size_t to,
            std::string* error) {
    const std::string path = GetPlatform()->MapPath(writes[from].dbPath);
    if (path.empty()) {
      *error = "no volume";
      return SQLITE_CANTOPEN;
    }
    Connection db;
    int rc = db.Open(path, busyTimeoutMs_.load());
    if (rc == SQLITE_OK) rc = db.Exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) {
      *error = db.Error();
      return rc;
    }
    rc = db.Exec(recdb::kCreateSchemaSql);
    const std::set<std::string> deviceColumns =
        rc == SQLITE_OK ? db.Columns("device_idmapname")
                        : std::set<std::string>();
    const std::set<std::string> fileColumns = rc == SQLITE_OK
                                                  ? db.Columns("REC_SYSTEMDATA")
                                                  : std::set<std::string>();
    for (size_t i = from; i < to && rc == SQLITE_OK; ++i) {
      const DbWrite& w = writes[i];
      Row device, file;
      if (!PresentColumns(w.device, deviceColumns, {}, &device)) {
        rc = SQLITE_SCHEMA;
      }
      if (rc == SQLITE_OK && !w.file.empty() &&
          !PresentColumns(w.file, fileColumns,
                          {"file_size", "time_start", "time_end", "valid"},
                          &file)) {
        rc = SQLITE_SCHEMA;
      }
      if (rc == SQLITE_OK) {
        rc = Upsert(&db, "device_idmapname", device, !w.replaceDevice);
      }
      if (rc == SQLITE_OK && !file.empty()) {
        rc = Upsert(&db, "REC_SYSTEMDATA", file, false);
      }
    }
    if (rc == SQLITE_OK) rc = db.Exec("COMMIT");
    if (rc != SQLITE_OK) {
      *error = rc == SQLITE_SCHEMA ? "the tables lack columns" : db.Error();
      db.Exec("ROLLBACK");
    }
    return rc;
  }

  std::atomic<int> busyTimeoutMs_{kDefaultBusyTimeoutMs};
  std::mutex mutex_;
  std::condition_variable roundEnded_;
  std::deque<DbWrite> pending_;             // guarded by mutex_
  std::map<std::string, char> hostDrives_;  // guarded by mutex_
  uint64_t submitted_ = 0;                  // guarded by mutex_
  bool writing_ = false;                    // guarded by mutex_: a round runs
  size_t inRound_ = 0;                      // guarded by mutex_
  uint64_t roundsEnded_ = 0;                // guarded by mutex_
  // Every registration up to this ticket has been through a round.
  uint64_t doneThrough_ = 0;  // guarded by mutex_
};

RecordingDatabase& Database() {
  static RecordingDatabase* db = [] {
    AtModuleRelease([] { delete db; });
    return new RecordingDatabase;
  }();
  return *db;
}

}  // namespace

int KEZ_STDCALL KeziSCSIDBMgrSetPath(int, KezDbPathList list) {
  try {
    RecordedDbCall call = NewCall(RecordedDbCall::kSetPath);
    for (int i = 0; list.paths != nullptr && i < list.count; ++i) {
      call.paths.emplace_back(list.paths[i], strnlen(list.paths[i], 260));
    }
    Record(std::move(call));
  } catch (...) {
    DebugLog("(KezNetDbMgr) KeziSCSIDBMgrSetPath failed\n");
  }
  return 1;
}

int KEZ_STDCALL KeziSCSIAddHostInfo(int, _NVR_HOST_INFO host, char drive) {
  try {
    RecordedDbCall call = NewCall(RecordedDbCall::kAddHostInfo);
    call.host = host;
    call.drive = drive;
    Record(std::move(call));
    Database().AddHost(host, drive);
  } catch (...) {
    DebugLog("(KezNetDbMgr) KeziSCSIAddHostInfo failed\n");
  }
  return 1;
}

int KEZ_STDCALL KeziSCSIAddFile(int, _NVR_HOST_INFO host,
                                _NVR_EVENT_INFO file) {
  try {
    RecordedDbCall call = NewCall(RecordedDbCall::kAddFile);
    call.host = host;
    call.file = file;
    if (file.path != nullptr) call.filePath = file.path;
    Record(std::move(call));
    Database().AddFile(host, file);
  } catch (...) {
    DebugLog("(KezNetDbMgr) KeziSCSIAddFile failed\n");
  }
  return 1;
}

std::vector<RecordedDbCall> RecordedDbCalls() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  return std::vector<RecordedDbCall>(Calls().begin(), Calls().end());
}

void ClearRecordedDbCalls() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  Calls().clear();
}

void SetDbBusyTimeoutMs(int ms) { Database().SetBusyTimeoutMs(ms); }

size_t PendingDbWrites() { return Database().PendingWrites(); }

}  // namespace kez
