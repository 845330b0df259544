// The stream file manager: the engine behind one writer instance.
//
// Every writer (recording-server writer, backup writer) owns exactly one
// CKezFileMgr.  It keeps the writer's host table (2 entries), the storage
// folders with one failure counter each, one StreamState per stream slot
// (at most 3 per host), the host's callback object, its locks, and one
// worker that moves buffered frames into files.  The worker is a task of
// the process's worker pool (worker_pool.h) rather than a thread of its
// own: its turns never overlap, and they run on one of a few pool threads.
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
// runs flush cycles only.  Lock order: flushLock, then a stream's
// lock, then editorLock or callbackLock (never those two at once);
// configLock and statsLock are leaves (nothing is called while they are
// held).  Intake holds its stream's lock while it reports a full ring or
// creates a WAV writer; the worker never waits for a stream's lock while it
// holds editorLock or callbackLock.  Opens (AddHeader) and RemoveHost hold
// flushLock, so a flush cycle never works on a stream whose slot is being
// reused or freed.  Every OnEvent call of the manager is made under
// callbackLock (Notify, NotifyError), except WRITER_EVENT_STREAM_OPENED of a
// backup open.  The host's callback must not call back into Stop or the
// writer's disconnect.  AddHost, RemoveHost and Stop are called under the
// writer's own serialisation (connect and disconnect hold the registry
// lock).
//
// A host must not send frames to a writer on one thread while it opens a
// stream of the same writer on another (the writers' rule); apart from
// that, intake and the worker share only atomics and what the locks above
// guard.
#ifndef FILEMGR_FILE_MGR_H_
#define FILEMGR_FILE_MGR_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "filemgr/directory_layout.h"
#include "filemgr/frame_clock.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/worker_pool.h"
#include "platform/platform.h"
#include "platform/time_util.h"

namespace kez {

class CKezEditAVI2;
class CKezEditAVIDS;
class RecordingDatabase;
class WaveFileWriter;

// StreamState::lastStoreTime before the first frame of a file.
constexpr int64_t kNoStoreTime = INT64_MIN;

// Intake asks for its drive's free space with every key frame and audio
// frame, on the host's thread, where a system call finds the kernel gone
// cold since the camera's last key frame (and a network drive may not
// answer at all).  So it takes the platform's figure of the last
// kRecentFreeSpaceMs where the platform keeps one, and a flush cycle that
// writes a stream's frames asks for it again once it is kFreeSpaceRefreshMs
// old: a drive that is being recorded to always has a recent figure, and
// the answer lags a filling disk or a lost drive by that much at most.
constexpr uint64_t kRecentFreeSpaceMs = 500;
constexpr uint64_t kFreeSpaceRefreshMs = 100;

// An open waits this long (real time) for a flush cycle to give up the
// manager's flushLock.  A cycle holds it while it writes a host's frames,
// and a drive that stops answering (a share whose server hangs) keeps it
// in the kernel for as long: the open then fails as a folder that cannot
// be used, and later opens fail at once while that cycle still holds the
// lock past this time, so that a host's thread is never held for longer.
constexpr uint32_t kOpenFlushLockMs = 5000;

// Milliseconds of the real steady clock, for bounds on waits that a virtual
// platform clock must not shorten.
inline int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Host entries per manager and stream slots per host.
constexpr int kHostEntries = 2;
constexpr int kMaxStreamSlots = 3;

using HostRecordBlock = std::array<uint8_t, 108>;   // WriterLoginInfo block 1
using HostDetailBlock = std::array<uint8_t, 2648>;  // WriterLoginInfo block 2

// Writes a zero into each page of `bytes` zero-filled bytes at `memory`.
// Pages the heap takes fresh from the system are zero without being
// written, and so not yet mapped: this has them mapped on the calling
// thread rather than under a later copy.
void MapPages(void* memory, size_t bytes);

// A block of the process heap that the small buffers of a ring's first
// round are cut from (intake's GiveSlotBuffer).  Each slot buffer of its own
// would grow the heap by a page or two, and a host thread's heap (the C
// library keeps one per thread) grows by a system call each time, every
// thread's calls queueing on the process's one memory map: a recorder that
// takes in a backlog of many cameras at once spent about a tenth of its
// time on it.  A piece is never given back on its own; the block is freed
// with its last user (the slots holding a piece and the stream cutting from
// it).
class SlotBlock {
 public:
  // Under the C library's threshold for a mapping of its own (128 kB), and
  // small enough that what a ring leaves unused of its last block is little.
  static constexpr size_t kBytes = 65536 - 128;

