/*
 * Answers a host's poll about one recording-server slot. Slot type, writer and code are checked
 * first, and a request that fails any check leaves the output untouched. The storage query builds
 * a fresh drive list from the platform, adds the bytes of the writers in the table to each drive,
 * and copies the result out in one go. The other two codes each read one 64-bit figure from the
 * slot's writer.
 */
#include "writer_api/writer_status.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "writer_api/kez_local_writer_app.h"

namespace kez {
namespace {

constexpr uint64_t kBytesPerMB = 1048576;
constexpr int kDriveLetters = 26;
constexpr int32_t kDriveRecordType = 3;

// The DriveStatus kind of a platform drive type; 0 for a drive that is not
// listed (unknown type, no root folder).
int32_t DriveKindOf(int driveType) {
  switch (driveType) {
    case kDriveRemovable:
    case kDriveRamdisk:
      return KEZ_DRIVE_REMOVABLE;
    case kDriveFixed:
      return KEZ_DRIVE_FIXED;
    case kDriveRemote:
      return KEZ_DRIVE_NETWORK;
    case kDriveCdrom:
      return KEZ_DRIVE_OPTICAL;
    default:
      return 0;
  }
}

std::vector<DriveStatus> ListDrives() {
  Platform* platform = GetPlatform();
  const uint32_t present = platform->LogicalDrives();
  std::vector<DriveStatus> records;
  // Bit i stands for letter 'a' + i: a mask of 0xC (bits 2 and 3) yields the drives c and d, in
  // that order.
  for (int i = 0; i < kDriveLetters; ++i) {
    if ((present & (1u << i)) == 0) continue;
    const char letter = static_cast<char>('a' + i);
    DriveStatus record;
    std::memset(&record, 0, sizeof record);
    record.root[0] = letter;
    record.recordType = kDriveRecordType;
    const char root[] = {letter, ':', '\\', '\0'};
    record.driveKind = DriveKindOf(platform->DriveType(root));
    // Dropped before the space query, so an unlisted drive is not asked for its figures.
    if (record.driveKind == 0) continue;
    uint64_t available = 0, total = 0, totalFree = 0;
    // A drive whose query fails is still listed, with no space figures.
    if (platform->DiskFreeSpace(root, &available, &total, &totalFree)) {
      // Each figure is rounded down by itself: 10.5 MB in total with 4.7 MB free gives 4 free and
      // 5 used. The comparison keeps the unsigned subtraction from wrapping when free exceeds
      // total.
      record.freeMB = static_cast<int64_t>(totalFree / kBytesPerMB);
      record.usedMB = static_cast<int64_t>(
          (total > totalFree ? total - totalFree : 0) / kBytesPerMB);
    }
    records.push_back(record);
  }
  return records;
}

// Bytes the recording-server writers wrote to drive `letter` since their
// last rate query.
int64_t RecordedBytes(CKezLocalWriterApp& app, char letter) {
  int64_t total = 0;
  // Starts at 1, so entry 0 of the tables is not read. A slot adds bytes only when it is marked in
  // use and holds a writer.
  for (int slot = 1; slot < CKezLocalWriterApp::kTableSize; ++slot) {
    if (app.inUse[slot] == 0) continue;
    if (CKezAviWriter* writer = app.recordingWriters[slot].get()) {
      total += writer->FileManager().GetRecordedBytes(letter);
    }
  }
  return total;
}

void QueryStorageStatus(CKezLocalWriterApp& app, StorageStatus* status) {
  std::vector<DriveStatus> records = ListDrives();
  for (DriveStatus& record : records) {
    record.recordedBytes = RecordedBytes(app, record.root[0]);
  }
  DriveStatus* drives = status->drives;
  if (drives == nullptr && !records.empty()) {
    // The host owns the array and releases it with free().
    drives = static_cast<DriveStatus*>(
        std::calloc(records.size(), sizeof(DriveStatus)));
    if (drives == nullptr) {
      status->driveCount = 0;
      return;
    }
    status->drives = drives;
  }
  status->driveCount = static_cast<int32_t>(records.size());
  if (!records.empty()) {
    std::memcpy(drives, records.data(), records.size() * sizeof(DriveStatus));
  }
}

}  // namespace

void QueryWriterStatus(CKezLocalWriterApp& app, int slot, int code, void* out) {
  if (out == nullptr) return;
  if (app.SlotType(slot) != WRITER_TYPE_RECORDING_SERVER) return;
  CKezAviWriter* writer = app.RecordingWriter(slot);
  if (writer == nullptr) return;
  int64_t value = 0;
  switch (code) {
    case WRITER_STATUS_STORAGE:
      QueryStorageStatus(app, static_cast<StorageStatus*>(out));
      return;
    case WRITER_STATUS_WRITE_RATE:
      value = writer->GetWriteRate();
      break;
    case WRITER_STATUS_BYTES_WRITTEN:
      value = writer->GetBytesWritten();
      break;
    default:
      return;
  }
  // Copies eight bytes, so `out` needs room for an int64_t but no particular alignment.
  std::memcpy(out, &value, sizeof value);
}

}  // namespace kez
