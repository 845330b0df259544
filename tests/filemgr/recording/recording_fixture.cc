/*
 * Drives a real CKezFileMgr through recording tests, on a platform that can be told to fail. Start
 * builds the manager and registers host 0, and Open, Send, SendAudio and Close then hand it
 * hand-built descriptors and headers for that host. The tests and the manager's own work overlap
 * in time, so results are polled through the Wait methods rather than read straight after a call.
 * The platform hooks and the fake database guard their shared state with a mutex for the same
 * reason.
 */
#include "filemgr/recording/recording_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/time_util.h"

namespace kez::test {
namespace {

// The name is exactly 12 characters, copied without its terminator; the rest of the block stays
// zero from the initializer.
HostRecordBlock RecordingServerHost() {
  HostRecordBlock record{};
  std::memcpy(record.data(), "RecordingSvr", 12);
  return record;
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A file whose sizing and writing fail.
class FailingFile final : public FileWrapper {
 public:
  // Takes ownership of the opened file; only writing and sizing are overridden here.
  explicit FailingFile(std::unique_ptr<File> inner)
      : FileWrapper(std::move(inner)) {}
  Status Write(const void*, size_t) override { return Fail(); }
  Status SetLength(uint64_t) override { return Fail(); }

 private:
  Status Fail() { return Status::Error(FileError::kHardIO, 5, path()); }
};

}  // namespace

void RecordingPlatform::SetOpenHook(
    std::function<bool(const std::string& path)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  openHook_ = std::move(hook);
}

Status RecordingPlatform::NewFile(const std::string& path, OpenMode mode,
                                  std::unique_ptr<File>* file) {
  // The hook is copied under the lock and called after it is released, so a hook may itself call
  // SetOpenHook without deadlock.
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = openHook_;
  }
  if (hook && hook(path)) {
    file->reset();
    return Status::Error(FileError::kAccessDenied, 13, path);
  }
  Status status = FaultPlatform::NewFile(path, mode, file);
  // The real open has already succeeded here, so a ".tl" file opens normally and fails only at its
  // first write or sizing. The flag is read at open time: changing it later does not affect files
  // already open.
  if (status.ok() && failTimeline_.load() && EndsWith(path, ".tl")) {
    *file = std::make_unique<FailingFile>(std::move(*file));
  }
  return status;
}

void FakeDatabase::AddFile(const _NVR_HOST_INFO& host,
                           const _NVR_EVENT_INFO& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path is copied into a string of the entry's own and the borrowed pointer is then cleared,
  // so a stored entry never refers to the caller's buffer.
  File entry{host, file, file.path != nullptr ? file.path : ""};
  entry.record.path = nullptr;
  files_.push_back(entry);
}

std::vector<FakeDatabase::File> FakeDatabase::Files() {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_;
}

// The date is fixed at 29 May 2023. A nonzero addSeconds goes through Unix time so that carries
// work: 23:59:30 plus 60 becomes 00:00:30 on the 30th.
KezSystemTime CameraTime(int hour, int minute, int second, int ms,
                         int64_t addSeconds) {
  KezSystemTime base = {};
  base.year = 2023;
  base.month = 5;
  base.day = 29;
  base.hour = static_cast<uint16_t>(hour);
  base.minute = static_cast<uint16_t>(minute);
  base.second = static_cast<uint16_t>(second);
  if (addSeconds == 0) {
    base.millisecond = static_cast<uint16_t>(ms);
    return base;
  }
  KezSystemTime moved;
  UnixToLocal(LocalToUnix(base) + addSeconds, static_cast<uint16_t>(ms),
              &moved);
  return moved;
}

// drives_ and exe_ are built from temp_, so temp_ must stay declared before them.
RecordingTest::RecordingTest()
    : drives_(temp_.path(), "d;e"),
      exe_("KEZ_EXE_FOLDER", temp_.Sub("exe")),
      use_(&fault_) {}

// The manager holds pointers to database_ and events_, so it is destroyed here, before any member
// goes away.
RecordingTest::~RecordingTest() { mgr_.reset(); }

void RecordingTest::Start(int mode, std::vector<std::string> folders) {
  GetPlatform()->CreateFolder(temp_.Sub("exe"));
  fault_.SetFreeSpace('d', 20000 * kMB);
  fault_.SetFreeSpace('e', 20000 * kMB);
  fault_.ForwardDebugOutput(false);
  format_ = {};
  format_.camera = 3;
  format_.width = 640;
  format_.height = 480;
  format_.codec = 0x34363248;  // "H264"
  mgr_ = std::make_unique<CKezFileMgr>();
  mgr_->SetMode(mode);
  mgr_->SetCallbackContext(1);
  mgr_->SetRecordingDatabase(&database_);
  mgr_->SetEventCallback(&events_);
  mgr_->SetStoragePaths(folders);
  mgr_->SetHostType(1);
  HostRecordBlock record = RecordingServerHost();
  ASSERT_EQ(mgr_->AddHost(record, HostDetailBlock{}, "cam-server"), 0);
}

// A name longer than the field is cut; a shorter one is zero-terminated by the memset.
int RecordingTest::Open(const std::string& fileName, uint8_t format,
                        StreamOpenResult* result, uint64_t expectedSize) {
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::memcpy(descriptor.fileName, fileName.data(),
              std::min(fileName.size(), sizeof descriptor.fileName));
  descriptor.format = format;
  descriptor.channel = 7;
  descriptor.expectedSize = expectedSize;
  descriptor.eventKind = 2;
  descriptor.streamFlags = 5;
  descriptor.subFormat = 9;
  descriptor.eventTime.seconds = eventSeconds_;
  descriptor.openResult = result;
  descriptor.videoFormat = &format_;
  return mgr_->AddHeader(0, descriptor);
}

int RecordingTest::Send(int stream, const Frame& frame) {
  VideoFrameInfo info = {};
  info.width = 640;
  info.height = 480;
  info.keyFlag = frame.key ? 1 : 0;
  info.time = frame.time;
  info.sequence = frame.sequence;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = frame.kind;
  header.substream = frame.substream;
  header.appendFlag = 1;
  header.length = static_cast<uint32_t>(frame.data.size());
  // info lives on this stack frame, so the pointer is good only until Send returns.
  header.frameInfo.pointer = frame.withInfo ? &info : nullptr;
  return mgr_->AddFrame(0, stream, header, frame.data.data());
}

int RecordingTest::SendAudio(int stream, const std::string& block, bool valid) {
  AudioFormatInfo info = {};
  info.valid = valid ? 1 : 0;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = KEZ_FRAME_AUDIO;
  header.length = static_cast<uint32_t>(block.size());
  header.frameInfo.pointer = &info;
  return mgr_->AddFrame(0, stream, header, block.data());
}

// An end-of-stream header carries no data. Tests follow it with WaitRecords before they read the
// file.
int RecordingTest::Close(int stream) {
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.endOfStream = 1;
  return mgr_->AddFrame(0, stream, header, nullptr);
}

StreamState* RecordingTest::StreamAt(int stream) {
  return const_cast<StreamState*>(mgr_->Host(0).Stream(stream));
}

bool RecordingTest::WaitUntil(const std::function<bool()>& condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check catches a condition that came true during the final sleep.
  return condition();
}

// Equal indexes mean nothing is queued, which also holds before the first frame, so call this
// after Send. A missing stream counts as not written and runs into the timeout.
bool RecordingTest::WaitWritten(int stream) {
  return WaitUntil([&] {
    StreamState* state = StreamAt(stream);
    return state != nullptr &&
           state->readIndex.load() == state->writeIndex.load();
  });
}

bool RecordingTest::WaitRecords(int count) {
  return events_.WaitForCode(WRITER_EVENT_FILE_RECORD, count, 10000);
}

void RecordingTest::Disconnect() {
  mgr_->Stop();
  mgr_->RemoveHost(0);
}

std::string RecordingTest::Local(const std::string& path) {
  return GetPlatform()->MapPath(path);
}

}  // namespace kez::test
