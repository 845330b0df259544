// kezctl over recording trees made by the tests: status figures of known
// sizes, the recycle plan against what a real pass then deletes, the
// timeline summary and picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#ifdef KEZ_CTL_HAVE_PNG
#include <png.h>
#endif

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "components/recdb/kez_net_db_mgr.h"
#include "components/recdb/recording_db_format.h"
#include "filemgr/recording_format.h"
#include "platform/platform.h"
#include "recycle/nvr_recycle_mgr.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"
#include "tools/kezctl/dry_run_platform.h"
#include "tools/kezctl/kezctl.h"
#include "tools/kezctl/timeline_picture.h"

namespace kez::ctl {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMB = 1024 * 1024;

// Local time stands still at 2023-06-05 12:00, so that "today" and the
// keep-days ages are known.
class PinnedDayPlatform : public PlatformWrapper {
 public:
  // Wraps the default platform, so that what is not overridden here still reaches the real file
  // system; only the clock is replaced.
  PinnedDayPlatform() : PlatformWrapper(Platform::Default()) {}
  KezSystemTime LocalTime() override {
    // Value-initialised, so minutes, seconds and the other fields not set below are zero and two
    // calls give the same time.
    KezSystemTime t{};
    t.year = year;
    t.month = 6;
    t.day = 5;
    t.hour = 12;
    return t;
  }
  // Not const, so that a test can move the clock to another year after the fixture is built.
  // Month, day and hour stay as they are.
  uint16_t year = 2023;
};

// Forwards everything and notes each removal that succeeded, in order.
class RemovalLog : public PlatformWrapper {
 public:
  // The tests pass the fixture's pinned platform as target, so that a logged pass sees the same
  // date as the plan it is compared with.
  explicit RemovalLog(Platform* target) : PlatformWrapper(target) {}
  // Holds Linux paths in the order of the removals. The tests compare it with the plan's paths as
  // a whole, so a change of order fails them as much as a missing file.
  std::vector<std::string> removed;

  Status RemoveFile(const std::string& path) override {
    // The target gets the path as the caller gave it, and the mapped form goes into the log only.
    // The log thus has the same form as the paths in the plan, whichever form the caller used.
    const std::string mapped = MapPath(path);
    Status s = target()->RemoveFile(path);
    if (s.ok()) removed.push_back(mapped);
    return s;
  }
  Status RemoveFolder(const std::string& path) override {
    const std::string mapped = MapPath(path);
    Status s = target()->RemoveFolder(path);
    if (s.ok()) removed.push_back(mapped);
    return s;
  }
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override {
    // Removals can also go through an opened folder, which passes by RemoveFile above. Wrapping
    // the folder here brings them into the same log; without it such files would be deleted but
    // not noted. When opening fails the caller's pointer is left as it was.
    std::unique_ptr<Folder> real;
    Status s = target()->OpenFolder(path, &real);
    if (s.ok()) {
      *folder = std::make_unique<LoggedFolder>(this, MapPath(path), std::move(real));
    }
    return s;
  }

 private:
  // Owns the real folder and borrows the log, so the log must outlive every folder opened through
  // it.
  class LoggedFolder : public Folder {
   public:
    LoggedFolder(RemovalLog* log, std::string mapped, std::unique_ptr<Folder> real)
        : log_(log), mapped_(std::move(mapped)), real_(std::move(real)) {}
    // Only the bare name arrives here, so the full path is put together from the folder's mapped
    // path. Failed removals are not noted.
    Status RemoveRegularFile(const std::string& name, uint64_t* freed) override {
      Status s = real_->RemoveRegularFile(name, freed);
      if (s.ok()) log_->removed.push_back(mapped_ + "/" + name);
      return s;
    }

   private:
    RemovalLog* log_;
    std::string mapped_;
    std::unique_ptr<Folder> real_;
  };
};

// Gives each test its own temporary tree with an exe folder, a lock folder and the drives d and e,
// and puts the pinned clock in place as the platform of the process.
class KezctlTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so pinned_ is complete when it is installed.
  KezctlTest() { SetPlatform(&pinned_); }
  // The destructor body runs before the members go, so the global pointer to pinned_ is cleared
  // while pinned_ still exists.
  ~KezctlTest() override { SetPlatform(nullptr); }

  // Returns its argument, so that a member can be initialised with a folder that then already
  // exists.
  static std::string Made(const std::string& folder) {
    fs::create_directories(folder);
    return folder;
  }

  // The Linux path of a path on drive d or e ("d:\rec\x").
  std::string Disk(const std::string& windows) const {
    // Cuts the three characters of "d:\", and the letter picks the drive's folder: "d:\rec\x"
    // becomes the folder of d plus "/rec/x". A string of fewer than three characters makes substr
    // throw.
    std::string rest = windows.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return drives_.folder(windows[0]) + "/" + rest;
  }