  // A zero-filled block with one user, or null when the heap has none.
  // With mapPages, each of its pages is written once first (see
  // StreamState::spares).
  static SlotBlock* Create(bool mapPages = false);
  SlotBlock(const SlotBlock&) = delete;
  SlotBlock& operator=(const SlotBlock&) = delete;

  // `bytes` zero-filled bytes from the block's unused end, or null when the
  // rest is too small.  Not thread-safe: one stream cuts under its lock.
  uint8_t* Cut(size_t bytes);
  void Retain();
  void Release();

 private:
  SlotBlock() = default;
  ~SlotBlock() = default;

  // Slots may let go on the worker (a ring reset) while intake cuts.  The
  // fields come to 16 bytes, so that the pieces are aligned as the heap's
  // blocks are.
  std::atomic<uint32_t> users_{1};
  uint32_t used_ = 0;
  [[maybe_unused]] uint64_t padding_ = 0;
  uint8_t bytes_[kBytes];
};

// One slot of a stream's frame ring or one pre-record entry.  Owns its
// buffer (process heap, zero-filled), or a share of the SlotBlock it was
// cut from; destroying the item lets go of it.
struct FrameItem {
  FrameItem();
  ~FrameItem();
  FrameItem(const FrameItem&) = delete;
  FrameItem& operator=(const FrameItem&) = delete;

  // Replaces the buffer by a zero-filled one of `bytes` bytes and sets
  // capacity to `bytes`.  False (buffer null, capacity 0) when the heap has
  // no such block.
  bool Allocate(size_t bytes);
  // The same with a piece of `from`; false (nothing changed) when the block
  // has no such room.
  bool CutFrom(SlotBlock* from, size_t bytes);
  // Takes `from` (a heap block of at least `bytes` zero-filled bytes) in
  // place of the buffer; capacity becomes `bytes`.
  void Adopt(uint8_t* from, size_t bytes);
  void FreeBuffer();

  // What intake writes for every frame comes first, so that a video frame
  // touches three cache lines of its slot, not four (audioFormat is written
  // only for audio frames and the frame after one).
  alignas(64) FrameHeader header;  // endOfStream marks the last item of a file
  uint8_t isAudio;          // an audio frame that carried an AudioFormatInfo
  uint8_t committed;        // cleared whenever the slot is (re)used
  uint32_t capacity;        // usable size of buffer
  uint8_t* buffer;          // frame bytes
  uint8_t frameInfo[100];   // the frame's VideoFrameInfo, or zeros
  uint8_t audioFormat[64];  // the frame's AudioFormatInfo, or zeros
  SlotBlock* block;         // what buffer was cut from; null: its own
};

// The end-of-stream byte of an item's header.  A host thread (an open, or
// intake with a full ring) may mark a committed slot while the worker reads
// it, so every access after the item was committed goes through these.
uint8_t LoadEndOfStream(const FrameItem& item);
void StoreEndOfStream(FrameItem& item, uint8_t value);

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
//
// Who touches what:
// - set by AddHeader (under the manager's flushLock, so never while the
//   worker works on the host) and then read by intake and the worker:
//   descriptor, storageFolder, currentPath, pathInput, nameTime, zqdst,
//   hostTypeCode, ringSize;
// - the worker's alone (under flushLock): file, bytesWritten,
//   firstWriteTime, editor, firstFrameTime, lastFrameTime, firstFrameUnix,
//   lastFrameUnix, frameTrack, timelineBuffer, subStreamSeen, frameClocks;
// - GUARDED_BY(lock): preRecord (the worker takes a batch out under the
//   lock, writes it and puts the items back for reuse), lastStoreTime,
//   lastFrameInfo, and the creation and removal of wavWriter;
// - intake's alone: audioFormat, lastSequence, keySlot, and largestBetween
//   (which the worker reads under the lock, to size the spare buffers);
// - atomics shared without a lock: the indices, preRecordCount (changed
//   under lock), storedFrames, waitKeyFrame, accepting, wavWriter (published
//   by intake with release order before the audio frame that needs it is
//   committed), driveLetter.
struct StreamState {
  StreamState();
  // Frees the ring and pre-record items and whatever editor, WAV writer or
  // raw file is still held.
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  StreamDescriptor descriptor;  // copy; channel and format rewritten
  char storageFolder[260];      // the storage folder chosen for the stream

