// CKezFileMgr: construction, setters, host table, the worker thread's life,
// Stop and notifications.  The recording path (open, intake, flush, frame
// writer, journal, timeline) lives in files of its own.
#include "filemgr/file_mgr.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>

#include "components/avi/kez_edit_avi.h"
#include "filemgr/directory_layout.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/recording_database.h"
#include "filemgr/wave_file_writer.h"
#include "filemgr/worker_pool.h"
#include "platform/time_util.h"
#include "support/writer_event.h"

namespace kez {
namespace {

// How long Stop waits for the worker before it reports WRITER_ERR_TIMEOUT.
constexpr uint32_t kWorkerJoinMs = 60000;
// The worker's gate on flushLock and its wait for wakeEvent.
constexpr uint32_t kWorkerGateMs = 200;
constexpr uint32_t kWorkerWaitMs = 200;
// After a cycle that intake asked for (a host sending faster than real
// time), the next waits are this short until kBurstIdleCycles of them in a
// row found nothing to write: such a host's last frames (fewer than intake
// wakes the worker for) would otherwise wait for the next 200 ms step.
constexpr uint32_t kBurstWaitMs = 2;
constexpr int kBurstIdleCycles = 10;
// How long RemoveHost tries a stream's lock per ring item.
constexpr uint32_t kStreamLockMs = 100;

// Under the address sanitizer the bytes after each piece are poisoned, and
// so is a piece once its slot lets go of it, so that a copy past a buffer's
// end or a read of a buffer given back is caught as it is with buffers of
// their own.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPieceGuard = 16;
void Poison(const uint8_t* at, size_t bytes) {
  __asan_poison_memory_region(at, bytes);
}
void Unpoison(const uint8_t* at, size_t bytes) {
  __asan_unpoison_memory_region(at, bytes);
}
#else
constexpr size_t kPieceGuard = 0;
void Poison(const uint8_t*, size_t) {}
void Unpoison(const uint8_t*, size_t) {}
#endif

}  // namespace

// ---------------------------------------------------------------- records

void MapPages(void* memory, size_t bytes) {
  constexpr size_t kPageBytes = 4096;  // or a multiple of it
  volatile uint8_t* at = static_cast<uint8_t*>(memory);
  for (size_t offset = 0; offset < bytes; offset += kPageBytes) at[offset] = 0;
}

SlotBlock* SlotBlock::Create(bool mapPages) {
  void* memory = GetPlatform()->AllocZeroed(sizeof(SlotBlock));
  if (memory == nullptr) return nullptr;
  if (mapPages) MapPages(memory, sizeof(SlotBlock));
  return new (memory) SlotBlock;
}

uint8_t* SlotBlock::Cut(size_t bytes) {
  if (bytes == 0 || bytes > kBytes) return nullptr;
  // Pieces keep the heap's own alignment.
  const size_t step = ((bytes + 15) & ~size_t{15}) + kPieceGuard;
  if (step > kBytes - used_) return nullptr;
  uint8_t* piece = bytes_ + used_;
  used_ += static_cast<uint32_t>(step);
  Poison(piece + bytes, step - bytes);
  return piece;
}

void SlotBlock::Retain() { users_.fetch_add(1, std::memory_order_relaxed); }

void SlotBlock::Release() {
  if (users_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Unpoison(bytes_, kBytes);
  this->~SlotBlock();
  GetPlatform()->Free(this);
}

FrameItem::FrameItem()
    : isAudio(0), committed(0), capacity(0), buffer(nullptr), block(nullptr) {
  std::memset(&header, 0, sizeof header);
  std::memset(frameInfo, 0, sizeof frameInfo);
  std::memset(audioFormat, 0, sizeof audioFormat);
}

FrameItem::~FrameItem() { FreeBuffer(); }

bool FrameItem::Allocate(size_t bytes) {
  FreeBuffer();
  buffer = static_cast<uint8_t*>(GetPlatform()->AllocZeroed(bytes));
  if (buffer == nullptr) return false;
  capacity = static_cast<uint32_t>(bytes);
  return true;
}

bool FrameItem::CutFrom(SlotBlock* from, size_t bytes) {
  uint8_t* piece = from->Cut(bytes);
  if (piece == nullptr) return false;
  FreeBuffer();
  from->Retain();
  buffer = piece;
  block = from;
  capacity = static_cast<uint32_t>(bytes);
  return true;
}

void FrameItem::Adopt(uint8_t* from, size_t bytes) {
  FreeBuffer();
  buffer = from;
  capacity = static_cast<uint32_t>(bytes);
}

void FrameItem::FreeBuffer() {
  if (block != nullptr) {
    Poison(buffer, capacity);
    block->Release();
  } else if (buffer != nullptr) {
    GetPlatform()->Free(buffer);
  }
  buffer = nullptr;
  block = nullptr;
  capacity = 0;
}

uint8_t LoadEndOfStream(const FrameItem& item) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(item.header.endOfStream))
      .load(std::memory_order_acquire);
}

