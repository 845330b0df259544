// Recycling through the recording server's database: the recordings that
// the database component registered, on simulated volumes whose free space
// is their capacity minus the files on them, deleted oldest first until the
// group has room again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/recdb/kez_net_db_mgr.h"
#include "components/recdb/recording_db_format.h"
#include "filemgr/directory_layout.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/system_time.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using test::ScopedSetting;
using test::TempDir;

constexpr uint64_t kMB = 1048576;
// Serves both as the host name that Host() registers and as the folder name in DateFolder(), so
// rows and paths speak of the same host. It also shows up in event keys, such as "cam-server01"
// for channel 1.
constexpr char kHostFolder[] = "cam-server";

// Deletes only happen while recycling runs, so the manager is started; its
// worker thread is one that does nothing until the test lets it end, so
// that only the test drives a pass.
class ParkedWorkerPlatform : public test::FaultPlatform {
 public:
  // The function passed in is dropped on purpose; the thread only waits. It remembers the
  // generation current at its start, so an earlier ReleaseWorker() does not end it and the next
  // one does. The thread body takes the mutex itself, so it cannot get past its first line until
  // this method has returned.
  std::unique_ptr<Thread> StartThread(std::function<void()>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return FaultPlatform::StartThread([this, generation = generation_] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing generations rather than waiting for a bare notification covers both a spurious
      // wakeup and a release that came before the thread got here.
      released_.wait(lock, [&] { return generation_ != generation; });
    });
  }
  // Ends the workers started so far.
  void ReleaseWorker() {
    {
      // The counter changes under the mutex, so a worker cannot test the old value and then fall
      // asleep after the notification has already gone by.
      std::lock_guard<std::mutex> lock(mutex_);
      ++generation_;
    }
    released_.notify_all();
  }
  // Counts lines that contain the text anywhere; a line holding it twice counts once. Tests that
  // loop over cases call ClearDebugLines() first so that earlier cases do not add to the count.
  int CountLines(const std::string& text) {
    const std::vector<std::string> lines = DebugLines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
          return l.find(text) != std::string::npos;
        }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  int generation_ = 0;  // GUARDED_BY(mutex_)
};

KezSystemTime Time(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return test::SystemTime(y, mo, d, h, mi, s);
}

std::string Stamp(const KezSystemTime& t) {
  char text[32];
  // The remainders cap every field at its printed width, so the text is 14 characters and fits the
  // buffer. 2023-05-29 09:00:00 gives "20230529090000"; RecordingPath() takes the first eight
  // characters as the date folder.
  snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.year % 10000,
           t.month % 100, t.day % 100, t.hour % 100, t.minute % 100,
           t.second % 100);
  return text;
}

// The recording tree below a storage folder: host folder, event folder,
// channel folder, date folder, file.
std::string DateFolder(const std::string& storage, int channel,
                       const std::string& date) {
  char tail[96];
  snprintf(tail, sizeof tail,
           "\\recordingsvr\\kez_rec_svr\\%s\\events\\cam%02d\\%s", kHostFolder,
           channel % 100, date.c_str());
  return storage + tail;
}

// Folder and file name come from the same start time, so they agree on the date. Channel 1 at
// 2023-05-29 09:00 on "d:\rec" gives
// "d:\rec\recordingsvr\kez_rec_svr\cam-server\events\cam01\20230529\event20230529090000001.avi":
// two digits of channel in the folder, three in the file name.
std::string RecordingPath(const std::string& storage, int channel,
                          const KezSystemTime& start) {
  char name[64];
  snprintf(name, sizeof name, "\\event%s%03d.avi", Stamp(start).c_str(),
           channel % 1000);
  return DateFolder(storage, channel, Stamp(start).substr(0, 8)) + name;
}

_NVR_HOST_INFO Host() {
  _NVR_HOST_INFO host;
  // Clearing the whole struct first supplies the terminating zeros, since the copies below stop
  // one byte short of each array and strncpy does not terminate a name that fills its limit.
  std::memset(&host, 0, sizeof host);
  host.hostType = 96;
  std::strncpy(host.hostName, kHostFolder, sizeof host.hostName - 1);
  std::strncpy(host.serverName, "RecordingSvr", sizeof host.serverName - 1);
  return host;
}

// Paths are lowered before the drive bit is taken from them, so "D:\Rec" and "d:\rec" make the
// same group. Paths on one drive share a bit. The index selects which group's recycle check date a
// pass reads and writes.
StorageGroup Group(const std::vector<std::string>& paths, int32_t index = 0) {
  StorageGroup group;
  for (const std::string& path : paths) {
    group.paths.push_back(ToLowerAscii(path));
    group.driveMask |= int32_t{1} << StorageGroupBit(group.paths.back());
  }
  group.index = index;
  return group;
}

class DatabaseRecycleTest : public ::testing::Test {
 protected:
  // The members' initializers have already run here, so the executable folder exists before the
  // version is written into it. With this version each recording lands in the database of its own
  // day; tests that want the single file set another version.
  DatabaseRecycleTest() {
    SetVersion(recdb::kPerDayVersion);
    ClearRecordedDbCalls();
  }
  // The parked worker is let go before the manager is destroyed, because that thread returns only
  // after the generation changes. Without the release, a destructor that waits for its thread
  // would hang.
  ~DatabaseRecycleTest() override {
    platform_.ReleaseWorker();
    mgr_.reset();
  }

  static std::string Made(const std::string& folder) {
    fs::create_directories(folder);
    return folder;
  }

