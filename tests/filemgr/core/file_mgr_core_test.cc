// CKezFileMgr's host table, setters, worker life and Stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "filemgr/file_mgr.h"
#include "testlib/fault_platform.h"
#include "testsupport/event_recorder.h"

namespace kez {
namespace {

using test::EventRecorder;
using test::FaultPlatform;
using test::ScopedPlatform;
using ::testing::ElementsAre;

// Copies at most 31 characters and cuts longer text. The braces zero the block first, so
// everything after the copied text stays zero.
HostRecordBlock Record(const char* text) {
  HostRecordBlock record{};
  for (size_t i = 0; text[i] != '\0' && i < 31; ++i)
    record[i] = static_cast<uint8_t>(text[i]);
  return record;
}

// Each host gets the same record and an empty detail block, so the tests tell entries apart by
// name alone. The result is the table index, or -1 when the table is full.
int AddHost(CKezFileMgr& mgr, const char* name) {
  return mgr.AddHost(Record("RecordingSvr"), HostDetailBlock{}, name);
}

TEST(FileMgrHostTableTest, ThirdHostIsRefusedAndTheFirstStartsTheWorker) {
  CKezFileMgr mgr;
  EXPECT_FALSE(mgr.HasWorker());
  EXPECT_EQ(AddHost(mgr, "one"), 0);
  EXPECT_TRUE(mgr.HasWorker());
  EXPECT_TRUE(mgr.IsRunning());
  EXPECT_EQ(AddHost(mgr, "two"), 1);
  EXPECT_EQ(AddHost(mgr, "three"), -1);
  EXPECT_EQ(mgr.Host(0).hostName, "one");
  EXPECT_EQ(mgr.Host(1).hostName, "two");
  // The first byte of "RecordingSvr", showing that the record block was stored with the entry.
  EXPECT_EQ(mgr.Host(0).hostRecord[0], 'R');
}

// Removing one host sets the closing flag even though "two" is still registered. The freed index 0
// is handed out again, ahead of any new one.
TEST(FileMgrHostTableTest, RemovedEntryIsTakenAgain) {
  CKezFileMgr mgr;
  ASSERT_EQ(AddHost(mgr, "one"), 0);
  ASSERT_EQ(AddHost(mgr, "two"), 1);
  EXPECT_EQ(mgr.RemoveHost(0), 0);
  EXPECT_TRUE(mgr.IsClosing());
  EXPECT_EQ(mgr.Host(0).inUse.load(), 0);
  EXPECT_EQ(AddHost(mgr, "three"), 0);
  EXPECT_EQ(mgr.Host(0).hostName, "three");
}

TEST(FileMgrHostTableTest, RemoveHostOutsideTheTableDoesNothing) {
  CKezFileMgr mgr;
  ASSERT_EQ(AddHost(mgr, "one"), 0);
  // Index 1 lies within the table but is unused, and 2 is the first index past its end. RemoveHost
  // returns 0 for these as it does for a real removal, so only the state of entry 0 can show that
  // nothing happened.
  for (int host : {-1, 1, 2, 1000, INT32_MIN})
    EXPECT_EQ(mgr.RemoveHost(host), 0);
  EXPECT_EQ(mgr.Host(0).inUse.load(), 1);
}

TEST(FileMgrSettersTest, StoragePathsSkipFoldersInsideListedOnes) {
  CKezFileMgr mgr;
  mgr.SetStoragePaths({"D:\\rec\\", "D:\\rec\\sub\\", "E:\\rec\\"});
  // The subfolder is dropped, not kept as a gap, so "E:\\rec\\" moves up to index 1, the index the
  // failure count below uses.
  EXPECT_THAT(mgr.GetStorageFolders(), ElementsAre("D:\\rec\\", "E:\\rec\\"));
  mgr.AddFolderFailure(1, 3);
  EXPECT_EQ(mgr.GetFolderFailure(1), 3);
  // A new list replaces the old one with fresh counters.
  mgr.SetStoragePaths({"F:\\a\\", "F:\\a\\", "G:\\b\\"});
  // An exact duplicate is dropped like a subfolder. "G:\\b\\" therefore takes index 1, where the
  // old list had counted 3 failures, and must start at 0.
  EXPECT_THAT(mgr.GetStorageFolders(), ElementsAre("F:\\a\\", "G:\\b\\"));
  EXPECT_EQ(mgr.GetFolderFailure(1), 0);
  EXPECT_EQ(mgr.GetCurrentFolder(), 0);
}

// Covers an empty list first, then an index past a list of one folder. Reading a counter that does
// not exist gives 0 instead of failing.
TEST(FileMgrSettersTest, FailureCountersOutsideTheListAreIgnored) {
  CKezFileMgr mgr;
  mgr.AddFolderFailure(0, 1);
  mgr.SetFolderFailure(-1, 50);
  EXPECT_EQ(mgr.GetFolderFailure(0), 0);
  mgr.SetStoragePaths({"D:\\rec\\"});
  mgr.SetFolderFailure(5, 50);
  EXPECT_EQ(mgr.GetFolderFailure(0), 0);
}

// Passing null is ignored, so this setter cannot be used to unregister a callback.
TEST(FileMgrSettersTest, NullCallbackKeepsTheOldOne) {
  CKezFileMgr mgr;
  EventRecorder events;
  EXPECT_EQ(mgr.GetCallback(), nullptr);
  mgr.SetEventCallback(&events);
  mgr.SetEventCallback(nullptr);
  EXPECT_EQ(mgr.GetCallback(), &events);
}

TEST(FileMgrSettersTest, InitialValuesAndPlainSetters) {
  CKezFileMgr mgr;
  EXPECT_EQ(mgr.GetMode(), 0);
  EXPECT_EQ(mgr.GetMinFreeMB(), 1024);
  EXPECT_EQ(mgr.GetCallbackContext(), 0);
  EXPECT_EQ(mgr.GetHostTypeFolder(), "");
  mgr.SetMode(1);
  mgr.SetMinFreeSpace(1536);
  mgr.SetCallbackContext(7);
  mgr.SetHostType(1);
  EXPECT_EQ(mgr.GetMode(), 1);
  EXPECT_EQ(mgr.GetMinFreeMB(), 1536);
  EXPECT_EQ(mgr.GetCallbackContext(), 7);
  EXPECT_EQ(mgr.GetHostType(), 1);
  // The folder name follows from the host type: empty until a type is set, "VIDEOSERVER" for type
  // 1.
  EXPECT_EQ(mgr.GetHostTypeFolder(), "VIDEOSERVER");
}

TEST(FileMgrStopTest, WithoutWorkerOnlySetsClosing) {
  CKezFileMgr mgr;
  EventRecorder events;
  mgr.SetEventCallback(&events);
  mgr.Stop();
  EXPECT_TRUE(mgr.IsClosing());
  EXPECT_FALSE(mgr.HasWorker());
  EXPECT_EQ(events.Total(), 0);
}

TEST(FileMgrStopTest, SendsStoppedOnceWithTheContext) {
  CKezFileMgr mgr;
  EventRecorder events;
  mgr.SetEventCallback(&events);
  mgr.SetCallbackContext(1);
  ASSERT_EQ(AddHost(mgr, "one"), 0);
  mgr.Stop();
  EXPECT_FALSE(mgr.HasWorker());
  EXPECT_FALSE(mgr.IsRunning());
  ASSERT_EQ(events.Total(), 1);
  const auto stopped = events.Events()[0];
  EXPECT_EQ(stopped.code, WRITER_EVENT_STOPPED);
  EXPECT_EQ(stopped.value, 2);
  EXPECT_EQ(stopped.context, 1);
  // A second Stop finds no worker and sends nothing.
  mgr.Stop();
  EXPECT_EQ(events.Total(), 1);
}

TEST(FileMgrStopTest, AddHostAfterStopStartsANewWorker) {
  CKezFileMgr mgr;
  ASSERT_EQ(AddHost(mgr, "one"), 0);
  mgr.Stop();
  // Frees entry 0 so that the next AddHost can return 0. The closing flag left by Stop and
  // RemoveHost must not keep the new worker from running.
  mgr.RemoveHost(0);
  EXPECT_EQ(AddHost(mgr, "again"), 0);
  EXPECT_TRUE(mgr.HasWorker());
  EXPECT_TRUE(mgr.IsRunning());
}

// The recorder lives outside the inner block, so the count is read after the destructor has
// finished. Unlike Stop, destruction ends a live worker without a STOPPED event.
TEST(FileMgrStopTest, DestructionSendsNothing) {
  EventRecorder events;
  {
    CKezFileMgr mgr;
    mgr.SetEventCallback(&events);
    ASSERT_EQ(AddHost(mgr, "one"), 0);
  }
  EXPECT_EQ(events.Total(), 0);
}

// A platform that holds the worker until the test opens the gate, as a
// callback that does not return would: every turn of the worker ends with
// its gate, a lock of flushLock of at most 200 ms, and the gate blocks every
// lock with that time-out.  No other lock of the manager has it.
class GatedPlatform : public PlatformWrapper {
 public:
  explicit GatedPlatform(Platform* target) : PlatformWrapper(target) {}

