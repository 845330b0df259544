// Writing and closing files: the overlay texts, the "TIME" chunk and its
// 599/600-second rule, the timeline marks, FILE_RECORD and the database
// record, the closes at disconnect and at the next open (each file closed
// once, no frame twice), failures, and a worker that stays idle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "components/avi/avi_reader.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/recording/recording_fixture.h"
#include "filemgr/recording_format.h"
#include "platform/time_util.h"
#include "support/ini_file.h"
#include "testlib/scoped_drives.h"

namespace kez::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kName[] = "event20230529140509003.avi";
constexpr char kPath[] =
    "d:\\rec\\recordingsvr\\videoserver\\cam-server\\events\\cam03\\20230529\\"
    "event20230529140509003.avi";
constexpr char kTimeline[] = "/exe/timeline/cam-server/cam3/20230529.tl";

// Frame i of a camera at 25 frames per second from 14:05:09.040.
Frame At(int i, size_t size = 800) {
  Frame frame;
  frame.key = i % 25 == 0;
  frame.sequence = i + 1;
  frame.time = CameraTime(14, 5, 9, (40 + i * 40) % 1000, (40 + i * 40) / 1000);
  frame.data = std::string(size, static_cast<char>('A' + i % 26));
  return frame;
}

class FileCloseTest : public RecordingTest {
 protected:
  void SetUp() override { Start(); }

  avi::AviFileInfo Read(const std::string& path = kPath) {
    avi::AviFileInfo info;
    EXPECT_TRUE(avi::ReadAviFile(path, &info).ok());
    return info;
  }
  std::vector<int32_t> TimelineMarks() {
    const std::string file = ReadWholeFile(temp_.path() + kTimeline);
    std::vector<int32_t> marks(file.size() / 4);
    if (!marks.empty())
      std::memcpy(marks.data(), file.data(), marks.size() * 4);
    return marks;
  }
  int JournalStatus(int stream = 0) {
    IniFile journal(JournalPath());
    return journal.GetInt(
        "camera3", ("file" + std::to_string(stream) + "_open_status").c_str(),
        -1);
  }
  // Opens the file and records until the disk fails under it: the stream
  // stops accepting with error 11.
  void OpenAndFailTheDisk() {
    ASSERT_EQ(Open(kName), 0);
    // The start of the file reaches the disk (the editor's buffer is 256
    // KiB), then the disk fails.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(0, At(i, 100000)), 0);
    ASSERT_TRUE(WaitWritten(0));
    fault_.FailWrites(FileError::kHardIO);
    for (int i = 3; i < 9; ++i) Send(0, At(i, 100000));
    ASSERT_TRUE(events_.WaitForError(WRITER_ERR_UNEXPECTED, 1, 10000));
  }
  // 14:05:09 is second 50709 of the day.
  static constexpr int kFirstSecond = 14 * 3600 + 5 * 60 + 9;
};

// The later frames' text is written without printf; it must read as
// kFrameText does for every value a camera's time can hold.
TEST(FrameTextTest, ReadsAsTheFormatDoes) {
  const uint16_t values[] = {0, 1, 9, 10, 59, 99, 100, 999, 1000, 9999, 65535};
  for (uint16_t hour : values) {
    for (uint16_t millisecond : values) {
      char expected[64];
      std::snprintf(expected, sizeof expected, kFrameText, hour, 65535 - hour,
                    millisecond % 60, millisecond);
      char text[kFrameTextBytes];
      const size_t length = FormatFrameText(
          hour, static_cast<uint16_t>(65535 - hour),
          static_cast<uint16_t>(millisecond % 60), millisecond, text);
      EXPECT_STREQ(text, expected);
      EXPECT_EQ(length, std::strlen(expected));
    }
  }
}

