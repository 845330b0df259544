// Keep-days retention as the recycle worker applies it in its first two
// cycles: date folders of the recording tree older than the keep-days
// records, and timeline files older than "LocalLogKeepDays".  Local time is
// pinned; the virtual clock makes every pause instant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/time_util.h"
#include "recycle/nvr_recycle_mgr.h"
#include "testlib/core_exports_environment.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/system_time.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using test::CoreExportsPlatform;
using test::EventRecorder;
using test::ScopedDrives;
using test::ScopedPlatform;
using test::ScopedSetting;
using test::TempDir;
using test::WriteWholeFile;
using ::testing::ElementsAre;

KezSystemTime At(int year, int month, int day, int hour = 10, int minute = 0,
                 int second = 0) {
  return test::SystemTime(year, month, day, hour, minute, second);
}

// The time of day is dropped and no time zone enters, so subtracting two results counts calendar
// days, even across a clock change.
std::chrono::sys_days Days(const KezSystemTime& t) {
  return std::chrono::year{t.year} / std::chrono::month{t.month} /
         std::chrono::day{t.day};
}

// The date `days` days after `t`'s date, at 10:00.
KezSystemTime DaysAfter(const KezSystemTime& t, int days) {
  // Counting in whole days lets the calendar carry months, years and leap days: 2023-03-05 and -8
  // give 2023-02-25. A negative count goes back.
  const std::chrono::year_month_day date{Days(t) + std::chrono::days{days}};
  return At(static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())));
}

// The YYYYMMDD folder name of the date `age` days before `today`.
std::string DateName(const KezSystemTime& today, int age) {
  // With today 2023-06-10, age 7 gives "20230603". Age 0 is today.
  const KezSystemTime t = DaysAfter(today, -age);
  char name[16];
  std::snprintf(name, sizeof name, "%04d%02d%02d", t.year, t.month, t.day);
  return name;
}

// Zeroing the record first and copying one byte less than the field holds keeps the identifier
// null-terminated even when it is cut. An empty identifier does not add a record: it clears the
// manager's list.
KDInfo Record(const char* guid, uint32_t days) {
  KDInfo record;
  std::memset(&record, 0, sizeof record);
  record.bEnable = 1;
  std::strncpy(record.czGUID, guid, sizeof record.czGUID - 1);
  record.channel = -1;
  record.dwDays = days;
  return record;
}

