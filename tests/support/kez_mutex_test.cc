// CKezMutex and CShareRestrictedSD.
#include "support/kez_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/share_restricted_sd.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

class KezMutex : public ::testing::Test {
 protected:
  KezMutex() : locks_("KEZ_LOCK_DIR", temp_.Sub("locks")) {}
  // Declared before locks_ because the constructor passes temp_.Sub("locks") to it, and members
  // are built in declaration order.
  test::TempDir temp_;
  test::ScopedSetting locks_;
};

TEST_F(KezMutex, LockZeroOnAMutexHeldByAnotherThreadReturnsAtOnce) {
  // The same steps run once for an unnamed mutex and once for a named one, so both kinds must give
  // the same results.
  for (const char* name :
       {static_cast<const char*>(nullptr), "Global\\KezMutexTestHeld"}) {
    CKezMutex mutex(false, name, nullptr);
    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
      EXPECT_EQ(mutex.Lock(-1), 1);
      // Set only after Lock has returned, so the main thread's attempts below meet a mutex that is
      // surely taken.
      held = true;
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(mutex.Unlock(), 1);
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mutex.Lock(0), 0);
    EXPECT_EQ(mutex.Lock(10), 0);
    done = true;
    holder.join();
    // The two timed-out attempts must leave nothing behind: once the holder has finished, one Lock
    // and one Unlock work as on a fresh mutex.
    EXPECT_EQ(mutex.Lock(0), 1);
    EXPECT_EQ(mutex.Unlock(), 1);
  }
}

TEST_F(KezMutex,
       OwnerThreadEndedWithoutReleasingIsAcquiredAndOneUnlockFreesIt) {
  CKezMutex mutex(false, nullptr, nullptr);
  // The thread ends while it still owns the mutex, and join returns only after that end, so the
  // next Lock finds an owner that no longer exists.
  std::thread([&] { EXPECT_EQ(mutex.Lock(0), 1); }).join();
  EXPECT_EQ(mutex.Lock(100), 1);
  EXPECT_EQ(mutex.Unlock(), 1);
  int other = -1;
  // Tried from a second thread, so that success shows the mutex is free to others and not just to
  // the thread that last held it.
  std::thread([&] {
    other = mutex.Lock(0);
    if (other == 1) mutex.Unlock();
  }).join();
  EXPECT_EQ(other, 1);
}

TEST_F(KezMutex, UnlockVariants) {
  CKezMutex mutex;
  EXPECT_EQ(mutex.Unlock(), 0);  // not held
  int32_t previous = 99;
  // Unlike the plain Unlock above, the overload with a count returns 1 although nobody holds the
  // mutex, and it accepts a null pointer for the previous count.
  EXPECT_EQ(mutex.Unlock(3, &previous), 1);
  EXPECT_EQ(mutex.Unlock(1, nullptr), 1);
  // Created as already owned, so the first Unlock succeeds without a Lock and the second finds
  // nothing to release.
  CKezMutex owned(true, nullptr, nullptr);
  EXPECT_EQ(owned.Unlock(), 1);
  EXPECT_EQ(owned.Unlock(), 0);
}

TEST_F(KezMutex, NegativeTimeoutWaitsWithoutLimit) {
  CKezMutex mutex;
  ASSERT_EQ(mutex.Lock(0), 1);
  // Starts at -1, which is neither the 0 nor the 1 that Lock gives here, so an unchanged value
  // means that Lock has not returned.
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    result = mutex.Lock(-1);
    mutex.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, -1);  // still waiting
  EXPECT_EQ(mutex.Unlock(), 1);
  waiter.join();
  EXPECT_EQ(result, 1);
}

TEST_F(KezMutex, CreationFailureThrows) {
  test::WriteWholeFile(temp_.Sub("not-a-folder"), "x");
  // The lock folder setting now names a regular file, so no lock file can be made beneath it and a
  // named mutex must fail.
  test::ScopedSetting locks("KEZ_LOCK_DIR", temp_.Sub("not-a-folder"));
  EXPECT_THROW(CKezMutex(false, "Global\\KezMutexTestNoFolder", nullptr),
               KezResourceException);
  try {
    CKezMutex mutex(false, "Global\\KezMutexTestNoFolder", nullptr);
  } catch (const KezResourceException& e) {
    EXPECT_EQ(e.status().cause(), FileError::kBadPath);
  }
  CKezMutex local(false, nullptr, nullptr);  // unnamed ones need no folder
}

