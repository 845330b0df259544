// The backup writer (connection type 1): records the same kind of streams as
// the recording-server writer, through its own file manager in backup mode
// (raw files, rings of 10), into backup folders: "%c:\bksvr\" on each drive
// the host selects with the connect's driveMask, or the folders of later
// storage-path commands.  Unlike the recording-server writer it keeps its
// streams apart (frames and closes go to the stream id the host names),
// registers its host with the recording database once per backup folder, and
// takes its minimum free space straight from the recycle-settings command.
//
// Host record: its first text (the host level of the recording tree) is the
// connect's host identifier, or "_noid_" when that is empty or when drives
// were selected by driveMask (the identifier then goes into the detail block
// at byte 2428).  The host folder name loses every '-'.
//
// Events of its file manager carry the slot of the latest open as context
// (0 before the first open).
//
// Thread safety: writerLock serialises connect (driveMask 0), stream opens
// and disconnect; frames and closes rely on the file manager's own locks, so
// different streams may be fed from different host threads.  configLock
// guards the folder list and the host information copy against commands and
// opens on other threads; it is a leaf (the database is called after it is
// released).  The host must not disconnect while another of its threads is
// inside a call on this writer.
#ifndef WRITERS_BACKUP_WRITER_H_
#define WRITERS_BACKUP_WRITER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "filemgr/file_mgr.h"
#include "support/kez_mutex.h"

namespace kez {

class CKezBackupWriter {
 public:
  // The host text used when there is no host identifier.
  static constexpr char kNoHostId[] = "_noid_";
  // Where a driveMask connect keeps the host identifier in the detail block.
  static constexpr size_t kHostIdDetailOffset = 2428;
  // Size of each of the two texts at the start of the host record.
  static constexpr size_t kHostTextSize = 32;
  // How long Disconnect tries writerLock.
  static constexpr int32_t kDisconnectLockMs = 100;

  // Throws KezResourceException (writerLock) or std::runtime_error (the file
  // manager's locks) when a lock cannot be made.
  CKezBackupWriter();
  // Destroys the file manager, which stops its worker and closes every open
  // file with a final flush.
  ~CKezBackupWriter() = default;
  CKezBackupWriter(const CKezBackupWriter&) = delete;
  CKezBackupWriter& operator=(const CKezBackupWriter&) = delete;

  // Registers the host with the file manager (which starts its worker).
  // driveMask bits 0..25 add the folders "A:\bksvr\" .. "Z:\bksvr\" in
  // increasing order.  A host identifier longer than its 32-byte text (or
  // than the room after byte 2428 of the detail block) is cut to fit.
  // Always 0.
  int32_t Connect(const std::string& hostId, const std::string& hostFolderName,
                  uint32_t driveMask);
  // Opens a stream in the first backup folder with more than the minimum
  // free space: the stream id, -1 on failure (reported through the
  // callback); 0 for a negative slot.  Later events carry `slot`.
  int32_t Open(int32_t slot, const StreamDescriptor& descriptor);
  // Hands one frame to stream `stream`.  Always 0 (0 too for a negative slot
  // or stream, without touching the file manager).
  int32_t Send(int32_t slot, int32_t stream, const FrameHeader& header,
               const char* data);
  // Asks stream `stream` to finish its file.  Always 0.
  int32_t Close(int32_t slot, int32_t stream);
  // Null keeps the stored callback.  Always 0.
  int32_t RegisterCallback(WriterCallback* callback);
  // Stops the file manager (final flush, WRITER_EVENT_STOPPED) and removes
  // the host, unless writerLock cannot be had within 100 ms: then only a
  // debug line (the file manager still stops when the writer is destroyed).
  // Always 0.
  int32_t Disconnect();
  // Keeps a copy of the host information: the host folder name written over
  // the start of hostName (without terminator, cut to leave the field's last
  // byte), serverName from the host record (or "_noid_") when empty; then
  // RegisterWithDatabase.  Always 0.
  int32_t SetHostInfo(const _NVR_HOST_INFO& hostInfo);
  // Takes the host record (keeping the current first text when the
  // incoming one is empty) and the detail block.  The file manager's host
  // entry is not updated.  Always 0.
  int32_t SetLogin(const HostRecordBlock& hostRecord,
                   const HostDetailBlock& hostDetail);
  // Empties the folder list; the file manager keeps its folders until the
  // next AddStoragePath or open.  Always 0.
  int32_t ClearStoragePaths();
  // Appends the path with exactly one trailing backslash and hands the whole
  // list to the file manager.  A path that is empty once its backslashes are
  // gone (which would make the root of the file system a backup folder) is
  // ignored.  Always 0.
  int32_t AddStoragePath(std::string path);
  // Numbers the channel records of the host information copy, gives the file
  // manager its host type, and registers the folders and then the host once
  // per folder (with the folder's first character) with the recording
  // database.  Results are not looked at.  Always 0.
  int32_t RegisterWithDatabase();
  int32_t SetQuota(const QuotaInfo& quota);  // kept, not read; always 0
  // `size` truncated toward zero becomes the minimum free space in MB (unit
  // and enable are not applied).  Always 0.
  int32_t SetMinFreeSpace(const RecycleSettings& settings);

  // ---- Read access (registry, status query, tests)
  CKezFileMgr& FileManager() { return fileManager; }
  HostRecordBlock GetHostRecord();
  HostDetailBlock GetHostDetail();
  std::string GetHostFolderName();
  std::vector<std::string> GetStoragePaths();
  _NVR_HOST_INFO GetHostInfo();
  int32_t GetHostIndex() const { return hostIndex; }

 private:
  // The first text of hostRecord.
  std::string HostText();

  HostRecordBlock hostRecord;  // GUARDED_BY(configLock)
  HostDetailBlock hostDetail;  // GUARDED_BY(configLock)
  std::string hostFolderName;  // GUARDED_BY(configLock)
  CKezFileMgr fileManager;
  CKezMutex writerLock;
  std::vector<std::string> storagePaths;  // GUARDED_BY(configLock)
  _NVR_HOST_INFO hostInfo;                // GUARDED_BY(configLock)
  int32_t hostIndex;
  std::unique_ptr<Mutex> configLock;
};

}  // namespace kez

#endif  // WRITERS_BACKUP_WRITER_H_
