/*
 * Drives the recording database component through its three entry points (set path, add host, add
 * file) and checks the outcome from two sides: the log of recorded calls, and the SQLite files
 * opened with a separate connection. The fixture gives each test a temporary program folder and a
 * mapped d: drive; INI files written there choose the database's folder and whether there is one
 * file or one per day. Those INI files have to be in place before the call that depends on them. A
 * registration that cannot be stored waits inside the component, so tests that provoke this must
 * drain it before they end. The derived fixture fills one day's file and runs the recycle side's
 * list queries on it.
 */
#include "components/recdb/kez_net_db_mgr.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/recdb/recording_db_format.h"
#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::TempDir;
using Cell = std::optional<std::string>;  // NULL is absent, as get-table has
using Rows = std::vector<std::vector<Cell>>;

// What the recycle side does with a database file: one query, every value
// as text, parameters bound.
Rows Query(const std::string& dbFile, const std::string& sql,
           const std::vector<std::string>& texts,
           const std::vector<int64_t>& numbers = {}) {
  Rows rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(dbFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK)
      << dbFile;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db) << "\n"
      << sql;
  // SQLite numbers parameters from 1. Texts take the first places and numbers the ones after them,
  // so a statement run through here must have its text parameters before its numeric ones: two
  // patterns and {after, 2} become parameters 1, 2, 3 and 4.
  int index = 1;
  for (const std::string& t : texts) {
    sqlite3_bind_text(stmt, index++, t.c_str(), -1, SQLITE_TRANSIENT);
  }
  for (int64_t n : numbers) sqlite3_bind_int64(stmt, index++, n);
  // A failed prepare leaves stmt null; the EXPECT above has reported it without stopping, and the
  // loop is then skipped so that the caller gets no rows.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<Cell> row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      // SQLite returns a null pointer for an SQL NULL, which becomes an absent cell and so stays
      // distinct from an empty string.
      const auto* text = sqlite3_column_text(stmt, c);
      row.push_back(text ? Cell(reinterpret_cast<const char*>(text))
                         : std::nullopt);
    }
    rows.push_back(row);
  }
  // The statement has to go before the connection: sqlite3_close refuses to close while a
  // statement is still open. Finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// A NULL turns into the visible text "<null>", so that it cannot pass for an empty value in a
// comparison. Every row must have more than c cells.
std::vector<std::string> Column(const Rows& rows, size_t c) {
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row[c].value_or("<null>"));
  return values;
}

// Nothing is range-checked, which lets a test build a time such as hour 25. Fields not set here
// stay zero.
KezSystemTime Time(int y, int mo, int d, int h, int mi, int s) {
  KezSystemTime t{};
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return t;
}

// Seconds since 2001-01-01 00:00:00 as the recycle query computes them.
std::string SecondsSince2001(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone. For
  // 2023-05-29 09:00:00 it gives 1685350800, and less 978307200 that is 707043600.
  return std::to_string(timegm(&tm) - 978307200);
}

// The whole struct is zeroed first because tests compare hosts with memcmp, where stray bytes
// after a name would count as a difference. Copying at most size - 1 characters leaves the final
// zero in place for a name that is too long.
_NVR_HOST_INFO Host(const char* name, const char* server = "RecordingSvr") {
  _NVR_HOST_INFO host;
  std::memset(&host, 0, sizeof host);
  host.hostType = 96;
  std::strncpy(host.hostName, name, sizeof host.hostName - 1);
  std::strncpy(host.serverName, server, sizeof host.serverName - 1);
  return host;
}

struct FileSpec {
  std::string path;
  KezSystemTime start;
  KezSystemTime end;
  uint32_t size = 1000;
  uint8_t channel = 3;
};

