// The frame writer: WriteFrame moves one buffered item into its stream's
// file, on the worker (or the thread that runs Stop) with flushLock held.
#include <cstdio>
#include <cstring>

#include "components/avi/kez_edit_avi.h"
#include "filemgr/file_mgr.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/recording_format.h"
#include "filemgr/wave_file_writer.h"
#include "platform/time_util.h"
#include "support/writer_event.h"

namespace kez {
namespace {

// Byte offsets into an item's frameInfo block: a 32-bit key flag fills bytes 56 to 59 and the
// camera's time follows at 60. KeyFlag and CameraTime read the block through them, so they must
// change together with whatever fills it.
constexpr size_t kInfoKeyFlag = 56;
constexpr size_t kInfoTime = 60;
constexpr size_t kTextSize = 260;
// A failed write marks the folder so that the next open skips it once.
constexpr int32_t kFailedWriteMark = 50;

// The time is copied out byte by byte because nothing promises that frameInfo + 60 is aligned for
// a KezSystemTime; KeyFlag does the same for its integer.
KezSystemTime CameraTime(const FrameItem& item) {
  KezSystemTime t;
  std::memcpy(&t, item.frameInfo + kInfoTime, sizeof t);
  return t;
}

int32_t KeyFlag(const FrameItem& item) {
  int32_t value;
  std::memcpy(&value, item.frameInfo + kInfoKeyFlag, sizeof value);
  return value;
}

}  // namespace

// Turns a slot number into an item and leaves the rest to WriteItem. The slot indexes preRecord
// when fromPreRecord is 1 and the ring otherwise; a host, stream or slot that does not exist gives
// -1 before anything is written.
int32_t CKezFileMgr::WriteFrame(int32_t host, int32_t streamId, int32_t slot,
                                int32_t fromPreRecord) {
  if (host < 0 || host >= kHostEntries) return -1;
  StreamState* stream = hosts[host].Stream(streamId);
  if (stream == nullptr) return -1;
  FrameItem* item = nullptr;
  if (fromPreRecord == 1) {
    MutexLock lock(&stream->lock);
    if (slot >= 0 && slot < static_cast<int32_t>(stream->preRecord.size())) {
      item = stream->preRecord[slot].get();
    }
  } else if (slot >= 0 && slot < static_cast<int32_t>(stream->ring.size())) {
    item = &stream->ring[slot];
  }
  if (item == nullptr) return -1;
  bool closed = false;
  // WriteItem reports through closed whether the item ended the stream. This caller does not pass
  // that on, so its own result is 1 both for an ordinary write and for a close.
  return WriteItem(host, streamId, stream, item, fromPreRecord == 1, false,
                   &closed);
}

// Writes the item's data, then either closes the stream or moves the ring on. With dataWritten set
// the payload is taken as already in the file and only the second half runs. A -1 leaves readIndex
// where it was, while a failed recording write is reported by FailRecordingWrite and the item
// still counts as consumed.
int32_t CKezFileMgr::WriteItem(int32_t host, int32_t streamId,
                               StreamState* stream, FrameItem* item,
                               bool fromPreRecord, bool dataWritten,
                               bool* closed) {
  *closed = false;
  const bool recordingServer = mode == 1;
  if (recordingServer ? !stream->editor.exists() : stream->file == nullptr) {
    return -1;
  }
  // Read once: an open or intake may mark the item meanwhile, and what
  // this call does must follow one answer.
  const bool endOfStream = LoadEndOfStream(*item) != 0;
  if (item->header.length != 0 && !dataWritten) {
    if (recordingServer) {
      WriteRecordingItem(host, stream, item, endOfStream);
    } else if (!endOfStream && WriteBackupItem(stream, item) < 0) {
      // Backup data of an end-of-stream item is not written in this block;
      // CloseBackupAtEndOfStream gets the item together with dataWritten instead.
      return -1;
    }
  }
  if (endOfStream) {
    if (recordingServer) {
      CloseAtEndOfStream(host, streamId, stream, item);
    } else {
      CloseBackupAtEndOfStream(host, stream, item, dataWritten);
    }
    *closed = true;
    // Returning here skips the readIndex step below, so this method does not advance the ring past
    // an end-of-stream item.
    return 1;
  }
  if (!fromPreRecord) {
    // Only ring items move the index, as pre-record items live in their own container. It wraps at
    // ringSize: with 8 slots, 7 is followed by 0. The release store comes after the last use of
    // the item, so a thread that acquires the new index also sees this slot as finished with.
    const int32_t r = stream->readIndex.load(std::memory_order_relaxed);
    stream->readIndex.store((r + 1) % stream->ringSize,
                            std::memory_order_release);
  }
  return 1;
}

void CKezFileMgr::FlushEditor(StreamState* stream) {
  // Starts as success, so a stream with neither editor does not count as a failed flush.
  int done = 1;
  if (stream->editor.v2 != nullptr) done = KezEA_Flush(stream->editor.v2);
  if (stream->editor.ds != nullptr) done = KezEADS_Flush(stream->editor.ds);
  // A failed flush is a failed write of the frames it held.
  if (done == 0) FailRecordingWrite(stream);
}

// Refreshes the writer's own copy of the text, taking configLock only when the version has moved.
void CKezFileMgr::CopyPendingText() {
  const uint32_t version = pendingTextVersion.load(std::memory_order_acquire);
  if (version == writerTextVersion) return;
  MutexLock lock(configLock.get());
  std::memcpy(writerText, pendingText, sizeof writerText);
  writerTextLength = pendingTextLength;
  // The version is read again under the lock: if it went from 5 to 6 after the check above, 6 is
  // recorded and the same text is not copied a second time.
  writerTextVersion = pendingTextVersion.load(std::memory_order_relaxed);
}

// Marks the folder and tells the host once. Only the call that switches accepting from non-zero to
// 0 sends the error; later failures just renew the folder mark until accepting is set again.
void CKezFileMgr::FailRecordingWrite(StreamState* stream) {
  SetFolderFailure(currentFolder.load(), kFailedWriteMark);
  MutexLock lock(callbackLock.get());
  // The stream stops accepting before the host hears of it: a host that
  // answers the error by sending (on this thread, inside its callback) must
  // be refused, not have its frames queued for a file that cannot be
  // written.
  if (callback != nullptr && stream->accepting.exchange(0) != 0) {
    SendError(callback, callbackContext.load(), WRITER_ERR_UNEXPECTED,
              stream->currentPath);
    // currentFolder is loaded afresh, so if it changed during the callback the mark goes to the
    // folder that is current now.
    SetFolderFailure(currentFolder.load(), kFailedWriteMark);
  }
}

int32_t CKezFileMgr::WriteRecordingItem(int32_t host, StreamState* stream,
                                        FrameItem* item, bool endOfStream) {
  const KezSystemTime t = CameraTime(*item);
  const uint32_t length = item->header.length;
  int64_t frameUnix = stream->lastFrameUnix;
  if (item->isAudio == 0) {
    frameUnix = stream->frameTrack.ToUnix(t);
    if (IsUnset(stream->firstFrameTime)) {
      stream->firstFrameTime = t;
      stream->firstFrameUnix = frameUnix;
    }
    if (!endOfStream) {
      stream->lastFrameTime = t;
      stream->lastFrameUnix = frameUnix;
    }
  }
  CKezEditAVI2* v2 = stream->editor.v2;
  CKezEditAVIDS* ds = stream->editor.ds;
  if (v2 != nullptr) v2->QueryState();
  if (ds != nullptr) ds->QueryState();

  char text[kTextSize];
  size_t textChars = 0;
  if (stream->bytesWritten == 0) {
    std::snprintf(text, sizeof text, kFirstFrameText, t.hour, t.minute,
                  t.second, t.year, t.month, t.day);
    textChars = std::strlen(text);
  } else {
    static_assert(kFrameTextBytes <= kTextSize, "frame text");
    textChars =
        FormatFrameText(t.hour, t.minute, t.second, t.millisecond, text);
  }

  if (item->isAudio != 0) {
    if (WaveFileWriter* wave =
            stream->wavWriter.load(std::memory_order_acquire)) {
      int32_t written = 0;
      wave->Write(length, item->buffer, &written);
    }
  } else if (item->buffer != nullptr) {
    const int textLength = static_cast<int>(textChars) + 1;
    const int key = KeyFlag(*item) != 0 ? 1 : 0;
    const int size = static_cast<int>(length);
    bool written = false;
    if (ds != nullptr) {
      if (item->header.kind == KEZ_FRAME_VIDEO) {
        if (item->header.substream == 0) {
          written =
              ds->WriteVideoFrame(key, item->buffer, size, text, textLength);
        } else if (item->header.substream == 1) {
          written = ds->WriteSubStreamFrame(key, item->buffer, size, text,
                                            textLength);
          stream->subStreamSeen = 1;
        } else {
          DebugLog("(KezLocalWriter) not main or sub stream \n");
        }
      }
    } else {
      written = v2->WriteVideoFrame(key, item->buffer, size, text, textLength);
      stream->bytesWritten += length;
      stream->lastFrameTime = t;
      stream->lastFrameUnix = frameUnix;
    }
    if (written) {
      // The V2 editor has one stream, whatever the item's substream.
      const int which = ds != nullptr && item->header.substream == 1 ? 1 : 0;
      stream->frameClocks[which].Add(t, frameUnix);
      const int64_t elapsed = frameUnix - stream->firstFrameUnix;
      if (elapsed < 0) {
        const KezSystemTime& f = stream->firstFrameTime;
        DebugLog(
            "(KezLocalWriter) TimeDifference is invalid : event starttime = "
            "%.4d%.2d%.2d %.2d:%.2d:%.2d ipcam time = %.4d%.2d%.2d "
            "%.2d:%.2d:%.2d \n",
            f.year, f.month, f.day, f.hour, f.minute, f.second, t.year, t.month,
            t.day, t.hour, t.minute, t.second);
      } else if (elapsed < kTimelineBufferSeconds) {
        stream->timelineBuffer[elapsed] = TimelineMark(stream->hostTypeCode);
      }
      CopyPendingText();
      if (writerTextLength != 0) {
        if (v2 != nullptr) {
          v2->SetStreamData(1, writerTextLength, writerText, 0);
        } else {
          ds->SetStreamData(1, writerTextLength, writerText, 0);
        }
      }
    } else {
      FailRecordingWrite(stream);
    }
  }

  MutexLock lock(statsLock.get());
  if (stream->bytesWritten == 0) {
    stream->firstWriteTime = GetPlatform()->LocalTime();
  }
  stream->bytesWritten += length;
  if (stream->accepting.load() != 0) {
    hosts[host].bytesSinceQuery.fetch_add(length);
  }
  return 1;
}

// Substream 0 positions the file first: appendFlag 0 goes to the start, anything else to the end.
// In an empty file, a 100-byte chunk with flag 0 fills bytes 0 to 99 and the next, flagged to
// append, starts at 100. Other substreams write at the current position. A failed seek skips the
// write and is returned as the status.
Status CKezFileMgr::WriteRawChunk(StreamState* stream, FrameItem* item) {
  Status status;
  if (item->header.substream == 0) {
    status = stream->file->Seek(
        0, item->header.appendFlag == 0 ? Whence::kBegin : Whence::kEnd);
  }
  if (status.ok()) {
    status = stream->file->Write(item->buffer, item->header.length);
  }
  return status;
}

int32_t CKezFileMgr::WriteBackupItem(StreamState* stream, FrameItem* item) {
  const uint32_t length = item->header.length;
  const Status status = WriteRawChunk(stream, item);
  if (!status.ok()) {
    const int code = WriterErrorFromFileError(status.cause());
    lastError.store(code);
    stream->file.reset();
    NotifyError(code, stream->currentPath);
    AddFolderFailure(currentFolder.load(), 1);
    return -1;
  }
  WriterFileCompletedInfo completed;
  std::memset(&completed, 0, sizeof completed);
  std::memcpy(completed.path, stream->currentPath, sizeof completed.path);
  completed.chunkLength = static_cast<int32_t>(length);
  const KezSystemTime t = CameraTime(*item);
  if (!IsUnset(stream->firstFrameTime) && !IsUnset(t)) {
    completed.seconds =
        static_cast<int32_t>(RealSecondsBetween(stream->firstFrameTime, t));
  }
  Notify(WRITER_EVENT_FILE_COMPLETED, reinterpret_cast<intptr_t>(&completed));
  return 1;
}

}  // namespace kez