  // What intake reads and writes for every frame, side by side: a recorder
  // of a few hundred cameras sends each stream's next frame only after
  // every other camera's, by which time the stream has left the caches, and
  // each cache line more is one more read from memory on the host's thread.
  // The ring's items lie side by side, so that the slot a frame goes to is
  // known from these fields alone, without reading a pointer to it first.
  alignas(64) std::vector<FrameItem> ring;
  std::atomic<int32_t> writeIndex;      // newest committed slot, -1 empty
  std::atomic<int32_t> readIndex;       // last slot handed to the writer
  int32_t ringSize;                     // number of ring items
  std::atomic<int32_t> preRecordCount;  // newest stored entry, -1 none
  std::atomic<int32_t> storedFrames;    // committed frames of this file
  std::atomic<int32_t> waitKeyFrame;    // 1: refuse non-key frames
  std::atomic<int32_t> accepting;       // the file takes frames
  int32_t lastSequence[2];              // per substream 0 and 1
  // Per video substream (0; 1: a dual-stream camera's sub stream, whose
  // frames are much smaller): the slot of the newest key frame, whose
  // buffer the next key frame may take once it is written (-1 none), and
  // the largest frame between key frames, since the ring was reset.
  int32_t keySlot[2];
  uint32_t largestBetween[2];
  void ForgetFrameSizes();
  // The block intake cuts the ring's small buffers from (the stream holds
  // one share of it), or null.  GUARDED_BY(lock).
  SlotBlock* slotBlock;
  void DropSlotBlock();
  // When the frame that left the ring full entered it, as Unix seconds: the
  // newest frame whenever the ring is full, which is all the stall test
  // asks of it (the local calendar time is worked out only there).
  // kNoStoreTime while no file is open and until the ring first fills.
  int64_t lastStoreTime;
  std::atomic<WaveFileWriter*> wavWriter;  // owned; the companion WAV file
  uint8_t lastFrameInfo[100];              // newest VideoFrameInfo seen
  // 100 ms by open and removal code.  What a free lock's taking reads is in
  // its first bytes; the waiters' part behind them is cold.
  FrameLock lock;