// The result's path points into spec.path, so the spec must outlive it and stay unchanged while
// the path is read; fileName is a copy. With an empty path rfind returns npos, and adding 1 wraps
// to 0, so the name is simply empty and the drive is 0.
_NVR_EVENT_INFO EventInfo(const FileSpec& spec) {
  _NVR_EVENT_INFO file;
  std::memset(&file, 0, sizeof file);
  file.channel = spec.channel;
  file.startTime = spec.start;
  file.endTime = spec.end;
  file.one = 1;
  file.fileLength = spec.size;
  file.drive = spec.path.empty() ? 0 : spec.path[0];
  file.path = spec.path.c_str();
  const size_t slash = spec.path.rfind('\\');
  std::strncpy(file.fileName, spec.path.c_str() + slash + 1,
               sizeof file.fileName - 1);
  return file;
}

// The spec is held by the caller until this returns, which keeps the path text alive for the
// length of the call.
void AddFile(const _NVR_HOST_INFO& host, const FileSpec& spec) {
  KeziSCSIAddFile(0, host, EventInfo(spec));
}

const std::string kRec = "d:\\rec\\recordingsvr\\kez_rec_svr\\cam-server";

// Builds the path from a 14-digit stamp, whose first eight digits also name the day folder. Base
// "d:\rec", channel 1 and "20230529090000" give
// "d:\rec\events\cam01\20230529\event20230529090000001.avi".
std::string Avi(const std::string& base, int channel, const char* stamp) {
  char tail[96];
  snprintf(tail, sizeof tail, "\\events\\cam%02d\\%.8s\\event%s%03d.avi",
           channel, stamp, stamp, channel);
  return base + tail;
}

class RecordingDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before a test writes an INI file into it.
    std::filesystem::create_directories(exe());
    std::filesystem::create_directories(drives_.folder('d') + "/db");
    ClearRecordedDbCalls();
    // Puts back the normal wait after tests that shorten it to 20 ms.
    SetDbBusyTimeoutMs(1000);
  }
  void TearDown() override {
    // No registration may stay behind for the next test.
    EXPECT_EQ(PendingDbWrites(), 0u);
  }

  std::string exe() const { return dir_.Sub("exe"); }
  std::string InExe(const std::string& name) const {
    return exe() + "/" + name;
  }
  void SetVersion(int version) {
    test::WriteWholeFile(
        InExe("VersionInfo.ini"),
        "[product_info]\r\nversion_number=" + std::to_string(version) + "\r\n");
  }
  void SetDatabaseFolder(const std::string& folder) {
    test::WriteWholeFile(InExe("SVR.ini"),
                         "[DataSVR]\r\nDatabaseFolder=" + folder + "\r\n");
  }
  // Directory order is unspecified, so the names are sorted; for the per-day files this is also
  // date order. The extension filter leaves out the INI files that share the folder.
  std::vector<std::string> DatabaseFiles(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().extension() == ".db3") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the setting and the drives below are initialized from it, and
  // since members are destroyed in reverse order the folder outlasts both.
  TempDir dir_;
  test::ScopedSetting exeFolder_{"KEZ_EXE_FOLDER", dir_.Sub("exe")};
  test::ScopedDrives drives_{dir_.path(), "d"};
};

