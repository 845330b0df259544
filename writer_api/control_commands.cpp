#include "writer_api/control_commands.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "recycle/recycle_settings.h"
#include "writer_api/kez_local_writer_app.h"
#include "writers/storage_config.h"

namespace kez {
namespace {

// Replaces a keepValue of 0 in host information; a record with 0 yields 1300, one with 5 keeps 5.
constexpr int32_t kDefaultKeepValue = 1300;

void SendHostInfo(CKezLocalWriterApp& app, int slot, const void* data) {
  DebugLog("(KezLocalWriter) KEZ_WRITER_SEND_HOSTINFO \n");
  _NVR_HOST_INFO hostInfo;
  // The copy takes a whole _NVR_HOST_INFO, so data must point at that many bytes. It is shallow:
  // channelList still refers to the host's own object, which must stay alive during the call.
  std::memcpy(&hostInfo, data, sizeof hostInfo);
  switch (app.SlotType(slot)) {
    case WRITER_TYPE_BACKUP:
      if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
        writer->SetHostInfo(hostInfo);
      }
      break;
    case WRITER_TYPE_RECORDING_SERVER:
      if (CKezAviWriter* writer = app.RecordingWriter(slot)) {
        writer->SetHostInfo(hostInfo);
        // Built for both branches, since removal takes an entry too; the host's channel-list
        // object may therefore be asked to serialise itself even when the rule is being withdrawn.
        const NeverRecycleEntry entry = NeverRecycleEntryOf(hostInfo);
        if (hostInfo.neverRecycle == KEZ_NEVER_RECYCLE) {
          app.recycleManager.AddNeverRecycle(entry);
        } else {
          app.recycleManager.RemoveNeverRecycle(entry);
        }
      }
      break;
  }
}

void SendLoginInfo(CKezLocalWriterApp& app, int slot, const void* data) {
  DebugLog("(KezLocalWriter) KEZ_WRITER_SEND_LOGIN_INFO \n");
  switch (app.SlotType(slot)) {
    case WRITER_TYPE_BACKUP:
      if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
        // Only the host record is read from a backup slot's data.
        HostRecordBlock record;
        HostDetailBlock detail;
        std::memcpy(record.data(), data, record.size());
        // SetLogin takes two blocks here; the second is passed as zeros, so the writer sees
        // defined bytes.
        detail.fill(0);
        writer->SetLogin(record, detail);
      }
      break;
    case WRITER_TYPE_RECORDING_SERVER:
      if (CKezAviWriter* writer = app.RecordingWriter(slot)) {
        WriterLoginInfo login;
        std::memcpy(&login, data, sizeof login);
        LoginBlock block;
        std::memcpy(block.data(), login.loginBlock, block.size());
        writer->SetLogin(block);
      }
      break;
  }
}

void SetStoragePath(CKezLocalWriterApp& app, int slot, const void* data) {
  DebugLog("(KezLocalWriter) KEZ_WRITER_SET_STORAGE_PATH \n");
  const auto* list = static_cast<const StoragePathList*>(data);
  // Comes before the slot is looked at, so the shared storage paths change even when the slot has
  // no writer.
  SetStoragePaths(&app.recycleManager, list);
  const std::vector<std::string> paths = StoragePathTexts(list);
  switch (app.SlotType(slot)) {
    case WRITER_TYPE_BACKUP:
      if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
        // Clearing first makes the command replace the set instead of extending it: A and B
        // followed by C ends with C alone, and an empty list adds nothing back.
        writer->ClearStoragePaths();
        for (const std::string& path : paths) writer->AddStoragePath(path);
        writer->RegisterWithDatabase();
      }
      break;
    case WRITER_TYPE_RECORDING_SERVER: {
      CKezAviWriter* writer = app.RecordingWriter(slot);
      if (writer == nullptr) {
        DebugLog("(KezLocalWriter)can't find object index = %d \n", slot);
        break;
      }
      writer->ClearStoragePaths();
      for (const std::string& path : paths) {
        DebugLog("(KezLocalWriter) KEZ_WRITER_SET_STORAGE_PATH : path = %s \n",
                 path.c_str());
        writer->AddStoragePath(path);
      }
      break;
    }
  }
}

