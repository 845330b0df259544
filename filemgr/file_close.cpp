// Closing a stream's file: the frame writer's close at an end-of-stream
// item (with the "TIME" chunk) and the flush's close of a stream that is
// finished without one, and what both share: timeline entry, ring reset,
// repair journal, registration with the recording database and
// WRITER_EVENT_FILE_RECORD.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "components/avi/kez_edit_avi.h"
#include "filemgr/byte_fields.h"
#include "filemgr/directory_layout.h"
#include "filemgr/file_mgr.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/recording_database.h"
#include "filemgr/recording_format.h"
#include "filemgr/wave_file_writer.h"
#include "platform/time_util.h"
#include "support/writer_event.h"

namespace kez {
namespace {

constexpr uint32_t kStreamLockMs = 100;
// The flush's close writes a timeline entry only for a file of at most
// this many seconds.
constexpr int64_t kFlushTimelineSeconds = 300;
// Bytes of the host records the database record is built from.
constexpr size_t kHostRecordByte6 = 76;
constexpr size_t kHostRecordByte15 = 80;
constexpr size_t kHostDetailAt = 57;
constexpr size_t kHostTextsAt = 2711;
constexpr size_t kHostTextSize = 32;
constexpr size_t kFrameInfoWidth = 20;
constexpr size_t kFrameInfoHeight = 24;

// Opens the file for reading: true with its length when that works.
bool MeasureFile(const char* path, uint64_t* length) {
  *length = 0;
  std::unique_ptr<File> file;
  if (!GetPlatform()->NewFile(path, OpenMode::kRead, &file).ok()) return false;
  return file->GetLength(length).ok();
}

int AddressText(const void* pointer) {
  return static_cast<int>(reinterpret_cast<intptr_t>(pointer));
}

// The text of a time in `size` bytes, NUL-padded (17 characters for any
// valid time).
void PrintTime(char* out, size_t size, const KezSystemTime& t) {
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, kTimeTextFormat, t.year, t.month, t.day,
                    t.hour, t.minute, t.second, t.millisecond);
  std::memset(out, 0, size);
  std::memcpy(out, text, std::min<size_t>(n > 0 ? n : 0, size - 1));
}

bool SkipsDatabase(uint8_t kind) { return kind == 6 || kind == 7; }

}  // namespace

void CKezFileMgr::ReleasePreRecord(StreamState* stream, const char* logFormat) {
  MutexLock lock(&stream->lock);
  for (size_t i = 0; i < stream->preRecord.size(); ++i) {
    if (stream->preRecord[i]->buffer != nullptr) {
      DebugLog(logFormat, static_cast<int>(i));
    }
  }
  stream->preRecord.clear();
  stream->preRecordCount.store(-1);
}

void CKezFileMgr::ReleaseEditor(StreamState* stream) {
  MutexLock lock(editorLock.get());
  stream->editor.Release();
}

void CKezFileMgr::ReportRejectedFile(StreamState* stream,
                                     const std::string& path) {
  ReleaseEditor(stream);
  DebugLog("(Writer) EventCallback = %d\n", callbackContext.load());
  NotifyError(WRITER_ERR_INVALID_FILE, path.c_str());
  AddFolderFailure(currentFolder.load(), 1);
}

void CKezFileMgr::SetMeasuredFrameRates(StreamState* stream) {
  CKezEditAVI2* v2 = stream->editor.v2;
  CKezEditAVIDS* ds = stream->editor.ds;
  std::string why;
  for (int i = 0; i < 2; ++i) {
    if (i == 1 && ds == nullptr) break;
    FrameRate rate;
    const FrameClockVerdict verdict = stream->frameClocks[i].Measure(&rate);
    if (verdict == FrameClockVerdict::kMeasured) {
      if (v2 != nullptr) {
        v2->SetFrameRate(rate.scale, rate.rate);
      } else if (i == 0) {
        ds->SetFrameRate(rate.scale, rate.rate);
      } else {
        ds->SetSubStreamFrameRate(rate.scale, rate.rate);
      }
    } else if (verdict != FrameClockVerdict::kTooFewFrames) {
      // A file with a single frame has no rate to measure and nothing is
      // wrong with it; the others have times that cannot be trusted.
      if (!why.empty()) why += "; ";
      if (i == 1) why += "sub stream: ";
      why += "camera time ";
      why += FrameClockVerdictText(verdict);
    }
  }
  if (!why.empty()) {
    DebugLog("(CFileMgr) Frame rate is not measured (%s) : %s \n", why.c_str(),
             stream->currentPath);
  }
}

