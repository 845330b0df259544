// Frame intake in recording-server mode: key frames and sequence gaps, the
// free-space refusal, the pre-record list, a full ring with its events, the
// stream header record and the companion WAV file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "components/avi/avi_reader.h"
#include "filemgr/mutex_lock.h"
#include "filemgr/recording/recording_fixture.h"
#include "testsupport/media_clip.h"

namespace kez::test {
namespace {

using ::testing::ElementsAre;

constexpr char kName[] = "event20230529140509003.avi";
constexpr char kPath[] =
    "d:\\rec\\recordingsvr\\videoserver\\cam-server\\events\\cam03\\20230529\\"
    "event20230529140509003.avi";

Frame Video(bool key, int32_t sequence, size_t size = 1000) {
  Frame frame;
  frame.key = key;
  frame.sequence = sequence;
  frame.time = CameraTime(14, 5, 9, 0, sequence / 25);
  frame.data = std::string(size, static_cast<char>('a' + sequence % 26));
  return frame;
}

class FrameIntakeTest : public RecordingTest {
 protected:
  void SetUp() override {
    Start();
    ASSERT_EQ(Open(kName), 0);
  }

  // Closes the file and returns the sizes of its frames, in file order.
  std::vector<uint32_t> FinishAndReadSizes() {
    Close(0);
    EXPECT_TRUE(WaitRecords(1));
    avi::AviFileInfo info;
    EXPECT_TRUE(avi::ReadAviFile(kPath, &info).ok());
    std::vector<uint32_t> sizes;
    for (const avi::AviFrameInfo& frame : info.frames)
      sizes.push_back(frame.size);
    return sizes;
  }
};

TEST_F(FrameIntakeTest, FileStartsAtAKeyFrameAndResumesAtOneAfterAGap) {
  EXPECT_EQ(Send(0, Video(false, 1, 101)), 0);  // refused: no key frame yet
  EXPECT_EQ(Send(0, Video(true, 2, 102)), 0);
  EXPECT_EQ(Send(0, Video(false, 3, 103)), 0);
  EXPECT_EQ(Send(0, Video(false, 5, 105)), 0);  // 4 is missing
  EXPECT_EQ(Send(0, Video(false, 6, 106)), 0);  // still waiting
  EXPECT_EQ(Send(0, Video(true, 7, 107)), 0);
  EXPECT_EQ(Send(0, Video(false, 8, 108)), 0);
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(102, 103, 107, 108));
  EXPECT_EQ(
      +events_.EventsWithCode(WRITER_EVENT_FILE_RECORD)[0].eventInfo.frameCount,
      4);
}

TEST_F(FrameIntakeTest, FramesWithoutInfoOrAudioWaitForAKeyFrameToo) {
  Frame bare = Video(true, 1, 50);
  bare.withInfo = false;
  EXPECT_EQ(Send(0, bare),
            0);  // counts as key for the sequence, not for the file
  EXPECT_EQ(SendAudio(0, std::string(256, 'x')), 0);
  EXPECT_EQ(Send(0, Video(true, 2, 102)), 0);
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(102));
}

TEST_F(FrameIntakeTest, LowFreeSpaceIsRefusedWithMinusOne) {
  fault_.SetFreeSpace('d', 1023 * kMB);
  EXPECT_EQ(Send(0, Video(true, 1)), -1);
  // Non-key frames are not measured, but wait for a key frame.
  EXPECT_EQ(Send(0, Video(false, 2)), 0);
  fault_.SetFreeSpace('d', 1024 * kMB);
  EXPECT_EQ(Send(0, Video(true, 3, 303)), 0);
  ASSERT_TRUE(WaitWritten(0));
  fault_.RemoveVolume('d');
  EXPECT_EQ(Send(0, Video(true, 4)), -1);  // a failed query counts as full
  fault_.RestoreVolume('d');
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(303));
}