  // The manager, started, reading `queryCount` as its page size.
  CNVRRecycleMgr& Start(int queryCount = 0) {
    // Tests call this once per case, so the previous manager and its parked worker go first. A
    // reference returned by an earlier call is dead from here on. The page size is written before
    // the new manager exists, so it is in place whenever the manager reads it.
    platform_.ReleaseWorker();
    mgr_.reset();
    Ini("KezNetWriter.ini", "db3_query", "query_count",
        std::to_string(queryCount));
    mgr_ = std::make_unique<CNVRRecycleMgr>();
    mgr_->SetCallback(&events_);
    mgr_->StartRecycle();
    return *mgr_;
  }
  // Ends recycling from inside a pass (an event or a log line).
  void StopFromInside() {
    // The release comes first so that the stop meets a worker that is free to end; a stop waiting
    // for a parked thread would never return.
    platform_.ReleaseWorker();
    mgr_->StopRecycle();
  }

  // ---- Settings beside the host executable
  void Ini(const std::string& file, const char* section, const char* key,
           const std::string& value) {
    IniFile(exe_ + "/" + file).SetString(section, key, value.c_str());
  }
  void SetVersion(int version) {
    Ini("VersionInfo.ini", "product_info", "version_number",
        std::to_string(version));
  }
  void SetRecycleSize(int mb) {
    Ini("KezNetWriter.ini", "setting", "Recycle_size", std::to_string(mb));
  }
  void SetDatabaseFolder(const std::string& folder) {
    Ini("SVR.ini", "DataSVR", "DatabaseFolder", folder);
  }
  void SetBackupFolder(const std::string& folder) {
    Ini("RSConfig.ini", "Configure", "LogBackupPath", folder);
  }
  // The day is written with hyphens, "2023-05-29", unlike the plain number in DateInfo. This is
  // the path for direct file access; MainDbPath() reports the same file with a backslash before
  // the name.
  std::string DayDatabase(const char* day) const {
    return exe_ + "/KEZ_DATACENTER-" + day + ".db3";
  }

  // ---- Files
  std::string Linux(const std::string& windows) const {
    // Drops the drive prefix of three characters and lowers the rest, so "D:\Rec\a.avi" becomes
    // "/rec/a.avi" below the folder of drive d. The input must be a full path with drive, colon
    // and backslash; a shorter string makes substr throw.
    std::string rest = ToLowerAscii(windows.substr(3));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return drives_.folder(windows[0]) + "/" + rest;
  }
  bool Exists(const std::string& windows) const {
    std::error_code ec;
    // The link itself is examined, not what it points to, so a link whose target is gone still
    // exists. A status that cannot be read for another reason also counts as existing, because
    // only "not found" is compared.
    return fs::symlink_status(Linux(windows), ec).type() !=
           fs::file_type::not_found;
  }
  // A sparse file of `mb` MB: it takes that much of a simulated volume.
  void MakeFile(const std::string& windows, int mb) {
    const std::string path = Linux(windows);
    fs::create_directories(fs::path(path).parent_path());
    // An existing file is cut to nothing and then given its new length, so a case can recreate a
    // recording that an earlier one deleted. A failed assertion leaves only this helper, and the
    // calling test goes on.
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(mb * kMB)), 0);
    close(fd);
  }
  // Writes a row through the recording component without touching the disk, so a test can list
  // files that do not exist or lie in odd places. The file name is whatever follows the last
  // backslash. The path field points into the caller's string, which therefore has to live through
  // the call.
  void Register(const std::string& path, const KezSystemTime& start,
                const KezSystemTime& end, uint32_t bytes, int channel) {
    _NVR_EVENT_INFO file;
    std::memset(&file, 0, sizeof file);
    file.channel = static_cast<uint8_t>(channel);
    file.startTime = start;
    file.endTime = end;
    file.one = 1;
    file.fileLength = bytes;
    file.drive = path[0];
    file.path = path.c_str();
    const std::string name = path.substr(path.rfind('\\') + 1);
    std::strncpy(file.fileName, name.c_str(), sizeof file.fileName - 1);
    KeziSCSIAddFile(0, Host(), file);
  }
  // A recording of `mb` MB, on disk and in the day's database.
  std::string Record(const std::string& storage, int channel,
                     const KezSystemTime& start, int mb = 10) {
    const std::string path = RecordingPath(storage, channel, start);
    MakeFile(path, mb);
    KezSystemTime end = start;
    // The minute wraps without carrying into the hour, so starts should lie before minute 55: 8:30
    // ends at 8:35, but 8:58 would end at 8:03, before it began.
    end.minute = static_cast<uint16_t>((start.minute + 5) % 60);
    Register(path, start, end, static_cast<uint32_t>(mb * kMB), channel);
    return path;
  }
  // The date is the eight-digit number, such as 20230529, and its decimal text doubles as the name
  // of the date folder.
  static DateInfo Day(const std::string& storage, int channel, int64_t date) {
    return DateInfo{date, DateFolder(storage, channel, std::to_string(date))};
  }

  std::vector<std::string> DeletedPaths() {
    std::vector<std::string> paths;
    for (const auto& e : events_.EventsWithCode(WRITER_EVENT_FILE_DELETED)) {
      paths.emplace_back(e.deleted.path);
    }
    return paths;
  }

  // The order of these members matters. The folders below are made inside this one, and the
  // settings and drives must stand before the platform and the manager use them. Destruction runs
  // backwards, so the manager goes before the event recorder and the platform it calls.
  TempDir temp_;
  const std::string exe_ = Made(temp_.Sub("exe"));
  ScopedSetting exeFolder_{"KEZ_EXE_FOLDER", exe_};
  ScopedSetting lockDir_{"KEZ_LOCK_DIR", Made(temp_.Sub("locks"))};
  // d and e are simulated volumes of 100 MB; f and g are plain folders
  // (somewhere outside a group, the database folders).
  test::ScopedDrives drives_{temp_.path(),
                             "d,capacity_mb=100;e,capacity_mb=100;f;g"};
  ParkedWorkerPlatform platform_;
  test::ScopedPlatform use_{&platform_};
  test::EventRecorder events_;
  std::unique_ptr<CNVRRecycleMgr> mgr_;
};

