// kez_faultfs mounted in a mount namespace of the test's own: each mode is
// switched on through the control file and what it does to the callers and
// to the backing folder is checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fault_fs.h"
#include "testsupport/helper_process.h"
#include "testsupport/private_mounts.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using test::FaultFs;

// Failed checks of this helper process. The cases run outside RUN_ALL_TESTS, so they count here
// instead of using gtest assertions, and the exit code carries the result to the test.
int failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

// The errno of a call that returned -1, 0 for one that worked.
int ErrorOf(int result) { return result < 0 ? errno : 0; }

// Returns the errno of the first step that fails, 0 when all work. The fsync is part of the
// result, so an error the file system reports only when data is flushed is seen too. Without
// O_CREAT in `flags` the file must exist; without O_TRUNC its old tail stays.
int WriteFile(const std::string& path, const std::string& text, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | flags, 0644);
  if (fd < 0) return errno;
  int error = ErrorOf(static_cast<int>(write(fd, text.data(), text.size())));
  if (error == 0) error = ErrorOf(fsync(fd));
  close(fd);
  return error;
}

// The first line of the status. Without a newline, find gives npos and the whole text is returned,
// so an unexpected status shows up in the failure message.
std::string Mode(const FaultFs& faults) {
  const std::string status = faults.Status();
  return status.substr(0, status.find('\n'));
}

// What each case works on: the same files seen directly (`backing`) and through the daemon
// (`mount`). `faults` is borrowed from the helper, which keeps it alive for the whole case.
struct Mounted {
  std::string backing;
  std::string mount;
  FaultFs* faults;
};

// Each change is made through the mount and checked in the backing folder, so the mount cannot
// vouch for itself.
void PassesThrough(const Mounted& m) {
  Check(Mode(*m.faults) == "normal", "starts as " + Mode(*m.faults));
  Check(WriteFile(m.mount + "/a", "hello", O_CREAT | O_TRUNC) == 0,
        "cannot write through the mount");
  Check(test::ReadWholeFile(m.backing + "/a") == "hello",
        "the write did not reach the backing folder");
  Check(mkdir((m.mount + "/sub").c_str(), 0755) == 0 &&
            fs::is_directory(m.backing + "/sub"),
        "mkdir did not reach the backing folder");
  Check(rename((m.mount + "/a").c_str(), (m.mount + "/sub/b").c_str()) == 0 &&
            test::ReadWholeFile(m.backing + "/sub/b") == "hello",
        "rename did not reach the backing folder");
  // An open file that is unlinked leaves nothing behind.
  const int fd = open((m.mount + "/sub/b").c_str(), O_RDONLY);
  Check(unlink((m.mount + "/sub/b").c_str()) == 0, "unlink failed");
  char byte = 0;
  Check(fd >= 0 && read(fd, &byte, 1) == 1 && byte == 'h',
        "an unlinked open file cannot be read");
  if (fd >= 0) close(fd);
  // Checked after the close, because a file system may keep an unlinked open file under another
  // name until its last user is gone.
  Check(fs::is_empty(m.backing + "/sub"),
        "the unlinked file left something in the backing folder");
  for (const auto& entry : fs::directory_iterator(m.mount)) {
    Check(entry.path().filename() != ".faultfs", "the control file is listed");
  }
  Check(!fs::exists(m.backing + "/.faultfs"),
        "the control file is in the backing folder");
  Check(!m.faults->Set("sideways"), "an unknown mode was taken");
  Check(!m.faults->Set("delay 9 3"), "a delay whose bounds cross was taken");
  Check(Mode(*m.faults) == "normal", "a refused line changed the mode");
}

