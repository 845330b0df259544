// The files the editors write, read back with ReadAviFile: the RIFF layout,
// both indexes, OpenDML segments, the overlay texts, the stream data, the
// trailer chunk at the very end, the buffering, and how calls out of order,
// bad arguments and failing disks are answered.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "components/avi/avi_editors.h"
#include "components/avi/avi_format.h"
#include "components/avi/avi_reader.h"
#include "components/avi/kez_edit_avi.h"
#include "testlib/fault_platform.h"
#include "testsupport/temp_dir.h"

namespace kez::avitest {
namespace {

using avi::AviFileInfo;
using avi::FourCC;
using avi::ReadAviFile;

// Pairs KezEA_Create with KezEA_Release, so that an editor is given back through the interface
// that made it and not by delete. unique_ptr skips the deleter when it holds null, which lets a
// test keep an empty V2Editor.
struct V2Deleter {
  void operator()(CKezEditAVI2* e) const { KezEA_Release(e); }
};
struct DSDeleter {
  void operator()(CKezEditAVIDS* e) const { KezEADS_Release(e); }
};
using V2Editor = std::unique_ptr<CKezEditAVI2, V2Deleter>;
using DSEditor = std::unique_ptr<CKezEditAVIDS, DSDeleter>;

// Hands back an editor that is ready for frames: file open, codec 3 at 320x240, 30 frames per
// second. The checks are EXPECT and not ASSERT because ASSERT returns without a value, which does
// not compile in a function that returns one. After a failed check the caller still gets the
// editor and goes on.
V2Editor OpenV2(const std::string& path, int bufferSize = 262144) {
  V2Editor e(KezEA_Create());
  e->Initialize();
  e->SetBufferSize(bufferSize);
  e->SetStreamData(2, 0, nullptr, 0);
  EXPECT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
  EXPECT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 1);
  return e;
}

// Passes the length with the closing NUL counted, so "t" goes in as 2. An empty text goes in as
// length 1, which gives a frame without a text chunk.
int Write(CKezEditAVI2* e, const TestFrame& f, const std::string& text) {
  return e->WriteVideoFrame(f.key, f.data.data(),
                            static_cast<int>(f.data.size()), text.c_str(),
                            static_cast<int>(text.size() + 1));
}

// A file that cannot be parsed is recorded as a failure, but the test goes on with whatever info
// holds. Callers therefore assert a list's size before they index far into it.
AviFileInfo Read(const std::string& path) {
  AviFileInfo info;
  Status s = ReadAviFile(path, &info);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return info;
}

// Counts the bytes that can be read back from the file, so frames still waiting in an editor's
// buffer do not show up here.
uint64_t FileSize(const std::string& path) {
  return test::ReadWholeFile(path).size();
}

// Every frame chunk is where an index entry says, with its size and key
// flag, in the order written.
void ExpectIndexMatches(const std::vector<avi::AviIndexEntryInfo>& index,
                        const std::vector<avi::AviFrameInfo>& frames,
                        const std::vector<bool>& keys, int stream) {
  // The frames of a file are listed in file order with the streams mixed, while `index` and `keys`
  // cover one stream. After this filter, position i means the same frame in all three.
  std::vector<avi::AviFrameInfo> own;
  for (const auto& f : frames) {
    if (f.stream == stream) own.push_back(f);
  }
  // Guards own[i] below. ASSERT leaves only this helper, so the calling test goes on after a
  // mismatch. `keys` is not checked here: the caller must pass a flag for every frame of the
  // stream.
  ASSERT_EQ(index.size(), own.size());
  for (size_t i = 0; i < index.size(); ++i) {
    EXPECT_EQ(index[i].stream, stream);
    EXPECT_EQ(index[i].offset, own[i].offset) << i;
    EXPECT_EQ(index[i].size, own[i].size) << i;
    EXPECT_EQ(index[i].key, keys[i]) << i;
  }
}

std::vector<bool> Keys(const std::vector<TestFrame>& frames) {
  std::vector<bool> keys;
  for (const auto& f : frames) keys.push_back(f.key);
  return keys;
}

// gtest builds a new fixture for each test, and with it a new temp_, so tests can use the same
// file name ("b.avi", "ds.avi") without meeting each other's files.
class AviEditorTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
};

