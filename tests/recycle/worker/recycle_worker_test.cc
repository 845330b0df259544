// The recycle worker's cycles (which cycles apply keep-days, when a group is
// recycled, how the machine-wide mutex is shared, how a stop ends it) and
// the steps every rule shares: the deleted-file notice, the recursive
// delete and the checked delete of one recording.
//
// The worker runs on a virtual clock whose wait slice is longer than any
// test: a cycle's 10-second pause ends only when the test advances the
// clock, so the test decides when each cycle begins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/time_util.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"
#include "support/writer_event.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/helper_process.h"
#include "testsupport/system_time.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::EventRecorder;
using test::FaultPlatform;
using test::ScopedDrives;
using test::ScopedPlatform;
using test::ScopedSetting;
using test::TempDir;
using test::WriteWholeFile;
using ::testing::ElementsAre;

// Thresholds are set in megabytes but free space is given to the fault platform in bytes, so the
// cases multiply: 1536 MB becomes 1610612736.
constexpr uint64_t kMB = 1048576;
// Must stay the exact name the worker locks. The tests make a pass wait by holding this mutex, and
// under any other name the pass would simply run.
constexpr char kRecycleMutex[] = "Global\\XKezLocalWriterRecycleMutex";
// Real time, not virtual: the limit for one WaitUntil call.
constexpr int kDeadlineMs = 20000;

// Unix ms of a local date and time.
int64_t LocalUnixMs(int year, int month, int day, int hour, int minute,
                    int second) {
  // The conversion gives seconds, while the virtual clock is set in milliseconds.
  return LocalToUnix(test::SystemTime(year, month, day, hour, minute, second)) *
         1000;
}

// Polls against the real steady clock, so a worker that never gets there fails the test after 20
// seconds instead of hanging it. The condition is tested before the deadline, so one that already
// holds returns true without sleeping.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Gives each test its own drives d and e, exe folder and lock folder inside one temporary folder,
// and puts the fault platform in place of the usual one. Tests create their managers as locals, so
// a manager is destroyed, and its worker stopped, before the recorder and the platform it uses go
// away.
class RecycleWorkerTest : public ::testing::Test {
 protected:
  RecycleWorkerTest()
      : drives_(temp_.path(), "d;e"),
        exeFolder_("KEZ_EXE_FOLDER", Made(temp_.Sub("exe"))),
        lockDir_("KEZ_LOCK_DIR", Made(temp_.Sub("locks"))),
        use_(&fault_) {
    fault_.ForwardDebugOutput(false);
    // One hour of real time per slice, far beyond the 20-second deadline, so no pause can run out
    // by itself during a test.
    fault_.SetRealWaitSliceMs(3600 * 1000);
    // Noon leaves room for many 10-second cycles before the date changes. A test that wants a new
    // day sets the clock again.
    fault_.UseVirtualClock(LocalUnixMs(2026, 12, 24, 12, 0, 0));
  }

  // Hands the path back so that the call can sit inside the initializer list, where the folder has
  // to be created before the setting points at it. Static, because it runs while the fixture is
  // still being built.
  static std::string Made(const std::string& folder) {
    mkdir(folder.c_str(), 0777);
    return folder;
  }

  // Starts the worker of `mgr` and lets it finish `cycles` cycles: the
  // worker is then in the pause after the last one.
  void Start(CNVRRecycleMgr* mgr, uint64_t cycles) {
    // Set before the worker starts, otherwise events of the first cycle could be missed.
    mgr->SetCallback(&events_);
    ASSERT_EQ(mgr->StartRecycle(), 0);
    // The first cycle needs no clock advance, as the worker pauses after a cycle and not before
    // it. The test for 1 suits a manager that has not run before.
    ASSERT_TRUE(WaitUntil([&] { return mgr->CompletedCycles() >= 1; }));
    // `cycles` must be at least 1, because 0 - 1 wraps round in uint64_t and the loop would
    // practically never end.
    RunCycles(mgr, cycles - 1);
  }