TEST_F(FileCloseTest, CloseRequestFinishesTheFileWithATimeChunk) {
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Send(0, At(i)), 0);  // 2 s
  Close(0);
  ASSERT_TRUE(WaitRecords(1));

  const avi::AviFileInfo info = Read();
  EXPECT_EQ(info.frames.size(), 50u);
  ASSERT_EQ(info.trailerChunks.size(), 1u);
  EXPECT_EQ(info.trailerChunks[0].first.id, avi::FourCC('T', 'I', 'M', 'E'));
  EXPECT_TRUE(info.endsWithLastChunk);
  ASSERT_EQ(info.trailerChunks[0].second.size(), sizeof(TimeRecord));
  TimeRecord time;
  std::memcpy(&time, info.trailerChunks[0].second.data(), sizeof time);
  // 14:05:09.040 to 14:05:11.000: 2 whole seconds apart, 3 seconds.
  EXPECT_EQ(+time.seconds, 3);
  EXPECT_EQ(+time.markBytes, time.seconds * 4);
  EXPECT_STREQ(time.startText, "20230529140509040");
  EXPECT_STREQ(time.endText, "20230529140511000");

  // Texts without leading zeros.
  std::vector<avi::AviTextInfo> texts;
  ASSERT_TRUE(avi::ReadAviTexts(kPath, &texts).ok());
  ASSERT_EQ(texts.size(), 50u);
  EXPECT_EQ(texts[0].text, "Event#1-14:5:9(2023/5/29)");
  EXPECT_EQ(texts[1].text, "#1-14:5:9.80");
  EXPECT_EQ(texts[24].text, "#1-14:5:10.0");

  // Marks 1 + 4 (host type 1) for every recorded second, the last one
  // included (a regression: the last second of every file went unmarked).
  const std::vector<int32_t> marks = TimelineMarks();
  ASSERT_EQ(marks.size() * 4, static_cast<size_t>(kTimelineFileBytes));
  EXPECT_EQ(marks[kFirstSecond - 1], 0);
  EXPECT_EQ(marks[kFirstSecond], 5);
  EXPECT_EQ(marks[kFirstSecond + 1], 5);
  EXPECT_EQ(marks[kFirstSecond + 2], 5);
  EXPECT_EQ(marks[kFirstSecond + 3], 0);

  EXPECT_EQ(JournalStatus(), 0);

  const RecordedEvent record =
      events_.EventsWithCode(WRITER_EVENT_FILE_RECORD)[0];
  const _NVR_EVENT_INFO& r = record.eventInfo;
  EXPECT_EQ(record.context, 1);
  EXPECT_EQ(record.text, kPath);
  EXPECT_EQ(+r.channel, 3);
  EXPECT_EQ(+r.startTime.year, 2023);
  EXPECT_EQ(+r.startTime.hour, 14);
  EXPECT_EQ(+r.startTime.second, 9);
  EXPECT_EQ(+r.endTime.second, 11);
  EXPECT_EQ(+r.eventKind, 2);
  EXPECT_EQ(+r.one, 1);
  EXPECT_EQ(+r.streamFlags, 5);
  EXPECT_EQ(+r.format, 0);
  EXPECT_EQ(+r.fileLength, info.fileSize);
  EXPECT_EQ(+r.frameCount, 50);
  EXPECT_EQ(+r.zqdst, 0);
  EXPECT_EQ(+r.subFormat, 9);
  EXPECT_EQ(+r.drive, 'D');
  EXPECT_EQ(+r.frameInfoWidth, 640);
  EXPECT_EQ(+r.frameInfoHeight, 480);
  EXPECT_STREQ(r.fileName, "event20230529140509003.avi");

  // Registered right after the event.
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  const auto files = database_.Files();
  EXPECT_EQ(files[0].path, kPath);
  EXPECT_EQ(+files[0].record.fileLength, info.fileSize);
  EXPECT_STREQ(files[0].host.hostName, "cam-server");
  EXPECT_STREQ(files[0].host.serverName, "RecordingSvr");
  EXPECT_EQ(files[0].host.hostType, 1);
}

TEST_F(FileCloseTest, TimeChunkOnlyForFilesShorterThanTenMinutes) {
  const struct {
    int lastSecond;
    bool timeChunk;
    bool lastMarked;
  } cases[] = {{599, true, true}, {600, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastSecond);
    events_.Clear();
    const int stream = Open(kName);
    ASSERT_GE(stream, 0);
    Frame first = At(0);
    first.time = CameraTime(14, 5, 9);
    Frame last = At(1);
    last.time = CameraTime(14, 5, 9, 0, c.lastSecond);
    ASSERT_EQ(Send(stream, first), 0);
    ASSERT_EQ(Send(stream, last), 0);
    ASSERT_TRUE(WaitWritten(stream));
    const int32_t mark = StreamAt(stream)->timelineBuffer[599];
    EXPECT_EQ(mark != 0, c.lastMarked && c.lastSecond == 599);
    Close(stream);
    ASSERT_TRUE(WaitRecords(1));
    const avi::AviFileInfo info = Read();
    EXPECT_EQ(info.frames.size(), 2u);
    EXPECT_EQ(info.trailerChunks.size(), c.timeChunk ? 1u : 0u);
    if (c.timeChunk) {
      TimeRecord time;
      std::memcpy(&time, info.trailerChunks[0].second.data(), sizeof time);
      EXPECT_EQ(+time.seconds, 600);
      EXPECT_EQ(+time.markBytes, 2400);
    }
  }
}

