// Backup mode: raw files compared with their expected size at the open,
// chunks written where the append flag says and reported one by one, a
// full ring, write failures and the close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filemgr/recording/recording_fixture.h"

namespace kez::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

constexpr char kName[] = "event20230529140509003.avi";

class BackupModeTest : public RecordingTest {
 protected:
  void SetUp() override { Start(/*mode=*/0); }

  int Chunk(int stream, const std::string& data, bool append = true) {
    FrameHeader header;
    std::memset(&header, 0, sizeof header);
    header.kind = KEZ_FRAME_VIDEO;
    header.appendFlag = append ? 1 : 0;
    header.length = static_cast<uint32_t>(data.size());
    // A backup host's 16 bytes are no pointer; the library must not follow
    // them.
    std::memset(header.frameInfo.raw, 0xAB, sizeof header.frameInfo.raw);
    return mgr_->AddFrame(0, stream, header, data.data());
  }
  std::string PathOf(const StreamOpenResult& result) {
    return Local(result.path);
  }
};

TEST_F(BackupModeTest, OpenComparesTheFileWithItsExpectedSize) {
  const struct {
    uint64_t expectedSize;
    bool existing;  // 1000 bytes there before the open
    intptr_t opened;
    int32_t length;
    size_t sizeAfterOpen;
  } cases[] = {
      {0, false, 0, 0, 0},         {0, true, 2, 1000, 1000},
      {1000, true, 0, 1000, 1000}, {1500, true, 1, 0, 1499},
      {500, true, 1, 0, 499},
  };
  int n = 0;
  size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    events_.Clear();
    const std::string name =
        "event2023052914050900" + std::to_string(n++) + ".avi";
    StreamOpenResult probe{};
    ASSERT_GE(Open(name, 0, &probe), 0);  // learn the path
    if (c.existing) {
      WriteWholeFile(PathOf(probe), std::string(1000, 'o'));
    } else {
      std::remove(PathOf(probe).c_str());
    }
    Close(0);
    ++closed;
    ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == closed; }));
    events_.Clear();

    StreamOpenResult result;
    std::memset(&result, 0x55, sizeof result);
    ASSERT_EQ(Open(name, 0, &result, c.expectedSize), 0);
    const auto opened = events_.EventsWithCode(WRITER_EVENT_STREAM_OPENED);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].value, c.opened);
    EXPECT_EQ(+result.length, c.length);
    EXPECT_EQ(std::string(result.path), std::string(probe.path));
    EXPECT_THAT(std::vector<char>(result.path + strlen(result.path),
                                  result.path + sizeof result.path),
                Each(0));
    EXPECT_EQ(ReadWholeFile(PathOf(result)).size(), c.sizeAfterOpen);
    // The next chunk is appended at the end.
    ASSERT_EQ(Chunk(0, "tail"), 1);
    ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_COMPLETED, 1, 10000));
    EXPECT_EQ(ReadWholeFile(PathOf(result)).size(), c.sizeAfterOpen + 4);
    Close(0);
    ++closed;
    ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == closed; }));
  }
}

TEST_F(BackupModeTest, ChunksAreWrittenAndReportedOneByOne) {
  StreamOpenResult result{};
  ASSERT_EQ(Open(kName, 0, &result), 0);
  std::string want;
  for (int i = 0; i < 25; ++i) {  // more than the ring's 10
    const std::string chunk(100 + i, static_cast<char>('a' + i));
    ASSERT_EQ(Chunk(0, chunk), 1);
    want += chunk;
  }
  ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_COMPLETED, 25, 10000));
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  EXPECT_EQ(ReadWholeFile(PathOf(result)), want);
  std::vector<int32_t> lengths;
  for (const RecordedEvent& e :
       events_.EventsWithCode(WRITER_EVENT_FILE_COMPLETED)) {
    EXPECT_EQ(e.text, result.path);
    lengths.push_back(+e.completed.chunkLength);
    EXPECT_EQ(+e.completed.seconds, 0);
    EXPECT_THAT(std::vector<uint8_t>(e.completed.reserved264,
                                     e.completed.reserved264 + 20),
                Each(0));
  }
  // One event per chunk, then one for the finished file (length 0).
  ASSERT_EQ(lengths.size(), 26u);
  EXPECT_EQ(lengths[0], 100);
  EXPECT_EQ(lengths[24], 124);
  EXPECT_EQ(lengths[25], 0);
  EXPECT_EQ(events_.Count(WRITER_EVENT_FILE_RECORD),
            0);  // recording servers only
  // Registered with the low half of the expected size, and the host texts.
  const auto files = database_.Files();
  EXPECT_EQ(+files[0].record.fileLength, 0u);
  EXPECT_STREQ(files[0].host.serverName, "RecordingSvr");
  EXPECT_EQ(+files[0].record.channel, 7);  // the descriptor's, in backup mode
}