// A recent figure of the drive's free space spares the host's thread the
// query, but only well above the line: near it, every key frame asks afresh.
TEST_F(FrameIntakeTest, RecentFreeSpaceIsTakenOnlyWellAboveTheLine) {
  fault_.SetFreeSpace('d', 1023 * kMB);  // what a query finds now
  const struct {
    uint64_t recentMB;
    int32_t result;
  } cases[] = {{4096, 0}, {2047, -1}, {2048, 0}, {1024, -1}};
  int32_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recentMB);
    fault_.SetRecentFreeSpace('d', c.recentMB * kMB);
    ++sequence;
    EXPECT_EQ(Send(0, Video(true, sequence, 100 + sequence)), c.result);
  }
  fault_.ClearRecentFreeSpace('d');
  fault_.ClearFreeSpace('d');
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(101, 103));
}

TEST_F(FrameIntakeTest, LargeFrameGetsItsBufferWithOneAllocation) {
  mgr_->Stop();  // nothing else allocates meanwhile
  // A frame above 510976 bytes does not fit the ring's 307200-byte buffer;
  // the buffer it gets must not be allocated a second time.
  fault_.FailAllocationsAfter(1);
  EXPECT_EQ(Send(0, Video(true, 1, 600000)), 0);
  fault_.FailAllocationsAfter(-1);
  EXPECT_EQ(StreamAt(0)->writeIndex.load(), 0);
  EXPECT_EQ(StreamAt(0)->ring[0].capacity, 600000u + 1024u);
}

// A slot gets a new buffer whenever its frame is larger than the one before
// it there; the frames between key frames get one of the largest of them so
// far, within twice their own size, so that the slots settle.
TEST_F(FrameIntakeTest, FramesBetweenKeyFramesGetBuffersOfTheLargestSoFar) {
  const struct {
    bool key;
    size_t size;
    uint32_t capacity;
  } frames[] = {
      {true, 5000, 5000},       // a key frame has its own size
      {false, 300, 300},        // the first between: its own size
      {false, 400, 400},        // larger than any before: its own size
      {false, 350, 400},        // the largest so far
      {false, 150, 150},        // under half of it: its own size
      {false, 204000, 204000},  // the largest so far is one the slot would
      {false, 150000, 150000},  // give back for the next frame: its own
  };
  int32_t sequence = 0;
  for (const auto& frame : frames) {
    ++sequence;
    EXPECT_EQ(Send(0, Video(frame.key, sequence, frame.size)), 0);
    EXPECT_EQ(StreamAt(0)->ring[sequence - 1].capacity, frame.capacity + 1024u)
        << "frame " << sequence;
  }
}

// Key frames come every few slots and are larger than the frames between
// them: one whose slot holds too small a buffer takes the buffer of the key
// frame before it once that one is in the file, rather than a new one.  A
// dual-stream camera's sub-stream key frames, much smaller, are kept apart.
TEST_F(FrameIntakeTest, KeyFrameTakesTheBufferOfTheWrittenKeyFrame) {
  EXPECT_EQ(Send(0, Video(true, 1, 5000)), 0);
  Frame subKey = Video(true, 2, 800);
  subKey.substream = 1;
  EXPECT_EQ(Send(0, subKey), 0);
  EXPECT_EQ(Send(0, Video(false, 2, 300)), 0);
  ASSERT_TRUE(WaitWritten(0));
  StreamState* state = StreamAt(0);
  const uint8_t* keyBuffer = state->ring[0].buffer;
  fault_.FailAllocationsAfter(0);  // any new buffer would refuse the frame
  EXPECT_EQ(Send(0, Video(true, 3, 4800)), 0);
  fault_.FailAllocationsAfter(-1);
  EXPECT_EQ(state->writeIndex.load(), 3);
  EXPECT_EQ(state->ring[3].buffer, keyBuffer);
  EXPECT_EQ(state->ring[3].capacity, 5000u + 1024u);
  EXPECT_EQ(state->ring[0].buffer, nullptr);  // what slot 3 had
  EXPECT_EQ(Send(0, Video(false, 4, 200)), 0);
  ASSERT_THAT(FinishAndReadSizes(), ElementsAre(5000, 800, 300, 4800, 200));
  // Each frame is in the file as it was sent.
  avi::AviFileInfo info;
  ASSERT_TRUE(avi::ReadAviFile(kPath, &info).ok());
  const std::string file = ReadWholeFile(Local(kPath));
  const int32_t sequences[] = {1, 2, 2, 3, 4};
  for (size_t i = 0; i < info.frames.size(); ++i) {
    const avi::AviFrameInfo& frame = info.frames[i];
    EXPECT_EQ(file.substr(frame.offset + 8, frame.size),
              Video(false, sequences[i], frame.size).data)
        << "frame " << i;
  }
}

