// The choice of a storage folder: the recording-server thresholds and
// rotation, the every-50th-failure skip, full and missing volumes, and the
// backup rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filemgr/recording/recording_fixture.h"

namespace kez::test {
namespace {

using ::testing::ElementsAreArray;

class StorageSelectTest : public RecordingTest {
 protected:
  std::vector<int> ErrorCodes() {
    std::vector<int> codes;
    for (const RecordedEvent& e : events_.EventsWithCode(WRITER_EVENT_ERROR))
      codes.push_back(e.errorCode());
    return codes;
  }
};

TEST_F(StorageSelectTest, RecordingServerThresholds) {
  const struct {
    const char* name;
    uint64_t freeD, freeE;  // MB
    int32_t minFree;
    int expectedFolder;  // -1: none
    std::vector<int> errors;
  } cases[] = {
      // Not reported (above 2048) but not accepted (not above 10240).
      {"current too small", 5000, 20000, 1024, 1, {}},
      {"low minimum accepts above 1024", 5000, 20000, 0, 0, {}},
      // Reported full, then accepted only with the low threshold.
      {"below 2048 reported", 1500, 20000, 1024, 1, {WRITER_ERR_DISK_FULL}},
      {"below 2048, low minimum", 1500, 20000, 0, 0, {WRITER_ERR_DISK_FULL}},
      // Neither passes: the one with the most room.
      {"largest of the rest", 3000, 6000, 1024, 1, {}},
      {"all empty",
       0,
       0,
       1024,
       -1,
       {WRITER_ERR_DISK_FULL, WRITER_ERR_DISK_FULL, WRITER_ERR_DISK_FULL,
        WRITER_ERR_DISK_FULL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    Start(1, {"D:\\rec\\", "E:\\rec\\"});
    fault_.SetFreeSpace('d', c.freeD * kMB);
    fault_.SetFreeSpace('e', c.freeE * kMB);
    mgr_->SetMinFreeSpace(c.minFree);
    std::string folder;
    const bool chosen = mgr_->SelectStorageFolder(0, &folder);
    EXPECT_EQ(chosen, c.expectedFolder >= 0);
    if (c.expectedFolder >= 0) {
      EXPECT_EQ(folder, c.expectedFolder == 0 ? "D:\\rec\\" : "E:\\rec\\");
    }
    EXPECT_THAT(ErrorCodes(), ElementsAreArray(c.errors));
    if (c.expectedFolder < 0) {
      EXPECT_EQ(mgr_->GetFolderFailure(0), 1);
    }
  }
}

TEST_F(StorageSelectTest, AcceptedFolderBecomesCurrentAndRotationStartsThere) {
  Start(1, {"D:\\rec\\", "E:\\rec\\"});
  fault_.SetFreeSpace('d', 5000 * kMB);
  std::string folder;
  ASSERT_TRUE(mgr_->SelectStorageFolder(0, &folder));
  EXPECT_EQ(folder, "E:\\rec\\");
  EXPECT_EQ(mgr_->GetCurrentFolder(), 1);
  // D has room again, but the search starts at the current folder.
  fault_.SetFreeSpace('d', 20000 * kMB);
  ASSERT_TRUE(mgr_->SelectStorageFolder(0, &folder));
  EXPECT_EQ(folder, "E:\\rec\\");
  // The largest-room fallback leaves the current folder alone.
  fault_.SetFreeSpace('d', 3000 * kMB);
  fault_.SetFreeSpace('e', 2500 * kMB);
  ASSERT_TRUE(mgr_->SelectStorageFolder(0, &folder));
  EXPECT_EQ(folder, "D:\\rec\\");
  EXPECT_EQ(mgr_->GetCurrentFolder(), 1);
}

TEST_F(StorageSelectTest, EveryFiftiethFailureSkipsTheFolderOnce) {
  Start(1, {"D:\\rec\\", "E:\\rec\\"});
  mgr_->SetFolderFailure(0, 50);
  std::string folder;
  ASSERT_TRUE(mgr_->SelectStorageFolder(0, &folder));
  EXPECT_EQ(folder, "E:\\rec\\");
  EXPECT_THAT(ErrorCodes(), ElementsAreArray({WRITER_ERR_UNEXPECTED}));
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].text, "D:\\rec\\");
  EXPECT_EQ(mgr_->GetFolderFailure(0), 51);

  // 51 is no multiple of 50: D is tried normally (from the current, E).
  events_.Clear();
  mgr_->SetFolderFailure(1, 100);
  ASSERT_TRUE(mgr_->SelectStorageFolder(0, &folder));
  EXPECT_EQ(folder, "D:\\rec\\");
  EXPECT_THAT(ErrorCodes(), ElementsAreArray({WRITER_ERR_UNEXPECTED}));
  EXPECT_EQ(mgr_->GetFolderFailure(1), 101);
}

TEST_F(StorageSelectTest, MissingVolumeMakesTheAllFullErrorUnexpected) {
  Start(1, {"D:\\rec\\", "F:\\rec\\"});  // F is no drive
  fault_.SetFreeSpace('d', 0);
  std::string folder;
  EXPECT_FALSE(mgr_->SelectStorageFolder(0, &folder));
  // First pass: both below 2048; then both reported as missing.
  EXPECT_THAT(ErrorCodes(),
              ElementsAreArray({WRITER_ERR_DISK_FULL, WRITER_ERR_DISK_FULL,
                                WRITER_ERR_UNEXPECTED, WRITER_ERR_UNEXPECTED}));
}

TEST_F(StorageSelectTest, NoFolderFailsTheOpen) {
  Start(1, {});
  std::string folder;
  EXPECT_FALSE(mgr_->SelectStorageFolder(0, &folder));
  EXPECT_EQ(events_.Total(), 0);
  EXPECT_EQ(Open("event20230529140509003.avi"), -1);
}

TEST_F(StorageSelectTest, BackupTakesTheFirstFolderAboveTheMinimum) {
  Start(0, {"D:\\bk\\", "E:\\bk\\"});
  fault_.SetFreeSpace('d', 500 * kMB);
  fault_.SetFreeSpace('e', 3000 * kMB);
  EXPECT_EQ(mgr_->CheckBackupFolders(), 1);
  EXPECT_EQ(mgr_->Host(0).StreamCount(), 0);
  StreamOpenResult result{};
  ASSERT_EQ(Open("event20230529140509003.avi", 0, &result), 0);
  EXPECT_EQ(std::string(result.path).rfind("e:\\bk\\", 0), 0u) << result.path;

  events_.Clear();
  mgr_->SetMinFreeSpace(5000);
  EXPECT_EQ(mgr_->CheckBackupFolders(), 0);
  EXPECT_THAT(ErrorCodes(),
              ElementsAreArray({WRITER_ERR_DISK_FULL, WRITER_ERR_DISK_FULL}));
  EXPECT_TRUE(fault_.Logged("(KezRSW_test) Disk Full error , D:\\bk\\\n"));
  mgr_->SetStoragePaths({"D:\\bk\\", "G:\\bk\\"});
  events_.Clear();
  EXPECT_EQ(mgr_->CheckBackupFolders(), 0);
  EXPECT_THAT(ErrorCodes(),
              ElementsAreArray({WRITER_ERR_UNEXPECTED, WRITER_ERR_UNEXPECTED}));
}

}  // namespace
}  // namespace kez::test
