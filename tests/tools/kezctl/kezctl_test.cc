// kezctl over recording trees made by the tests: status figures of known
// sizes, the recycle plan against what a real pass then deletes, the
// timeline summary and picture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#ifdef KEZ_CTL_HAVE_PICTURES
#include <cairo.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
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
#include "platform/time_util.h"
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
  // Only the clock is replaced here. The wrapper stands in front of the default platform, so file
  // work in the tests still reaches the real temporary folders.
  PinnedDayPlatform() : PlatformWrapper(Platform::Default()) {}
  KezSystemTime LocalTime() override {
    // Value initialisation leaves the fields not set below, such as minute and second, at zero, so
    // the pinned time is exactly on the hour.
    KezSystemTime t{};
    t.year = year;
    t.month = 6;
    t.day = 5;
    t.hour = 12;
    return t;
  }
  // Public so that a test can move the clock; ThePlanListsOldTimelineFilesFirst sets it to 2099 to
  // make fresh files look old.
  uint16_t year = 2023;
};

// Forwards everything and notes each removal that succeeded, in order.
class RemovalLog : public PlatformWrapper {
 public:
  // The wrapper sits on top of the platform given, in the tests the pinned one, so a logged pass
  // sees the same "today" as the plan it is compared with.
  explicit RemovalLog(Platform* target) : PlatformWrapper(target) {}
  std::vector<std::string> removed;

  Status RemoveFile(const std::string& path) override {
    // The log holds mapped paths because it is compared element by element with PlanStep::path,
    // which is a Linux path; the Windows form the caller may pass would not match.
    const std::string mapped = MapPath(path);
    Status s = target()->RemoveFile(path);
    // A removal that is refused, such as one of a file still being written, leaves no entry, just
    // as the plan must not list it.
    if (s.ok()) removed.push_back(mapped);
    return s;
  }
  Status RemoveFolder(const std::string& path) override {
    const std::string mapped = MapPath(path);
    Status s = target()->RemoveFolder(path);
    if (s.ok()) removed.push_back(mapped);
    return s;
  }
  // Files can also be removed through an open folder, which does not pass through RemoveFile
  // above. Wrapping the folder handed out keeps those removals in the same list and in their true
  // order among the others.
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override {
    std::unique_ptr<Folder> real;
    Status s = target()->OpenFolder(path, &real);
    // On failure the caller's pointer stays as it was and only the status tells what happened.
    if (s.ok()) {
      *folder = std::make_unique<LoggedFolder>(this, MapPath(path), std::move(real));
    }
    return s;
  }

 private:
  class LoggedFolder : public Folder {
   public:
    LoggedFolder(RemovalLog* log, std::string mapped, std::unique_ptr<Folder> real)
        : log_(log), mapped_(std::move(mapped)), real_(std::move(real)) {}
    // The name is relative to the open folder, so the mapped folder path is put in front to give
    // the same full path that RemoveFile would have logged.
    Status RemoveRegularFile(const std::string& name, uint64_t* freed) override {
      Status s = real_->RemoveRegularFile(name, freed);
      if (s.ok()) log_->removed.push_back(mapped_ + "/" + name);
      return s;
    }

   private:
    // Not owned. The log must outlive the folders it hands out; the tests ensure this by ending
    // the recycle manager's scope before the log goes away.
    RemovalLog* log_;
    std::string mapped_;
    std::unique_ptr<Folder> real_;
  };
};

class KezctlTest : public ::testing::Test {
 protected:
  // The body runs after the members below are constructed, so pinned_ is ready and the exe, lock
  // and drive settings are in place before a test touches the platform.
  KezctlTest() { SetPlatform(&pinned_); }
  // The destructor body runs before the members are destroyed, so the global platform pointer is
  // taken off pinned_ while that object still exists.
  ~KezctlTest() override { SetPlatform(nullptr); }

  // Returns its argument so that a folder can be created inside a member initialiser, as exe_ and
  // lockDir_ do.
  static std::string Made(const std::string& folder) {
    fs::create_directories(folder);
    return folder;
  }

  // The Linux path of a path on drive d or e ("d:\rec\x").
  std::string Disk(const std::string& windows) const {
    // Drops the three characters "d:\" and keeps the rest: "d:\rec\x" becomes "rec/x" below the
    // folder standing for drive d. The path must have at least those three characters, or substr
    // throws.
    std::string rest = windows.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return drives_.folder(windows[0]) + "/" + rest;
  }

  // "d:\rec\...\cam01\YYYYMMDD\event<date><hour>0000001.avi".
  static std::string RecordingName(const std::string& storage, int camera,
                                   int date, int hour) {
    // The hour fills two digits, minutes and seconds are zero, and the camera ends the name in
    // three digits: camera 1 on 20230605 at 9 gives cam01\20230605\event20230605090000001.avi.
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
    // Opening creates the file, or empties one that is there, since resize_file needs an existing
    // file. The length is then set without writing data, so trees of many megabytes cost next to
    // no disk space. The free-space figures the tests expect count these lengths.
    std::ofstream(path).close();
    fs::resize_file(path, bytes);
    return path;
  }

  // The recording, also registered in the recording server's database the
  // way the library registers finished files.
  std::string Registered(int camera, int date, int hour, uint32_t bytes) {
    const std::string windows = RecordingName("d:\\rec", camera, date, hour);
    const std::string path = Recording("d:\\rec", camera, date, hour, bytes);
    _NVR_HOST_INFO host;
    // Zeroing first matters for the strncpy calls below: they copy at most one byte less than the
    // array, so the last byte stays the terminating zero.
    std::memset(&host, 0, sizeof host);
    host.hostType = 1;
    std::strncpy(host.hostName, "host1", sizeof host.hostName - 1);
    std::strncpy(host.serverName, "RecordingSvr", sizeof host.serverName - 1);
    _NVR_EVENT_INFO file;
    std::memset(&file, 0, sizeof file);
    file.channel = static_cast<uint8_t>(camera);
    // The date is cut up by division: 20230602 gives 20230602 / 10000 = 2023, then 202306 % 100 =
    // 6, then 20230602 % 100 = 2. The values go in by position, and the 0 between month and day
    // fills the field that lies between them.
    file.startTime = KezSystemTime{static_cast<uint16_t>(date / 10000),
                                   static_cast<uint16_t>(date / 100 % 100), 0,
                                   static_cast<uint16_t>(date % 100),
                                   static_cast<uint16_t>(hour), 0, 0, 0};
    file.endTime = file.startTime;
    // Registered recordings last five minutes, from the full hour to five past, so two files of
    // one day at different hours never overlap.
    file.endTime.minute = 5;
    file.one = 1;
    file.fileLength = bytes;
    file.drive = 'd';
    // Borrowed from the local string, which therefore has to stay alive and unchanged until
    // KeziSCSIAddFile has returned.
    file.path = windows.c_str();
    // The part after the last backslash, without the folders; the database record takes the full
    // path and the bare name separately.
    const std::string name = windows.substr(windows.rfind('\\') + 1);
    std::strncpy(file.fileName, name.c_str(), sizeof file.fileName - 1);
    KeziSCSIAddFile(0, host, file);
    return path;
  }

