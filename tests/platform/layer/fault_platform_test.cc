// The switches of the fault-injecting platform that other suites rely on.
#include "testlib/fault_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "platform/time_util.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::FaultPlatform;

// Gives each test its own drives D: and E: inside a temporary folder. temp_ must stay declared
// before drives_, whose constructor uses its path.
class Faults : public ::testing::Test {
 protected:
  Faults() : drives_(temp_.path(), "d;e") {}

  // A failed creation is recorded but does not stop the test, so the caller may then hold a null
  // pointer.
  std::unique_ptr<File> Create(const std::string& path) {
    std::unique_ptr<File> file;
    EXPECT_TRUE(fault_.NewFile(path, OpenMode::kCreateAlways, &file).ok());
    return file;
  }

  test::TempDir temp_;
  test::ScopedDrives drives_;
  FaultPlatform fault_;
};

// The limit of 10 bytes is shared by all files of the platform: a takes 6, and b gets only 4 of
// its 6 before the error.
TEST_F(Faults, DiskFullAfterNBytesWritesWhatFits) {
  auto a = Create("D:\\a");
  auto b = Create("D:\\b");
  fault_.SetDiskFullAfter(10);
  EXPECT_TRUE(a->Write("123456", 6).ok());
  Status full = b->Write("abcdef", 6);
  EXPECT_EQ(full.cause(), FileError::kDiskFull);
  EXPECT_EQ(full.context(), "D:\\b");
  // Once the limit is used up, even a single byte is refused.
  EXPECT_EQ(b->Write("x", 1).cause(), FileError::kDiskFull);
  uint64_t length = 0;
  ASSERT_TRUE(b->GetLength(&length).ok());
  EXPECT_EQ(length, 4u);  // the part that fitted
  fault_.ClearDiskFull();
  EXPECT_TRUE(b->Write("x", 1).ok());
  // The bytes of the partly failed write count too: 6 + 4 + 1 = 11.
  EXPECT_EQ(fault_.bytesWritten(), 11u);
}

TEST_F(Faults, FailingWritesAndOpens) {
  auto a = Create("D:\\a");
  fault_.FailWrites(FileError::kHardIO);
  Status status = a->Write("x", 1);
  EXPECT_EQ(status.cause(), FileError::kHardIO);
  // kNone switches the write failure off again.
  fault_.FailWrites(FileError::kNone);
  EXPECT_TRUE(a->Write("x", 1).ok());

  std::unique_ptr<File> file;
  // The path is compared without regard to case, so this rule hits D:\a while D:\b still opens.
  fault_.FailOpens("d:\\A", FileError::kSharingViolation);
  EXPECT_EQ(fault_.NewFile("D:\\a", OpenMode::kRead, &file).cause(),
            FileError::kSharingViolation);
  EXPECT_TRUE(fault_.NewFile("D:\\b", OpenMode::kCreateAlways, &file).ok());
  // UpdateFile obeys the same rule as NewFile, so code that rewrites a file in one call can be
  // tested as well.
  EXPECT_EQ(
      fault_.UpdateFile("D:\\a", [](std::string*) { return true; }).cause(),
      FileError::kSharingViolation);
  fault_.FailOpens("", FileError::kTooManyOpenFiles);
  EXPECT_EQ(fault_.NewFile("E:\\c", OpenMode::kCreateAlways, &file).cause(),
            FileError::kTooManyOpenFiles);
  fault_.ClearOpenFailures();
  EXPECT_TRUE(fault_.NewFile("D:\\a", OpenMode::kRead, &file).ok());
}

