// KezWriterGetWriterStatus through the exports of the core: the storage
// status over the platform's drive table, the write rate with its halving
// rule on a pinned clock, the byte counter and the per-drive recorded bytes,
// and the slots and codes that answer nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/time_util.h"
#include "testlib/core_exports_environment.h"
#include "testsupport/event_recorder.h"

namespace kez {
namespace {

using test::CoreExportsEnvironment;
using test::EventRecorder;

constexpr uint64_t kMB = 1048576;

// a fixed, c CD-ROM, d RAM disk, e removable, f remote, g fixed but its
// folder is removed before the first test (no root folder: not listed).
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    CoreExportsEnvironment::Add(
        "a;c,type=cdrom;d,type=ramdisk;e,type=removable;f,type=remote;g");

class StatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rmdir(CoreExportsEnvironment::DriveFolder('g').c_str());
  }
  StatusTest() {
    platform().SetFreeSpace('a', 3000 * kMB + 5, 10000 * kMB);
    platform().SetFreeSpace('c', 0, 700 * kMB);
    platform().SetFreeSpace('d', 20000 * kMB, 30000 * kMB);
    platform().SetFreeSpace('e', 1 * kMB, 2 * kMB - 1);
    platform().SetFreeSpace('f', 12 * kMB, 40 * kMB);
  }
  ~StatusTest() override {
    for (int slot : slots_) KezWriterDisconnect(slot);
    platform().UnpinLocalTime();
    platform().ClearFreeSpaceFailures();
  }

  static test::CoreExportsPlatform& platform() {
    return CoreExportsEnvironment::Platform();
  }

  int Connect(int type) {
    int slot = -1;
    const int result =
        KezWriterConnect(0, 0, 0, "id", "cam-server", 0, type, &slot);
    EXPECT_GT(result, 0);
    slots_.push_back(result);
    return result;
  }

  std::vector<int> slots_;
};

struct DriveWant {
  char letter;
  int32_t kind;
  int64_t freeMB;
  int64_t usedMB;
};

const DriveWant kDrives[] = {
    {'a', KEZ_DRIVE_FIXED, 3000, 6999},  // whole megabytes, rounded down
    {'c', KEZ_DRIVE_OPTICAL, 0, 700},
    {'d', KEZ_DRIVE_REMOVABLE, 20000, 10000},  // a RAM disk
    {'e', KEZ_DRIVE_REMOVABLE, 1, 0},
    {'f', KEZ_DRIVE_NETWORK, 12, 28},
};

void ExpectDrives(const DriveStatus* drives, int count) {
  ASSERT_EQ(count, static_cast<int>(std::size(kDrives)));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(kDrives[i].letter);
    DriveStatus record;
    std::memcpy(&record, &drives[i], sizeof record);
    EXPECT_EQ(record.root[0], kDrives[i].letter);
    EXPECT_EQ(record.root[1], 0);
    EXPECT_EQ(record.root[2], 0);
    EXPECT_EQ(record.root[3], 0);
    EXPECT_EQ(record.driveKind, kDrives[i].kind);
    EXPECT_EQ(record.recordType, 3);
    EXPECT_EQ(record.freeMB, kDrives[i].freeMB);
    EXPECT_EQ(record.usedMB, kDrives[i].usedMB);
    EXPECT_EQ(record.recordedBytes, 0);
    for (uint8_t byte : record.reserved) EXPECT_EQ(byte, 0);
  }
}

TEST_F(StatusTest, StorageStatusAllocatesTheArrayWhenNoneIsGiven) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  StorageStatus status;
  status.driveCount = -1;
  status.drives = nullptr;
  EXPECT_EQ(KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status), 1);
  ASSERT_NE(status.drives, nullptr);
  ExpectDrives(status.drives, status.driveCount);
  // The host releases it with the C library (ASan checks the pairing).
  std::free(status.drives);
}

TEST_F(StatusTest, StorageStatusFillsTheHostsArray) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  DriveStatus array[26];
  std::memset(array, 0xEE, sizeof array);
  StorageStatus status;
  status.driveCount = 0;
  status.drives = array;
  KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status);
  EXPECT_EQ(status.drives, array);
  ExpectDrives(array, status.driveCount);
  // Nothing beyond the listed drives is written.
  const uint8_t* rest = reinterpret_cast<const uint8_t*>(&array[5]);
  for (size_t i = 0; i < sizeof(DriveStatus) * 21; ++i) {
    ASSERT_EQ(rest[i], 0xEE) << i;
  }
}

TEST_F(StatusTest, DriveWhoseSpaceQueryFailsIsListedWithoutSpace) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  platform().FailFreeSpaceQuery('a');
  StorageStatus status{0, nullptr};
  KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status);
  ASSERT_EQ(status.driveCount, 5);
  DriveStatus first;
  std::memcpy(&first, &status.drives[0], sizeof first);
  EXPECT_EQ(first.root[0], 'a');
  EXPECT_EQ(first.driveKind, KEZ_DRIVE_FIXED);
  EXPECT_EQ(first.freeMB, 0);
  EXPECT_EQ(first.usedMB, 0);
  std::free(status.drives);
}

TEST_F(StatusTest, StorageStatusDoesNotDependOnTheSlot) {
  const int first = Connect(WRITER_TYPE_RECORDING_SERVER);
  Connect(WRITER_TYPE_BACKUP);
  const int third = Connect(WRITER_TYPE_RECORDING_SERVER);
  for (int slot : {first, third}) {
    StorageStatus status{0, nullptr};
    KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status);
    ExpectDrives(status.drives, status.driveCount);
    std::free(status.drives);
  }
}

TEST_F(StatusTest, OnlyConnectedRecordingServerSlotsAnswer) {
  const int backup = Connect(WRITER_TYPE_BACKUP);
  const int recording = Connect(WRITER_TYPE_RECORDING_SERVER);
  KezWriterDisconnect(recording);
  slots_.pop_back();
  for (int slot : {backup, recording, 0, 200, 255, 511, -1, 512, 100000}) {
    for (int code : {WRITER_STATUS_STORAGE, WRITER_STATUS_WRITE_RATE,
                     WRITER_STATUS_BYTES_WRITTEN}) {
      unsigned char out[16];
      std::memset(out, 0xAB, sizeof out);
      EXPECT_EQ(KezWriterGetWriterStatus(slot, code, out), 1);
      for (unsigned char byte : out)
        ASSERT_EQ(byte, 0xAB) << slot << " " << code;
    }
  }
  // Unknown codes on a recording-server slot write nothing either.
  const int live = Connect(WRITER_TYPE_RECORDING_SERVER);
  for (int code : {0, 4, 6, 0x0FFF, 0x1002, -1}) {
    unsigned char out[16];
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(KezWriterGetWriterStatus(live, code, out), 1);
    for (unsigned char byte : out) ASSERT_EQ(byte, 0xAB) << code;
  }
  EXPECT_EQ(KezWriterGetWriterStatus(live, WRITER_STATUS_STORAGE, nullptr), 1);
}

}  // namespace
}  // namespace kez
