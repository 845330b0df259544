// A drive whose file system stops answering (kez_faultfs frozen: every
// call into it waits, as on a share whose server hangs).  The platform's
// questions about the drive (its type, its free space, whether a path on it
// exists) used to wait with it, on whatever thread asked: a host thread
// taking in a frame, an open choosing its folder.  They return now, with
// the drive missing, and find it again once it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testsupport/fault_fs.h"
#include "testsupport/helper_process.h"
#include "testsupport/private_mounts.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace kez {
namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

bool HasFreeSpace(const std::string& root) {
  uint64_t available = 0, total = 0, totalFree = 0;
  return GetPlatform()->DiskFreeSpace(root, &available, &total, &totalFree);
}

// Runs `question` on a thread of its own and waits for it with a deadline
// far above the platform's bound: true when it returned.  A question that
// never returns is left to the thaw.
bool Returns(const std::function<void()>& question,
             std::vector<std::thread>* stuck) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread asking([question, done] {
    question();
    *done = true;
  });
  if (test::WaitForCondition([&] { return done->load(); }, 10000)) {
    asking.join();
    return true;
  }
  stuck->push_back(std::move(asking));
  return false;
}

KEZ_TEST_HELPER(frozen_drive) {
  std::vector<std::string> a = args;
  std::string why;
  if (!test::InPrivateMounts(&a, &why)) return test::NoMount(why);
  const std::string root = a.at(0);
  test::FaultFs frozen;
  if (!frozen.Mount(KEZ_FAULTFS_PATH, root + "/backing", root + "/s", &why)) {
    return test::NoMount(why);
  }
  test::WriteWholeFile(root + "/backing/file", "x");
  const std::string local = root + "/d";
  std::system(("mkdir -p " + local).c_str());
  setenv("KEZ_DRIVES", ("s=" + root + "/s;d=" + local).c_str(), 1);
  ReloadPlatformSettings();
  Platform* platform = GetPlatform();
  Check(HasFreeSpace("s:\\") && platform->DriveType("s:\\") > kDriveNoRootDir,
        "the drive is not there before the freeze");

  Check(frozen.Set("freeze"), "cannot freeze");
  std::vector<std::thread> stuck;
  struct Question {
    const char* what;
    std::function<bool()> missing;  // true: answered as a missing drive
  };
  const std::vector<Question> questions = {
      {"free space", [] { return !HasFreeSpace("s:\\"); }},
      {"free space again", [] { return !HasFreeSpace("s:\\"); }},
      {"drive type",
       [platform] { return platform->DriveType("s:\\") == kDriveNoRootDir; }},
      {"logical drives",
       [platform] { return (platform->LogicalDrives() & (1u << 18)) == 0; }},
      {"file exists", [platform] { return !platform->FileExists("s:\\file"); }},
  };
  for (const Question& q : questions) {
    bool missing = false;
    Check(Returns([&] { missing = q.missing(); }, &stuck),
          std::string(q.what) + " waits for the frozen drive");
    Check(missing, std::string(q.what) + ": the frozen drive is not missing");
  }
  Check(Returns([&] { Check(HasFreeSpace("d:\\"), "drive d lost"); }, &stuck),
        "a question about another drive waits for the frozen one");

  Check(frozen.Set("thaw"), "cannot thaw");
  for (std::thread& t : stuck) t.join();
  Check(test::WaitForCondition([] { return HasFreeSpace("s:\\"); }),
        "the drive is not found again once it answers");
  Check(platform->FileExists("s:\\file"), "its file is not found again");
  frozen.Unmount();
  return failures == 0 ? 0 : 1;
}

TEST(FrozenDriveTest, VolumeQuestionsReturnWhileTheDriveDoesNotAnswer) {
  test::TempDir temp;
  test::ExpectHelperPasses("frozen_drive", {temp.path()}, 90, "kez_faultfs");
}

}  // namespace
}  // namespace kez