  // Writes below exe_, the folder KEZ_EXE_FOLDER names. An earlier file of that name is replaced
  // as a whole, so a loop can call this once per case without old keys surviving.
  void Ini(const std::string& name, const std::string& text) {
    std::ofstream(exe_ + "/" + name) << text;
  }

  // Every file and folder below the temporary folder, with the size and
  // contents of the small ones.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      const std::string path = entry.path().string();
      // Lock files are not part of what a plan must leave alone, so their folder is kept out of
      // the comparison.
      if (path.find("/locks") != std::string::npos) continue;
      std::string facts = entry.is_directory() ? "dir" : std::to_string(entry.file_size());
      // Small files such as settings are compared by content as well. Recordings of megabytes are
      // compared by size alone, which spares reading long runs of zeros.
      if (entry.is_regular_file() && entry.file_size() < 4096) {
        facts += ":" + test::ReadWholeFile(path);
      }
      tree[path] = facts;
    }
    return tree;
  }

  // The order of these members matters. The temporary folder comes first because the others create
  // folders in it or point into it, and since members are destroyed in reverse, it is removed
  // last, after the settings and drives that refer to it are gone.
  test::TempDir temp_;
  const std::string exe_ = Made(temp_.Sub("exe"));
  // Set in the process environment, so a kezctl started as a child by the later tests reads the
  // same folder as the code called directly.
  test::ScopedSetting exeFolder_{"KEZ_EXE_FOLDER", exe_};
  test::ScopedSetting lockDir_{"KEZ_LOCK_DIR", Made(temp_.Sub("locks"))};
  // Drive d is a 100 MB volume, which makes free space a plain subtraction: 40 MB recorded leaves
  // 60 MB. Drive e has no capacity given.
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

  struct Case {
    // With 60 MB free and 8 MB a day, a threshold of 20 MB is reached in (60 - 20) / 8 = 5 days.
    // The 40 MB already there are another 40 / 8 = 5 days, so recordings are kept for 10. At 59 MB
    // the first part is 1 / 8 = 0.125. A threshold at or above the free space gives zero days,
    // never a negative number, even when it exceeds the whole volume.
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
    // Comes from the pinned clock; with the real one the seven-day window below would hold none of
    // the recordings.
    EXPECT_EQ(report.today, 20230605);
    EXPECT_EQ(report.recycleSizeMB, 7);

    // Looked up by letter, because the report also covers drives other than the one under test.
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
    // The window ends today and goes back seven days by default. It starts at 20230530, two days
    // before the first recording, so indexes 0 and 1 are empty and the recorded days begin at
    // index 2.
    ASSERT_EQ(g.days.size(), 7u);
    EXPECT_EQ(g.days.front().date, 20230530);
    EXPECT_EQ(g.days.front().source, "none");
    EXPECT_EQ(g.days.back().date, 20230605);
    for (size_t i = 2; i < 7; ++i) {
      EXPECT_EQ(g.days[i].bytes, static_cast<int64_t>(8 * kMB)) << g.days[i].date;
      EXPECT_EQ(g.days[i].source, "tree");
    }
    ASSERT_TRUE(g.dailyBytes.has_value());
    // The average leaves out the empty days before recording began. The complete days 1 to 4 June
    // hold 32 MB, and 32 / 4 = 8; counting 30 and 31 May as well would give 32 / 6, about 5.3 MB,
    // and a far too distant threshold.
    EXPECT_DOUBLE_EQ(*g.dailyBytes, 8.0 * kMB);
    ASSERT_TRUE(g.daysToThreshold.has_value());
    EXPECT_NEAR(*g.daysToThreshold, c.daysToThreshold, 1e-9);
    EXPECT_NEAR(*g.daysKept, c.daysKept, 1e-9);
  }
}

TEST_F(KezctlTest, StatusGroupsComeFromTheConfigurationAndTheOptions) {
  // The group taken from the settings comes first in the report and its path is lower-cased, so
  // E:\Rec is expected back as e:\rec.
  Ini("RSConfig.ini",
      "[RS Storage Group Num]\nGroup Num=1\n[Storage Group0]\nPath Num=1\n"
      "[Group0 Path0]\nPath=E:\\Rec\n");
  Recording("d:\\rec", 1, 20230605, 9, kMB);
  Options options;
  options.command = "status";
  // Each inner list is one storage group. The second is dropped because drive e already belongs to
  // the configured group, although the folder differs: three candidates, two groups.
  options.storage = {{"d:\\rec"}, {"e:\\other"}};  // e is taken already
  const StatusReport report = CollectStatus(options);
  ASSERT_EQ(report.groups.size(), 2u);
  EXPECT_EQ(report.groups[0].paths, std::vector<std::string>{"e:\\rec"});
  EXPECT_EQ(report.groups[1].paths, std::vector<std::string>{"d:\\rec"});
  // Only today is recorded: no complete day, no estimate.
  EXPECT_FALSE(report.groups[1].dailyBytes.has_value());
  // Without a daily rate there is nothing to divide the free space by, so both figures stay empty
  // instead of turning into zero or infinity.
  EXPECT_FALSE(report.groups[1].daysKept.has_value());
}

TEST_F(KezctlTest, StatusTellsFilesInUseFromFilesLeftOpen) {
  const std::string writing = Recording("d:\\rec", 1, 20230605, 9, kMB);
  const std::string crashed = Recording("d:\\rec", 2, 20230605, 9, kMB);
  const std::string closed = Recording("d:\\rec", 3, 20230605, 9, kMB);
  // The slot numbers are deliberately uneven: camera2 has file0 and file3 with nothing between.
  // The entry with status 0 is a file that was closed properly and must not be reported, although
  // it exists.
  Ini(kJournalFileName,
      "[camera1]\nfile0_Path=" + writing + "\nfile0_open_status=1\n"
      "file1_Path=" + crashed + "\nfile1_open_status=1\n"
      "[camera2]\nfile0_Path=d:\\rec\\gone.avi\nfile0_open_status=1\n"
      "file3_Path=" + closed + "\nfile3_open_status=0\n");
  // The file is opened through the platform and held, which is what makes it count as in use. The
  // other recordings were created and closed again at once.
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
  // Three of the four journal entries are open, and they are expected in journal order with the
  // path exactly as the journal spells it, Linux or Windows form.
  ASSERT_EQ(report.openFiles.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(report.openFiles[i].path, expected[i].path);
    EXPECT_EQ(report.openFiles[i].exists, expected[i].exists);
    EXPECT_EQ(report.openFiles[i].inUse, expected[i].inUse);
  }
  writer.reset();
  // The journal still says open, yet the file no longer counts as in use once the handle is gone:
  // the state is read from the file itself at each call, not from the journal.
  EXPECT_FALSE(CollectStatus(options).openFiles[0].inUse);
}