int64_t CKezFileMgr::FileSeconds(const StreamState& stream) {
  if (IsUnset(stream.firstFrameTime) || IsUnset(stream.lastFrameTime)) {
    return SecondsBetween(stream.firstFrameTime, stream.lastFrameTime);
  }
  return stream.lastFrameUnix - stream.firstFrameUnix;
}

void CKezFileMgr::WriteTimelineEntry(int32_t host, StreamState* stream,
                                     int64_t byteCount) {
  // A file that got no video frame has no marks (and no day to put them
  // in); marks beyond the stream's buffer were never collected.
  if (IsUnset(stream->firstFrameTime)) return;
  byteCount = std::min<int64_t>(byteCount, sizeof stream->timelineBuffer);
  const std::string& hostName = hosts[host].hostName;
  const int32_t camera = stream->descriptor.channel;
  // A run of marks whose seconds follow one another on the local clock goes
  // in one write; a daylight-saving change starts another at the local
  // reading of its first second.
  const int64_t seconds = byteCount / 4;
  int64_t from = 0;
  KezSystemTime start = stream->firstFrameTime;
  while (from < seconds) {
    const int64_t run =
        SecondsBeforeClockChange(stream->firstFrameUnix + from, seconds - from);
    if (from + run >= seconds) break;
    WriteVideoClipTimelineInfo(hostName, camera, stream->currentPath, start,
                               stream->timelineBuffer + from, 4 * run);
    from += run;
    if (!UnixToLocal(stream->firstFrameUnix + from, 0, &start)) break;
  }
  WriteVideoClipTimelineInfo(hostName, camera, stream->currentPath, start,
                             stream->timelineBuffer + from,
                             byteCount - 4 * from);
}

_NVR_HOST_INFO CKezFileMgr::DatabaseHostRecord(int32_t host,
                                               bool withHostTexts) {
  const HostEntry& entry = hosts[host];
  _NVR_HOST_INFO record;
  std::memset(&record, 0, sizeof record);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&record);
  bytes[6] = entry.hostRecord[kHostRecordByte6];
  bytes[15] = entry.hostRecord[kHostRecordByte15];
  std::memcpy(record.hostName, entry.hostName.data(),
              std::min(entry.hostName.size(), sizeof record.hostName - 1));
  std::memcpy(bytes + kHostDetailAt, entry.hostDetail.data(),
              entry.hostDetail.size());
  if (withHostTexts) {
    std::memcpy(bytes + kHostTextsAt, entry.hostRecord.data(),
                2 * kHostTextSize);
    bytes[15] = static_cast<uint8_t>(GetHostType());
  }
  return record;
}

KezSystemTime CKezFileMgr::DatabaseEndTime(StreamState* stream) {
  if (!IsUnset(stream->lastFrameTime)) return stream->lastFrameTime;
  const KezSystemTime endTime =
      Time64ToSystemTime(stream->descriptor.eventTime);
  DebugLog(
      "(KezLocalWriter)bf add to db  file name  = %s , header.stEvent Time "
      "= %02d/%02d/%2d %2d:%2d:%2d \n",
      stream->descriptor.fileName, endTime.year, endTime.month, endTime.day,
      endTime.hour, endTime.minute, endTime.second);
  return endTime;
}