// Camera times are local readings: a file recorded on the night the clocks
// change spans its real seconds, not those its readings seem to.  The zone
// is set before the manager's worker starts and restored after it ended.
class ClockChangeTest : public RecordingTest {
 protected:
  void SetUp() override {
    zone_ = std::make_unique<ScopedSetting>("TZ", "Europe/Berlin");
    tzset();
    Start();
  }
  void TearDown() override {
    mgr_.reset();
    zone_.reset();
    tzset();
  }
  std::unique_ptr<ScopedSetting> zone_;
};

TEST_F(ClockChangeTest, FileAcrossAClockChangeKeepsItsTimeChunkAndMarks) {
  const struct {
    const char* what;
    int64_t startUnix;  // 01:55:37 CET / 02:55:37 CEST
    const char* name;
    const char* timeline;
    const char* startText;
    const char* endText;
    int firstSecond;    // of the local day
    int afterChange;    // first second of the day after the change
    bool atDisconnect;  // closed by the final flush: no TIME chunk
  } cases[] = {
      {"clocks go forward", 1679792137, "event20230326015537003.avi",
       "/exe/timeline/cam-server/cam3/20230326.tl", "20230326015537000",
       "20230326030036000", 1 * 3600 + 55 * 60 + 37, 3 * 3600, false},
      {"clocks go back", 1698540937, "event20231029025537003.avi",
       "/exe/timeline/cam-server/cam3/20231029.tl", "20231029025537000",
       "20231029020036000", 2 * 3600 + 55 * 60 + 37, 2 * 3600, false},
      // The flush marks files of at most 300 s; this one lasts 299.
      {"clocks go back, closed at disconnect", 1698540937,
       "event20231029025537003.avi",
       "/exe/timeline/cam-server/cam3/20231029.tl", nullptr, nullptr,
       2 * 3600 + 55 * 60 + 37, 2 * 3600, true},
  };
  constexpr int kFrames = 300;  // one a second: five minutes
  constexpr int kBefore = 263;  // up to 02:59:59 / 01:59:59
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_.Clear();
    fault_.ClearDebugLines();
    eventSeconds_ = c.startUnix;
    const int stream = Open(c.name);
    ASSERT_GE(stream, 0);
    for (int i = 0; i < kFrames; ++i) {
      Frame frame = At(i);
      frame.key = true;
      ASSERT_TRUE(UnixToLocal(c.startUnix + i, 0, &frame.time));
      ASSERT_EQ(Send(stream, frame), 0) << i;
      if (i % 50 == 49) {
        ASSERT_TRUE(WaitWritten(stream));
      }
    }
    if (c.atDisconnect) {
      ASSERT_TRUE(WaitWritten(stream));
      Disconnect();
    } else {
      Close(stream);
    }
    ASSERT_TRUE(WaitRecords(1));

    const std::string path =
        "d:\\rec\\recordingsvr\\videoserver\\cam-server\\events\\cam03\\" +
        std::string(c.name + 5, 8) + "\\" + c.name;
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok()) << path;
    EXPECT_EQ(info.frames.size(), static_cast<size_t>(kFrames));
    if (c.atDisconnect) {
      EXPECT_TRUE(info.trailerChunks.empty());
    } else {
      ASSERT_EQ(info.trailerChunks.size(), 1u);
      TimeRecord time;
      ASSERT_EQ(info.trailerChunks[0].second.size(), sizeof time);
      std::memcpy(&time, info.trailerChunks[0].second.data(), sizeof time);
      EXPECT_EQ(+time.seconds, kFrames);
      EXPECT_EQ(+time.markBytes, kFrames * 4);
      EXPECT_STREQ(time.startText, c.startText);
      EXPECT_STREQ(time.endText, c.endText);
    }
    // The frames a second apart measure one a second, the change included.
    EXPECT_FALSE(fault_.Logged("Frame rate is not measured"));
    EXPECT_FALSE(fault_.Logged("TimeDifference is invalid"));

    const std::string file = ReadWholeFile(temp_.path() + c.timeline);
    ASSERT_EQ(file.size(), static_cast<size_t>(kTimelineFileBytes));
    std::vector<int32_t> marks(file.size() / 4);
    std::memcpy(marks.data(), file.data(), file.size());
    int marked = 0;
    for (int32_t mark : marks) marked += mark != 0;
    EXPECT_EQ(marked, kFrames);
    for (int s = 0; s < kBefore; ++s) {
      EXPECT_EQ(marks[c.firstSecond + s], 5) << s;
    }
    for (int s = 0; s < kFrames - kBefore; ++s) {
      EXPECT_EQ(marks[c.afterChange + s], 5) << s;
    }
    std::remove((temp_.path() + c.timeline).c_str());
    std::remove(Local(path).c_str());
  }
}