// ---- recycle --plan

TEST_F(KezctlTest, ThePlanIsWhatARealPassThenDeletes) {
  // Each case starts with 30 MB recorded, so 70 MB are free. Recycling starts at or below the
  // threshold and goes on until free space passes threshold plus recycle size. Threshold 75 and
  // size 6 mean a target of 81 MB, some 11 MB to free. Threshold 95 and size 20 would need 115 MB,
  // which a 100 MB volume cannot reach, so that pass does not stop early and is sure to meet the
  // file in use.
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
    // The real pass at the end of the previous case has deleted part of the tree, so it is built
    // again from nothing; the backup program's file goes too, since its presence selects how
    // recycling works.
    fs::remove_all(drives_.folder('d') + "/rec");
    fs::remove(exe_ + "/ZQBackupSvr.exe");
    // 30 MB over six days, 5 MB a day on two cameras; one empty date folder.
    std::vector<std::string> files;
    for (int date : {20230531, 20230601, 20230602, 20230603, 20230604, 20230605}) {
      files.push_back(Recording("d:\\rec", 1, date, 9, 2 * kMB));
      files.push_back(Recording("d:\\rec", 2, date, 10, 3 * kMB));
    }
    // Older than the recorded days and without files, this folder checks that plan and pass agree
    // about folders that free no space.
    Made(Disk("d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\cam01\\20230530"));
    // With this file beside the program, recycling walks the date folders; without it, the
    // database is asked, and here there is none.
    if (c.localBackup) std::ofstream(exe_ + "/ZQBackupSvr.exe").close();
    Ini("KezNetWriter.ini",
        "[setting]\nRecycle_size=" + std::to_string(c.recycleSizeMB) + "\n");
    // Declared outside the if so that the handle stays open through both the plan and the real
    // pass. files[0] belongs to the oldest day, which recycling reaches first.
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
    const auto before = Snapshot();
    const RecyclePlan plan = PlanRecycle(options);
    // The real pass below must start from the very tree the plan looked at, otherwise comparing
    // the two would prove nothing.
    EXPECT_EQ(Snapshot(), before) << "the plan changed the tree";
    std::vector<std::string> planned;
    for (const PlanStep& step : plan.steps) planned.push_back(step.path);

    // The real pass, on the same tree, with the same settings.
    RemovalLog log(&pinned_);
    // From here on removals are real and recorded. The manager lives in its own block so that it
    // is destroyed while the log is still the platform.
    SetPlatform(&log);
    {
      CNVRRecycleMgr mgr;
      mgr.SetThresholdMB(static_cast<int32_t>(c.thresholdMB));
      mgr.AddStorageGroup({"d:\\rec"});
      for (uint32_t days : c.keepDays) {
        KDInfo record{};
        record.bEnable = 1;
        // The identifier is made from the number of days, so entries with different ages stay
        // apart.
        std::snprintf(record.czGUID, sizeof record.czGUID, "k%u", days);
        record.channel = -1;
        record.dwDays = days;
        mgr.SetKeepDays(record);
      }
      // Timeline clean-up goes before the recycle pass because the plan lists its steps in that
      // order and the comparison below is sensitive to order.
      mgr.CleanTimelineFiles(mgr.ReadLocalLogKeepDays());
      mgr.RecyclePass(true);
    }
    SetPlatform(&pinned_);
    // Compares whole lists, so a path that is missing, extra or merely in another place fails the
    // case.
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
      // Starting from 70 MB, deleting the 2 MB and the 3 MB file of one day brings the running
      // figure to 75 MB. It is capped at the size of the volume.
      EXPECT_EQ(step.freeAfterBytes, std::min<uint64_t>(100 * kMB, 70 * kMB + freed))
          << step.path;
      // Only one storage group is given, so its index is 0 for keep-days and recycling steps
      // alike.
      EXPECT_EQ(step.group, 0);
    }
  }
}

TEST_F(KezctlTest, DatabaseDaysAndTheDatabasePlan) {
  // Three days of one camera, 10 MB a day, in the database; one more day
  // on disk only.  A database of one file for everything, or one per day.
  for (const bool perDay : {true, false}) {
  SCOPED_TRACE(perDay ? "a file per day" : "one file");
  fs::remove_all(drives_.folder('d') + "/rec");
  for (const auto& entry : fs::directory_iterator(exe_)) {
    // Database files of the previous round would still hold its rows, and the second layout would
    // then be tested against leftovers of the first.
    if (entry.path().extension() == ".db3") fs::remove(entry.path());
  }
  // The product version decides the layout: kPerDayVersion gives one database file for each day, 0
  // a single file for all days.
  Ini("VersionInfo.ini", "[product_info]\nversion_number=" +
                             std::to_string(perDay ? recdb::kPerDayVersion : 0) + "\n");
  std::vector<std::string> files;
  for (int date : {20230602, 20230603, 20230604}) {
    files.push_back(Registered(1, date, 9, 6 * kMB));
    files.push_back(Registered(1, date, 11, 4 * kMB));
  }
  // Not registered, so only a walk over the folders can find it. It is also older than the
  // registered days, which shows whether deletion follows the database or the disk.
  Recording("d:\\rec", 2, 20230601, 9, 7 * kMB);
  Ini("KezNetWriter.ini", "[setting]\nRecycle_size=3\n");

  Options options;
  options.storage = {{"d:\\rec"}};
  // Three days of 10 MB and this extra 7 MB leave 100 - 37 = 63 MB. That is below 70, so recycling
  // is due.
  options.thresholdMB = 70;  // 63 MB free
  const StatusReport report = CollectStatus(options);
  ASSERT_EQ(report.groups.size(), 1u);
  const std::vector<DayBytes>& days = report.groups[0].days;
  // The one file answers for every day, also with nothing.
  const char* none = perDay ? "none" : "database";
  ASSERT_EQ(days.size(), 7u);
  // A 6 MB file counts as 6 * 1024 + 1 kilobytes and a 4 MB one as 4 * 1024 + 1, so a day comes to
  // 10242 KB, or 10487808 bytes. That is 2048 bytes more than the files really hold, one kilobyte
  // for each file.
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
    // The backup program's file is absent in this test, so the manager chooses files by their
    // database rows. The settings repeat those given to PlanRecycle, as the two lists are compared
    // below.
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
  // The two files of the first day bring free space to 63 + 6 + 4 = 73 MB, hence at least two
  // steps. Within the day the 9 o'clock file goes before the 11 o'clock one, the order in which
  // they were registered.
  EXPECT_EQ(planned[0], files[0]);
  EXPECT_EQ(planned[1], files[1]);
  }
}