  std::vector<std::unique_ptr<FrameItem>> preRecord;
  // A slot without a buffer, or whose frame outgrows it, needs a new one
  // on the host's thread, and a new block of the heap is pages that fault
  // as the frame is copied in: at 4 Mbit/s such a frame took 30 to 100 us,
  // where the median frame takes 7, every frame of a file's first round of
  // the ring and every few frames after it.  So the worker keeps buffers
  // ready, of the size those frames ask for, and in the first round the
  // next SlotBlock, their pages already mapped; intake takes them instead
  // of new blocks.  GUARDED_BY(lock); given back with the ring's buffers.
  struct SpareBuffer {
    uint8_t* buffer;
    uint32_t bytes;
  };
  static constexpr int32_t kSpareBuffers = 8;  // a cycle's frames and more
  SpareBuffer spares[kSpareBuffers];           // the first spareCount
  int32_t spareCount;
  SlotBlock* spareBlock;
  void DropSpares();
  std::unique_ptr<File> file;  // backup mode: the stream's raw file
  // Bytes written into the current file; only compared with 0 (64 bits, so
  // that a file past 2 GiB cannot wrap it back to 0).
  int64_t bytesWritten;
  KezSystemTime firstWriteTime;
  ContainerEditor editor;        // recording-server mode
  KezSystemTime firstFrameTime;  // camera time of the first frame
  KezSystemTime lastFrameTime;   // camera time of the newest frame
  // The Unix times those camera times stand for (frameTrack resolves each
  // stamp near the one before): a file's seconds are real seconds, also
  // across a daylight-saving change.  Valid while the calendar time is set.
  int64_t firstFrameUnix;
  int64_t lastFrameUnix;
  LocalClockTrack frameTrack;
  char currentPath[260];        // full path of the file
  uint8_t audioFormat[64];      // the stream's AudioFormatInfo
  int32_t timelineBuffer[600];  // one mark per second (2400 bytes)
  uint8_t subStreamSeen;        // DS editor got a sub-stream frame
  // The camera times of the video frames the editor took, per stream of
  // the file (0; 1: the DS editor's sub stream), for the file's frame rate.
  FrameClock frameClocks[2];

  // Kept from the open for the later steps of the file.
  StreamPathInput pathInput;      // what the file's path was made of
  KezSystemTime nameTime;         // start time parsed from the file name
  uint8_t zqdst;                  // the name contains "zqdst"
  int32_t hostTypeCode;           // the manager's host type at the open
  std::atomic<char> driveLetter;  // lower-case drive of currentPath, or 0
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

  // The fields up to the hints share one cache line, which intake reads
  // first for every frame.
  alignas(64) std::array<std::atomic<StreamState*>, kMaxStreamSlots> streams;
  std::atomic<int32_t> streamCount;
  std::atomic<uint8_t> inUse;
  // Where the host's next frame most likely goes: the slot after the
  // newest of the stream intake last stored into, and that slot's buffer.
  // Asked for as soon as this line is read, at the same time as the
  // stream's own fields rather than after them.  Only hints (the stream may
  // since have moved on, been reset or released): never read through.
  std::atomic<const FrameItem*> nextSlot;
  std::atomic<const uint8_t*> nextBuffer;
  HostRecordBlock hostRecord;  // first text: the second directory level
  HostDetailBlock hostDetail;
  std::string hostName;  // fourth directory level
  // Bytes written since the last rate query.  Added under statsLock; the
  // byte-count query reads it without the lock.
  std::atomic<uint64_t> bytesSinceQuery;
  KezSystemTime lastQueryTime;  // GUARDED_BY(statsLock)
  uint64_t lastRate;            // GUARDED_BY(statsLock)
  // Local time of the latest successful container open; zero after the
  // file was completed.  GUARDED_BY(flushLock) (opens and flush cycles).
  KezSystemTime lastOpenTime;
};

class CKezFileMgr : private WorkerTask {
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