TEST_F(AviEditorTest, ShortFileIsPlainAvi10WithTimeChunkLast) {
  const std::string path = temp_.Sub("a.avi");
  auto frames = SyntheticFrames(75, 200, 3000, 30, 1);
  std::string error;
  ASSERT_TRUE(WriteV2File(path, frames, WriteOptions(), &error)) << error;

  AviFileInfo info = Read(path);
  EXPECT_FALSE(info.truncated);
  ASSERT_EQ(info.segments.size(), 1u);
  EXPECT_EQ(info.segments[0].form, avi::kFormAvi);
  // A RIFF size leaves out its own 8 bytes of id and size field. Equality with the file size shows
  // that the one segment takes in everything, the TIME chunk at the end too.
  EXPECT_EQ(info.segments[0].riffSize + 8ull, info.fileSize);
  EXPECT_FALSE(info.odml);
  EXPECT_EQ(info.main.streams, 1u);
  EXPECT_EQ(info.main.totalFrames, 75u);
  // 1000000 / 30 is 33333.3, cut to a whole number of microseconds.
  EXPECT_EQ(info.main.microSecPerFrame, 33333u);
  EXPECT_EQ(info.main.width, 320u);
  EXPECT_EQ(info.main.height, 240u);
  EXPECT_TRUE(info.main.flags & avi::kAvifHasIndex);
  ASSERT_EQ(info.streams.size(), 1u);
  const avi::AviStreamHeader& sh = info.streams[0].header;
  EXPECT_EQ(sh.fccType, avi::kStreamTypeVideo);
  EXPECT_EQ(sh.fccHandler, avi::kFourCCH264);
  EXPECT_EQ(sh.scale, 1u);
  EXPECT_EQ(sh.rate, 30u);
  EXPECT_EQ(sh.length, 75u);
  // AVI keeps quality on a scale of 0 to 10000, so 2000 is a quality of 20 on the editor's scale,
  // which ends at 100.
  EXPECT_EQ(sh.quality, 2000u);
  EXPECT_EQ(info.streams[0].format.compression, avi::kFourCCH264);
  EXPECT_EQ(info.streams[0].format.width, 320);
  EXPECT_EQ(info.streams[0].format.height, 240);
  EXPECT_FALSE(info.streams[0].hasSuperIndex);

  ASSERT_EQ(info.frames.size(), 75u);
  ASSERT_TRUE(info.hasOldIndex);
  ExpectIndexMatches(info.oldIndex, info.frames, Keys(frames), 0);

  // RIFF children: hdrl, movi, idx1, TIME; the file ends with TIME.
  const auto& chunks = info.segments[0].chunks;
  // Has to stop the test on a mismatch, because the lines below index up to chunks[3].
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, avi::kListHdrl);
  EXPECT_EQ(chunks[1].type, avi::kListMovi);
  EXPECT_EQ(chunks[2].id, avi::kTagIdx1);
  EXPECT_EQ(chunks[3].id, FourCC('T', 'I', 'M', 'E'));
  EXPECT_EQ(info.lastChunk.id, FourCC('T', 'I', 'M', 'E'));
  EXPECT_EQ(info.lastChunk.size, 140u);
  EXPECT_TRUE(info.endsWithLastChunk);
  ASSERT_EQ(info.trailerChunks.size(), 1u);
  EXPECT_EQ(info.trailerChunks[0].second, TimeRecord());
  // A reader that looks only at the end of the file finds the record.
  std::string bytes = test::ReadWholeFile(path);
  // The chunk takes 148 bytes: 4 for the id, 4 for the size and 140 for the record. 140 is even,
  // so no RIFF pad byte follows, and the record itself is the last 140 bytes of the file.
  EXPECT_EQ(bytes.substr(bytes.size() - 148, 4), "TIME");
  EXPECT_EQ(bytes.substr(bytes.size() - 140), TimeRecord());
}

TEST_F(AviEditorTest, OverlayTextsReadBack) {
  const std::string path = temp_.Sub("t.avi");
  V2Editor e = OpenV2(path);
  auto frames = SyntheticFrames(6, 100, 300, 30, 2);
  const std::string longText(300, 'x');
  // `length` counts the NUL where the text has one: the 25 characters of the event text go in as
  // 26 and come back as 25. With "abcdef" and 3 there is no NUL within the length, so the length
  // alone ends the text.
  struct Case {
    const char* text;
    int length;
    std::string expect;  // empty: no text chunk
  } cases[] = {
      {"Event#1-14:5:9(2023/5/29)", 26, "Event#1-14:5:9(2023/5/29)"},
      {"#1-14:5:9.40", 13, "#1-14:5:9.40"},
      {longText.c_str(), 259, std::string(259, 'x')},  // cut at 259
      {"abcdef", 3, "abc"},  // the length bounds an unterminated text
      {nullptr, 10, ""},
      {"", 1, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(e->WriteVideoFrame(frames[i].key, frames[i].data.data(),
                                 static_cast<int>(frames[i].data.size()),
                                 cases[i].text, cases[i].length),
              1);
  }
  // Six frames of at most 300 bytes are far below the 262144-byte buffer, so they reach the file
  // only through this close.
  e->CloseFile();
  std::vector<avi::AviTextInfo> texts;
  ASSERT_TRUE(avi::ReadAviTexts(path, &texts).ok());
  // Counts the texts found, while i counts frames. Frames 4 and 5 are expected to have no text, so
  // t ends at 4, and the check after the loop catches a text chunk that should not exist.
  size_t t = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].expect.empty()) continue;
    ASSERT_LT(t, texts.size());
    EXPECT_EQ(texts[t].stream, 0);
    EXPECT_EQ(texts[t].frame, i);
    EXPECT_EQ(texts[t].text, cases[i].expect);
    ++t;
  }
  EXPECT_EQ(t, texts.size());
}

TEST_F(AviEditorTest, DsEditorWritesTwoStreamsWithTheirTexts) {
  const std::string path = temp_.Sub("ds.avi");
  auto main = SyntheticFrames(40, 500, 2000, 10, 3);
  auto sub = SyntheticFrames(40, 100, 400, 10, 4);
  std::string error;
  ASSERT_TRUE(WriteDSFile(path, main, sub, WriteOptions(), &error)) << error;

  AviFileInfo info = Read(path);
  ASSERT_EQ(info.streams.size(), 2u);
  EXPECT_EQ(info.main.streams, 2u);
  EXPECT_EQ(info.streams[1].format.width, 160);
  EXPECT_EQ(info.streams[1].format.height, 120);
  EXPECT_EQ(info.streams[1].header.length, 40u);
  EXPECT_EQ(info.streams[1].header.rate, 30u);
  ASSERT_EQ(info.frames.size(), 80u);
  // The file is expected to alternate the streams, beginning with the main one: even positions are
  // stream 0, odd ones stream 1.
  for (size_t i = 0; i < info.frames.size(); ++i) {
    EXPECT_EQ(info.frames[i].stream, static_cast<int>(i % 2)) << i;
  }
  // A single idx1 lists the entries of both streams mixed. They are split here because
  // ExpectIndexMatches takes the entries of one stream.
  std::vector<avi::AviIndexEntryInfo> idx[2];
  for (const auto& e : info.oldIndex) idx[e.stream].push_back(e);
  ExpectIndexMatches(idx[0], info.frames, Keys(main), 0);
  ExpectIndexMatches(idx[1], info.frames, Keys(sub), 1);
  ASSERT_EQ(info.texts.size(), 80u);
  // In the order main 0, sub 0, main 1, sub 1, the text at position 3 belongs to the second frame
  // of the sub stream: stream 1, frame 1.
  EXPECT_EQ(info.texts[3].stream, 1);
  EXPECT_EQ(info.texts[3].frame, 1u);
  EXPECT_EQ(info.texts[3].text, FrameText(1, 1));
  EXPECT_EQ(info.lastChunk.id, FourCC('T', 'I', 'M', 'E'));
}