// TZ for the scope (null: as it is).  Set only while no library thread runs.
class ScopedTimeZone {
 public:
  // A null zone leaves active_ false, so the destructor then touches neither the variable nor the
  // C library's zone.
  explicit ScopedTimeZone(const char* zone) {
    if (zone == nullptr) return;
    active_ = true;
    const char* previous = getenv("TZ");
    hadValue_ = previous != nullptr;
    // The value is copied before setenv, because the pointer from getenv may no longer be valid
    // once the variable changes.
    if (hadValue_) previous_ = previous;
    setenv("TZ", zone, 1);
    // The reentrant local time functions need not look at TZ themselves, so the new rules are
    // loaded here.
    tzset();
  }
  ~ScopedTimeZone() {
    if (!active_) return;
    if (hadValue_) {
      setenv("TZ", previous_.c_str(), 1);
    } else {
      // Setting an empty value instead would not restore the former state: an empty TZ is not the
      // same as none, which selects the system's zone.
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the variable a second time, possibly after a later scope has set it.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool active_ = false;
  bool hadValue_ = false;
  std::string previous_;
};

// Polls in real time, since the platform's virtual clock does not drive steady_clock. The
// condition is tested before the deadline, so one that already holds returns without sleeping, and
// one that never holds gives false after about 30 seconds rather than a hang. It runs on the
// caller's thread while the worker may be running, so it may read only state that both can share.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs a real worker thread on real files in a temporary folder, with only the platform's clock,
// local time and drive letters simulated. Tests hand the manager Windows paths such as D:\Rec and
// check the outcome through the Linux paths of the same files.
class KeepDaysTest : public ::testing::Test {
 protected:
  KeepDaysTest()
      : exe_(Made(temp_.Sub("exe"))),
        exeSetting_("KEZ_EXE_FOLDER", exe_),
        lockDir_("KEZ_LOCK_DIR", Made(temp_.Sub("locks"))),
        drives_(temp_.path(), "d"),
        platform_(temp_.Sub("libKezLocalWriter.so")),
        use_(&platform_) {
    platform_.UseVirtualClock();
    // Debug lines are still recorded: Logged() finds them although they are not passed on.
    platform_.ForwardDebugOutput(false);
  }

  // Returns the folder it was given, so that the constructor can create a folder and use its path
  // in one initializer. A folder that already exists is fine.
  static std::string Made(const std::string& folder) {
    fs::create_directories(folder);
    return folder;
  }

  // Made on first use, so that a test can put companion programs beside
  // the host executable first.
  CNVRRecycleMgr& Mgr() {
    // Later calls return the same manager, so storage groups and keep-days records carry over from
    // one run to the next within a test until mgr_ is reset.
    if (mgr_ == nullptr) mgr_ = std::make_unique<CNVRRecycleMgr>();
    return *mgr_;
  }

  // Runs the worker through its first two cycles (both keep-days cycles)
  // and stops it.  The threshold 0 keeps every group from being recycled
  // for space, so only keep-days deletes.
  void RunKeepDaysCycles() {
    CNVRRecycleMgr& mgr = Mgr();
    mgr.SetCallback(&events_);
    mgr.SetThresholdMB(0);
    // Tests run this more than once on one manager, so the two cycles are counted from the present
    // value and not from zero.
    const uint64_t before = mgr.CompletedCycles();
    ASSERT_EQ(mgr.StartRecycle(), 0);
    ASSERT_TRUE(WaitUntil([&] { return mgr.CompletedCycles() >= before + 2; }));
    // The worker has ended when this returns. Callers depend on that: they inspect and recreate
    // files, and change TZ, with no library thread running.
    mgr.StopRecycle();
  }

  std::string Drive() const { return drives_.folder('d'); }
  // The same folder as D:\Rec, which the tests give to the manager.
  std::string Rec() const { return Drive() + "/Rec"; }
  std::string Channel(const std::string& host = "host1",
                      const std::string& cam = "cam01") const {
    return Rec() + "/RecordingSvr/VIDEOSERVER/" + host + "/Events/" + cam;
  }

  // A date folder (any name) with one recording in it.
  static std::string MakeDateFolder(const std::string& parent,
                                    const std::string& name) {
    const std::string folder = Made(parent + "/" + name);
    // The name follows the recordings' pattern of date, time and channel: folder 20200101 gets
    // event20200101100000001.avi, which is 10:00:00 on channel 1. One file per folder also means
    // one deletion notice per folder.
    WriteWholeFile(folder + "/event" + name + "100000001.avi", "avi");
    return folder;
  }

  // The path is relative to the timeline folder beside the host executable, and its parent folders
  // are made as needed. An existing file is written anew.
  std::string MakeTimelineFile(const std::string& relative) {
    const std::string path = exe_ + "/timeline/" + relative;
    Made(fs::path(path).parent_path());
    WriteWholeFile(path, std::string(16, '\0'));
    return path;
  }

  // The local calendar time of a file's creation as the platform reports it.
  static KezSystemTime Created(const std::string& path) {
    // Timeline files age from their creation time, so tests read it here and move the pinned
    // "today" past it instead of backdating the file. The result depends on the TZ in force at the
    // call.
    FindData info;
    EXPECT_TRUE(GetPlatform()->GetFileInfo(path, &info).ok()) << path;
    KezSystemTime local;
    EXPECT_TRUE(UnixToLocal(FileTimeToUnix(info.creationTime), 0, &local));
    return local;
  }

  // Deletion notices in between are left out, so that the order of starts and ends can be compared
  // as one list.
  std::vector<int> KeepDaysEventCodes() {
    std::vector<int> codes;
    for (const auto& event : events_.Events()) {
      if (event.code == WRITER_EVENT_KEEPDAYS_BEGIN ||
          event.code == WRITER_EVENT_KEEPDAYS_END) {
        codes.push_back(event.code);
      }
    }
    return codes;
  }

  // Members are built in this order and destroyed in reverse. The executable, lock and drive
  // folders lie inside this one, so it has to come first and go last.
  TempDir temp_;
  std::string exe_;
  ScopedSetting exeSetting_;
  ScopedSetting lockDir_;
  ScopedDrives drives_;
  CoreExportsPlatform platform_;
  ScopedPlatform use_;
  // The worker reports into this through the manager's callback, so it has to outlive the manager.
  EventRecorder events_;
  std::unique_ptr<CNVRRecycleMgr> mgr_;  // last: gone before the platform
};

// ---- Date folders

struct AgeCase {
  const char* what;
  KezSystemTime today;
  // The limit is inclusive: a folder exactly this many days old stays and one a day older goes.
  uint32_t days;
  const char* timeZone;                               // null: the process's
  std::vector<std::pair<const char*, bool>> folders;  // name, deleted
};

// On 2023-06-10 with 7 days, 20230603 is 7 days old and stays, while 20230602 is 8 days old and
// goes. 20230611 lies in the future and stays; 20220610 has today's month and day but goes, so the
// year counts too.
TEST_F(KeepDaysTest, DateFolderOlderThanTheDaysIsDeletedWhole) {
  // Summer time runs from the last Sunday of March to the last Sunday of October, in 2023 from
  // March 26 to October 29, and each clock case spans one of these days. From midnight of October
  // 25 to 23:30 on November 1, 8 days and 30 minutes elapse, though the dates are 7 apart. From
  // midnight of March 21 to 00:30 on March 29 it is only 7 days, 23 hours and 30 minutes, though
  // the dates are 8 apart.
  const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
  const AgeCase cases[] = {
      {"same month",
       At(2023, 6, 10, 10),
       7,
       nullptr,
       {{"20230603", false},
        {"20230602", true},
        {"20230610", false},
        {"20230611", false},
        {"20220610", true}}},
      {"month boundary",
       At(2023, 3, 5),
       7,
       nullptr,
       {{"20230226", false}, {"20230225", true}}},
      {"leap February",
       At(2024, 3, 5),
       7,
       nullptr,
       {{"20240227", false}, {"20240226", true}}},
      {"year boundary",
       At(2024, 1, 3),
       7,
       nullptr,
       {{"20231227", false}, {"20231226", true}}},
      {"just after midnight",
       At(2023, 6, 10, 0, 0, 0),
       7,
       nullptr,
       {{"20230603", false}, {"20230602", true}}},
      {"just before midnight",
       At(2023, 6, 10, 23, 59, 59),
       7,
       nullptr,
       {{"20230603", false}, {"20230602", true}}},
      {"one day",
       At(2023, 6, 10),
       1,
       nullptr,
       {{"20230609", false}, {"20230608", true}}},
      // Elapsed seconds would count the hour the clocks go back and make the
      // 7-day-old folder 8 days old late in the evening.
      {"autumn clock change",
       At(2023, 11, 1, 23, 30),
       7,
       kCentralEurope,
       {{"20231025", false}, {"20231024", true}}},
      // ... and the hour they go forward, keeping an 8-day-old folder.
      {"spring clock change",
       At(2023, 3, 29, 0, 30),
       7,
       kCentralEurope,
       {{"20230322", false}, {"20230321", true}}},
  };
  Mgr().AddStorageGroup({"D:\\Rec"});
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Folders kept by the previous case would otherwise still be there for this one.
    fs::remove_all(Rec());
    for (const auto& [name, deleted] : c.folders) {
      MakeDateFolder(Channel(), name);
    }
    // Using one identifier throughout replaces the previous case's record. With a new identifier
    // per case, the 1 of "one day" would remain the smallest value and delete the 7-day-old
    // folders of the cases after it.
    Mgr().SetKeepDays(Record("rule", c.days));
    platform_.PinLocalTime(c.today);
    {
      // The zone covers exactly one run: the worker starts after TZ is set and has ended before it
      // is restored.
      ScopedTimeZone zone(c.timeZone);
      RunKeepDaysCycles();
    }
    for (const auto& [name, deleted] : c.folders) {
      EXPECT_EQ(fs::exists(Channel() + "/" + name), !deleted) << name;
    }
    EXPECT_TRUE(fs::exists(Channel()));
  }
}

TEST_F(KeepDaysTest, InvalidDateNamesAreSkippedAndNotSearched) {
  // Month 13, day 0 and day 32 do not exist. 19700101 is a real calendar date, yet it is treated
  // like the others and neither deleted nor searched.
  const char* kNotDates[] = {"19700101", "20231301", "20230600", "20230632"};
  for (const char* name : kNotDates) {
    const std::string folder = MakeDateFolder(Channel(), name);
    MakeDateFolder(folder, "20200101");  // a date, but never looked for
  }
  // Folders of other names are searched at any depth.
  const std::string old =
      MakeDateFolder(Channel() + "/extra/deeper", "20200101");
  const std::string oldToo = MakeDateFolder(Channel(), "20200102");
  // A file with a date name is no date folder.
  WriteWholeFile(Channel() + "/20200103", "x");

  Mgr().AddStorageGroup({"D:\\Rec"});
  Mgr().SetKeepDays(Record("rule", 7));
  platform_.PinLocalTime(At(2023, 6, 10));
  RunKeepDaysCycles();

  for (const char* name : kNotDates) {
    // The inner folder is old enough to go, so its survival shows both that the outer folder was
    // kept and that the search did not enter it.
    EXPECT_TRUE(fs::exists(Channel() + "/" + name + "/20200101")) << name;
  }
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(oldToo));
  EXPECT_TRUE(fs::exists(Channel() + "/20200103"));
}