  // Ends the pause of the worker and waits until `more` further cycles have
  // finished.
  void RunCycles(CNVRRecycleMgr* mgr, uint64_t more) {
    // Advances one pause at a time and waits for its cycle, so that each cycle runs at a known
    // virtual time: three cycles from 12:00:00 run at :00, :10 and :20.
    for (uint64_t i = 0; i < more; ++i) {
      // Read before the clock moves. Read afterwards, it might already include the new cycle, and
      // the wait would then be for one more that nobody triggers.
      const uint64_t done = mgr->CompletedCycles();
      fault_.AdvanceMs(CNVRRecycleMgr::kCyclePauseMs);
      ASSERT_TRUE(WaitUntil([&] { return mgr->CompletedCycles() > done; }));
    }
  }

  // Matches anywhere in a line and keeps the order of logging, so callers can compare whole
  // sequences as well as counts.
  std::vector<std::string> LinesWith(const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : fault_.DebugLines()) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // The order of these members matters. The drives and settings are built from paths in temp_, and
  // use_ takes the address of fault_. Destruction runs backwards, so the platform is switched back
  // before fault_ is gone, and the folder goes last.
  TempDir temp_;
  ScopedDrives drives_;
  ScopedSetting exeFolder_;
  ScopedSetting lockDir_;
  FaultPlatform fault_;
  ScopedPlatform use_;
  EventRecorder events_;
};

TEST_F(RecycleWorkerTest, NoWorkerRunsBeforeTheFirstStart) {
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec"});
  // A full drive and a minute of virtual time, six pauses long, would give a running worker every
  // reason to recycle.
  fault_.SetFreeSpace('d', 0);
  fault_.AdvanceMs(60 * 1000);
  EXPECT_EQ(mgr.CompletedCycles(), 0u);
  EXPECT_FALSE(fault_.Logged("(Keepdays)"));
  EXPECT_EQ(events_.Total(), 0);
}

// The comparison is "free <= threshold" in megabytes: with 1536 set, 1536 free recycles and 1537
// does not. A failed query counts as no free space, which is why the last row recycles even at
// threshold 0.
TEST_F(RecycleWorkerTest, GroupAtTheThresholdIsRecycledOneMegabyteAboveIsNot) {
  const struct {
    int32_t thresholdMB;
    int64_t freeMB;  // -1: the free-space query fails
    bool recycled;
  } cases[] = {
      {1536, 1536, true}, {1536, 1537, false}, {1048, 1048, true},
      {1048, 1049, false}, {700, 700, true},   {700, 701, false},
      {0, 0, true},        {0, 1, false},      {0, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.thresholdMB << " MB, free "
                                      << c.freeMB);
    // Recorder and log are shared by all rows, so they are emptied to make each row's expected
    // count plainly 0 or 1.
    events_.Clear();
    fault_.ClearDebugLines();
    if (c.freeMB < 0) {
      fault_.RemoveVolume('d');
    } else {
      fault_.RestoreVolume('d');
      // The cast is reached only for values of 0 and above; -1 would turn into a huge unsigned
      // size.
      fault_.SetFreeSpace('d', static_cast<uint64_t>(c.freeMB) * kMB,
                          4096 * kMB);
    }
    CNVRRecycleMgr mgr;
    mgr.AddStorageGroup({"D:\\Rec"});
    mgr.SetThresholdMB(c.thresholdMB);
    Start(&mgr, 1);
    // Stopped before counting, so that no further event can arrive between the checks.
    mgr.StopRecycle();
    EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), c.recycled ? 1 : 0);
    EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_END), c.recycled ? 1 : 0);
    // Drive d is bit 3 of the mask.
    EXPECT_TRUE(fault_.Logged("Recycle MB = " + std::to_string(c.thresholdMB) +
                              ", folder mask = 8\n"));
  }
  fault_.RestoreVolume('d');
}

