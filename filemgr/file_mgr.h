// The stream file manager: the engine behind one writer instance.
//
// Every writer (recording-server writer, backup writer) owns exactly one
// CKezFileMgr.  It keeps the writer's host table (2 entries), the storage
// folders with one failure counter each, one StreamState per stream slot
// (at most 3 per host), the host's callback object, its locks, and one
// worker thread that moves buffered frames into files.
//
// Modes, set once by the writer right after construction: recording-server
// mode (1: folders in rotation, a ring of 100 frame buffers per stream, AVI
// editor and WAV writer) and backup mode (0, the initial value: the first
// folder with room, rings of 10, raw files).
//
// This file holds the whole class; its operations are defined in several
// files: file_mgr.cpp (construction, setters, host table, worker thread,
// Stop, notifications) and the files of the recording path (open, folder
// selection, journal, intake, flush, frame writer, timeline).
//
// Threads and locks.  Host threads call every public operation; the worker
// thread runs flush cycles only.  Lock order: flushLock before a stream's
// lock, editorLock or callbackLock, and never two of the last three at
// once; configLock and statsLock are leaves (nothing is called while they
// are held).  Every OnEvent call of the manager is made under callbackLock
// (Notify, NotifyError), except WRITER_EVENT_STREAM_OPENED of a backup open.
// The host's callback must not call back into Stop or the writer's
// disconnect.  AddHost, RemoveHost and Stop are called under the writer's
// own serialisation (connect and disconnect hold the registry lock).
#ifndef FILEMGR_FILE_MGR_H_
#define FILEMGR_FILE_MGR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/platform.h"

namespace kez {

class CKezEditAVI2;
class CKezEditAVIDS;
class RecordingDatabase;
class WaveFileWriter;

// Host entries per manager and stream slots per host.
constexpr int kHostEntries = 2;
constexpr int kMaxStreamSlots = 3;

using HostRecordBlock = std::array<uint8_t, 108>;   // WriterLoginInfo block 1
using HostDetailBlock = std::array<uint8_t, 2648>;  // WriterLoginInfo block 2

// One slot of a stream's frame ring or one pre-record entry.  Owns its
// buffer (process heap, zero-filled); destroying the item frees it.
struct FrameItem {
  FrameItem();
  ~FrameItem();
  FrameItem(const FrameItem&) = delete;
  FrameItem& operator=(const FrameItem&) = delete;

  // Replaces the buffer by a zero-filled one of `bytes` bytes and sets
  // capacity to `bytes`.  False (buffer null, capacity 0) when the heap has
  // no such block.
  bool Allocate(size_t bytes);
  void FreeBuffer();