// Only eight digits make a date folder: hosts, channels and other folders
// whose names have eight characters are searched like any other.
TEST_F(KeepDaysTest, HostWithAnEightCharacterNameIsSearched) {
  const KezSystemTime today = At(2023, 6, 10);
  const std::string keptDay = DateName(today, 7);
  // The names with digits are the tricky ones. A lenient number parser could read "2023061a" and
  // "2023+6+1" as June 1, 2023, which is 9 days before the pinned date, and the whole folder would
  // be deleted.
  const std::vector<std::string> parents = {
      Channel("SERVER01"),
      Channel("frontcam"),
      Channel("host1", "camera01"),
      Channel() + "/2023061a",
      Channel() + "/2023+6+1",
      Rec() + "/RecordingSvr/VIDEOSERVER/host1/Database",
      Channel(),  // the plain tree
  };
  // Each parent gets an expired folder and one at the limit. If the first goes, the parent was
  // searched; if the second stays, the parent was not itself taken for an expired date folder.
  for (const std::string& parent : parents) {
    MakeDateFolder(parent, "20200101");
    MakeDateFolder(parent, keptDay);
  }
  Mgr().AddStorageGroup({"D:\\Rec"});
  Mgr().SetKeepDays(Record("rule", 7));
  platform_.PinLocalTime(today);
  RunKeepDaysCycles();

  for (const std::string& parent : parents) {
    EXPECT_FALSE(fs::exists(parent + "/20200101")) << parent;
    EXPECT_TRUE(fs::exists(parent + "/" + keptDay)) << parent;
  }
}

