// The host side of KezLocalWriter, as a recording server drives it: load
// libKezLocalWriter.so with its environment, connect one recording-server
// writer per camera, configure it, and feed it a camera's H.264 frames and
// IMA ADPCM audio, rolling to a new file every few seconds.  Used by the demo
// host and the benchmark; it calls nothing of the library but its eight
// exports and includes nothing of it but the public header.
//
// Thread safety: Library and EventLog may be shared by all threads once
// loaded.  A CameraWriter and its CameraFeed belong to one thread at a time
// (the library requires that a writer's opens and frames do not race);
// CameraFeed's counters may be read from any thread.
#ifndef TOOLS_RECORDING_HOST_H_
#define TOOLS_RECORDING_HOST_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/media_clip.h"

namespace kez::host {

// ---------------------------------------------------------------------------
// Environment and loading.

struct HostEnvironment {
  std::string outputFolder;  // absolute
  char driveLetter = 'D';
  std::string driveFolder;  // the folder driveLetter maps to
  // "NAME=value" of every variable this process set, for the user to see.
  std::vector<std::string> set;
};

// Makes the library keep everything inside `outputFolder`: sets whichever of
// KEZ_DRIVES (driveLetter to <output>/drive-<letter>), KEZ_EXE_FOLDER (the
// output folder), KEZ_DEBUG_OUTPUT (<output>/kezlocalwriter.log) and
// KEZ_LOCK_DIR (<output>/locks) the user has not set, and creates the
// folders.  Must run before the library is loaded, which reads them.
// False when a folder cannot be created, or when KEZ_DRIVES was set by the
// user and does not map `driveLetter`.
bool PrepareEnvironment(const std::string& outputFolder, char driveLetter,
                        HostEnvironment* env, std::string* error);

// The folder KEZ_DRIVES maps `letter` to (either case), or empty.
std::string DriveFolderFromEnvironment(char letter);

// The library this program was built with, or "libKezLocalWriter.so"
// (searched by the dynamic loader) when none was compiled in.
std::string DefaultLibraryPath();

// libKezLocalWriter.so, loaded with dlopen so that the environment above is
// in place when it initialises.  Unload (or destruction) unloads it, which
// stops every writer still connected and the recycle worker.
class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // False with `*error` set when the file cannot be loaded or lacks one of
  // the eight exports.
  bool Load(const std::string& path, std::string* error);
  // Copies the library at `path` into `folder` (which must exist) and
  // loads the copy, so that the INI file the library keeps beside itself
  // lands in that folder.  False with `*error` set on failure.
  bool LoadCopy(const std::string& path, const std::string& folder,
                std::string* error);
  void Unload();
  bool loaded() const { return handle_ != nullptr; }

  decltype(&::KezWriterConnect) Connect = nullptr;
  decltype(&::KezWriterDisconnect) Disconnect = nullptr;
  decltype(&::KezWriterOpenDataStream) OpenDataStream = nullptr;
  decltype(&::KezWriterSendData) SendData = nullptr;
  decltype(&::KezWriterCloseDataStream) CloseDataStream = nullptr;
  decltype(&::KezWriterRegCallback) RegCallback = nullptr;
  decltype(&::KezWriterGetWriterStatus) GetWriterStatus = nullptr;
  decltype(&::KezWriterReserved) Reserved = nullptr;

 private:
  void* handle_ = nullptr;
};

// ---------------------------------------------------------------------------
// Events.

struct Event {
  int context = 0;
  int code = 0;
  intptr_t data = 0;       // the raw value (a pointer is dead after the call)
  int errorCode = 0;       // WRITER_EVENT_ERROR
  std::string text;        // error path, deleted file, finished file's path
  bool hasRecord = false;  // WRITER_EVENT_FILE_RECORD
  NvrEventInfo record{};   // its record; record.path is cleared
  std::chrono::steady_clock::time_point when;
};

// Name of an event code ("FILE_RECORD", "ERROR", ...).
std::string EventName(int code);
// One line about the event, for logs and summaries.
std::string DescribeEvent(const Event& event);