TEST_F(RecordingDbTest, EveryCallIsRecordedInOrderWithCopiesOfItsArguments) {
  SetVersion(0);
  char(*paths)[260] = new char[2][260];
  std::strcpy(paths[0], "d:\\rec\\");
  std::strcpy(paths[1], "e:\\rec\\");
  KeziSCSIDBMgrSetPath(0, KezDbPathList{0, paths, 2});
  delete[] paths;  // the caller frees the array right after the call

  const _NVR_HOST_INFO host = Host("cam-server");
  KeziSCSIAddHostInfo(0, host, 'c');
  FileSpec spec{Avi(kRec, 3, "20230529140509"), Time(2023, 5, 29, 14, 5, 9),
                Time(2023, 5, 29, 14, 10, 0)};
  const _NVR_EVENT_INFO file = EventInfo(spec);
  // The record is checked only after the path array has been freed and the path text overwritten,
  // so it matches only if the component copied both during the calls.
  KeziSCSIAddFile(0, host, file);
  // The text is only valid during the call.
  spec.path.assign(spec.path.size(), 'x');

  const std::vector<RecordedDbCall> calls = RecordedDbCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, RecordedDbCall::kSetPath);
  EXPECT_EQ(calls[0].paths,
            (std::vector<std::string>{"d:\\rec\\", "e:\\rec\\"}));
  EXPECT_EQ(calls[1].kind, RecordedDbCall::kAddHostInfo);
  EXPECT_EQ(calls[1].drive, 'c');
  EXPECT_EQ(std::memcmp(&calls[1].host, &host, sizeof host), 0);
  EXPECT_EQ(calls[2].kind, RecordedDbCall::kAddFile);
  EXPECT_EQ(std::memcmp(&calls[2].host, &host, sizeof host), 0);
  // This compares the struct's bytes, including the value of its path pointer but not the text
  // behind it, which is now all 'x'. The text itself is checked through filePath.
  EXPECT_EQ(std::memcmp(&calls[2].file, &file, sizeof file), 0);
  EXPECT_EQ(calls[2].filePath, Avi(kRec, 3, "20230529140509"));

  ClearRecordedDbCalls();
  EXPECT_TRUE(RecordedDbCalls().empty());
}

TEST_F(RecordingDbTest, RowsLandInTheFileOfTheirStartDay) {
  // The neighbouring versions 123130100 and 123130101 pin the boundary: up to the first there is a
  // single file, from the second on one file per start day.
  struct Case {
    int version;
    std::vector<std::string> files;
  } cases[] = {
      {0, {"KEZ_DATACENTER.db3"}},
      {123130100, {"KEZ_DATACENTER.db3"}},
      {123130101,
       {"KEZ_DATACENTER-2023-05-29.db3", "KEZ_DATACENTER-2023-05-30.db3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Files left by the previous case would otherwise show up in this case's list of names.
    for (const std::string& name : DatabaseFiles(exe())) {
      std::filesystem::remove(InExe(name));
    }
    SetVersion(c.version);
    const _NVR_HOST_INFO host = Host("cam-server");
    KeziSCSIAddHostInfo(0, host, 'c');
    // Recorded across midnight: the file belongs to the day it started.
    const std::string late = Avi(kRec, 3, "20230529235500");
    const std::string early = Avi(kRec, 4, "20230530000500");
    AddFile(host, {late, Time(2023, 5, 29, 23, 55, 0),
                   Time(2023, 5, 30, 0, 5, 0), 4096, 3});
    AddFile(host, {early, Time(2023, 5, 30, 0, 5, 0),
                   Time(2023, 5, 30, 0, 6, 1), 1023, 4});
    ASSERT_EQ(DatabaseFiles(exe()), c.files);

    std::vector<std::string> paths;
    for (const std::string& name : c.files) {
      const Rows rows =
          Query(InExe(name),
                "SELECT path_url, file_size, time_start, time_end, valid, "
                "channel, device_id FROM REC_SYSTEMDATA ORDER BY time_start",
                {});
      for (const auto& row : rows) paths.push_back(row[0].value_or(""));
      // The names are sorted and each query orders by start, so the first row of the first file is
      // the recording from 23:55 in both modes. For the same reason the paths gathered over the
      // files come out as late, then early.
      if (name == c.files.front()) {
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], (std::vector<Cell>{
                               late, "4096", "2023-05-29 23:55:00",
                               "2023-05-30 00:05:00", "1", "3", "cam-server"}));
      }
      // Each file names the host, so that the recycle side trusts it.
      EXPECT_EQ(Column(Query(InExe(name), recdb::kDeviceQuery, {}), 0),
                std::vector<std::string>{"cam-server"});
    }
    EXPECT_EQ(paths, (std::vector<std::string>{late, early}));
  }
}