// One roomy drive is enough to hold back the whole group. With a threshold of 1024, 100 MB on d
// qualifies but 2000 MB on e does not, so nothing is recycled until e falls to 1024 as well.
TEST_F(RecycleWorkerTest, EveryPathOfAGroupMustBeAtTheThreshold) {
  fault_.SetFreeSpace('d', 100 * kMB, 4096 * kMB);
  fault_.SetFreeSpace('e', 2000 * kMB, 4096 * kMB);
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec", "e:\\rec"});
  mgr.SetThresholdMB(1024);
  Start(&mgr, 1);
  EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), 0);

  fault_.SetFreeSpace('e', 1024 * kMB, 4096 * kMB);
  RunCycles(&mgr, 1);
  mgr.StopRecycle();
  EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), 1);
  EXPECT_TRUE(fault_.Logged(
      "(recycle) IsRecycleable :  total disk = 2, need recycle disk = 2, "
      "bRecycle = 1 \n"));
}

TEST_F(RecycleWorkerTest, KeepDaysRunInTheFirstTwoCyclesAndAfterMidnight) {
  // Replaces the fixture's noon. The fourth cycle starts 30 seconds later, exactly at 00:00:00.
  fault_.UseVirtualClock(LocalUnixMs(2026, 12, 24, 23, 59, 30));
  fault_.SetFreeSpace('d', 4000 * kMB, 4096 * kMB);
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec"});
  mgr.AddStorageGroup({"e:\\rec"});

  // Cycles at 23:59:30, :40, :50: keep-days in the first two only.
  // (KEEPDAYS_END marks each group's keep-days once; BEGIN comes again for
  // every path.)
  Start(&mgr, 3);
  // Two groups times two keep-days cycles.
  EXPECT_EQ(events_.Count(WRITER_EVENT_KEEPDAYS_END), 4);

  // A changed keep-days list does not make a cycle of the same day one.
  KDInfo record;
  // Clears the whole record first, so the fields not set below are zero and not stack garbage.
  std::memset(&record, 0, sizeof record);
  std::strcpy(record.czGUID, "abc");
  record.dwDays = 3;
  record.bEnable = 1;
  mgr.SetKeepDays(record);

  // 00:00:00 is a new day; 00:00:10 is not.
  RunCycles(&mgr, 2);
  mgr.StopRecycle();
  // The midnight cycle adds one end event for each of the two groups: 4 + 2.
  EXPECT_EQ(events_.Count(WRITER_EVENT_KEEPDAYS_END), 6);
  // Three of the six lines say true, one for each keep-days cycle: the first, the second in its
  // "-1" form and the one at midnight in its "diff days" form.
  EXPECT_THAT(LinesWith("(Keepdays) bShouldCheckKeepDays"),
              ElementsAre("(Keepdays) bShouldCheckKeepDays = true \n",
                          "(Keepdays) bShouldCheckKeepDays = false \n",
                          "(Keepdays) bShouldCheckKeepDays = true -1 \n",
                          "(Keepdays) bShouldCheckKeepDays = false \n",
                          "(Keepdays) bShouldCheckKeepDays = true, diff days \n",
                          "(Keepdays) bShouldCheckKeepDays = false \n"));
}

TEST_F(RecycleWorkerTest, CycleLogsItsStepsInOrder) {
  // No free space at all, so the single group qualifies and the log covers a full pass.
  fault_.SetFreeSpace('d', 0, 4096 * kMB);
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec"});
  // Drops what was logged while the manager was being set up, leaving the lines from the start of
  // the worker onwards.
  fault_.ClearDebugLines();
  Start(&mgr, 1);
  mgr.StopRecycle();
  std::vector<std::string> recycleLines;
  for (const std::string& line : fault_.DebugLines()) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. It
    // is case sensitive: the "(recycle)" and "(Keepdays)" lines are left out.
    if (line.rfind("(Recycle)", 0) == 0 || line.rfind("(KezNetWriter)", 0) == 0)
      recycleLines.push_back(line);
  }
  // This line contains the process id, so its text is taken from the log to compare the sequence,
  // and its ending is checked separately below.
  const std::string out = LinesWith("MonitorDiskSize out")[0];
  EXPECT_THAT(recycleLines,
              ElementsAre("(Recycle) do keep days in (timeline) \n",
                          "(Recycle) ========Start =====\n",
                          "(Recycle) do keep days out (timeline) \n",
                          "(Recycle) ========End =====\n",
                          "(Recycle) wait_success value = 0 \n",
                          "(Recycle) af wait_success \n",
                          "(Recycle) get storage size in \n",
                          "(Recycle) get storage size out \n",
                          "(Recycle) storage count = 1 \n",
                          "(Recycle) dateInfo size = 0 \n", out,
                          "(KezNetWriter) Check Recycle out \n", out));
  EXPECT_THAT(out, ::testing::EndsWith(
                       "[" + std::to_string(getpid()) + "] \n"));
}