// Segments of a few kilobytes turn a short file into an OpenDML file with
// many AVIX extensions.
class AviOdmlTest : public AviEditorTest,
                    public ::testing::WithParamInterface<bool> {};

// Runs once per editor. With a limit of 16384 bytes the 90 frames spread over many segments, so
// the checks reach what a normal file has only when it is very large: AVIX segments, a super index
// and standard indexes.
TEST_P(AviOdmlTest, SmallSegmentLimitMakesValidOpenDml) {
  const bool ds = GetParam();
  const uint64_t kLimit = 16 * 1024;
  const std::string path = temp_.Sub("odml.avi");
  auto main = SyntheticFrames(90, 300, 4000, 30, 5);
  auto sub =
      ds ? SyntheticFrames(90, 100, 1000, 30, 6) : std::vector<TestFrame>();
  WriteOptions options;
  options.segmentLimit = kLimit;
  options.bufferSize = 4096;
  std::string error;
  ASSERT_TRUE(ds ? WriteDSFile(path, main, sub, options, &error)
                 : WriteV2File(path, main, options, &error))
      << error;

  AviFileInfo info = Read(path);
  EXPECT_FALSE(info.truncated);
  // Shows that the limit took effect, and also makes info.segments[1] valid for the count of
  // first-segment frames further down.
  ASSERT_GT(info.segments.size(), 5u);
  // Walks the file segment by segment: each must start where the one before ended, and the last
  // must end at the file size, so there is no gap, overlap or stray byte between them.
  uint64_t end = 0;
  for (size_t i = 0; i < info.segments.size(); ++i) {
    const avi::AviSegmentInfo& seg = info.segments[i];
    EXPECT_EQ(seg.form, i == 0 ? avi::kFormAvi : avi::kFormAvix) << i;
    EXPECT_EQ(seg.offset, end) << i;
    // Frames and indexes must stay within the limit. Only the last segment may pass it, by the 148
    // bytes of the TIME chunk (8 of header, 140 of record), which is added when the frames are
    // done: 16384 + 148 = 16532.
    EXPECT_LE(seg.riffSize + 8ull,
              kLimit + (i + 1 == info.segments.size() ? 148 : 0))
        << i;
    EXPECT_GT(seg.moviOffset, 0u);
    end = seg.offset + 8 + seg.riffSize;
  }
  EXPECT_EQ(end, info.fileSize);
  EXPECT_TRUE(info.odml);
  EXPECT_EQ(info.odmlTotalFrames, 90u);
  const size_t streams = ds ? 2 : 1;
  ASSERT_EQ(info.streams.size(), streams);
  for (size_t s = 0; s < streams; ++s) {
    EXPECT_TRUE(info.streams[s].hasSuperIndex);
    EXPECT_EQ(info.streams[s].header.length, 90u);
    // The standard indexes of a stream, taken together over the segments, must cover its 90 frames
    // in order, unlike idx1, which stops at the first segment.
    ExpectIndexMatches(info.stdIndex[s], info.frames, Keys(s == 0 ? main : sub),
                       static_cast<int>(s));
    // Each super index entry tells how many ticks its standard index covers. A video frame is one
    // tick, so the durations add up to the frame count.
    uint64_t duration = 0;
    for (const auto& e : info.streams[s].superIndex) duration += e.duration;
    EXPECT_EQ(duration, 90u);
  }
  // idx1 and avih count the first segment only.
  size_t firstSegmentFrames = 0;
  // A frame belongs to the first segment when it lies before the offset of the second. Both
  // streams are counted, as idx1 holds both.
  for (const auto& f : info.frames) {
    if (f.offset < info.segments[1].offset) ++firstSegmentFrames;
  }
  EXPECT_EQ(info.oldIndex.size(), firstSegmentFrames);
  EXPECT_EQ(info.segments[0].chunks.back().id, avi::kTagIdx1);
  EXPECT_EQ(info.lastChunk.id, FourCC('T', 'I', 'M', 'E'));
  EXPECT_TRUE(info.endsWithLastChunk);
  EXPECT_EQ(info.texts.size(), 90 * streams);
}

// Bool() gives false and then true, and the lambda turns them into the test name endings V2 and
// DS.
INSTANTIATE_TEST_SUITE_P(V2AndDs, AviOdmlTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "DS" : "V2"; });