// Five recordings of 10 MB on d (50 MB free): two days, two channels.
class FilledVolumeTest : public DatabaseRecycleTest {
 protected:
  FilledVolumeTest() {
    // Registered out of order: the database gives the order.
    ch1late_ = Record("d:\\rec", 1, Time(2023, 5, 29, 10));
    next29_ = Record("d:\\rec", 1, Time(2023, 5, 30, 8));
    ch1early_ = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
    next30_ = Record("d:\\rec", 2, Time(2023, 5, 30, 8, 30));
    // The recording server may keep a path in any case.
    ch2_ = RecordingPath("D:\\Rec", 2, Time(2023, 5, 29, 9, 30));
    // Each replacement has the length of what it replaces, so only the case changes. The row then
    // holds mixed case while MakeFile() puts the file on disk under lowered names, and a delete
    // has to bring the two together.
    ch2_.replace(ch2_.find("kez_rec_svr"), 11, "KEZ_REC_SVR");
    ch2_.replace(ch2_.find("events"), 6, "Events");
    MakeFile(ch2_, 10);
    Register(ch2_, Time(2023, 5, 29, 9, 30), Time(2023, 5, 29, 9, 35), 10 * kMB,
             2);
    // Entries are sorted by date with both channels of a day side by side, the order in which a
    // pass walks them.
    dates_ = {Day("d:\\rec", 1, 20230529), Day("d:\\rec", 2, 20230529),
              Day("d:\\rec", 1, 20230530), Day("d:\\rec", 2, 20230530)};
  }

  std::string ch1early_, ch2_, ch1late_, next29_, next30_;
  std::vector<DateInfo> dates_;
  const StorageGroup group_ = Group({"d:\\rec"});
};

class QueryModeTest : public FilledVolumeTest,
                      public ::testing::WithParamInterface<int> {};

TEST_P(QueryModeTest, OldestRecordingsGoFirstUntilThePathHasTheMargin) {
  CNVRRecycleMgr& mgr = Start(GetParam());
  // 50 MB free; room means more than 50 + 15 MB.
  SetRecycleSize(15);
  // The first delete brings free space to 60 MB, which is not above 65; the second brings 70 and
  // the pass ends. The second file belongs to channel 2 although the first entry is channel 1,
  // since a day's list covers every channel on the group's paths.
  EXPECT_EQ(mgr.RemoveFiles(dates_, 0, group_, 50), 2);

  EXPECT_FALSE(Exists(ch1early_));
  EXPECT_FALSE(Exists(ch2_));
  EXPECT_TRUE(Exists(ch1late_));
  EXPECT_TRUE(Exists(next29_));
  EXPECT_TRUE(Exists(next30_));
  const auto deleted = events_.EventsWithCode(WRITER_EVENT_FILE_DELETED);
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_STREQ(deleted[0].deleted.key, "cam-server01");
  EXPECT_EQ(std::string(deleted[0].deleted.path), ch1early_);
  EXPECT_STREQ(deleted[1].deleted.key, "cam-server02");
  // The date is stored even though one recording of that day, the 10:00 one, is still there. It
  // marks where to start, not what is finished.
  EXPECT_EQ(std::string(deleted[1].deleted.path), ToLowerAscii(ch2_));
  // The day was judged by its database: later passes start there.
  EXPECT_EQ(mgr.ReadRecycleCheckDate(0), 20230529);
}

INSTANTIATE_TEST_SUITE_P(Unpaged, QueryModeTest, ::testing::Values(0));
// The sizes put a page boundary after each file, exactly at the second and last delete, and beyond
// the whole day. The outcome has to be the same as without paging.
INSTANTIATE_TEST_SUITE_P(Paged, QueryModeTest, ::testing::Values(1, 2, 100));

TEST_F(FilledVolumeTest, TheMarginIsReadAtEveryPass) {
  CNVRRecycleMgr& mgr = Start();
  // The passes build on each other: each starts with the free space the one before it left, so
  // their order cannot change. The manager stays the same throughout, which shows that the margin
  // is not kept from its start.
  const struct {
    std::optional<int> recycleSize;  // none: the key is missing (10240)
    int deleted;                     // by this pass
    std::vector<bool> left;          // ch1early, ch2, ch1late, next29, next30
  } passes[] = {
      {0, 1, {false, true, true, true, true}},     // 60 MB free > 50
      {15, 1, {false, false, true, true, true}},   // 70 > 65
      {25, 1, {false, false, false, true, true}},  // 80 > 75
      {std::nullopt, 2, {false, false, false, false, false}},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.recycleSize.value_or(-1));
    if (pass.recycleSize) {
      SetRecycleSize(*pass.recycleSize);
    } else {
      // Without the key the margin is 10240 MB, so more than 10290 MB would have to be free. A
      // volume of 100 MB never gets there, and the last two recordings go.
      fs::remove(exe_ + "/KezNetWriter.ini");
    }
    EXPECT_EQ(mgr.ReadRecycleSize(), pass.recycleSize.value_or(10240));
    EXPECT_EQ(mgr.RemoveFiles(dates_, 0, group_, 50), pass.deleted);
    const std::vector<bool> left = {Exists(ch1early_), Exists(ch2_),
                                    Exists(ch1late_), Exists(next29_),
                                    Exists(next30_)};
    EXPECT_EQ(left, pass.left);
  }
}