  // ---- The recording path (stream_open.cpp, storage_select.cpp,
  // repair_journal.cpp, frame_intake.cpp, flush.cpp, file_close.cpp,
  // frame_writer.cpp, timeline.cpp).
  //
  // Opens a new file for a stream of `host`: the stream id, or -1 after the
  // failure was reported (WRITER_EVENT_ERROR).  A stream's file name is read
  // only within its 64-byte field, and an open whose file or host folder
  // name is not a safe path component (directory_layout.h) fails with
  // WRITER_ERR_BAD_PATH and the path, before anything is created.  Runs
  // under flushLock, so that no flush cycle works on the host's streams
  // while their slots are reused.
  int32_t AddHeader(int32_t host, StreamDescriptor descriptor);
  // Error 22 when the host's latest container open is at least 11 whole
  // minutes old and its file was not completed.
  void ReportOpenFailure(int32_t host);
  // The local calendar time of the event time (all zero for year 1900 or a
  // time that cannot be converted).
  KezSystemTime Time64ToSystemTime(const KezEventTime& eventTime);
  // Total free bytes of the volume of `path` / 1048576; 0 when the query
  // fails.
  int64_t FreeMegabytes(const std::string& path);
  // Recording-server mode: picks the storage folder of the next open into
  // *folder, rotating from currentFolder with the free-space thresholds;
  // false (after reporting) when none will do.
  bool SelectStorageFolder(int32_t host, std::string* folder);
  // Backup mode: 1 and backupFolder set when a folder has more than
  // minFreeMB free, else 0 (after reporting).
  int32_t CheckBackupFolders();
  // The repair journal entry of stream `streamId` (recording_format.h).
  // REQUIRES: flushLock held.
  void JournalOpen(int32_t streamId, const std::string& path);
  void JournalClose(int32_t streamId);
  // Frame intake, on a host thread.  Recording-server mode: 1 a pre-record
  // frame or stream header data was kept, 0 a ring frame was stored or the
  // frame refused, -1 the stream's drive has less than 1024 MB free.
  // Backup mode: 1 stored, 0 the ring stayed full, -1 no worker, host or
  // stream.  A close request is a header with endOfStream set and no data.
  int32_t AddFrame(int32_t host, int32_t stream, FrameHeader header,
                   const char* data);
  // The recording-server store.  REQUIRES: the stream's lock held.
  int32_t AddBody(int32_t host, int32_t stream, const FrameHeader& header,
                  const char* data);
  // One flush cycle over every host; 1 when the frame writer was called.
  int32_t FlushStreams(bool finalFlush);
  // Writes ring slot `slot` (or pre-record entry `slot` when fromPreRecord
  // is 1) of the stream into its file; an end-of-stream item finishes the
  // file.  1, or -1 when the stream has no open container or a raw-file
  // write failed.  REQUIRES: flushLock held.
  int32_t WriteFrame(int32_t host, int32_t stream, int32_t slot,
                     int32_t fromPreRecord);
  // Stores `byteCount` bytes of marks, one int32 per second from startTime,
  // in the camera's timeline day files.  A file error is logged and loses
  // the marks, nothing more.  Always 0.  REQUIRES: flushLock held.
  int32_t WriteVideoClipTimelineInfo(const std::string& hostName,
                                     int32_t cameraNumber,
                                     const std::string& path,
                                     const KezSystemTime& startTime,
                                     const int32_t* marks, int64_t byteCount);
  // The timeline folder, found (and created) on first use.
  // REQUIRES: flushLock held.
  std::string GetTimelineFolder();

  // Turns of the worker's loop so far (each waits up to 200 ms unless
  // woken), for tests that check that an idle writer stays idle.
  uint64_t WorkerCycles() const { return workerCycles.load(); }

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
  // The lock of flush cycles, for a test that plays a cycle holding it.
  Mutex* FlushLockForTesting() const { return flushLock.get(); }
  QuotaInfo GetQuotaInfo() const { return quotaInfo; }

  // Failure counters, bounds-checked: a folder index outside the list
  // changes nothing.
  void AddFolderFailure(int32_t folder, int32_t delta);
  void SetFolderFailure(int32_t folder, int32_t value);

 private:
  uint32_t WorkerTurn(bool waited, bool woken) override;
  // Frees every stream of the entry; with tryLocks each ring item is only
  // deleted when its stream's lock is obtained within 100 ms (a stream's
  // own destruction frees what is left).
  void ReleaseStreams(HostEntry& entry, bool tryLocks);

  // ---- Open (stream_open.cpp)
  // The container of a recording-server open; 0, or -1 after the failure
  // was reported (a stream made by this open is then deleted).
  int32_t OpenRecordingContainer(int32_t host, int32_t streamId,
                                 StreamState* stream, bool newSlot,
                                 const std::string& fullPath);
  // The raw file of a backup open: the STREAM_OPENED value (0, 1, 2), or
  // -1 as above.
  int32_t OpenRawFile(int32_t host, StreamState* stream, bool newSlot,
                      const std::string& path);
  bool SlotIsReusable(StreamState* stream);
  // Gives back a stream that this open created, and fails the open.
  int32_t FailNewSlot(StreamState* stream, bool newSlot);
  std::string ModuleFolder();  // REQUIRES: flushLock held

