// Drives that count only while their disk is mounted (KEZ_DRIVES
// "mount=required"): the mount test itself, the option among the others,
// an unmounted drive that looks exactly like a missing one, a mounted one
// that works, and a recording that moves on to the next storage folder
// while the first one's disk is away.
#include "platform/mount_point.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filemgr/recording/recording_fixture.h"
#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ScopedSetting;
using test::TempDir;

// A folder the kernel lists as a mount point (other than "/"), found in
// /proc/self/mounts rather than by the test under test; empty when none of
// the usual ones is there.
std::string KnownMountPoint(bool writable) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> listed;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, folder;
    fields >> device >> folder;
    listed.push_back(folder);
  }
  for (const char* candidate : {"/dev/shm", "/proc", "/sys", "/dev", "/run"}) {
    bool isListed = false;
    for (const std::string& folder : listed) isListed |= folder == candidate;
    if (!isListed) continue;
    if (writable && access(candidate, W_OK) != 0) continue;
    return candidate;
  }
  return "";
}

TEST(IsOwnMountPoint, TellsMountPointsFromPlainFolders) {
  TempDir temp;
  ASSERT_EQ(mkdir(temp.Sub("plain").c_str(), 0777), 0);
  std::ofstream(temp.Sub("file")).close();
  EXPECT_TRUE(IsOwnMountPoint("/"));
  EXPECT_FALSE(IsOwnMountPoint(temp.Sub("plain")));
  EXPECT_FALSE(IsOwnMountPoint(temp.Sub("plain") + "/"));
  EXPECT_FALSE(IsOwnMountPoint(temp.Sub("missing")));
  EXPECT_FALSE(IsOwnMountPoint(temp.Sub("file")));
  EXPECT_FALSE(IsOwnMountPoint(""));
  const std::string mounted = KnownMountPoint(false);
  if (mounted.empty()) {
    GTEST_SKIP() << "no mount point besides / found in /proc/self/mounts";
  }
  EXPECT_TRUE(IsOwnMountPoint(mounted)) << mounted;
  EXPECT_TRUE(IsOwnMountPoint(mounted + "/")) << mounted;
}

// Waits (real time, at most 10 s) until `condition` holds.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(IsMountedRecently, FollowsAMountAndAnUnmountSoon) {
  const std::string mounted = KnownMountPoint(false);
  if (mounted.empty()) {
    GTEST_SKIP() << "no mount point besides / found in /proc/self/mounts";
  }
  TempDir temp;
  // A link to a mount point stands in for a disk mounted on the folder.
  const std::string folder = temp.Sub("mnt");
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  EXPECT_FALSE(IsMountedRecently(folder));
  ASSERT_EQ(rmdir(folder.c_str()), 0);
  ASSERT_EQ(symlink(mounted.c_str(), folder.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return IsMountedRecently(folder); }));
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  EXPECT_TRUE(Eventually([&] { return !IsMountedRecently(folder); }));
}

TEST(MountRequiredSetting, ParsesAmongTheOtherOptions) {
  TempDir temp;
  ASSERT_EQ(mkdir(temp.Sub("plain").c_str(), 0777), 0);
  const std::string plain = temp.Sub("plain");
  const struct {
    std::string entry;
    int type;  // DriveType of the letter
  } cases[] = {
      {"c=" + plain + ",mount=required", kDriveNoRootDir},  // not mounted
      {"d=" + plain + ", type=removable , MOUNT = Required", kDriveNoRootDir},
      {"e=" + plain + ",type=removable", kDriveRemovable},
      {"f=/,mount=required,type=remote", kDriveRemote},  // "/" is mounted
      {"g=" + plain + ",type=ramdisk,mount=required,capacity_mb=5",
       kDriveNoRootDir},
      {"h=/,mount=optional", kDriveNoRootDir},  // not understood: left out
      {"i=/,mount", kDriveNoRootDir},
      {"j=/,mount=", kDriveNoRootDir},
      {"k=/,mount=required,mount=sometimes", kDriveNoRootDir},
  };
  std::string spec;
  for (const auto& c : cases) spec += c.entry + ";";
  ScopedSetting drives("KEZ_DRIVES", spec);
  Platform* platform = Platform::Default();
  uint32_t bits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string root = c.entry.substr(0, 1) + ":\\";
    EXPECT_EQ(platform->DriveType(root), c.type);
    if (c.type != kDriveNoRootDir) bits |= 1u << (c.entry[0] - 'a');
  }
  EXPECT_EQ(platform->LogicalDrives(), bits);
}