TEST_F(DatabaseRecycleTest, AGroupStopsAsSoonAsOneOfItsPathsHasTheMargin) {
  // d: 50 MB free, e: 40 MB free; the oldest recordings lie on d.
  std::vector<std::string> onD, onE;
  for (int i = 0; i < 5; ++i) {
    onD.push_back(Record("d:\\rec", 1, Time(2023, 5, 29, 1 + i)));
  }
  for (int i = 0; i < 6; ++i) {
    onE.push_back(Record("e:\\rec", 1, Time(2023, 5, 29, 12 + i)));
  }
  CNVRRecycleMgr& mgr = Start();
  SetRecycleSize(5);
  const StorageGroup group = Group({"d:\\rec", "e:\\rec"});
  // One file off d gives d 60 MB free, more than 55: the group is no
  // longer full, the same rule that starts a pass (every path at or below
  // the threshold).
  EXPECT_EQ(mgr.RemoveFiles(
                {Day("d:\\rec", 1, 20230529), Day("e:\\rec", 1, 20230529)}, 0,
                group, 50),
            1);
  EXPECT_FALSE(Exists(onD[0]));
  for (size_t i = 1; i < onD.size(); ++i) EXPECT_TRUE(Exists(onD[i]));
  for (const auto& path : onE) EXPECT_TRUE(Exists(path));
}

TEST_F(DatabaseRecycleTest, DatabaseFileNames) {
  // The first and third versions differ by one and lie on either side of the change from a single
  // database to one per day. An empty DatabaseFolder counts as none. The last case expects no
  // backup, because the rows were written only to g and the executable's folder holds no such file
  // any more.
  const struct {
    int version;
    const char* databaseFolder;  // SVR.ini; null: none
    std::string mainName;        // what MainDbPath finds
    std::string backupName;      // what BackupDbPath finds; empty: nothing
    std::string file;            // where the component wrote the rows
  } cases[] = {
      // The backup folder defaults to the host executable's folder too.
      {123130100, nullptr, exe_ + "\\KEZ_DATACENTER.db3",
       exe_ + "\\\\KEZ_DATACENTER.db3", exe_ + "/KEZ_DATACENTER.db3"},
      {0, "", exe_ + "\\KEZ_DATACENTER.db3", exe_ + "\\\\KEZ_DATACENTER.db3",
       exe_ + "/KEZ_DATACENTER.db3"},
      {123130101, nullptr, exe_ + "\\KEZ_DATACENTER-2023-05-29.db3",
       exe_ + "\\\\KEZ_DATACENTER-2023-05-29.db3",
       exe_ + "/KEZ_DATACENTER-2023-05-29.db3"},
      {123130101, "G:\\db\\", "G:\\db\\KEZ_DATACENTER-2023-05-29.db3", "",
       drives_.folder('g') + "/db/KEZ_DATACENTER-2023-05-29.db3"},
  };
  Made(drives_.folder('g') + "/db");
  int hour = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mainName);
    SetVersion(c.version);
    // Removes the folder setting of the case before, so that a null entry really means the key is
    // missing.
    fs::remove(exe_ + "/SVR.ini");
    if (c.databaseFolder != nullptr) SetDatabaseFolder(c.databaseFolder);
    const std::string path = Record("d:\\rec", 1, Time(2023, 5, 29, ++hour));
    ASSERT_TRUE(fs::exists(c.file));
    CNVRRecycleMgr& mgr = Start();
    EXPECT_EQ(mgr.MainDbPath(2023, 5, 29), c.mainName);
    EXPECT_EQ(mgr.BackupDbPath(2023, 5, 29), c.backupName);
    SetRecycleSize(0);
    // Free space must exceed 100 MB on a volume of 100 MB, which cannot happen, so the pass ends
    // only when nothing is left to delete. Many tests below use this threshold to take the margin
    // out of play.
    EXPECT_EQ(mgr.RemoveFiles({Day("d:\\rec", 1, 20230529)}, 0,
                              Group({"d:\\rec"}), 100),
              1);
    EXPECT_FALSE(Exists(path));
    // A database left behind would be found by the next case, as its main or its backup file, and
    // would hide a wrong path.
    fs::remove(c.file);
  }
}