void CKezFileMgr::ResetRing(StreamState* stream, uint32_t waitMs,
                            uint8_t* frameInfo) {
  std::memset(frameInfo, 0, sizeof stream->lastFrameInfo);
  MutexLock lock(&stream->lock, waitMs);
  if (!lock.held()) return;
  stream->writeIndex.store(-1);
  stream->readIndex.store(-1);
  stream->preRecordCount.store(-1);
  stream->lastStoreTime = kNoStoreTime;
  stream->ForgetFrameSizes();
  std::memcpy(frameInfo, stream->lastFrameInfo, sizeof stream->lastFrameInfo);
  // A finished file's frames are in it.  Its ring's buffers are given back
  // (intake sizes them afresh for the next file), so that a camera whose
  // files alternate between two slots does not keep two rings' worth.
  if (mode == 1) {
    for (FrameItem& item : stream->ring) item.FreeBuffer();
    stream->DropSlotBlock();
    stream->DropSpares();
  }
}

_NVR_EVENT_INFO CKezFileMgr::FileRecord(StreamState* stream,
                                        const KezSystemTime& endTime,
                                        const uint8_t* frameInfo) {
  const StreamDescriptor& d = stream->descriptor;
  _NVR_EVENT_INFO record;
  std::memset(&record, 0, sizeof record);
  record.channel = static_cast<uint8_t>(d.channel);
  record.startTime = stream->nameTime;
  record.endTime = endTime;
  record.eventKind = d.eventKind;
  record.one = 1;
  record.streamFlags = d.streamFlags;
  record.format = d.format;
  record.fileLength = static_cast<uint32_t>(d.expectedSize);
  record.frameCount = static_cast<uint16_t>(stream->storedFrames.load());
  record.zqdst = stream->zqdst;
  record.subFormat = d.subFormat;
  record.drive = stream->storageFolder[0];
  record.path = stream->currentPath;
  record.frameInfoWidth = Int32At(frameInfo, kFrameInfoWidth);
  record.frameInfoHeight = Int32At(frameInfo, kFrameInfoHeight);
  std::memcpy(record.fileName, d.fileName, sizeof record.fileName);
  return record;
}

