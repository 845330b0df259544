// The flush cycle: FlushStreams hands every frame that intake committed
// since the last cycle to the frame writer, and closes the files of streams
// that were asked to finish (or of every stream, in a final cycle) once
// nothing is left to write.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "filemgr/byte_fields.h"
#include "filemgr/file_mgr.h"
#include "filemgr/mutex_lock.h"

namespace kez {
namespace {

// A cycle skips a host whose flushLock it cannot have within this.
constexpr uint32_t kHostLockMs = 10;

}  // namespace

int32_t CKezFileMgr::FlushStreams(bool finalFlush) {
  bool wrote = false;
  for (int32_t host = 0; host < kHostEntries; ++host) {
    FlushHost(host, finalFlush, &wrote);
  }
  return wrote ? 1 : 0;
}

// Marks the time a cycle has held flushLock, for opens (kOpenFlushLockMs).
class FlushHeld {
 public:
  explicit FlushHeld(std::atomic<int64_t>* since) : since_(since) {
    since_->store(std::max<int64_t>(RealMs(), 1));
  }
  ~FlushHeld() { since_->store(0); }
  FlushHeld(const FlushHeld&) = delete;
  FlushHeld& operator=(const FlushHeld&) = delete;

 private:
  std::atomic<int64_t>* since_;
};

void CKezFileMgr::FlushHost(int32_t host, bool finalFlush, bool* wrote) {
  MutexLock flush(flushLock.get(), kHostLockMs);
  if (!flush.held()) return;
  const FlushHeld held(&flushHeldSinceMs);
  HostEntry& entry = hosts[host];
  const int32_t count = entry.StreamCount();
  for (int32_t id = 0; id < count; ++id) {
    StreamState* stream = entry.Stream(id);
    if (stream == nullptr) continue;
    const int32_t w = stream->writeIndex.load(std::memory_order_acquire);
    if (w < 0 || w >= static_cast<int32_t>(stream->ring.size())) continue;
    const int32_t r = stream->readIndex.load(std::memory_order_acquire);
    const int32_t n = stream->ringSize;
    const int32_t pending = r < w ? w - r : (w < r ? n - r + w : 0);
    FrameItem* newest = &stream->ring[w];
    const bool due = finalFlush || LoadEndOfStream(*newest) != 0;

    if (!due || pending != 0) {
      if (pending != 0) {
        GetPlatform()->RefreshFreeSpace(VolumeRoot(stream->currentPath),
                                        kFreeSpaceRefreshMs);
      }
      bool flushEditor = false;
      for (int32_t k = 0; k < pending; ++k) {
        // A reset of the ring meanwhile ends the stream's part of the
        // cycle.  Only an open, the removal of the host (both under
        // flushLock, which this cycle holds) and this thread's own closes
        // reset a ring, so the indices are read without the stream's lock,
        // which intake takes for every frame.
        if (stream->writeIndex.load(std::memory_order_acquire) == -1 &&
            stream->readIndex.load(std::memory_order_acquire) == -1) {
          break;
        }
        FrameItem* item = &stream->ring[(r + 1 + k) % n];
        if (stream->preRecordCount.load() != -1) {
          WritePreRecord(host, id, stream, wrote);
        }
        bool closed = false;
        const int32_t result =
            WriteItem(host, id, stream, item, false, false, &closed);
        *wrote = true;
        flushEditor = result != -1 && !closed;
        // After its end-of-stream item the file is finished; anything
        // behind it belongs to no file.
        if (result == -1 || closed) break;
      }
      // The editor buffers what it is given; this cycle's frames go into
      // the file now, not when its buffer fills (seconds later for a
      // small stream).
      if (flushEditor) FlushEditor(stream);
      // A close in this cycle has reset the ring and given back its buffers.
      if (mode == 1 &&
          stream->writeIndex.load(std::memory_order_acquire) != -1) {
        ReadySpares(stream, pending);
      }
      continue;
    }

    // Nothing pending: readIndex is w, so the newest frame is already in
    // the file and is not written again.  What is left is the close: the
    // frame writer's when the newest item asks for the end of the stream,
    // else (a final cycle) the flush's own.
    if (stream->preRecordCount.load() != -1) {
      WritePreRecord(host, id, stream, wrote);
    }
    bool closed = false;
    if (LoadEndOfStream(*newest) != 0) {
      const int32_t result = WriteItem(host, id, stream, newest, false,
                                       /*dataWritten=*/true, &closed);
      *wrote = true;
      if (result == -1) return;
    }
    // A file the frame writer has just finished is not closed twice.
    if (!closed && stream->editor.exists()) CloseInFlush(host, id, stream);
  }
}

void CKezFileMgr::WritePreRecord(int32_t host, int32_t streamId,
                                 StreamState* stream, bool* wrote) {
  std::vector<std::unique_ptr<FrameItem>> batch;
  {
    MutexLock lock(&stream->lock);
    const int32_t newest = stream->preRecordCount.load();
    if (newest < 0) return;
    auto end = stream->preRecord.begin() +
               std::min<size_t>(newest + 1, stream->preRecord.size());
    batch.assign(std::make_move_iterator(stream->preRecord.begin()),
                 std::make_move_iterator(end));
    stream->preRecord.erase(stream->preRecord.begin(), end);
    stream->preRecordCount.store(-1);
  }
  for (auto& item : batch) {
    bool closed = false;
    WriteItem(host, streamId, stream, item.get(), /*fromPreRecord=*/true, false,
              &closed);
    *wrote = true;
  }
  // Back into the list, to be reused by the next batch.
  MutexLock lock(&stream->lock);
  for (auto& item : batch) stream->preRecord.push_back(std::move(item));
}

}  // namespace kez