TEST_F(KezctlTest, ThePlanListsOldTimelineFilesFirst) {
  // Files made now are years old by 2099.
  pinned_.year = 2099;
  // Written in lower case here and as RSConfig.ini in other tests; the settings are expected to be
  // found under both spellings.
  Ini("rsconfig.ini", "[Configure]\nLocalLogKeepDays=30\n");
  const std::string old = exe_ + "/timeline/host1/cam1/20230601.tl";
  Made(fs::path(old).parent_path());
  std::ofstream(old).close();
  // Just as old as the timeline file beside it, but without the .tl ending, so neither plan nor
  // pass may touch it.
  std::ofstream(exe_ + "/timeline/host1/cam1/notes.txt").close();
  Options options;
  // No storage is given and the threshold is zero, which leaves the timeline clean-up as the one
  // phase with work to do.
  options.thresholdMB = 0;
  const RecyclePlan plan = PlanRecycle(options);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].phase, "timeline");
  EXPECT_EQ(plan.steps[0].path, old);
  // Timeline files lie in the exe folder and belong to no storage group, which the plan marks with
  // -1.
  EXPECT_EQ(plan.steps[0].group, -1);
  EXPECT_TRUE(fs::exists(old));

  RemovalLog log(&pinned_);
  SetPlatform(&log);
  {
    CNVRRecycleMgr mgr;
    // Only the clean-up is run, not a recycle pass, to show that this step alone accounts for the
    // planned removal.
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
  // On 5 June a file of 30 May is six days old and goes; one of 31 May is exactly five days old
  // and is kept by this rule. That frees 5 MB, so 65 becomes 70, equal to the threshold, and
  // recycling still starts. It must pass 70 + 1 MB, and the 5 MB of 31 May bring it to 75, so it
  // ends after one day.
  options.keepDays = {5};
  const RecyclePlan plan = PlanRecycle(options);
  std::vector<std::string> phases;
  for (const PlanStep& step : plan.steps) {
    // Each step is folded into one string of phase, kind and bare name, so a mismatch prints as
    // readable text. A date folder is expected right after its last file, since it can only be
    // removed once empty.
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
  // The state printed is the one before the plan frees anything: 65 MB free against a threshold of
  // 70.
  EXPECT_NE(text.str().find("group 0: d:\\rec  (at threshold)"), std::string::npos)
      << text.str();
}

// ---- timeline

void WriteTimeline(const std::string& path, const std::map<int, int32_t>& marks) {
  // One 32-bit mark for each second of the day, with zero meaning not recorded. Seconds missing
  // from the map thus become unrecorded time, and an empty map gives a full-size file without
  // marks.
  std::vector<unsigned char> bytes(static_cast<size_t>(kTimelineFileBytes), 0);
  for (const auto& [second, mark] : marks) {
    for (int b = 0; b < 4; ++b) {
      // The bytes are written lowest first whatever the machine's own order. The cast to unsigned
      // makes the shift well defined for negative marks too. Second 7200 starts at byte 28800.
      bytes[second * 4 + b] = static_cast<unsigned char>(uint32_t(mark) >> (8 * b));
    }
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A video file as far as the timeline reads it: some bytes and, when the
// times are given ("YYYYMMDDhhmmss"), the "TIME" chunk that ends a closed
// file.
void WriteVideo(const std::string& path, const char* first = nullptr,
                const char* last = nullptr) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream file(path, std::ios::binary);
  file << std::string(600, 'v');
  // Without times the file ends here and has no "TIME" chunk, like one that was never closed
  // properly; its start then has to come from its name. When the first time is given, the last
  // must be given as well, because both are formatted below.
  if (first == nullptr) return;
  TimeRecord record{};
  // Three zeros are added to the fourteen digits given, so each time text is seventeen digits
  // long.
  std::snprintf(record.startText, sizeof record.startText, "%s000", first);
  std::snprintf(record.endText, sizeof record.endText, "%s000", last);
  // The chunk is laid out as tag, four-byte length and then the record itself. The length counts
  // only the record, not the eight bytes in front of it.
  const uint32_t size = sizeof record;
  file.write(kTimeChunkTag, 4);
  file.write(reinterpret_cast<const char*>(&size), 4);
  file.write(reinterpret_cast<const char*>(&record), sizeof record);
}

class TimelineTest : public KezctlTest {
 protected:
  TimelineTest() {
    // cam1: each kind of time, on disk by a "TIME" chunk, by the name of a
    // file without one, and by a clip of the day before.
    std::map<int, int32_t> cam1;
    // Marks 9, 5 and 1 count as recorded, while 2 is set apart as another mark. The different
    // values within recorded time show that the mark does not decide between on disk and gone; the
    // files below do.
    for (int s = 0; s < 3600; ++s) cam1[s] = 9;       // 00:00-01:00 DVR
    for (int s = 7200; s < 10800; ++s) cam1[s] = 5;   // 02:00-03:00, gone
    // Twenty seconds of one mark and forty of another fill this minute. Both are backed by the
    // 04:00 file, so together they are one minute on disk.
    for (int s = 14400; s < 14420; ++s) cam1[s] = 9;  // minute 240: 20 s
    for (int s = 14420; s < 14460; ++s) cam1[s] = 5;  //   and 40 s
    cam1[18000] = 1;                                  // 05:00, gone
    for (int s = 21600; s < 22200; ++s) cam1[s] = 2;  // 06:00-06:10
    WriteTimeline(exe_ + "/timeline/host1/cam1/20230605.tl", cam1);
    // The file exists but holds no mark, so camera 3 must still appear, with nothing recorded.
    // Camera 2 has a file for the previous day only and must not appear.
    WriteTimeline(exe_ + "/timeline/host1/cam3/20230605.tl", {});
    WriteTimeline(exe_ + "/timeline/host1/cam2/20230604.tl", {{5, 9}});
    const std::string folder =
        Disk("d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\cam01\\");
    // Runs over midnight and lies in the folder of the day before. It covers seconds 0 to 9 of the
    // day, so the search must also look into the previous date folder or these ten seconds would
    // show as gone.
    WriteVideo(folder + "20230604/event20230604235950001.avi", "20230604235950",
               "20230605000009");
    // The host's clock ran 30 minutes behind the camera's, by which the
    // marks go; the file of 00:45-01:00 was recycled.
    WriteVideo(folder + "20230605/event20230605003000001.avi", "20230605000010",
               "20230605004459");
    // Has no "TIME" chunk, so its name alone places it at 04:00, where it covers the minute marked
    // above.
    WriteVideo(folder + "20230605/event20230605040000001.avi");
    // The 02:00 and 05:00 files were recycled; the 06:00 marks are no
    // library's.  An audio file and another camera's video change nothing.
    WriteVideo(
        Disk("d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\aud01\\"
             "20230605\\event20230605020000001.wav"));
    WriteVideo(Disk("d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\cam02\\"
                    "20230605\\event20230605020000002.avi"),
               "20230605020000", "20230605025959");
  }
  TimelineDay Load(bool withStorage = true) {
    // No host is given, so the loader has to settle on one by itself; the summary test expects
    // host1, the only one there is.
    Options options;
    options.command = "timeline";
    options.day = 20230605;
    if (withStorage) options.storage = {{"d:\\rec"}};
    TimelineDay day;
    std::string error;
    EXPECT_TRUE(LoadTimeline(options, &day, &error)) << error;
    return day;
  }
};

TEST_F(TimelineTest, SummaryTellsTheFourKindsOfTime) {
  const TimelineDay day = Load();
  EXPECT_EQ(day.host, "host1");
  EXPECT_TRUE(day.filesLookedFor);
  ASSERT_EQ(day.cameras.size(), 2u);  // cam2 has no file of that day
  const CameraTimeline& cam1 = day.cameras[0];
  EXPECT_EQ(cam1.camera, 1);
  // The clip from the previous evening, the file with the chunk and the one known by its name. The
  // audio file and camera 2's video are not counted.
  EXPECT_EQ(cam1.recordingFiles, 3);
  // Comes to 7861 seconds and includes the 600 seconds of other marks. On disk 2760, gone 4501 and
  // other 600 add up to the same figure, and the unrecorded time is what remains of 86400.
  EXPECT_EQ(cam1.recordedSeconds, 3600 + 3600 + 60 + 1 + 600);
  // The chunk ends at 00:44:59 and that second is included, so the first 2700 seconds are covered.
  // Without the chunk, the name would have placed the file at 00:30.
  EXPECT_EQ(cam1.seconds[int(TimeKind::kOnDisk)], 2700 + 60);
  EXPECT_EQ(cam1.seconds[int(TimeKind::kGone)], 900 + 3600 + 1);
  EXPECT_EQ(cam1.seconds[int(TimeKind::kOtherMark)], 600);
  EXPECT_EQ(cam1.seconds[int(TimeKind::kNotRecorded)], 86400 - 7861);
  std::vector<std::string> stretches;
  // Stretches run from start up to but not including end: the single second at 18000 is
  // 18000-18001. Time on disk is not listed, nor is the rest of the day after the last mark, so
  // nothing follows 22200.
  for (const Stretch& s : cam1.stretches) {
    stretches.push_back(std::string(TimeKindName(s.kind)) + " " +
                        std::to_string(s.start) + "-" + std::to_string(s.end));
  }
  EXPECT_EQ(stretches,
            (std::vector<std::string>{
                "gone 2700-3600", "not recorded 3600-7200", "gone 7200-10800",
                "not recorded 10800-14400", "not recorded 14460-18000",
                "gone 18000-18001", "not recorded 18001-21600",
                "other mark 21600-22200"}));
  EXPECT_EQ(day.cameras[1].camera, 3);
  EXPECT_EQ(day.cameras[1].recordedSeconds, 0);
  // A camera without marks has no stretches at all; the whole day is not reported as one gap.
  EXPECT_TRUE(day.cameras[1].stretches.empty());

  std::ostringstream text;
  PrintTimeline(day, text);
  // Durations print as hours, minutes and seconds: 7861 s is 02:11:01 and 4501 s is 01:15:01.
  // Unrecorded time between marks is called a gap in this list, though the stretch kind is "not
  // recorded".
  for (const char* line : {"  cam1  recorded 02:11:01: on disk 00:46:00, gone "
                           "01:15:01, other mark "
                           "00:10:00; not recorded 21:48:59  (3 files)\n",
                           "    gone 00:45:00 - 01:00:00  (900 s)\n",
                           "    gap 01:00:00 - 02:00:00  (3600 s)\n",
                           "    gone 02:00:00 - 03:00:00  (3600 s)\n",
                           "    gone 05:00:00 - 05:00:01  (1 s)\n",
                           "    other mark 06:00:00 - 06:10:00  (600 s)\n"}) {
    EXPECT_NE(text.str().find(line), std::string::npos) << line << text.str();
  }
}

TEST_F(TimelineTest, WithoutStoragePathsFilesAreNotJudged) {
  const TimelineDay day = Load(false);
  EXPECT_FALSE(day.filesLookedFor);
  EXPECT_EQ(day.cameras[0].seconds[int(TimeKind::kGone)], 0);
  // With no storage to search, recorded marks are all booked under this kind, even those whose
  // files are gone. The printed note below keeps a reader from taking that for a finding. The 600
  // seconds of other marks stay separate.
  EXPECT_EQ(day.cameras[0].seconds[int(TimeKind::kOnDisk)],
            3600 + 3600 + 60 + 1);
  std::ostringstream text;
  PrintTimeline(day, text);
  EXPECT_NE(text.str().find("recording files were not looked for"),
            std::string::npos);
}

TEST_F(TimelineTest, TimelineErrors) {
  // The first host exists but has no file for that day, the second has no folder at all, and both
  // give the same kind of message. The third is refused as a name, since ".." would lead out of
  // the timeline folder.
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

#ifdef KEZ_CTL_HAVE_PICTURES
// Pixels darker than mid-grey in the rectangle: text drawn there.
int InkIn(const Picture& picture, int left, int top, int right, int bottom) {
  // The right and bottom edges are not included, so neighbouring areas can share a border without
  // counting a pixel twice. A pixel counts only if red, green and blue are all below 128; a strong
  // colour with one bright channel is not ink.
  int ink = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const Rgb p = picture.At(x, y);
      if (p[0] < 128 && p[1] < 128 && p[2] < 128) ++ink;
    }
  }
  return ink;
}

TEST_F(TimelineTest, PictureShowsTheFourKindsTitleNamesHoursAndLegend) {
  const TimelineDay day = Load();
  const Picture picture = RenderTimeline(day);
  using L = PictureLayout;
  ASSERT_EQ(picture.width, L::Width());
  // Two rows, for cameras 1 and 3. The sizes are asserted because the pixel reads below rely on
  // these positions being inside the picture.
  ASSERT_EQ(picture.height, L::Height(2));
  const int y = L::RowTop(0) + L::kRowHeight / 2;
  const Rgb onDisk = KindColour(TimeKind::kOnDisk);
  const Rgb gone = KindColour(TimeKind::kGone);
  const Rgb other = KindColour(TimeKind::kOtherMark);
  const Rgb never = KindColour(TimeKind::kNotRecorded);
  EXPECT_NE(onDisk, gone);
  EXPECT_NE(gone, other);
  EXPECT_NE(other, never);
  // Each minute is one pixel column, so minute 150 is column kLeft + 150. Minutes 61 and 361 are
  // used rather than 60 and 360 because hour lines are drawn at the full hours over unrecorded
  // time. Minute 300 holds a single gone second and 59 unrecorded ones, and still takes the colour
  // of gone.
  struct Case {
    int minute;
    Rgb colour;
  } cases[] = {
      {0, onDisk},
      {30, onDisk},
      {44, onDisk},
      {45, gone},  // the end of the "TIME" chunk
      {59, gone},
      {61, never},
      {90, never},
      {150, gone},
      {240, onDisk},
      {241, never},
      {300, gone},  // one second is
                    // enough
      {361, other},
      {1439, never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minute);
    EXPECT_EQ(picture.At(L::kLeft + c.minute, y), c.colour);
  }
  // The hour lines run through time not recorded; camera 3 recorded nothing.
  EXPECT_EQ(picture.At(L::kLeft + 60 * 12, y), kGrid);
  // Minute 30 is on disk for camera 1 in the row above, so this also shows that the rows do not
  // run into each other.
  EXPECT_EQ(picture.At(L::kLeft + 30, L::RowTop(1) + 3), never);
  // Glyphs: the title, the hour labels, the camera names, the legend.
  EXPECT_GT(InkIn(picture, 0, 0, picture.width, L::kTitleHeight), 100);
  // The area stops a few pixels above the chart, so that only the hour labels count. The ink
  // limits are loose lower bounds, since the exact number of dark pixels depends on the font.
  EXPECT_GT(
      InkIn(picture, L::kLeft, L::kTitleHeight, L::kLeft + 1440, L::kTop - 4),
      100);
  for (int row = 0; row < 2; ++row) {
    EXPECT_GT(InkIn(picture, 0, L::RowTop(row), L::kLeft,
                    L::RowTop(row) + L::kRowHeight),
              30)
        << row;
  }
  EXPECT_GT(
      InkIn(picture, L::kLeft, L::LegendTop(2), picture.width, picture.height),
      200);
  // The first swatch of the legend.
  EXPECT_EQ(picture.At(L::kLeft + 7, L::LegendTop(2) + 16), onDisk);
}

TEST_F(TimelineTest, PngFileHoldsThePicture) {
  const TimelineDay day = Load();
  const std::string file = temp_.Sub("day.png");
  std::ostringstream out, err;
  // Goes through the whole command, unlike the tests above: options are parsed, the summary is
  // printed and the picture is written besides.
  ASSERT_EQ(ctl::Run({"timeline", "--day", "20230605", "--storage", "d:\\rec",
                      "--out", file},
                     out, err),
            0)
      << err.str();
  EXPECT_NE(out.str().find("gone 02:00:00 - 03:00:00"), std::string::npos);
  // The file is read back with the same library that draws it, then compared with a picture
  // rendered afresh in memory from the same day.
  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
  const Picture picture = RenderTimeline(day);
  ASSERT_EQ(cairo_image_surface_get_width(image), picture.width);
  ASSERT_EQ(cairo_image_surface_get_height(image), picture.height);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  // Counted instead of checked one by one, so a wrong picture gives one failure with a number
  // rather than one for each pixel.
  int differing = 0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      uint32_t word;
      // Cairo keeps a pixel as a 32-bit word in the machine's own byte order, with red in bits 16
      // to 23, green in 8 to 15 and blue in 0 to 7. Copying the word out keeps this right on
      // either byte order. Rows are stride bytes apart, which may be more than width times four.
      std::memcpy(&word, data + y * stride + x * 4, 4);
      const Rgb read = {uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
      if (read != picture.At(x, y)) ++differing;
    }
  }
  cairo_surface_destroy(image);
  EXPECT_EQ(differing, 0);

  std::ostringstream out2, err2;
  // A well-formed command that fails in its work exits with 1; status 2 is kept for bad arguments,
  // as the next test shows.
  EXPECT_EQ(ctl::Run({"timeline", "--day", "20230605", "--out",
                      temp_.Sub("no/such/folder.png")},
                     out2, err2),
            1);
  EXPECT_NE(err2.str().find("cannot write"), std::string::npos) << err2.str();
}
#endif