TEST_F(RecordingDbTest, TheDatabaseFolderComesFromSvrIni) {
  SetVersion(0);
  struct Case {
    const char* value;   // nullptr: no SVR.ini
    std::string folder;  // where the file must appear
  } cases[] = {
      {nullptr, exe()},
      {"", exe()},
      {"D:\\db\\", drives_.folder('d') + "/db"},
      // A prefix, not a folder: the name is glued to it, as the recycle
      // side reads it.
      {"D:\\db\\rs_", drives_.folder('d') + "/db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    // Every case starts without the INI file, so that the nullptr case really has none.
    std::filesystem::remove(InExe("SVR.ini"));
    if (c.value != nullptr) SetDatabaseFolder(c.value);
    const std::string name = c.value && std::strstr(c.value, "rs_")
                                 ? "rs_KEZ_DATACENTER.db3"
                                 : "KEZ_DATACENTER.db3";
    // The first two cases expect the same file in the same folder; without this the one left by
    // the first would satisfy the second.
    std::filesystem::remove(c.folder + "/" + name);
    AddFile(Host("cam-server"),
            {Avi(kRec, 1, "20230529140509"), Time(2023, 5, 29, 14, 5, 9),
             Time(2023, 5, 29, 14, 6, 0)});
    EXPECT_TRUE(std::filesystem::exists(c.folder + "/" + name));
  }
}

// The recycle side's queries, run against what the component wrote.
class RecycleQueryTest : public RecordingDbTest {
 protected:
  // The base set-up must come first, as it creates the folder that the version file and the
  // database go into. In per-day mode all of these recordings land in the file db_ names,
  // including the one whose start hour is 25.
  void SetUp() override {
    RecordingDbTest::SetUp();
    SetVersion(123130101);
    const _NVR_HOST_INFO host = Host("cam-server");
    KeziSCSIAddHostInfo(0, host, 'd');
    // Registered out of order; the query sorts by start.
    const FileSpec files[] = {
        {Avi("e:\\rec", 2, "20230529100000"), Time(2023, 5, 29, 10, 0, 0),
         Time(2023, 5, 29, 10, 5, 0), 2048},
        {Avi("d:\\rec", 1, "20230529090000"), Time(2023, 5, 29, 9, 0, 0),
         Time(2023, 5, 29, 9, 5, 0), 1023},
        {Avi("d:\\rec_a", 1, "20230529110000"), Time(2023, 5, 29, 11, 0, 0),
         Time(2023, 5, 29, 11, 5, 0), 1024},
        {Avi("d:\\recxa", 1, "20230529120000"), Time(2023, 5, 29, 12, 0, 0),
         Time(2023, 5, 29, 12, 5, 0)},
        {"d:\\rec\\o'brien; drop table rec_systemdata\\x.avi",
         Time(2023, 5, 29, 13, 0, 0), Time(2023, 5, 29, 13, 1, 0)},
        {Avi("d:\\rec", 5, "20230529080000"), Time(2023, 5, 29, 8, 0, 0),
         Time(2023, 5, 29, 8, 5, 0)},
        // A start that is no calendar time has no start value.
        {Avi("d:\\rec", 6, "20230529000000"), Time(2023, 5, 29, 25, 0, 0),
         Time(2023, 5, 29, 7, 0, 0)},
    };
    for (const FileSpec& f : files) AddFile(host, f);
    // The recording server marks a file it no longer has.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // Of the paths above just the channel 5 one contains "cam05", so one row becomes invalid. It
    // has the earliest proper start, 08:00, and would appear near the top of the lists if the
    // queries ignored the flag.
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE REC_SYSTEMDATA SET valid = 0 WHERE "
                           "path_url LIKE '%cam05%'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  // Gives one pattern per folder in the group's order. The query must be built for the same number
  // of folders, or patterns and parameters do not match up.
  std::vector<std::string> Patterns(const std::vector<std::string>& group) {
    std::vector<std::string> patterns;
    for (const auto& path : group) {
      patterns.push_back(recdb::FolderLikePattern(path));
    }
    return patterns;
  }

  const std::string db_ = dir_.Sub("exe/KEZ_DATACENTER-2023-05-29.db3");
};

TEST_F(RecycleQueryTest, UnpagedQueryListsTheGroupsValidFilesOldestFirst) {
  // One folder is written with its closing backslash and one without, and both must work.
  // "d:\rec_a" and "d:\recxa" begin with the same text but are other folders, so their files must
  // stay out.
  const std::vector<std::string> group = {"d:\\rec\\", "e:\\rec"};
  const Rows rows = Query(db_, recdb::RecordingListQuery(group.size(), false),
                          Patterns(group));
  EXPECT_EQ(Column(rows, 0),
            (std::vector<std::string>{
                Avi("d:\\rec", 6, "20230529000000"),
                Avi("d:\\rec", 1, "20230529090000"),
                Avi("e:\\rec", 2, "20230529100000"),
                "d:\\rec\\o'brien; drop table rec_systemdata\\x.avi"}));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][2], std::nullopt);  // no start: the recycler takes the end
  EXPECT_EQ(rows[0][3], SecondsSince2001(2023, 5, 29, 7, 0, 0));
  EXPECT_EQ(rows[1],
            (std::vector<Cell>{Avi("d:\\rec", 1, "20230529090000"), "1023",
                               SecondsSince2001(2023, 5, 29, 9, 0, 0),
                               SecondsSince2001(2023, 5, 29, 9, 5, 0)}));
}