// Which calls a mode refuses and with what, and that the backing folder
// receives nothing it refused.
void ModesRefuse(const Mounted& m) {
  // One call under one mode. `call` returns an errno, and `error` is the one expected, with 0 for
  // a call the mode must let through; the read cases return -1 on wrong contents, which matches no
  // expected value.
  struct Case {
    const char* mode;
    const char* what;
    std::function<int()> call;
    int error;
  };
  const std::string f = m.mount + "/f";
  const std::string backed = m.backing + "/f";
  const std::vector<Case> cases = {
      {"cut", "write", [&] { return WriteFile(f, "x", 0); }, EIO},
      {"cut", "create", [&] { return WriteFile(m.mount + "/n", "x", O_CREAT); },
       EIO},
      {"cut", "truncate", [&] { return ErrorOf(truncate(f.c_str(), 1)); }, EIO},
      {"cut", "unlink", [&] { return ErrorOf(unlink(f.c_str())); }, EIO},
      {"cut", "rename",
       [&] { return ErrorOf(rename(f.c_str(), (m.mount + "/g").c_str())); },
       EIO},
      {"cut", "read",
       [&] { return test::ReadWholeFile(f) == "original" ? 0 : -1; }, 0},
      {"readonly", "write", [&] { return WriteFile(f, "x", 0); }, EROFS},
      {"readonly", "create",
       [&] { return WriteFile(m.mount + "/n", "x", O_CREAT); }, EROFS},
      {"readonly", "mkdir",
       [&] { return ErrorOf(mkdir((m.mount + "/d").c_str(), 0755)); }, EROFS},
      {"readonly", "unlink", [&] { return ErrorOf(unlink(f.c_str())); }, EROFS},
      {"readonly", "read",
       [&] { return test::ReadWholeFile(f) == "original" ? 0 : -1; }, 0},
      {"nospace", "append", [&] { return WriteFile(f, "x", O_APPEND); },
       ENOSPC},
      {"nospace", "create empty",
       [&] {
         const int fd =
             open((m.mount + "/e").c_str(), O_CREAT | O_WRONLY, 0644);
         // Saved before close and unlink, either of which may overwrite errno. The unlink is done
         // here because the loop does not look for /e.
         const int error = fd < 0 ? errno : 0;
         if (fd >= 0) close(fd);
         unlink((m.mount + "/e").c_str());
         return error;
       },
       0},
  };
  for (const Case& c : cases) {
    // Restored directly in the backing folder, so a case starts from the same 8 bytes whatever the
    // one before did. The nospace append would need a ninth byte, which is why it must fail.
    test::WriteWholeFile(backed, "original");
    Check(m.faults->Set(c.mode), std::string("cannot set ") + c.mode);
    const int error = c.call();
    Check(error == c.error, std::string(c.mode) + " " + c.what + ": got " +
                                std::to_string(error) + ", not " +
                                std::to_string(c.error));
    Check(test::ReadWholeFile(backed) == "original",
          std::string(c.mode) + " " + c.what + " changed the backing file");
    // The names the create, mkdir and rename cases would leave behind if a refused call still
    // reached the backing folder.
    Check(!fs::exists(m.backing + "/n") && !fs::exists(m.backing + "/d") &&
              !fs::exists(m.backing + "/g"),
          std::string(c.mode) + " " + c.what + " created a file");
    Check(m.faults->Set("normal"), "cannot set normal");
  }
  // Overwriting in place grows nothing, so a full disk takes it.
  Check(m.faults->Set("nospace"), "cannot set nospace");
  // Four bytes over the first four of eight, without O_TRUNC: the size stays 8 and the tail "inal"
  // survives.
  Check(WriteFile(f, "ORIG", 0) == 0, "nospace refused an overwrite in place");
  Check(test::ReadWholeFile(backed) == "ORIGinal",
        "the overwrite did not arrive: " + test::ReadWholeFile(backed));
  Check(m.faults->Counter("failed") > 0, "no refusal was counted");
}

void DelayHoldsEachWrite(const Mounted& m) {
  Check(m.faults->Set("delay 40 60"), "cannot set the delay");
  Check(Mode(*m.faults) == "delay 40 60", "mode reads " + Mode(*m.faults));
  // Counters are compared as a difference, since only the delays from here on matter. At least 4
  // is asked for, not exactly 4, because the create below is inside the measured span as well.
  const long before = m.faults->Counter("delayed");
  const auto start = std::chrono::steady_clock::now();
  // Three writes and an fsync: four delays of at least 40 ms each.
  const int fd = open((m.mount + "/slow").c_str(), O_CREAT | O_WRONLY, 0644);
  for (int i = 0; i < 3 && fd >= 0; ++i) {
    Check(write(fd, "abc", 3) == 3, "a delayed write failed");
  }
  Check(fd >= 0 && fsync(fd) == 0, "a delayed fsync failed");
  if (fd >= 0) close(fd);
  const auto took = std::chrono::steady_clock::now() - start;
  // Only the lower bound is checked: a busy machine can stretch the calls far beyond 60 ms each.
  Check(took >= std::chrono::milliseconds(160),
        "four delayed calls took only " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(took)
                    .count()) +
            " ms");
  Check(m.faults->Counter("delayed") - before >= 4, "delays not counted");
  Check(test::ReadWholeFile(m.backing + "/slow") == "abcabcabc",
        "the delayed writes did not all arrive");
}