  // Wraps every mutex, whatever its name, because the gate is chosen at each lock by its time-out.
  // On failure the caller's pointer is left untouched.
  Status NewMutex(const char* name, bool initiallyOwned,
                  const MutexSecurity* security,
                  std::unique_ptr<Mutex>* mutex) override {
    std::unique_ptr<Mutex> real;
    Status s = target()->NewMutex(name, initiallyOwned, security, &real);
    if (s.ok()) *mutex = std::make_unique<GatedMutex>(this, std::move(real));
    return s;
  }

  // The gate never closes again: later passes find open_ set and go straight through.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForBlockedWaiter(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return blocked_ > 0; });
  }

 private:
  // Must match the time-out the worker passes. With another value nothing would block, and
  // WaitForBlockedWaiter would return false.
  static constexpr uint32_t kWorkerGateMs = 200;

  class GatedMutex : public Mutex {
   public:
    GatedMutex(GatedPlatform* owner, std::unique_ptr<Mutex> real)
        : owner_(owner), real_(std::move(real)) {}
    WaitResult Lock(uint32_t timeoutMs) override {
      // Waits before the real mutex is taken, so a thread held at the gate does not own it and
      // locks with other time-outs still work.
      if (timeoutMs == kWorkerGateMs) owner_->Pass();
      return real_->Lock(timeoutMs);
    }
    bool Unlock() override { return real_->Unlock(); }