TEST(MountRequiredSetting, UnmountedDriveLooksLikeAMissingOne) {
  TempDir temp;
  test::ScopedDrives drives(temp.path(), "d,mount=required;e");
  Platform* platform = Platform::Default();
  for (const char* path : {"d:\\x.avi", "q:\\x.avi"}) {  // q is no drive
    SCOPED_TRACE(path);
    std::unique_ptr<File> file;
    Status s = platform->NewFile(path, OpenMode::kCreateAlways, &file);
    EXPECT_EQ(s.cause(), FileError::kBadPath);
    EXPECT_FALSE(platform->CreateFolder(std::string(path, 3) + "rec").ok());
    uint64_t available = 1, total = 1, free = 1;
    EXPECT_FALSE(platform->DiskFreeSpace(std::string(path, 3), &available,
                                         &total, &free));
    EXPECT_EQ(platform->MapPath(path), "");
    EXPECT_EQ(platform->DriveType(std::string(path, 3)), kDriveNoRootDir);
  }
  EXPECT_EQ(platform->LogicalDrives(), 1u << ('e' - 'a'));
  // Nothing landed in the empty mount folder.
  EXPECT_FALSE(platform->FileExists(drives.folder('d') + "/x.avi"));
  EXPECT_FALSE(platform->FileExists(drives.folder('d') + "/rec"));
}

TEST(MountRequiredSetting, MountedDriveHasItsVolume) {
  const std::string mounted = KnownMountPoint(true);
  if (mounted.empty()) {
    GTEST_SKIP() << "no writable mount point besides / found in "
                    "/proc/self/mounts";
  }
  ScopedSetting drives("KEZ_DRIVES", "m=" + mounted + ",mount=required");
  Platform* platform = Platform::Default();
  EXPECT_EQ(platform->DriveType("m:\\"), kDriveFixed);
  uint64_t available = 0, total = 0, free = 0;
  EXPECT_TRUE(platform->DiskFreeSpace("m:\\", &available, &total, &free));
  EXPECT_GT(total, 0u);
  const std::string name =
      "kez_mount_test_" + std::to_string(getpid()) + ".tmp";
  std::unique_ptr<File> file;
  ASSERT_TRUE(
      platform->NewFile("m:\\" + name, OpenMode::kCreateAlways, &file).ok());
  file.reset();
  EXPECT_EQ(platform->MapPath("m:\\" + name), mounted + "/" + name);
  EXPECT_TRUE(platform->RemoveFile("m:\\" + name).ok());
}

// Two storage folders, the first on a drive whose disk is not mounted.
class UnmountedStorageFolder : public test::RecordingTest {
 protected:
  UnmountedStorageFolder()
      : mountDrives_(temp_.path(),
                     "d,mount=required,capacity_mb=100000;"
                     "e,capacity_mb=100000") {}
  test::ScopedDrives mountDrives_;
};

TEST_F(UnmountedStorageFolder, RecordingGoesToTheNextFolder) {
  Start(1, {"D:\\rec\\", "E:\\rec\\"});
  // Free space as the drives themselves report it.
  fault_.ClearFreeSpace('d');
  fault_.ClearFreeSpace('e');
  const int stream = Open("event20230529140509003.avi");
  ASSERT_GE(stream, 0);
  for (int i = 0; i < 10; ++i) {
    test::Frame frame;
    frame.key = i == 0;
    frame.sequence = i + 1;
    frame.time = test::CameraTime(14, 5, 9, i * 40);
    ASSERT_EQ(Send(stream, frame), 0);
  }
  Close(stream);
  ASSERT_TRUE(WaitRecords(1));
  const std::string video =
      "/rec/recordingsvr/videoserver/cam-server/events/cam03/20230529/"
      "event20230529140509003.avi";
  EXPECT_TRUE(GetPlatform()->FileExists(mountDrives_.folder('e') + video));
  // The system disk below the empty mount folder stayed empty.
  EXPECT_FALSE(GetPlatform()->FileExists(mountDrives_.folder('d') + "/rec"));
}

}  // namespace
}  // namespace kez