// A cycle that cannot get the mutex still counts as a cycle. The first two, which would have run
// keep-days, are used up while the mutex is held, so the pass that finally succeeds recycles
// without keep-days.
TEST_F(RecycleWorkerTest, MutexHeldElsewhereSkipsThePassAndItsKeepDays) {
  fault_.SetFreeSpace('d', 0, 4096 * kMB);
  fault_.HoldMutex(kRecycleMutex);
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec"});
  Start(&mgr, 2);
  // 258 is the logged wait result when somebody else holds the mutex, once for each of the two
  // cycles.
  EXPECT_EQ(LinesWith("(Recycle) wait_success value = 258 \n").size(), 2u);
  EXPECT_FALSE(fault_.Logged("(Recycle) af wait_success"));
  EXPECT_EQ(events_.Total(), 0);

  // The third cycle recycles, but the keep-days cycles are over.
  fault_.ReleaseMutex(kRecycleMutex);
  // By now the mutex is free and the drive is still full, so this pass gets as far as recycling.
  RunCycles(&mgr, 1);
  mgr.StopRecycle();
  EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), 1);
  EXPECT_EQ(events_.Count(WRITER_EVENT_KEEPDAYS_BEGIN), 0);
}

TEST_F(RecycleWorkerTest, StopEndsThePauseAtOnce) {
  CNVRRecycleMgr mgr;
  Start(&mgr, 1);
  // Taken while the worker is in its pause, so the difference below shows whether the stop let the
  // pause run to its end.
  const int64_t before = fault_.NowUnixMs();
  EXPECT_EQ(mgr.StopRecycle(), 0);
  EXPECT_FALSE(mgr.IsRunning());
  // Had the worker waited out its pause, the virtual clock would have moved
  // on by the whole pause.
  EXPECT_LT(fault_.NowUnixMs() - before,
            static_cast<int64_t>(CNVRRecycleMgr::kCyclePauseMs));
  EXPECT_EQ(LinesWith("(KezNetWriter) Check Recycle out").size(), 1u);
  // One line after the pass, one as the worker ends.
  EXPECT_EQ(LinesWith("(KezNetWriter) MonitorDiskSize out").size(), 2u);

  // A stopped manager starts again.
  EXPECT_EQ(mgr.StartRecycle(), 0);
  // The cycle count carries on over a restart, so the new worker's first cycle is number 2. The
  // Start helper would not do here: its wait for 1 would be satisfied at once by the old cycle.
  ASSERT_TRUE(WaitUntil([&] { return mgr.CompletedCycles() >= 2; }));
  mgr.StopRecycle();
  // The restarted worker treats its first cycle as a first cycle again. The text ends right after
  // "true", so the "-1" and "diff days" forms do not match.
  EXPECT_EQ(LinesWith("(Keepdays) bShouldCheckKeepDays = true \n").size(), 2u);
}

TEST_F(RecycleWorkerTest, DestructionStopsARunningWorker) {
  {
    CNVRRecycleMgr mgr;
    Start(&mgr, 1);
  }
  // The second of these lines is written as the worker ends, so finding both right after the block
  // proves that the destructor waited for the worker.
  EXPECT_EQ(LinesWith("(KezNetWriter) MonitorDiskSize out").size(), 2u);
}