TEST_F(FileCloseTest, DisconnectClosesOnceWithoutRepeatingTheLastFrame) {
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Send(0, At(i)), 0);
  ASSERT_TRUE(WaitWritten(0));
  Disconnect();

  const avi::AviFileInfo info = Read();
  EXPECT_EQ(info.frames.size(), 30u);
  EXPECT_TRUE(info.trailerChunks.empty());  // no end-of-stream, no TIME
  std::vector<int> codes;
  for (const RecordedEvent& e : events_.Events()) codes.push_back(e.code);
  EXPECT_THAT(codes,
              ElementsAre(WRITER_EVENT_FILE_RECORD, WRITER_EVENT_STOPPED));
  const RecordedEvent record =
      events_.EventsWithCode(WRITER_EVENT_FILE_RECORD)[0];
  // The real length, not the descriptor's expected size (0).
  EXPECT_EQ(+record.eventInfo.fileLength, info.fileSize);
  EXPECT_EQ(+record.eventInfo.frameCount, 30);
  ASSERT_EQ(database_.Files().size(), 1u);
  EXPECT_EQ(+database_.Files()[0].record.fileLength, info.fileSize);
  EXPECT_EQ(JournalStatus(), 0);
  EXPECT_EQ(TimelineMarks()[kFirstSecond], 5);
  EXPECT_TRUE(fault_.Logged(
      "(KezLocalWriter) KeziSCSIAddFile -2  : event endtime = 14:510,"));
}

TEST_F(FileCloseTest, NextOpenClosesTheCaughtUpFileOnce) {
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Send(0, At(i)), 0);
  ASSERT_TRUE(WaitWritten(0));
  // The newest frame, already written, is marked as the end of the file.
  const int next = Open("event20230529140600003.avi");
  ASSERT_GE(next, 0);
  ASSERT_TRUE(WaitRecords(1));
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  ASSERT_EQ(Send(next, At(0)), 0);
  Close(next);
  ASSERT_TRUE(WaitRecords(2));
  Disconnect();

  const avi::AviFileInfo first = Read();
  EXPECT_EQ(first.frames.size(), 30u);
  EXPECT_EQ(first.trailerChunks.size(), 1u);  // closed by the frame writer
  int recordsOfFirst = 0;
  for (const auto& e : events_.EventsWithCode(WRITER_EVENT_FILE_RECORD))
    recordsOfFirst += e.text == kPath;
  EXPECT_EQ(recordsOfFirst, 1);
  int registrationsOfFirst = 0;
  for (const auto& f : database_.Files())
    registrationsOfFirst += f.path == kPath;
  EXPECT_EQ(registrationsOfFirst, 1);
}

TEST_F(FileCloseTest, HostMayOpenTheNextFileFromTheFileRecordEvent) {
  ASSERT_EQ(Open(kName), 0);
  ASSERT_EQ(Send(0, At(0)), 0);
  int next = -2;
  events_.SetHook([&](const RecordedEvent& e) {
    // On the worker, inside the close: the finished slot is free again.
    if (e.code == WRITER_EVENT_FILE_RECORD && next == -2) {
      next = Open("event20230529140600003.avi");
    }
  });
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  events_.SetHook(nullptr);
  EXPECT_EQ(next, 0);
  // The registration is the finished file's, not the new one's.
  EXPECT_EQ(database_.Files()[0].path, kPath);
  EXPECT_STREQ(database_.Files()[0].record.fileName,
               "event20230529140509003.avi");
}