TEST_F(DatabaseRecycleTest, BackupDatabaseRowsAreDeletedWithoutNotices) {
  // The recording server's copy, in the backup folder.
  Made(drives_.folder('g') + "/bk");
  // The component writes its rows here first; afterwards only the backup setting points to this
  // folder. The backup folder is given without a trailing backslash and BackupDbPath() still puts
  // one in, unlike the main path.
  SetDatabaseFolder("G:\\bk\\");
  const std::string a = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
  const std::string b = Record("d:\\rec", 1, Time(2023, 5, 29, 10));
  SetBackupFolder("G:\\bk");
  const struct {
    const char* databaseFolder;  // where the main file is looked for
    bool mainIsFolder;           // a folder stands where the file would be
    const char* logged;
  } cases[] = {
      // A folder without a trailing backslash is glued to the name:
      // "G:\dbKEZ_DATACENTER-...", which does not exist.
      {"G:\\db", false, "GetFileListFromDB3 : from backcup db3 , 2023/5/29"},
      {"", true, "(Recycle) open db fail, try backup db ...."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    SetDatabaseFolder(c.databaseFolder);
    if (c.mainIsFolder) Made(DayDatabase("2023-05-29"));
    // The first case deletes both files, so they are made again. The rows need no renewal: a pass
    // leaves them in the database, and the second case finds both again.
    MakeFile(a, 10);
    MakeFile(b, 10);
    events_.Clear();
    platform_.ClearDebugLines();
    CNVRRecycleMgr& mgr = Start();
    EXPECT_EQ(mgr.BackupDbPath(2023, 5, 29),
              "G:\\bk\\KEZ_DATACENTER-2023-05-29.db3");
    EXPECT_EQ(mgr.RemoveFiles({Day("d:\\rec", 1, 20230529)}, 0,
                              Group({"d:\\rec"}), 100),
              2);
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    // Files listed by a backup database go from disk and are counted in the result, but no
    // deletion event is sent for them.
    EXPECT_TRUE(DeletedPaths().empty());
    EXPECT_TRUE(platform_.Logged(c.logged));
  }
}

TEST_F(DatabaseRecycleTest, ADayWithoutAUsableDatabaseIsLeftAlone) {
  const std::string kept = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
  const std::string day = DayDatabase("2023-05-29");
  const std::string hidden = day + ".moved";
  // Takes the real database away while the recording stays on disk, so each case below decides
  // what stands in its place.
  fs::rename(day, hidden);
  const struct {
    const char* name;
    std::function<void()> prepare;
    int attempts;  // queries run on it
  } cases[] = {
      {"no file", [] {}, 0},
      {"a folder in its place", [&] { Made(day); }, 0},
      {"not a database",
       [&] { test::WriteWholeFile(day, std::string(4096, 'x')); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the previous case put here may be a folder or a file, so it is removed with whatever it
    // holds.
    fs::remove_all(day);
    c.prepare();
    platform_.ClearDebugLines();
    CNVRRecycleMgr& mgr = Start();
    EXPECT_EQ(mgr.RemoveFiles({Day("d:\\rec", 1, 20230529)}, 0,
                              Group({"d:\\rec"}), 100),
              0);
    EXPECT_TRUE(Exists(kept));
    EXPECT_TRUE(platform_.Logged("(Recycle) open db fail :20230529"));
    EXPECT_EQ(platform_.CountLines("sqlite3_get_table bf"), c.attempts);
    // Not judged: a later pass looks at the day again.
    EXPECT_EQ(mgr.ReadRecycleCheckDate(0), 0);
  }
}

TEST_F(DatabaseRecycleTest, OnlyADatabaseThatKnowsAHostEmptiesADateFolder) {
  const struct {
    const char* name;
    bool knowsHost;
  } cases[] = {
      {"hosts, no row on the group's paths", true},
      {"no host and no row", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string day = DayDatabase("2023-05-29");
    // Each case needs a fresh database: rows of the first would give the second a known host.
    fs::remove(day);
    // A recording the database does not list (it lists one elsewhere).
    const std::string unlisted =
        RecordingPath("d:\\rec", 1, Time(2023, 5, 29, 9));
    MakeFile(unlisted, 10);
    if (c.knowsHost) {
      // This row puts the host into the day's database while its path lies outside the group. The
      // database then counts as able to judge the day, yet lists nothing for "d:\rec".
      Record("e:\\other", 1, Time(2023, 5, 29, 9));
    } else {
      sqlite3* db = nullptr;
      // Opening creates the file, and the schema gives it tables without rows. A database that
      // knows no host proves nothing about the files on disk, so the listing fails and the folder
      // stays.
      ASSERT_EQ(sqlite3_open(day.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(
          sqlite3_exec(db, recdb::kCreateSchemaSql, nullptr, nullptr, nullptr),
          SQLITE_OK);
      sqlite3_close(db);
    }
    events_.Clear();
    CNVRRecycleMgr& mgr = Start();
    const DateInfo entry = Day("d:\\rec", 1, 20230529);
    std::vector<RecycleFileInfo> files;
    EXPECT_EQ(mgr.GetFileListFromDB3(entry, &files, Group({"d:\\rec"}), 0),
              c.knowsHost);
    EXPECT_TRUE(files.empty());

    // The result is 0 in both cases: files that go with a whole date folder are announced by
    // events but not counted.
    EXPECT_EQ(mgr.RemoveFiles({entry}, 0, Group({"d:\\rec"}), 100), 0);
    EXPECT_EQ(Exists(entry.folder), !c.knowsHost);
    EXPECT_EQ(Exists(unlisted), !c.knowsHost);
    // The recursive delete announces what it removed.
    EXPECT_EQ(DeletedPaths(), c.knowsHost ? std::vector<std::string>{unlisted}
                                          : std::vector<std::string>{});
  }
}

TEST_F(DatabaseRecycleTest, TheWatermarkSkipsDaysAlreadyDone) {
  const std::string old = Record("d:\\rec", 1, Time(2023, 5, 30, 9));
  const std::string newer = Record("d:\\rec", 1, Time(2023, 6, 2, 9));
  // The number in the section name is the group's index, so it has to match the 3 passed to
  // Group() below.
  Ini("RSConfig.ini", "Storage Group3", "recycle_check_date", "20230601");
  CNVRRecycleMgr& mgr = Start();
  EXPECT_EQ(mgr.RemoveFiles(
                {Day("d:\\rec", 1, 20230530), Day("d:\\rec", 1, 20230602)}, 0,
                Group({"d:\\rec"}, 3), 100),
            1);
  EXPECT_TRUE(Exists(old));
  EXPECT_FALSE(Exists(newer));
  EXPECT_EQ(mgr.ReadRecycleCheckDate(3), 20230602);
  // The older day is not merely spared; its database is never queried.
  EXPECT_FALSE(platform_.Logged("get list from db3 in : 20230530"));
}

TEST_F(DatabaseRecycleTest, ABusyDayIsTriedElevenTimesAndSkipped) {
  const std::string busy = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
  const std::string next = Record("d:\\rec", 1, Time(2023, 5, 30, 9));
  // Time runs on the platform's virtual clock, so the pauses between attempts can be measured
  // below by reading that clock before and after the pass.
  platform_.UseVirtualClock(0);
  platform_.SetRealWaitSliceMs(1);
  CNVRRecycleMgr& mgr = Start();

  // The recording server writing: another connection holds the write lock.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(DayDatabase("2023-05-29").c_str(), &writer),
            SQLITE_OK);
  // With SQLite's rollback journal an exclusive transaction keeps other connections from reading
  // as well, so even a plain list query comes back as busy, which is result code 5.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const int64_t before = platform_.NowUnixMs();
  const int deleted = mgr.RemoveFiles(
      {Day("d:\\rec", 1, 20230529), Day("d:\\rec", 1, 20230530)}, 0,
      Group({"d:\\rec"}), 100);
  const int64_t waited = platform_.NowUnixMs() - before;
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);

  EXPECT_EQ(deleted, 1);
  EXPECT_TRUE(Exists(busy));
  EXPECT_FALSE(Exists(next));
  // The full file name keeps the next day's lines out of the count. Eleven attempts leave ten
  // failure lines with a count and ten pauses between them, hence at least 1000 ms on the clock.
  EXPECT_EQ(platform_.CountLines("dbPath = " + exe_ +
                                 "\\KEZ_DATACENTER-2023-05-29.db3"),
            11);
  EXPECT_EQ(platform_.CountLines("result = 5 , fail, count = "), 10);
  EXPECT_GE(waited, 10 * 100);
  // The stored date comes from the day that could be read; the busy one did not set it.
  EXPECT_EQ(mgr.ReadRecycleCheckDate(0), 20230530);
}

TEST_F(DatabaseRecycleTest, AStopCutsTheBusyAttemptsShort) {
  const std::string busy = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
  const std::string next = Record("d:\\rec", 1, Time(2023, 5, 30, 9));
  platform_.UseVirtualClock(0);
  platform_.SetRealWaitSliceMs(1);
  CNVRRecycleMgr& mgr = Start();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(DayDatabase("2023-05-29").c_str(), &writer),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  int attempts = 0;
  platform_.SetDebugHook([&](const std::string& line) {
    // The counter moves only on lines that announce a query, since the second condition is
    // evaluated only when the first holds. The stop comes just before the third query, which still
    // runs; a fourth would show up as a count above 3.
    if (line.find("sqlite3_get_table bf") != std::string::npos &&
        ++attempts == 3) {
      StopFromInside();
    }
  });
  EXPECT_EQ(mgr.RemoveFiles(
                {Day("d:\\rec", 1, 20230529), Day("d:\\rec", 1, 20230530)}, 0,
                Group({"d:\\rec"}), 100),
            0);
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  platform_.SetDebugHook(nullptr);
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(Exists(busy));
  EXPECT_TRUE(Exists(next));
}

TEST_F(FilledVolumeTest, AStopEndsThePassAfterTheFileInHand) {
  CNVRRecycleMgr& mgr = Start();
  events_.SetHook([&](const test::RecordedEvent& e) {
    // The stop arrives while the first deletion is being announced. That file is already gone and
    // counted, so the result is 1, and the pass does not touch the second although the margin is
    // not reached.
    if (e.code == WRITER_EVENT_FILE_DELETED) StopFromInside();
  });
  EXPECT_EQ(mgr.RemoveFiles(dates_, 0, group_, 50), 1);
  events_.SetHook(nullptr);
  EXPECT_FALSE(Exists(ch1early_));
  EXPECT_TRUE(Exists(ch2_));
  EXPECT_TRUE(Exists(ch1late_));
  // A manager that does not run deletes nothing.
  EXPECT_EQ(mgr.RemoveFiles(dates_, 0, group_, 50), 0);
  EXPECT_TRUE(Exists(ch2_));
}

TEST_F(FilledVolumeTest, UnpagedOneQueryServesTheWholeDay) {
  // No Recycle_size is set, so the margin is the default of 10240 MB, far beyond what the volume
  // can hold.
  CNVRRecycleMgr& mgr = Start(0);
  // The margin is never reached: everything listed goes.
  EXPECT_EQ(mgr.RemoveFiles(dates_, 0, group_, 50), 5);
  EXPECT_EQ(platform_.CountLines("get list from db3 in : 20230529"), 1);
  EXPECT_EQ(platform_.CountLines("get list from db3 in : 20230530"), 1);
  // The day's other entries were not looked at: their (now empty) folders
  // stay for the empty-folder rule.
  for (const DateInfo& e : dates_) EXPECT_TRUE(Exists(e.folder)) << e.folder;
  EXPECT_EQ(DeletedPaths().size(), 5u);
}

TEST_F(FilledVolumeTest, PagedQueriesRunUntilTheDayIsExhausted) {
  CNVRRecycleMgr& mgr = Start(2);
  EXPECT_EQ(mgr.RemoveFiles(dates_, 0, group_, 50), 5);
  // 20230529: pages of 2 and 1 and an empty one on the first entry, whose
  // folder then goes; the second entry finds nothing either.
  EXPECT_EQ(platform_.CountLines("get list from db3 in : 20230529"), 4);
  // The second day has two recordings: one full page and one empty page on the first entry, then
  // one empty query on the second. A full page does not say whether more follows, so the empty one
  // is needed.
  EXPECT_EQ(platform_.CountLines("get list from db3 in : 20230530"), 3);
  for (const DateInfo& e : dates_) EXPECT_FALSE(Exists(e.folder)) << e.folder;
  EXPECT_EQ(DeletedPaths().size(), 5u);
}

TEST_F(DatabaseRecycleTest, ADayThatCannotBeJudgedDoesNotHideTheNextEntry) {
  // 20230528 has no database at all; 20230529 has one, and 20230530 one
  // that lists nothing on the group's paths for either of its entries.
  const std::string undatabased =
      RecordingPath("d:\\rec", 1, Time(2023, 5, 28, 9));
  MakeFile(undatabased, 1);
  const std::string listed = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
  // Gives the database of 20230530 a host but no row on "d:\rec", which makes it entitled to empty
  // both of that day's folders.
  Record("e:\\other", 1, Time(2023, 5, 30, 9));
  const std::string unlisted1 =
      RecordingPath("d:\\rec", 1, Time(2023, 5, 30, 9));
  const std::string unlisted2 =
      RecordingPath("d:\\rec", 2, Time(2023, 5, 30, 9));
  MakeFile(unlisted1, 1);
  MakeFile(unlisted2, 1);
  CNVRRecycleMgr& mgr = Start(0);
  // The result counts only the listed recording. Although paging is off, both entries of 20230530
  // are handled: one query stands for a whole day only if it listed something, and an empty list
  // settles just the entry at hand.
  EXPECT_EQ(mgr.RemoveFiles(
                {Day("d:\\rec", 1, 20230528), Day("d:\\rec", 1, 20230529),
                 Day("d:\\rec", 1, 20230530), Day("d:\\rec", 2, 20230530)},
                0, Group({"d:\\rec"}), 100),
            1);
  EXPECT_TRUE(Exists(undatabased));
  EXPECT_FALSE(Exists(listed));
  EXPECT_FALSE(Exists(Day("d:\\rec", 1, 20230530).folder));
  EXPECT_FALSE(Exists(Day("d:\\rec", 2, 20230530).folder));
}

TEST_F(DatabaseRecycleTest, RowValues) {
  // The date in this folder name differs from the recorded times on purpose. Rows are found
  // through the database of the day asked for, 20230308, and the storage path, not through the
  // folder's date.
  const std::string base = "d:\\rec\\x\\y\\cam01\\20230529\\";
  // No start that is a calendar time: the end counts, 700000000 seconds
  // after 2001-01-01 (2023-03-08 20:26:40).
  Register(base + "a.avi", Time(2023, 3, 8, 25), Time(2023, 3, 8, 20, 26, 40),
           1023, 1);
  Register(base + "b.avi", Time(2023, 3, 8, 21), Time(2023, 3, 8, 22), 1024, 1);
  Register(base + "c.avi", Time(2023, 3, 8, 21, 30), Time(2023, 3, 8, 22),
           0xFFFFFFFFu, 1);
  SetVersion(0);  // one file for every day
  Register(base + "s.avi", Time(2023, 3, 8, 21), Time(2023, 3, 8, 22), 10, 1);
  CNVRRecycleMgr& mgr = Start();
  std::vector<RecycleFileInfo> files;
  // The version is switched back after the manager has started, and the listing still uses the
  // per-day file. The file name is thus worked out at each listing, and the row in the single
  // database stays out of the result.
  SetVersion(recdb::kPerDayVersion);
  ASSERT_TRUE(mgr.GetFileListFromDB3(Day("d:\\rec", 1, 20230308), &files,
                                     Group({"d:\\rec"}), 0));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, base + "a.avi");
  EXPECT_EQ(files[0].time, 700000000);
  // The size is the number of whole units of 1024 bytes plus one: 1023 bytes give 1, 1024 give 2,
  // and 4294967295 give 4194303 + 1 = 4194304, without wrapping around.
  EXPECT_EQ(files[0].sizeUnits, 1);
  EXPECT_FALSE(files[0].fromBackupDb);
  EXPECT_EQ(files[1].time, 700000000 + 2000);  // 21:00:00
  EXPECT_EQ(files[1].sizeUnits, 2);
  EXPECT_EQ(files[2].sizeUnits, 4194304);
}

TEST_F(DatabaseRecycleTest, PagingEndsOnRecordingsFarInTheFuture) {
  // Beyond 2069 the seconds since 2001 no longer fit 32 bits.
  const std::string a = Record("d:\\rec", 1, Time(2090, 1, 1, 9));
  const std::string b = Record("d:\\rec", 1, Time(2090, 1, 1, 10));
  CNVRRecycleMgr& mgr = Start(1);
  int queries = 0;
  // A pass whose position does not move forward would fetch the same page for ever. The hook stops
  // it at the fiftieth query, so a failure shows as a wrong count instead of a hang. The expected
  // three are one page per file and an empty one.
  platform_.SetDebugHook([&](const std::string& line) {
    if (line.find("get list from db3 in") != std::string::npos &&
        ++queries == 50) {
      StopFromInside();
    }
  });
  EXPECT_EQ(mgr.RemoveFiles({Day("d:\\rec", 1, 20900101)}, 0,
                            Group({"d:\\rec"}), 100),
            2);
  platform_.SetDebugHook(nullptr);
  EXPECT_EQ(queries, 3);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
}

TEST_F(DatabaseRecycleTest, RowsOutsideTheStoragePathDeleteNothingThere) {
  const std::string tree =
      "d:\\rec\\recordingsvr\\kez_rec_svr\\cam-server\\events";
  const std::string day = tree + "\\cam01\\20230529";
  // Files that rows must not reach.
  const std::string beside = "d:\\rec2\\x.avi";  // a sibling folder
  const std::string onRoot = "d:\\outside.avi";  // the drive's root
  const std::string otherDrive = "f:\\target\\20230529\\y.avi";
  // The group below contains "d:\rec_a". In an SQL LIKE pattern an unescaped underscore matches
  // any one character, so this folder would be taken for part of that path.
  const std::string recXa = "d:\\recxa\\z.avi";  // "_" is no wildcard
  for (const auto& path : {beside, onRoot, otherDrive, recXa}) {
    MakeFile(path, 1);
  }
  // A channel folder that is a link to another drive, and a link file.
  fs::create_directories(Linux(day));
  // By its text a path through cam09 lies inside the storage folder, but it leads to drive f.
  // Checking the text alone would not protect the file there.
  fs::create_symlink(Linux("f:\\target"), Linux(tree + "\\cam09"));
  fs::create_symlink(Linux(otherDrive), Linux(day + "\\link.avi"));
  const std::string ordinary = day + "\\event20230529120000001.avi";
  MakeFile(ordinary, 1);

  // The first row climbs exactly the seven folders above drive d's root and enters rec2. The
  // second climbs further than there are folders, which ends at the root.
  const struct {
    std::string row;
    std::string target;  // what must survive
  } rows[] = {
      {day + "\\..\\..\\..\\..\\..\\..\\..\\rec2\\x.avi", beside},
      {day + "\\..\\..\\..\\..\\..\\..\\..\\..\\..\\outside.avi", onRoot},
      {"d:\\rec\\..\\rec2\\x.avi", beside},
      {tree + "\\cam09\\20230529\\y.avi", otherDrive},
      {day + "\\link.avi", otherDrive},
      {day, day},  // a folder
      {"d:\\recxa\\z.avi", recXa},
  };
  int hour = 0;
  for (const auto& r : rows) {
    ++hour;
    Register(r.row, Time(2023, 5, 29, hour), Time(2023, 5, 29, hour, 30), 1, 1);
  }
  // The ordinary file is the newest, after the seven rows at hours 1 to 7, so its deletion shows
  // that a skipped row does not end the pass.
  Register(ordinary, Time(2023, 5, 29, 12), Time(2023, 5, 29, 12, 30), 1, 1);

  CNVRRecycleMgr& mgr = Start();
  EXPECT_EQ(mgr.RemoveFiles({Day("d:\\rec", 1, 20230529)}, 0,
                            Group({"d:\\rec_a", "d:\\rec"}), 100),
            1);
  for (const auto& r : rows) EXPECT_TRUE(Exists(r.target)) << r.row;
  EXPECT_TRUE(Exists(day + "\\link.avi"));
  EXPECT_FALSE(Exists(ordinary));
  EXPECT_EQ(DeletedPaths(), std::vector<std::string>{ordinary});
  // Six of the seven rows begin with "d:\rec\" and are turned down one by one. The "d:\recxa" row
  // begins with neither of the group's paths and leaves no such line.
  EXPECT_EQ(platform_.CountLines("(Recycle) skip file"), 6);
}

// Whether the platform refuses to delete a file open for writing.
bool PlatformRefusesOpenDeletes(const std::string& probe) {
  Platform* platform = GetPlatform();
  std::unique_ptr<File> file;
  // If the probe cannot even be created the answer is false, and the test that asks is skipped
  // rather than failed.
  if (!platform->NewFile(probe, OpenMode::kCreateAlways, &file).ok()) {
    return false;
  }
  const bool refused = !platform->RemoveFile(probe).ok();
  // The handle is closed before the second delete, so a probe that survived the first attempt can
  // now go and leaves nothing on the drive.
  file.reset();
  platform->RemoveFile(probe);
  return refused;
}

TEST_F(DatabaseRecycleTest, AFileBeingRecordedSurvives) {
  if (!PlatformRefusesOpenDeletes("g:\\probe.avi")) {
    GTEST_SKIP() << "the platform does not refuse deleting files open for "
                    "writing yet";
  }
  const std::string recording = Record("d:\\rec", 1, Time(2023, 5, 29, 9));
  const std::string older = Record("d:\\rec", 2, Time(2023, 5, 29, 8));
  std::unique_ptr<File> open;
  // The handle has to stay open through the whole pass, since it is what makes the platform refuse
  // the delete.
  ASSERT_TRUE(
      GetPlatform()->NewFile(recording, OpenMode::kReadWrite, &open).ok());
  CNVRRecycleMgr& mgr = Start();
  EXPECT_EQ(mgr.RemoveFiles({Day("d:\\rec", 1, 20230529)}, 0,
                            Group({"d:\\rec"}), 100),
            1);
  open.reset();
  EXPECT_TRUE(Exists(recording));
  EXPECT_FALSE(Exists(older));
  // The refused file sends no event and is not counted. The other one goes although it belongs to
  // channel 2 and only channel 1 has an entry, because the day's list covers both.
  EXPECT_EQ(DeletedPaths(), std::vector<std::string>{older});
  EXPECT_TRUE(platform_.Logged("Recycle delete file fail -2: " + recording));
}

}  // namespace
}  // namespace kez