TEST_F(AviEditorTest, FrameLargerThanTheSegmentLimitGetsASegmentOfItsOwn) {
  // The segment limit is set through the concrete class, so the pointer is cast down, which holds
  // as long as KezEA_Create makes a CAviEditorV2. The V2Editor on the next line takes ownership;
  // `editor` only borrows.
  auto* editor = static_cast<CAviEditorV2*>(KezEA_Create());
  V2Editor e(editor);
  editor->SetSegmentLimit(4096);
  const std::string path = temp_.Sub("big.avi");
  ASSERT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
  ASSERT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 1);
  auto frames = SyntheticFrames(5, 1000, 1000, 2, 7);
  // Grows the third frame from 1000 to 20000 bytes, nearly five times the limit of 4096. No
  // segment can hold it within the limit, yet it must be written whole and stay indexed.
  frames[2].data.resize(20000, 'z');
  for (const auto& f : frames) ASSERT_EQ(Write(e.get(), f, "t"), 1);
  e->CloseFile();
  AviFileInfo info = Read(path);
  EXPECT_FALSE(info.truncated);
  ASSERT_EQ(info.frames.size(), 5u);
  EXPECT_EQ(info.frames[2].size, 20000u);
  ExpectIndexMatches(info.stdIndex[0], info.frames, Keys(frames), 0);
}

TEST_F(AviEditorTest, WritesAreBufferedAndNeverSynced) {
  RecordingPlatform recorder;
  // Installed before the editor is opened, so that the file goes through the recorder. Locals are
  // destroyed in reverse order: the editor goes first, while its platform is still in place.
  test::ScopedPlatform use(&recorder);
  const std::string path = temp_.Sub("b.avi");
  auto frames = SyntheticFrames(300, 400, 1200, 30, 8);  // ~240 KB
  V2Editor e = OpenV2(path, 64 * 1024);
  uint64_t bytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(Write(e.get(), frames[i], FrameText(0, i)), 1);
    bytes += frames[i].data.size();
  }
  // A buffer goes out as one write, followed by a few header patches.
  const uint64_t buffers = bytes / (64 * 1024) + 1;
  EXPECT_LE(recorder.writes(), 3 * buffers);
  EXPECT_GE(recorder.writes(), buffers - 1);
  e->CloseFile();
  EXPECT_EQ(recorder.syncs(), 0u);
  // Closing may add four writes at most, for what is left in the buffer, the index and the final
  // header.
  EXPECT_LE(recorder.writes(), 3 * buffers + 4);
}

TEST_F(AviEditorTest, FramesStayInTheBufferUntilItFills) {
  RecordingPlatform recorder;
  test::ScopedPlatform use(&recorder);
  const std::string path = temp_.Sub("b.avi");
  V2Editor e = OpenV2(path);
  auto frames = SyntheticFrames(50, 1000, 1000, 30, 9);  // 50 KB < 256 KiB
  for (const auto& f : frames) ASSERT_EQ(Write(e.get(), f, "t"), 1);
  // Not even the header may be written early: the platform has seen no write, and the file exists
  // with no bytes.
  EXPECT_EQ(recorder.writes(), 0u);
  EXPECT_EQ(FileSize(path), 0u);
  e->CloseFile();
  EXPECT_EQ(Read(path).frames.size(), 50u);
}

// Flush puts what the buffer holds into the file, with a header that
// describes it, without completing the file; both editors, and nothing to
// write, no frame yet, no file and a failing disk.
TEST_F(AviEditorTest, FlushPutsTheBufferedFramesIntoTheFile) {
  // A null editor has nothing to flush, which counts as success, like the flushes below without a
  // frame or without a file.
  EXPECT_EQ(KezEA_Flush(nullptr), 1);
  EXPECT_EQ(KezEADS_Flush(nullptr), 1);
  for (bool ds : {false, true}) {
    SCOPED_TRACE(ds ? "DS" : "V2");
    const std::string path = temp_.Sub(ds ? "fds.avi" : "fv2.avi");
    V2Editor v2;
    // Only the editor under test is created in each round; the other pointer stays null and is not
    // touched by the two lambdas, which choose by `ds`.
    DSEditor dse;
    if (ds) {
      dse.reset(KezEADS_Create());
      dse->Initialize();
      dse->SetBufferSize(262144);
      ASSERT_EQ(dse->OpenFile(path.c_str()), 1);
      KezDSVideoFormat format{320, 240, 3, 1, 30};
      ASSERT_EQ(dse->SetVideoFormat(&format, sizeof format, nullptr, 0, 0), 1);
    } else {
      v2 = OpenV2(path);
    }
    auto flush = [&] {
      return ds ? KezEADS_Flush(dse.get()) : KezEA_Flush(v2.get());
    };
    auto write = [&](const TestFrame& f) {
      return ds ? dse->WriteVideoFrame(f.key, f.data.data(),
                                       static_cast<int>(f.data.size()), "t", 2)
                : Write(v2.get(), f, "t");
    };
    EXPECT_EQ(flush(), 1);  // no frame yet: the file stays empty
    EXPECT_EQ(FileSize(path), 0u);
    auto frames = SyntheticFrames(8, 1000, 1000, 30, 21);
    for (size_t i = 0; i < 5; ++i) ASSERT_EQ(write(frames[i]), 1);
    EXPECT_EQ(FileSize(path), 0u);  // 5 KB is far below the buffer
    EXPECT_EQ(flush(), 1);
    // Reads the file while the editor still has it open. The header must already count the five
    // frames, but idx1 is absent, as it is written only when the file is completed.
    AviFileInfo live = Read(path);
    EXPECT_EQ(live.frames.size(), 5u);
    EXPECT_EQ(live.streams[0].header.length, 5u);
    EXPECT_FALSE(live.truncated);
    EXPECT_FALSE(live.hasOldIndex);
    const uint64_t size = FileSize(path);
    EXPECT_EQ(flush(), 1);  // nothing new: nothing changes
    EXPECT_EQ(FileSize(path), size);
    // Recording goes on after a flush: the three new frames must follow the five in the file, and
    // the next flush must bring the header up to date again.
    for (size_t i = 5; i < frames.size(); ++i) ASSERT_EQ(write(frames[i]), 1);
    EXPECT_EQ(flush(), 1);
    EXPECT_EQ(Read(path).frames.size(), 8u);
    if (ds) {
      dse->CloseFile();
    } else {
      v2->CloseFile();
    }
    AviFileInfo done = Read(path);
    EXPECT_EQ(done.frames.size(), 8u);
    EXPECT_TRUE(done.hasOldIndex);
    EXPECT_EQ(flush(), 1);  // no file open
  }

  // A flush that cannot write fails the editor, as a failed frame write
  // does.
  test::FaultPlatform fault;
  // Must be in place before OpenV2, or the file would be opened on the real platform and the
  // failure set below would not reach it.
  test::ScopedPlatform use(&fault);
  const std::string path = temp_.Sub("ffull.avi");
  V2Editor e = OpenV2(path);
  auto frames = SyntheticFrames(3, 1000, 1000, 30, 22);
  for (const auto& f : frames) ASSERT_EQ(Write(e.get(), f, "t"), 1);
  // The 3000 bytes are still in the buffer at this point, so the flush is the first call to meet
  // the failure. The editor then stays failed and refuses further frames.
  fault.FailWrites(FileError::kDiskFull);
  EXPECT_EQ(KezEA_Flush(e.get()), 0);
  EXPECT_EQ(e->QueryState(), kKezEditStateFailed);
  EXPECT_EQ(Write(e.get(), frames[0], "t"), 0);
  fault.FailWrites(FileError::kNone);
  e->CloseFile();
}