void FreezeHoldsEveryCaller(const Mounted& m) {
  test::WriteWholeFile(m.backing + "/f", "x");
  // Opened before: a create would wait in the kernel for the directory
  // that the frozen stat holds, and never reach the file system.
  const int fd = open((m.mount + "/w").c_str(), O_CREAT | O_WRONLY, 0644);
  Check(fd >= 0, "cannot create the file to write");
  // Set before the freeze so that the thaw has a mode other than normal to return to; a thaw that
  // merely reset the mode would be caught at the end.
  Check(m.faults->Set("delay 1 1"), "cannot set the delay");
  Check(m.faults->Set("freeze"), "cannot freeze");
  std::atomic<int> done{0};
  // Whatever a caller asks waits: a stat, a free-space question, a write.
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    struct stat st {};
    stat((m.mount + "/f").c_str(), &st);
    ++done;
  });
  callers.emplace_back([&] {
    struct statvfs st {};
    statvfs(m.mount.c_str(), &st);
    ++done;
  });
  callers.emplace_back([&] {
    Check(write(fd, "w", 1) == 1, "the held write failed");
    ++done;
  });
  // The control file must still answer while everything else is held, or this count could not be
  // read. Waiting for all three first gives the check of `done` below its meaning: by then every
  // caller has reached the daemon.
  Check(
      test::WaitForCondition([&] { return m.faults->Counter("blocked") == 3; }),
      "the callers were not all held: " + m.faults->Status());
  Check(done == 0, "a caller went through a frozen file system");
  Check(Mode(*m.faults) == "freeze", "mode reads " + Mode(*m.faults));
  Check(m.faults->Set("thaw"), "cannot thaw");
  // Comes before the joins because it has a deadline: after 30 seconds it prints the failure,
  // whereas a join on a caller still held would only end when Run's 60-second limit kills the
  // helper.
  Check(test::WaitForCondition([&] { return done == 3; }),
        "the callers were not released by the thaw");
  for (std::thread& caller : callers) caller.join();
  if (fd >= 0) close(fd);
  Check(
      Mode(*m.faults) == "delay 1 1",
      "thaw did not return to the mode before the freeze: " + Mode(*m.faults));
  // Read after the join, so the held write has returned; it must have been kept and carried out,
  // not dropped.
  Check(test::ReadWholeFile(m.backing + "/w") == "w",
        "the held write did not arrive after the thaw");
}

// Maps the name a test passes to Run to its function. The names must match exactly: the helper
// looks them up with at(), which throws on an unknown one. The map is built on first use and never
// destroyed.
const std::map<std::string, std::function<void(const Mounted&)>>& Cases() {
  static const auto* cases =
      new std::map<std::string, std::function<void(const Mounted&)>>{
          {"passes_through", PassesThrough},
          {"modes_refuse", ModesRefuse},
          {"delay", DelayHoldsEachWrite},
          {"freeze", FreezeHoldsEveryCaller},
      };
  return *cases;
}

// Arguments are the root folder and the case name, followed by the marker that InPrivateMounts
// takes off, hence the copy. The namespace must be entered before Mount starts the daemon. Failing
// at either step returns kNoMount, so the test is skipped, while a failed check returns 1.
KEZ_TEST_HELPER(faultfs_case) {
  std::vector<std::string> a = args;
  std::string why;
  if (!test::InPrivateMounts(&a, &why)) return test::NoMount(why);
  FaultFs faults;
  const Mounted m{a.at(0) + "/backing", a.at(0) + "/mount", &faults};
  if (!faults.Mount(KEZ_FAULTFS_PATH, m.backing, m.mount, &why)) {
    return test::NoMount(why);
  }
  Cases().at(a.at(1))(m);
  faults.Unmount();
  return failures == 0 ? 0 : 1;
}

class FaultFsTest : public ::testing::Test {
 protected:
  // Runs one case in a fresh helper process, so neither a mode nor the failure count carries over
  // from another case. ASSERT_NE stops before the second check, so a hang is reported once.
  void Run(const std::string& name) {
    const int rc =
        test::RunInPrivateMounts("faultfs_case", {temp_.Sub("root"), name}, 60);
    if (rc == test::kNoMount) {
      GTEST_SKIP() << "this machine cannot mount kez_faultfs in a private "
                      "mount namespace (the reason is printed above)";
    }
    ASSERT_NE(rc, -1) << "the helper hung and was killed";
    EXPECT_EQ(rc, 0) << "the helper printed what failed";
  }

  // Owned by the test process and removed after the helper has ended. The mount exists only in the
  // helper's namespace, so the removal here sees plain folders.
  test::TempDir temp_;
};

TEST_F(FaultFsTest, PassesThroughAndHidesItsControlFile) {
  Run("passes_through");
}

TEST_F(FaultFsTest, ModesRefuseWhatTheyStopAndPassTheRest) {
  Run("modes_refuse");
}

TEST_F(FaultFsTest, DelayHoldsEachWriteAndFsync) { Run("delay"); }

TEST_F(FaultFsTest, FreezeHoldsEveryCallerUntilThaw) { Run("freeze"); }

}  // namespace
}  // namespace kez