  // "d:\rec\...\cam01\YYYYMMDD\event<date><hour>0000001.avi".
  static std::string RecordingName(const std::string& storage, int camera,
                                   int date, int hour) {
    // The camera number also ends the file name, so two cameras recording in the same hour get
    // different names. Camera 1 on 20230530 at 9 gives "event20230530090000001.avi" in
    // cam01\20230530.
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  "\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\cam%02d\\%d\\"
                  "event%d%02d0000%03d.avi",
                  camera, date, date, hour, camera);
    return storage + tail;
  }
  // That recording, sparse, of `bytes`; its Linux path.
  std::string Recording(const std::string& storage, int camera, int date,
                        int hour, uint64_t bytes) {
    const std::string path = Disk(RecordingName(storage, camera, date, hour));
    Made(fs::path(path).parent_path());
    // resize_file needs an existing file, so an empty one is made first. Growing it sets the
    // length without writing data, which keeps trees of many megabytes quick to build.
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
    return path;
  }

  // The recording, also registered in the recording server's database the
  // way the library registers finished files.
  std::string Registered(int camera, int date, int hour, uint32_t bytes) {
    // Two forms of one path: the Windows form goes into the database record, the Linux form is
    // where the file really lies and what the tests compare with.
    const std::string windows = RecordingName("d:\\rec", camera, date, hour);
    const std::string path = Recording("d:\\rec", camera, date, hour, bytes);
    _NVR_HOST_INFO host;
    // Zeroing first and copying at most size minus one below leaves a terminating zero in the
    // names, also when a name is cut.
    std::memset(&host, 0, sizeof host);
    host.hostType = 1;
    std::strncpy(host.hostName, "host1", sizeof host.hostName - 1);
    std::strncpy(host.serverName, "RecordingSvr", sizeof host.serverName - 1);
    _NVR_EVENT_INFO file;
    std::memset(&file, 0, sizeof file);
    file.channel = static_cast<uint8_t>(camera);
    // The date is taken apart by division: 20230604 gives 20230604 / 10000 = 2023, 20230604 / 100
    // % 100 = 6 and 20230604 % 100 = 4. The fields are filled by position, so the zero between
    // month and day must stay.
    file.startTime = KezSystemTime{static_cast<uint16_t>(date / 10000),
                                   static_cast<uint16_t>(date / 100 % 100), 0,
                                   static_cast<uint16_t>(date % 100),
                                   static_cast<uint16_t>(hour), 0, 0, 0};
    // The recording ends five minutes after the full hour at which it starts, whatever its size.
    file.endTime = file.startTime;
    file.endTime.minute = 5;
    file.one = 1;
    file.fileLength = bytes;
    file.drive = 'd';
    // The record borrows the string's buffer, so `windows` has to live until the call below has
    // returned.
    file.path = windows.c_str();
    const std::string name = windows.substr(windows.rfind('\\') + 1);
    std::strncpy(file.fileName, name.c_str(), sizeof file.fileName - 1);
    KeziSCSIAddFile(0, host, file);
    return path;
  }

  // Opening the stream truncates, so a second call with the same name replaces the whole file. The
  // tests with loops rely on that to change a setting between rounds.
  void Ini(const std::string& name, const std::string& text) {
    std::ofstream(exe_ + "/" + name) << text;
  }

  // Every file and folder below the temporary folder, with the size and
  // contents of the small ones.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      const std::string path = entry.path().string();
      // The lock folder lies in the same temporary folder. It is left out so that lock files do
      // not count as a change to the tree.
      if (path.find("/locks") != std::string::npos) continue;
      std::string facts = entry.is_directory() ? "dir" : std::to_string(entry.file_size());
      // Files of 4096 bytes or more are compared by size alone, which saves reading megabytes of
      // sparse recordings. Settings files are below that, so an edit that keeps their length still
      // shows.
      if (entry.is_regular_file() && entry.file_size() < 4096) {
        facts += ":" + test::ReadWholeFile(path);
      }
      tree[path] = facts;
    }
    return tree;
  }

  // The order of the members matters: the exe folder, the locks and the drives are built from
  // temp_, so it comes first, and being destroyed last it outlives the settings that point into
  // it.
  test::TempDir temp_;
  const std::string exe_ = Made(temp_.Sub("exe"));
  test::ScopedSetting exeFolder_{"KEZ_EXE_FOLDER", exe_};
  test::ScopedSetting lockDir_{"KEZ_LOCK_DIR", Made(temp_.Sub("locks"))};
  // The 100 MB capacity of d is what the free space in the tests is reckoned from: 40 MB of
  // recordings leave 60 MB free.
  test::ScopedDrives drives_{temp_.path(), "d,capacity_mb=100;e"};
  PinnedDayPlatform pinned_;
};

// ---- status