TEST_F(AviEditorTest, FileWithoutFramesStaysEmpty) {
  const std::string path = temp_.Sub("e.avi");
  {
    V2Editor e = OpenV2(path);
    e->CloseFile();
  }
  EXPECT_TRUE(GetPlatform()->FileExists(path));
  EXPECT_EQ(FileSize(path), 0u);
  // With a chunk to write, it is a valid AVI without frames ending with it.
  {
    // Opens the same path again, which the first half left with no bytes. The format is set but no
    // frame follows, so the chunk alone has to bring out the header.
    V2Editor e = OpenV2(path);
    std::string record = TimeRecord();
    ASSERT_EQ(e->WriteChunk("TIME", record.data(), 140), 1);
    e->CloseFile();
  }
  AviFileInfo info = Read(path);
  EXPECT_EQ(info.frames.size(), 0u);
  EXPECT_EQ(info.lastChunk.id, FourCC('T', 'I', 'M', 'E'));
  EXPECT_TRUE(info.endsWithLastChunk);
}

TEST_F(AviEditorTest, ReleaseWithoutCloseKeepsEveryFrame) {
  const std::string path = temp_.Sub("r.avi");
  auto frames = SyntheticFrames(20, 500, 900, 30, 10);
  WriteOptions options;
  // The editor is released without CloseFile. The frames and a correct header length must still
  // reach the file, but the file is not completed, hence no idx1.
  options.close = false;
  std::string error;
  ASSERT_TRUE(WriteV2File(path, frames, options, &error)) << error;
  AviFileInfo info = Read(path);
  EXPECT_EQ(info.frames.size(), 20u);
  EXPECT_FALSE(info.hasOldIndex);
  EXPECT_EQ(info.streams[0].header.length, 20u);
  EXPECT_FALSE(info.truncated);
}

TEST_F(AviEditorTest, StreamDataIsWrittenWhenItChanges) {
  const std::string path = temp_.Sub("sd.avi");
  V2Editor e(KezEA_Create());
  e->Initialize();
  e->SetStreamData(2, 0, nullptr, 0);
  ASSERT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
  ASSERT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 1);
  auto frames = SyntheticFrames(6, 100, 200, 30, 11);
  const std::string a = "header A", b = "header B, longer";
  const std::string huge(2 << 20, 'h');
  e->SetStreamData(1, static_cast<int>(a.size()), a.data(), 0);  // before
  // Entry i is set after frame i. The repeated a is skipped; b at i = 2 differs and is written
  // after three frames, so its frame is 3; b at i = 3 is skipped. The forget that follows makes
  // the b at i = 5 count as new, with frame 6. Had the 2 MiB data at i = 4 been taken, it would
  // show up with frame 5.
  const std::string* after[] = {&a, &a, &b, &b, &huge, &b};
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(Write(e.get(), frames[i], "t"), 1);
    e->SetStreamData(1, static_cast<int>(after[i]->size()), after[i]->data(),
                     0);
    if (i == 3) e->SetStreamData(2, 0, nullptr, 0);  // forget: b again
  }
  // A negative size and the type 7 must both be ignored. The data is a, which differs from the
  // last b, so taking it as a change would add a fourth entry.
  e->SetStreamData(1, -5, a.data(), 0);
  e->SetStreamData(7, static_cast<int>(a.size()), a.data(), 0);
  e->CloseFile();
  AviFileInfo info = Read(path);
  ASSERT_EQ(info.streamData.size(), 3u);
  EXPECT_EQ(info.streamData[0].data, a);
  EXPECT_EQ(info.streamData[0].frame, 0u);
  EXPECT_EQ(info.streamData[1].data, b);
  EXPECT_EQ(info.streamData[1].frame, 3u);
  EXPECT_EQ(info.streamData[2].data, b);
  EXPECT_EQ(info.streamData[2].frame, 6u);  // the 2 MiB data was refused
  EXPECT_EQ(info.frames.size(), 6u);
}