// args: name, ready file.  Takes the mutex and waits to be killed.
KEZ_TEST_HELPER(kez_mutex_holder) {
  CKezMutex mutex(false, args[0].c_str(), nullptr);
  if (mutex.Lock(-1) != 1) return 3;
  // Written only after the lock is taken, because the parent polls this file to learn that the
  // mutex is held.
  test::WriteWholeFile(args[1], "held");
  // pause returns after a handled signal, so the loop keeps the process, and with it the lock,
  // alive until it is killed.
  for (;;) pause();
}

// args: name.  Exit code: the result of Lock(0).
KEZ_TEST_HELPER(kez_mutex_try) {
  CKezMutex mutex(false, args[0].c_str(), nullptr);
  int result = mutex.Lock(0);
  if (result == 1) mutex.Unlock();
  return result;
}

TEST_F(KezMutex, ProcessKilledWhileHoldingLeavesItToTheNextOwner) {
  const std::string ready = temp_.Sub("ready");
  pid_t holder = test::StartHelper("kez_mutex_holder",
                                   {"Global\\KezMutexTestKilled", ready});
  // Polls for up to 10000 rounds of about 1 ms, so a helper that never gets ready cannot hang the
  // test.
  for (int i = 0; i < 10000 && test::ReadWholeFile(ready).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CKezMutex mutex(false, "Global\\KezMutexTestKilled", nullptr);
  EXPECT_EQ(mutex.Lock(0), 0);
  EXPECT_EQ(test::RunHelper("kez_mutex_try", {"Global\\KezMutexTestKilled"}),
            0);
  // SIGKILL cannot be caught, so the holder runs no destructor and no Unlock.
  kill(holder, SIGKILL);
  test::WaitHelper(holder);
  EXPECT_EQ(mutex.Lock(5000), 1);  // abandoned counts as acquired
  EXPECT_EQ(test::RunHelper("kez_mutex_try", {"Global\\KezMutexTestKilled"}),
            0);  // held once
  EXPECT_EQ(mutex.Unlock(), 1);
  EXPECT_EQ(test::RunHelper("kez_mutex_try", {"Global\\KezMutexTestKilled"}),
            1);  // one Unlock freed it
  EXPECT_EQ(mutex.Unlock(), 0);
}

TEST_F(KezMutex, SharedDescriptorGrantsEveryoneFullAccess) {
  CShareRestrictedSD sd;
  MutexSecurity* attributes = sd.GetAttributes();
  ASSERT_NE(attributes, nullptr);
  EXPECT_TRUE(attributes->everyoneFullAccess);
  ASSERT_NE(sd.acl(), nullptr);
  EXPECT_EQ(sd.acl()->entryCount, 1u);
  EXPECT_EQ(sd.acl()->entries[0].mask, 268435456u);  // generic-all
  EXPECT_EQ(sd.acl()->entries[0].trustee, kWorldIdentifier);

  // A umask of 077 would cut 0666 down to 0600, so finding 0666 below shows that the mode does not
  // depend on the umask. The mask belongs to the whole process and is put back straight after the
  // creation.
  const mode_t old = umask(077);
  CKezMutex shared(false, "Global\\XKezLocalWriterRecycleMutex", attributes);
  umask(old);
  struct stat st;
  ASSERT_EQ(
      stat(
          temp_.Sub("locks/mutex.Global%5CXKezLocalWriterRecycleMutex").c_str(),
          &st),
      0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(KezMutex, SharedDescriptorBuildFailurePrintsAndGivesNull) {
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  // Zero lets no allocation through, so building the descriptor fails at its first one.
  fault.FailAllocationsAfter(0);
  ::testing::internal::CaptureStdout();
  CShareRestrictedSD sd;
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sd.GetAttributes(), nullptr);
  EXPECT_EQ(sd.acl(), nullptr);
  EXPECT_EQ(printed.rfind("HeapAlloc()   failed   with   error   ", 0), 0u)
      << printed;
  // A negative count ends the simulated failures, so the mutex below is created with normal
  // allocations and a null security argument.
  fault.FailAllocationsAfter(-1);
  CKezMutex fallback(false, "Global\\KezMutexTestDefaultSecurity",
                     sd.GetAttributes());  // default access
}

}  // namespace
}  // namespace kez