TEST_F(FrameIntakeTest, KeyFrameLeavesTheBufferOfAKeyFrameStillToBeWritten) {
  // The worker stops in the middle of the second key frame's slot: a frame
  // older than the file's first is written, then reported, and the hook
  // holds the report until the test is done.
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  // Key frames too large for a piece of a block, so that any new buffer is
  // an allocation of its own, which fails below.
  EXPECT_EQ(Send(0, Video(true, 1, 50000)), 0);
  ASSERT_TRUE(WaitWritten(0));
  // From here on nothing returns early: the hook refers to this test's
  // locals and holds the worker until it is released below.
  fault_.SetDebugHook([&](const std::string& line) {
    if (line.find("TimeDifference is invalid") == std::string::npos) return;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  Frame early = Video(true, 2, 50000);
  early.time = CameraTime(14, 5, 8);
  EXPECT_EQ(Send(0, early), 0);
  EXPECT_EQ(Send(0, Video(false, 3, 300)), 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return inside; }));
  }
  StreamState* state = StreamAt(0);
  const uint8_t* reading = state->ring[1].buffer;
  fault_.FailAllocationsAfter(0);
  EXPECT_EQ(Send(0, Video(true, 4, 48000)), 0);  // refused: no buffer
  fault_.FailAllocationsAfter(-1);
  EXPECT_EQ(state->writeIndex.load(), 2);
  EXPECT_EQ(state->ring[1].buffer, reading);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(50000, 50000, 300));
  fault_.SetDebugHook(nullptr);
}

// A file's first round of the ring cuts the buffers of small frames from
// blocks the stream shares out, one block after another; larger frames, and
// a slot whose frame outgrows its piece, get buffers of their own.  Every
// frame still reaches the file as it was sent.
TEST_F(FrameIntakeTest, SmallBuffersOfTheFirstRoundAreCutFromSharedBlocks) {
  StreamState* state = StreamAt(0);
  std::vector<Frame> sent;
  auto send = [&](bool key, size_t size) {
    sent.push_back(Video(key, static_cast<int32_t>(sent.size()) + 1, size));
    EXPECT_EQ(Send(0, sent.back()), 0);
  };
  send(true, 2000);
  for (int i = 0; i < 69; ++i) send(false, 300);
  send(false, 9000);  // slot 70: too large to be cut
  ASSERT_TRUE(WaitWritten(0));
  const FrameItem* ring = state->ring.data();
  ASSERT_NE(ring[0].block, nullptr);
  EXPECT_EQ(ring[1].block, ring[0].block);
  EXPECT_NE(ring[69].block, nullptr);
  EXPECT_NE(ring[69].block, ring[0].block);  // the first block ran out
  EXPECT_EQ(ring[70].block, nullptr);
  EXPECT_EQ(ring[70].capacity, 9000u + 1024u);
  for (int i = 1; i < 70; ++i) {
    const FrameItem& before = ring[i - 1];
    if (ring[i].block == before.block) {
      EXPECT_GE(ring[i].buffer, before.buffer + before.capacity)
          << "slot " << i;
    }
  }
  // The next round: the frame that outgrows its slot's piece gets a buffer
  // of its own (of the largest frame so far), the others keep theirs.
  const uint8_t* kept = ring[2].buffer;
  for (int i = 0; i < 30; ++i) send(false, 300);
  send(false, 7000);  // slot 1 of the second round
  ASSERT_EQ(state->writeIndex.load(), 1);
  EXPECT_EQ(ring[1].block, nullptr);
  EXPECT_EQ(ring[1].capacity, 9000u + 1024u);
  EXPECT_EQ(ring[2].buffer, kept);
  Close(0);
  ASSERT_TRUE(WaitRecords(1));
  ASSERT_TRUE(WaitUntil([&] { return state->writeIndex.load() == -1; }));
  for (const FrameItem& item : state->ring) EXPECT_EQ(item.buffer, nullptr);
  EXPECT_EQ(state->slotBlock, nullptr);

  avi::AviFileInfo info;
  ASSERT_TRUE(avi::ReadAviFile(kPath, &info).ok());
  ASSERT_EQ(info.frames.size(), sent.size());
  const std::string file = ReadWholeFile(Local(kPath));
  for (size_t i = 0; i < sent.size(); ++i) {
    const avi::AviFrameInfo& frame = info.frames[i];
    EXPECT_EQ(file.substr(frame.offset + 8, frame.size), sent[i].data)
        << "frame " << i;
  }
}