TEST_F(FileCloseTest, EmptyFileIsRegisteredButNotReported) {
  ASSERT_EQ(Open(kName), 0);
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  Disconnect();
  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_RECORD), 0);
  EXPECT_EQ(events_.Count(WRITER_EVENT_ERROR), 0);
  EXPECT_EQ(+database_.Files()[0].record.fileLength, 0u);
  // No frame: no marks, and no timeline file for the day of a zero time.
  EXPECT_FALSE(
      GetPlatform()->FileExists(temp_.Sub("exe/timeline/cam-server/cam3")));
}

TEST_F(FileCloseTest, FailedWriteStopsTheStreamAndItsCloseReportsTheFile) {
  ASSERT_NO_FATAL_FAILURE(OpenAndFailTheDisk());
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].text, kPath);
  EXPECT_EQ(StreamAt(0)->accepting.load(), 0);
  EXPECT_EQ(Send(0, At(25)), 0);  // refused
  fault_.FailWrites(FileError::kNone);
  ASSERT_TRUE(WaitWritten(0));
  EXPECT_EQ(mgr_->GetFolderFailure(0), 50);
  // The next open skips the marked folder once (error 11, 51; it is the
  // only one, so it is still taken) and finishes the failed file: its
  // "TIME" chunk fails too (50 again), and the close reports it (2, 51).
  ASSERT_GE(Open("event20230529140600003.avi"), 0);
  ASSERT_TRUE(events_.WaitForError(WRITER_ERR_INVALID_FILE, 1, 10000));
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR).back().text, kPath);
  EXPECT_EQ(events_.CountError(WRITER_ERR_UNEXPECTED), 2);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  EXPECT_EQ(mgr_->GetFolderFailure(0), 51);
}

TEST_F(FileCloseTest, HostMayOpenTheNextFileFromTheErrorOfAFailedFile) {
  ASSERT_NO_FATAL_FAILURE(OpenAndFailTheDisk());
  fault_.FailWrites(FileError::kNone);
  ASSERT_TRUE(WaitWritten(0));
  int third = -2;
  constexpr char kThird[] = "event20230529140700003.avi";
  events_.SetHook([&](const RecordedEvent& e) {
    // On the worker, inside the close of the failed file: the host starts
    // a file of its own, which may take the failed file's slot.
    if (e.code == WRITER_EVENT_ERROR &&
        e.errorCode() == WRITER_ERR_INVALID_FILE && third == -2) {
      third = Open(kThird);
    }
  });
  ASSERT_GE(Open("event20230529140600003.avi"), 0);  // finishes the first
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  events_.SetHook(nullptr);
  ASSERT_GE(third, 0);
  // The failed file is the one reported and registered.
  EXPECT_EQ(database_.Files()[0].path, kPath);
  const auto records = events_.EventsWithCode(WRITER_EVENT_FILE_RECORD);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, kPath);
  // The host's new file records.
  EXPECT_EQ(StreamAt(third)->accepting.load(), 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Send(third, At(i)), 0);
  Close(third);
  ASSERT_TRUE(WaitRecords(2));
  const std::string thirdPath =
      std::string(kPath).substr(0, std::string(kPath).rfind('\\') + 1) + kThird;
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_FILE_RECORD)[1].text,
            thirdPath);
  EXPECT_EQ(Read(thirdPath).frames.size(), 5u);
}

// Intake holds a stream's lock while it stores a frame, which can take long
// (a slow free-space query, a slow callback).  A close that meets it there
// must still finish the file once.
TEST_F(FileCloseTest, CloseThatWaitsForTheStreamLockFinishesTheFileOnce) {
  // Bounded waits end after a short real slice, and so do the worker's.
  fault_.UseVirtualClock();
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(0, At(i)), 0);
  ASSERT_TRUE(WaitWritten(0));
  std::thread holder;
  std::atomic<bool> taken{false};
  fault_.SetOpenHook([&](const std::string& path) {
    // On the worker, inside the close (the timeline file comes right before
    // the ring reset): another thread takes the stream's lock for a while.
    if (path.find(".tl") != std::string::npos && !holder.joinable()) {
      holder = std::thread([&] {
        MutexLock lock(&StreamAt(0)->lock);
        taken.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      });
      while (!taken.load()) std::this_thread::yield();
    }
    return false;
  });
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  if (holder.joinable()) holder.join();
  fault_.SetOpenHook(nullptr);
  ASSERT_TRUE(taken.load());
  // Give the worker cycles in which a half-reset stream would be closed
  // again.
  const uint64_t cycles = mgr_->WorkerCycles();
  ASSERT_TRUE(WaitUntil([&] { return mgr_->WorkerCycles() >= cycles + 3; }));
  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_RECORD), 1);
  EXPECT_EQ(events_.Count(WRITER_EVENT_ERROR), 0);
  EXPECT_EQ(database_.Files().size(), 1u);
  EXPECT_EQ(StreamAt(0)->writeIndex.load(), -1);
  EXPECT_EQ(mgr_->GetFolderFailure(0), 0);
}