TEST_F(AviEditorTest, SetVideoFormatFillsTheOutputRecord) {
  const std::string path = temp_.Sub("f.avi");
  V2Editor e(KezEA_Create());
  ASSERT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
  KezVideoFormatResult out{};
  out.scale = 1;
  out.rate = 30;
  ASSERT_EQ(e->SetVideoFormat(704, 576, 3, 1, 30, 20, 0, &out, 0), 1);
  EXPECT_EQ(out.scale, 1);
  EXPECT_EQ(out.rate, 30);
  EXPECT_EQ(out.width, 704);
  EXPECT_EQ(out.height, 576);
  EXPECT_EQ(out.fourcc, avi::kFourCCH264);
  // The record gives the quality as it was passed, not in the header's scale, where 20 becomes
  // 2000.
  EXPECT_EQ(out.quality, 20);
  // The format may be set again as long as no frame has been written. Codec 0 leaves the codec
  // open, so there is no fourcc to report yet.
  ASSERT_EQ(e->SetVideoFormat(704, 576, 0, 1, 30, 20, 0, &out, 0), 1);
  EXPECT_EQ(out.fourcc, 0u);  // the first frame decides
}

TEST_F(AviEditorTest, RejectsWhatCannotBeWritten) {
  const std::string path = temp_.Sub("x.avi");
  V2Editor e(KezEA_Create());
  e->Initialize();
  auto frames = SyntheticFrames(2, 100, 100, 1, 12);
  // Nothing open.
  EXPECT_EQ(e->QueryState(), kKezEditStateIdle);
  EXPECT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 0);
  EXPECT_EQ(Write(e.get(), frames[0], "t"), 0);
  EXPECT_EQ(e->WriteChunk("TIME", "x", 1), 0);
  // Closing with nothing open must do no harm, as the opens that follow show.
  e->CloseFile();
  // Open, no format.
  EXPECT_EQ(e->OpenFile(nullptr, 0, 0), 0);
  EXPECT_EQ(e->OpenFile("", 0, 0), 0);
  ASSERT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
  EXPECT_EQ(e->QueryState(), kKezEditStateOpen);
  EXPECT_EQ(Write(e.get(), frames[0], "t"), 0);
  struct Format {
    int width, height, scale, rate, quality;
  } bad[] = {{-1, 240, 1, 30, 20},   {320, 40000, 1, 30, 20},
             {320, 240, 0, 30, 20},  {320, 240, 1, -30, 20},
             {320, 240, 1, 30, 101}, {320, 240, 1, 30, -2}};
  // Each row breaks one value of an otherwise good format: width, height, scale, rate, then
  // quality above and below its range. The editor must stay open after each refusal, since the
  // good format below is still accepted.
  for (const Format& f : bad) {
    KezVideoFormatResult out{};
    EXPECT_EQ(e->SetVideoFormat(f.width, f.height, 3, f.scale, f.rate,
                                f.quality, 0, &out, 0),
              0);
    EXPECT_EQ(out.width, 0);  // untouched
  }
  // A size of 0x0 with an open codec is accepted, unlike the negative width above.
  EXPECT_EQ(e->SetVideoFormat(0, 0, 0, 1, 30, 20, 0, nullptr, 0), 1);
  EXPECT_EQ(e->QueryState(), kKezEditStateRecording);
  // Frames.
  EXPECT_EQ(e->WriteVideoFrame(1, nullptr, 10, "t", 2), 0);
  EXPECT_EQ(e->WriteVideoFrame(1, frames[0].data.data(), -1, "t", 2), 0);
  EXPECT_EQ(Write(e.get(), frames[0], "t"), 1);
  // The first frame fixes the format, so a later change is refused even with valid values.
  EXPECT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 0);
  // Chunks.
  const char* badTags[] = {nullptr, "", "TIM", "RIFF", "LIST", "T\x01ME"};
  // Refused are a missing tag, one shorter than four characters, the ids RIFF and LIST, which
  // would open a container and break the file's structure, and a tag with a control character.
  for (const char* tag : badTags) EXPECT_EQ(e->WriteChunk(tag, "x", 1), 0);
  EXPECT_EQ(e->WriteChunk("TIME", nullptr, 4), 0);
  EXPECT_EQ(e->WriteChunk("TIME", "x", -1), 0);
  EXPECT_EQ(e->WriteChunk("TIMEX", "x", 1), 1);  // the first four count
  // A refused argument is not a failed write: the editor keeps recording, and the file ends up
  // with the one good frame and the one good chunk.
  EXPECT_EQ(e->QueryState(), kKezEditStateRecording);
  e->CloseFile();
  EXPECT_EQ(e->QueryState(), kKezEditStateIdle);
  AviFileInfo info = Read(path);
  EXPECT_EQ(info.frames.size(), 1u);
  EXPECT_EQ(info.lastChunk.id, FourCC('T', 'I', 'M', 'E'));
}

TEST_F(AviEditorTest, OpenFailsWithoutFolderOrVolume) {
  V2Editor v2(KezEA_Create());
  DSEditor ds(KezEADS_Create());
  const std::string missing = temp_.Sub("no/such/folder/a.avi");
  // The folders are not created by the editor, so a path through missing ones fails to open.
  EXPECT_EQ(v2->OpenFile(missing.c_str(), 0, 0), 0);
  EXPECT_EQ(ds->OpenFile(missing.c_str()), 0);
  // A drive letter that is not configured has no volume.
  EXPECT_EQ(v2->OpenFile("q:\\rec\\a.avi", 0, 0), 0);
  EXPECT_EQ(v2->QueryState(), kKezEditStateIdle);
  v2->CloseFile();
}