// A stream's ring holds what its frames need: the open reserves no buffers
// (a hundred 300 KB buffers per camera took a 32-bit process's address
// space at about a hundred cameras), each slot gets one when its first
// frame comes, and the finished file gives them back.
TEST_F(FrameIntakeTest, RingBuffersFollowTheFrames) {
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return StreamAt(0)->writeIndex.load() == -1; }));
  fault_.FailAllocationsAfter(0);
  const int stream = Open("event20230529140600003.avi");
  ASSERT_GE(stream, 0);
  EXPECT_EQ(Send(stream, Video(true, 1, 500)), 0);  // no buffer: refused
  EXPECT_EQ(StreamAt(stream)->writeIndex.load(), -1);
  fault_.FailAllocationsAfter(-1);
  EXPECT_EQ(Send(stream, Video(true, 2, 500)), 0);
  EXPECT_EQ(Send(stream, Video(false, 3, 300)), 0);
  StreamState* state = StreamAt(stream);
  EXPECT_EQ(state->ring[0].capacity, 500u + 1024u);
  EXPECT_EQ(state->ring[1].capacity, 300u + 1024u);
  EXPECT_EQ(state->ring[2].buffer, nullptr);
  Close(stream);
  ASSERT_TRUE(WaitRecords(1));  // the first file was empty
  ASSERT_TRUE(WaitUntil([&] { return state->writeIndex.load() == -1; }));
  for (const FrameItem& item : state->ring) EXPECT_EQ(item.buffer, nullptr);
}

// A slot that needs a new buffer takes one the worker made ready (its
// pages mapped, off the host's thread) rather than a new block of the heap,
// and the finished file gives the spares back with the ring's buffers.
TEST_F(FrameIntakeTest, SlotTakesTheBufferTheWorkerMadeReady) {
  StreamState* state = StreamAt(0);
  auto spares = [&] {
    MutexLock lock(&state->lock);
    return state->spareCount;
  };
  EXPECT_EQ(Send(0, Video(true, 1, 20000)), 0);
  EXPECT_EQ(Send(0, Video(false, 2, 9000)), 0);  // too large to be cut
  ASSERT_TRUE(WaitUntil([&] { return spares() > 0; }));
  fault_.FailAllocationsAfter(0);  // a buffer of its own would be refused
  EXPECT_EQ(Send(0, Video(false, 3, 8000)), 0);
  fault_.FailAllocationsAfter(-1);
  EXPECT_EQ(state->writeIndex.load(), 2);
  // What the slot asked for: a buffer of the largest frame so far.
  EXPECT_EQ(state->ring[2].capacity, 9000u + 1024u);
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(20000, 9000, 8000));
  ASSERT_TRUE(WaitUntil([&] { return state->writeIndex.load() == -1; }));
  EXPECT_EQ(spares(), 0);
  MutexLock lock(&state->lock);
  EXPECT_EQ(state->spareBlock, nullptr);
}

TEST_F(FrameIntakeTest, PreRecordFramesAreWrittenAheadOfTheLiveOnes) {
  for (int i = 0; i < 3; ++i) {
    Frame pre = Video(i == 0, 0, 200 + i);
    pre.kind = KEZ_FRAME_PRERECORD;
    EXPECT_EQ(Send(0, pre), 1);
  }
  // After a pre-record batch the live frames start at a key frame.
  EXPECT_EQ(Send(0, Video(false, 1, 301)), 0);
  EXPECT_EQ(Send(0, Video(true, 2, 302)), 0);
  EXPECT_EQ(Send(0, Video(false, 3, 303)), 0);
  EXPECT_THAT(FinishAndReadSizes(), ElementsAre(200, 201, 202, 302, 303));
  EXPECT_TRUE(fault_.Logged("(KezLocalWriter) pre-rec buffer size = 200 \n"));
  // The close gave the pre-record buffers back.
  EXPECT_TRUE(fault_.Logged("(KezRSW) free body item -5 = 0 \n"));
  EXPECT_EQ(StreamAt(0)->preRecord.size(), 0u);
}