// ---- the command line

TEST(KezctlOptionsTest, BadArgumentsAreRefused) {
  // These need no recording tree, because the arguments are refused before a command starts. The
  // two bad dates fail for different reasons: 20230231 has eight digits but names no real day,
  // 2023065 has only seven.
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
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"-x", "status"}, "unknown option \"-x\""},
      {{"help", "purge"}, "no help for \"purge\""},
      {{"help", "status", "recycle"}, "help takes one command"},
      {{"--version", "status"}, "--version takes nothing after it"},
      {{"status", "--json", "--prometheus"}, "--json and --prometheus cannot"},
      {{"timeline", "--day", "20230605", "--prometheus"},
       "unknown option \"--prometheus\" for timeline"},
      {{"timeline", "--day", "20230605", "--json"},
       "unknown option \"--json\" for timeline"},
      {{"repair", "--force"}, "unknown option \"--force\" for repair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out, err;
    EXPECT_EQ(ctl::Run(c.args, out, err), 2);
    EXPECT_NE(err.str().find("kezctl: " + std::string(c.message)),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
    // The hint names the command's help where there is a command.
    const bool command =
        !c.args.empty() && (c.args[0] == "status" || c.args[0] == "recycle" ||
                            c.args[0] == "timeline" || c.args[0] == "repair");
    // For "help purge" the first word is help, which is not among the four commands, so the
    // general hint is expected there; "status --jsn" would point to 'kezctl help status'.
    EXPECT_NE(err.str().find(command ? "Try 'kezctl help " + c.args[0] + "'"
                                     : std::string("Try 'kezctl --help'")),
              std::string::npos)
        << err.str();
    // Messages about bad arguments go to standard error alone, so a program reading standard
    // output never receives half a report.
    EXPECT_TRUE(out.str().empty());
  }
}