TEST_F(RecycleWorkerTest, EachPassIsRecordedForMonitoring) {
  const std::string ini = temp_.Sub("exe") + "/" + kPassRecordFile;
  auto key = [&](const char* name) -> std::string {
    return IniFile(ini).GetString(kPassRecordSection, name, "");
  };
  const int64_t start = LocalUnixMs(2026, 12, 24, 12, 0, 0) / 1000;
  fault_.SetFreeSpace('d', 4000 * kMB, 4096 * kMB);
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec"});
  mgr.SetThresholdMB(1024);
  // Cycles at 12:00:00 and :10 apply keep-days; neither recycles.
  Start(&mgr, 2);
  EXPECT_EQ(key(kLastPassKey), std::to_string(start + 10));
  EXPECT_EQ(key(kLastKeepDaysKey), std::to_string(start + 10));
  EXPECT_EQ(key(kLastRecycleKey), "");

  // 12:00:20 recycles, without keep-days.
  fault_.SetFreeSpace('d', 0, 4096 * kMB);
  RunCycles(&mgr, 1);
  EXPECT_EQ(key(kLastPassKey), std::to_string(start + 20));
  EXPECT_EQ(key(kLastRecycleKey), std::to_string(start + 20));
  EXPECT_EQ(key(kLastKeepDaysKey), std::to_string(start + 10));

  // A cycle that another process's pass took leaves the record alone.
  fault_.HoldMutex(kRecycleMutex);
  RunCycles(&mgr, 1);
  mgr.StopRecycle();
  fault_.ReleaseMutex(kRecycleMutex);
  EXPECT_EQ(key(kLastPassKey), std::to_string(start + 20));
}

// ---- Two processes

// args: ready file.  Owns the recycle mutex until killed.
KEZ_TEST_HELPER(own_recycle_mutex) {
  // Runs as a separate process on the default platform, so the worker meets a real foreign owner
  // and not the simulated one of HoldMutex. The exit codes 4 and 5 tell a failed creation from a
  // failed lock.
  std::unique_ptr<Mutex> mutex;
  if (!Platform::Default()->NewMutex(kRecycleMutex, false, nullptr, &mutex).ok())
    return 4;
  if (mutex->Lock(kInfinite) != WaitResult::kAcquired) return 5;
  // Written only once the lock is held, so the parent can take any text in the file as proof of
  // ownership.
  WriteWholeFile(args[0], "ready");
  // pause() returns after a handled signal, so it is repeated to keep the process, and with it the
  // mutex, alive until the kill.
  for (;;) pause();
}

TEST_F(RecycleWorkerTest, AnotherProcessOwningTheMutexSkipsThePass) {
  const std::string ready = temp_.Sub("ready");
  const pid_t helper = test::StartHelper("own_recycle_mutex", {ready});
  // Waits for content and not just for the file, which may exist a moment before its text is
  // written.
  ASSERT_TRUE(WaitUntil([&] { return !test::ReadWholeFile(ready).empty(); }));

  fault_.SetFreeSpace('d', 0, 4096 * kMB);
  CNVRRecycleMgr mgr;
  mgr.AddStorageGroup({"d:\\rec"});
  Start(&mgr, 1);
  EXPECT_TRUE(fault_.Logged("(Recycle) wait_success value = 258 \n"));
  EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), 0);

  // An owner that dies without releasing hands the mutex on: abandoned.
  kill(helper, SIGKILL);
  // The helper must be gone before the next cycle starts, or that cycle could still find the mutex
  // held.
  test::WaitHelper(helper);
  // The first of these cycles takes over the abandoned mutex (128) and the second gets it normally
  // (0). Both count as owning it, so both recycle.
  RunCycles(&mgr, 2);
  mgr.StopRecycle();
  EXPECT_THAT(LinesWith("(Recycle) wait_success value"),
              ElementsAre("(Recycle) wait_success value = 258 \n",
                          "(Recycle) wait_success value = 128 \n",
                          "(Recycle) wait_success value = 0 \n"));
  EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), 2);
}

// ---- Shared steps