TEST_F(FileCloseTest, TimelineWriteErrorIsLoggedAndTheCloseGoesOn) {
  fault_.FailTimelineWrites(true);
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Send(0, At(i)), 0);
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  EXPECT_EQ(JournalStatus(), 0);
  EXPECT_TRUE(fault_.Logged("(KezLocalWriter) timeline file error : "));
  // The manager goes on: the next file records.
  const int next = Open("event20230529140600003.avi");
  ASSERT_GE(next, 0);
  ASSERT_EQ(Send(next, At(0)), 0);
  Close(next);
  EXPECT_TRUE(WaitRecords(2));
}

TEST_F(FileCloseTest, DsEditorWritesSubStreamFramesAndRefusesPreRecordOnes) {
  VideoFormatInfoExt ext = {};
  ext.main = format_;
  ext.main.extended = 1;
  ext.subWidth = 320;
  ext.subHeight = 240;
  ext.subCodec = 0x34363248;
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.fileName, kName);
  descriptor.format = 10;
  descriptor.videoFormat = &ext;
  ASSERT_EQ(mgr_->AddHeader(0, descriptor), 0);
  Frame sub = At(0, 300);
  sub.substream = 1;
  ASSERT_EQ(Send(0, At(0)), 0);
  ASSERT_EQ(Send(0, sub), 0);
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  const avi::AviFileInfo info = Read();
  ASSERT_EQ(info.streams.size(), 2u);
  ASSERT_EQ(info.frames.size(), 2u);
  EXPECT_EQ(info.frames[1].stream, 1);
  EXPECT_EQ(events_.Count(WRITER_EVENT_ERROR), 0);

  // A pre-record item cannot go through the DS editor: a failed write.
  descriptor.videoFormat = &format_;
  const int next = mgr_->AddHeader(0, descriptor);
  ASSERT_GE(next, 0);
  Frame pre = At(0);
  pre.kind = KEZ_FRAME_PRERECORD;
  ASSERT_EQ(Send(next, pre), 1);
  ASSERT_EQ(Send(next, At(0)), 0);
  EXPECT_TRUE(events_.WaitForError(WRITER_ERR_UNEXPECTED, 1, 10000));
}

// Frames sent at a camera's pace are in the file within the worker's cycle,
// while the file is open: they do not wait in the editor's buffer until it
// fills or the file is closed.
TEST_F(FileCloseTest, FramesAreInTheFileWhileItIsOpen) {
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(0, At(i)), 0);
  auto framesInFile = [] {
    avi::AviFileInfo info;
    return avi::ReadAviFile(kPath, &info).ok() ? info.frames.size() : 0u;
  };
  ASSERT_TRUE(WaitUntil([&] { return framesInFile() == 4; }));
  ASSERT_EQ(Send(0, At(4)), 0);
  ASSERT_TRUE(WaitUntil([&] { return framesInFile() == 5; }));
  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_RECORD), 0);
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  EXPECT_EQ(Read().frames.size(), 5u);
}

// A refused frame sets the wake event and nothing is written: the worker
// must still only wake every 200 ms or so.
TEST_F(FileCloseTest, WorkerDoesNotSpinAfterARefusedFrame) {
  ASSERT_EQ(Open(kName), 0);
  EXPECT_EQ(SendAudio(0, std::string(256, 'x')), 0);  // waits for a key frame
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint64_t cyclesBefore = mgr_->WorkerCycles();
  timespec cpuBefore, cpuAfter;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuBefore);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuAfter);
  const uint64_t cycles = mgr_->WorkerCycles() - cyclesBefore;
  const double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 +
                       (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
  // About 3 cycles in 600 ms; a spinning worker makes many thousands and
  // burns the whole interval.
  EXPECT_LE(cycles, 20u);
  EXPECT_LT(cpuMs, 150.0);
}

}  // namespace
}  // namespace kez::test