void StoreEndOfStream(FrameItem& item, uint8_t value) {
  std::atomic_ref<uint8_t>(item.header.endOfStream)
      .store(value, std::memory_order_release);
}

void ContainerEditor::Release() {
  if (v2 != nullptr) KezEA_Release(v2);
  if (ds != nullptr) KezEADS_Release(ds);
  v2 = nullptr;
  ds = nullptr;
}

StreamState::StreamState()
    : writeIndex(0),
      readIndex(0),
      ringSize(20),
      preRecordCount(-1),
      storedFrames(0),
      waitKeyFrame(0),
      accepting(0),
      slotBlock(nullptr),
      lastStoreTime(kNoStoreTime),
      wavWriter(nullptr),
      spares{},
      spareCount(0),
      spareBlock(nullptr),
      bytesWritten(0),
      firstFrameUnix(0),
      lastFrameUnix(0),
      subStreamSeen(0),
      zqdst(0),
      hostTypeCode(0),
      driveLetter(0) {
  std::memset(&descriptor, 0, sizeof descriptor);
  std::memset(storageFolder, 0, sizeof storageFolder);
  std::memset(&firstWriteTime, 0, sizeof firstWriteTime);
  std::memset(&firstFrameTime, 0, sizeof firstFrameTime);
  std::memset(&lastFrameTime, 0, sizeof lastFrameTime);
  std::memset(currentPath, 0, sizeof currentPath);
  std::memset(lastFrameInfo, 0, sizeof lastFrameInfo);
  std::memset(audioFormat, 0, sizeof audioFormat);
  std::memset(lastSequence, 0, sizeof lastSequence);
  ForgetFrameSizes();
  std::memset(timelineBuffer, 0, sizeof timelineBuffer);
  std::memset(&nameTime, 0, sizeof nameTime);
}

void StreamState::ForgetFrameSizes() {
  keySlot[0] = keySlot[1] = -1;
  largestBetween[0] = largestBetween[1] = 0;
}

void StreamState::DropSlotBlock() {
  if (slotBlock != nullptr) slotBlock->Release();
  slotBlock = nullptr;
}

void StreamState::DropSpares() {
  for (int32_t i = 0; i < spareCount; ++i)
    GetPlatform()->Free(spares[i].buffer);
  spareCount = 0;
  if (spareBlock != nullptr) spareBlock->Release();
  spareBlock = nullptr;
}

StreamState::~StreamState() {
  DropSlotBlock();
  DropSpares();
  editor.Release();
  delete wavWriter.exchange(nullptr);
}

HostEntry::HostEntry()
    : streamCount(0),
      inUse(0),
      nextSlot(nullptr),
      nextBuffer(nullptr),
      bytesSinceQuery(0),
      lastRate(0) {
  for (auto& slot : streams) slot.store(nullptr);
  hostRecord.fill(0);
  hostDetail.fill(0);
  std::memset(&lastQueryTime, 0, sizeof lastQueryTime);
  std::memset(&lastOpenTime, 0, sizeof lastOpenTime);
}

int32_t HostEntry::StreamCount() const {
  return streamCount.load(std::memory_order_acquire);
}

KEZ_FRAME_PATH StreamState* HostEntry::Stream(int32_t id) const {
  if (id < 0 || id >= StreamCount()) return nullptr;
  return streams[id].load(std::memory_order_acquire);
}