void CKezFileMgr::CloseAtEndOfStream(int32_t host, int32_t streamId,
                                     StreamState* stream, FrameItem* item) {
  CKezEditAVI2* v2 = stream->editor.v2;
  CKezEditAVIDS* ds = stream->editor.ds;
  const int64_t duration = FileSeconds(*stream);
  if (duration >= 0 && duration < kTimelineBufferSeconds) {
    stream->timelineBuffer[duration] = TimelineMark(stream->hostTypeCode);
    TimeRecord time;
    std::memset(&time, 0, sizeof time);
    time.seconds = static_cast<int32_t>(duration + 1);
    time.markBytes = static_cast<int32_t>((duration + 1) * 4);
    PrintTime(time.startText, sizeof time.startText, stream->firstFrameTime);
    PrintTime(time.endText, sizeof time.endText, stream->lastFrameTime);
    const int kept = v2 != nullptr
                         ? v2->WriteChunk(kTimeChunkTag, &time, sizeof time)
                         : ds->WriteChunk(kTimeChunkTag, &time, sizeof time);
    if (kept == 0) FailRecordingWrite(stream);
  }
  ReleasePreRecord(stream, "(KezRSW) free body item -5 = %d \n");
  SetMeasuredFrameRates(stream);
  if (v2 != nullptr) v2->CloseFile();
  if (ds != nullptr) ds->CloseFile();
  // The file covers seconds 0 to duration, as its TIME record says; a
  // negative duration is passed on for the timeline writer to refuse.
  WriteTimelineEntry(host, stream,
                     4 * (duration >= 0 ? duration + 1 : duration));
  hosts[host].lastOpenTime = KezSystemTime{};

  uint64_t length = 0;
  const bool empty = MeasureFile(stream->currentPath, &length) && length == 0;
  const bool rejected =
      !empty && stream->accepting.load() == 0 && stream->editor.exists();
  // Frames that arrive from here on belong to no file: a finished file
  // takes no more (and its WAV file is not created afresh) until the next
  // open.
  stream->accepting.store(0);

  // Waits for the lock as long as intake holds it: a ring left as it is
  // would bring the finished file back in the next cycles, which would close
  // it a second time (with error 2, a second FILE_RECORD and registration).
  // Intake never waits for flushLock while it holds the stream's lock.
  uint8_t frameInfo[sizeof stream->lastFrameInfo];
  ResetRing(stream, kInfinite, frameInfo);
  JournalClose(streamId);
  StoreEndOfStream(*item, 0);
  WaveFileWriter* wave = nullptr;
  {
    MutexLock lock(editorLock.get());
    wave = stream->wavWriter.exchange(nullptr);
    if (wave != nullptr) wave->Close();
  }

  // What the registrations need is copied before the host hears of the
  // file (its error 2, its FILE_RECORD): its callback may open the next file
  // in this very slot.
  const std::string path = stream->currentPath;
  const std::string wavePath =
      wave == nullptr
          ? std::string()
          : CompanionAudioPath(stream->pathInput, stream->descriptor.channel,
                               stream->nameTime);
  const uint8_t kind = stream->descriptor.format;
  _NVR_EVENT_INFO record =
      FileRecord(stream, DatabaseEndTime(stream), frameInfo);
  record.fileLength = static_cast<uint32_t>(length);
  record.path = path.c_str();
  if (rejected) ReportRejectedFile(stream, path);
  {
    MutexLock lock(callbackLock.get());
    if (callback != nullptr && !empty) {
      const int context = callbackContext.load();
      DebugLog("(Writer) EventCallback = %d in \n", context);
      OnEvent(callback, context, WRITER_EVENT_FILE_RECORD,
              reinterpret_cast<intptr_t>(&record));
      DebugLog("(Writer) EventCallback = %d out \n", context);
    }
  }
  const _NVR_HOST_INFO hostRecord = DatabaseHostRecord(host, true);
  if (!SkipsDatabase(kind)) {
    if (record.startTime.year == 0 || record.startTime.year == 1970) {
      DebugLog("(CFileMgr) Event Time is invalid \n");
    }
    recordingDatabase->AddFile(hostRecord, record);
  }
  if (wave != nullptr) {
    RegisterCompanionWave(wavePath, hostRecord, &record);
    MutexLock lock(editorLock.get());
    delete wave;
  }
}

void CKezFileMgr::RegisterCompanionWave(const std::string& path,
                                        const _NVR_HOST_INFO& host,
                                        _NVR_EVENT_INFO* record) {
  const size_t slash = path.find_last_of('\\');
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  std::memset(record->fileName, 0, sizeof record->fileName);
  std::memcpy(record->fileName, name.data(),
              std::min(name.size(), sizeof record->fileName));
  FindData info;
  record->fileLength = GetPlatform()->GetFileInfo(path, &info).ok()
                           ? static_cast<uint32_t>(info.size)
                           : 0;
  record->path = path.c_str();
  DebugLog(
      "(KezLocalWriter) KeziSCSIAddFile -1  : event endtime = %d:%d%d, "
      "filename = %d \n",
      record->endTime.hour, record->endTime.minute, record->endTime.second,
      AddressText(record->fileName));
  recordingDatabase->AddFile(host, *record);
}

