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
#include <map>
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

  // Outlives the slots, which report to it until they are disconnected.
  EventRecorder events_;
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
    EXPECT_EQ(+record.driveKind, kDrives[i].kind);
    EXPECT_EQ(+record.recordType, 3);
    EXPECT_EQ(+record.freeMB, kDrives[i].freeMB);
    EXPECT_EQ(+record.usedMB, kDrives[i].usedMB);
    EXPECT_EQ(+record.recordedBytes, 0);
    for (uint8_t byte : record.reserved) EXPECT_EQ(byte, 0);
  }
}

TEST_F(StatusTest, StorageStatusAllocatesTheArrayWhenNoneIsGiven) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  StorageStatus status;
  status.driveCount = -1;
  status.drives = nullptr;
  EXPECT_EQ(KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status), 1);
  DriveStatus* const drives = status.drives;  // packed field: copy it
  ASSERT_NE(drives, nullptr);
  ExpectDrives(drives, status.driveCount);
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
  DriveStatus* const drives = status.drives;
  EXPECT_EQ(drives, array);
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
  ASSERT_EQ(+status.driveCount, 5);
  DriveStatus first;
  std::memcpy(&first, &status.drives[0], sizeof first);
  EXPECT_EQ(first.root[0], 'a');
  EXPECT_EQ(+first.driveKind, KEZ_DRIVE_FIXED);
  EXPECT_EQ(+first.freeMB, 0);
  EXPECT_EQ(+first.usedMB, 0);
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

// ---------------------------------------------------------------------------
// Figures of recording-server writers that record.

KezSystemTime At(int second, int millisecond = 0) {
  KezSystemTime t{};
  t.year = 2023;
  t.month = 5;
  t.day = 29;
  t.dayOfWeek = 1;
  t.hour = 14;
  t.minute = 5;
  t.second = static_cast<uint16_t>(second);
  t.millisecond = static_cast<uint16_t>(millisecond);
  return t;
}

class RecordingStatusTest : public StatusTest {
 protected:
  RecordingStatusTest() { platform().SetFreeSpace('a', 20000 * kMB); }

  // A recording-server writer with one stream open into `folder`.
  int Recorder(const char* folder) {
    const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
    KezWriterRegCallback(slot, &events_);
    StoragePathRecord record;
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.path, folder);
    StoragePathList list{1, &record};
    KezWriterReserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &list);
    StreamDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    std::strcpy(descriptor.fileName, "event20230529140509003.avi");
    int stream = -1;
    EXPECT_GE(KezWriterOpenDataStream(slot, &descriptor, &stream), 0);
    return slot;
  }

  // Key frames of `size` bytes; waits until the worker wrote them all (the
  // byte counter has grown by count * size).
  void Record(int slot, int count, uint32_t size) {
    const int64_t before = Bytes(slot);
    const std::string data(size, '\x42');
    for (int i = 0; i < count; ++i) {
      VideoFrameInfo info;
      std::memset(&info, 0, sizeof info);
      info.keyFlag = 1;
      info.sequence = sequence_++;
      info.time = At(9);
      FrameHeader header;
      std::memset(&header, 0, sizeof header);
      header.kind = KEZ_FRAME_VIDEO;
      header.length = size;
      header.frameInfo.pointer = &info;
      ASSERT_EQ(KezWriterSendData(slot, 0, &header, data.data()), 0);
    }
    const int64_t want = before + int64_t{count} * size;
    for (int i = 0; i < 5000 && Bytes(slot) < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(Bytes(slot), want);
  }

  static int64_t Rate(int slot) {
    int64_t value = -1;
    KezWriterGetWriterStatus(slot, WRITER_STATUS_WRITE_RATE, &value);
    return value;
  }
  static int64_t Bytes(int slot) {
    int64_t value = -1;
    KezWriterGetWriterStatus(slot, WRITER_STATUS_BYTES_WRITTEN, &value);
    return value;
  }
  // recordedBytes of each listed drive, by letter.
  static std::map<char, int64_t> Recorded(int slot) {
    StorageStatus status{0, nullptr};
    KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status);
    std::map<char, int64_t> recorded;
    for (int i = 0; i < status.driveCount; ++i) {
      DriveStatus record;
      std::memcpy(&record, &status.drives[i], sizeof record);
      recorded[record.root[0]] = record.recordedBytes;
    }
    std::free(status.drives);
    return recorded;
  }

  int sequence_ = 1;
};

TEST_F(RecordingStatusTest, WriteRateHalvesTheSumWithThePreviousResult) {
  platform().PinLocalTime(At(10));
  const int slot = Recorder("D:\\rec");
  Record(slot, 10, 1000);

  // The first query only starts the interval.
  EXPECT_EQ(Rate(slot), 0);
  EXPECT_EQ(Bytes(slot), 10000);
  // Within the same second: 0, and the counter is kept.
  platform().PinLocalTime(At(10, 900));
  EXPECT_EQ(Rate(slot), 0);
  EXPECT_EQ(Bytes(slot), 10000);
  // 4 s later: 10000 / 4 = 2500, halved with the previous 0.
  platform().PinLocalTime(At(14));
  EXPECT_EQ(Rate(slot), 1250);
  EXPECT_EQ(Bytes(slot), 0);
  // 2 s later with 6000 bytes: (1250 + 3000) / 2.
  Record(slot, 6, 1000);
  platform().PinLocalTime(At(16));
  EXPECT_EQ(Rate(slot), 2125);
  // Nothing written since: the average decays.
  platform().PinLocalTime(At(17));
  EXPECT_EQ(Rate(slot), 1062);
}

TEST_F(RecordingStatusTest, RecordedBytesPerDriveOfRecordingWriters) {
  platform().PinLocalTime(At(10));
  const int first = Recorder("D:\\rec");
  const int second = Recorder("D:\\rec2");
  const int third = Recorder("A:\\rec");
  Record(first, 3, 1000);
  Record(second, 2, 500);
  Record(third, 1, 700);
  // A backup writer recording onto d counts for nothing.
  int backup = -1;
  KezWriterConnect(0, 1u << 3, 0, "id", "bk", 0, WRITER_TYPE_BACKUP, &backup);
  slots_.push_back(backup);
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.fileName, "event20230529140509003.avi");
  int stream = -1;
  ASSERT_GE(KezWriterOpenDataStream(backup, &descriptor, &stream), 0);
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = KEZ_FRAME_VIDEO;
  header.length = 4;
  KezWriterSendData(backup, stream, &header, "abcd");

  std::map<char, int64_t> recorded = Recorded(first);
  EXPECT_EQ(recorded['d'], 4000);
  EXPECT_EQ(recorded['a'], 700);
  EXPECT_EQ(recorded['c'], 0);
  EXPECT_EQ(Recorded(third), recorded);

  // A rate query that ends an interval resets that writer's share.
  EXPECT_EQ(Rate(first), 0);
  platform().PinLocalTime(At(12));
  EXPECT_EQ(Rate(first), 750);
  EXPECT_EQ(Recorded(first)['d'], 1000);

  // A stream whose file was closed no longer counts.
  KezWriterCloseDataStream(second, 0);
  ASSERT_TRUE(events_.WaitFor(
      [&](const test::RecordedEvent& e) {
        return e.code == WRITER_EVENT_FILE_RECORD &&
               e.text.find("d:\\rec2\\") == 0;
      },
      1, 10000));
  EXPECT_EQ(Recorded(first)['d'], 0);
  EXPECT_EQ(Recorded(first)['a'], 700);
}

}  // namespace
}  // namespace kez
