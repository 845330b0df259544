// Machine-wide named mutexes across processes: exclusion, timed waits,
// owner death, access of the lock objects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::RunHelper;
using test::StartHelper;
using test::WaitHelper;

// A helper process reports to its test through its exit code alone. The helpers use 4 and 5 for
// failures of their own, so those numbers must stay free here.
int ExitCodeOf(WaitResult result) {
  switch (result) {
    case WaitResult::kAcquired:
      return 0;
    case WaitResult::kAbandoned:
      return 1;
    case WaitResult::kTimeout:
      return 2;
    default:
      return 3;
  }
}

// args: name, timeout ms.  Exit code: 0 acquired, 1 abandoned, 2 timeout.
KEZ_TEST_HELPER(try_named_mutex) {
  std::unique_ptr<Mutex> mutex;
  if (!Platform::Default()
           ->NewMutex(args[0].c_str(), false, nullptr, &mutex)
           .ok())
    return 4;
  WaitResult result = mutex->Lock(static_cast<uint32_t>(std::stoul(args[1])));
  // An abandoned mutex is owned by the waiter just like an acquired one. Without the Unlock this
  // process would end holding it and the next waiter would find it abandoned again.
  if (result == WaitResult::kAcquired || result == WaitResult::kAbandoned)
    mutex->Unlock();
  return ExitCodeOf(result);
}