TEST(DeletedFileNoticeTest, KeyIsHostFolderAndChannelNumber) {
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"D:\\Rec\\Server1\\Event\\Cam01\\20261224\\A.avi", "server101"},
      {"d:\\rec\\host\\ev\\aud12\\20261224\\x.wav", "host12"},
      // The host folder is cut to 30 characters.
      {"d:\\r\\abcdefghijklmnopqrstuvwxyz0123456789\\e\\cam07\\d\\f.avi",
       "abcdefghijklmnopqrstuvwxyz0123" "07"},
      // Fewer components: shorter parts, still a notice.
      {"d:\\cam05\\20261224\\f.avi", "05"},
      {"f.avi", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const DeletedFileNotice notice = MakeDeletedFileNotice(c.path);
    EXPECT_STREQ(notice.key, c.key) << c.path;
  }

  const DeletedFileNotice notice =
      MakeDeletedFileNotice("D:\\Rec\\S\\E\\CAM01\\D\\File.AVI");
  EXPECT_STREQ(notice.path, "d:\\rec\\s\\e\\cam01\\d\\file.avi");
  // Every unused byte is zero.
  const std::string key(notice.key, sizeof notice.key);
  EXPECT_EQ(key.find_first_not_of('\0', std::strlen(notice.key)),
            std::string::npos);

  const std::string longPath = "d:\\" + std::string(400, 'x');
  const DeletedFileNotice cut = MakeDeletedFileNotice(longPath);
  // strnlen stays inside the array even if the terminator were missing, in which case it would
  // return the full size and the check would fail.
  EXPECT_EQ(strnlen(cut.path, sizeof cut.path), 259u);
}

// Slashes become backslashes, repeated and trailing separators go, and ".." removes one component
// but never the drive. A leading double backslash also shrinks to one, so a network path does not
// keep its form.
TEST(ResolveDotsTest, ResolvesWithoutClimbingAboveTheDrive) {
  const struct {
    const char* path;
    const char* resolved;
  } cases[] = {
      {"d:\\rec\\a\\..\\b", "d:\\rec\\b"},
      {"d:\\rec\\.\\b\\\\c", "d:\\rec\\b\\c"},
      {"d:/rec/b", "d:\\rec\\b"},
      {"d:\\..\\..\\etc", "d:\\etc"},
      {"d:\\rec\\..\\..\\..\\x", "d:\\x"},
      {"\\\\server\\share\\..\\x", "\\server\\x"},
      {"d:\\rec\\", "d:\\rec"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveDots(c.path), c.resolved) << c.path;
  }
}