void SetRecycleInfo(CKezLocalWriterApp& app, int slot, const void* data) {
  RecycleSettings settings;
  std::memcpy(&settings, data, sizeof settings);
  DebugLog("(KezNetWriter) type = %d, size = %d \n", settings.unit,
           TruncateToInt32(settings.size));
  CNVRRecycleMgr& recycle = app.recycleManager;
  // Everything is stored before the worker starts: its first cycle may run
  // before this thread gets the processor back, and must not recycle by the
  // threshold it had before the command.
  recycle.SetCallback(settings.callback);
  recycle.SetRecycleOption(settings.recycleOption);
  recycle.SetThresholdMB(RecycleThresholdMB(settings));
  recycle.StartRecycle();
  if (app.SlotType(slot) == WRITER_TYPE_BACKUP) {
    if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
      writer->SetMinFreeSpace(settings);
    }
  }
}

void SetQuotaInfo(CKezLocalWriterApp& app, int slot, const void* data) {
  DebugLog("(KezLocalWriter) KEZ_WRITER_SET_QUOTAINFO \n");
  if (app.SlotType(slot) != WRITER_TYPE_BACKUP) return;
  if (CKezBackupWriter* writer = app.BackupWriter(slot)) {
    QuotaInfo quota;
    std::memcpy(&quota, data, sizeof quota);
    writer->SetQuota(quota);
  }
}

// Takes no slot, because the value goes to the shared recycle manager alone. The log lines on both
// sides of the call show whether it returned.
void SetKeepDays(CKezLocalWriterApp& app, const void* data) {
  KDInfo record;
  std::memcpy(&record, data, sizeof record);
  DebugLog(
      "(KezLocalWriter) KEZ_WRITER_SET_KEEPDAYS : size of KDInfo = %d , "
      "value = %d, bEnable = %d   \n",
      static_cast<int>(sizeof record), static_cast<int>(record.dwDays),
      static_cast<int>(record.bEnable));
  app.recycleManager.SetKeepDays(record);
  DebugLog(
      "(KezLocalWriter) KEZ_WRITER_SET_KEEPDAYS : size of KDInfo = %d , "
      "value = %d  out \n",
      static_cast<int>(sizeof record), static_cast<int>(record.dwDays));
}

// Lets the host's channel-list object serialise itself and parses the
// bytes.  Whatever the object does wrong leaves the list empty.
void ReadChannelList(KezChannelList* object, ChannelList* out) {
  if (object == nullptr) return;
  Platform* platform = GetPlatform();
  // Declared outside the try so that the free at the end also runs after Serialize or the parser
  // has thrown. The early returns inside happen while there is no buffer yet.
  void* bytes = nullptr;
  try {
    const int size = object->GetSerializedSize();
    // A size of -1 would become a huge size_t in the cast below, so anything not positive ends
    // here.
    if (size <= 0) return;
    bytes = platform->AllocZeroed(static_cast<size_t>(size));
    if (bytes == nullptr) return;
    // Serialize reports success with a nonzero result; on 0 the buffer is freed unparsed.
    if (object->Serialize(bytes, size) != 0) {
      ParseChannelList(static_cast<const uint8_t*>(bytes),
                       static_cast<size_t>(size), out);
    }
  } catch (...) {
  }
  if (bytes != nullptr) platform->Free(bytes);
}

}  // namespace

NeverRecycleEntry NeverRecycleEntryOf(const _NVR_HOST_INFO& hostInfo) {
  NeverRecycleEntry entry;
  // The name may fill its array without a terminator; the bounded length then takes the whole
  // array and reads no further.
  entry.name.assign(hostInfo.hostName,
                    strnlen(hostInfo.hostName, sizeof hostInfo.hostName));
  if (hostInfo.channelListFlag == KEZ_CHANNEL_LIST_VALID) {
    ReadChannelList(hostInfo.channelList, &entry.channels);
  }
  entry.hostType = hostInfo.hostType;
  entry.keepValue =
      hostInfo.keepValue != 0 ? hostInfo.keepValue : kDefaultKeepValue;
  return entry;
}

void RunControlCommand(CKezLocalWriterApp& app, int slot, int command,
                       void* data) {
  // This one test covers all handlers, which read through data without checking it again.
  if (data == nullptr) return;
  switch (command) {
    case KEZ_WRITER_SEND_HOSTINFO:
      SendHostInfo(app, slot, data);
      break;
    case KEZ_WRITER_SEND_LOGIN_INFO:
      SendLoginInfo(app, slot, data);
      break;
    case KEZ_WRITER_SET_STORAGE_PATH:
      SetStoragePath(app, slot, data);
      break;
    case KEZ_WRITER_SET_RECYCLEINFO:
      SetRecycleInfo(app, slot, data);
      break;
    case KEZ_WRITER_SET_QUOTAINFO:
      SetQuotaInfo(app, slot, data);
      break;
    case KEZ_WRITER_SET_KEEPDAYS:
      SetKeepDays(app, data);
      break;
    default:
      break;
  }
}

}  // namespace kez
