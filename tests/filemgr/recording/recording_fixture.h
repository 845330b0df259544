// What the recording-path tests share: a file manager in either mode on a
// temporary drive d (and e), behind the fault-injecting platform, with an
// event recorder, a recording database that only keeps what it is given,
// and helpers that open streams and send frames as a recording server does.
#ifndef TESTS_FILEMGR_RECORDING_RECORDING_FIXTURE_H_
#define TESTS_FILEMGR_RECORDING_RECORDING_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "filemgr/file_mgr.h"
#include "filemgr/recording_database.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"

namespace kez::test {

constexpr uint64_t kMB = 1048576;

// Keeps every file registration.
class FakeDatabase final : public RecordingDatabase {
 public:
  struct File {
    _NVR_HOST_INFO host;
    _NVR_EVENT_INFO record;
    std::string path;  // the text record.path pointed to
  };
  void SetPath(const KezDbPathList&) override {}
  void AddHostInfo(const _NVR_HOST_INFO&, char) override {}
  void AddFile(const _NVR_HOST_INFO& host,
               const _NVR_EVENT_INFO& file) override;
  std::vector<File> Files();

 private:
  std::mutex mutex_;
  std::vector<File> files_;
};

// The fault platform with two more switches the recording tests need.
class RecordingPlatform final : public FaultPlatform {
 public:
  // Called for every NewFile; true makes that open fail (access denied).
  void SetOpenHook(std::function<bool(const std::string& path)> hook);
  // Timeline day files (".tl") fail to be sized and written (hardware
  // error), while they still open.
  void FailTimelineWrites(bool fail) { failTimeline_.store(fail); }

  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;

 private:
  std::mutex mutex_;
  std::function<bool(const std::string&)> openHook_;
  std::atomic<bool> failTimeline_{false};
};

// A camera time: 2023-05-29 hh:mm:ss.ms plus `addSeconds`.
KezSystemTime CameraTime(int hour, int minute, int second, int ms = 0,
                         int64_t addSeconds = 0);

struct Frame {
  int kind = KEZ_FRAME_VIDEO;
  int substream = 0;
  bool key = true;
  int32_t sequence = 1;
  KezSystemTime time = {};
  std::string data = std::string(1000, 'v');
  bool withInfo = true;
};

class RecordingTest : public ::testing::Test {
 protected:
  // Recording-server mode (mode 1) unless a test says otherwise before
  // Start().
  RecordingTest();
  ~RecordingTest() override;

  // Makes the manager: mode, context 1, callback, database, folders
  // "D:\rec\" (and `more`), host type 1 and host "cam-server".
  void Start(int mode = 1, std::vector<std::string> folders = {"D:\\rec\\"});

  // Opens `fileName` (format 0 unless given) with a 640x480 H.264 format
  // record of camera 3; the stream id or -1.
  int Open(const std::string& fileName, uint8_t format = 0,
           StreamOpenResult* result = nullptr, uint64_t expectedSize = 0);
  int Send(int stream, const Frame& frame);
  int SendAudio(int stream, const std::string& block, bool valid = true);
  int Close(int stream);
  // Waits (real time, bounded) until the worker wrote everything the
  // stream's ring holds.
  bool WaitWritten(int stream);
  // Polls `condition` (real time) until it holds; false after 10 s.
  static bool WaitUntil(const std::function<bool()>& condition);
  // Waits for `count` FILE_RECORD events.
  bool WaitRecords(int count);
  // Stops the manager as a disconnect does (final flush, STOPPED) and
  // removes the host.
  void Disconnect();

  StreamState* StreamAt(int stream);
  // The Linux path of a path the library built.
  std::string Local(const std::string& path);
  std::string JournalPath() { return temp_.Sub("exe") + "/KezRSW_Repair.ini"; }

  TempDir temp_;
  ScopedDrives drives_;
  ScopedSetting exe_;
  RecordingPlatform fault_;
  ScopedPlatform use_;
  FakeDatabase database_;
  EventRecorder events_;
  VideoFormatInfo format_ = {};
  int64_t eventSeconds_ = 1685361909;  // Open's event: 2023-05-29 12:05:09 UTC
  std::unique_ptr<CKezFileMgr> mgr_;
};

}  // namespace kez::test

#endif  // TESTS_FILEMGR_RECORDING_RECORDING_FIXTURE_H_