TEST_F(AviEditorTest, DsSubStreamNeedsItsFormat) {
  const std::string path = temp_.Sub("ds.avi");
  DSEditor e(KezEADS_Create());
  ASSERT_EQ(e->OpenFile(path.c_str()), 1);
  KezDSVideoFormat format{320, 240, 3, 1, 30};
  EXPECT_EQ(e->SetSubStreamFormat(&format), 0);  // before the main stream
  EXPECT_EQ(e->SetVideoFormat(nullptr, 20, nullptr, 0, 0), 0);
  // The second argument is the size of the format record, not a quality. 12 is less than the
  // record's size and is refused.
  EXPECT_EQ(e->SetVideoFormat(&format, 12, nullptr, 0, 0), 0);
  ASSERT_EQ(e->SetVideoFormat(&format, 20, nullptr, 0, 0), 1);
  auto frames = SyntheticFrames(2, 100, 100, 1, 13);
  // Without a sub stream format the frame is refused, but the editor does not fail: the main frame
  // on the next line is still written.
  EXPECT_EQ(e->WriteSubStreamFrame(1, frames[0].data.data(), 100, "s", 2), 0);
  EXPECT_EQ(e->WriteVideoFrame(1, frames[0].data.data(), 100, "m", 2), 1);
  KezDSVideoFormat sub{160, 120, 3, 0, 0};    // timing left out: the main's
  EXPECT_EQ(e->SetSubStreamFormat(&sub), 0);  // too late now
  e->CloseFile();
  AviFileInfo info = Read(path);
  EXPECT_EQ(info.streams.size(), 1u);
  EXPECT_EQ(info.frames.size(), 1u);

  // Reuses the same editor and path. The first file is replaced, so the single frame found below
  // is the one written in this round.
  ASSERT_EQ(e->OpenFile(path.c_str()), 1);
  ASSERT_EQ(e->SetVideoFormat(&format, 20, nullptr, 0, 0), 1);
  ASSERT_EQ(e->SetSubStreamFormat(&sub), 1);
  // A sub frame may come first, and the main stream may stay without frames; the file still lists
  // both streams.
  EXPECT_EQ(e->WriteSubStreamFrame(1, frames[1].data.data(), 100, "s", 2), 1);
  e->CloseFile();
  info = Read(path);
  ASSERT_EQ(info.streams.size(), 2u);
  EXPECT_EQ(info.streams[1].header.rate, 30u);
  EXPECT_EQ(info.streams[1].header.scale, 1u);
  EXPECT_EQ(info.frames.size(), 1u);
  EXPECT_EQ(info.frames[0].stream, 1);
}

TEST_F(AviEditorTest, UnknownCodecIsTakenFromTheFirstFrame) {
  // The lengths are given because a string made from a plain literal would end at its first NUL.
  // After the start code 0 0 0 1 comes the NAL header: 0x67 & 0x1f = 7 is an H.264 parameter set,
  // (0x40 >> 1) & 0x3f = 32 an HEVC one. FF D8 begins a JPEG, and plain text matches nothing and
  // gives the fallback.
  struct Case {
    std::string frame;
    uint32_t fourcc;
  } cases[] = {
      {std::string("\0\0\0\1\x67\x42\0\x1e", 8) + std::string(50, 'a'),
       avi::kFourCCH264},
      {std::string("\0\0\0\1\x40\x01\x0c\x01", 8) + std::string(50, 'a'),
       avi::kFourCCHevc},
      {std::string("\xff\xd8\xff\xe0", 4) + std::string(50, 'a'),
       avi::kFourCCMjpeg},
      {std::string(60, 'a'), avi::kFallbackFourCC},
  };
  const std::string path = temp_.Sub("c.avi");
  for (const Case& c : cases) {
    DSEditor e(KezEADS_Create());
    ASSERT_EQ(e->OpenFile(path.c_str()), 1);
    KezDSVideoFormat main{320, 240, 0, 1, 30}, sub{160, 120, 0, 1, 30};
    ASSERT_EQ(e->SetVideoFormat(&main, 20, nullptr, 0, 0), 1);
    ASSERT_EQ(e->SetSubStreamFormat(&sub), 1);
    const int n = static_cast<int>(c.frame.size());
    ASSERT_EQ(e->WriteVideoFrame(1, c.frame.data(), n, "m", 2), 1);
    // The sub stream's first frame comes after the header is on its way.
    ASSERT_EQ(e->WriteSubStreamFrame(1, c.frame.data(), n, "s", 2), 1);
    e->CloseFile();
    AviFileInfo info = Read(path);
    ASSERT_EQ(info.streams.size(), 2u);
    // Both streams were set up with codec 0, so each must get the codec of its own first frame, in
    // the stream header and in the format alike.
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(info.streams[s].header.fccHandler, c.fourcc) << s;
      EXPECT_EQ(info.streams[s].format.compression, c.fourcc) << s;
    }
  }
}

TEST_F(AviEditorTest, EmptyFrameIsAnEmptyChunk) {
  const std::string path = temp_.Sub("z.avi");
  V2Editor e = OpenV2(path);
  auto frames = SyntheticFrames(2, 100, 100, 1, 14);
  ASSERT_EQ(Write(e.get(), frames[0], "a"), 1);
  // The empty frame still takes its place: it has a chunk of size 0, counts in the stream length
  // and carries its text. Dropping it would shift the timing of the frames after it.
  ASSERT_EQ(e->WriteVideoFrame(0, nullptr, 0, "b", 2), 1);
  ASSERT_EQ(Write(e.get(), frames[1], "c"), 1);
  e->CloseFile();
  AviFileInfo info = Read(path);
  ASSERT_EQ(info.frames.size(), 3u);
  EXPECT_EQ(info.frames[1].size, 0u);
  EXPECT_EQ(info.streams[0].header.length, 3u);
  EXPECT_EQ(info.texts.size(), 3u);
}