TEST_F(KeepDaysTest, SmallestNonZeroDaysOfSeveralRecordsDecides) {
  const KezSystemTime today = At(2023, 6, 10);
  const struct {
    const char* what;
    std::vector<std::pair<const char*, uint32_t>> records;
    int oldestKept;  // age in days; -1: every folder stays
  } cases[] = {
      {"7 among 30 and 0", {{"a", 30}, {"b", 0}, {"c", 7}}, 7},
      {"10 before 30", {{"a", 10}, {"b", 30}}, 10},
      {"only 0", {{"a", 0}}, -1},
      // One identifier once cleaned: the second record updates the first.
      {"updated record", {{"a-1", 10}, {"a_1", 30}}, 30},
  };
  // The ages sit on both sides of each limit used above: 7 and 8, 10 and 11, 30 and 31. In the
  // "updated record" case the folders aged 11 and 30 must stay; with two separate records, 10
  // would decide and both would go.
  const int kAges[] = {0, 7, 8, 10, 11, 30, 31, 400};
  Mgr().AddStorageGroup({"D:\\Rec"});
  platform_.PinLocalTime(today);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Rec());
    for (int age : kAges) MakeDateFolder(Channel(), DateName(today, age));
    // The cases share one manager, so the previous case's records have to be cleared first.
    Mgr().SetKeepDays(Record("", 0));
    for (const auto& [guid, days] : c.records) {
      Mgr().SetKeepDays(Record(guid, days));
    }
    RunKeepDaysCycles();
    for (int age : kAges) {
      // With a limit of 7, ages 0 and 7 stay and 8 to 400 go; -1 keeps them all.
      const bool kept = c.oldestKept < 0 || age <= c.oldestKept;
      EXPECT_EQ(fs::exists(Channel() + "/" + DateName(today, age)), kept)
          << "age " << age;
    }
  }
}

