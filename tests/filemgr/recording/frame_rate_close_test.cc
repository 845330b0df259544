// The frame rate a finished file states, on every path that finishes one:
// the close request, the disconnect, the next open of the slot, and the
// close of a file whose disk failed.  Pre-record frames count with the live
// ones; a file of one frame keeps the open's rate without a word; camera
// times that cannot be trusted keep it with one log line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "components/avi/avi_reader.h"
#include "filemgr/recording/recording_fixture.h"

namespace kez::test {
namespace {

constexpr char kName[] = "event20230529140509003.avi";
constexpr char kPath[] =
    "d:\\rec\\recordingsvr\\videoserver\\cam-server\\events\\cam03\\20230529\\"
    "event20230529140509003.avi";
constexpr char kNextName[] = "event20230529140600003.avi";
constexpr char kNotMeasured[] = "(CFileMgr) Frame rate is not measured (";

// Frame i of a camera at 12.5 frames a second from 14:05:09.000.
Frame At(int i, size_t size = 800) {
  Frame frame;
  frame.key = i % 12 == 0;
  frame.sequence = i + 1;
  frame.time = CameraTime(14, 5, 9, i * 80 % 1000, i * 80 / 1000);
  frame.data = std::string(size, static_cast<char>('A' + i % 26));
  return frame;
}

class FrameRateCloseTestBase : public RecordingTest {
 protected:
  void SetUp() override { Start(); }

  avi::AviFileInfo Read() {
    avi::AviFileInfo info;
    EXPECT_TRUE(avi::ReadAviFile(kPath, &info).ok());
    return info;
  }
  // Stream `stream`'s scale and rate; the main header's time per frame
  // follows stream 0.
  void ExpectRate(const avi::AviFileInfo& info, int stream, uint32_t scale,
                  uint32_t rate) {
    ASSERT_LT(static_cast<size_t>(stream), info.streams.size());
    EXPECT_EQ(info.streams[stream].header.scale, scale) << stream;
    EXPECT_EQ(info.streams[stream].header.rate, rate) << stream;
    if (stream == 0) {
      EXPECT_EQ(info.main.microSecPerFrame,
                static_cast<uint32_t>(1000000.0 * scale / rate + 0.5));
    }
  }
  int CountLogged(const std::string& text) {
    int count = 0;
    for (const std::string& line : fault_.DebugLines()) {
      count += line.find(text) != std::string::npos;
    }
    return count;
  }
};

enum class Finish { kCloseRequest, kDisconnect, kNextOpen, kFailedDisk };

class FrameRateCloseTest : public FrameRateCloseTestBase,
                           public ::testing::WithParamInterface<Finish> {
 protected:
  void RecordAndFinish(Finish finish) {
    ASSERT_EQ(Open(kName), 0);
    if (finish == Finish::kFailedDisk) {
      // The start of the file reaches the disk (the editor's buffer is 256
      // KiB), then the disk fails and the stream stops accepting.
      for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(0, At(i, 100000)), 0);
      ASSERT_TRUE(WaitWritten(0));
      fault_.FailWrites(FileError::kHardIO);
      for (int i = 3; i < 9; ++i) Send(0, At(i, 100000));
      ASSERT_TRUE(events_.WaitForError(WRITER_ERR_UNEXPECTED, 1, 10000));
      fault_.FailWrites(FileError::kNone);
      ASSERT_TRUE(WaitWritten(0));
      // The next open finishes the failed file and reports it.
      ASSERT_GE(Open(kNextName), 0);
      ASSERT_TRUE(events_.WaitForError(WRITER_ERR_INVALID_FILE, 1, 10000));
      return;
    }
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Send(0, At(i)), 0);
    switch (finish) {
      case Finish::kCloseRequest:
        Close(0);
        ASSERT_TRUE(WaitRecords(1));
        break;
      case Finish::kDisconnect:
        ASSERT_TRUE(WaitWritten(0));
        Disconnect();
        break;
      case Finish::kNextOpen:
        ASSERT_TRUE(WaitWritten(0));
        ASSERT_GE(Open(kNextName), 0);
        ASSERT_TRUE(WaitRecords(1));
        break;
      case Finish::kFailedDisk:
        break;
    }
  }
};