// A full disk makes the write that meets it fail; the object stays usable
// for CloseFile and Release, and the file keeps what reached it.
TEST_F(AviEditorTest, DiskFullFailsTheWriteAndLeavesADecodableFile) {
  // Measured against the 8192-byte buffer: 2000 fails in the first flush, 9000 lets one buffer
  // through, 40000 four and 100000 twelve.
  for (uint64_t limit : {2000ull, 9000ull, 40000ull, 100000ull}) {
    SCOPED_TRACE(limit);
    test::FaultPlatform fault;
    test::ScopedPlatform use(&fault);
    const std::string path = temp_.Sub("full.avi");
    V2Editor e = OpenV2(path, 8192);
    // Set only after OpenV2, so that opening the file and setting the format are not what fails.
    fault.SetDiskFullAfter(limit);
    auto frames = SyntheticFrames(100, 500, 1500, 30, 15);
    size_t written = 0;
    for (; written < frames.size(); ++written) {
      if (Write(e.get(), frames[written], "t") == 0) break;
    }
    ASSERT_LT(written, frames.size());
    EXPECT_EQ(e->QueryState(), kKezEditStateFailed);
    auto more = SyntheticFrames(1, 10, 10, 1, 16);
    // Ten bytes might still fit in the buffer, but a failed editor takes nothing more until the
    // file is closed.
    EXPECT_EQ(Write(e.get(), more[0], "t"), 0);
    EXPECT_EQ(e->WriteChunk("TIME", "x", 1), 0);
    e->CloseFile();
    EXPECT_EQ(e->QueryState(), kKezEditStateIdle);
    fault.ClearDiskFull();
    if (limit < 8192) {
      // Not even the first buffer fitted: nothing of use is left.
      EXPECT_EQ(FileSize(path), 0u);
    } else {
      AviFileInfo info = Read(path);
      EXPECT_FALSE(info.truncated);
      // `written` counts accepted frames, and some of them were only in the buffer when the disk
      // filled up. Those are lost, so the file may hold fewer. The header may lag further behind,
      // since it is patched separately from the data.
      EXPECT_LE(info.frames.size(), written);
      EXPECT_GT(info.frames.size(), 0u);
      EXPECT_LE(info.streams[0].header.length, info.frames.size());
    }
    // The object can record the next file.
    fault.ClearDiskFull();
    // Opening the same path again replaces the damaged file, so exactly one frame is found at the
    // end.
    ASSERT_EQ(e->OpenFile(path.c_str(), 0, 0), 1);
    ASSERT_EQ(e->SetVideoFormat(320, 240, 3, 1, 30, 20, 0, nullptr, 0), 1);
    ASSERT_EQ(Write(e.get(), frames[0], "t"), 1);
    e->CloseFile();
    EXPECT_EQ(Read(path).frames.size(), 1u);
  }
}

TEST_F(AviEditorTest, DirectlyWrittenFrameSurvivesALaterFailure) {
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  const std::string path = temp_.Sub("d.avi");
  V2Editor e = OpenV2(path, 4096);
  auto frames = SyntheticFrames(10, 500, 500, 30, 18);
  // Larger than the buffer, even, without text: its data is the last thing
  // written for it, straight to the file.
  frames[1].data.resize(20000, 'b');
  ASSERT_EQ(Write(e.get(), frames[0], "a"), 1);
  ASSERT_EQ(Write(e.get(), frames[1], ""), 1);
  fault.FailWrites(FileError::kHardIO);
  // Small frames are accepted as long as they fit in the buffer. The eight that are left take 8 *
  // 508 = 4064 bytes with their chunk headers, and their texts bring them over 4096, so the
  // failure must show before they run out.
  size_t i = 2;
  while (i < frames.size() && Write(e.get(), frames[i], "c") == 1) ++i;
  ASSERT_LT(i, frames.size());
  e->CloseFile();
  fault.FailWrites(FileError::kNone);
  AviFileInfo info = Read(path);
  // Exactly two: the frames accepted after the failure was switched on were only in the buffer and
  // never reached the file, while the large one was already there.
  ASSERT_EQ(info.frames.size(), 2u);
  EXPECT_EQ(info.frames[1].size, 20000u);
  EXPECT_FALSE(info.truncated);
}

TEST_F(AviEditorTest, FailingWritesNeverThrowOrCrash) {
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  const std::string path = temp_.Sub("w.avi");
  DSEditor e(KezEADS_Create());
  e->SetBufferSize(1024);
  ASSERT_EQ(e->OpenFile(path.c_str()), 1);
  KezDSVideoFormat format{320, 240, 3, 1, 30};
  ASSERT_EQ(e->SetVideoFormat(&format, 20, nullptr, 0, 0), 1);
  ASSERT_EQ(e->SetSubStreamFormat(&format), 1);
  fault.FailWrites(FileError::kHardIO);
  auto frames = SyntheticFrames(10, 600, 3000, 2, 17);
  int failures = 0;
  for (const auto& f : frames) {
    // == binds tighter than +=, so each refused frame adds 1.
    failures +=
        e->WriteVideoFrame(f.key, f.data.data(),
                           static_cast<int>(f.data.size()), "m", 2) == 0;
    failures +=
        e->WriteSubStreamFrame(f.key, f.data.data(),
                               static_cast<int>(f.data.size()), "s", 2) == 0;
  }
  // Of the 20 calls one may succeed: a first frame of little more than 600 bytes can still fit in
  // the 1024-byte buffer before a write is needed. After the first failed write the editor refuses
  // the rest.
  EXPECT_GE(failures, 19);
  // Has no result to check. It must only return quietly on a failed editor, as must the CloseFile
  // after it, which still meets failing writes.
  e->SetStreamData(1, 4, "data", 0);
  e->CloseFile();
  fault.FailWrites(FileError::kNone);
}

}  // namespace
}  // namespace kez::avitest
