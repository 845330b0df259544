/*
 * Records a backup host's streams through one file manager and registers that host with the
 * recording database. Connect prepares the host record, detail block and folder list and adds the
 * host, whose index Open then uses for each stream; Send and Close pass frames on by stream id.
 * Settings are changed under configLock, copied, and handed to the file manager or database after
 * the lock is released. Where writerLock and configLock are both needed, writerLock is taken
 * first.
 */
#include "writers/backup_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "filemgr/mutex_lock.h"
#include "filemgr/recording_database.h"
#include "platform/platform.h"
#include "recycle/recycle_settings.h"

namespace kez {
namespace {

constexpr int kDatabasePathSize = 260;
constexpr int kChannelRecords = 16;
constexpr int kDriveLetters = 26;

// Holds a CKezMutex for one scope when its Lock succeeded.
class WriterLockHolder {
 public:
  // A nonzero result from Lock means the mutex was obtained. Remembering it keeps the destructor
  // from unlocking a mutex that this scope did not get.
  WriterLockHolder(CKezMutex* mutex, int32_t timeout)
      : mutex_(mutex), held_(mutex->Lock(timeout) != 0) {}
  ~WriterLockHolder() {
    if (held_) mutex_->Unlock();
  }
  WriterLockHolder(const WriterLockHolder&) = delete;
  WriterLockHolder& operator=(const WriterLockHolder&) = delete;
  bool held() const { return held_; }