TEST(KezctlOptionsTest, HelpAndVersionGoToStandardOutput) {
  // The version row joins string literals at compile time, so KEZ_TEST_VERSION has to be defined
  // as a quoted string.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> output;  // each somewhere in stdout
  } cases[] = {
      {{"--help"},
       {"usage: kezctl COMMAND", "kezctl status [--json | --prometheus]",
        "kezctl repair [--dry-run]", "Exit status: 0 done"}},
      {{"-h"}, {"usage: kezctl COMMAND"}},
      {{"help"}, {"usage: kezctl COMMAND"}},
      {{"help", "status"},
       {"usage: kezctl status", "--prometheus", "--days N"}},
      {{"help", "recycle"}, {"usage: kezctl recycle --plan", "--keep-days N"}},
      {{"help", "timeline"},
       {"usage: kezctl timeline --day", "file is gone", "--out FILE.png"}},
      {{"help", "repair"}, {"usage: kezctl repair", "--dry-run"}},
      // A command's --help wins over anything else given with it.
      {{"status", "--help"}, {"usage: kezctl status"}},
      {{"recycle", "--bogus", "-h"}, {"usage: kezctl recycle"}},
      {{"timeline", "--help"}, {"usage: kezctl timeline"}},
      {{"--version"}, {"kezctl " KEZ_TEST_VERSION " (KezLocalWriter)\n"}},
  };
  for (const Case& c : cases) {
    // Every row has at least one argument, which makes reading the first one here valid; the empty
    // command line is covered by the refusal test.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::ostringstream out, err;
    EXPECT_EQ(ctl::Run(c.args, out, err), 0);
    for (const std::string& text : c.output) {
      EXPECT_NE(out.str().find(text), std::string::npos) << text << "\n"
                                                         << out.str();
    }
    EXPECT_TRUE(err.str().empty()) << err.str();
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
  // A semicolon separates paths within one group, and each further --storage opens a new group.
  // Repeated --keep-days values add up in the order given instead of replacing each other, hence
  // 30 before 7.
  EXPECT_EQ(options.storage, (std::vector<std::vector<std::string>>{
                                 {"d:\\a", "e:\\b"}, {"f:\\c"}}));
  EXPECT_EQ(options.thresholdMB, 500);
  EXPECT_EQ(options.keepDays, (std::vector<uint32_t>{30, 7}));
}