TEST_F(Faults, MissingVolumeAndSetFreeSpace) {
  // Drive letters are taken in either case: removed as 'D', asked for as "d:\", restored as 'd'.
  fault_.RemoveVolume('D');
  std::unique_ptr<File> file;
  EXPECT_EQ(fault_.NewFile("d:\\a", OpenMode::kCreateAlways, &file).cause(),
            FileError::kBadPath);
  EXPECT_EQ(fault_.CreateFolder("D:\\rec").cause(), FileError::kBadPath);
  EXPECT_EQ(fault_.MapPath("D:\\x"), "");
  // Bit 0 stands for A:, so D: is bit 3 and E: is bit 4. With D: gone only bit 4 is left.
  EXPECT_EQ(fault_.LogicalDrives(), 1u << 4);
  EXPECT_EQ(fault_.DriveType("d:\\"), kDriveNoRootDir);
  uint64_t available, total, free;
  EXPECT_FALSE(fault_.DiskFreeSpace("D:\\", &available, &total, &free));
  fault_.RestoreVolume('d');
  EXPECT_EQ(fault_.LogicalDrives(), (1u << 3) | (1u << 4));

  // The sizes are in bytes, here 1500 MiB free of 4000 MiB. The one free figure is reported both
  // as free and as available, and a folder on the drive gets the same answer as its root.
  fault_.SetFreeSpace('e', 1500ull << 20, 4000ull << 20);
  ASSERT_TRUE(fault_.DiskFreeSpace("E:\\rec", &available, &total, &free));
  EXPECT_EQ(free, 1500ull << 20);
  EXPECT_EQ(available, 1500ull << 20);
  EXPECT_EQ(total, 4000ull << 20);
  fault_.ClearFreeSpace('e');
  ASSERT_TRUE(fault_.DiskFreeSpace("E:\\rec", &available, &total, &free));
  // The real size depends on the machine, so the test can only check that the set value is gone.
  EXPECT_NE(total, 4000ull << 20);
}

TEST_F(Faults, HeldMutexTimesOutUntilReleased) {
  // The lock folder is moved into the temporary folder, so this name cannot meet a mutex of the
  // same name used elsewhere on the machine.
  test::ScopedSetting locks("KEZ_LOCK_DIR", temp_.Sub("locks"));
  fault_.HoldMutex("Global\\XKezLocalWriterRecycleMutex");
  std::unique_ptr<Mutex> mutex;
  // Initial ownership is asked for while the mutex is held. The call still succeeds, but hands
  // over the mutex unowned.
  ASSERT_TRUE(fault_
                  .NewMutex("Global\\XKezLocalWriterRecycleMutex", true,
                            nullptr, &mutex)
                  .ok());
  EXPECT_EQ(mutex->Lock(0), WaitResult::kTimeout);
  EXPECT_EQ(mutex->Lock(20), WaitResult::kTimeout);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fault_.ReleaseMutex("Global\\XKezLocalWriterRecycleMutex");
  });
  EXPECT_EQ(mutex->Lock(kInfinite), WaitResult::kAcquired);
  releaser.join();
  // Only the infinite wait above took the mutex, so one Unlock succeeds. Had NewMutex granted
  // ownership as well, the second Unlock would succeed too.
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_FALSE(mutex->Unlock());  // initial ownership was not given while held
}

TEST_F(Faults, AllocationFailureAfterN) {
  // Two more allocations succeed and the third returns null; -1 lifts the limit.
  fault_.FailAllocationsAfter(2);
  void* a = fault_.AllocZeroed(8);
  void* b = fault_.AllocZeroed(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(fault_.AllocZeroed(8), nullptr);
  fault_.FailAllocationsAfter(-1);
  void* c = fault_.AllocZeroed(8);
  EXPECT_NE(c, nullptr);
  for (void* p : {a, b, c}) fault_.Free(p);
}

TEST_F(Faults, VirtualClockStandsStillUntilMoved) {
  KezSystemTime start{};
  start.year = 2024;
  start.month = 5;
  start.day = 6;
  start.hour = 23;
  start.minute = 59;
  start.second = 30;
  const int64_t startUnix = LocalToUnix(start);
  // The clock is set in milliseconds, hence the factor 1000. The extra 500 shows up in the
  // millisecond field and is dropped from UnixTime.
  fault_.UseVirtualClock(startUnix * 1000 + 500);
  // Only differences from this reading are checked, so the starting value of the monotonic clock
  // does not matter.
  const uint64_t mono = fault_.MonotonicMs();
  EXPECT_EQ(fault_.UnixTime(), startUnix);
  KezSystemTime now = fault_.LocalTime();
  EXPECT_EQ(now.minute, 59);
  EXPECT_EQ(now.millisecond, 500);
  const auto realStart = std::chrono::steady_clock::now();
  fault_.SleepMs(60 * 1000);  // returns at once
  EXPECT_EQ(fault_.MonotonicMs() - mono, 60000u);
  now = fault_.LocalTime();
  EXPECT_EQ(now.day, 7);  // past midnight
  EXPECT_EQ(now.minute, 0);
  EXPECT_EQ(now.second, 30);
  // 11 minutes on top of the 60 seconds slept make the 12 minutes checked next.
  fault_.AdvanceMs(11 * 60 * 1000);
  EXPECT_EQ(fault_.UnixTime(), startUnix + 12 * 60);
  // Twelve virtual minutes must pass without really waiting for them.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart,
            std::chrono::seconds(5));
  fault_.UseRealClock();
  EXPECT_NEAR(static_cast<double>(fault_.UnixTime()),
              static_cast<double>(time(nullptr)), 2.0);
}