  FrameHeader header;       // endOfStream marks the last item of a file
  uint8_t* buffer;          // frame bytes
  uint32_t capacity;        // usable size of buffer
  uint8_t isAudio;          // an audio frame that carried an AudioFormatInfo
  uint8_t frameInfo[100];   // the frame's VideoFrameInfo, or zeros
  uint8_t audioFormat[64];  // the frame's AudioFormatInfo, or zeros
  uint8_t committed;        // cleared whenever the slot is (re)used
};

// The container editor of a recording-server stream: at most one of the two
// objects exists, chosen by the stream's codec kind (0: V2; 10, 11: DS).
struct ContainerEditor {
  CKezEditAVI2* v2 = nullptr;
  CKezEditAVIDS* ds = nullptr;
  bool exists() const { return v2 != nullptr || ds != nullptr; }
  // Releases the object through its library's release function.  The
  // caller holds the manager's editorLock.
  void Release();
};

// One stream slot of a host: the stream's descriptor copy, ring, pre-record
// list, container and per-file state.  Created by AddHeader, destroyed by
// RemoveHost or the manager's destruction.
//
// The ring is a single-producer single-consumer circle: intake (a host
// thread) writes only slot writeIndex + 1 and then publishes writeIndex
// with release order; the frame writer (the worker) reads only the slots
// after readIndex up to writeIndex (loaded with acquire order) and then
// publishes readIndex with release order.  `ring` itself is sized once, when
// the slot is created and before the stream is published in its host entry.
struct StreamState {
  StreamState();
  // Frees the ring and pre-record items and whatever editor, WAV writer or
  // raw file is still held.
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  StreamDescriptor descriptor;  // copy; channel and format rewritten
  char storageFolder[260];      // the storage folder chosen for the stream
  std::vector<std::unique_ptr<FrameItem>> ring;
  std::vector<std::unique_ptr<FrameItem>> preRecord;
  std::unique_ptr<File> file;  // backup mode: the stream's raw file
  int32_t bytesWritten;        // bytes written into the current file
  KezSystemTime firstWriteTime;
  ContainerEditor editor;  // recording-server mode
  std::unique_ptr<WaveFileWriter> wavWriter;
  std::atomic<int32_t> writeIndex;      // newest committed slot, -1 empty
  std::atomic<int32_t> readIndex;       // last slot handed to the writer
  int32_t ringSize;                     // number of ring items
  std::atomic<int32_t> preRecordCount;  // newest stored entry, -1 none
  std::atomic<int32_t> storedFrames;    // committed frames of this file
  KezSystemTime firstFrameTime;         // camera time of the first frame
  KezSystemTime lastFrameTime;          // camera time of the newest frame
  char currentPath[260];                // full path of the file
  uint8_t lastFrameInfo[100];           // newest VideoFrameInfo seen
  uint8_t audioFormat[64];              // the stream's AudioFormatInfo
  std::atomic<int32_t> waitKeyFrame;    // 1: refuse non-key frames
  int32_t lastSequence[2];              // per substream 0 and 1
  KezSystemTime lastStoreTime;          // newest frame entered the ring
  std::atomic<int32_t> accepting;       // the file takes frames
  std::unique_ptr<Mutex> lock;          // 100 ms by open and removal code
  int32_t timelineBuffer[600];          // one mark per second (2400 bytes)
  uint8_t subStreamSeen;                // DS editor got a sub-stream frame
};

// One entry of the host table.
struct HostEntry {
  HostEntry();
  HostEntry(const HostEntry&) = delete;
  HostEntry& operator=(const HostEntry&) = delete;

  // Stream slots, index = stream id.  A slot may hold null.  Slots are
  // published with release order and read with acquire order, so the worker
  // may walk them while a host thread adds one.
  int32_t StreamCount() const;
  StreamState* Stream(int32_t id) const;  // null outside 0..count-1
  // Puts `stream` into the first empty slot, or appends it; the slot index,
  // or -1 when all kMaxStreamSlots are taken (nothing changes then).
  int32_t PlaceStream(StreamState* stream);

  std::array<std::atomic<StreamState*>, kMaxStreamSlots> streams;
  std::atomic<int32_t> streamCount;
  std::atomic<uint8_t> inUse;
  HostRecordBlock hostRecord;  // first text: the second directory level
  HostDetailBlock hostDetail;
  std::string hostName;  // fourth directory level
  // Bytes written since the last rate query.  Added under statsLock; the
  // byte-count query reads it without the lock.
  std::atomic<uint64_t> bytesSinceQuery;
  KezSystemTime lastQueryTime;  // GUARDED_BY(statsLock)
  uint64_t lastRate;            // GUARDED_BY(statsLock)
  // Local time of the latest successful container open; zero after the
  // file was completed.
  KezSystemTime lastOpenTime;
};

class CKezFileMgr {
 public:
  // Creates the four mutexes and the host table; no thread runs yet.
  // Throws std::runtime_error when the platform cannot make a mutex.
  CKezFileMgr();
  // Sets closing, drops the callback (no more notifications), stops the
  // worker (closing every open file) and releases every stream.
  ~CKezFileMgr();
  CKezFileMgr(const CKezFileMgr&) = delete;
  CKezFileMgr& operator=(const CKezFileMgr&) = delete;