TEST_F(FrameIntakeTest, StreamHeaderRecordLongerThanItsBufferKeepsItsStart) {
  std::string record(300, '\0');
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i);
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = KEZ_FRAME_STREAM_HEADER;
  header.length = static_cast<uint32_t>(record.size());
  EXPECT_EQ(mgr_->AddFrame(0, 0, header, record.data()), 1);
  EXPECT_EQ(Send(0, Video(true, 1)), 0);
  EXPECT_EQ(Send(0, Video(false, 2)), 0);
  FinishAndReadSizes();
  avi::AviFileInfo info;
  ASSERT_TRUE(avi::ReadAviFile(kPath, &info).ok());
  ASSERT_EQ(info.streamData.size(), 1u);  // written once: it did not change
  EXPECT_EQ(info.streamData[0].data, record.substr(0, 256));
}

TEST_F(FrameIntakeTest, AudioGoesToTheCompanionWaveFile) {
  std::string why = media::ToolsMissing();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string path, error;
  ASSERT_TRUE(
      media::EnsureAdpcmClip(1, media::DefaultCacheFolder(), &path, &error))
      << error;
  media::WavData clip;
  ASSERT_TRUE(media::ReadWav(path, &clip, &error)) << error;

  const std::string wave =
      "d:\\rec\\recordingsvr\\videoserver\\cam-"
      "server\\events\\aud03\\20230529\\"
      "event20230529140509003.wav";
  EXPECT_EQ(Send(0, Video(true, 1)), 0);
  // A block whose format is not valid creates no file, and is dropped.
  EXPECT_EQ(SendAudio(0, std::string(clip.Block(0)), /*valid=*/false), 0);
  ASSERT_TRUE(WaitWritten(0));
  EXPECT_FALSE(GetPlatform()->FileExists(wave));
  std::string sent;
  for (size_t i = 0; i < clip.BlockCount(); ++i) {
    EXPECT_EQ(SendAudio(0, std::string(clip.Block(i))), 0);
    sent += clip.Block(i);
  }
  FinishAndReadSizes();
  media::WavData written;
  ASSERT_TRUE(media::ReadWav(Local(wave), &written, &error)) << error;
  EXPECT_EQ(written.format.formatTag, 0x11);
  EXPECT_EQ(written.format.samplesPerBlock, 505);
  EXPECT_EQ(written.data, sent);
  // Registered after the video file, under its own name and length.
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 2; }));
  const auto files = database_.Files();
  EXPECT_EQ(files[1].path, wave);
  EXPECT_STREQ(files[1].record.fileName, "event20230529140509003.wav");
  EXPECT_GT(+files[1].record.fileLength, written.data.size());
  const media::StreamProbe probe = media::ProbeAudio(Local(wave));
  EXPECT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.sampleRate, 8000);
}

// Audio that arrives before a file's first key frame is refused but makes
// the file's WAV writer; when the host moves on before any video frame, the
// next file takes the same idle slot and must not write into that WAV file.
TEST_F(FrameIntakeTest, AudioOfTheNextFileInTheSameSlotGoesToItsOwnWaveFile) {
  const std::string folder =
      "d:\\rec\\recordingsvr\\videoserver\\cam-server\\events\\aud03\\"
      "20230529\\";
  EXPECT_EQ(SendAudio(0, std::string(256, 'a')), 0);  // waits for video
  ASSERT_NE(StreamAt(0)->wavWriter.load(), nullptr);
  const int next = Open("event20230529150000003.avi");
  ASSERT_EQ(next, 0);
  EXPECT_EQ(Send(next, Video(true, 1)), 0);
  const std::string block(256, 'b');
  EXPECT_EQ(SendAudio(next, block), 0);
  Close(next);
  ASSERT_TRUE(WaitRecords(1));
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 2; }));

  const std::string wave = folder + "event20230529150000003.wav";
  EXPECT_EQ(database_.Files()[1].path, wave);
  media::WavData written;
  std::string error;
  ASSERT_TRUE(media::ReadWav(Local(wave), &written, &error)) << error;
  EXPECT_EQ(written.data, block);
  EXPECT_EQ(+database_.Files()[1].record.fileLength,
            ReadWholeFile(Local(wave)).size());
  // The first file's WAV file got nothing of it.
  const std::string earlier =
      ReadWholeFile(Local(folder + "event20230529140509003.wav"));
  EXPECT_EQ(earlier.find(block), std::string::npos);
}