// A bounded wait that runs out moves the virtual clock by its full time-out. The total since start
// grows from 60000 to 120000 to 300000 ms.
TEST_F(Faults, BoundedWaitsTimeOutInVirtualTime) {
  test::ScopedSetting locks("KEZ_LOCK_DIR", temp_.Sub("locks"));
  fault_.UseVirtualClock();
  const uint64_t start = fault_.MonotonicMs();

  auto never = fault_.NewEvent(true, false);
  EXPECT_FALSE(never->Wait(60000));
  EXPECT_EQ(fault_.MonotonicMs() - start, 60000u);

  auto stop = fault_.NewEvent(true, false);
  // The worker's own wait has no limit and adds no time; only the Join that gives up adds its 60
  // seconds.
  auto worker = fault_.StartThread([&] { stop->Wait(kInfinite); });
  EXPECT_FALSE(worker->Join(60000));  // "did not end within 60 seconds"
  EXPECT_EQ(fault_.MonotonicMs() - start, 120000u);
  stop->Set();
  EXPECT_TRUE(worker->Join(kInfinite));

  std::unique_ptr<Mutex> mutex;
  ASSERT_TRUE(fault_.NewMutex(nullptr, false, nullptr, &mutex).ok());
  std::thread([&] { mutex->Lock(0); }).join();  // ends holding it: abandoned
  auto release = fault_.NewEvent(true, false);
  auto held = fault_.NewEvent(true, false);
  // A second thread has to own the mutex, since a Lock by the owner itself would succeed as
  // recursion. It also takes over the abandoned state, so the main thread sees a plain time-out.
  std::thread owner([&] {
    EXPECT_EQ(mutex->Lock(kInfinite), WaitResult::kAbandoned);
    held->Set();
    release->Wait(kInfinite);
    mutex->Unlock();
  });
  // Without this wait the main thread could reach the mutex first and acquire it.
  held->Wait(kInfinite);
  EXPECT_EQ(mutex->Lock(180000), WaitResult::kTimeout);
  EXPECT_EQ(fault_.MonotonicMs() - start, 300000u);
  // The owner waits for this event without limit, so it must be set before the join.
  release->Set();
  owner.join();

  // A signalled event is not a time-out and moves no time.
  auto set = fault_.NewEvent(false, true);
  EXPECT_TRUE(set->Wait(60000));
  EXPECT_EQ(fault_.MonotonicMs() - start, 300000u);
}

TEST_F(Faults, AdvancingTheClockEndsAWaitEarly) {
  fault_.UseVirtualClock();
  // With so long a real slice the wait should end through the clock jump: 10000 ms go past its
  // limit of 5000.
  fault_.SetRealWaitSliceMs(60000);
  auto never = fault_.NewEvent(true, false);
  std::thread mover([&] {
    // The pause lets the main thread enter its wait before the clock jumps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fault_.AdvanceMs(10000);
  });
  EXPECT_FALSE(never->Wait(5000));
  mover.join();
}

TEST_F(Faults, CapturesDebugLines) {
  // DebugLog takes no platform argument; this makes its lines arrive at fault_.
  test::ScopedPlatform use(&fault_);
  std::vector<std::string> hooked;
  fault_.SetDebugHook([&](const std::string& line) { hooked.push_back(line); });
  DebugLog("(Recycle) Create Mutex Fail , value = %d \n", 5);
  // Part of a line is enough for a match: the logged text goes on with a space and a newline.
  EXPECT_TRUE(fault_.Logged("(Recycle) Create Mutex Fail , value = 5"));
  EXPECT_FALSE(fault_.Logged("(Keepdays)"));
  ASSERT_EQ(fault_.DebugLines().size(), 1u);
  EXPECT_EQ(hooked, fault_.DebugLines());
  fault_.ClearDebugLines();
  EXPECT_TRUE(fault_.DebugLines().empty());
  // The hook refers to the local vector, and fault_ outlives the test body, so the hook is taken
  // out here.
  fault_.SetDebugHook(nullptr);
}

}  // namespace
}  // namespace kez