   private:
    // Not owned: the platform must outlive each mutex it made, which is why the tests declare it
    // before the manager.
    GatedPlatform* owner_;
    std::unique_ptr<Mutex> real_;
  };

  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted and announced before waiting, so WaitForBlockedWaiter sees the thread while it is
    // held. The wait releases mutex_, which lets Open get in.
    ++blocked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --blocked_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int blocked_ = 0;
};

// The worker does not end within 60 s (virtual): Stop reports error 22
// instead of STOPPED, counts a failure of the current folder, and still
// waits for the worker before it returns.
TEST(FileMgrStopTest, BlockedWorkerMakesStopReportTimeout) {
  FaultPlatform fault;
  fault.UseVirtualClock();
  GatedPlatform gated(&fault);
  // Installed before the manager exists, so that the manager's mutexes come from the gated
  // platform.
  ScopedPlatform use(&gated);
  EventRecorder events;
  {
    CKezFileMgr mgr;
    mgr.SetEventCallback(&events);
    mgr.SetCallbackContext(1);
    mgr.SetStoragePaths({"D:\\rec\\"});
    ASSERT_EQ(AddHost(mgr, "one"), 0);
    // Stop must not begin until the worker is held; otherwise the worker could end in time and
    // STOPPED would be sent.
    ASSERT_TRUE(gated.WaitForBlockedWaiter(5000));

    std::atomic<bool> stopped{false};
    // Stop needs its own thread because it returns only after the gate opens, and this thread
    // opens it.
    std::thread stopper([&] {
      mgr.Stop();
      stopped = true;
    });
    ASSERT_TRUE(events.WaitForError(WRITER_ERR_TIMEOUT, 1, 10000));
    EXPECT_FALSE(stopped.load()) << "Stop returned while the worker still ran";
    gated.Open();
    stopper.join();
    EXPECT_FALSE(mgr.HasWorker());
    EXPECT_EQ(mgr.GetFolderFailure(0), 1);
  }
  ASSERT_EQ(events.Total(), 1);
  const auto timeout = events.Events()[0];
  EXPECT_EQ(timeout.code, WRITER_EVENT_ERROR);
  EXPECT_EQ(timeout.errorCode(), WRITER_ERR_TIMEOUT);
  EXPECT_FALSE(timeout.hadText);
  EXPECT_EQ(+timeout.errorInfo.textSize, 0);
  EXPECT_EQ(timeout.context, 1);
  EXPECT_EQ(events.Count(WRITER_EVENT_STOPPED), 0);
}

// Regression: the timeout counts a failure of the current folder, which must
// not index an empty folder list.
TEST(FileMgrStopTest, TimeoutWithoutStorageFoldersCountsNothing) {
  FaultPlatform fault;
  fault.UseVirtualClock();
  GatedPlatform gated(&fault);
  ScopedPlatform use(&gated);
  EventRecorder events;
  // The report of the time-out releases the worker.
  events.SetHook([&](const test::RecordedEvent& e) {
    // Stop runs on the test's own thread below, so no later statement could open the gate; without
    // this hook the call would not return.
    if (e.code == WRITER_EVENT_ERROR) gated.Open();
  });
  // Declared last and so destroyed first, while the recorder and the platforms its worker uses
  // still exist.
  CKezFileMgr mgr;
  mgr.SetEventCallback(&events);
  ASSERT_EQ(AddHost(mgr, "one"), 0);
  ASSERT_TRUE(gated.WaitForBlockedWaiter(5000));
  mgr.Stop();
  EXPECT_FALSE(mgr.HasWorker());
  EXPECT_EQ(events.CountError(WRITER_ERR_TIMEOUT), 1);
  EXPECT_EQ(events.Count(WRITER_EVENT_STOPPED), 0);
  EXPECT_TRUE(mgr.GetStorageFolders().empty());
}

}  // namespace
}  // namespace kez