  // ---- Setters (file_mgr.cpp)
  void SetMode(int32_t value);  // once, before the first AddHost
  void SetMinFreeSpace(int32_t megabytes);
  void SetCallbackContext(int32_t value);
  // Null changes nothing; otherwise the object becomes the callback, under
  // callbackLock.
  void SetEventCallback(WriterCallback* callback);
  // Replaces the storage folders (failure counters 0, currentFolder 0).  A
  // folder whose text contains a folder already listed is left out.
  void SetStoragePaths(const std::vector<std::string>& folders);
  // Stores the code and its host-type folder name (directory_layout.h).
  void SetHostType(int32_t code);
  void SetQuotaInfo(const QuotaInfo& quota);
  // The recording database the manager and its writer register with; the
  // component itself unless a test puts another (not owned).
  void SetRecordingDatabase(RecordingDatabase* database);
  RecordingDatabase* GetRecordingDatabase() const { return recordingDatabase; }

  // ---- Host table (file_mgr.cpp)
  // Registers a host: the host index (0 or 1), or -1 when both entries are
  // in use.  The first call (and the first after Stop) starts the worker.
  int32_t AddHost(const HostRecordBlock& hostRecord,
                  const HostDetailBlock& hostDetail, std::string hostName);
  // Releases the host entry and all its streams (editors released, no
  // CloseFile).  Sets closing.  Always 0.
  int32_t RemoveHost(int32_t host);
  // Ends the worker (60 s, then error 22 instead of STOPPED, then without
  // limit), runs a final flush that closes every open file and sends
  // WRITER_EVENT_STOPPED (data 2) when a callback is registered.  Without a
  // worker it only sets closing.
  void Stop();

  // ---- Status figures of host entry 0 (file_mgr.cpp)
  // Bytes per second since the previous call, averaged with the previous
  // result; 0 at the first call, when less than a second has passed, or
  // when entry 0 is free.
  int64_t GetWriteRate();
  // Bytes written since the last GetWriteRate (no lock, no reset).
  int64_t GetBytesWritten();
  // The storage status's share of this manager for one drive: the sum of
  // the byte counters of the hosts in use that have a stream with a ring in
  // use (writeIndex and readIndex not both -1) whose file is on drive
  // `driveLetter` (either case); each host counted once.  Under statsLock.
  int64_t GetRecordedBytes(char driveLetter);

  // ---- Notifications (file_mgr.cpp): under callbackLock, with
  // callbackContext, when a callback is registered.
  void Notify(int code, intptr_t data);
  // WRITER_EVENT_ERROR with the sub-code and the text (null: no text).
  void NotifyError(int errorCode, const char* text);

  // ---- The recording path.  Declared here, defined in the files of the
  // recording path (until they exist, file_mgr_pending.cpp holds stubs).
  // A stream's file name is read only within its 64-byte field, and an
  // open whose file or host folder name is not a safe path component
  // (directory_layout.h) fails with WRITER_ERR_BAD_PATH and the path.
  int32_t AddHeader(int32_t host, StreamDescriptor descriptor);
  void ReportOpenFailure(int32_t host);
  KezSystemTime Time64ToSystemTime(const KezEventTime& eventTime);
  int64_t FreeMegabytes(const std::string& path);
  bool SelectStorageFolder(std::string* folder);
  int32_t CheckBackupFolders();
  void JournalOpen(int32_t streamId, const std::string& path);
  void JournalClose(int32_t streamId);
  int32_t AddFrame(int32_t host, int32_t stream, FrameHeader header,
                   const char* data);
  int32_t AddBody(int32_t host, int32_t stream, const FrameHeader& header,
                  const char* data);
  int32_t FlushStreams(bool finalFlush);
  int32_t WriteFrame(int32_t host, int32_t stream, int32_t slot,
                     int32_t fromPreRecord);
  int32_t WriteVideoClipTimelineInfo(const std::string& hostName,
                                     int32_t cameraNumber,
                                     const std::string& path,
                                     const KezSystemTime& startTime,
                                     const int32_t* marks, int64_t byteCount);
  std::string GetTimelineFolder();

