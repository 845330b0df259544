// A small recording host for the end-to-end tests: recording-server writers
// of a loaded library storing into "D:\rec", frames sent no faster than the
// writer writes them, cameras recording H.264 files with camera times the
// test chooses, and what a test needs to look at the simulated volume
// afterwards.
#ifndef TESTS_END_TO_END_RECORDING_HOST_H_
#define TESTS_END_TO_END_RECORDING_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/event_recorder.h"
#include "testsupport/media_clip.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {

// Seconds since 1970 of a UTC date and time (the library's tests run with
// the machine's zone; the files' date folders follow the event time).
int64_t UtcSeconds(int year, int month, int day, int hour, int minute,
                   int second);

// Connects a recording-server writer for `host` (a VIDEOSERVER host of
// that name), registers `events` for its events, and gives it the storage
// path "D:\rec".  The slot, or -1 when the library refuses the connect.
int ConnectRecordingServer(LoadedLibrary& lib, const std::string& host,
                           EventRecorder* events);

// Frames sent on one writer never more than kWindow ahead of its frame
// writer: the ring holds 100 and drops what does not fit.
class PacedSender {
 public:
  static constexpr int kWindow = 40;

  explicit PacedSender(LoadedLibrary& lib) : lib_(lib) {}
  void set_slot(int slot) { slot_ = slot; }

  // SendData of one frame, after waiting for the writer when kWindow frames
  // are in flight.  SendData's result (0 accepted), or kBehind when the
  // writer did not catch up.
  static constexpr int kBehind = -100;
  int Send(int stream, const FrameHeader& header, const char* data);
  // Until the writer has written every byte accepted (its bytes-written
  // status), at most 20 s.
  bool WaitWritten();

 private:
  LoadedLibrary& lib_;
  int slot_ = -1;
  uint64_t bytesSent_ = 0;
  int inFlight_ = 0;
};

class HostCamera {
 public:
  // `clip` at `fps` frames a second; it is sent in a loop.
  HostCamera(LoadedLibrary& lib, const media::H264Clip& clip, int fps,
             int channel, std::string host = "server1");
  // Disconnects: the writer's worker reports to `events` until then.
  ~HostCamera() { Disconnect(); }
  HostCamera(const HostCamera&) = delete;
  HostCamera& operator=(const HostCamera&) = delete;

  // Connects its writer, sends the host information and the storage path.
  // False (with a message) when the library refuses.
  bool Connect(std::string* error);
  // Opens the file that starts at `eventTime` (seconds since 1970, UTC);
  // frames sent next carry camera times from there at the clip's rate.
  bool Open(int64_t eventTime, std::string* error);
  // Sends clip frame `index` (modulo the clip) as frame `number` of the
  // file, paced by the writer.  PacedSender::Send's result (0 accepted).
  int Send(int number);
  // Sends frames [from, to) and waits until the writer has written them.
  bool SendAndWait(int from, int to, std::string* error);
  // Closes the open file; with `wait`, until its FILE_RECORD event came.
  bool Close(bool wait, std::string* error);
  bool WaitWritten();
  void Disconnect();

  // The open (or last) file's name without extension, its lower-case path
  // as the library reports it, and its path on disk below `driveFolder`.
  std::string Name() const;
  std::string LibraryPath() const;
  std::string DiskPath(const std::string& driveFolder) const;

  EventRecorder events;
  int channel() const { return channel_; }

 private:
  LoadedLibrary& lib_;
  const media::H264Clip& clip_;
  int channel_;
  std::string host_;
  int slot_ = -1;
  int stream_ = -1;
  int64_t eventTime_ = 0;
  int fps_;
  PacedSender sender_;
  StreamOpenResult openResult_ = {};
  VideoFormatInfo format_ = {};
};

// The names in a folder (not "." and "..").
std::vector<std::string> ListFolder(const std::string& folder);
// Every regular file below the folder, with full paths.
std::vector<std::string> ListFilesBelow(const std::string& folder);
// Apparent bytes of every regular file below the folder: what a simulated
// volume counts as used.
uint64_t UsedBytes(const std::string& folder);

}  // namespace kez::test

#endif  // TESTS_END_TO_END_RECORDING_HOST_H_