TEST_F(KeepDaysTest, EmptyIdentifierClearsTheList) {
  const std::string old = MakeDateFolder(Channel(), "20200101");
  Mgr().AddStorageGroup({"D:\\Rec"});
  Mgr().SetKeepDays(Record("a", 7));
  Mgr().SetKeepDays(Record("b", 3));
  // The 7 days given along with the empty identifier do not count either, otherwise the folder
  // from 2020 would be deleted in the run below.
  Mgr().SetKeepDays(Record("", 7));
  platform_.PinLocalTime(At(2023, 6, 10));
  RunKeepDaysCycles();
  EXPECT_TRUE(fs::exists(old));

  // New records after the clearing apply again.
  Mgr().SetKeepDays(Record("c", 7));
  RunKeepDaysCycles();
  EXPECT_FALSE(fs::exists(old));
}

// Without a companion program only RecordingSvr\VIDEOSERVER below the storage path is cleaned.
// With either program beside the host executable, the search starts at the storage path itself and
// also reaches other recorder types and backup folders.
TEST_F(KeepDaysTest, RootIsTheStoragePathBesideBackupPrograms) {
  const struct {
    const char* companion;  // null: none beside the host executable
    bool wholeStoragePath;
  } cases[] = {
      {nullptr, false},
      {"KezDCForm.exe", true},
      {"ZQBackupSvr.exe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.companion ? c.companion : "no companion");
    // The next Mgr() call then builds a new manager, after this case's companion file has been put
    // in place.
    mgr_.reset();
    // Removing a file that is not there is no error, so the first pass needs no special treatment.
    fs::remove(exe_ + "/KezDCForm.exe");
    fs::remove(exe_ + "/ZQBackupSvr.exe");
    if (c.companion) WriteWholeFile(exe_ + "/" + c.companion, "exe");
    fs::remove_all(Rec());
    const std::string recording = MakeDateFolder(Channel(), "20200101");
    const std::string otherType = MakeDateFolder(
        Rec() + "/RecordingSvr/DVR/host2/Events/cam01", "20200101");
    const std::string backup =
        MakeDateFolder(Rec() + "/BACKUP01x/cam03", "20200101");

    Mgr().AddStorageGroup({"D:\\Rec"});
    Mgr().SetKeepDays(Record("rule", 7));
    platform_.PinLocalTime(At(2023, 6, 10));
    RunKeepDaysCycles();

    EXPECT_FALSE(fs::exists(recording));
    EXPECT_EQ(fs::exists(otherType), !c.wholeStoragePath);
    EXPECT_EQ(fs::exists(backup), !c.wholeStoragePath);
    EXPECT_TRUE(fs::exists(Rec()));
  }
}

TEST_F(KeepDaysTest, EveryPathOfTheGroupStartsItsOwnKeepDaysEvent) {
  const std::string first = MakeDateFolder(Channel(), "20200101");
  const std::string second = MakeDateFolder(
      Drive() + "/Rec2/RecordingSvr/VIDEOSERVER/host1/Events/cam02",
      "20200101");
  // The second path ends in a backslash on purpose: the debug line checked at the end shows it in
  // lower case and without the backslash.
  Mgr().AddStorageGroup({"D:\\Rec", "D:\\Rec2\\"});
  Mgr().SetKeepDays(Record("rule", 7));
  platform_.PinLocalTime(At(2023, 6, 10));
  RunKeepDaysCycles();

  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // Per keep-days cycle: the group's start, once more per path, the end.
  constexpr int B = WRITER_EVENT_KEEPDAYS_BEGIN;
  constexpr int E = WRITER_EVENT_KEEPDAYS_END;
  // Two cycles with two paths each give 1 + 2 starts and one end, twice. The second cycle reports
  // its starts and end although the first has already deleted both folders.
  EXPECT_THAT(KeepDaysEventCodes(), ElementsAre(B, B, B, E, B, B, B, E));
  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_DELETED), 2);
  EXPECT_TRUE(platform_.Logged("listDateInfo path = d:\\rec2 out"));
}

