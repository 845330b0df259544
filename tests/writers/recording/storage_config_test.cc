// The storage-path command's process-wide step, in process: recycle groups
// and the library's own "KezNetWriter.ini" (the shared-library tests check
// the file's contents as a host sees them).
#include "writers/storage_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ScopedPlatform;
using test::ScopedSetting;
using test::TempDir;
using ::testing::ElementsAre;

// The library file lives where the test says.
class LibraryAt : public PlatformWrapper {
 public:
  explicit LibraryAt(std::string path)
      : PlatformWrapper(Platform::Default()), path_(std::move(path)) {}
  // SetStoragePaths finds its INI file through this path, so each test decides where that file
  // lies, or with an empty path that there is none.
  std::string LibraryPath() override { return path_; }

 private:
  std::string path_;
};

// The vector is zeroed and at most one byte less than the field is copied, so every path ends in a
// NUL and a longer one is cut. A StoragePathList only points at these records, so the vector must
// outlive the list.
std::vector<StoragePathRecord> Records(const std::vector<std::string>& paths) {
  std::vector<StoragePathRecord> records(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::memset(&records[i], 0, sizeof records[i]);
    std::strncpy(records[i].path, paths[i].c_str(), sizeof records[i].path - 1);
  }
  return records;
}

class StorageConfigTest : public ::testing::Test {
 protected:
  StorageConfigTest()
      : exeFolder_("KEZ_EXE_FOLDER", temp_.path()),
        lockDir_("KEZ_LOCK_DIR", temp_.path()) {}

  // Must stay the first member: members are built in declaration order, and both settings below
  // take their value from this folder's path.
  TempDir temp_;
  ScopedSetting exeFolder_;
  ScopedSetting lockDir_;
};

TEST_F(StorageConfigTest, ConfigurationFileBesideTheLibrary) {
  // The folder is the text before the last slash or backslash, and the file name is joined with a
  // backslash even after a Linux folder.
  EXPECT_EQ(StorageConfigFile("/opt/kez/lib/libKezLocalWriter.so"),
            "/opt/kez/lib\\KezNetWriter.ini");
  EXPECT_EQ(StorageConfigFile("C:\\kez\\KezLocalWriter.dll"),
            "C:\\kez\\KezNetWriter.ini");
  EXPECT_EQ(StorageConfigFile(""), "");
  // A bare file name has no folder part, so it gives no file, just as an empty path does.
  EXPECT_EQ(StorageConfigFile("libKezLocalWriter.so"), "");
}

TEST_F(StorageConfigTest, PathTextsStayInTheirFields) {
  std::vector<StoragePathRecord> records = Records({"D:\\a", ""});
  // Filling all 292 bytes removes the NUL, so the text has to end at the field's size instead of
  // running past the last record.
  std::memset(records[1].path, 'p', sizeof records[1].path);  // no terminator
  StoragePathList list{static_cast<uint32_t>(records.size()), records.data()};
  EXPECT_THAT(StoragePathTexts(&list),
              ElementsAre("D:\\a", std::string(292, 'p')));
  // A count of 3 without records must give no paths, not a read through null.
  StoragePathList none{3, nullptr};
  EXPECT_TRUE(StoragePathTexts(&none).empty());
  EXPECT_TRUE(StoragePathTexts(nullptr).empty());
}

TEST_F(StorageConfigTest, WithoutLibraryNameOnlyTheGroupsChange) {
  LibraryAt nowhere("");
  ScopedPlatform use(&nowhere);
  CNVRRecycleMgr recycle;
  std::vector<StoragePathRecord> records = Records({"D:\\Rec", "E:\\Rec"});
  StoragePathList list{2, records.data()};
  // Returns 0 because there is no file to update, yet the recycle groups below still change.
  EXPECT_EQ(SetStoragePaths(&recycle, &list), 0);
  const auto groups = recycle.GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  // Both paths land in one group, in lower case.
  EXPECT_THAT(groups[0].paths, ElementsAre("d:\\rec", "e:\\rec"));
}

TEST_F(StorageConfigTest, DamagedCountIsNotReadKeyByKey) {
  const std::string lib = temp_.Sub("libKezLocalWriter.so");
  LibraryAt here(lib);
  ScopedPlatform use(&here);
  IniFile(temp_.Sub("KezNetWriter.ini"))
      .SetInt("storage_path", "pathcnt", 2147483647);
  CNVRRecycleMgr recycle;
  std::vector<StoragePathRecord> records = Records({"D:\\new"});
  StoragePathList list{1, records.data()};
  EXPECT_EQ(SetStoragePaths(&recycle, &list), 1);
  // The count cannot grow past the int32 range; nothing is written.
  EXPECT_EQ(IniFile(temp_.Sub("KezNetWriter.ini"))
                .GetInt("storage_path", "pathcnt", 0),
            2147483647);
  // A negative count is taken as zero, not added to: -3 and one new path give a count of 1 and the
  // key Folder1, not -2.
  IniFile(temp_.Sub("KezNetWriter.ini")).SetInt("storage_path", "pathcnt", -3);
  EXPECT_EQ(SetStoragePaths(&recycle, &list), 1);
  IniFile ini(temp_.Sub("KezNetWriter.ini"));
  EXPECT_EQ(ini.GetInt("storage_path", "pathcnt", 0), 1);
  EXPECT_STREQ(ini.GetString("storage_path", "Folder1", ""), "d:\\new");
}

}  // namespace
}  // namespace kez