  // ---- Intake (frame_intake.cpp)
  int32_t AddFrameBackup(int32_t host, int32_t stream,
                         const FrameHeader& header, const char* data);
  int32_t StorePreRecord(StreamState* stream, const FrameHeader& header,
                         const char* data, bool recordingServer);
  void CreateCompanionWave(StreamState* stream, const uint8_t* format);
  static bool RingIsFull(const StreamState& stream, int32_t next);
  static bool TakeKeyFrameBuffer(StreamState* stream, int sizes, int32_t next,
                                 uint32_t length);

  // ---- Flush (flush.cpp)
  void FlushHost(int32_t host, bool finalFlush, bool* wrote);
  // Writes the stream's stored pre-record entries (taken out of the list
  // under the stream's lock, put back for reuse afterwards).
  void WritePreRecord(int32_t host, int32_t streamId, StreamState* stream,
                      bool* wrote);
  // Readies the stream's spares (see StreamState::spares): buffers that
  // fit the frames between its key frames, as many as the cycle wrote
  // frames while the ring has slots without buffers (three after that), and
  // a block in that first round.  Allocates outside the stream's lock.
  static void ReadySpares(StreamState* stream, int32_t framesWritten);

  // ---- Frame writer (frame_writer.cpp)
  // `item` belongs to the stream (a ring slot or a pre-record entry taken
  // out).  With dataWritten the item's frame is already in the file and only
  // its end-of-stream close is left.  *closed is set when the item finished
  // the file.
  int32_t WriteItem(int32_t host, int32_t streamId, StreamState* stream,
                    FrameItem* item, bool fromPreRecord, bool dataWritten,
                    bool* closed);
  int32_t WriteRecordingItem(int32_t host, StreamState* stream, FrameItem* item,
                             bool endOfStream);
  int32_t WriteBackupItem(StreamState* stream, FrameItem* item);
  // Positions the raw file for the item (substream 0: start or end, by its
  // append flag) and writes its bytes.
  Status WriteRawChunk(StreamState* stream, FrameItem* item);
  void FailRecordingWrite(StreamState* stream);
  // Has the stream's editor write what it buffers into the file (a failure
  // is a failed write).  Recording-server mode; REQUIRES: flushLock held.
  void FlushEditor(StreamState* stream);
  void CopyPendingText();  // REQUIRES: flushLock held

  // ---- Closing a file (file_close.cpp)
  // The end-of-stream close of the frame writer.
  void CloseAtEndOfStream(int32_t host, int32_t streamId, StreamState* stream,
                          FrameItem* item);
  void CloseBackupAtEndOfStream(int32_t host, StreamState* stream,
                                FrameItem* item, bool dataWritten);
  // The closing sequence of a flush whose stream was asked to finish, or
  // that is final, while nothing was left to write.
  void CloseInFlush(int32_t host, int32_t streamId, StreamState* stream);
  void ReleasePreRecord(StreamState* stream, const char* logFormat);
  void ReleaseEditor(StreamState* stream);
  // Releases the editor of a stream that stopped accepting and reports its
  // file (`path`, a copy: the host's callback may reuse the slot) with
  // error 2.
  void ReportRejectedFile(StreamState* stream, const std::string& path);
  // Gives the editor the frame rate the camera's times measure for each
  // stream of the file, before CloseFile; a stream whose times cannot be
  // trusted keeps the open's rate, and the file gets one log line.
  void SetMeasuredFrameRates(StreamState* stream);
  // The timeline marks of the file's first byteCount / 4 seconds.  Marks
  // count real seconds; a file across a daylight-saving change puts each
  // part into the seconds its local readings name.
  void WriteTimelineEntry(int32_t host, StreamState* stream, int64_t byteCount);
  // Real seconds from the file's first video frame to its newest (the
  // calendar difference while either time is unset).
  static int64_t FileSeconds(const StreamState& stream);
  _NVR_HOST_INFO DatabaseHostRecord(int32_t host, bool withHostTexts);
  // Empties the ring under the stream's lock (waiting up to waitMs; not
  // at all when it is not obtained) and copies the stream's newest
  // frame-info block into frameInfo (100 bytes; zeros without the lock).
  void ResetRing(StreamState* stream, uint32_t waitMs, uint8_t* frameInfo);
  // The database record of the stream's file; its length is the low half
  // of expectedSize until the caller puts in another.
  _NVR_EVENT_INFO FileRecord(StreamState* stream, const KezSystemTime& endTime,
                             const uint8_t* frameInfo);
  // lastFrameTime, or the descriptor's event time when no frame set it.
  KezSystemTime DatabaseEndTime(StreamState* stream);
  // Registers a stream's finished WAV file at `path` with the database
  // under the host record, with the video file's record renamed to it.
  void RegisterCompanionWave(const std::string& path,
                             const _NVR_HOST_INFO& host,
                             _NVR_EVENT_INFO* record);

