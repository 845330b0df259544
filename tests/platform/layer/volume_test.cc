// Simulated volumes (capacity_mb): free space follows the files on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace kez {
namespace {

constexpr uint64_t kMB = 1048576;

class SimulatedVolume : public ::testing::Test {
 protected:
  SimulatedVolume()
      : drives_(temp_.path(), "d,capacity_mb=100;e,type=removable") {}

  // A sparse file of `mb` megabytes: apparent size only, no blocks.
  void Sparse(const std::string& path, uint64_t mb) {
    std::unique_ptr<File> file;
    ASSERT_TRUE(platform_->NewFile(path, OpenMode::kCreateAlways, &file).ok());
    ASSERT_TRUE(file->SetLength(mb * kMB).ok());
  }
  uint64_t FreeOfD() {
    uint64_t available = 1, total = 1, free = 1;
    EXPECT_TRUE(platform_->DiskFreeSpace("D:\\", &available, &total, &free));
    EXPECT_EQ(total, 100 * kMB);
    EXPECT_EQ(available, free);
    return free;
  }

  Platform* platform_ = Platform::Default();
  test::TempDir temp_;
  test::ScopedDrives drives_;
};

TEST_F(SimulatedVolume, FreeSpaceChangesAsFilesComeAndGo) {
  EXPECT_EQ(FreeOfD(), 100 * kMB);
  Sparse("D:\\a.avi", 30);
  EXPECT_EQ(FreeOfD(), 70 * kMB);
  ASSERT_TRUE(platform_->CreateFolder("D:\\rec").ok());
  Sparse("D:\\rec\\b.avi", 60);
  EXPECT_EQ(FreeOfD(), 10 * kMB);
  Sparse("D:\\rec\\c.avi", 25);
  EXPECT_EQ(FreeOfD(), 0u);  // never below zero
  ASSERT_TRUE(platform_->RemoveFile("D:\\rec\\b.avi").ok());
  EXPECT_EQ(FreeOfD(), 45 * kMB);
  ASSERT_TRUE(platform_->RemoveFile("D:\\a.avi").ok());
  ASSERT_TRUE(platform_->RemoveFile("D:\\rec\\c.avi").ok());
  EXPECT_EQ(FreeOfD(), 100 * kMB);
}

TEST_F(SimulatedVolume, LinksAreNotCounted) {
  Sparse("E:\\big", 500);
  ASSERT_EQ(symlink((drives_.folder('e') + "/big").c_str(),
                    (drives_.folder('d') + "/link").c_str()),
            0);
  ASSERT_EQ(symlink(drives_.folder('e').c_str(),
                    (drives_.folder('d') + "/dirlink").c_str()),
            0);
  EXPECT_EQ(FreeOfD(), 100 * kMB);
}

TEST_F(SimulatedVolume, RealVolumeReportsStatvfs) {
  uint64_t available = 0, total = 0, free = 0;
  ASSERT_TRUE(platform_->DiskFreeSpace("e:\\", &available, &total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, free);
  EXPECT_EQ(platform_->DriveType("e:\\"), kDriveRemovable);
  EXPECT_EQ(platform_->LogicalDrives(), (1u << 3) | (1u << 4));
  // A Linux path has the figures of the file system it is on.
  EXPECT_TRUE(platform_->DiskFreeSpace(temp_.path() + "/not/yet/there",
                                       &available, &total, &free));
}

// A real drive is asked by a thread of its own; a child forked afterwards
// has no such thread and must still get its answers.
TEST_F(SimulatedVolume, ForkedChildStillGetsItsDrivesAnswers) {
  uint64_t available = 0, total = 0, free = 0;
  ASSERT_TRUE(platform_->DiskFreeSpace("e:\\", &available, &total, &free));
  const pid_t child = fork();
  if (child == 0) {
    const bool answered =
        platform_->DiskFreeSpace("e:\\", &available, &total, &free) &&
        platform_->DriveType("e:\\") == kDriveRemovable;
    _exit(answered ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  // A child that waits for the parent's thread never ends: killed after a
  // deadline far beyond the answer's time.
  if (!test::WaitForCondition(
          [&] { return waitpid(child, &status, WNOHANG) == child; }, 10000)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the forked child got no answer about drive e";
}

// A real drive's free space, its type and its bit agree on whether the
// drive exists: its folder must be a folder (or a link to one).
TEST_F(SimulatedVolume, RealVolumeExistsOnlyAsAFolder) {
  const std::string folder = drives_.folder('e');
  const std::string elsewhere = temp_.path() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(close(creat((elsewhere + "/file").c_str(), 0644)), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool exists;
  };
  const Case cases[] = {
      {"a folder", [&] { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0); }, true},
      {"missing", [] {}, false},
      {"a file", [&] { ASSERT_EQ(close(creat(folder.c_str(), 0644)), 0); },
       false},
      {"a link to a folder",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0); }, true},
      {"a link to a file",
       [&] {
         ASSERT_EQ(symlink((elsewhere + "/file").c_str(), folder.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0) {
      ASSERT_EQ(
          S_ISDIR(st.st_mode) ? rmdir(folder.c_str()) : unlink(folder.c_str()),
          0);
    }
    c.make();
    uint64_t available = 0, total = 0, free = 0;
    EXPECT_EQ(platform_->DiskFreeSpace("E:\\", &available, &total, &free),
              c.exists);
    EXPECT_EQ(total > 0, c.exists);
    EXPECT_EQ(platform_->DriveType("e:\\") == kDriveRemovable, c.exists);
    EXPECT_EQ((platform_->LogicalDrives() & (1u << 4)) != 0, c.exists);
  }
}

// What a thread that must not wait may take instead of a query: the last
// answer of a real drive, while it is recent, and nothing once a query has
// failed; a simulated volume keeps none, as it counts its files afresh.
TEST_F(SimulatedVolume, RealVolumeKeepsItsLastAnswerForAWhile) {
  const uint64_t kLong = 3600 * 1000;
  uint64_t available = 0, total = 0, free = 0, recent = 0;
  EXPECT_FALSE(platform_->RecentFreeSpace("e:\\", kLong, &recent));

  ASSERT_TRUE(platform_->DiskFreeSpace("E:\\", &available, &total, &free));
  ASSERT_TRUE(platform_->RecentFreeSpace("e:\\rec\\cam", kLong, &recent));
  EXPECT_EQ(recent, free);
  platform_->SleepMs(2);
  EXPECT_FALSE(platform_->RecentFreeSpace("e:\\", 0, &recent));

  ASSERT_TRUE(platform_->DiskFreeSpace("D:\\", &available, &total, &free));
  EXPECT_FALSE(platform_->RecentFreeSpace("d:\\", kLong, &recent));
  platform_->RefreshFreeSpace("d:\\", 0);
  EXPECT_FALSE(platform_->RecentFreeSpace("d:\\", kLong, &recent));

  const std::string folder = drives_.folder('e');
  ASSERT_EQ(rename(folder.c_str(), (folder + ".gone").c_str()), 0);
  EXPECT_FALSE(platform_->DiskFreeSpace("E:\\", &available, &total, &free));
  EXPECT_FALSE(platform_->RecentFreeSpace("e:\\", kLong, &recent));
  ASSERT_EQ(rename((folder + ".gone").c_str(), folder.c_str()), 0);
  // A refresh asks only once the last query is old enough, failed or not.
  platform_->RefreshFreeSpace("e:\\", kLong);
  EXPECT_FALSE(platform_->RecentFreeSpace("e:\\", kLong, &recent));
  platform_->SleepMs(2);
  platform_->RefreshFreeSpace("e:\\", 0);
  EXPECT_TRUE(platform_->RecentFreeSpace("e:\\", kLong, &recent));
}

}  // namespace
}  // namespace kez