TEST_F(KezctlTest, StatusFiguresOfAKnownTree) {
  // Five days of two cameras, 4 MB each: 8 MB a day, 40 MB on a 100 MB
  // volume, so 60 MB free.
  for (int date = 20230601; date <= 20230605; ++date) {
    Recording("d:\\rec", 1, date, 9, 4 * kMB);
    Recording("d:\\rec", 2, date, 10, 4 * kMB);
  }
  Ini("KezNetWriter.ini", "[setting]\nRecycle_size=7\n");

  // With 60 MB free and 8 MB a day, a threshold of 20 leaves (60 - 20) / 8 = 5 days to go. The 40
  // MB recorded are five more days, so footage is kept for 10 days. At 59 the first figure is 1 /
  // 8 = 0.125. At or below the threshold it is zero, not negative, as the 1024 case shows.
  struct Case {
    int64_t thresholdMB;
    bool recycleable;
    double daysToThreshold;
    double daysKept;
  } cases[] = {
      {20, false, 5.0, 10.0},  // 40 MB above the threshold, 40 MB recorded
      {59, false, 0.125, 5.125},
      {60, true, 0.0, 5.0},    // at the threshold: recycling now
      {1024, true, 0.0, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thresholdMB);
    Options options;
    options.command = "status";
    options.storage = {{"d:\\rec"}};
    options.thresholdMB = c.thresholdMB;
    const StatusReport report = CollectStatus(options);
    EXPECT_EQ(report.today, 20230605);
    EXPECT_EQ(report.recycleSizeMB, 7);

    // Drive d is looked up by its letter, so the test does not depend on the order in which the
    // drives are reported.
    const auto d = std::find_if(report.drives.begin(), report.drives.end(),
                                [](const DriveStatus& s) { return s.letter == 'd'; });
    ASSERT_NE(d, report.drives.end());
    EXPECT_TRUE(d->hasVolume);
    EXPECT_EQ(d->totalBytes, 100 * kMB);
    EXPECT_EQ(d->freeBytes, 60 * kMB);
    EXPECT_EQ(d->folder, drives_.folder('d'));

    ASSERT_EQ(report.groups.size(), 1u);
    const GroupStatus& g = report.groups[0];
    EXPECT_EQ(g.paths, std::vector<std::string>{"d:\\rec"});
    EXPECT_EQ(g.freeMB, std::vector<int64_t>{60});
    EXPECT_EQ(g.recycleable, c.recycleable);
    EXPECT_EQ(g.recordedBytes, static_cast<int64_t>(40 * kMB));
    // No number of days was asked for, and seven come back, oldest first and ending today. Index 0
    // and 1 are 30 and 31 May with nothing recorded, which is why the loop below starts at 2 with
    // 1 June.
    ASSERT_EQ(g.days.size(), 7u);
    EXPECT_EQ(g.days.front().date, 20230530);
    EXPECT_EQ(g.days.front().source, "none");
    EXPECT_EQ(g.days.back().date, 20230605);
    for (size_t i = 2; i < 7; ++i) {
      EXPECT_EQ(g.days[i].bytes, static_cast<int64_t>(8 * kMB)) << g.days[i].date;
      EXPECT_EQ(g.days[i].source, "tree");
    }
    ASSERT_TRUE(g.dailyBytes.has_value());
    // The empty days do not pull the average down: the four complete recorded days hold 32 MB,
    // which makes 8 MB a day, while spreading them over six days would give about 5.3 MB.
    EXPECT_DOUBLE_EQ(*g.dailyBytes, 8.0 * kMB);
    ASSERT_TRUE(g.daysToThreshold.has_value());
    EXPECT_NEAR(*g.daysToThreshold, c.daysToThreshold, 1e-9);
    EXPECT_NEAR(*g.daysKept, c.daysKept, 1e-9);
  }
}

TEST_F(KezctlTest, StatusGroupsComeFromTheConfigurationAndTheOptions) {
  // The path is written with capitals here and expected in lower case below.
  Ini("RSConfig.ini",
      "[RS Storage Group Num]\nGroup Num=1\n[Storage Group0]\nPath Num=1\n"
      "[Group0 Path0]\nPath=E:\\Rec\n");
  Recording("d:\\rec", 1, 20230605, 9, kMB);
  Options options;
  options.command = "status";
  options.storage = {{"d:\\rec"}, {"e:\\other"}};  // e is taken already
  const StatusReport report = CollectStatus(options);
  // The configured group comes first. Of the two groups in the options only d:\rec is added,
  // because the drive of e:\other already belongs to the configured group.
  ASSERT_EQ(report.groups.size(), 2u);
  EXPECT_EQ(report.groups[0].paths, std::vector<std::string>{"e:\\rec"});
  EXPECT_EQ(report.groups[1].paths, std::vector<std::string>{"d:\\rec"});
  // Only today is recorded: no complete day, no estimate.
  EXPECT_FALSE(report.groups[1].dailyBytes.has_value());
  EXPECT_FALSE(report.groups[1].daysKept.has_value());
}

TEST_F(KezctlTest, StatusTellsFilesInUseFromFilesLeftOpen) {
  const std::string writing = Recording("d:\\rec", 1, 20230605, 9, kMB);
  const std::string crashed = Recording("d:\\rec", 2, 20230605, 9, kMB);
  const std::string closed = Recording("d:\\rec", 3, 20230605, 9, kMB);
  // Four entries cover the cases: open and being written, open but held by nobody, open but
  // without a file, and closed. The numbers in camera2 jump from 0 to 3, so a reader that stops at
  // the first missing number would not see the last entry.
  Ini(kJournalFileName,
      "[camera1]\nfile0_Path=" + writing + "\nfile0_open_status=1\n"
      "file1_Path=" + crashed + "\nfile1_open_status=1\n"
      "[camera2]\nfile0_Path=d:\\rec\\gone.avi\nfile0_open_status=1\n"
      "file3_Path=" + closed + "\nfile3_open_status=0\n");
  // The held handle is what makes the first file count as in use; the journal says the same of it
  // as of the crashed one.
  std::unique_ptr<File> writer;
  ASSERT_TRUE(GetPlatform()->NewFile(writing, OpenMode::kOpenAlways, &writer).ok());

  Options options;
  options.command = "status";
  const StatusReport report = CollectStatus(options);
  struct Expected {
    std::string path;
    bool exists;
    bool inUse;
  } expected[] = {
      {writing, true, true},
      {crashed, true, false},
      {"d:\\rec\\gone.avi", false, false},
  };
  // The closed file is not listed, and the others appear in journal order with their paths as
  // written there, Linux or Windows form.
  ASSERT_EQ(report.openFiles.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(report.openFiles[i].path, expected[i].path);
    EXPECT_EQ(report.openFiles[i].exists, expected[i].exists);
    EXPECT_EQ(report.openFiles[i].inUse, expected[i].inUse);
  }
  // Only the handle goes and the journal stays as it was, so the change in the result comes from
  // the file itself.
  writer.reset();
  EXPECT_FALSE(CollectStatus(options).openFiles[0].inUse);
}