  // Fields in the order of the data model; names as the recording path
  // knows them.  Atomics are the values a host thread and the worker share.
  std::string moduleFolder;  // executable's folder, GUARDED_BY(flushLock)
  std::atomic<int32_t> frameCount;   // frames since the last open
  std::unique_ptr<Mutex> statsLock;  // per-host byte counters
  std::unique_ptr<Mutex> flushLock;  // flush cycles; the worker's gate
  // Real-time ms (steady clock) at which a flush cycle took flushLock, 0
  // while no cycle holds it: what an open that cannot have the lock looks
  // at (kOpenFlushLockMs).
  std::atomic<int64_t> flushHeldSinceMs{0};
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
  // The worker: a task of the process's worker pool (worker_pool.h) that
  // runs this manager's flush cycles; changed only by AddHost and Stop.
  std::unique_ptr<Thread> workerThread;
  std::unique_ptr<Event> workerExited;  // set by the worker when it ends
  std::atomic<int32_t> running;         // the worker runs while not 0
  std::unique_ptr<Event> wakeEvent;     // set by intake
  uint32_t workerThreadId;
  int32_t mode;  // 1 recording server, 0 backup
  std::atomic<int32_t> backupFolder;
  std::atomic<int32_t> minFreeMB;
  // The frame kind 9 record, GUARDED_BY(configLock); intake bumps the
  // version after each change, and the worker copies the record into
  // writerText when the version moved.
  int32_t pendingTextLength;
  char pendingText[256];
  std::atomic<uint32_t> pendingTextVersion;
  char writerText[256];        // GUARDED_BY(flushLock)
  int32_t writerTextLength;    // GUARDED_BY(flushLock)
  uint32_t writerTextVersion;  // GUARDED_BY(flushLock)
  WriterCallback* callback;    // GUARDED_BY(callbackLock)
  std::atomic<int32_t> callbackContext;
  std::atomic<int32_t> lastError;
  std::string hostTypeFolder;         // GUARDED_BY(configLock)
  int32_t hostType;                   // GUARDED_BY(configLock)
  uint8_t videoFormat[100];           // GUARDED_BY(flushLock)
  uint8_t videoFormatExt[200];        // GUARDED_BY(flushLock)
  std::unique_ptr<Mutex> editorLock;  // editor and WAV writer objects
  std::string timelineFolder;         // GUARDED_BY(flushLock)
  QuotaInfo quotaInfo;
  std::atomic<uint8_t> closing;  // the "final" flag of every flush
  RecordingDatabase* recordingDatabase;
  std::atomic<uint64_t> workerCycles;
  int burstCycles = 0;  // the worker's short waits left; its turns only
};

}  // namespace kez

#endif  // FILEMGR_FILE_MGR_H_