TEST_F(RecycleQueryTest, PathPatternsMatchTheFolderLiterally) {
  // In LIKE an underscore stands for any one character and a percent sign for any run of them.
  // Unescaped, "d:\rec_a" would also bring in "d:\recxa", and "d:\re%" would match several
  // folders. The upper-case folder still matches because SQLite's LIKE ignores ASCII case.
  struct Case {
    std::string folder;
    std::vector<std::string> files;
  } cases[] = {
      {"d:\\rec_a", {Avi("d:\\rec_a", 1, "20230529110000")}},
      {"D:\\REC_A\\", {Avi("d:\\rec_a", 1, "20230529110000")}},
      {"d:\\re%", {}},
      {"d:\\rec\\o'brien; drop table rec_systemdata",
       {"d:\\rec\\o'brien; drop table rec_systemdata\\x.avi"}},
      {"f:\\rec", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(Column(Query(db_, recdb::RecordingListQuery(1, false),
                           Patterns({c.folder})),
                     0),
              c.files);
  }
  // No folders, no files.
  EXPECT_TRUE(Query(db_, recdb::RecordingListQuery(0, false), {}).empty());
}

TEST_F(RecycleQueryTest, PagedQueryReturnsPagesAfterTheLastStart) {
  const std::vector<std::string> group = {"d:\\"};
  const std::string sql = recdb::RecordingListQuery(group.size(), true);
  std::vector<std::string> seen;
  // Each page continues after the start of the last row seen. With two rows a page the first gives
  // 09:00 and 11:00, the second 12:00 and 13:00, and the third is empty and ends the loop. The
  // limit of ten pages stops the test if the position failed to advance.
  int64_t after = 0;
  for (int page = 0; page < 10; ++page) {
    const Rows rows = Query(db_, sql, Patterns(group), {after, 2});
    if (rows.empty()) break;
    EXPECT_LE(rows.size(), 2u);
    for (const auto& row : rows) {
      seen.push_back(row[0].value_or(""));
      after = std::stoll(row[2].value_or("0"));
    }
  }
  // The file without a start never comes in paged mode.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      Avi("d:\\rec", 1, "20230529090000"),
                      Avi("d:\\rec_a", 1, "20230529110000"),
                      Avi("d:\\recxa", 1, "20230529120000"),
                      "d:\\rec\\o'brien; drop table rec_systemdata\\x.avi"}));
}

TEST_F(RecordingDbTest, RegisteringAPathAgainUpdatesItsRow) {
  SetVersion(0);
  const std::string path = Avi(kRec, 3, "20230529140509");
  AddFile(Host("cam-server"), {path, Time(2023, 5, 29, 14, 5, 9),
                               Time(2023, 5, 29, 14, 6, 0), 100});
  AddFile(Host("cam-server"), {path, Time(2023, 5, 29, 14, 5, 9),
                               Time(2023, 5, 29, 14, 9, 0), 900});
  // Comparing the complete result shows both that the newer size and end were taken and that no
  // second row was added.
  EXPECT_EQ(Query(InExe("KEZ_DATACENTER.db3"),
                  "SELECT file_size, time_end FROM REC_SYSTEMDATA", {}),
            (Rows{{"900", "2023-05-29 14:09:00"}}));
}

