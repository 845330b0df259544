// Windows paths onto drive folders: letters, case, "." and "..", Linux paths.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ScopedDrives;
using test::ScopedSetting;
using test::TempDir;

// The temporary folder is declared before `drives_`, whose constructor needs its path. The
// platform pointer is fetched before the drives are configured, so these tests rely on the
// platform honouring drives set up afterwards.
class PathMapping : public ::testing::Test {
 protected:
  PathMapping() : drives_(temp_.path(), "d;E") {}
  // `rest` brings its own leading slash, so an empty one gives the drive's folder without a
  // trailing slash.
  std::string D(const std::string& rest) { return drives_.folder('d') + rest; }
  Platform* platform_ = Platform::Default();
  TempDir temp_;
  ScopedDrives drives_;
};

TEST_F(PathMapping, MapsTheTableOfPaths) {
  // Made directly on disk, so the spelling that the mapping has to find does not depend on the
  // platform under test.
  ASSERT_EQ(mkdir(D("/rec").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(D("/rec/RecordingSvr").c_str(), 0777), 0);
  struct Case {
    std::string path;
    std::string mapped;
  };
  const std::vector<Case> cases = {
      {"D:\\", D("")},
      {"d:", D("")},
      {"D:\\rec", D("/rec")},
      {"D:\\rec\\", D("/rec")},
      {"d:\\REC\\recordingsvr\\x",
       D("/rec/RecordingSvr/x")},  // existing components found in any case
      {"D:\\Rec\\New\\Deeper",
       D("/rec/New/Deeper")},  // missing ones keep their case
      {"D:/rec//RecordingSvr/./a", D("/rec/RecordingSvr/a")},
      {"D:\\rec\\..\\rec\\x", D("/rec/x")},
      {"D:\\..\\..\\etc\\passwd",
       D("/etc/passwd")},  // never above the drive's root
      {"D:\\rec\\..\\..\\..", D("")},
      {"e:\\a\\b", drives_.folder('e') + "/a/b"},
      {"Q:\\x", ""},  // not configured: no volume
      {"", ""},
  };
  // An empty result is how MapPath reports that a path has no volume.
  for (const auto& c : cases)
    EXPECT_EQ(platform_->MapPath(c.path), c.mapped) << c.path;
}

TEST_F(PathMapping, CreatedFolderIsFoundInAnyCase) {
  ASSERT_TRUE(platform_->CreateFolder("D:\\rec").ok());
  ASSERT_TRUE(platform_->CreateFolder("D:\\rec\\RecordingSvr").ok());
  std::unique_ptr<File> file;
  ASSERT_TRUE(
      platform_
          ->NewFile("d:\\rec\\recordingsvr\\x", OpenMode::kCreateAlways, &file)
          .ok());
  file.reset();
  struct stat st;
  // The exact spelling on disk proves that the lower-case path led into the existing folder.
  EXPECT_EQ(stat(D("/rec/RecordingSvr/x").c_str(), &st), 0);
  EXPECT_TRUE(platform_->FileExists("D:\\REC\\RECORDINGSVR\\X"));
  std::vector<FindData> entries;
  ASSERT_TRUE(platform_->FindFiles("D:\\rec\\*", &entries).ok());
  // A second entry would mean that the other spelling had made a folder of its own.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "RecordingSvr");  // as created
}

TEST_F(PathMapping, ExactNameWinsOverOtherCases) {
  ASSERT_EQ(mkdir(D("/Cam").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(D("/cam").c_str(), 0777), 0);
  EXPECT_EQ(platform_->MapPath("D:\\cam\\f"), D("/cam/f"));
  EXPECT_EQ(platform_->MapPath("D:\\Cam\\f"), D("/Cam/f"));
  // Neither folder is spelled CAM, so the tie goes to byte order, where "C" (0x43) comes before
  // "c" (0x63).
  EXPECT_EQ(platform_->MapPath("D:\\CAM\\f"),
            D("/Cam/f"));  // the first in byte order
}

TEST_F(PathMapping, UnknownDriveHasNoVolume) {
  std::unique_ptr<File> file;
  // An unknown drive is a bad path, not a missing file, even when the mode would create the file.
  EXPECT_EQ(platform_->NewFile("z:\\f", OpenMode::kCreateAlways, &file).cause(),
            FileError::kBadPath);
  EXPECT_EQ(platform_->CreateFolder("Z:\\rec").cause(), FileError::kBadPath);
  EXPECT_FALSE(platform_->FileExists("z:\\"));
  std::vector<FindData> entries;
  EXPECT_EQ(platform_->FindFiles("Z:\\*.*", &entries).cause(),
            FileError::kBadPath);
  EXPECT_EQ(platform_->DriveType("z:\\"), kDriveNoRootDir);
}

TEST_F(PathMapping, DriveWhoseFolderIsMissingHasNoVolume) {
  // The drive stays configured; only its folder goes. rmdir succeeds because nothing has been put
  // into it.
  ASSERT_EQ(rmdir(drives_.folder('e').c_str()), 0);
  EXPECT_EQ(platform_->MapPath("E:\\x"), "");
  // Bit 0 stands for drive a, so 1 << 3 is d alone; bit 4 for e has gone with its folder.
  EXPECT_EQ(platform_->LogicalDrives(), 1u << 3);
  EXPECT_EQ(platform_->DriveType("e:\\"), kDriveNoRootDir);
}

TEST_F(PathMapping, LinuxPathsPassThrough) {
  ASSERT_EQ(mkdir(temp_.Sub("Host").c_str(), 0777), 0);
  // Backslashes count as separators in Linux paths too, and the file itself need not exist.
  EXPECT_EQ(platform_->MapPath(temp_.path() + "/Host\\KezRSW_Repair.ini"),
            temp_.Sub("Host/KezRSW_Repair.ini"));
  // The search for existing names in any case applies here as well: "host" finds "Host".
  EXPECT_EQ(platform_->MapPath(temp_.path() + "/host/x"), temp_.Sub("Host/x"));
  // ".." at the root stays at the root, and the doubled slash that follows it collapses.
  EXPECT_EQ(platform_->MapPath("/../" + temp_.path() + "/./Host/../Host"),
            temp_.Sub("Host"));
}

TEST(DriveSettings, ParsesTypesAndRejectsNonsense) {
  TempDir temp;
  // With these folders in place, the g entry can only fail because of its type, not because of a
  // missing folder.
  for (char c : std::string("cdefgh"))
    mkdir(temp.Sub(std::string(1, c)).c_str(), 0777);
  // Spaces around names and values, a slash at the end of a folder and an empty entry between
  // semicolons must all be tolerated. A bad entry costs only its own drive, not the ones around
  // it.
  const std::string spec =
      "c=" + temp.Sub("c") + ",type=removable;" +  //
      "D=" + temp.Sub("d") + ",type=RAMDISK,capacity_mb=5;" +
      "e=" + temp.Sub("e") + "/,type=remote ;" +       //
      " f = " + temp.Sub("f") + " , type = cdrom ;" +  //
      "g=" + temp.Sub("g") + ",type=floppy;" +         // unknown type
      "h=relative/folder;" +                           // not absolute
      "ij=" + temp.Sub("h") + ";" +                    // not a letter
      "k=" + temp.Sub("k") + ",capacity_mb=-1;" + ";";
  ScopedSetting drives("KEZ_DRIVES", spec);
  Platform* platform = Platform::Default();
  EXPECT_EQ(platform->DriveType("c:\\"), kDriveRemovable);
  EXPECT_EQ(platform->DriveType("d:\\"), kDriveRamdisk);
  EXPECT_EQ(platform->DriveType("E:\\"), kDriveRemote);
  // The slash at the end of e's configured folder must not turn up doubled in the mapped path.
  EXPECT_EQ(platform->MapPath("e:\\x"), temp.Sub("e/x"));
  EXPECT_EQ(platform->DriveType("f:\\"), kDriveCdrom);
  EXPECT_EQ(platform->DriveType("g:\\"), kDriveNoRootDir);
  EXPECT_EQ(platform->DriveType("h:\\"), kDriveNoRootDir);
  EXPECT_EQ(platform->DriveType("k:\\"), kDriveNoRootDir);
  // Bits 2 to 5 are c, d, e and f. The exact match also shows that "ij" produced neither an i nor
  // a j.
  EXPECT_EQ(platform->LogicalDrives(), 0b111100u);
}

TEST(DriveSettings, EmptySettingMeansNoDrives) {
  // An empty value differs from an unset one: it switches all drives off, while an unset one falls
  // back to drive c.
  ScopedSetting drives("KEZ_DRIVES", "");
  EXPECT_EQ(Platform::Default()->LogicalDrives(), 0u);
  EXPECT_EQ(Platform::Default()->MapPath("c:\\x"), "");
}

TEST(DriveSettings, UnsetMeansDriveCInTheUsersDataFolder) {
  TempDir temp;
  ScopedSetting xdg("XDG_DATA_HOME", temp.Sub("data"));
  // A null value removes the variable for the life of this object.
  ScopedSetting drives("KEZ_DRIVES", nullptr);
  EXPECT_EQ(Platform::Default()->LogicalDrives(), 1u << 2);  // c only, created
  EXPECT_EQ(Platform::Default()->MapPath("C:\\rec"),
            temp.Sub("data/KezLocalWriter/c/rec"));
  {
    // With XDG_DATA_HOME unset, the folder derives from HOME through .local/share. The inner scope
    // ends these two settings before the next case sets its own.
    ScopedSetting noXdg("XDG_DATA_HOME", nullptr);
    ScopedSetting home("HOME", temp.Sub("home"));
    EXPECT_EQ(Platform::Default()->MapPath("C:\\"),
              temp.Sub("home/.local/share/KezLocalWriter/c"));
  }
  {
    // Never the system's root, even for a user whose home is "/".
    ScopedSetting noXdg("XDG_DATA_HOME", nullptr);
    ScopedSetting home("HOME", "/");
    std::string mapped = Platform::Default()->MapPath("C:\\");
    EXPECT_NE(mapped, "/");
  }
}

}  // namespace
}  // namespace kez