// ---- recycle --plan

TEST_F(KezctlTest, ThePlanIsWhatARealPassThenDeletes) {
  // The tree holds 30 MB, so the volume starts with 70 MB free. In the first case that is below
  // the threshold of 75, and recycling has to reach the margin of 75 + 6 = 81 MB. In the fourth
  // the goal of 95 + 20 is more than the volume holds, so the pass cannot stop before it has tried
  // the file in use. In the last, 70 MB is well above 10 and nothing is due.
  struct Case {
    const char* name;
    bool localBackup;
    int64_t thresholdMB;
    int recycleSizeMB;
    std::vector<uint32_t> keepDays;
    bool oneFileInUse;
  } cases[] = {
      {"by date folders, down to the margin", true, 75, 6, {}, false},
      {"keep-days only (no database: recycling finds nothing)", false, 75, 6, {3}, false},
      {"keep-days, then date folders", true, 90, 4, {4}, false},
      {"a file being written is passed over", true, 95, 20, {}, true},
      {"above the threshold: nothing", true, 10, 6, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real pass of the previous case has deleted part of the tree, and the marker file may be
    // left from it, so both are removed before the tree is built anew.
    fs::remove_all(drives_.folder('d') + "/rec");
    fs::remove(exe_ + "/ZQBackupSvr.exe");
    // 30 MB over six days, 5 MB a day on two cameras; one empty date folder.
    std::vector<std::string> files;
    for (int date : {20230531, 20230601, 20230602, 20230603, 20230604, 20230605}) {
      files.push_back(Recording("d:\\rec", 1, date, 9, 2 * kMB));
      files.push_back(Recording("d:\\rec", 2, date, 10, 3 * kMB));
    }
    Made(Disk("d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\cam01\\20230530"));
    // An empty file of this name is enough to have recycling go by date folders. Without it
    // recycling goes by the database, which has no rows in this test.
    if (c.localBackup) std::ofstream(exe_ + "/ZQBackupSvr.exe").close();
    Ini("KezNetWriter.ini",
        "[setting]\nRecycle_size=" + std::to_string(c.recycleSizeMB) + "\n");
    // Declared outside the if, so that the file stays open during both the plan and the real pass;
    // it is closed at the end of the round.
    std::unique_ptr<File> writer;
    if (c.oneFileInUse) {
      ASSERT_TRUE(GetPlatform()->NewFile(files[0], OpenMode::kOpenAlways, &writer).ok());
    }

    Options options;
    options.command = "recycle";
    options.plan = true;
    options.storage = {{"d:\\rec"}};
    options.thresholdMB = c.thresholdMB;
    options.keepDays = c.keepDays;
    // Taken after the writer has opened its file, so that the planning is the only thing between
    // the two snapshots.
    const auto before = Snapshot();
    const RecyclePlan plan = PlanRecycle(options);
    EXPECT_EQ(Snapshot(), before) << "the plan changed the tree";
    std::vector<std::string> planned;
    for (const PlanStep& step : plan.steps) planned.push_back(step.path);

    // The real pass, on the same tree, with the same settings.
    RemovalLog log(&pinned_);
    // The log sits on top of the pinned clock, so keep-days ages come out as in the plan. The
    // manager lives in the inner block and is gone before the platform is switched back.
    SetPlatform(&log);
    {
      CNVRRecycleMgr mgr;
      mgr.SetThresholdMB(static_cast<int32_t>(c.thresholdMB));
      mgr.AddStorageGroup({"d:\\rec"});
      for (uint32_t days : c.keepDays) {
        KDInfo record{};
        record.bEnable = 1;
        std::snprintf(record.czGUID, sizeof record.czGUID, "k%u", days);
        record.channel = -1;
        record.dwDays = days;
        mgr.SetKeepDays(record);
      }
      // The same order as in the plan: old timeline files first, then the pass with keep-days and
      // recycling.
      mgr.CleanTimelineFiles(mgr.ReadLocalLogKeepDays());
      mgr.RecyclePass(true);
    }
    // The log is a local of this round, so the global pointer must leave it before the round ends.
    SetPlatform(&pinned_);
    // Paths and order must both agree, for files and for the folders removed after them.
    EXPECT_EQ(planned, log.removed);
    if (c.oneFileInUse) {
      EXPECT_EQ(std::count(planned.begin(), planned.end(), files[0]), 0);
      EXPECT_TRUE(fs::exists(files[0]));
    }
    // Free space after each step is the volume's free space plus what the
    // plan freed up to it.
    uint64_t freed = 0;
    for (const PlanStep& step : plan.steps) {
      freed += step.bytes;
      // The cap is the capacity of the volume. A first step that frees 2 MB has to show 72 MB.
      EXPECT_EQ(step.freeAfterBytes, std::min<uint64_t>(100 * kMB, 70 * kMB + freed))
          << step.path;
      EXPECT_EQ(step.group, 0);
    }
  }
}

TEST_F(KezctlTest, DatabaseDaysAndTheDatabasePlan) {
  // Three days of one camera, 10 MB a day, in the database; one more day
  // on disk only.  A database of one file for everything, or one per day.
  for (const bool perDay : {true, false}) {
  SCOPED_TRACE(perDay ? "a file per day" : "one file");
  // Neither recordings nor databases of the first layout may be left for the second, or its
  // figures would mix both.
  fs::remove_all(drives_.folder('d') + "/rec");
  for (const auto& entry : fs::directory_iterator(exe_)) {
    if (entry.path().extension() == ".db3") fs::remove(entry.path());
  }
  // The version number chooses the layout: kPerDayVersion gives one database file per day, and 0
  // gives one file for everything.
  Ini("VersionInfo.ini", "[product_info]\nversion_number=" +
                             std::to_string(perDay ? recdb::kPerDayVersion : 0) + "\n");
  std::vector<std::string> files;
  for (int date : {20230602, 20230603, 20230604}) {
    // Two files a day, so that the order within a day is tested too, and their sizes differ so
    // that rounding each file can be told from rounding the day.
    files.push_back(Registered(1, date, 9, 6 * kMB));
    files.push_back(Registered(1, date, 11, 4 * kMB));
  }
  Recording("d:\\rec", 2, 20230601, 9, 7 * kMB);
  Ini("KezNetWriter.ini", "[setting]\nRecycle_size=3\n");

  Options options;
  options.storage = {{"d:\\rec"}};
  // Three days of 10 MB and the 7 MB on disk only leave 100 - 37 = 63 MB, so recycling is due.
  options.thresholdMB = 70;  // 63 MB free
  const StatusReport report = CollectStatus(options);
  ASSERT_EQ(report.groups.size(), 1u);
  const std::vector<DayBytes>& days = report.groups[0].days;
  // The one file answers for every day, also with nothing.
  const char* none = perDay ? "none" : "database";
  ASSERT_EQ(days.size(), 7u);
  // A day in the database comes to 6145 + 4097 = 10242 KB, or 10487808 bytes, which is 2 KB more
  // than the files on disk.
  struct Day {
    int64_t date;
    int64_t bytes;
    const char* source;
  } expected[] = {
      {20230530, 0, none},
      {20230531, 0, none},
      // Without a file of that day the tree tells; the one file knows
      // that it holds nothing of the day.
      {20230601, perDay ? int64_t{7 * kMB} : 0, perDay ? "tree" : "database"},
      // The database counts kilobytes, each file rounded up by one.
      {20230602, (6 * 1024 + 1 + 4 * 1024 + 1) * 1024, "database"},
      {20230603, (6 * 1024 + 1 + 4 * 1024 + 1) * 1024, "database"},
      {20230604, (6 * 1024 + 1 + 4 * 1024 + 1) * 1024, "database"},
      {20230605, 0, none},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].date);
    EXPECT_EQ(days[i].date, expected[i].date);
    EXPECT_EQ(days[i].bytes, expected[i].bytes);
    EXPECT_EQ(days[i].source, std::string(expected[i].source));
  }

  const auto before = Snapshot();
  const RecyclePlan plan = PlanRecycle(options);
  EXPECT_EQ(Snapshot(), before);
  std::vector<std::string> planned;
  for (const PlanStep& step : plan.steps) planned.push_back(step.path);
  RemovalLog log(&pinned_);
  SetPlatform(&log);
  {
    CNVRRecycleMgr mgr;
    mgr.SetThresholdMB(70);
    mgr.AddStorageGroup({"d:\\rec"});
    mgr.CleanTimelineFiles(mgr.ReadLocalLogKeepDays());
    mgr.RecyclePass(true);
  }
  SetPlatform(&pinned_);
  EXPECT_EQ(planned, log.removed);
  // Oldest rows first, until the group is past 73 MB free: 20230601 is
  // not in any database, so the pass starts with the rows of 20230602.
  ASSERT_GE(planned.size(), 2u);
  // The first file brings 63 MB to 69, still short of the 73 wanted, so the second of the same day
  // has to follow.
  EXPECT_EQ(planned[0], files[0]);
  EXPECT_EQ(planned[1], files[1]);
  }
}

