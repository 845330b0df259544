// Frame intake: AddFrame and AddBody copy a frame into its stream's ring or
// pre-record list on the host's thread and, when there is work that should
// not wait for the worker's next cycle, wake the worker.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filemgr/byte_fields.h"
#include "filemgr/directory_layout.h"
#include "filemgr/file_mgr.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/wave_file_writer.h"
#include "platform/time_util.h"
#include "support/writer_event.h"

namespace kez {
namespace {

constexpr uint32_t kBufferSlack = 1024;
// A ring buffer above this is given back before it is reused, one above
// kLargestKeptBuffer (pre-record: too) is replaced for the copy.
constexpr uint32_t kReplaceAbove = 204800;
constexpr uint32_t kLargestKeptBuffer = 512000;
// The largest buffer cut from a SlotBlock: the frames between key frames
// of a camera at up to about 1.5 Mbit/s.
constexpr uint32_t kLargestCutBuffer = 8192;
// A frame this large cannot be a camera's; refused like a failed buffer
// (it could not be written to the file anyway).
constexpr uint32_t kLargestFrame = 256u << 20;
constexpr double kMinFreeMB = 1024.0;
// A recent figure is taken only this far above kMinFreeMB: closer to the
// line, every frame that is measured asks afresh, as a disk about to fill
// must be refused at once.
constexpr double kRecentMarginMB = 1024.0;
constexpr double kBytesPerMB = 1048576.0;
// A full ring reports a stall when nothing entered it for this long.
constexpr int64_t kStallSeconds = 240;
constexpr int32_t kFullReportEvery = 50;
constexpr int32_t kFullFailureMark = 50;
// Recording-server mode: the worker's cycle (at least every 200 ms) writes
// what a camera sends at its pace.  Waking it for every frame would cost a
// wake-up and a cycle per frame (30 a second per camera) for nothing the
// 200 ms cycle does not also give, so intake wakes it only for a close
// request, a full ring, and a ring a quarter full (a host that sends faster
// than real time, whose frames must not wait for the cycle).
constexpr int32_t kWakeAtPendingFrames = 25;
// Backup mode.
constexpr uint32_t kBackupLockMs = 30000;
constexpr uint32_t kBackupRelockMs = 300;
constexpr int kBackupWaitAttempts = 10;
constexpr uint32_t kBackupWaitMs = 20;
constexpr uint32_t kBackupCloseWaitMs = 20;
// The bytes of the info records intake reads.
constexpr size_t kInfoKeyFlag = 56;
constexpr size_t kInfoSequence = 84;
constexpr size_t kAudioValid = 56;
// The companion WAV file: IMA ADPCM, 8000 Hz mono, 256-byte blocks of 505
// samples.
constexpr uint16_t kWaveChannels = 1;
constexpr uint32_t kWaveRate = 8000;
constexpr uint32_t kWaveByteRate = 4055;
constexpr uint16_t kWaveBlockAlign = 256;
constexpr uint16_t kWaveBits = 4;
constexpr uint16_t kWaveSamplesPerBlock = 505;
constexpr size_t kCacheLine = 64;
constexpr size_t kCopyLead = 4 * kCacheLine;
// What intake writes of a slot for a video frame.
constexpr size_t kSlotIntakeBytes = offsetof(FrameItem, audioFormat);

// Whether the drive of `path` has room for the frame (see
// kRecentFreeSpaceMs).  A failed query counts as a full drive.
KEZ_FRAME_PATH bool HasRoomToRecord(const char* path) {
  Platform* platform = GetPlatform();
  const std::string root = VolumeRoot(path);
  uint64_t totalFree = 0;
  if (platform->RecentFreeSpace(root, kRecentFreeSpaceMs, &totalFree) &&
      static_cast<double>(totalFree) / kBytesPerMB >=
          kMinFreeMB + kRecentMarginMB) {
    return true;
  }
  uint64_t available = 0, total = 0;
  totalFree = 0;
  double freeMB = 0;
  if (platform->DiskFreeSpace(root, &available, &total, &totalFree)) {
    freeMB = static_cast<double>(totalFree) / kBytesPerMB;
  }
  return freeMB >= kMinFreeMB;
}

void CopyData(FrameItem* item, const char* data, uint32_t length) {
  if (data != nullptr && length != 0) std::memcpy(item->buffer, data, length);
}

// With a few hundred cameras, a stream's bookkeeping has left the caches
// by the time its next frame comes, and the lock's and the counters' atomic
// operations would have its cache lines read one after another.  Asking for
// them together first has them read at the same time.
void Prefetch(const void* object, size_t bytes) {
  const char* p = static_cast<const char*>(object);
  for (size_t at = 0; at < bytes; at += kCacheLine) {
    __builtin_prefetch(p + at, 1);
  }
}

// The bytes from `first` up to `end`, members of one object.
size_t Span(const void* first, const void* end) {
  return static_cast<size_t>(static_cast<const char*>(end) -
                             static_cast<const char*>(first));
}

void PrefetchStream(const StreamState& stream) {
  Prefetch(&stream.ring, Span(&stream.ring, stream.lock.WaitersPart()));
  // The slot the frame will go to is worked out again under the lock; a
  // hint needs no lock (the ring's items never move).
  const int32_t w = stream.writeIndex.load(std::memory_order_relaxed);
  const int32_t size = static_cast<int32_t>(stream.ring.size());
  if (size > 0 && w >= -1 && w < size) {
    const FrameItem* slot = stream.ring.data() + (w + 1) % size;
    Prefetch(slot, kSlotIntakeBytes);
    // The next slot's buffer pointer, for the hint this frame leaves.
    __builtin_prefetch(&stream.ring[(w + 2) % size].buffer, 0);
  }
}

// The hints of where the host's next frame goes (HostEntry), asked for
// before the stream's fields arrive.
void PrefetchHintedSlot(const HostEntry& entry) {
  if (const FrameItem* slot = entry.nextSlot.load(std::memory_order_relaxed)) {
    Prefetch(slot, kSlotIntakeBytes);
  }
  if (const uint8_t* into = entry.nextBuffer.load(std::memory_order_relaxed)) {
    // The copy's first lines; the processor's own prefetching follows on.
    Prefetch(into, kCopyLead);
  }
}

// The frames between key frames vary in size, and a slot gets a new buffer
// whenever its frame is larger than any before it in that slot: each of the
// hundred slots would climb on its own, every step growing the heap on the
// host's thread (a tenth of a camera's frames, seconds into a file).  Such a
// frame gets a buffer of the largest of them so far instead, unless that is
// more than twice its own size or a buffer the next frame would give back,
// so that the slots settle within a round or two of the ring.
uint32_t BufferBytesBetweenKeyFrames(const StreamState& stream, int sizes,
                                     uint32_t length) {
  const uint32_t largest = stream.largestBetween[sizes];
  if (largest <= length || largest / 2 > length ||
      largest > kReplaceAbove - kBufferSlack) {
    return length + kBufferSlack;
  }
  return largest + kBufferSlack;
}

// What intake asks for when a frame between key frames outgrows its slot
// and is no larger than the largest so far (BufferBytesBetweenKeyFrames),
// or 0 when there is no such size yet, or it is one that is not kept.
uint32_t SpareBytesFor(const StreamState& stream) {
  const uint32_t largest =
      std::max(stream.largestBetween[0], stream.largestBetween[1]);
  if (largest == 0 || largest > kReplaceAbove - kBufferSlack) return 0;
  return largest + kBufferSlack;
}

// A spare of at least what the slot asks for and at most twice that; the
// slot counts only what it asked for, as with a buffer of its own.
bool SpareFits(uint32_t spareBytes, uint32_t bytes) {
  return spareBytes >= bytes && spareBytes / 2 <= bytes;
}

// Spares kept once the ring's first round is over: a scene that changes
// brings several frames in a row that are larger than any before, each
// needing a new buffer within the same cycle.  With one spare, the second
// and third of them went into new pages (30 to 100 us each, where even a
// key frame's copy takes 20 to 30).
constexpr int32_t kSparesAfterFirstRound = 3;

bool TakeSpareBuffer(StreamState* stream, FrameItem* slot, uint32_t bytes) {
  for (int32_t i = stream->spareCount - 1; i >= 0; --i) {
    StreamState::SpareBuffer& spare = stream->spares[i];
    if (!SpareFits(spare.bytes, bytes)) continue;
    slot->Adopt(spare.buffer, bytes);
    spare = stream->spares[--stream->spareCount];
    return true;
  }
  return false;
}

// A slot without a buffer (a file's first round of the ring) gets a small
// one cut from the stream's block (see SlotBlock); every other buffer is
// the slot's own.  Larger frames keep buffers of their own: the pieces of
// a block are held until the block's last one is let go, and a ring that
// settles on bigger buffers would keep its first ones that much longer.
bool GiveSlotBuffer(StreamState* stream, FrameItem* slot, uint32_t bytes) {
  if (slot->buffer == nullptr && bytes <= kLargestCutBuffer) {
    if (stream->slotBlock != nullptr &&
        slot->CutFrom(stream->slotBlock, bytes)) {
      return true;
    }
    SlotBlock* fresh = stream->spareBlock;
    stream->spareBlock = nullptr;
    if (fresh == nullptr) fresh = SlotBlock::Create();
    if (fresh != nullptr) {
      stream->DropSlotBlock();
      stream->slotBlock = fresh;
      if (slot->CutFrom(fresh, bytes)) return true;
    }
  }
  return TakeSpareBuffer(stream, slot, bytes) || slot->Allocate(bytes);
}

}  // namespace

void CKezFileMgr::ReadySpares(StreamState* stream, int32_t framesWritten) {
  constexpr int32_t kMost = StreamState::kSpareBuffers;
  // Taken out to be freed: spares of a size intake no longer asks for, or
  // more than the next cycle needs.  Then those that were made too many.
  StreamState::SpareBuffer unused[kMost];
  int32_t unusedCount = 0;
  SlotBlock* unusedBlock = nullptr;
  uint32_t bytes = 0;
  int32_t missing = 0;
  bool wantBlock = false;
  bool firstRound = false;
  {
    MutexLock lock(&stream->lock);
    bytes = SpareBytesFor(*stream);
    // The ring's first round lasts while the slot after the newest has no
    // buffer: until then each frame needs one.
    const int32_t w = stream->writeIndex.load(std::memory_order_relaxed);
    const int32_t n = stream->ringSize;
    firstRound =
        n > 0 && w >= 0 && w < n && stream->ring[(w + 1) % n].buffer == nullptr;
    // The round starts at slot 0; what it has left is the slots after w.
    const int32_t wanted =
        bytes == 0   ? 0
        : firstRound ? std::clamp(std::min(framesWritten, n - 1 - w), 1, kMost)
                     : kSparesAfterFirstRound;
    int32_t kept = 0;
    for (int32_t i = 0; i < stream->spareCount; ++i) {
      const StreamState::SpareBuffer& spare = stream->spares[i];
      if (kept < wanted && SpareFits(spare.bytes, bytes)) {
        stream->spares[kept++] = spare;
      } else {
        unused[unusedCount++] = spare;
      }
    }
    stream->spareCount = kept;
    missing = wanted - kept;
    wantBlock = firstRound && stream->spareBlock == nullptr;
    if (!firstRound) std::swap(unusedBlock, stream->spareBlock);
  }
  Platform* platform = GetPlatform();
  for (int32_t i = 0; i < unusedCount; ++i) platform->Free(unused[i].buffer);
  unusedCount = 0;
  if (unusedBlock != nullptr) unusedBlock->Release();

  // After the first round, a slot mostly needs a new buffer for a frame
  // larger than any before, which asks for more than the rest: the spares
  // have a quarter more room for it, mapped only when such a frame uses
  // it.  In the first round each frame takes one, and room in all of them
  // would be as much more of the whole ring.
  const uint32_t room = firstRound ? bytes : bytes + bytes / 4;
  StreamState::SpareBuffer made[kMost];
  int32_t madeCount = 0;
  for (; madeCount < missing; ++madeCount) {
    uint8_t* buffer = static_cast<uint8_t*>(platform->AllocZeroed(room));
    if (buffer == nullptr) break;
    MapPages(buffer, bytes);
    made[madeCount] = {buffer, room};
  }
  SlotBlock* block = wantBlock ? SlotBlock::Create(/*mapPages=*/true) : nullptr;
  if (madeCount == 0 && block == nullptr) return;
  {
    // Intake has only taken spares away meanwhile.  One made for a size
    // that its frames have since outgrown goes at a later cycle.
    MutexLock lock(&stream->lock);
    for (int32_t i = 0; i < madeCount; ++i) {
      if (stream->spareCount < kMost) {
        stream->spares[stream->spareCount++] = made[i];
      } else {
        unused[unusedCount++] = made[i];
      }
    }
    if (block != nullptr) std::swap(stream->spareBlock, block);
  }
  for (int32_t i = 0; i < unusedCount; ++i) platform->Free(unused[i].buffer);
  if (block != nullptr) block->Release();
}

KEZ_FRAME_PATH bool CKezFileMgr::RingIsFull(const StreamState& stream,
                                            int32_t next) {
  const int32_t r = stream.readIndex.load(std::memory_order_acquire);
  const int32_t w = stream.writeIndex.load(std::memory_order_acquire);
  return next == r || (r == -1 && next == 0 && w == stream.ringSize - 1);
}

// A key frame is several times the size of the frames between, and lands in
// a slot that last held one of those: a camera with a key frame every 30
// frames has its key frames come to ten of the hundred slots in turn.  Each
// would get a new buffer in a file's first rounds of the ring, growing the
// heap (its pages faulted in on the host's thread, the copy several times
// slower) while the buffer of the key frame before it lies idle in a slot
// already written.  That one is taken instead, and its slot gets the smaller
// one in exchange, so that a camera's key frames share one buffer rather
// than holding ten (its sub stream's, if it sends one, another).
KEZ_FRAME_PATH bool CKezFileMgr::TakeKeyFrameBuffer(StreamState* stream,
                                                    int sizes, int32_t next,
                                                    uint32_t length) {
  const int32_t from = stream->keySlot[sizes];
  if (from < 0 || from >= stream->ringSize || from == next) return false;
  FrameItem& source = stream->ring[from];
  if (source.capacity < length || source.capacity > kReplaceAbove) {
    return false;
  }
  // The worker reads only the slots after readIndex up to writeIndex, and
  // publishes readIndex once it is done with a slot.
  const int32_t r = stream->readIndex.load(std::memory_order_acquire);
  const int32_t w = stream->writeIndex.load(std::memory_order_relaxed);
  if (r < 0 || w < 0) return false;
  const int32_t n = stream->ringSize;
  const int32_t pending = (w - r + n) % n;
  const int32_t after = (from - r + n) % n;
  if (after >= 1 && after <= pending) return false;
  FrameItem& slot = stream->ring[next];
  std::swap(slot.buffer, source.buffer);
  std::swap(slot.capacity, source.capacity);
  std::swap(slot.block, source.block);
  return true;
}

KEZ_FRAME_PATH int32_t CKezFileMgr::AddFrame(int32_t host, int32_t streamId,
                                             FrameHeader header,
                                             const char* data) {
  // The manager's own fields that the frame's way reads, asked for at once
  // rather than one after another (see Prefetch).
  __builtin_prefetch(&mode, 0);
  __builtin_prefetch(&frameCount, 1);
  __builtin_prefetch(&wakeEvent, 0);
  // The host entry's first line: the stream pointers, their count and the
  // hints, asked for without waiting for the caller's read of the stream.
  if (host >= 0 && host < kHostEntries) __builtin_prefetch(&hosts[host], 0);
  if (mode != 1) return AddFrameBackup(host, streamId, header, data);
  if (header.kind == KEZ_FRAME_STREAM_HEADER) {
    // Kept for every frame of the next files; a record longer than the
    // 256 bytes kept keeps its start.
    uint32_t length = data != nullptr ? header.length : 0;
    if (length > sizeof pendingText) length = sizeof pendingText;
    MutexLock lock(configLock.get());
    if (length != 0) std::memcpy(pendingText, data, length);
    pendingTextLength = static_cast<int32_t>(length);
    pendingTextVersion.fetch_add(1, std::memory_order_release);
    return 1;
  }
  if (host < 0 || host >= kHostEntries) return 0;
  PrefetchHintedSlot(hosts[host]);
  StreamState* stream = hosts[host].Stream(streamId);
  if (stream == nullptr) return 0;
  PrefetchStream(*stream);
  MutexLock lock(&stream->lock);
  return AddBody(host, streamId, header, data);
}

KEZ_FRAME_PATH int32_t CKezFileMgr::AddBody(int32_t host, int32_t streamId,
                                            const FrameHeader& header,
                                            const char* data) {
  if (host < 0 || host >= kHostEntries) return 0;
  StreamState* stream = hosts[host].Stream(streamId);
  if (stream == nullptr || stream->accepting.load() == 0) return 0;
  const bool endOfStream = header.endOfStream != 0;
  uint32_t length = header.length;
  if (data == nullptr && length != 0) {
    // A close request carries no frame; a frame without its bytes is
    // refused rather than written from a stale buffer.
    if (!endOfStream) return 0;
    length = 0;
  }

  uint8_t info[sizeof(VideoFrameInfo)] = {};
  const int32_t keyOne = 1;
  std::memcpy(info + kInfoKeyFlag, &keyOne, sizeof keyOne);
  const bool video = header.kind == KEZ_FRAME_VIDEO;
  const void* infoPointer = header.frameInfo.pointer;
  if (video && infoPointer != nullptr) {
    std::memcpy(info, infoPointer, sizeof info);
  }
  const bool nonKeyVideo = video && Int32At(info, kInfoKeyFlag) == 0;
  if (video && header.substream == 0 && nonKeyVideo) {
    if (stream->waitKeyFrame.load() != 0) return 0;
    const uint32_t expected =
        static_cast<uint32_t>(stream->lastSequence[0]) + 1u;
    if (static_cast<uint32_t>(Int32At(info, kInfoSequence)) != expected) {
      stream->waitKeyFrame.store(1);
      return 0;
    }
  }

  if (!endOfStream && !nonKeyVideo && !HasRoomToRecord(stream->currentPath)) {
    stream->waitKeyFrame.store(1);
    return -1;
  }
  frameCount.fetch_add(1);
  if (length > kLargestFrame) {
    stream->waitKeyFrame.store(1);
    return 0;
  }

  if (header.kind == KEZ_FRAME_PRERECORD) {
    FrameHeader copy = header;
    copy.length = length;
    return StorePreRecord(stream, copy, data, /*recordingServer=*/true);
  }

  const int32_t w = stream->writeIndex.load(std::memory_order_relaxed);
  const int32_t next = (w + 1) % stream->ringSize;
  FrameItem* slot = &stream->ring[next];
  slot->committed = 0;
  if (RingIsFull(*stream, next)) {
    if (w < 0) {
      stream->waitKeyFrame.store(1);
      return 0;
    }
    if (endOfStream) {
      // No room for the request: the newest stored frame ends the file.
      StoreEndOfStream(stream->ring[w], 1);
      closing.store(1);
    }
    stream->waitKeyFrame.store(1);
    wakeEvent->Set();
    {
      MutexLock lock(callbackLock.get());
      KezSystemTime stored{};
      if (callback != nullptr && stream->lastStoreTime != kNoStoreTime &&
          UnixToLocal(stream->lastStoreTime, 0, &stored) &&
          RealSecondsBetween(stored, GetPlatform()->LocalTime()) >=
              kStallSeconds) {
        SendError(callback, callbackContext.load(), WRITER_ERR_TIMEOUT,
                  nullptr);
      }
    }
    const int32_t refused = bufferFullCount.fetch_add(1) + 1;
    if (refused % kFullReportEvery == 0) {
      MutexLock lock(callbackLock.get());
      if (callback != nullptr) {
        SendError(callback, callbackContext.load(), WRITER_ERR_UNEXPECTED,
                  stream->currentPath);
        stream->accepting.store(0);
        SetFolderFailure(currentFolder.load(), kFullFailureMark);
      }
    }
    return 0;
  }

  // A large buffer is given back for one of the frame's size, which then
  // takes the copy as it is, however large.
  const bool replaced =
      slot->capacity > kReplaceAbove && slot->Allocate(length + kBufferSlack);
  if (endOfStream) closing.store(1);
  const bool key = video && !nonKeyVideo && length != 0;
  const int sizes = header.substream == 1 ? 1 : 0;
  if (nonKeyVideo && length > stream->largestBetween[sizes]) {
    stream->largestBetween[sizes] = length;
  }
  if (!replaced &&
      (slot->capacity < length || slot->capacity >= kLargestKeptBuffer)) {
    const uint32_t bytes =
        nonKeyVideo ? BufferBytesBetweenKeyFrames(*stream, sizes, length)
                    : length + kBufferSlack;
    if (!(key && TakeKeyFrameBuffer(stream, sizes, next, length)) &&
        !GiveSlotBuffer(stream, slot, bytes)) {
      stream->waitKeyFrame.store(1);
      return 0;
    }
  }
  if (key && slot->capacity <= kReplaceAbove) stream->keySlot[sizes] = next;
  CopyData(slot, data, length);
  slot->header = header;
  slot->header.length = length;
  // Only an audio item's format block is ever set, so the slot's is known
  // to be zero unless its previous frame was one; the info block is either
  // copied whole or cleared.
  if (slot->isAudio != 0) {
    std::memset(slot->audioFormat, 0, sizeof slot->audioFormat);
  }

  if (header.kind == KEZ_FRAME_AUDIO && infoPointer != nullptr) {
    std::memset(slot->frameInfo, 0, sizeof slot->frameInfo);
    std::memcpy(slot->audioFormat, infoPointer, sizeof slot->audioFormat);
    slot->isAudio = 1;
    if (stream->wavWriter.load(std::memory_order_acquire) == nullptr &&
        Int32At(slot->audioFormat, kAudioValid) == 1) {
      CreateCompanionWave(stream, slot->audioFormat);
    }
  } else {
    slot->isAudio = 0;
    if (infoPointer != nullptr) {
      std::memcpy(slot->frameInfo, infoPointer, sizeof slot->frameInfo);
      std::memcpy(stream->lastFrameInfo, infoPointer,
                  sizeof stream->lastFrameInfo);
    } else {
      std::memset(slot->frameInfo, 0, sizeof slot->frameInfo);
    }
  }

  if (Int32At(slot->frameInfo, kInfoKeyFlag) == 0 && length != 0 &&
      stream->waitKeyFrame.load() != 0) {
    stream->waitKeyFrame.store(1);
  } else {
    // A close request is no frame of the file.
    // A recording server changes it only under the stream's lock: no
    // atomic addition needed (it would wait for the copy's stores to reach
    // the cache).
    if (slot->isAudio == 0 && !endOfStream) {
      stream->storedFrames.store(
          stream->storedFrames.load(std::memory_order_relaxed) + 1,
          std::memory_order_relaxed);
    }
    if (video && (header.substream == 0 || header.substream == 1)) {
      stream->lastSequence[header.substream] = Int32At(info, kInfoSequence);
    }
    // Mostly clear already; a store of a sequentially consistent atomic
    // costs a full fence on the host's thread.
    if (stream->waitKeyFrame.load(std::memory_order_relaxed) != 0) {
      stream->waitKeyFrame.store(0);
    }
    stream->writeIndex.store(next, std::memory_order_release);
    // The stall test asks when the last frame went in, and only ever of a
    // full ring.  Until the next store the ring can only get emptier, so the
    // store that leaves it full is the one any stall is counted from: only
    // that one reads the clock, which for a camera at its pace is a trip to
    // memory per frame for nothing.
    const int32_t following = (next + 1) % stream->ringSize;
    if (RingIsFull(*stream, following)) {
      stream->lastStoreTime = GetPlatform()->UnixTime();
    }
    const FrameItem& after = stream->ring[following];
    hosts[host].nextSlot.store(&after, std::memory_order_relaxed);
    hosts[host].nextBuffer.store(after.buffer, std::memory_order_relaxed);
    const int32_t r = stream->readIndex.load(std::memory_order_acquire);
    const int32_t pending =
        r == -1 ? next + 1 : (next - r + stream->ringSize) % stream->ringSize;
    if (endOfStream || pending >= kWakeAtPendingFrames) wakeEvent->Set();
  }
  return 0;
}

int32_t CKezFileMgr::StorePreRecord(StreamState* stream,
                                    const FrameHeader& header, const char* data,
                                    bool recordingServer) {
  const uint32_t length = header.length;
  size_t index = static_cast<size_t>(stream->preRecordCount.load() + 1);
  if (index >= stream->preRecord.size()) {
    auto item = std::make_unique<FrameItem>();
    if (recordingServer) {
      DebugLog("(KezLocalWriter) pre-rec buffer size = %d \n",
               static_cast<int>(length));
    }
    if (!item->Allocate(length + kBufferSlack)) {
      if (recordingServer) stream->waitKeyFrame.store(1);
      return 0;
    }
    if (recordingServer) item->capacity = length;
    stream->preRecord.push_back(std::move(item));
    index = stream->preRecord.size() - 1;
  }
  FrameItem* item = stream->preRecord[index].get();
  item->header = header;
  std::memset(item->frameInfo, 0, sizeof item->frameInfo);
  std::memset(item->audioFormat, 0, sizeof item->audioFormat);
  item->isAudio = 0;
  // Only a recording server's header points to an info record; a backup
  // host's 16 bytes are carried as they are.
  if (recordingServer && header.frameInfo.pointer != nullptr) {
    std::memcpy(item->frameInfo, header.frameInfo.pointer,
                sizeof item->frameInfo);
  }
  const bool replace =
      recordingServer
          ? (item->capacity < length || item->capacity > kLargestKeptBuffer)
          : (item->capacity > kReplaceAbove || item->capacity < length);
  if (replace && !item->Allocate(length + kBufferSlack)) {
    if (recordingServer) stream->waitKeyFrame.store(1);
    return 0;
  }
  CopyData(item, data, length);
  // Live frames after a pre-record batch must start at a key frame.
  if (recordingServer) stream->waitKeyFrame.store(1);
  stream->preRecordCount.store(static_cast<int32_t>(index));
  return 1;
}

void CKezFileMgr::CreateCompanionWave(StreamState* stream,
                                      const uint8_t* format) {
  std::memcpy(stream->audioFormat, format, sizeof stream->audioFormat);
  WaveFormat wave;
  std::memset(&wave, 0, sizeof wave);
  wave.formatTag = kWaveFormatImaAdpcm;
  wave.channels = kWaveChannels;
  wave.samplesPerSec = kWaveRate;
  wave.avgBytesPerSec = kWaveByteRate;
  wave.blockAlign = kWaveBlockAlign;
  wave.bitsPerSample = kWaveBits;
  wave.extraSize = sizeof kWaveSamplesPerBlock;
  std::memcpy(wave.extra, &kWaveSamplesPerBlock, sizeof kWaveSamplesPerBlock);

  const int channel = stream->descriptor.channel;
  Platform* platform = GetPlatform();
  for (const std::string& folder :
       CompanionAudioFolders(stream->pathInput, channel, stream->nameTime)) {
    platform->CreateFolder(folder);
  }
  const std::string path =
      CompanionAudioPath(stream->pathInput, channel, stream->nameTime);
  MutexLock lock(editorLock.get());
  auto writer = std::make_unique<WaveFileWriter>();
  if (writer->Open(path, &wave, WaveFileWriter::kModeReadWrite) < 0) {
    // The next audio frame with a valid block tries again.
    writer->Close();
    return;
  }
  stream->wavWriter.store(writer.release(), std::memory_order_release);
}

int32_t CKezFileMgr::AddFrameBackup(int32_t host, int32_t streamId,
                                    const FrameHeader& header,
                                    const char* data) {
  if (running.load(std::memory_order_acquire) == 0) return -1;
  auto flush = std::make_unique<MutexLock>(flushLock.get(), kBackupLockMs);
  if (host < 0 || host >= kHostEntries ||
      hosts[host].inUse.load(std::memory_order_acquire) == 0) {
    return -1;
  }
  StreamState* stream = hosts[host].Stream(streamId);
  if (stream == nullptr) return -1;
  frameCount.fetch_add(1);
  const bool endOfStream = header.endOfStream != 0;
  const uint32_t length = endOfStream ? 0 : header.length;
  if ((data == nullptr && length != 0) || length > kLargestFrame) return 0;

  if (header.kind == KEZ_FRAME_PRERECORD) {
    MutexLock lock(&stream->lock);
    return StorePreRecord(stream, header, data, /*recordingServer=*/false);
  }

  int32_t next = (stream->writeIndex.load() + 1) % stream->ringSize;
  stream->ring[next].committed = 0;
  stream->waitKeyFrame.store(0);
  if (RingIsFull(*stream, next)) {
    flush.reset();
    bool room = false;
    for (int attempt = 0; attempt < kBackupWaitAttempts && !room; ++attempt) {
      GetPlatform()->SleepMs(kBackupWaitMs);
      // The worker may also have closed the file meanwhile and reset the
      // ring, so the slot is worked out afresh.
      next = (stream->writeIndex.load() + 1) % stream->ringSize;
      room = !RingIsFull(*stream, next);
      if (!room) wakeEvent->Set();
    }
    if (!room) return 0;
    flush = std::make_unique<MutexLock>(flushLock.get(), kBackupRelockMs);
    next = (stream->writeIndex.load() + 1) % stream->ringSize;
    if (RingIsFull(*stream, next)) return 0;
  }

  FrameItem* slot = &stream->ring[next];
  if (endOfStream) closing.store(1);
  {
    MutexLock lock(&stream->lock);
    if (slot->capacity < length) {
      slot->FreeBuffer();
      DebugLog("(KezRSW) free body item -2  = %d \n", static_cast<int>(next));
      if (!slot->Allocate(length + kBufferSlack)) return 0;
      slot->capacity = length;
    }
    CopyData(slot, data, length);
  }
  slot->header = header;
  slot->header.length = length;
  if (endOfStream) slot->header.endOfStream = 1;
  std::memset(slot->frameInfo, 0, sizeof slot->frameInfo);
  std::memset(slot->audioFormat, 0, sizeof slot->audioFormat);
  slot->isAudio = 0;
  if (!endOfStream) stream->storedFrames.fetch_add(1);
  stream->writeIndex.store(next, std::memory_order_release);

  flush.reset();
  wakeEvent->Set();
  if (endOfStream && stream->readIndex.load() != -1 &&
      stream->writeIndex.load() != -1) {
    closing.store(1);
    wakeEvent->Set();
    GetPlatform()->SleepMs(kBackupCloseWaitMs);
  }
  return 1;
}

}  // namespace kez