// Dots are resolved before the comparison, and a match has to end at a separator: "d:\recordings"
// is not below "d:\rec". The storage path itself is not inside either. The second path ends in a
// backslash to show that both spellings work.
TEST(InsideGroupTest, OnlyPathsBelowAStoragePathAreInside) {
  StorageGroup group;
  group.paths = {"d:\\rec", "e:\\store\\"};
  const struct {
    const char* path;
    bool inside;
  } cases[] = {
      {"d:\\rec\\h\\e\\cam01\\20261224\\f.avi", true},
      {"D:\\REC\\f.avi", true},
      {"e:\\store\\f.avi", true},
      {"d:\\rec", false},
      {"d:\\recordings\\f.avi", false},
      {"d:\\rec\\..\\f.avi", false},
      {"d:\\rec\\a\\..\\..\\other\\f.avi", false},
      {"c:\\rec\\f.avi", false},
      {"f.avi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CNVRRecycleMgr::InsideGroup(c.path, group), c.inside) << c.path;
  }
  // The file system reads a path only up to a NUL: "d:\rec\.." here.
  EXPECT_FALSE(CNVRRecycleMgr::InsideGroup(
      std::string("d:\\rec\\..\0\\f.avi", 16), group));
}

// Calls the delete steps directly on a manager whose worker is never started, so everything
// happens on the test's own thread. mgr_ belongs to the derived class and is therefore destroyed
// before the recorder it reports to.
class DeleteStepsTest : public RecycleWorkerTest {
 protected:
  DeleteStepsTest() { mgr_.SetCallback(&events_); }

  // The Linux path of a drive-d path below "d:\".
  std::string OnDisk(const std::string& relative) {
    return drives_.folder('d') + "/" + relative;
  }
  void MakeFile(const std::string& relative) {
    WriteWholeFile(OnDisk(relative), "data");
  }
  bool Exists(const std::string& relative) {
    struct stat st;
    // lstat looks at the link itself, so a link counts as present whatever it points to.
    return lstat(OnDisk(relative).c_str(), &st) == 0;
  }
  std::vector<std::string> DeletedPaths() {
    std::vector<std::string> paths;
    for (const auto& e : events_.EventsWithCode(WRITER_EVENT_FILE_DELETED))
      paths.push_back(e.deleted.path);
    return paths;
  }

  CNVRRecycleMgr mgr_;
};

TEST_F(DeleteStepsTest, DeleteDirectoryRemovesTheTreeAndAnnouncesEachFile) {
  Made(OnDisk("day"));
  Made(OnDisk("day/sub"));
  MakeFile("day/a.avi");
  MakeFile("day/sub/b.wav");
  EXPECT_TRUE(mgr_.DeleteDirectory("d:\\day"));
  EXPECT_FALSE(Exists("day"));
  // The order in which a folder is listed is not part of the contract, so only the set of paths is
  // compared.
  EXPECT_THAT(DeletedPaths(), ::testing::UnorderedElementsAre(
                                  "d:\\day\\a.avi", "d:\\day\\sub\\b.wav"));
}

TEST_F(DeleteStepsTest, DatabaseFileGoesOnlyWithoutRecordingsBesideIt) {
  Made(OnDisk("only_db"));
  MakeFile("only_db/day.db3");
  // Read-only files are normally refused, so this shows that a database left alone is removed in
  // spite of the attribute.
  chmod(OnDisk("only_db/day.db3").c_str(), 0444);
  // Deleting has to work with nobody listening for the notices.
  mgr_.SetCallback(nullptr);
  EXPECT_TRUE(mgr_.DeleteDirectory("d:\\only_db"));
  EXPECT_FALSE(Exists("only_db"));

  Made(OnDisk("with_video"));
  MakeFile("with_video/day.db3");
  chmod(OnDisk("with_video/day.db3").c_str(), 0444);
  MakeFile("with_video/a.avi");
  // The recording goes but the database stays, so the folder is not empty and the result is false.
  EXPECT_FALSE(mgr_.DeleteDirectory("d:\\with_video"));
  EXPECT_FALSE(Exists("with_video/a.avi"));
  EXPECT_TRUE(Exists("with_video/day.db3"));
}

TEST_F(DeleteStepsTest, DeleteDirectoryNeverFollowsALink) {
  Made(OnDisk("outside"));
  MakeFile("outside/keep.avi");
  Made(OnDisk("day"));
  ASSERT_EQ(symlink(OnDisk("outside").c_str(), OnDisk("day/folder_link").c_str()), 0);
  ASSERT_EQ(symlink(OnDisk("outside/keep.avi").c_str(),
                    OnDisk("day/file_link.avi").c_str()),
            0);
  // The links are removed as entries of the folder, while the file they lead to stays where it is.
  EXPECT_TRUE(mgr_.DeleteDirectory("d:\\day"));
  EXPECT_FALSE(Exists("day"));
  EXPECT_TRUE(Exists("outside/keep.avi"));
}

TEST_F(DeleteStepsTest, AFailedDeleteIsNotAnnouncedAndKeepsTheFolder) {
  Made(OnDisk("day"));
  MakeFile("day/kept.avi");
  MakeFile("day/gone.avi");
  // The platform, as Windows does, refuses to delete a read-only file.
  chmod(OnDisk("day/kept.avi").c_str(), 0444);
  EXPECT_FALSE(mgr_.DeleteDirectory("d:\\day"));
  EXPECT_TRUE(Exists("day/kept.avi"));
  // One failure does not end the loop: the other file is still deleted and is the only one
  // announced.
  EXPECT_THAT(DeletedPaths(), ElementsAre("d:\\day\\gone.avi"));
}

// Once the library's unload has closed the events, a deletion could not be
// announced any more: the recording server would keep the rows of files
// that are gone.  So nothing more is deleted (a later pass does it).  In a
// process of its own, since the closing is for good.
KEZ_TEST_HELPER(delete_after_events_closed) {
  CNVRRecycleMgr mgr;
  EventRecorder events;
  mgr.SetCallback(&events);
  CloseCallbacks();
  StorageGroup group;
  group.paths = {"d:\\rec"};
  const bool folder = mgr.DeleteDirectory("d:\\day");
  const bool file =
      mgr.DeleteRecording("d:\\rec\\one.avi", group, true).ok();
  return folder || file ? 1 : 0;
}

// The unload closes the events right after a file's removal: that file's
// notice still goes out, and nothing more is deleted.
class CloseEventsAtRemoval final : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  Status RemoveFile(const std::string& path) override {
    Status s = target()->RemoveFile(path);
    CloseCallbacks();
    return s;
  }
};