  // ---- Read access (for the writers, the status query and tests)
  int32_t GetMode() const { return mode; }
  int32_t GetMinFreeMB() const { return minFreeMB.load(); }
  int32_t GetCallbackContext() const { return callbackContext.load(); }
  WriterCallback* GetCallback();  // under callbackLock
  bool IsClosing() const { return closing.load() != 0; }
  bool IsRunning() const { return running.load() != 0; }
  bool HasWorker() const { return workerThread != nullptr; }
  std::vector<std::string> GetStorageFolders();
  int32_t GetFolderFailure(int32_t folder);  // 0 outside the list
  int32_t GetCurrentFolder() const { return currentFolder.load(); }
  int32_t GetHostType();
  std::string GetHostTypeFolder();
  const HostEntry& Host(int32_t index) const { return hosts[index]; }
  QuotaInfo GetQuotaInfo() const { return quotaInfo; }

  // Failure counters, bounds-checked: a folder index outside the list
  // changes nothing.
  void AddFolderFailure(int32_t folder, int32_t delta);
  void SetFolderFailure(int32_t folder, int32_t value);

 private:
  void WorkerLoop();
  // Frees every stream of the entry; with tryLocks each ring item is only
  // deleted when its stream's lock is obtained within 100 ms (a stream's
  // own destruction frees what is left).
  void ReleaseStreams(HostEntry& entry, bool tryLocks);

  // Fields in the order of the data model; names as the recording path
  // knows them.  Atomics are the values a host thread and the worker share.
  std::string moduleFolder;          // host executable's folder (journal)
  std::atomic<int32_t> frameCount;   // frames since the last open
  std::unique_ptr<Mutex> statsLock;  // per-host byte counters
  std::unique_ptr<Mutex> flushLock;  // flush cycles; the worker's gate
  std::unique_ptr<Mutex>
      callbackLock;  // every OnEvent, every change of callback
  std::array<HostEntry, kHostEntries> hosts;
  // Leaf lock: the storage-folder list may be replaced by a command thread
  // while the worker counts a failure.
  std::unique_ptr<Mutex> configLock;
  std::vector<std::string> storageFolders;  // GUARDED_BY(configLock)
  std::vector<int32_t> folderFailures;      // GUARDED_BY(configLock)
  std::atomic<int32_t> currentFolder;
  std::atomic<uint8_t> diskFullReported;
  std::atomic<int32_t> bufferFullCount;
  std::unique_ptr<Thread> workerThread;  // changed only by AddHost and Stop
  std::unique_ptr<Event> workerExited;   // set by the worker when it ends
  std::atomic<int32_t> running;          // the worker runs while not 0
  std::unique_ptr<Event> wakeEvent;      // set by intake
  uint32_t workerThreadId;
  int32_t mode;  // 1 recording server, 0 backup
  std::atomic<int32_t> backupFolder;
  std::atomic<int32_t> minFreeMB;
  int32_t pendingTextLength;  // frame kind 9 record
  char pendingText[256];
  WriterCallback* callback;  // GUARDED_BY(callbackLock)
  std::atomic<int32_t> callbackContext;
  std::atomic<int32_t> lastError;
  std::string hostTypeFolder;  // GUARDED_BY(configLock)
  int32_t hostType;            // GUARDED_BY(configLock)
  uint8_t videoFormat[100];
  uint8_t videoFormatExt[200];
  std::unique_ptr<Mutex> editorLock;  // editor and WAV writer objects
  std::string timelineFolder;
  QuotaInfo quotaInfo;
  std::atomic<uint8_t> closing;  // the "final" flag of every flush
  RecordingDatabase* recordingDatabase;
};

}  // namespace kez

#endif  // FILEMGR_FILE_MGR_H_