TEST_F(KeepDaysTest, NeverRecycledChannelsAreStillSubjectToKeepDays) {
  const std::string cam1 =
      MakeDateFolder(Channel("host1", "cam01"), "20200101");
  const std::string cam2 =
      MakeDateFolder(Channel("host1", "cam02"), "20200101");
  // Indexes count from 0, so 0 protects cam01 and 1 protects cam02 from recycling. Each index gets
  // an entry of its own because only the first channel of an entry counts for the protection.
  for (int32_t channel : {0, 1, 2}) {
    NeverRecycleEntry entry;
    entry.name = "host1";
    entry.channels.indexes = {channel};
    Mgr().AddNeverRecycle(entry);
  }
  Mgr().AddStorageGroup({"D:\\Rec"});
  Mgr().SetKeepDays(Record("rule", 7));
  platform_.PinLocalTime(At(2023, 6, 10));
  RunKeepDaysCycles();
  EXPECT_FALSE(fs::exists(cam1));
  EXPECT_FALSE(fs::exists(cam2));
}

TEST_F(KeepDaysTest, RecordingInProgressSurvivesAndKeepsItsFolder) {
  {
    // The test depends on the platform refusing to delete a file that is open for writing, so this
    // is tried on a separate file first. The handle has to stay open across RemoveFile, or the
    // answer would mean nothing.
    const std::string probe = temp_.Sub("probe.avi");
    std::unique_ptr<File> open;
    ASSERT_TRUE(
        GetPlatform()->NewFile(probe, OpenMode::kCreateAlways, &open).ok());
    const bool refused = !GetPlatform()->RemoveFile(probe).ok();
    open.reset();
    if (!refused) {
      GTEST_SKIP() << "the platform does not refuse yet to delete a file that "
                      "is open for writing";
    }
  }
  const std::string folder = MakeDateFolder(Channel(), "20200101");
  const std::string closed = folder + "/event20200101100000001.avi";
  const std::string recording = folder + "/event20200101110000001.avi";
  std::unique_ptr<File> open;
  // Opened through the platform, under the path the recorder would use, so that the platform knows
  // of the open handle. A plain write to the Linux path would leave nothing for it to refuse.
  ASSERT_TRUE(
      GetPlatform()
          ->NewFile("D:\\Rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\"
                    "cam01\\20200101\\event20200101110000001.avi",
                    OpenMode::kCreateAlways, &open)
          .ok());
  ASSERT_TRUE(open->Write("frames", 6).ok());

  Mgr().AddStorageGroup({"D:\\Rec"});
  Mgr().SetKeepDays(Record("rule", 7));
  platform_.PinLocalTime(At(2023, 6, 10));
  RunKeepDaysCycles();
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(closed));
  // Only what is gone is announced.
  ASSERT_EQ(events_.Count(WRITER_EVENT_FILE_DELETED), 1);
  EXPECT_STREQ(
      events_.EventsWithCode(WRITER_EVENT_FILE_DELETED)[0].deleted.path,
      "d:\\rec\\recordingsvr\\videoserver\\host1\\events\\cam01\\"
      "20200101\\event20200101100000001.avi");
  // The handle still works after the failed deletion, so the recording can go on.
  ASSERT_TRUE(open->Write("more", 4).ok());

  // Once the recording is closed, the next keep-days cycle takes it.
  open.reset();
  RunKeepDaysCycles();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(KeepDaysTest, LinksAreNeitherFollowedNorTheirTargetsDeleted) {
  const std::string outside = Made(temp_.Sub("outside"));
  WriteWholeFile(outside + "/target.avi", "keep");
  // An expired date folder behind the link: if the search followed cam09 or linkdir, it would find
  // this one and delete it.
  const std::string outsideTree = MakeDateFolder(outside + "/tree", "20100101");
  const std::string outsideDate = MakeDateFolder(outside, "20100102");

  const std::string folder = MakeDateFolder(Channel(), "20200101");
  fs::create_symlink(outside + "/target.avi", folder + "/link.avi");
  fs::create_directory_symlink(outside + "/tree", folder + "/linkdir");
  // A linked channel folder and a linked date folder are left as they are.
  fs::create_directory_symlink(outside + "/tree", Channel("host1", "cam09"));
  // Here the link itself has an expired date as its name, so the name alone must not be enough to
  // delete it.
  fs::create_directory_symlink(outsideDate, Channel() + "/20100102");

  Mgr().AddStorageGroup({"D:\\Rec"});
  Mgr().SetKeepDays(Record("rule", 7));
  platform_.PinLocalTime(At(2023, 6, 10));
  RunKeepDaysCycles();

  // The expired folder goes with the links in it; only the links are removed, not what they point
  // to.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(test::ReadWholeFile(outside + "/target.avi"), "keep");
  EXPECT_TRUE(fs::exists(outsideTree + "/event20100101100000001.avi"));
  EXPECT_TRUE(fs::exists(outsideDate + "/event20100102100000001.avi"));
  // is_symlink looks at the link itself, whereas exists would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(Channel("host1", "cam09")));
  EXPECT_TRUE(fs::is_symlink(Channel() + "/20100102"));
}