TEST_F(KezctlTest, ThePlanListsOldTimelineFilesFirst) {
  // Files made now are years old by 2099.
  pinned_.year = 2099;
  Ini("rsconfig.ini", "[Configure]\nLocalLogKeepDays=30\n");
  const std::string old = exe_ + "/timeline/host1/cam1/20230601.tl";
  Made(fs::path(old).parent_path());
  std::ofstream(old).close();
  // Just as old and in the same folder, but not a timeline file, so the plan must leave it out.
  std::ofstream(exe_ + "/timeline/host1/cam1/notes.txt").close();
  Options options;
  // Keeps recycling out of the plan, so the one step expected can come from the timeline cleanup
  // alone.
  options.thresholdMB = 0;
  const RecyclePlan plan = PlanRecycle(options);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].phase, "timeline");
  EXPECT_EQ(plan.steps[0].path, old);
  // Timeline files belong to no storage group, which the plan shows as -1.
  EXPECT_EQ(plan.steps[0].group, -1);
  EXPECT_TRUE(fs::exists(old));

  RemovalLog log(&pinned_);
  SetPlatform(&log);
  {
    // No RecyclePass here: the cleanup of timeline files is a call of its own and is compared by
    // itself.
    CNVRRecycleMgr mgr;
    mgr.CleanTimelineFiles(mgr.ReadLocalLogKeepDays());
  }
  SetPlatform(&pinned_);
  EXPECT_EQ(log.removed, std::vector<std::string>{old});
}