TEST_F(RecordingDbTest, ABusyDatabaseDelaysTheRowButLosesNothing) {
  SetVersion(0);
  // A short wait keeps the test quick, since the registration made under the lock has to run into
  // the timeout.
  SetDbBusyTimeoutMs(20);
  const std::string dbFile = InExe("KEZ_DATACENTER.db3");
  AddFile(Host("cam-server"),
          {Avi(kRec, 1, "20230529080000"), Time(2023, 5, 29, 8, 0, 0),
           Time(2023, 5, 29, 8, 1, 0)});

  sqlite3* other = nullptr;
  // This first needs the registration above, which creates the file and its tables. The second
  // connection then plays another process that holds the database.
  ASSERT_EQ(sqlite3_open(dbFile.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  AddFile(Host("cam-server"),
          {Avi(kRec, 1, "20230529090000"), Time(2023, 5, 29, 9, 0, 0),
           Time(2023, 5, 29, 9, 1, 0)});
  EXPECT_EQ(PendingDbWrites(), 1u);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // In this test the kept row is written along with the next registration, so one more call after
  // the lock is gone brings both in: three rows and nothing pending.
  AddFile(Host("cam-server"),
          {Avi(kRec, 1, "20230529100000"), Time(2023, 5, 29, 10, 0, 0),
           Time(2023, 5, 29, 10, 1, 0)});
  EXPECT_EQ(PendingDbWrites(), 0u);
  EXPECT_EQ(Query(dbFile, "SELECT count(*) FROM REC_SYSTEMDATA", {}),
            (Rows{{"3"}}));
}

// Registrations kept for later go to the database together with the next
// one; a row the database refuses keeps none of the others out and is
// tried again on its own.
TEST_F(RecordingDbTest, KeptRegistrationsGoTogetherAndABadRowHoldsNoneBack) {
  SetVersion(0);
  SetDbBusyTimeoutMs(20);
  const std::string dbFile = InExe("KEZ_DATACENTER.db3");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbFile.c_str(), &other), SQLITE_OK);
  // The table is made beforehand so that file_name can be NOT NULL, which gives the test a row
  // that the database refuses for a reason other than a lock.
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TABLE REC_SYSTEMDATA (path_url TEXT, "
                         "file_name TEXT NOT NULL, file_size INTEGER, "
                         "time_start TEXT, time_end TEXT, valid INTEGER);"
                         "CREATE TABLE device_idmapname (device_id TEXT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const _NVR_HOST_INFO host = Host("cam-server");
  auto add = [&](int hour, bool named) {
    char stamp[32];
    snprintf(stamp, sizeof stamp, "20230529%02d0000", hour);
    const FileSpec spec{Avi(kRec, 1, stamp), Time(2023, 5, 29, hour, 0, 0),
                        Time(2023, 5, 29, hour, 1, 0)};
    _NVR_EVENT_INFO file = EventInfo(spec);  // points into spec
    if (!named) file.fileName[0] = '\0';     // refused: the name is NOT NULL
    KeziSCSIAddFile(0, host, file);
  };
  auto rows = [&] {
    return Query(dbFile, "SELECT count(*) FROM REC_SYSTEMDATA", {})[0][0]
        .value_or("");
  };

  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // While the lock is held all three wait, and these attempts do not count towards giving up. Call
  // 4 then stores 1, 3 and 4, and row 2 is refused for the first time; calls 5 and 6 each store
  // their own row and retry it. That leaves 1, 3, 4, 5 and 6, five rows in all.
  add(1, true);
  add(2, false);
  add(3, true);
  EXPECT_EQ(PendingDbWrites(), 3u);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  add(4, true);
  EXPECT_EQ(rows(), "3");
  EXPECT_EQ(PendingDbWrites(), 1u);  // the refused row, tried once
  add(5, true);
  EXPECT_EQ(PendingDbWrites(), 1u);  // tried twice
  add(6, true);
  EXPECT_EQ(PendingDbWrites(), 0u);  // the third time it is given up
  EXPECT_EQ(rows(), "5");
}

TEST_F(RecordingDbTest, AnUnusableDatabaseIsGivenUpWithoutBlockingOthers) {
  SetVersion(123130101);
  const std::string bad = InExe("KEZ_DATACENTER-2023-05-29.db3");
  test::WriteWholeFile(bad, std::string(4096, 'x'));  // not a database
  const _NVR_HOST_INFO host = Host("cam-server");
  // The three registrations share a path and differ in their start minute, yet each is kept as an
  // entry of its own while it waits.
  for (int i = 0; i < 3; ++i) {
    AddFile(host, {Avi(kRec, 1, "20230529080000"), Time(2023, 5, 29, 8, i, 0),
                   Time(2023, 5, 29, 8, 59, 0)});
  }
  // The first was tried three times and given up; the others wait.
  EXPECT_EQ(PendingDbWrites(), 2u);
  // Another day's file is written at once.
  AddFile(host, {Avi(kRec, 1, "20230530080000"), Time(2023, 5, 30, 8, 0, 0),
                 Time(2023, 5, 30, 8, 1, 0)});
  EXPECT_EQ(Query(InExe("KEZ_DATACENTER-2023-05-30.db3"),
                  "SELECT count(*) FROM REC_SYSTEMDATA", {}),
            (Rows{{"1"}}));
  EXPECT_EQ(PendingDbWrites(), 1u);  // the second of the bad day gave up now
  // With the bad file gone the next registration for that day creates a proper database. It
  // receives the one entry still waiting and the new one, whose path differs, hence two rows.
  std::filesystem::remove(bad);
  AddFile(host, {Avi(kRec, 2, "20230529090000"), Time(2023, 5, 29, 9, 0, 0),
                 Time(2023, 5, 29, 9, 1, 0)});
  EXPECT_EQ(PendingDbWrites(), 0u);
  EXPECT_EQ(Query(bad, "SELECT count(*) FROM REC_SYSTEMDATA", {}),
            (Rows{{"2"}}));
}

TEST_F(RecordingDbTest, AnExistingSchemaIsUsedWithTheColumnsItHas) {
  SetVersion(0);
  const std::string dbFile = InExe("KEZ_DATACENTER.db3");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbFile.c_str(), &db), SQLITE_OK);
  // This table lacks columns the component fills elsewhere, such as channel, and has one of its
  // own, ch. The row must be written with the columns both sides know, leaving ch NULL.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE REC_SYSTEMDATA (path_url TEXT, "
                         "file_size INTEGER, time_start TEXT, time_end TEXT, "
                         "valid INTEGER, ch INTEGER);"
                         "CREATE TABLE device_idmapname (device_id TEXT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const std::string path = Avi(kRec, 1, "20230529080000");
  AddFile(Host("cam-server"),
          {path, Time(2023, 5, 29, 8, 0, 0), Time(2023, 5, 29, 8, 1, 0), 77});
  EXPECT_EQ(Query(dbFile, "SELECT * FROM REC_SYSTEMDATA", {}),
            (Rows{{path, "77", "2023-05-29 08:00:00", "2023-05-29 08:01:00",
                   "1", std::nullopt}}));
  // No host was registered in this test; the name comes from the host passed along with the file.
  EXPECT_EQ(Column(Query(dbFile, recdb::kDeviceQuery, {}), 0),
            std::vector<std::string>{"cam-server"});
}