TEST_F(KeepDaysTest, StopEndsThePassAtOnce) {
  constexpr int kFolders = 20;
  // Gives the folders 20200112 to 20200131, each with one file and all long expired at the pinned
  // date, so an unhindered pass would delete all 20.
  for (int i = 0; i < kFolders; ++i) {
    MakeDateFolder(Channel(), DateName(At(2020, 1, 31), i));
  }
  // The manager is started by hand here, because RunKeepDaysCycles would wait for two full cycles
  // and the stop has to come in the middle of the first.
  CNVRRecycleMgr& mgr = Mgr();
  mgr.AddStorageGroup({"D:\\Rec"});
  mgr.SetKeepDays(Record("rule", 7));
  mgr.SetCallback(&events_);
  mgr.SetThresholdMB(0);
  platform_.PinLocalTime(At(2023, 6, 10));

  // The first deleted file stops recycling; the worker may not delete
  // another one.  (A callback must not stop the worker itself.)
  std::thread stopper;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopperStarted{false};
  // The exchange lets only the first deletion through, so a single stopper is started. It needs a
  // thread of its own: StopRecycle waits for the worker, and the worker is waiting in this
  // callback.
  events_.SetHook([&](const test::RecordedEvent& event) {
    if (event.code != WRITER_EVENT_FILE_DELETED || stopping.exchange(true))
      return;
    stopper = std::thread([&mgr] { mgr.StopRecycle(); });
    // Set only after the thread object has been assigned, so that the test thread can join it as
    // soon as it sees true.
    stopperStarted.store(true);
    // Holds the worker until the stop has been requested. Without this wait it could go on to the
    // next file before StopRecycle took effect, and the counts below would vary from run to run.
    WaitUntil([&mgr] { return !mgr.IsRunning(); });
  });
  ASSERT_EQ(mgr.StartRecycle(), 0);
  ASSERT_TRUE(WaitUntil([&] { return stopperStarted.load(); }));
  stopper.join();  // StopRecycle has waited for the worker to end
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  events_.SetHook(nullptr);

  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_DELETED), 1);
  int left = 0;
  for (const auto& entry : fs::directory_iterator(Channel())) {
    (void)entry;
    ++left;
  }
  // The folder whose only file was deleted is gone as well, which leaves 19 of 20.
  EXPECT_EQ(left, kFolders - 1);
}

// ---- Timeline files