TEST_F(KezctlTest, PlanPhasesFollowThePass) {
  for (int date : {20230530, 20230531, 20230601, 20230602, 20230603, 20230604,
                   20230605}) {
    Recording("d:\\rec", 1, date, 9, 5 * kMB);
  }
  std::ofstream(exe_ + "/ZQBackupSvr.exe").close();
  Ini("KezNetWriter.ini", "[setting]\nRecycle_size=1\n");
  Options options;
  options.command = "recycle";
  options.plan = true;
  options.storage = {{"d:\\rec"}};
  // 65 MB free: keep-days frees the day more than five days old, which
  // leaves the group at the threshold, and recycling the next day.
  options.thresholdMB = 70;
  options.keepDays = {5};
  const RecyclePlan plan = PlanRecycle(options);
  std::vector<std::string> phases;
  for (const PlanStep& step : plan.steps) {
    // Folds phase, kind and name into one string, so that a single comparison checks them together
    // with the order. A folder comes after the file in it, since it must be empty first.
    phases.push_back(step.phase + (step.folder ? " folder " : " file ") +
                     fs::path(step.path).filename().string());
  }
  EXPECT_EQ(phases, (std::vector<std::string>{
                        "keep-days file event20230530090000001.avi",
                        "keep-days folder 20230530",
                        "recycle file event20230531090000001.avi",
                        "recycle folder 20230531",
                    }));
  std::ostringstream text;
  PrintPlan(plan, false, text);
  EXPECT_NE(text.str().find("group 0: d:\\rec  (at threshold)"), std::string::npos)
      << text.str();
}

// ---- timeline