// A ring that nobody empties: the manager is stopped after the open, so the
// frames stay where intake puts them.
class FullRingTest : public RecordingTest {
 protected:
  void SetUp() override {
    Start();
    fault_.UseVirtualClock();
    ASSERT_EQ(Open(kName), 0);
    mgr_->Stop();
    events_.Clear();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Send(0, Video(i == 0, i + 1)), 0);
    ASSERT_EQ(StreamAt(0)->writeIndex.load(), 99);
  }
};

TEST_F(FullRingTest, StallIsReportedOnceTheNewestFrameIsFourMinutesOld) {
  fault_.AdvanceMs(239 * 1000);
  EXPECT_EQ(Send(0, Video(false, 101)), 0);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 0);
  fault_.AdvanceMs(1000);
  EXPECT_EQ(Send(0, Video(true, 102)), 0);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 1);
  EXPECT_FALSE(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].hadText);
  EXPECT_EQ(StreamAt(0)->writeIndex.load(), 99);
}

// The writer got behind, then wrote ten frames, and the camera filled the
// room that made (nine slots: a full ring keeps one free) over 50 s: four
// minutes count from the frame that filled the ring again, not from its
// first filling nor from the first frame after the catch-up.
TEST_F(FullRingTest, StallCountsFromTheFrameThatFilledTheRingAgain) {
  StreamAt(0)->readIndex.store(9);  // as the writer leaves it after 10 frames
  fault_.AdvanceMs(100 * 1000);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Send(0, Video(false, 101 + i)), 0);
  fault_.AdvanceMs(50 * 1000);
  ASSERT_EQ(Send(0, Video(false, 109)), 0);
  ASSERT_EQ(StreamAt(0)->writeIndex.load(), 8);

  fault_.AdvanceMs(239 * 1000);
  EXPECT_EQ(Send(0, Video(true, 110)), 0);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 0);
  fault_.AdvanceMs(1000);
  EXPECT_EQ(Send(0, Video(true, 111)), 0);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 1);
  EXPECT_EQ(StreamAt(0)->writeIndex.load(), 8);
}

TEST_F(FullRingTest, EveryFiftiethRefusalStopsTheStream) {
  for (int i = 0; i < 49; ++i) Send(0, Video(true, 200 + i));
  EXPECT_EQ(events_.CountError(WRITER_ERR_UNEXPECTED), 0);
  EXPECT_EQ(StreamAt(0)->accepting.load(), 1);
  Send(0, Video(true, 300));
  ASSERT_EQ(events_.CountError(WRITER_ERR_UNEXPECTED), 1);
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].text, kPath);
  EXPECT_EQ(StreamAt(0)->accepting.load(), 0);
  EXPECT_EQ(mgr_->GetFolderFailure(0), 50);
  // Refused without counting from now on.
  for (int i = 0; i < 60; ++i) Send(0, Video(true, 400 + i));
  EXPECT_EQ(events_.CountError(WRITER_ERR_UNEXPECTED), 1);
}

TEST_F(FullRingTest, CloseRequestMarksTheNewestFrame) {
  EXPECT_EQ(Close(0), 0);
  EXPECT_EQ(LoadEndOfStream(StreamAt(0)->ring[99]), 1);
  EXPECT_EQ(StreamAt(0)->writeIndex.load(), 99);
}

}  // namespace
}  // namespace kez::test