TEST_F(BackupModeTest, NextFileOpenedAtTheEndEventDoesNotTakeTheRegistration) {
  StreamOpenResult first{};
  ASSERT_EQ(Open(kName, 0, &first), 0);
  ASSERT_EQ(Chunk(0, "first"), 1);
  ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_COMPLETED, 1, 10000));
  int next = -2;
  StreamOpenResult second{};
  events_.SetHook([&](const RecordedEvent& e) {
    // On the worker, at the end of the file: a host starts its next file,
    // which takes the finished slot, and feeds it at once.
    if (e.code == WRITER_EVENT_FILE_COMPLETED && e.completed.chunkLength == 0 &&
        next == -2) {
      next = Open("event20230529140600003.avi", 0, &second);
      Chunk(next, "second");
    }
  });
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  events_.SetHook(nullptr);
  EXPECT_EQ(next, 0);
  // The registration is the finished file's.
  EXPECT_EQ(database_.Files()[0].path, first.path);
  EXPECT_STREQ(database_.Files()[0].record.fileName, kName);
  // The new file keeps the chunk it was given from the event.
  ASSERT_TRUE(events_.WaitFor(
      [&](const RecordedEvent& e) {
        return e.code == WRITER_EVENT_FILE_COMPLETED && e.text == second.path &&
               e.completed.chunkLength == 6;
      },
      1, 10000));
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 2; }));
  EXPECT_EQ(database_.Files()[1].path, second.path);
  EXPECT_EQ(ReadWholeFile(PathOf(second)), "second");
}

TEST_F(BackupModeTest, ChunkWithoutAppendFlagGoesToTheStart) {
  StreamOpenResult result{};
  ASSERT_EQ(Open(kName, 0, &result), 0);
  ASSERT_EQ(Chunk(0, "0123456789"), 1);
  ASSERT_EQ(Chunk(0, "ab", /*append=*/false), 1);
  ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_COMPLETED, 2, 10000));
  EXPECT_EQ(ReadWholeFile(PathOf(result)), "ab23456789");
}

TEST_F(BackupModeTest, WriteFailureClosesTheFileAndFreesTheSlot) {
  StreamOpenResult result{};
  ASSERT_EQ(Open(kName, 0, &result), 0);
  fault_.FailWrites(FileError::kDiskFull);
  ASSERT_EQ(Chunk(0, "lost"), 1);
  ASSERT_TRUE(events_.WaitForError(WRITER_ERR_DISK_FULL, 1, 10000));
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].text, result.path);
  // Counted right after the event.
  EXPECT_TRUE(WaitUntil([&] { return mgr_->GetFolderFailure(0) == 1; }));
  fault_.FailWrites(FileError::kNone);
  // The stream's file is gone, so its slot is taken by the next open.
  EXPECT_EQ(Open("event20230529140600003.avi"), 0);
}

TEST_F(BackupModeTest, IntakeWithoutWorkerOrStreamFails) {
  EXPECT_EQ(Chunk(0, "x"), -1);  // no stream yet
  ASSERT_EQ(Open(kName), 0);
  EXPECT_EQ(Chunk(1, "x"), -1);
  mgr_->Stop();
  EXPECT_EQ(Chunk(0, "x"), -1);
}

TEST_F(BackupModeTest, RawOpenFailureReportsInvalidFileWithThePath) {
  fault_.SetOpenHook([](const std::string& path) {
    return path.find(".avi") != std::string::npos;
  });
  StreamOpenResult result{};
  EXPECT_EQ(Open(kName, 0, &result), -1);
  ASSERT_EQ(events_.CountError(WRITER_ERR_INVALID_FILE), 1);
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].text, result.path);
  EXPECT_EQ(events_.Count(WRITER_EVENT_STREAM_OPENED), 0);
  EXPECT_EQ(mgr_->GetFolderFailure(0), 1);
}

}  // namespace
}  // namespace kez::test