TEST_F(KezctlTest, JsonOutputIsEscaped) {
  Ini("RSConfig.ini",
      "[RS Storage Group Num]\nGroup Num=1\n[Storage Group0]\nPath Num=1\n"
      "[Group0 Path0]\nPath=d:\\a\"b\n");
  std::ostringstream out, err;
  ASSERT_EQ(ctl::Run({"status", "--json"}, out, err), 0) << err.str();
  // The configured path d:\a"b has to come out with its backslash doubled and its quote escaped,
  // or the result would not be valid JSON.
  EXPECT_NE(out.str().find("\"path\":\"d:\\\\a\\\"b\""), std::string::npos) << out.str();
  // No threshold was given, so this is the default of 1024 MB.
  EXPECT_NE(out.str().find("\"threshold_mb\":1024"), std::string::npos);
}

// What a command prints, with its exit status.
std::string Output(const std::string& command, int* status) {
  // The redirection belongs to the last program of a pipeline. If the command contains one, only
  // that last part has its error output captured here, and the exit status is also that of the
  // last part.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[4096];
  size_t got;
  // Reads to the end before pclose, so the child cannot be left blocked on a full pipe while this
  // process waits for it.
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST_F(KezctlTest, PrometheusOutputParsesWithPrometheusClient) {
#ifndef KEZ_PROMETHEUS_PARSER
  // Decided when the test is compiled: without a parser the rest of the body is not built, and the
  // test reports itself as skipped rather than passed.
  GTEST_SKIP() << "python3-prometheus-client is not installed";
#else
  // The known tree of StatusFiguresOfAKnownTree at a 20 MB threshold.
  for (int date = 20230601; date <= 20230605; ++date) {
    Recording("d:\\rec", 1, date, 9, 4 * kMB);
    Recording("d:\\rec", 2, date, 10, 4 * kMB);
  }
  // A host name the exposition format must escape; a camera whose newest
  // day file holds no mark, so the day before tells.
  std::map<int, int32_t> marks = {{3600, 5}, {42900, 5}};
  WriteTimeline(exe_ + "/timeline/ho\"st/cam7/20230605.tl", marks);
  WriteTimeline(exe_ + "/timeline/host1/cam1/20230604.tl", {{86399, 9}});
  WriteTimeline(exe_ + "/timeline/host1/cam1/20230605.tl", {});
  // Adds 1 MB today, which makes 41 MB recorded and 59 free. Today is not a complete day, so the
  // daily rate stays at 8 MB.
  const std::string crashed = Recording("d:\\rec", 3, 20230605, 9, kMB);
  Ini(kJournalFileName,
      "[camera1]\nfile0_Path=" + crashed +
          "\nfile0_open_status=1\n"
          "file1_Path=d:\\rec\\gone.avi\nfile1_open_status=1\n");
  // There is no last_recycle key, which must read as "never" and not as time zero.
  Ini(kPassRecordFile,
      "[recycle_status]\nlast_pass=1685959200\nlast_keepdays=1685916000\n");

  Options options;
  options.command = "status";
  options.storage = {{"d:\\rec"}};
  options.thresholdMB = 20;
  std::ostringstream text;
  PrintPrometheus(CollectStatus(options), text);
  const std::string file = temp_.Sub("status.prom");
  std::ofstream(file) << text.str();
  int status = 0;
  const std::string parsed =
      Output(std::string(KEZ_PROMETHEUS_PARSER) + " " + file, &status);
  ASSERT_EQ(status, 0) << parsed << text.str();

  // Goes through local time like the marks themselves, so the expected values hold in whatever
  // time zone the test runs. Second 42900 splits into 42900 / 3600 = 11 hours and 715 % 60 = 55
  // minutes. The ".0" is there because the parser prints values as floating point numbers.
  auto unix = [](int day, int second) {
    KezSystemTime t{};
    t.year = 2023;
    t.month = 6;
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(second / 3600);
    t.minute = static_cast<uint16_t>(second / 60 % 60);
    t.second = static_cast<uint16_t>(second % 60);
    return std::to_string(LocalToUnix(t)) + ".0";
  };
  // The time to the threshold is (59 - 20) / 8 = 4.875 days, or 421200 seconds. The 41 MB present
  // are 5.125 days more, which makes 10 days, or 864000 seconds. Label values appear here after
  // parsing, so the quote in the host name and the backslash in the path stand without their
  // escapes.
  const std::string expected[] = {
      "families 14",
      "kez_drive_mounted{drive=\"d\",folder=\"" + drives_.folder('d') +
          "\"} 1.0",
      "kez_drive_free_bytes{drive=\"d\"} 61865984.0",
      "kez_drive_size_bytes{drive=\"d\"} 104857600.0",
      "kez_storage_group_path_free_bytes{group=\"0\",path=\"d:\\rec\"} "
      "61865984.0",
      "kez_storage_group_threshold_bytes{group=\"0\"} 20971520.0",
      "kez_storage_group_recycling{group=\"0\"} 0.0",
      "kez_storage_group_recorded_bytes{group=\"0\"} 42991616.0",
      // 59 MB free, 39 above the threshold, at 8 MB a day.
      "kez_storage_group_threshold_eta_seconds{group=\"0\"} 421200.0",
      "kez_storage_group_retention_seconds{group=\"0\"} 864000.0",
      "kez_camera_last_recorded_timestamp_seconds{camera=\"7\",host=\"ho\"st\"}"
      " " +
          unix(5, 42900),
      "kez_camera_last_recorded_timestamp_seconds{camera=\"1\",host=\"host1\"}"
      " " +
          unix(4, 86399),
      "kez_repair_journal_open_files{state=\"left_open\"} 1.0",
      "kez_repair_journal_open_files{state=\"missing\"} 1.0",
      "kez_repair_journal_open_files{state=\"in_use\"} 0.0",
      "kez_recycle_last_pass_timestamp_seconds{} 1685959200.0",
      "kez_keepdays_last_pass_timestamp_seconds{} 1685916000.0",
  };
  for (const std::string& line : expected) {
    // The line break is part of the search, so a value with further digits behind the expected
    // ones does not pass.
    EXPECT_NE(parsed.find(line + "\n"), std::string::npos) << line << "\n"
                                                           << parsed;
  }
  // No pass recycled yet: the family is there, without a sample.
  EXPECT_EQ(parsed.find("kez_recycle_last_recycle_timestamp_seconds{"),
            std::string::npos);
  EXPECT_NE(text.str().find(
                "# TYPE kez_recycle_last_recycle_timestamp_seconds gauge"),
            std::string::npos);

  // The text and JSON forms carry the same times.
  std::ostringstream plain, json;
  // One report feeds both printers, so a difference between the forms can only come from the
  // printing.
  const StatusReport report = CollectStatus(options);
  PrintStatus(report, false, plain);
  PrintStatus(report, true, json);
  EXPECT_NE(plain.str().find("  ho\"st cam7  2023-06-05 11:55:00\n"), std::string::npos)
      << plain.str();
  EXPECT_NE(plain.str().find("  last_recycle  never\n"), std::string::npos);
  EXPECT_NE(json.str().find("\"recycle_status\":{\"last_pass\":1685959200,"
                            "\"last_recycle\":null,\"last_keepdays\":1685916000}"),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find("{\"host\":\"ho\\\"st\",\"camera\":7,"), std::string::npos);

  // The program's own output, as a timer runs it, parses as well.
  const std::string program = Output(
      std::string(KEZCTL_PATH) + " status --prometheus --storage 'd:\\rec' | " +
          KEZ_PROMETHEUS_PARSER,
      &status);
  EXPECT_EQ(status, 0) << program;
  EXPECT_NE(program.find("families 14\n"), std::string::npos) << program;
#endif
}

// The program itself, run as an operator runs it (it reads the settings
// from the environment the fixture set).
TEST_F(KezctlTest, TheProgramRuns) {
  // 2 MB on the 100 MB volume leaves 98 MB, the figure the rows below look for. A threshold of 99
  // is then above the free space, and removing the one file takes it back to 100.
  Recording("d:\\rec", 1, 20230604, 9, 2 * kMB);
  std::ofstream(exe_ + "/ZQBackupSvr.exe").close();  // recycles by folders
  // The commands pass through a shell, so paths are in single quotes to keep the backslash. The
  // Prometheus row looks at raw output, where the backslash of the label is doubled; 98 MB is
  // 102760448 bytes.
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
      {"--help", 0, "usage: kezctl COMMAND"},
      {"help status", 0, "usage: kezctl status"},
      {"--version", 0, "kezctl " KEZ_TEST_VERSION " (KezLocalWriter)"},
      {"status --jsn", 2, "unknown option \"--jsn\" for status"},
      {"status --prometheus --storage 'd:\\rec'", 0,
       "kez_storage_group_path_free_bytes{group=\"0\",path=\"d:\\\\rec\"} "
       "102760448"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command = std::string(KEZCTL_PATH) + " " + c.args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    // An exit code can be read only from a process that ended by itself; one killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  // The recycle command above only planned, so the recording it listed must still be on disk.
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
  // Checked first to show that this tree and threshold do lead to deletions; otherwise the empty
  // plan further down would prove nothing.
  EXPECT_FALSE(PlanRecycle(options).steps.empty());
  // The same folder, now the empty mount folder of a disk that is away.
  test::ScopedDrives unmounted(temp_.path(),
                               "d,mount=required,capacity_mb=100;e");
  // As for a missing drive, the group counts as full, and nothing is found
  // to delete.
  EXPECT_TRUE(PlanRecycle(options).steps.empty());
  // The oldest recording would be the first to go, so it is the one to look for.
  EXPECT_TRUE(fs::exists(Disk(RecordingName("d:\\rec", 1, 20230530, 9))));
}

TEST(KezctlStatusDrives, UnmountedDriveIsShownAsNotMounted) {
  test::TempDir temp;
  // Plain folders below the temporary one are not mount points, so requiring a mount makes both
  // drives count as absent.
  test::ScopedDrives drives(temp.path(), "d,mount=required;e,mount=required");
  // An empty folder of its own, so no settings or journal from elsewhere find their way into the
  // report.
  test::ScopedSetting exe("KEZ_EXE_FOLDER", temp.path());
  Options options;
  options.command = "status";
  const StatusReport report = CollectStatus(options);
  // Drives that are not mounted are still listed, so an operator sees that a disk is away instead
  // of finding it missing from the report.
  ASSERT_EQ(report.drives.size(), 2u);
  for (const DriveStatus& d : report.drives) {
    EXPECT_TRUE(d.notMounted) << d.letter;
    EXPECT_FALSE(d.hasVolume) << d.letter;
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
