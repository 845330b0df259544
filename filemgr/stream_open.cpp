// Opening a stream: AddHeader, ReportOpenFailure and Time64ToSystemTime.
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "components/avi/kez_edit_avi.h"
#include "filemgr/byte_fields.h"
#include "filemgr/directory_layout.h"
#include "filemgr/file_mgr.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/wave_file_writer.h"
#include "platform/time_util.h"
#include "support/writer_event.h"

namespace kez {
namespace {

// Ring of a new slot, by mode.  A recording-server ring's items get their
// buffers from intake, each of the size of its first frame (307200 bytes
// each up front, 30 MB per camera, would be given back by the first frame
// anyway, and took a 32-bit process's address space at a hundred cameras).
constexpr int32_t kRecordingRingItems = 100;
constexpr int32_t kBackupRingItems = 10;
constexpr uint32_t kBackupItemBytes = 5120;
// Slots above which an open finishes the files of the first two.
constexpr int32_t kRecordingSlotLimit = 2;
constexpr int32_t kBackupSlotLimit = 5;
constexpr int kEditorBufferBytes = 262144;
constexpr uint32_t kStreamLockMs = 100;
// An open that fails this long after the host's last successful open, while
// that file was not completed, also reports a time-out.
constexpr int64_t kOpenStallSeconds = 11 * 60;
// The picture description every file gets: 30 frames per second (rate /
// scale) and quality 20.
constexpr int kFormatScale = 1;
constexpr int kFormatRate = 30;
constexpr int kFormatQuality = 20;
// The bytes of the video format record the open reads.
constexpr size_t kFormatWidth = 20;
constexpr size_t kFormatHeight = 24;
constexpr size_t kFormatCodec = 32;
constexpr size_t kFormatExtended = 92;
constexpr size_t kFormatSubWidth = 120;
constexpr size_t kFormatSubHeight = 124;
constexpr size_t kFormatSubCodec = 132;
constexpr size_t kPathSize = 260;
constexpr size_t kHostTextSize = 32;

void CopyText(char* out, size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

// The slot PlaceStream will give a new stream: the first empty one, else the
// next one; -1 when every slot is taken.
int32_t FreeSlotIndex(const HostEntry& entry) {
  const int32_t count = entry.StreamCount();
  for (int32_t i = 0; i < count; ++i) {
    if (entry.Stream(i) == nullptr) return i;
  }
  return count < kMaxStreamSlots ? count : -1;
}

void MarkNewestEndOfStream(StreamState* stream) {
  if (stream == nullptr) return;
  const int32_t w = stream->writeIndex.load(std::memory_order_acquire);
  if (w < 0 || w >= static_cast<int32_t>(stream->ring.size())) return;
  StoreEndOfStream(stream->ring[w], 1);
}

}  // namespace

KezSystemTime CKezFileMgr::Time64ToSystemTime(const KezEventTime& eventTime) {
  KezSystemTime local;
  UnixToLocal(eventTime.seconds, eventTime.millisecond, &local);
  if (local.year == 1900) {
    DebugLog("(KezLocalWriter) CKezFileMgr::Time64ToSystemTime year = 1900 \n");
    std::memset(&local, 0, sizeof local);
  }
  return local;
}

void CKezFileMgr::ReportOpenFailure(int32_t host) {
  if (host < 0 || host >= kHostEntries) return;
  const KezSystemTime openTime = hosts[host].lastOpenTime;
  if (IsUnset(openTime)) return;
  const KezSystemTime now = GetPlatform()->LocalTime();
  if (RealSecondsBetween(openTime, now) >= kOpenStallSeconds) {
    NotifyError(WRITER_ERR_TIMEOUT, nullptr);
  }
}

std::string CKezFileMgr::ModuleFolder() {
  if (moduleFolder.empty()) moduleFolder = GetPlatform()->ExeFolder();
  return moduleFolder;
}

bool CKezFileMgr::SlotIsReusable(StreamState* stream) {
  if (mode == 1) {
    // An idle ring (the file was closed, or got no frame yet), or a stream
    // whose editor was given up.  A ring that still holds frames the
    // writer has not seen is never taken: its file is finished by the next
    // flush instead of being dropped half-written.
    return (stream->writeIndex.load() == -1 &&
            stream->readIndex.load() == -1) ||
           !stream->editor.exists();
  }
  // Backup mode: only a stream whose raw file is closed (finished, or given
  // up after a failed write).  An open stream without frames yet is still
  // the host's stream, whose id it holds.
  return stream->file == nullptr;
}

int32_t CKezFileMgr::FailNewSlot(StreamState* stream, bool newSlot) {
  if (newSlot) {
    delete stream;
  } else {
    stream->accepting.store(0);
  }
  return -1;
}

int32_t CKezFileMgr::AddHeader(int32_t host, StreamDescriptor descriptor) {
  DebugLog("(KezRSW)AddHeader : file event time = %d ,  file size = %d \n",
           static_cast<int>(descriptor.eventTime.seconds),
           static_cast<int>(descriptor.expectedSize));
  frameCount.store(0);
  // No flush cycle may work on this host's streams while an open marks,
  // reuses or fills their slots.  A cycle held in the kernel by a drive
  // that does not answer would keep the host's thread here as long.
  // The bound is real time: the platform's timed wait follows its clock,
  // which a host running the library's days faster than the wall clock
  // (a soak) turns into a moment that every ordinary cycle outlasts.
  const int64_t waitSince = RealMs();
  const auto stuck = [this] {
    const int64_t heldSince = flushHeldSinceMs.load();
    return heldSince != 0 && RealMs() - heldSince > int64_t{kOpenFlushLockMs};
  };
  const bool cycleStuck = stuck();
  std::optional<MutexLock> flush;
  for (;;) {
    flush.emplace(flushLock.get(), cycleStuck ? 0 : kOpenFlushLockMs);
    if (flush->held() || cycleStuck || stuck() ||
        RealMs() - waitSince >= int64_t{kOpenFlushLockMs}) {
      break;
    }
  }
  if (!flush->held()) {
    const std::vector<std::string> folders = GetStorageFolders();
    const int32_t current = currentFolder.load();
    // Reported once for each cycle that holds it, not at every open.
    if (!cycleStuck && current >= 0 &&
        current < static_cast<int32_t>(folders.size())) {
      NotifyError(WRITER_ERR_TIMEOUT, folders[current].c_str());
    }
    // Not ReportOpenFailure: the host's times belong to whoever holds
    // flushLock, and the error above has told the host already.
    AddFolderFailure(current, 1);
    return -1;
  }
  const bool recordingServer = mode == 1;
  HostEntry* entry =
      (host >= 0 && host < kHostEntries) ? &hosts[host] : nullptr;

  if (entry != nullptr &&
      entry->StreamCount() >
          (recordingServer ? kRecordingSlotLimit : kBackupSlotLimit)) {
    MarkNewestEndOfStream(entry->Stream(0));
    MarkNewestEndOfStream(entry->Stream(1));
  }

  closing.store(0);
  if (running.load(std::memory_order_acquire) == 0) {
    ReportOpenFailure(host);
    return -1;
  }

  std::string folder;
  if (recordingServer) {
    if (!SelectStorageFolder(host, &folder)) return -1;
  } else {
    if (CheckBackupFolders() == 0) return -1;
    const std::vector<std::string> folders = GetStorageFolders();
    const int32_t index = backupFolder.load();
    if (index < 0 || index >= static_cast<int32_t>(folders.size())) return -1;
    folder = folders[index];
  }

  if (workerThread == nullptr || entry == nullptr ||
      entry->inUse.load(std::memory_order_acquire) == 0) {
    lastError.store(WRITER_ERR_NOT_READY);
    NotifyError(WRITER_ERR_NOT_READY, nullptr);
    ReportOpenFailure(host);
    AddFolderFailure(currentFolder.load(), 1);
    return -1;
  }

  // The path, planned before anything changes: a name that would leave its
  // folder, or a path Windows could not open, is refused with nothing
  // created and the host's other files untouched.
  const std::string fileName(
      descriptor.fileName,
      strnlen(descriptor.fileName, sizeof descriptor.fileName));
  StreamPathInput input;
  input.storageFolder = folder;
  const char* hostText =
      reinterpret_cast<const char*>(entry->hostRecord.data());
  input.hostText = std::string(hostText, strnlen(hostText, kHostTextSize));
  input.hostTypeFolder = GetHostTypeFolder();
  input.hostName = entry->hostName;
  input.format = descriptor.format;
  input.fileName = fileName;
  input.channelFromName = recordingServer;
  input.descriptorChannel = descriptor.channel;
  const StreamPath plan = PlanStreamPath(input);
  if (!plan.safe() || plan.fullPath.size() >= kPathSize) {
    lastError.store(WRITER_ERR_BAD_PATH);
    NotifyError(WRITER_ERR_BAD_PATH, plan.fullPath.c_str());
    return -1;
  }

  if (recordingServer) {
    for (int32_t i = 0; i < entry->StreamCount(); ++i) {
      MarkNewestEndOfStream(entry->Stream(i));
    }
  }

  // A slot to reuse, or a new one.
  StreamState* stream = nullptr;
  int32_t streamId = -1;
  for (int32_t i = 0; i < entry->StreamCount() && stream == nullptr; ++i) {
    StreamState* candidate = entry->Stream(i);
    if (candidate == nullptr) continue;
    MutexLock lock(&candidate->lock, kStreamLockMs);
    if (!lock.held() || !SlotIsReusable(candidate)) continue;
    candidate->writeIndex.store(-1);
    for (FrameItem& item : candidate->ring) item.committed = 0;
    candidate->readIndex.store(-1);
    candidate->ForgetFrameSizes();
    stream = candidate;
    streamId = i;
  }
  const bool newSlot = stream == nullptr;
  if (newSlot) {
    streamId = FreeSlotIndex(*entry);
    if (streamId < 0) {
      AddFolderFailure(currentFolder.load(), 1);
      return -1;
    }
    stream = new StreamState;
  }

  stream->descriptor = descriptor;
  std::memset(&stream->firstFrameTime, 0, sizeof stream->firstFrameTime);
  std::memset(&stream->lastFrameTime, 0, sizeof stream->lastFrameTime);
  // The event's start is a Unix time: the file's first camera stamp is read
  // near it (the host's clock when the event has none).
  stream->lastFrameUnix = descriptor.eventTime.seconds != 0
                              ? descriptor.eventTime.seconds
                              : GetPlatform()->UnixTime();
  stream->firstFrameUnix = stream->lastFrameUnix;
  stream->frameTrack.Start(stream->lastFrameUnix);
  std::memset(&stream->firstWriteTime, 0, sizeof stream->firstWriteTime);
  stream->waitKeyFrame.store(1);
  stream->lastSequence[0] = 0;
  stream->lastSequence[1] = 0;

  if (newSlot) {
    const int32_t items =
        recordingServer ? kRecordingRingItems : kBackupRingItems;
    bool made = true;
    stream->ring = std::vector<FrameItem>(static_cast<size_t>(items));
    if (!recordingServer) {
      for (FrameItem& item : stream->ring) {
        made = item.Allocate(kBackupItemBytes);
        if (!made) break;
      }
    }
    stream->ringSize = items;
    if (!made) {
      ReportOpenFailure(host);
      AddFolderFailure(currentFolder.load(), 1);
      return FailNewSlot(stream, newSlot);
    }
  }

  {
    MutexLock lock(&stream->lock, kStreamLockMs);
    if (lock.held()) {
      stream->writeIndex.store(-1);
      stream->readIndex.store(-1);
      stream->ForgetFrameSizes();
      stream->storedFrames.store(0);
    }
  }

  const KezSystemTime eventTime = Time64ToSystemTime(descriptor.eventTime);
  DebugLog(
      "(KezLocalWriter) file name  = %s , header.stEvent Time = "
      "%02d/%02d/%2d %2d:%2d:%2d \n",
      fileName.c_str(), eventTime.year, eventTime.month, eventTime.day,
      eventTime.hour, eventTime.minute, eventTime.second);

  // The descriptor copy keeps the lower-cased name, the channel of the
  // folder and the format that selects the container.
  const std::string lowerName = ToLowerAscii(fileName);
  std::memcpy(stream->descriptor.fileName, lowerName.data(), lowerName.size());
  stream->descriptor.channel = static_cast<uint16_t>(plan.channel);
  stream->descriptor.format = plan.layout.keptFormat;
  CreateStreamFolders(plan);
  CopyText(stream->storageFolder, sizeof stream->storageFolder, folder);
  stream->pathInput = input;
  stream->nameTime = plan.parsed.time;
  stream->zqdst = plan.parsed.zqdst ? 1 : 0;
  stream->hostTypeCode = GetHostType();
  const std::string& path = plan.fullPath;
  stream->driveLetter.store(
      path.size() >= 2 && path[1] == ':'
          ? static_cast<char>(std::tolower(static_cast<unsigned char>(path[0])))
          : 0);

  if (recordingServer) {
    stream->accepting.store(1);
    std::memset(videoFormat, 0, sizeof videoFormat);
    std::memset(videoFormatExt, 0, sizeof videoFormatExt);
    if (descriptor.videoFormat != nullptr) {
      std::memcpy(videoFormat, descriptor.videoFormat, sizeof videoFormat);
      if (Int32At(videoFormat, kFormatExtended) == 1) {
        std::memcpy(videoFormatExt, descriptor.videoFormat,
                    sizeof videoFormatExt);
      }
    }
    if (OpenRecordingContainer(host, streamId, stream, newSlot, path) < 0) {
      return -1;
    }
    stream->lastFrameTime = eventTime;
  } else {
    stream->lastFrameTime = eventTime;
    const int32_t result = OpenRawFile(host, stream, newSlot, path);
    if (result < 0) return -1;
    if (newSlot) entry->PlaceStream(stream);
    // Sent without the callback lock, so only the pointer is read under it.
    WriterCallback* target = GetCallback();
    OnEvent(target, callbackContext.load(), WRITER_EVENT_STREAM_OPENED, result);
    return streamId;
  }
  if (newSlot) entry->PlaceStream(stream);
  return streamId;
}

int32_t CKezFileMgr::OpenRecordingContainer(int32_t host, int32_t streamId,
                                            StreamState* stream, bool newSlot,
                                            const std::string& fullPath) {
  const uint8_t kind = stream->descriptor.format;

  auto open = [&]() {
    MutexLock lock(editorLock.get());
    stream->editor.Release();
    // A WAV writer left in a reused slot belongs to the slot's previous file
    // (audio that came before any of its video frames): it is finished here,
    // so that this file's audio goes to this file's own WAV file.
    if (WaveFileWriter* wave = stream->wavWriter.exchange(nullptr)) {
      wave->Close();
      delete wave;
    }
    bool opened = false;
    if (kind == 0) {
      stream->editor.v2 = KezEA_Create();
      if (CKezEditAVI2* v2 = stream->editor.v2) {
        v2->Initialize();
        v2->SetBufferSize(kEditorBufferBytes);
        v2->SetStreamData(2, 0, nullptr, 0);
        opened = v2->OpenFile(fullPath.c_str(), 0, 0) != 0;
      }
    } else if (kind == 10 || kind == 11) {
      stream->editor.ds = KezEADS_Create();
      if (CKezEditAVIDS* ds = stream->editor.ds) {
        ds->Initialize();
        ds->SetBufferSize(kEditorBufferBytes);
        ds->SetStreamData(2, 0, nullptr, 0);
        opened = ds->OpenFile(fullPath.c_str()) != 0;
      }
    }
    // Any other kind has no editor: its file cannot be opened.
    stream->bytesWritten = 0;
    stream->subStreamSeen = 0;
    for (FrameClock& clock : stream->frameClocks) clock.Reset();
    std::memset(stream->timelineBuffer, 0, sizeof stream->timelineBuffer);
    return opened;
  };

  // Listed before the container exists: a crash between its creation and
  // its entry would leave a file that no entry names, headers and all.  An
  // entry whose file was never made names nothing that needs repair.
  JournalOpen(streamId, fullPath);
  bool opened = open();
  if (!opened) opened = open();

  bool described = false;
  if (opened) {
    CopyText(stream->currentPath, sizeof stream->currentPath, fullPath);
    const int width = Int32At(videoFormat, kFormatWidth);
    const int height = Int32At(videoFormat, kFormatHeight);
    const int codec = Int32At(videoFormat, kFormatCodec);
    KezVideoFormatResult output;
    std::memset(&output, 0, sizeof output);
    output.scale = kFormatScale;
    output.rate = kFormatRate;
    if (CKezEditAVI2* v2 = stream->editor.v2) {
      described =
          v2->SetVideoFormat(width, height, codec, kFormatScale, kFormatRate,
                             kFormatQuality, 0, &output, 0) != 0;
    } else if (CKezEditAVIDS* ds = stream->editor.ds) {
      KezDSVideoFormat format = {width, height, codec, kFormatScale,
                                 kFormatRate};
      described =
          ds->SetVideoFormat(&format, sizeof format, &output, 0, 0) != 0;
      if (described && Int32At(videoFormat, kFormatExtended) == 1) {
        KezDSVideoFormat sub = {Int32At(videoFormatExt, kFormatSubWidth),
                                Int32At(videoFormatExt, kFormatSubHeight),
                                Int32At(videoFormatExt, kFormatSubCodec),
                                kFormatScale, kFormatRate};
        ds->SetSubStreamFormat(&sub);
      }
    }
  }

  if (!opened || !described) {
    NotifyError(WRITER_ERR_INVALID_FILE, fullPath.c_str());
    {
      MutexLock lock(editorLock.get());
      stream->editor.Release();
    }
    ReportOpenFailure(host);
    AddFolderFailure(currentFolder.load(), 1);
    return FailNewSlot(stream, newSlot);
  }
  hosts[host].lastOpenTime = GetPlatform()->LocalTime();
  return 0;
}

int32_t CKezFileMgr::OpenRawFile(int32_t host, StreamState* stream,
                                 bool newSlot, const std::string& path) {
  Platform* platform = GetPlatform();
  std::unique_ptr<File> file;
  Status status = platform->NewFile(path, OpenMode::kOpenAlways, &file);
  if (!status.ok())
    status = platform->NewFile(path, OpenMode::kCreateAlways, &file);
  StreamOpenResult* openResult = stream->descriptor.openResult;
  if (!status.ok() || file == nullptr) {
    if (openResult != nullptr) CopyText(openResult->path, kPathSize, path);
    NotifyError(WRITER_ERR_INVALID_FILE, path.c_str());
    ReportOpenFailure(host);
    AddFolderFailure(currentFolder.load(), 1);
    return FailNewSlot(stream, newSlot);
  }

  // Failures from here on are the platform's file errors, reported with
  // their cause.
  auto fail = [&](const Status& error) {
    const int code = WriterErrorFromFileError(error.cause());
    lastError.store(code);
    if (error.cause() == FileError::kDiskFull) DebugLog("Disk Full \n");
    NotifyError(code, path.c_str());
    AddFolderFailure(currentFolder.load(), 1);
    file.reset();
    return FailNewSlot(stream, newSlot);
  };
  uint64_t length = 0;
  status = file->GetLength(&length);
  if (!status.ok()) return fail(status);
  const uint64_t expected = stream->descriptor.expectedSize;
  if (expected != 0 && expected != length) {
    status = file->SetLength(expected - 1);
    if (status.ok()) status = file->Seek(0, Whence::kBegin);
    if (!status.ok()) return fail(status);
    length = 0;
  }
  status = file->Seek(0, Whence::kEnd);
  if (!status.ok()) return fail(status);

  CopyText(stream->currentPath, sizeof stream->currentPath, path);
  if (openResult != nullptr) {
    openResult->length = static_cast<int32_t>(length);
    CopyText(openResult->path, kPathSize, path);
  }
  stream->file = std::move(file);
  if (length == expected) return 0;
  return length < expected ? 1 : 2;
}

}  // namespace kez