void WriteTimeline(const std::string& path, const std::map<int, int32_t>& marks) {
  // Four bytes for each second of the day, zero where nothing was recorded. The file always has
  // its full length, also without marks.
  std::vector<unsigned char> bytes(static_cast<size_t>(kTimelineFileBytes), 0);
  for (const auto& [second, mark] : marks) {
    for (int b = 0; b < 4; ++b) {
      // Lowest byte first, whatever the machine: mark 9 at second 5 puts 9 into byte 20 and zeros
      // into 21 to 23. A second past the end of the day would write outside the buffer, as nothing
      // checks it here.
      bytes[second * 4 + b] = static_cast<unsigned char>(uint32_t(mark) >> (8 * b));
    }
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes three timelines that the tests below share. Camera 1 has recordings, gaps and a minute
// with two marks, camera 3 has a file without marks, and camera 2 has a file of the day before
// only.
class TimelineTest : public KezctlTest {
 protected:
  TimelineTest() {
    std::map<int, int32_t> cam1;
    for (int s = 0; s < 3600; ++s) cam1[s] = 9;         // 00:00-01:00 DVR
    for (int s = 7200; s < 10800; ++s) cam1[s] = 5;     // 02:00-03:00 server
    for (int s = 14400; s < 14420; ++s) cam1[s] = 9;    // minute 240: 20 s
    for (int s = 14420; s < 14460; ++s) cam1[s] = 5;    //   and 40 s
    cam1[18000] = 1;                                     // one second, 05:00
    WriteTimeline(exe_ + "/timeline/host1/cam1/20230605.tl", cam1);
    WriteTimeline(exe_ + "/timeline/host1/cam3/20230605.tl", {});
    WriteTimeline(exe_ + "/timeline/host1/cam2/20230604.tl", {{5, 9}});
  }
  TimelineDay Load() {
    Options options;
    options.command = "timeline";
    options.day = 20230605;
    TimelineDay day;
    std::string error;
    // EXPECT and not ASSERT, since the fatal form of googletest can be used only in functions
    // returning void.
    EXPECT_TRUE(LoadTimeline(options, &day, &error)) << error;
    return day;
  }
};

TEST_F(TimelineTest, SummaryCountsRecordedTimeAndGaps) {
  const TimelineDay day = Load();
  EXPECT_EQ(day.host, "host1");
  ASSERT_EQ(day.cameras.size(), 2u);  // cam2 has no file of that day
  EXPECT_EQ(day.cameras[0].camera, 1);
  // Two full hours, the minute with both marks and the single second: 7261 seconds. Which mark a
  // second has makes no difference.
  EXPECT_EQ(day.cameras[0].recordedSeconds, 3600 + 3600 + 60 + 1);
  using Gap = std::pair<int32_t, int32_t>;
  // A gap runs from the first blank second to the next recorded one. The blank time from 18001 to
  // midnight has no recording after it and is not listed.
  EXPECT_EQ(day.cameras[0].gaps,
            (std::vector<Gap>{{3600, 7200}, {10800, 14400}, {14460, 18000}}));
  EXPECT_EQ(day.cameras[1].camera, 3);
  EXPECT_EQ(day.cameras[1].recordedSeconds, 0);
  // Without a recording there is nothing for a gap to lie between, so a whole blank day has none.
  EXPECT_TRUE(day.cameras[1].gaps.empty());
  std::ostringstream text;
  PrintTimeline(day, text);
  EXPECT_NE(text.str().find("gap 01:00:00 - 02:00:00  (3600 s)"), std::string::npos)
      << text.str();
}

TEST_F(TimelineTest, TimelineErrors) {
  // The first two fail because there is nothing to find, a wrong day and a wrong host. The third
  // is refused for the form of the name, with a message of its own.
  struct Case {
    const char* host;
    int64_t day;
    const char* message;
  } cases[] = {
      {"host1", 20230101, "no timeline of 20230101"},
      {"nobody", 20230605, "no timeline of 20230605"},
      {"..", 20230605, "--host takes a host folder name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Options options;
    options.day = c.day;
    options.host = c.host;
    TimelineDay day;
    std::string error;
    EXPECT_FALSE(LoadTimeline(options, &day, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// A row holds three bytes per pixel, so pixel x starts at byte x * 3. Nothing checks the range, so
// the caller must keep x and y inside the picture.
Rgb PixelOf(const std::vector<std::vector<uint8_t>>& rows, int x, int y) {
  return {rows[y][x * 3], rows[y][x * 3 + 1], rows[y][x * 3 + 2]};
}

TEST_F(TimelineTest, PictureHasTheMarksColours) {
  const TimelineDay day = Load();
  const auto rows = RenderTimeline(day);
  using L = PictureLayout;
  ASSERT_EQ(rows.size(), static_cast<size_t>(L::Height(2)));
  // The middle of camera 1's row, away from its upper and lower edge.
  const int y = L::RowTop(0) + L::kRowHeight / 2;
  // One pixel across is one minute. Minute 240 has 20 seconds of mark 9 and 40 of mark 5, so 5
  // wins, while at 300 a single second is enough against 59 blank ones. The blank samples are at
  // 61 and 241 and not on a full hour, where the hour line would be found instead.
  struct Case {
    int minute;
    Rgb colour;
  } cases[] = {
      {0, MarkColour(9)},   {30, MarkColour(9)},  {59, MarkColour(9)},
      {61, kBlank},         {90, kBlank},         {150, MarkColour(5)},
      {240, MarkColour(5)},  // the mark of most of its seconds
      {241, kBlank},        {300, MarkColour(1)},  // one second is enough
      {1439, kBlank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minute);
    const Rgb pixel = PixelOf(rows, L::kLeft + c.minute, y);
    EXPECT_EQ(pixel, c.colour);
  }
  // The hour lines run through blank time; camera 3 recorded nothing.
  EXPECT_EQ(PixelOf(rows, L::kLeft + 60 * 12, y), kGrid);
  EXPECT_EQ(PixelOf(rows, L::kLeft + 30, L::RowTop(1) + 3), kBlank);
}

#ifdef KEZ_CTL_HAVE_PNG
TEST_F(TimelineTest, PngFileHoldsThePicture) {
  const TimelineDay day = Load();
  const std::string file = temp_.Sub("day.png");
  std::ostringstream out, err;
  ASSERT_EQ(ctl::Run({"timeline", "--day", "20230605", "--out", file}, out, err), 0)
      << err.str();
  // The simplified API of libpng wants the structure zeroed and the version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_file(&image, file.c_str()), 0);
  // Has to come before PNG_IMAGE_SIZE, which reckons the buffer from the format. It also makes
  // libpng deliver three bytes per pixel, the layout of the rendered rows.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
  const auto rows = RenderTimeline(day);
  // Equal width and height are asserted first, because the loop below steps through the pixel
  // buffer by the size of the rendered rows and would otherwise read the wrong place.
  ASSERT_EQ(image.width, static_cast<uint32_t>(PictureLayout::Width()));
  ASSERT_EQ(image.height, rows.size());
  for (size_t y = 0; y < rows.size(); ++y) {
    ASSERT_TRUE(std::equal(rows[y].begin(), rows[y].end(),
                           pixels.begin() + y * rows[y].size()))
        << "row " << y;
  }
}
#endif

// ---- the command line

TEST(KezctlOptionsTest, BadArgumentsAreRefused) {
  // Some pairs differ by little: "20230231" has eight digits but is no date, and "2023065" is a
  // digit short. "12x" starts with a number, so it is refused only if the whole value is read. A
  // lone ";" separates nothing and leaves no path.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{"purge"}, "unknown command \"purge\""},
      {{"recycle"}, "recycle only plans: give --plan"},
      {{"status", "--plan"}, "unknown option \"--plan\" for status"},
      {{"status", "--threshold-mb"}, "--threshold-mb needs a value"},
      {{"status", "--threshold-mb", "12x"}, "--threshold-mb takes a number"},
      {{"status", "--threshold-mb", "-1"}, "--threshold-mb takes a number"},
      {{"status", "--days", "0"}, "--days takes a number from 1"},
      {{"status", "--storage", ";"}, "--storage needs at least one path"},
      {{"recycle", "--plan", "--keep-days", "0"}, "--keep-days takes a number"},
      {{"timeline"}, "timeline needs --day YYYYMMDD"},
      {{"timeline", "--day", "20230231"}, "--day takes a date YYYYMMDD"},
      {{"timeline", "--day", "2023065"}, "--day takes a date YYYYMMDD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out, err;
    // A wrong call ends with status 2 and writes to the error stream alone, so a script reading
    // the output gets nothing it could mistake for a result.
    EXPECT_EQ(ctl::Run(c.args, out, err), 2);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(KezctlOptionsTest, OptionsAreRead) {
  Options options;
  std::string error;
  ASSERT_TRUE(ParseOptions({"recycle", "--plan", "--json", "--storage", "d:\\a;e:\\b",
                            "--storage", "f:\\c", "--threshold-mb", "500",
                            "--keep-days", "30", "--keep-days", "7"},
                           &options, &error))
      << error;
  EXPECT_TRUE(options.plan);
  EXPECT_TRUE(options.json);
  // Each --storage makes a group of its own, and ";" separates the paths within one group.
  EXPECT_EQ(options.storage, (std::vector<std::vector<std::string>>{
                                 {"d:\\a", "e:\\b"}, {"f:\\c"}}));
  EXPECT_EQ(options.thresholdMB, 500);
  // A repeated --keep-days adds to the list and does not replace the earlier value; the order
  // given is kept.
  EXPECT_EQ(options.keepDays, (std::vector<uint32_t>{30, 7}));
}

TEST_F(KezctlTest, JsonOutputIsEscaped) {
  Ini("RSConfig.ini",
      "[RS Storage Group Num]\nGroup Num=1\n[Storage Group0]\nPath Num=1\n"
      "[Group0 Path0]\nPath=d:\\a\"b\n");
  std::ostringstream out, err;
  ASSERT_EQ(ctl::Run({"status", "--json"}, out, err), 0) << err.str();
  // The path d:\a"b must come out with its backslash doubled and its quote escaped.
  EXPECT_NE(out.str().find("\"path\":\"d:\\\\a\\\"b\""), std::string::npos) << out.str();
  // No threshold was given, so this is the default of 1024 MB.
  EXPECT_NE(out.str().find("\"threshold_mb\":1024"), std::string::npos);
}

// The program itself, run as an operator runs it (it reads the settings
// from the environment the fixture set).
TEST_F(KezctlTest, TheProgramRuns) {
  // The child is a process of its own and does not have the pinned clock, so the outputs expected
  // below contain nothing that depends on today's date.
  Recording("d:\\rec", 1, 20230604, 9, 2 * kMB);
  std::ofstream(exe_ + "/ZQBackupSvr.exe").close();  // recycles by folders
  // A recording of 2 MB leaves 98 MB free, which is below the threshold of 99 in the third case;
  // freeing it gives the 100.0 MB in the expected line.
  struct Case {
    const char* args;
    int status;
    const char* output;
  } cases[] = {
      {"status --storage 'd:\\rec'", 0, "d:\\rec  98 MB free"},
      {"status --json --storage 'd:\\rec'", 0, "\"free_mb\":98"},
      {"recycle --plan --storage 'd:\\rec' --threshold-mb 99", 0,
       "event20230604090000001.avi  2.0 MB  -> 100.0 MB free"},
      {"recycle", 2, "recycle only plans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The single quotes in the arguments keep the shell from touching the backslash. Sending
    // errors into the same pipe lets the last case find its message there.
    const std::string command = std::string(KEZCTL_PATH) + " " + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so an end by signal has to fail the
    // test first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  EXPECT_TRUE(fs::exists(Disk(RecordingName("d:\\rec", 1, 20230604, 9))));
}

TEST_F(KezctlTest, DriveWhoseDiskIsNotMountedIsNeverRecycled) {
  for (int date : {20230530, 20230531, 20230601}) {
    Recording("d:\\rec", 1, date, 9, 30 * kMB);
  }
  std::ofstream(exe_ + "/ZQBackupSvr.exe").close();
  Options options;
  options.command = "recycle";
  options.plan = true;
  options.storage = {{"d:\\rec"}};
  options.thresholdMB = 50;  // 10 MB free: recycling is due
  // Shows that this tree does give a plan while the drive is there, so the empty plan below is due
  // to the missing mount.
  EXPECT_FALSE(PlanRecycle(options).steps.empty());
  // The same folder, now the empty mount folder of a disk that is away.
  test::ScopedDrives unmounted(temp_.path(),
                               "d,mount=required,capacity_mb=100;e");
  // As for a missing drive, the group counts as full, and nothing is found
  // to delete.
  EXPECT_TRUE(PlanRecycle(options).steps.empty());
  // The recordings were there all along, so the empty plan did not come from an empty folder.
  EXPECT_TRUE(fs::exists(Disk(RecordingName("d:\\rec", 1, 20230530, 9))));
}

TEST(KezctlStatusDrives, UnmountedDriveIsShownAsNotMounted) {
  test::TempDir temp;
  // Both drives require a mount, but their folders are plain ones inside the temporary folder, so
  // neither counts as mounted.
  test::ScopedDrives drives(temp.path(), "d,mount=required;e,mount=required");
  test::ScopedSetting exe("KEZ_EXE_FOLDER", temp.path());
  Options options;
  options.command = "status";
  const StatusReport report = CollectStatus(options);
  ASSERT_EQ(report.drives.size(), 2u);
  for (const DriveStatus& d : report.drives) {
    EXPECT_TRUE(d.notMounted) << d.letter;
    EXPECT_FALSE(d.hasVolume) << d.letter;
    // The folder is reported also for a drive that is not mounted, so that the printed line can
    // tell where the mount is expected.
    EXPECT_EQ(d.folder, drives.folder(d.letter));
  }
  std::ostringstream text, json;
  PrintStatus(report, false, text);
  PrintStatus(report, true, json);
  EXPECT_NE(text.str().find("d:  no-root  not mounted  (" +
                            drives.folder('d') + ")"),
            std::string::npos)
      << text.str();
  EXPECT_NE(json.str().find("\"not_mounted\":true"), std::string::npos)
      << json.str();
}

}  // namespace
}  // namespace kez::ctl