int32_t HostEntry::PlaceStream(StreamState* stream) {
  const int32_t count = StreamCount();
  for (int32_t i = 0; i < count; ++i) {
    if (streams[i].load(std::memory_order_acquire) == nullptr) {
      streams[i].store(stream, std::memory_order_release);
      return i;
    }
  }
  if (count >= kMaxStreamSlots) return -1;
  streams[count].store(stream, std::memory_order_release);
  streamCount.store(count + 1, std::memory_order_release);
  return count;
}

// ---------------------------------------------------------------- manager

CKezFileMgr::CKezFileMgr()
    : frameCount(0),
      statsLock(NewFrameLock()),
      flushLock(NewLocalMutex()),
      callbackLock(NewLocalMutex()),
      configLock(NewLocalMutex()),
      currentFolder(0),
      diskFullReported(0),
      bufferFullCount(0),
      running(0),
      workerThreadId(0),
      mode(0),
      backupFolder(-1),
      minFreeMB(1024),
      pendingTextLength(0),
      pendingTextVersion(0),
      writerTextLength(0),
      writerTextVersion(0),
      callback(nullptr),
      callbackContext(0),
      lastError(0),
      hostType(0),
      editorLock(NewLocalMutex()),
      closing(0),
      recordingDatabase(DefaultRecordingDatabase()),
      workerCycles(0) {
  std::memset(pendingText, 0, sizeof pendingText);
  std::memset(writerText, 0, sizeof writerText);
  std::memset(videoFormat, 0, sizeof videoFormat);
  std::memset(videoFormatExt, 0, sizeof videoFormatExt);
  std::memset(&quotaInfo, 0, sizeof quotaInfo);
}

CKezFileMgr::~CKezFileMgr() {
  closing.store(1);
  {
    MutexLock lock(callbackLock.get());
    callback = nullptr;
  }
  Stop();
  for (HostEntry& entry : hosts) ReleaseStreams(entry, /*tryLocks=*/false);
}

void CKezFileMgr::SetMode(int32_t value) { mode = value; }

void CKezFileMgr::SetMinFreeSpace(int32_t megabytes) {
  minFreeMB.store(megabytes);
}

void CKezFileMgr::SetCallbackContext(int32_t value) {
  callbackContext.store(value);
}

void CKezFileMgr::SetEventCallback(WriterCallback* newCallback) {
  if (newCallback == nullptr) return;
  MutexLock lock(callbackLock.get());
  callback = newCallback;
}

WriterCallback* CKezFileMgr::GetCallback() {
  MutexLock lock(callbackLock.get());
  return callback;
}