// The callback object every writer and the recycle manager report to.  It
// copies what each event carries (pointers live only during the call) and
// never calls back into the library.
class EventLog final : public WriterCallback {
 public:
  int KEZ_STDCALL OnEvent(int context, int code, intptr_t data) override;

  // Called for every event on the library's thread, outside the log's lock.
  void SetListener(std::function<void(const Event&)> listener);
  std::vector<Event> Events() const;
  size_t Count(int code) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_
  std::function<void(const Event&)> listener_;
};

// ---------------------------------------------------------------------------
// Writers.

// Local calendar time of a clock reading (milliseconds kept).
KezSystemTime ToSystemTime(std::chrono::system_clock::time_point t);
// "event" + start time + three-digit camera number + ".avi", the name the
// library parses for the date folder and the channel.
std::string EventFileName(const KezSystemTime& start, int camera);

struct CameraSetup {
  int camera = 1;                       // channel number, 1..999
  std::string hostFolder = "demo-nvr";  // host name level of the tree
  std::string hostName = "demo-nvr";
  std::string serverName = "KezDemoServer";
  uint8_t hostType = 8;                   // KEZ_IPCAM
  std::vector<std::string> storagePaths;  // Windows paths, e.g. "D:\\rec\\"
  int width = 0;
  int height = 0;
  uint32_t codec = 0x34363248;  // FourCC "H264"
  // The library is not called at all: connect, open and close do nothing
  // and every frame is copied into a ring of 100 buffers of the writer's
  // own.  A benchmark runs its host this way to measure what the host
  // itself costs.
  bool copyOnly = false;
};

// Told of every frame a CameraWriter hands to the library (or, copyOnly,
// copies), with the steady-clock times just before and just after the call,
// on the thread that sent it.
class SendObserver {
 public:
  virtual ~SendObserver() = default;
  virtual void OnSent(int kind, size_t bytes,
                      std::chrono::steady_clock::time_point before,
                      std::chrono::steady_clock::time_point after,
                      int result) = 0;
};

// Sends the recycle settings (threshold in gigabytes, 0 disables recycling)
// through `slot`; they are process-wide.
void SendRecycleSettings(const Library& library, int slot, double gigabytes,
                         WriterCallback* callback);

// One recording-server writer that records one camera: its video and, in
// the same stream, its audio (which the library writes to a companion WAV).
class CameraWriter {
 public:
  CameraWriter(const Library& library, CameraSetup setup);
  ~CameraWriter();
  CameraWriter(const CameraWriter&) = delete;
  CameraWriter& operator=(const CameraWriter&) = delete;

  // Connects the writer, registers `events`, sends host information and the
  // storage folders.  False when the library has no free slot.
  bool Connect(EventLog* events, std::string* error);
  // Opens the next file, named after `start`.  The library finishes the
  // previous file by itself.  False when the library refused the open (the
  // reason arrives as an event).
  bool OpenFile(std::chrono::system_clock::time_point start);
  // One access unit; `sequence` counts the camera's frames from 1.  Returns
  // the library's result (0 stored or refused, -1 disk below 1 GB).
  int SendVideo(std::string_view unit, bool key, uint32_t sequence,
                const KezSystemTime& cameraTime);
  // One 256-byte IMA ADPCM block.
  int SendAudio(std::string_view block);
  void CloseFile();
  // Null: none (the default).  Not owned; set before the first frame.
  void SetObserver(SendObserver* observer) { observer_ = observer; }
  // Stops the writer (the library closes what is still open) and frees
  // its slot.  Also done by the destructor.
  void Disconnect();

  // Bytes the library has written for this writer (status 0x1001).
  uint64_t BytesWritten() const;
  // Flow control for a host that feeds faster than real time: true while
  // fewer than `window` frames are sent but not yet written.  The library's
  // ring holds 100 frames and drops what does not fit, so a window of 50
  // never loses a frame.  A writer that makes no progress for `stall`
  // counts its frames in flight as written (they may have been refused).
  bool HasRoom(size_t window, std::chrono::milliseconds stall =
                                  std::chrono::milliseconds(500));