KEZ_TEST_HELPER(events_closed_between_removal_and_notice) {
  CloseEventsAtRemoval platform(GetPlatform());
  ScopedPlatform use(&platform);
  CNVRRecycleMgr mgr;
  EventRecorder events;
  mgr.SetCallback(&events);
  mgr.DeleteDirectory("d:\\day");
  const auto notices = events.EventsWithCode(WRITER_EVENT_FILE_DELETED);
  return notices.size() == 1 &&
                 std::string(notices[0].deleted.path) == "d:\\day\\a.avi"
             ? 0
             : 1;
}

TEST_F(DeleteStepsTest, NothingIsDeletedOnceDeletionsCanNoLongerBeAnnounced) {
  Made(OnDisk("day"));
  MakeFile("day/a.avi");
  MakeFile("day/b.avi");
  Made(OnDisk("rec"));
  MakeFile("rec/one.avi");
  EXPECT_EQ(test::RunHelper("delete_after_events_closed"), 0);
  EXPECT_TRUE(Exists("day/a.avi"));
  EXPECT_TRUE(Exists("rec/one.avi"));

  EXPECT_EQ(test::RunHelper("events_closed_between_removal_and_notice"), 0);
  EXPECT_FALSE(Exists("day/a.avi"));
  EXPECT_TRUE(Exists("day/b.avi"));
}

// The text of a path is not enough to allow a delete. "rec\linked" lies inside the group by name
// but leads out through a link, and a link, a folder or a missing file is refused even below the
// storage path.
TEST_F(DeleteStepsTest, DeleteRecordingRefusesWhatLiesOutsideOrIsNoFile) {
  StorageGroup group;
  group.paths = {"d:\\rec"};
  Made(OnDisk("rec"));
  Made(OnDisk("rec/day"));
  Made(OnDisk("other"));
  MakeFile("other/victim.avi");
  MakeFile("rec/day/real.avi");
  ASSERT_EQ(symlink(OnDisk("other").c_str(), OnDisk("rec/linked").c_str()), 0);
  ASSERT_EQ(symlink(OnDisk("other/victim.avi").c_str(),
                    OnDisk("rec/day/link.avi").c_str()),
            0);
  const struct {
    const char* path;
    bool deleted;
  } cases[] = {
      {"d:\\rec\\..\\other\\victim.avi", false},
      {"d:\\rec\\day\\..\\..\\other\\victim.avi", false},
      {"e:\\other\\victim.avi", false},
      {"d:\\rec\\linked\\victim.avi", false},
      {"d:\\rec\\day\\link.avi", false},
      {"d:\\rec\\day", false},
      {"d:\\rec\\day\\missing.avi", false},
      {"D:\\REC\\day\\.\\real.avi", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mgr_.DeleteRecording(c.path, group, true).ok(), c.deleted)
        << c.path;
  }
  // A row's text with a NUL: the file system would see "d:\rec\..", the
  // drive's root, as the folder of "victim.avi".
  MakeFile("victim.avi");
  EXPECT_FALSE(
      mgr_.DeleteRecording(std::string("d:\\rec\\..\0\\victim.avi", 21),
                           group, true)
          .ok());
  EXPECT_TRUE(Exists("victim.avi"));
  EXPECT_TRUE(Exists("other/victim.avi"));
  EXPECT_TRUE(Exists("rec/day/link.avi"));
  EXPECT_TRUE(Exists("rec/day"));
  EXPECT_FALSE(Exists("rec/day/real.avi"));
  // The notice carries the path as it was passed, in lower case but with its "." still in place,
  // and the refused paths produced none.
  EXPECT_THAT(DeletedPaths(), ElementsAre("d:\\rec\\day\\.\\real.avi"));
  EXPECT_TRUE(fault_.Logged("(Recycle) skip file outside the storage paths"));
}

}  // namespace
}  // namespace kez