void CKezFileMgr::CloseBackupAtEndOfStream(int32_t host, StreamState* stream,
                                           FrameItem* item, bool dataWritten) {
  // Backup intake stores a close request without data; an end-of-stream
  // item that carries a last chunk writes it first.
  bool failed = false;
  if (item->header.length != 0 && !dataWritten && stream->file != nullptr) {
    const Status status = WriteRawChunk(stream, item);
    if (!status.ok()) {
      failed = true;
      lastError.store(WriterErrorFromFileError(status.cause()));
      NotifyError(lastError.load(), nullptr);
    }
  }
  const bool wasOpen = stream->file != nullptr;
  stream->file.reset();
  uint8_t frameInfo[sizeof stream->lastFrameInfo];
  ResetRing(stream, kStreamLockMs, frameInfo);
  // The finished file's registration is made of copies taken before the
  // host hears of its end: its callback may open the next file in this very
  // slot and feed it.
  const std::string path = stream->currentPath;
  const uint8_t kind = stream->descriptor.format;
  _NVR_EVENT_INFO record =
      FileRecord(stream, DatabaseEndTime(stream), frameInfo);
  record.path = path.c_str();
  // The host learns that the file is finished: the record holds the path
  // and a chunk length of 0, so that a host reading it as a chunk record
  // sees an empty last chunk.
  if (wasOpen && !failed) {
    WriterFileCompletedInfo finished;
    std::memset(&finished, 0, sizeof finished);
    std::memcpy(finished.path, path.c_str(),
                std::min(path.size(), sizeof finished.path - 1));
    Notify(WRITER_EVENT_FILE_COMPLETED, reinterpret_cast<intptr_t>(&finished));
  }
  if (!SkipsDatabase(kind)) {
    if (record.startTime.year == 0 || record.startTime.year == 1970) {
      DebugLog("(CFileMgr) Event Time is invalid \n");
    }
    recordingDatabase->AddFile(DatabaseHostRecord(host, true), record);
  }
}

void CKezFileMgr::CloseInFlush(int32_t host, int32_t streamId,
                               StreamState* stream) {
  ReleasePreRecord(stream, "(KezRSW) free body item -3 = %d \n");
  SetMeasuredFrameRates(stream);
  if (stream->editor.v2 != nullptr) stream->editor.v2->CloseFile();
  if (stream->editor.ds != nullptr) stream->editor.ds->CloseFile();
  const int64_t duration = FileSeconds(*stream);
  const int64_t span = duration < 0 ? -duration : duration;
  if (span <= kFlushTimelineSeconds) {
    // Seconds 0 to duration were marked by the frame writer.
    WriteTimelineEntry(host, stream, 4 * (duration >= 0 ? span + 1 : span));
  }
  hosts[host].lastOpenTime = KezSystemTime{};
  const bool rejected =
      stream->accepting.load() == 0 && stream->editor.exists();
  uint8_t frameInfo[sizeof stream->lastFrameInfo];
  ResetRing(stream, kInfinite, frameInfo);
  JournalClose(streamId);
  stream->waitKeyFrame.store(0);

  // Copies taken before the host hears of the file, as in the frame
  // writer's close.
  KezSystemTime endTime = stream->lastFrameTime;
  if (IsUnset(endTime)) endTime = GetPlatform()->LocalTime();
  const std::string path = stream->currentPath;
  const uint8_t kind = stream->descriptor.format;
  _NVR_EVENT_INFO record = FileRecord(stream, endTime, frameInfo);
  record.path = path.c_str();
  if (rejected) ReportRejectedFile(stream, path);
  uint64_t length = 0;
  const bool empty = MeasureFile(path.c_str(), &length) && length == 0;
  if (mode == 1) {
    // The record carries the file's real length, in the event as in the
    // database.
    record.fileLength = static_cast<uint32_t>(length);
    MutexLock lock(callbackLock.get());
    if (callback != nullptr && !empty) {
      OnEvent(callback, callbackContext.load(), WRITER_EVENT_FILE_RECORD,
              reinterpret_cast<intptr_t>(&record));
    }
  }
  if (!SkipsDatabase(kind)) {
    DebugLog(
        "(KezLocalWriter) KeziSCSIAddFile -2  : event endtime = %d:%d%d, "
        "filename = %d \n",
        endTime.hour, endTime.minute, endTime.second,
        AddressText(record.fileName));
    recordingDatabase->AddFile(DatabaseHostRecord(host, false), record);
  }
}

}  // namespace kez