TEST_F(RecordingDbTest, AHostInTheSingleFileKeepsItsLatestDrive) {
  SetVersion(0);
  // Two calls for one host must leave a single row with the second drive, 'f', rather than a row
  // for each.
  KeziSCSIAddHostInfo(0, Host("bk-host", "_noid_"), 'e');
  KeziSCSIAddHostInfo(0, Host("bk-host", "_noid_"), 'f');
  EXPECT_EQ(Query(InExe("KEZ_DATACENTER.db3"),
                  "SELECT device_id, device_name, host_type, drive FROM "
                  "device_idmapname",
                  {}),
            (Rows{{"bk-host", "_noid_", "96", "f"}}));
}

TEST_F(RecordingDbTest, PerDayModeWritesNoFileForAHostAlone) {
  SetVersion(123130101);
  // The day is taken from a recording's start, so a host by itself gives no day to name a file
  // after.
  KeziSCSIAddHostInfo(0, Host("cam-server"), 'c');
  EXPECT_TRUE(DatabaseFiles(exe()).empty());
}

TEST_F(RecordingDbTest, AFileWithoutAPathIsRecordedButNotRegistered) {
  SetVersion(0);
  _NVR_EVENT_INFO file =
      EventInfo({"", Time(2023, 5, 29, 8, 0, 0), Time(2023, 5, 29, 8, 1, 0)});
  // The temporary spec ended with the statement above, and its text with it, so the pointer is
  // replaced before the struct is passed on.
  file.path = nullptr;
  KeziSCSIAddFile(0, Host("cam-server"), file);
  EXPECT_EQ(RecordedDbCalls().size(), 1u);
  EXPECT_TRUE(DatabaseFiles(exe()).empty());
}

