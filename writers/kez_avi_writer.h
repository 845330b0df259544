// The recording-server writer (connection type 4): a thin front over one
// stream file manager in recording-server mode.  It registers the host
// "RecordingSvr" once at connect and forwards every open, frame and close to
// the file manager; frames and closes always go to the stream opened last.
// It also keeps the host information the host sends and registers the host
// and its storage folders with the recording database.
//
// Every event of its file manager carries context 1.
//
// Thread safety: no lock of its own; calls meet in the file manager, which
// serialises them.  The host must not send frames on one thread while it
// opens or closes a stream of the same writer on another.
#ifndef WRITERS_KEZ_AVI_WRITER_H_
#define WRITERS_KEZ_AVI_WRITER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "filemgr/file_mgr.h"

namespace kez {

using LoginBlock = std::array<uint8_t, 600>;  // WriterLoginInfo block 3

class CKezAviWriter {
 public:
  // The host text of the recording server's own host record.
  static constexpr char kRecordingServerHost[] = "RecordingSvr";

  // Throws std::runtime_error when the file manager cannot be made.
  CKezAviWriter();
  ~CKezAviWriter() = default;
  // Writers are packed together (platform/packed_memory.h): every frame
  // reaches its writer and file manager.
  static void* operator new(size_t bytes);
  static void* operator new(size_t bytes, std::align_val_t);
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, std::align_val_t) noexcept;
  CKezAviWriter(const CKezAviWriter&) = delete;
  CKezAviWriter& operator=(const CKezAviWriter&) = delete;

  // Switches the file manager to recording-server mode and registers the
  // host "RecordingSvr" with `hostFolderName` (which starts the worker).
  // Always 0.
  int32_t Connect(const std::string& hostFolderName);
  // The stream id of a new file, -1 on failure; 0 for a negative slot.
  int32_t Open(int32_t slot, const StreamDescriptor& descriptor);
  // The file manager's intake result for the stream opened last (the
  // `stream` argument is not used); 0 for a negative slot.
  int32_t Send(int32_t slot, int32_t stream, const FrameHeader& header,
               const char* data);
  // Asks the stream opened last to finish its file.  Always 0.
  int32_t Close(int32_t slot, int32_t stream);
  // Null keeps the stored callback.  Always 0.
  int32_t RegisterCallback(WriterCallback* callback);
  // Stops the file manager (final flush, STOPPED or error 22) and removes
  // the host.  Always 0.
  int32_t Disconnect();
  // Keeps a copy of the host information (serverName "RecordingSvr" when
  // empty, channel records numbered 0..15), gives the file manager its host
  // type and registers storage folders and host with the database.
  // Always 0.
  int32_t SetHostInfo(const _NVR_HOST_INFO& hostInfo);
  int32_t SetLogin(const LoginBlock& login);  // always 0
  // Empties the writer's list only; the file manager keeps its folders.
  int32_t ClearStoragePaths();
  // Appends the path with exactly one trailing backslash and hands the
  // whole list to the file manager.  An empty path (which would make the
  // root of the file system a storage folder) is ignored.  Always 0.
  int32_t AddStoragePath(std::string path);
  int64_t GetWriteRate();
  int64_t GetBytesWritten();

  CKezFileMgr& FileManager() { return fileManager; }
  const WriterLoginInfo& GetLoginInfo() const { return loginInfo; }
  const std::string& GetHostFolderName() const { return hostFolderName; }
  int32_t GetCurrentStream() const { return currentStream.load(); }
  const std::vector<std::string>& GetStoragePaths() const {
    return storagePaths;
  }
  const _NVR_HOST_INFO& GetHostInfo() const { return hostInfo; }
  int32_t GetHostIndex() const { return hostIndex; }

 private:
  WriterLoginInfo loginInfo;
  std::string hostFolderName;
  std::atomic<int32_t> currentStream;
  std::vector<std::string> storagePaths;
  _NVR_HOST_INFO hostInfo;
  CKezFileMgr fileManager;
  int32_t hostIndex;
};

}  // namespace kez

#endif  // WRITERS_KEZ_AVI_WRITER_H_