void CKezFileMgr::SetStoragePaths(const std::vector<std::string>& folders) {
  MutexLock lock(configLock.get());
  storageFolders.clear();
  folderFailures.clear();
  currentFolder.store(0);
  for (const std::string& folder : folders) {
    bool covered = false;
    for (const std::string& known : storageFolders) {
      if (folder.find(known) != std::string::npos) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    storageFolders.push_back(folder);
    folderFailures.push_back(0);
  }
}

std::vector<std::string> CKezFileMgr::GetStorageFolders() {
  MutexLock lock(configLock.get());
  return storageFolders;
}

int32_t CKezFileMgr::GetFolderFailure(int32_t folder) {
  MutexLock lock(configLock.get());
  if (folder < 0 || folder >= static_cast<int32_t>(folderFailures.size())) {
    return 0;
  }
  return folderFailures[folder];
}

void CKezFileMgr::AddFolderFailure(int32_t folder, int32_t delta) {
  MutexLock lock(configLock.get());
  if (folder < 0 || folder >= static_cast<int32_t>(folderFailures.size())) {
    return;
  }
  folderFailures[folder] += delta;
}

void CKezFileMgr::SetFolderFailure(int32_t folder, int32_t value) {
  MutexLock lock(configLock.get());
  if (folder < 0 || folder >= static_cast<int32_t>(folderFailures.size())) {
    return;
  }
  folderFailures[folder] = value;
}

void CKezFileMgr::SetHostType(int32_t code) {
  MutexLock lock(configLock.get());
  hostType = code;
  hostTypeFolder = HostTypeFolderName(code);
}

int32_t CKezFileMgr::GetHostType() {
  MutexLock lock(configLock.get());
  return hostType;
}

std::string CKezFileMgr::GetHostTypeFolder() {
  MutexLock lock(configLock.get());
  return hostTypeFolder;
}

void CKezFileMgr::SetQuotaInfo(const QuotaInfo& quota) { quotaInfo = quota; }

void CKezFileMgr::SetRecordingDatabase(RecordingDatabase* database) {
  recordingDatabase =
      database != nullptr ? database : DefaultRecordingDatabase();
}

// ---------------------------------------------------------------- hosts

int32_t CKezFileMgr::AddHost(const HostRecordBlock& hostRecord,
                             const HostDetailBlock& hostDetail,
                             std::string hostName) {
  if (workerThread == nullptr) {
    running.store(1, std::memory_order_release);
    // The events outlive a stopped worker, so that a late intake on a host
    // thread still finds its wake event; a new worker starts with both
    // cleared.
    Platform* platform = GetPlatform();
    if (workerExited == nullptr) workerExited = platform->NewEvent(true, false);
    if (wakeEvent == nullptr) wakeEvent = NewWorkerWakeEvent();
    if (workerExited != nullptr) workerExited->Reset();
    if (wakeEvent != nullptr) wakeEvent->Reset();
    burstCycles = 0;
    if (workerExited != nullptr && wakeEvent != nullptr) {
      workerThread = StartPoolWorker(wakeEvent.get(), this, workerExited.get());
    }
    workerThreadId = workerThread != nullptr ? workerThread->id() : 0;
  }
  for (int32_t i = 0; i < kHostEntries; ++i) {
    HostEntry& entry = hosts[i];
    if (entry.inUse.load() != 0) continue;
    entry.hostRecord = hostRecord;
    entry.hostDetail = hostDetail;
    entry.hostName = std::move(hostName);
    entry.inUse.store(1, std::memory_order_release);
    return i;
  }
  return -1;
}

int32_t CKezFileMgr::RemoveHost(int32_t host) {
  closing.store(1);
  if (host < 0 || host >= kHostEntries) return 0;
  HostEntry& entry = hosts[host];
  if (entry.inUse.load() == 0) return 0;
  // A worker that is still running (RemoveHost without Stop) must not be in
  // the middle of one of these streams.
  MutexLock flush(flushLock.get());
  ReleaseStreams(entry, /*tryLocks=*/true);
  entry.inUse.store(0, std::memory_order_release);
  return 0;
}

void CKezFileMgr::ReleaseStreams(HostEntry& entry, bool tryLocks) {
  const int32_t count = entry.StreamCount();
  for (int32_t i = 0; i < count; ++i) {
    StreamState* stream = entry.streams[i].load(std::memory_order_acquire);
    if (stream == nullptr) continue;
    if (tryLocks) {
      for (auto& item : stream->ring) {
        MutexLock lock(&stream->lock, kStreamLockMs);
        if (lock.held()) item.FreeBuffer();
      }
    }
    if (mode == 1) {
      MutexLock lock(editorLock.get());
      stream->editor.Release();
      if (WaveFileWriter* wave = stream->wavWriter.exchange(nullptr)) {
        wave->Close();
        delete wave;
      }
    }
    entry.streams[i].store(nullptr, std::memory_order_release);
    delete stream;
  }
  entry.streamCount.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------- worker

// One turn of the worker's loop, on a pool thread (worker_pool.h): the
// cycle its wait was for, then the gate before the next wait.
uint32_t CKezFileMgr::WorkerTurn(bool waited, bool woken) {
  if (waited) {
    const bool wrote = FlushStreams(closing.load() != 0) != 0;
    if (woken || (burstCycles > 0 && wrote)) {
      burstCycles = kBurstIdleCycles;
    } else if (burstCycles > 0) {
      --burstCycles;
    }
  }
  for (;;) {
    if (running.load(std::memory_order_acquire) == 0) {
      FlushStreams(true);
      return kTaskEnded;  // the pool sets workerExited
    }
    workerCycles.fetch_add(1, std::memory_order_relaxed);
    // Only a gate: backup-mode intake holds flushLock while it stores.
    MutexLock gate(flushLock.get(), kWorkerGateMs);
    if (gate.held()) break;
  }
  // Every manager's worker ends its wait on the same 200 ms steps of the
  // monotonic clock, so that the pool's timer wakes once per step for all
  // of them; the wait is never longer than 200 ms.  The wake event was
  // cleared before the cycle, whatever it wrote: a signal for which the
  // cycle found nothing (a refused frame) must not keep the worker
  // cycling, and a frame stored since then has set it again.
  if (burstCycles > 0) return kBurstWaitMs;
  const uint32_t intoStep =
      static_cast<uint32_t>(GetPlatform()->MonotonicMs() % kWorkerWaitMs);
  return kWorkerWaitMs - intoStep;
}

void CKezFileMgr::Stop() {
  closing.store(1);
  if (workerThread == nullptr) return;
  running.store(0, std::memory_order_release);
  // Wake the worker so that it notices at once instead of after its wait.
  wakeEvent->Set();
  const bool ended = workerThread->Join(kWorkerJoinMs);
  FlushStreams(true);
  {
    MutexLock lock(callbackLock.get());
    if (callback != nullptr) {
      if (!ended) {
        SendError(callback, callbackContext.load(), WRITER_ERR_TIMEOUT,
                  nullptr);
        AddFolderFailure(currentFolder.load(), 1);
      } else {
        OnEvent(callback, callbackContext.load(), WRITER_EVENT_STOPPED, 2);
      }
    }
  }
  workerThread->Join(kInfinite);
  workerThread.reset();
  workerThreadId = 0;
}

// ---------------------------------------------------------------- status

int64_t CKezFileMgr::GetWriteRate() {
  HostEntry& entry = hosts[0];
  MutexLock lock(statsLock.get());
  if (entry.inUse.load() == 0) return 0;
  const KezSystemTime now = GetPlatform()->LocalTime();
  if (IsUnset(entry.lastQueryTime)) {
    entry.lastQueryTime = now;
    return 0;
  }
  const int64_t seconds = RealSecondsBetween(entry.lastQueryTime, now);
  if (seconds == 0) return 0;
  if (seconds < 0) {
    // The clock went back: start a new interval rather than divide by a
    // negative span.
    entry.lastQueryTime = now;
    return 0;
  }
  const uint64_t rate =
      entry.bytesSinceQuery.load() / static_cast<uint64_t>(seconds);
  const uint64_t result = (entry.lastRate + rate) / 2;
  entry.bytesSinceQuery.store(0);
  entry.lastQueryTime = now;
  entry.lastRate = result;
  return static_cast<int64_t>(result);
}

int64_t CKezFileMgr::GetBytesWritten() {
  return static_cast<int64_t>(hosts[0].bytesSinceQuery.load());
}

int64_t CKezFileMgr::GetRecordedBytes(char driveLetter) {
  const char letter =
      static_cast<char>(std::tolower(static_cast<unsigned char>(driveLetter)));
  MutexLock lock(statsLock.get());
  uint64_t total = 0;
  for (const HostEntry& entry : hosts) {
    if (entry.inUse.load() == 0) continue;
    for (int32_t i = 0; i < entry.StreamCount(); ++i) {
      const StreamState* stream = entry.Stream(i);
      if (stream == nullptr) continue;
      if (stream->writeIndex.load() == -1 && stream->readIndex.load() == -1) {
        continue;
      }
      // The drive of currentPath, kept apart because an open may be
      // rewriting the path right now.
      if (stream->driveLetter.load() != letter) continue;
      total += entry.bytesSinceQuery.load();
      break;
    }
  }
  return static_cast<int64_t>(total);
}

// ---------------------------------------------------------------- events

void CKezFileMgr::Notify(int code, intptr_t data) {
  MutexLock lock(callbackLock.get());
  if (callback != nullptr)
    OnEvent(callback, callbackContext.load(), code, data);
}

void CKezFileMgr::NotifyError(int errorCode, const char* text) {
  MutexLock lock(callbackLock.get());
  if (callback != nullptr) {
    SendError(callback, callbackContext.load(), errorCode, text);
  }
}

}  // namespace kez