  // Bytes of every frame sent but those refused with -1.  Once
  // BytesWritten() reaches it, everything is on disk; frames the library
  // dropped (its result does not tell) keep it from ever getting there.
  uint64_t bytesSent() const { return sentBytes_; }
  int slot() const { return slot_; }
  int camera() const { return setup_.camera; }
  const std::string& fileName() const { return fileName_; }
  bool fileOpen() const { return stream_ >= 0; }
  uint64_t stalls() const { return stalls_; }

 private:
  int Send(int kind, std::string_view data, const void* info);

  const Library& library_;
  CameraSetup setup_;
  int slot_ = -1;
  int stream_ = -1;
  std::string fileName_;
  VideoFormatInfo format_{};
  StreamOpenResult openResult_{};
  SendObserver* observer_ = nullptr;
  // copyOnly: where the frames go instead.
  std::vector<std::string> copyRing_;
  size_t copyNext_ = 0;
  // Flow control: running total of bytes sent after each frame still in
  // flight, and what BytesWritten() lacks of it after stalls.
  uint64_t sentBytes_ = 0;
  std::deque<uint64_t> inFlight_;
  uint64_t writtenAdjust_ = 0;
  uint64_t stalls_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;
};

// ---------------------------------------------------------------------------
// Feeding a camera.

struct FeedOptions {
  uint64_t videoFrames = 0;  // frames to send in all
  double fps = 25;
  double rollSeconds = 10;  // a new file at the first key frame after this
  bool audio = false;
  // Camera clock at the first frame; frame i is stamped start + i / fps.
  std::chrono::system_clock::time_point start;
};

// Sends a clip (looped as needed) to one camera writer, frame by frame, with
// its audio interleaved by time.  The caller decides when each item goes
// out: at NextDue() for real time, or whenever the writer HasRoom().
class CameraFeed {
 public:
  CameraFeed(CameraWriter* writer, const media::H264Clip* clip,
             const media::WavData* audio, FeedOptions options);

  bool Done() const { return sentVideo_ >= options_.videoFrames; }
  // Seconds from the first frame at which the next item is due.
  double NextDue() const;
  // Sends the next item, opening the first file or rolling to the next one
  // before a key frame.  False when an open failed (nothing was sent).
  bool Step();

  CameraWriter* writer() const { return writer_; }
  uint64_t videoFramesSent() const { return videoFrames_; }
  uint64_t videoBytesSent() const { return videoBytes_; }
  uint64_t audioBlocksSent() const { return audioBlocks_; }
  uint64_t filesOpened() const { return files_; }
  uint64_t openFailures() const { return openFailures_; }
  // Frames the library answered with -1 (free space below 1 GB).
  uint64_t lowDiskRefusals() const { return lowDisk_; }

 private:
  double AudioDue() const;
  // Local time of `t`: the calendar conversion is made once a second only,
  // since it serialises every thread of the process on the C library's
  // time-zone lock.
  KezSystemTime CameraTime(std::chrono::system_clock::time_point t);

  CameraWriter* writer_;
  const media::H264Clip* clip_;
  const media::WavData* audio_;
  FeedOptions options_;
  // Index of the next video frame; Done() is asked from other threads.
  std::atomic<uint64_t> sentVideo_{0};
  uint64_t sentAudio_ = 0;  // index of the next audio block
  uint64_t fileStart_ = 0;  // video frame that opened the current file
  double audioBlockSeconds_ = 0;
  int64_t cachedSecond_ = INT64_MIN;
  KezSystemTime cachedTime_{};
  std::atomic<uint64_t> videoFrames_{0}, videoBytes_{0}, audioBlocks_{0},
      files_{0}, openFailures_{0}, lowDisk_{0};
};

}  // namespace kez::host

#endif  // TOOLS_RECORDING_HOST_H_