 private:
  CKezMutex* const mutex_;
  const bool held_;
};

std::string WithoutDashes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// Copies `text` with its terminator into `size` bytes at `out`, cut to fit.
void PutText(uint8_t* out, size_t size, const std::string& text) {
  // `size` must be at least 1, or size - 1 would wrap. A 40-character text in a 32-byte field
  // keeps 31 characters and the terminator; bytes after the terminator keep their old values, so
  // callers clear the field first where that matters.
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

CKezBackupWriter::CKezBackupWriter()
    : hostIndex(0), configLock(NewLocalMutex()) {
  hostRecord.fill(0);
  hostDetail.fill(0);
  std::memset(&hostInfo, 0, sizeof hostInfo);
}

// Takes no lock itself: the caller must hold configLock. The length is bounded because a record
// from SetLogin may fill all 32 bytes without a terminator.
std::string CKezBackupWriter::HostText() {
  const char* text = reinterpret_cast<const char*>(hostRecord.data());
  return std::string(text, strnlen(text, kHostTextSize));
}

int32_t CKezBackupWriter::Connect(const std::string& hostId,
                                  const std::string& folderName,
                                  uint32_t driveMask) {
  HostRecordBlock record;
  HostDetailBlock detail;
  std::string folder;
  if (driveMask == 0) {
    WriterLockHolder lock(&writerLock, -1);
    {
      // This inner scope ends before AddHost, so configLock is not held during the file manager's
      // work; the local copies carry the values across.
      MutexLock config(configLock.get());
      hostFolderName = WithoutDashes(folderName);
      hostRecord.fill(0);
      hostDetail.fill(0);
      PutText(hostRecord.data(), kHostTextSize,
              hostId.empty() ? std::string(kNoHostId) : hostId);
      record = hostRecord;
      detail = hostDetail;
      folder = hostFolderName;
    }
    hostIndex = fileManager.AddHost(record, detail, folder);
    return 0;
  }
  std::vector<std::string> folders;
  {
    MutexLock config(configLock.get());
    // Bit i selects letter 'A' + i: a mask of 0x5 appends "A:\bksvr\" and "C:\bksvr\". Bits above
    // 25 select nothing, and paths already in the list stay in front.
    for (int i = 0; i < kDriveLetters; ++i) {
      if ((driveMask & (1u << i)) == 0) continue;
      char path[16];
      std::snprintf(path, sizeof path, "%c:\\bksvr\\", 'A' + i);
      storagePaths.emplace_back(path);
    }
    hostRecord.fill(0);
    hostDetail.fill(0);
    PutText(hostDetail.data() + kHostIdDetailOffset,
            hostDetail.size() - kHostIdDetailOffset, hostId);
    hostFolderName = WithoutDashes(folderName);
    folders = storagePaths;
    // The host record's first text is still empty here.
    PutText(hostRecord.data(), kHostTextSize, kNoHostId);
    record = hostRecord;
    detail = hostDetail;
    folder = hostFolderName;
  }
  fileManager.SetStoragePaths(folders);
  hostIndex = fileManager.AddHost(record, detail, folder);
  return 0;
}

int32_t CKezBackupWriter::Open(int32_t slot,
                               const StreamDescriptor& descriptor) {
  if (slot < 0) return 0;
  WriterLockHolder lock(&writerLock, -1);
  // The context is set before the stream is opened, so that an event raised by this very open
  // already carries the slot. Passing the folder list again here is also what brings an earlier
  // ClearStoragePaths into effect.
  fileManager.SetCallbackContext(slot);
  fileManager.SetStoragePaths(GetStoragePaths());
  return fileManager.AddHeader(hostIndex, descriptor);
}

int32_t CKezBackupWriter::Send(int32_t slot, int32_t stream,
                               const FrameHeader& header, const char* data) {
  if (slot < 0 || stream < 0) return 0;
  fileManager.AddFrame(0, stream, header, data);
  return 0;
}

int32_t CKezBackupWriter::Close(int32_t slot, int32_t stream) {
  if (slot < 0 || stream < 0) return 0;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = KEZ_FRAME_VIDEO;
  // The close travels as a frame without data, through the same AddFrame call as the stream's real
  // frames.
  header.endOfStream = 1;
  fileManager.AddFrame(0, stream, header, nullptr);
  return 0;
}

int32_t CKezBackupWriter::RegisterCallback(WriterCallback* callback) {
  fileManager.SetEventCallback(callback);
  return 0;
}

int32_t CKezBackupWriter::Disconnect() {
  // The wait is bounded: a Connect or Open that keeps writerLock longer than the limit makes this
  // call return with the file manager still running and the host still registered.
  WriterLockHolder lock(&writerLock, kDisconnectLockMs);
  if (!lock.held()) {
    DebugLog("(KezLocalWriter) Disconnect Localwriter lock fail \n");
    return 0;
  }
  // Stop comes first, so that the files get their final flush while the host entry still exists.
  fileManager.Stop();
  fileManager.RemoveHost(hostIndex);
  return 0;
}

int32_t CKezBackupWriter::SetHostInfo(const _NVR_HOST_INFO& info) {
  {
    MutexLock config(configLock.get());
    hostInfo = info;
    hostFolderName = WithoutDashes(hostFolderName);
    // Over the start of the name only; the field's last byte is left as the
    // host sent it, so a terminator there stays.
    std::memcpy(hostInfo.hostName, hostFolderName.data(),
                std::min(hostFolderName.size(), sizeof hostInfo.hostName - 1));
    // Only an empty server name is replaced. HostText is read under the configLock taken above, so
    // the name matches the current host record.
    if (hostInfo.serverName[0] == '\0') {
      const std::string text = HostText();
      PutText(reinterpret_cast<uint8_t*>(hostInfo.serverName),
              sizeof hostInfo.serverName,
              text.empty() ? std::string(kNoHostId) : text);
    }
  }
  // Called after the scope above has released configLock, because RegisterWithDatabase takes that
  // lock itself.
  return RegisterWithDatabase();
}

int32_t CKezBackupWriter::SetLogin(const HostRecordBlock& record,
                                   const HostDetailBlock& detail) {
  MutexLock config(configLock.get());
  if (record[0] == 0) {
    // The current text must be saved before the assignment overwrites it. It is then written back
    // over the start of the new record, whose remaining bytes are taken as they came.
    const std::string kept = HostText();
    hostRecord = record;
    PutText(hostRecord.data(), kHostTextSize, kept);
  } else {
    hostRecord = record;
  }
  hostDetail = detail;
  return 0;
}

int32_t CKezBackupWriter::ClearStoragePaths() {
  MutexLock config(configLock.get());
  storagePaths.clear();
  return 0;
}

int32_t CKezBackupWriter::AddStoragePath(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // "D:\rec\\" has become "D:\rec" by now and gets a single backslash back, while a path made only
  // of backslashes is empty and stops here.
  if (path.empty()) return 0;
  path.push_back('\\');
  std::vector<std::string> folders;
  {
    MutexLock config(configLock.get());
    storagePaths.push_back(std::move(path));
    folders = storagePaths;
  }
  fileManager.SetStoragePaths(folders);
  return 0;
}

int32_t CKezBackupWriter::RegisterWithDatabase() {
  _NVR_HOST_INFO info;
  std::vector<std::string> folders;
  {
    MutexLock config(configLock.get());
    // Limits the loop to the channel array: a count of 20 numbers records 0 to 15, and a count of
    // zero or less numbers none. The numbering is done before the copy below, so the database
    // receives it too.
    const int channels = std::min<int>(hostInfo.channelCount, kChannelRecords);
    for (int32_t i = 0; i < channels; ++i) hostInfo.channels[i].index = i;
    info = hostInfo;
    folders = storagePaths;
  }
  fileManager.SetHostType(info.hostType);
  RecordingDatabase* database = fileManager.GetRecordingDatabase();
  if (!folders.empty()) {
    const size_t count = folders.size();
    // One fixed-size row per folder, each cut to 259 characters and a terminator. The list only
    // points at these rows, which are freed at the end of this block.
    auto paths = std::make_unique<char[][kDatabasePathSize]>(count);
    for (size_t i = 0; i < count; ++i) {
      PutText(reinterpret_cast<uint8_t*>(paths[i]), kDatabasePathSize,
              folders[i]);
    }
    KezDbPathList list;
    list.reserved = 0;
    list.paths = paths.get();
    list.count = static_cast<int32_t>(count);
    database->SetPath(list);
  }
  for (const std::string& folder : folders) {
    // The first character exists for every entry: both places that add to the list store at least
    // one character before the backslash. With no folders, the host is not registered at all.
    database->AddHostInfo(info, folder[0]);
  }
  return 0;
}

int32_t CKezBackupWriter::SetQuota(const QuotaInfo& quota) {
  fileManager.SetQuotaInfo(quota);
  return 0;
}

int32_t CKezBackupWriter::SetMinFreeSpace(const RecycleSettings& settings) {
  // A size of 500.9 becomes 500.
  fileManager.SetMinFreeSpace(TruncateToInt32(settings.size));
  return 0;
}

HostRecordBlock CKezBackupWriter::GetHostRecord() {
  MutexLock config(configLock.get());
  return hostRecord;
}

HostDetailBlock CKezBackupWriter::GetHostDetail() {
  MutexLock config(configLock.get());
  return hostDetail;
}

std::string CKezBackupWriter::GetHostFolderName() {
  MutexLock config(configLock.get());
  return hostFolderName;
}

std::vector<std::string> CKezBackupWriter::GetStoragePaths() {
  // Returns a copy, so that callers such as Open can use the list without holding configLock.
  MutexLock config(configLock.get());
  return storagePaths;
}

_NVR_HOST_INFO CKezBackupWriter::GetHostInfo() {
  MutexLock config(configLock.get());
  return hostInfo;
}

}  // namespace kez