TEST_F(RecordingDbTest, CallsFromSeveralThreadsAllLand) {
  SetVersion(123130101);
  constexpr int kThreads = 4, kFiles = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const _NVR_HOST_INFO host = Host(("host" + std::to_string(t)).c_str());
      KeziSCSIAddHostInfo(0, host, 'c');
      for (int i = 0; i < kFiles; ++i) {
        char stamp[32];
        // The stamp holds the day, the thread as hour and the index as minute, so no two paths are
        // equal: thread 2, index 5 gives "20230529020500". Of the 15 files per thread, eight fall
        // on the 28th and seven on the 29th.
        snprintf(stamp, sizeof stamp, "2023052%d%02d%02d00", 8 + i % 2, t, i);
        AddFile(host, {Avi(kRec, t, stamp), Time(2023, 5, 28 + i % 2, t, i, 0),
                       Time(2023, 5, 28 + i % 2, t, i, 30)});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread makes one host call and 15 file calls, 64 in total. The rows are counted after the
  // join, when no thread can still be writing.
  EXPECT_EQ(RecordedDbCalls().size(), size_t(kThreads * (kFiles + 1)));
  int rows = 0;
  for (const char* day : {"28", "29"}) {
    const std::string db =
        InExe(std::string("KEZ_DATACENTER-2023-05-") + day + ".db3");
    rows += std::stoi(
        Query(db, "SELECT count(*) FROM REC_SYSTEMDATA", {})[0][0].value());
    // Each thread registers its host once but records on both days, so both files must list all
    // four hosts.
    EXPECT_EQ(Query(db, recdb::kDeviceQuery, {}).size(), size_t(kThreads));
  }
  EXPECT_EQ(rows, kThreads * kFiles);
}

TEST(RecordingDbFormatTest, FolderPatterns) {
  // The folder's own '%', '_' and '!' each get a '!' in front so that they match literally, and
  // "\%" is added at the end to match what lies below the folder. That backslash is what separates
  // "e:\rec" from "e:\rec2".
  struct Case {
    const char* folder;
    const char* pattern;
  } cases[] = {
      {"d:\\rec\\", "d:\\rec\\%"},
      {"e:\\rec", "e:\\rec\\%"},
      {"d:\\rec_a", "d:\\rec!_a\\%"},
      {"d:\\100%!x\\\\", "d:\\100!%!!x\\\\%"},  // one backslash is removed
      {"", "\\%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recdb::FolderLikePattern(c.folder), c.pattern) << c.folder;
  }
}

}  // namespace
}  // namespace kez