TEST_P(FrameRateCloseTest, FinishedFileStatesTheCameraRate) {
  ASSERT_NO_FATAL_FAILURE(RecordAndFinish(GetParam()));
  const avi::AviFileInfo info = Read();
  ASSERT_EQ(info.streams.size(), 1u);
  ExpectRate(info, 0, 2, 25);
  EXPECT_EQ(info.streams[0].header.length, info.frames.size());
  EXPECT_GE(info.frames.size(), 2u);
  EXPECT_EQ(CountLogged(kNotMeasured), 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, FrameRateCloseTest,
                         ::testing::Values(Finish::kCloseRequest,
                                           Finish::kDisconnect,
                                           Finish::kNextOpen,
                                           Finish::kFailedDisk),
                         [](const ::testing::TestParamInfo<Finish>& info) {
                           switch (info.param) {
                             case Finish::kCloseRequest:
                               return "CloseRequest";
                             case Finish::kDisconnect:
                               return "Disconnect";
                             case Finish::kNextOpen:
                               return "NextOpen";
                             case Finish::kFailedDisk:
                               return "FailedDisk";
                           }
                           return "";
                         });

// ---------------------------------------------------------------------------

using FrameRateTest = FrameRateCloseTestBase;

// Pre-record frames are the start of the file: the rate spans them too.
TEST_F(FrameRateTest, PreRecordFramesCountWithTheLiveOnes) {
  ASSERT_EQ(Open(kName), 0);
  for (int i = 0; i < 10; ++i) {
    Frame pre = At(i);
    pre.kind = KEZ_FRAME_PRERECORD;
    ASSERT_EQ(Send(0, pre), 1);
  }
  Frame first = At(10);
  first.key = true;
  ASSERT_EQ(Send(0, first), 0);
  for (int i = 11; i < 30; ++i) ASSERT_EQ(Send(0, At(i)), 0);
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  const avi::AviFileInfo info = Read();
  EXPECT_EQ(info.frames.size(), 30u);
  ExpectRate(info, 0, 2, 25);
}

// The DS editor's sub stream runs at a rate of its own (here every third
// main frame).
TEST_F(FrameRateTest, DsSubStreamGetsItsOwnRate) {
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
  int subFrames = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Send(0, At(i)), 0);
    if (i % 3 == 0) {
      Frame sub = At(i, 300);
      sub.substream = 1;
      sub.sequence = ++subFrames;
      ASSERT_EQ(Send(0, sub), 0);
    }
  }
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  const avi::AviFileInfo info = Read();
  ASSERT_EQ(info.streams.size(), 2u);
  ExpectRate(info, 0, 2, 25);
  // 9 intervals of 240 ms.
  ExpectRate(info, 1, 6, 25);
  EXPECT_EQ(info.streams[1].header.length, static_cast<uint32_t>(subFrames));
}

// Nothing to measure in one frame, and nothing wrong with it either.
TEST_F(FrameRateTest, OneFrameKeepsTheGuessQuietly) {
  ASSERT_EQ(Open(kName), 0);
  ASSERT_EQ(Send(0, At(0)), 0);
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  ExpectRate(Read(), 0, 1, 30);
  EXPECT_EQ(CountLogged(kNotMeasured), 0);
}

// Times that cannot be trusted: the file keeps the guess, its frames and
// its "TIME" record as they are, and the log has one line that says why and
// names the file.
TEST_F(FrameRateTest, UntrustedTimesKeepTheGuessWithOneLogLine) {
  struct Case {
    const char* name;
    int changed;  // the frame whose time is changed
    KezSystemTime time;
    const char* why;
  } cases[] = {
      {"backwards", 20, CameraTime(14, 5, 9, 0), "camera time goes backwards"},
      {"repeated", 20, At(19).time, "camera time repeats"},
      {"an hour later", 20, CameraTime(15, 5, 10, 600),
       "camera time jumps more than 10 s"},
      {"missing", 20, KezSystemTime{}, "camera time is missing"},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault_.ClearDebugLines();
    events_.Clear();
    char name[64];
    std::snprintf(name, sizeof name, "event20230529140%d09003.avi", 5 + file);
    const int stream = Open(name);
    ASSERT_GE(stream, 0);
    for (int i = 0; i < 30; ++i) {
      Frame frame = At(i);
      if (i == c.changed) frame.time = c.time;
      ASSERT_EQ(Send(stream, frame), 0);
    }
    Close(stream);
    ASSERT_TRUE(WaitRecords(1));
    const std::string path =
        std::string(kPath).substr(0, std::string(kPath).rfind('\\') + 1) + name;
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
    EXPECT_EQ(info.frames.size(), 30u);
    ExpectRate(info, 0, 1, 30);
    EXPECT_EQ(info.trailerChunks.size(), 1u);
    EXPECT_EQ(CountLogged(kNotMeasured), 1);
    EXPECT_EQ(CountLogged(std::string(kNotMeasured) + c.why + ") : " + path),
              1);
    ++file;
  }
}

}  // namespace
}  // namespace kez::test