// args: name, ready file, then "forever" (hold until killed), "exit" (end the
// process holding it) or a number of ms to hold it before releasing.
KEZ_TEST_HELPER(hold_named_mutex) {
  std::unique_ptr<Mutex> mutex;
  if (!Platform::Default()
           ->NewMutex(args[0].c_str(), false, nullptr, &mutex)
           .ok())
    return 4;
  WaitResult result = mutex->Lock(kInfinite);
  // Written only after Lock has returned, so a test that sees text in this file knows the mutex is
  // held. The text is the code of the result, "0" for a normal acquisition.
  test::WriteWholeFile(args[1], std::to_string(ExitCodeOf(result)));
  if (args[2] == "forever") {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();
  }
  // _exit runs no destructors, so the mutex object gets no chance to let go of the mutex in an
  // orderly way.
  if (args[2] == "exit") _exit(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
  mutex->Unlock();
  return 0;
}

// args: name, counter file, iterations.  Adds 1 to the number in the file
// under the mutex, `iterations` times.
KEZ_TEST_HELPER(count_under_mutex) {
  std::unique_ptr<Mutex> mutex;
  if (!Platform::Default()
           ->NewMutex(args[0].c_str(), false, nullptr, &mutex)
           .ok())
    return 4;
  const int iterations = std::stoi(args[2]);
  for (int i = 0; i < iterations; ++i) {
    // An abandoned mutex counts as a failure too, since it would mean that another counting
    // process died in its turn.
    if (mutex->Lock(kInfinite) != WaitResult::kAcquired) return 5;
    std::string text = test::ReadWholeFile(args[1]);
    // The first process to get here finds no number yet and starts from 0.
    int value = text.empty() ? 0 : std::stoi(text);
    std::this_thread::yield();  // widen the window a lost update needs
    test::WriteWholeFile(args[1], std::to_string(value + 1));
    mutex->Unlock();
  }
  return 0;
}

// Each test gets a lock folder of its own, so names cannot clash with other tests or with programs
// running on the machine. temp_ must be declared before lockDir_, which is built from its path.
class NamedMutex : public ::testing::Test {
 protected:
  NamedMutex() : lockDir_("KEZ_LOCK_DIR", temp_.Sub("locks")) {}

  // Never asks for initial ownership, so a test owns the mutex only after its own Lock. A failure
  // is recorded and the pointer returned as it is, possibly null.
  std::unique_ptr<Mutex> Open(const char* name,
                              const MutexSecurity* security = nullptr) {
    std::unique_ptr<Mutex> mutex;
    Status status =
        Platform::Default()->NewMutex(name, false, security, &mutex);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return mutex;
  }
  // Waits for text and not just for the file, which may exist for a moment before it is written.
  // It gives up silently after 10000 tries of at least 1 ms, so the caller has to notice a helper
  // that never got ready.
  void WaitForFile(const std::string& path) {
    for (int i = 0; i < 10000 && test::ReadWholeFile(path).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  test::TempDir temp_;
  test::ScopedSetting lockDir_;
};

TEST_F(NamedMutex, ExcludesOtherProcesses) {
  auto mutex = Open("Global\\KezTestExclusion");
  ASSERT_EQ(mutex->Lock(0), WaitResult::kAcquired);
  // The expected 2 is the helper's code for a time-out, first without waiting and then after 30
  // ms.
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestExclusion", "0"}), 2);
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestExclusion", "30"}),
            2);
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestOther", "0"}),
            0);  // another name
  ASSERT_TRUE(mutex->Unlock());
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestExclusion", "0"}), 0);
}

TEST_F(NamedMutex, WaiterGetsItWhenTheOtherProcessReleases) {
  const std::string ready = temp_.Sub("ready");
  // The helper keeps the mutex for 50 ms after the ready file is written. The attempt without
  // waiting below has to fall within that time to see a time-out.
  pid_t holder =
      StartHelper("hold_named_mutex", {"Global\\KezTestHandOver", ready, "50"});
  WaitForFile(ready);
  auto mutex = Open("Global\\KezTestHandOver");
  EXPECT_EQ(mutex->Lock(0), WaitResult::kTimeout);
  EXPECT_EQ(mutex->Lock(kInfinite),
            WaitResult::kAcquired);  // released, not abandoned
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_EQ(WaitHelper(holder), 0);
}

TEST_F(NamedMutex, OwnerKilledWhileHoldingIsAbandoned) {
  const std::string ready = temp_.Sub("ready");
  pid_t holder = StartHelper("hold_named_mutex",
                             {"Global\\KezTestKilled", ready, "forever"});
  WaitForFile(ready);
  // Shows that the helper really got the mutex, and also catches a WaitForFile that gave up.
  ASSERT_EQ(test::ReadWholeFile(ready), "0");
  auto mutex = Open("Global\\KezTestKilled");
  EXPECT_EQ(mutex->Lock(0), WaitResult::kTimeout);
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  // WaitHelper gives a death by signal as 128 plus its number, here 128 + 9 = 137. Waiting first
  // makes sure that the owner is gone before the next Lock.
  EXPECT_EQ(WaitHelper(holder), 128 + SIGKILL);
  EXPECT_EQ(mutex->Lock(10000), WaitResult::kAbandoned);
  EXPECT_TRUE(mutex->Unlock());
  // One release frees it for everyone, and the abandonment is told once.
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestKilled", "0"}), 0);
}

TEST_F(NamedMutex, ProcessEndingWhileHoldingIsAbandoned) {
  const std::string ready = temp_.Sub("ready");
  // RunHelper returns only when the helper has ended, so nothing has to wait for the ready file
  // here.
  EXPECT_EQ(
      RunHelper("hold_named_mutex", {"Global\\KezTestExit", ready, "exit"}), 0);
  // 1 means abandoned. This helper unlocks before it ends, so the next one acquires the mutex
  // normally and returns 0.
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestExit", "1000"}), 1);
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\KezTestExit", "0"}), 0);
}

TEST_F(NamedMutex, ProcessesTakeTurnsWithoutLostUpdates) {
  const std::string counter = temp_.Sub("counter");
  std::vector<pid_t> helpers;
  for (int i = 0; i < 4; ++i) {
    helpers.push_back(StartHelper("count_under_mutex",
                                  {"Global\\KezTestCounter", counter, "200"}));
  }
  for (pid_t pid : helpers) EXPECT_EQ(WaitHelper(pid), 0);
  // 4 processes times 200 additions. If two of them ever read the same number, one addition is
  // lost and the total stays below 800.
  EXPECT_EQ(test::ReadWholeFile(counter), "800");
}

// Ownership belongs to the name and not to the handle: two Locks through two handles need two
// Unlocks, and a third one fails.
TEST_F(NamedMutex, HandlesOfOneNameInOneProcessAreOneMutex) {
  auto first = Open("Global\\KezTestSame");
  auto second = Open("Global\\KezTestSame");
  ASSERT_EQ(first->Lock(0), WaitResult::kAcquired);
  EXPECT_EQ(second->Lock(0),
            WaitResult::kAcquired);  // recursion through another handle
  EXPECT_TRUE(second->Unlock());
  EXPECT_TRUE(first->Unlock());
  EXPECT_FALSE(first->Unlock());
}

TEST_F(NamedMutex, LockObjectsOfEveryoneAreOpenToAllUsers) {
  // The strict umask must be set before the first Open, which creates the lock folder. It applies
  // to the whole process, so it is restored before the first ASSERT can leave the test early.
  const mode_t old = umask(077);
  MutexSecurity everyone;
  everyone.everyoneFullAccess = true;
  auto open = Open("Global\\KezTestEveryone", &everyone);
  auto closed = Open("Global\\KezTestDefault");
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(temp_.Sub("locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777,
            01777u);  // shared like /tmp, whatever the umask
  // The backslash of the mutex name appears in the file name as %5C, its character code in hex.
  ASSERT_EQ(
      stat(temp_.Sub("locks/mutex.Global%5CKezTestEveryone").c_str(), &st), 0);
  // With the umask 077 a plain create could not leave these bits for group and others, so
  // everyoneFullAccess has to override it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat(temp_.Sub("locks/mutex.Global%5CKezTestDefault").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the umask decides
}

// Not built on the fixture, because it needs the real default folder without KEZ_LOCK_DIR.
TEST(NamedMutexDefaults, LockFolderIsMachineWideAndSharedByAll) {
  test::ScopedSetting unset("KEZ_LOCK_DIR", nullptr);
  const std::string folder =
      access("/dev/shm", F_OK) == 0 ? "/dev/shm/kez-locks" : "/tmp/kez-locks";
  // The process id keeps runs at the same time apart in a folder that the whole machine shares.
  const std::string name =
      "Global\\KezDefaultFolderTest" + std::to_string(getpid());
  std::unique_ptr<Mutex> mutex;
  ASSERT_TRUE(
      Platform::Default()->NewMutex(name.c_str(), false, nullptr, &mutex).ok());
  const std::string lockFile = folder + "/mutex.Global%5CKezDefaultFolderTest" +
                               std::to_string(getpid());
  struct stat st;
  EXPECT_EQ(stat(lockFile.c_str(), &st), 0);
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder may already exist and belong to another user, so its mode is checked only if it is
  // this user's own.
  if (st.st_uid == geteuid()) {
    EXPECT_EQ(st.st_mode & 07777, 01777u);
  }
  // The default folder outlives the test, so the lock file is removed by hand.
  unlink(lockFile.c_str());
}

TEST_F(NamedMutex, LinkPlantedAsLockFileIsNotFollowed) {
  // The folder has to exist before the mutex is opened, so that the link can already be waiting
  // under the lock file's name.
  ASSERT_EQ(mkdir(temp_.Sub("locks").c_str(), 01777), 0);
  const std::string victim = temp_.Sub("victim");
  test::WriteWholeFile(victim, "important");
  ASSERT_EQ(symlink(victim.c_str(),
                    temp_.Sub("locks/mutex.Global%5CKezTestPlanted").c_str()),
            0);
  std::unique_ptr<Mutex> mutex;
  Status status = Platform::Default()->NewMutex("Global\\KezTestPlanted", false,
                                                nullptr, &mutex);
  EXPECT_FALSE(status.ok());
  // A failed NewMutex leaves the caller without an object, and the file behind the link keeps its
  // content.
  EXPECT_EQ(mutex, nullptr);
  EXPECT_EQ(test::ReadWholeFile(victim), "important");
}

TEST_F(NamedMutex, NamesWithAnyCharactersStayApart) {
  // Longer than the 255 bytes Linux commonly allows for a file name, so the name cannot be used as
  // it is. The second name differs only in its last character, and simply cutting both would make
  // them one mutex.
  const std::string longName(400, 'n');
  // Replacing the slash by an underscore would give this name and the next one the same lock file.
  auto a = Open("Global\\a/b");
  auto b = Open("Global\\a_b");
  auto c = Open(longName.c_str());
  auto d = Open((longName + "x").c_str());
  ASSERT_EQ(a->Lock(0), WaitResult::kAcquired);
  ASSERT_EQ(c->Lock(0), WaitResult::kAcquired);
  std::vector<std::string> names = {"Global\\a_b", longName + "x"};
  for (const auto& name : names) {
    EXPECT_EQ(RunHelper("try_named_mutex", {name, "0"}), 0)
        << name.substr(0, 20);
  }
  // The names held here must time out in another process. This shows that a long name leads to the
  // same mutex everywhere, and that the zeros above do not come from locks that exclude nobody.
  EXPECT_EQ(RunHelper("try_named_mutex", {"Global\\a/b", "0"}), 2);
  EXPECT_EQ(RunHelper("try_named_mutex", {longName, "0"}), 2);
  a->Unlock();
  c->Unlock();
}

}  // namespace
}  // namespace kez