TEST_F(KeepDaysTest, TimelineFilesOlderThanLocalLogKeepDaysAreDeleted) {
  // No storage group or keep-days record is set, so the timeline files depend on neither. The
  // limit is inclusive as for date folders: with the default of 90, age 90 stays and 91 goes. Both
  // 0 and a negative value delete nothing.
  const struct {
    const char* what;
    const char* configName;  // null: no configuration file
    const char* config;
    int daysLater;  // today, counted from the file's creation day
    bool deleted;
  } cases[] = {
      {"default 90, age 90", nullptr, "", 90, false},
      {"default 90, age 91", nullptr, "", 91, true},
      {"90, age 91", "rsconfig.ini", "[Configure]\nLocalLogKeepDays=90\n", 91,
       true},
      {"90, age 90", "rsconfig.ini", "[Configure]\nLocalLogKeepDays=90\n", 90,
       false},
      {"other file name case", "RSConfig.ini",
       "[Storage Group0]\nPath Num=0\n[Configure]\nLocalLogKeepDays=5\n", 6,
       true},
      {"5, age 5", "RSConfig.ini", "[Configure]\nLocalLogKeepDays=5\n", 5,
       false},
      {"0 switches it off", "rsconfig.ini", "[Configure]\nLocalLogKeepDays=0\n",
       10000, false},
      {"negative deletes nothing", "rsconfig.ini",
       "[Configure]\nLocalLogKeepDays=-1\n", 1, false},
      {"created today", nullptr, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two spellings are separate files where names are case-sensitive, so both have to go
    // before the case writes its own.
    fs::remove(exe_ + "/rsconfig.ini");
    fs::remove(exe_ + "/RSConfig.ini");
    if (c.configName) WriteWholeFile(exe_ + "/" + c.configName, c.config);
    const std::string file = MakeTimelineFile("host1/cam1/20230101.tl");
    // The creation day is read again in each pass, since the file may have been made anew. The
    // date in the file's name plays no part: "created today" keeps a file named 20230101.
    platform_.PinLocalTime(DaysAfter(Created(file), c.daysLater));
    RunKeepDaysCycles();
    EXPECT_EQ(fs::exists(file), !c.deleted);
  }
}

TEST_F(KeepDaysTest, OnlyTimelineFilesInTheTimelineFolderAreDeleted) {
  const std::string outside = Made(temp_.Sub("outside"));
  WriteWholeFile(outside + "/target.tl", "keep");
  Made(outside + "/folder");
  WriteWholeFile(outside + "/folder/20200101.tl", "keep");

  const std::string gone[] = {
      MakeTimelineFile("host1/cam1/20200101.tl"),
      MakeTimelineFile("host1/cam2/20200101.TL"),
      // A folder whose name merely contains ".tl" is searched like any other.
      MakeTimelineFile("old.tl/cam1/20200102.tl"),
  };
  // The suffix has to end the name, and files or folders whose names begin with a dot are passed
  // over. The last path lies beside the timeline folder, so its folder and file are made
  // separately below.
  const std::string kept[] = {
      MakeTimelineFile("host1/cam1/notes.txt"),
      MakeTimelineFile("host1/cam1/20200101.tl.bak"),
      MakeTimelineFile("host1/cam1/.20200101.tl"),
      MakeTimelineFile(".hidden/20200101.tl"),
      exe_ + "/other/20200101.tl",
  };
  Made(exe_ + "/other");
  WriteWholeFile(kept[4], "x");
  fs::create_symlink(outside + "/target.tl", exe_ + "/timeline/host1/link.tl");
  fs::create_directory_symlink(outside + "/folder", exe_ + "/timeline/host2");

  // 100 days is beyond the default limit of 90, so what survives does so because of its name,
  // place or type and not its age.
  platform_.PinLocalTime(DaysAfter(Created(gone[0]), 100));
  RunKeepDaysCycles();

  for (const std::string& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  // Only files are deleted; the folders they leave empty stay.
  EXPECT_TRUE(fs::is_directory(exe_ + "/timeline/old.tl/cam1"));
  EXPECT_TRUE(fs::is_symlink(exe_ + "/timeline/host1/link.tl"));
  EXPECT_EQ(test::ReadWholeFile(outside + "/target.tl"), "keep");
  EXPECT_EQ(test::ReadWholeFile(outside + "/folder/20200101.tl"), "keep");
  // Timeline files are no recordings: nothing is announced.
  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_DELETED), 0);
}

TEST_F(KeepDaysTest, TimelineAgeCountsFromTheLocalCreationDay) {
  const std::string file = MakeTimelineFile("host1/cam1/20230101.tl");
  FindData info;
  ASSERT_TRUE(GetPlatform()->GetFileInfo(file, &info).ok());
  const int64_t created = FileTimeToUnix(info.creationTime);
  // A zone 12 hours from UTC in which the creation day is another day than
  // the UTC one, whatever the time of the run.
  const KezSystemTime utc = FileTimeToUtc(info.creationTime);
  // The sign in a POSIX zone is reversed, so XST-12 is 12 hours ahead of UTC. A file made at 15:00
  // UTC is then local 03:00 on the next day; one made at 09:00 under XST+12 is local 21:00 on the
  // day before. The zone stays set for both runs, each of which ends its worker before returning.
  ScopedTimeZone zone(utc.hour >= 12 ? "XST-12" : "XST+12");
  KezSystemTime local;
  ASSERT_TRUE(UnixToLocal(created, 0, &local));
  ASSERT_NE(Days(local), Days(utc));

  // Counting from the UTC day would fail one of the two checks. If the local day is a day later,
  // the file would already be 91 days old here and go; if it is a day earlier, it would be only 90
  // days old in the second run and stay.
  platform_.PinLocalTime(DaysAfter(local, 90));
  RunKeepDaysCycles();
  EXPECT_TRUE(fs::exists(file));
  platform_.PinLocalTime(DaysAfter(local, 91));
  RunKeepDaysCycles();
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace kez
