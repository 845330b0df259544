/*
 * Records the streams of one recording-server connection through its own file manager. Connect
 * adds the host under a fixed name, Open remembers the newest stream id, and Send and Close use
 * that id instead of the one the host passes. Storage paths are gathered one by one and go to the
 * file manager as each is added, and to the recording database when SetHostInfo is called. Writer
 * objects themselves take their memory from one process-wide pool.
 */
#include "writers/kez_avi_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "filemgr/recording_database.h"
#include "platform/packed_memory.h"
#include "platform/platform.h"

namespace kez {
namespace {

// Every event of a recording-server writer's file manager carries this
// context, whatever the slot.
constexpr int32_t kRecordingServerContext = 1;
constexpr int kDatabasePathSize = 260;
constexpr int kChannelRecords = 16;

// One pool for the process's writers.  It is never destroyed, as a writer
// may outlive other static objects; with no writer left it holds nothing.
PackedPool& WriterPool() {
  // Building the pool in raw static storage means that no destructor is registered for it at exit.
  // The static pointer makes the first caller construct it, once, even when several threads arrive
  // together.
  alignas(PackedPool) static unsigned char storage[sizeof(PackedPool)];
  static PackedPool* pool = new (storage) PackedPool(sizeof(CKezAviWriter));
  return *pool;
}

void* NewWriterBlock(size_t bytes) {
  void* block = WriterPool().Allocate(bytes);
  // A class operator new that may throw must not return null, since the constructor would then run
  // on a null pointer.
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

static_assert(alignof(CKezAviWriter) <= PackedPool::kBlockAlign,
              "the pool's blocks are aligned for a writer");

void* CKezAviWriter::operator new(size_t bytes) {
  return NewWriterBlock(bytes);
}

// The alignment argument can be ignored because the assertion above guarantees that each pool
// block suits a writer. Both forms use the same pool, so either delete can release the block.
void* CKezAviWriter::operator new(size_t bytes, std::align_val_t) {
  return NewWriterBlock(bytes);
}

void CKezAviWriter::operator delete(void* block) noexcept {
  WriterPool().Release(block);
}

void CKezAviWriter::operator delete(void* block, std::align_val_t) noexcept {
  WriterPool().Release(block);
}

CKezAviWriter::CKezAviWriter() : currentStream(0), hostIndex(0) {
  std::memset(&loginInfo, 0, sizeof loginInfo);
  std::memset(&hostInfo, 0, sizeof hostInfo);
  // Set at construction, so the context is in place before any callback can be registered.
  fileManager.SetCallbackContext(kRecordingServerContext);
}

int32_t CKezAviWriter::Connect(const std::string& folderName) {
  // The mode is chosen before AddHost brings the file manager into use.
  fileManager.SetMode(1);
  std::memset(loginInfo.hostRecord, 0, sizeof loginInfo.hostRecord);
  std::memset(loginInfo.hostDetail, 0, sizeof loginInfo.hostDetail);
  std::memcpy(loginInfo.hostRecord, kRecordingServerHost,
              sizeof kRecordingServerHost);
  hostFolderName = folderName;
  HostRecordBlock record;
  HostDetailBlock detail;
  std::memcpy(record.data(), loginInfo.hostRecord, record.size());
  std::memcpy(detail.data(), loginInfo.hostDetail, detail.size());
  hostIndex = fileManager.AddHost(record, detail, hostFolderName);
  return 0;
}

int32_t CKezAviWriter::Open(int32_t slot, const StreamDescriptor& descriptor) {
  if (slot < 0) return 0;
  const int32_t stream = fileManager.AddHeader(0, descriptor);
  // Stored whatever the result is. After opens that return 3 and then 4, a Send or Close naming
  // stream 3 acts on stream 4.
  currentStream.store(stream);
  return stream;
}

KEZ_FRAME_PATH int32_t CKezAviWriter::Send(int32_t slot, int32_t /*stream*/,
                                           const FrameHeader& header,
                                           const char* data) {
  if (slot < 0) return 0;
  // The atomic load lets frames arrive while another thread opens a stream, without a lock here.
  // Unlike the backup writer, this returns AddFrame's own result.
  return fileManager.AddFrame(0, currentStream.load(), header, data);
}

int32_t CKezAviWriter::Close(int32_t slot, int32_t /*stream*/) {
  if (slot < 0) return 0;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  // Ends the newest stream with an empty marker frame. currentStream keeps its value afterwards,
  // until the next Open.
  header.endOfStream = 1;
  fileManager.AddFrame(0, currentStream.load(), header, nullptr);
  return 0;
}

int32_t CKezAviWriter::RegisterCallback(WriterCallback* callback) {
  fileManager.SetEventCallback(callback);
  return 0;
}

int32_t CKezAviWriter::Disconnect() {
  // Stopped before the host is removed, so that open files are finished while their host entry
  // still exists.
  fileManager.Stop();
  fileManager.RemoveHost(hostIndex);
  return 0;
}

int32_t CKezAviWriter::SetHostInfo(const _NVR_HOST_INFO& info) {
  DebugLog("(KezLocalWriter) CKezAviWriter : SetHostInfo in \n");
  hostInfo = info;
  fileManager.SetHostType(hostInfo.hostType);
  if (hostInfo.serverName[0] == '\0') {
    // Only the first byte was tested, so the whole field is cleared to leave nothing of the old
    // content behind the new name.
    std::memset(hostInfo.serverName, 0, sizeof hostInfo.serverName);
    std::memcpy(hostInfo.serverName, kRecordingServerHost,
                sizeof kRecordingServerHost);
  }
  // Numbers all 16 records, whatever channel count the host gave.
  for (int32_t i = 0; i < kChannelRecords; ++i) {
    hostInfo.channels[i].index = i;
  }
  RecordingDatabase* database = fileManager.GetRecordingDatabase();
  if (!storagePaths.empty()) {
    const size_t count = storagePaths.size();
    auto paths = std::make_unique<char[][kDatabasePathSize]>(count);
    for (size_t i = 0; i < count; ++i) {
      const std::string& path = storagePaths[i];
      // make_unique zeroes the rows and at most 259 bytes are copied, so each path stays
      // terminated.
      std::memcpy(paths[i], path.data(),
                  std::min(path.size(), size_t{kDatabasePathSize - 1}));
    }
    KezDbPathList list;
    list.reserved = 0;
    list.paths = paths.get();
    list.count = static_cast<int32_t>(count);
    database->SetPath(list);
  }
  // Registers the host once, under 'c', even when no storage path is set.
  database->AddHostInfo(hostInfo, 'c');
  DebugLog("(KezLocalWriter) SetHostInfo out \n");
  return 0;
}

int32_t CKezAviWriter::SetLogin(const LoginBlock& login) {
  std::memcpy(loginInfo.loginBlock, login.data(), login.size());
  return 0;
}

int32_t CKezAviWriter::ClearStoragePaths() {
  // The file manager is not told: it keeps its folders until the next AddStoragePath, as Open does
  // not pass the list again.
  storagePaths.clear();
  return 0;
}

int32_t CKezAviWriter::AddStoragePath(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return 0;
  path.push_back('\\');
  storagePaths.push_back(std::move(path));
  fileManager.SetStoragePaths(storagePaths);
  return 0;
}

int64_t CKezAviWriter::GetWriteRate() { return fileManager.GetWriteRate(); }

int64_t CKezAviWriter::GetBytesWritten() {
  return fileManager.GetBytesWritten();
}

}  // namespace kez
