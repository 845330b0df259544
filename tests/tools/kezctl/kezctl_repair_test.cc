// kezctl repair over recordings cut off the ways a recorder dies: files the
// editors wrote and then lost at a point of a table of cut points (inside a
// frame, inside an index, inside an OpenDML extension, right after the
// header), files abandoned with their index never written, and WAV files of
// a writer killed before its close.  Each repaired file is checked as a
// player sees it (ffprobe's frame count and duration, a decode after a seek
// into its middle) and for its frame bytes, which must be the ones written.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/avi/avi_editors.h"
#include "components/avi/avi_reader.h"
#include "filemgr/recording_format.h"
#include "filemgr/wave_file_writer.h"
#include "platform/platform.h"
#include "support/ini_file.h"
#include "testlib/scoped_drives.h"
#include "tests/components/avi/avi_test_util.h"
#include "testsupport/helper_process.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"
#include "tools/kezctl/kezctl.h"
#include "tools/kezctl/repair.h"
#include "tools/recording_host.h"

namespace kez::ctl {
namespace {

namespace fs = std::filesystem;
using avi::AviStreamHeader;
using avitest::TestFrame;

// Waits for `path` to exist, for at most 60 s.
bool AppearsWithin60s(const std::string& path) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The file is looked for before the clock is checked, so one that is already there returns true
  // at once, and one that never comes costs 60 s plus at most one 5 ms nap. Existence is all that
  // is tested: a caller learns that the writer got as far as creating the file, not what is in it.
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Frames decoded from one picture on after a seek to `seconds`; -1 when
// ffmpeg fails.
int64_t DecodedAfterSeek(const std::string& path, double seconds,
                         std::string* log) {
  // With -ss in front of -i ffmpeg seeks in the input, which needs a working index, instead of
  // decoding from the start and discarding. The framecrc output has a line per frame besides
  // header lines that begin with '#', and -v error keeps stderr empty unless something went wrong,
  // so callers can also check the log.
  media::CommandResult r =
      media::RunCommand({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v",
                         "error", "-ss", std::to_string(seconds), "-i", path,
                         "-frames:v", "1", "-f", "framecrc", "-"});
  *log = r.err;
  if (!r.ok()) return -1;
  int64_t frames = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') ++frames;
  }
  return frames;
}

// Everything main() would print and return for the arguments.
struct Ran {
  int code = 0;
  std::string out;
};
// Runs the command inside the test process. Standard output comes first and errors after it in one
// string, so a search in `out` finds a message whichever stream it went to.
Ran RunKezctl(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  Ran ran;
  ran.code = Run(args, out, err);
  ran.out = out.str() + err.str();
  return ran;
}

// Fixture that holds the real clip and a temporary folder. Record makes a file from the clip, the
// test damages and repairs it, and ExpectPlayable compares the result with the bytes the repair
// was given and with the clip itself.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    clip_ = avitest::RealClip(&why);
    // Without a clip the test is skipped, and frames_ stays empty. A derived fixture must look at
    // IsSkipped() itself, because the skip returns from this function alone.
    if (clip_ == nullptr) GTEST_SKIP() << why;
    frames_ = avitest::ClipFrames(*clip_);
  }

  // A file of the whole clip as the V2 editor writes it; its layout.
  std::string Record(const std::string& name, uint64_t segmentLimit, bool close,
                     avi::AviFileInfo* info) {
    const std::string path = temp_.Sub(name);
    avitest::WriteOptions options;
    options.segmentLimit = segmentLimit;
    options.close = close;
    std::string error;
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns a string. After a failure the path is still returned and
    // `info` may be unusable.
    EXPECT_TRUE(avitest::WriteV2File(path, frames_, options, &error)) << error;
    EXPECT_TRUE(avi::ReadAviFile(path, info).ok());
    return path;
  }

  // Checks that `path` is a complete file of the first `frames` frames of
  // the clip, as ReadAviFile and ffmpeg see it, holding the frame bytes of
  // `original` unchanged.
  void ExpectPlayable(const std::string& path, size_t frames,
                      const std::string& original, bool odml) {
    // An ASSERT that fails in here leaves this function but not the calling test, which goes on
    // with its next statement. The ones on the frame count and the streams guard the indexing that
    // follows them.
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
    EXPECT_FALSE(info.truncated);
    EXPECT_TRUE(info.endsWithLastChunk);
    ASSERT_EQ(info.frames.size(), frames);
    EXPECT_EQ(info.main.flags & avi::kAvifHasIndex, avi::kAvifHasIndex);
    ASSERT_FALSE(info.streams.empty());
    EXPECT_EQ(info.streams[0].header.length, frames);
    // The two layouts keep their index in different places: an OpenDML file has a standard index
    // for its stream and a total frame count, a plain file has the old index at the end. Either
    // way there must be one entry per frame kept.
    if (odml) {
      ASSERT_EQ(info.stdIndex.size(), 1u);
      EXPECT_EQ(info.stdIndex[0].size(), frames);
      EXPECT_EQ(info.odmlTotalFrames, frames);
    } else {
      EXPECT_TRUE(info.hasOldIndex);
      EXPECT_EQ(info.oldIndex.size(), frames);
    }
    const std::string bytes = test::ReadWholeFile(path);
    // A frame's offset is that of its chunk header, so the data starts 8 bytes on, after id and
    // size. Comparing at the same offset in both files proves that the repair moved no frame, and
    // comparing with the clip proves that the frame is the one recorded. The bound check comes
    // first because compare() would throw for a start past the end of `original` and would shorten
    // a range that runs over it.
    for (size_t i = 0; i < frames; ++i) {
      const avi::AviFrameInfo& f = info.frames[i];
      ASSERT_LE(f.offset + 8 + f.size, original.size());
      EXPECT_EQ(
          bytes.compare(f.offset + 8, f.size, original, f.offset + 8, f.size),
          0)
          << "frame " << i;
      EXPECT_EQ(bytes.compare(f.offset + 8, f.size, frames_[i].data), 0)
          << "frame " << i;
    }
    // A file cut right after its header has no picture to probe or decode, so its check ends with
    // the structure.
    if (frames == 0) return;
    media::StreamProbe probe = media::ProbeVideo(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.frames, static_cast<int64_t>(frames));
    EXPECT_NEAR(probe.duration, frames / 30.0, 0.05);
    std::string log;
    // The clip runs at 30 frames a second, so frames / 60 is the middle: 80 frames last 2.67 s and
    // the seek goes to 1.33 s. One decoded frame and an empty log mean that the index led to a
    // usable picture.
    EXPECT_EQ(DecodedAfterSeek(path, frames / 60.0, &log), 1) << log;
    EXPECT_EQ(log, "");
  }

  test::TempDir temp_;
  // Not deleted by the fixture, which just keeps the pointer RealClip returned; null means the
  // test was skipped.
  const media::H264Clip* clip_ = nullptr;
  std::vector<TestFrame> frames_;
};

// Where a file is cut, given the layout of the complete one.
struct CutCase {
  const char* name;
  bool odml;  // written with a small segment limit
  // Gives the number of bytes to keep. Some of these functions return 0 when the layout lacks the
  // part they look for, and the test fails on 0 instead of cutting there.
  uint64_t (*cutAt)(const avi::AviFileInfo& info);
};

// Keeps the 8-byte chunk header and half the data of frame 80. With the frame at offset 100000 and
// a size of 1000 the cut is at 100508, and frames 0 to 79 are the whole ones.
uint64_t MidFrame80(const avi::AviFileInfo& info) {
  return info.frames[80].offset + 8 + info.frames[80].size / 2;
}
// Four bytes in, the chunk id is there but its size is not, so the length of the last chunk cannot
// even be read.
uint64_t MidFrameHeader80(const avi::AviFileInfo& info) {
  return info.frames[80].offset + 4;
}
// Entries of idx1 take 16 bytes, so half the size is a multiple of 8 and the 3 more bytes put the
// cut inside an entry. With 100 entries the index has 1600 bytes and 803 stay: 50 entries and 3
// bytes of the next. The frames lie before the index and all stay whole.
uint64_t MidOldIndex(const avi::AviFileInfo& info) {
  for (const avi::AviChunkInfo& c : info.segments[0].chunks) {
    if (c.id == avi::kTagIdx1) return c.offset + 8 + c.size / 2 + 3;
  }
  return 0;
}
// Cuts at the first byte of the last trailer chunk, so what was written ahead of that chunk stays
// in full. The 0 for a file without trailer chunks makes the test fail.
uint64_t BeforeTimeChunk(const avi::AviFileInfo& info) {
  return info.trailerChunks.empty() ? 0
                                    : info.trailerChunks.back().first.offset;
}
// The cut is where the first frame's chunk would begin, so no frame is left and the repaired file
// must be a valid one of length 0.
uint64_t JustAfterHeader(const avi::AviFileInfo& info) {
  return info.frames[0].offset;
}
// The 200 bytes step over the headers at the start of the segment. The first frame beyond them
// loses the last two thirds of its data, while the frames of the earlier segments stay whole.
uint64_t MidFrameOfLastSegment(const avi::AviFileInfo& info) {
  const uint64_t start = info.segments.back().offset;
  for (const avi::AviFrameInfo& f : info.frames) {
    if (f.offset > start + 200) return f.offset + 8 + f.size / 3;
  }
  return 0;
}
// Counted from the start of the index chunk: 8 bytes of chunk header, 24 of index header, three
// entries of 8 bytes, then 5 bytes of the fourth entry, 61 in all. The index starts out readable
// but breaks off within an entry.
uint64_t MidStdIndexOfLastSegment(const avi::AviFileInfo& info) {
  if (info.streams.empty() || info.streams[0].superIndex.empty()) return 0;
  return info.streams[0].superIndex.back().offset + 8 + 24 + 8 * 3 + 5;
}
// The 24 bytes are the segment's RIFF header (12) and the header of its movi list (12), so the
// segment is there but holds nothing.
uint64_t AfterExtensionHeaders(const avi::AviFileInfo& info) {
  return info.segments.back().offset + 24;
}
// Six bytes leave the RIFF id and two of the four bytes of its size, so the segment's own header
// is incomplete.
uint64_t MidExtensionHeader(const avi::AviFileInfo& info) {
  return info.segments.back().offset + 6;
}

// A row's flag must fit its function: the ones that work on the last segment need a file with
// extension segments, which the small segment limit gives. MidOldIndex looks through the first
// segment for idx1. Further rows need just a name, the flag and a function.
const CutCase kCuts[] = {
    {"inside a frame", false, MidFrame80},
    {"inside a frame's chunk header", false, MidFrameHeader80},
    {"inside idx1", false, MidOldIndex},
    {"inside the TIME chunk", false, BeforeTimeChunk},
    {"just after the header", false, JustAfterHeader},
    {"inside a frame of an AVIX segment", true, MidFrameOfLastSegment},
    {"inside the last standard index", true, MidStdIndexOfLastSegment},
    {"right after an AVIX segment's headers", true, AfterExtensionHeaders},
    {"inside an AVIX segment's header", true, MidExtensionHeader},
};

TEST_F(RepairTest, FilesCutAnywhereBecomeCompleteRecordingsOfTheirWholeFrames) {
  for (const CutCase& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    avi::AviFileInfo complete;
    const std::string path =
        Record("cut.avi", cut.odml ? 150000 : 0, true, &complete);
    // With three segments the last is an extension and a whole extension lies before it, so the
    // repair has to keep one extension and mend another.
    if (cut.odml) {
      ASSERT_GE(complete.segments.size(), 3u);
    }
    const uint64_t at = cut.cutAt(complete);
    ASSERT_GT(at, 0u);
    // resize_file would lengthen the file with zeros if the cut lay past its end, and nothing
    // would have been cut.
    ASSERT_LT(at, complete.fileSize);
    fs::resize_file(path, at);
    // A frame counts as whole when its last data byte lies before the cut; ending exactly at the
    // cut is enough. A frame at 100000 of size 1000 ends at 101008, so a cut at 100508 does not
    // count it. This number, worked out from the complete layout, is what the repair must arrive
    // at from the cut file alone.
    size_t whole = 0;
    for (const avi::AviFrameInfo& f : complete.frames) {
      if (f.offset + 8 + f.size <= at) ++whole;
    }
    // Read after the cut and before the repair, so the frames are later compared with exactly what
    // the repair had to work with.
    const std::string cutBytes = test::ReadWholeFile(path);

    const RepairReport report = RepairRecording(path, false);
    EXPECT_EQ(report.outcome, RepairOutcome::kRepaired) << report.detail;
    ExpectPlayable(path, whole, cutBytes, cut.odml);

    // A second run finds nothing to do and changes nothing.
    const std::string repaired = test::ReadWholeFile(path);
    EXPECT_EQ(RepairRecording(path, false).outcome, RepairOutcome::kComplete);
    EXPECT_EQ(test::ReadWholeFile(path), repaired);
  }
}

// After a power cut ext4 may read the newest blocks of a file back as
// zeros (their sizes were committed before their data): a frame with such a
// block was never whole, and the file is cut before it.
TEST_F(RepairTest, FramesWithBlocksAPowerCutLeftAsZerosAreCutOff) {
  avi::AviFileInfo complete;
  const std::string path = Record("zeros.avi", 0, false, &complete);
  // The first frame from the 80th on, between key frames, that ends in a
  // block of its own (at least 512 of its bytes in it, more than the 16 zero
  // bytes a frame cannot end in): the file's blocks from that one on are zeros.
  size_t victim = 80;
  uint64_t block = 0;
  for (; victim < complete.frames.size(); ++victim) {
    const avi::AviFrameInfo& f = complete.frames[victim];
    const uint64_t end = f.offset + 8 + f.size;
    // Rounds the frame's end down to the start of its 4096-byte block. A frame that ends at 10000
    // gives block 8192 with 1808 of its bytes in it, which is enough. The data must also begin
    // before the block, so that the chunk header and some data survive and only the zeros tell
    // that the frame is damaged. Multiples of 30 are passed over as key frames.
    block = end / 4096 * 4096;
    if (victim % 30 != 0 && block > f.offset + 8 && end - block >= 512) break;
  }
  // Also catches a loop that found no frame, as `victim` then equals the frame count. At least one
  // more frame must follow, so that the zeros run on over later chunks too.
  ASSERT_LT(victim + 1, complete.frames.size());
  std::string bytes = test::ReadWholeFile(path);
  // The length stays the same and only the content goes, so the file size gives no hint of the
  // damage.
  bytes.replace(block, bytes.size() - block, bytes.size() - block, '\0');
  test::WriteWholeFile(path, bytes);

  const RepairReport report = RepairRecording(path, false);
  EXPECT_EQ(report.outcome, RepairOutcome::kRepaired) << report.detail;
  // Frames count from 0, so `victim` is also the number of frames before the damaged one, the ones
  // that must remain.
  ExpectPlayable(path, victim, bytes, false);
}

TEST_F(RepairTest, AbandonedFilesGetTheirIndexes) {
  for (uint64_t segmentLimit : {uint64_t{0}, uint64_t{150000}}) {
    SCOPED_TRACE(segmentLimit);
    avi::AviFileInfo abandoned;
    const std::string path =
        Record("abandoned.avi", segmentLimit, false, &abandoned);
    // Makes sure that the file really lacks its index; if the writer had set the flag, the repair
    // would have nothing to prove here.
    EXPECT_EQ(abandoned.main.flags & avi::kAvifHasIndex, 0u);
    const std::string before = test::ReadWholeFile(path);
    const RepairReport report = RepairRecording(path, false);
    EXPECT_EQ(report.outcome, RepairOutcome::kRepaired) << report.detail;
    // No frame was cut, so the whole clip must come back and only the indexes and header values
    // are new.
    ExpectPlayable(path, frames_.size(), before, segmentLimit != 0);
  }
}

TEST_F(RepairTest, BothStreamsOfADSFileGetTheirIndexes) {
  std::string why;
  const media::H264Clip* subClip = avitest::RealSubClip(&why);
  if (subClip == nullptr) GTEST_SKIP() << why;
  const std::vector<TestFrame> sub = avitest::ClipFrames(*subClip);
  for (uint64_t segmentLimit : {uint64_t{0}, uint64_t{150000}}) {
    SCOPED_TRACE(segmentLimit);
    const std::string path = temp_.Sub("ds.avi");
    avitest::WriteOptions options;
    options.segmentLimit = segmentLimit;
    std::string error;
    ASSERT_TRUE(avitest::WriteDSFile(path, frames_, sub, options, &error))
        << error;
    avi::AviFileInfo complete;
    ASSERT_TRUE(avi::ReadAviFile(path, &complete).ok());
    // Cut inside main-stream frame 90.
    const avi::AviFrameInfo* cutFrame = nullptr;
    // Counts the frames of both streams in file order until main-stream frame 90 is reached. Then
    // `main` is 90 and `subs` is the number of second-stream frames stored ahead of the cut, which
    // are the lengths the repaired headers must show.
    size_t main = 0, subs = 0;
    for (const avi::AviFrameInfo& f : complete.frames) {
      if (f.stream == 0 && main == 90) {
        cutFrame = &f;
        break;
      }
      ++(f.stream == 0 ? main : subs);
    }
    ASSERT_NE(cutFrame, nullptr);
    fs::resize_file(path, cutFrame->offset + 8 + cutFrame->size / 2);
    const std::string cut = test::ReadWholeFile(path);

    const RepairReport report = RepairRecording(path, false);
    EXPECT_EQ(report.outcome, RepairOutcome::kRepaired) << report.detail;
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
    EXPECT_FALSE(info.truncated);
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(info.streams[0].header.length, main);
    EXPECT_EQ(info.streams[1].header.length, subs);
    // OpenDML files have a standard index for each of the two streams, while the old index lists
    // the frames of both in one table, hence the sum.
    if (segmentLimit != 0) {
      ASSERT_EQ(info.stdIndex.size(), 2u);
      EXPECT_EQ(info.stdIndex[0].size(), main);
      EXPECT_EQ(info.stdIndex[1].size(), subs);
    } else {
      EXPECT_EQ(info.oldIndex.size(), main + subs);
    }
    const std::string bytes = test::ReadWholeFile(path);
    for (const avi::AviFrameInfo& f : info.frames) {
      ASSERT_EQ(bytes.compare(f.offset + 8, f.size, cut, f.offset + 8, f.size),
                0);
    }
    media::StreamProbe probe = media::ProbeVideo(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.frames, static_cast<int64_t>(main));
    std::string log;
    EXPECT_EQ(DecodedAfterSeek(path, main / 60.0, &log), 1) << log;
  }
}

TEST_F(RepairTest, TimeChunkStaysTheLastChunkAfterTheIndexes) {
  // Closed completely but the header's last patch never reached the disk.
  avi::AviFileInfo complete;
  const std::string path = Record("unpatched.avi", 0, true, &complete);
  ASSERT_EQ(complete.trailerChunks.size(), 1u);
  const std::string closed = test::ReadWholeFile(path);
  std::string bytes = closed;
  const uint32_t zero = 0;
  // Sets back what a close patches last, the RIFF size at offset 4 and the index flag, while the
  // index and the TIME chunk stay in the file.
  std::memcpy(bytes.data() + 4, &zero, 4);  // RIFF size
  // The main header's fields start at 32: 12 bytes of RIFF header, 12 of the hdrl list header and
  // 8 of the avih chunk header. The value is read, changed in one bit and put back, so the other
  // flags survive.
  const size_t flags = 32 + offsetof(avi::AviMainHeader, flags);
  uint32_t flagValue = 0;
  std::memcpy(&flagValue, bytes.data() + flags, 4);
  flagValue &= ~avi::kAvifHasIndex;
  std::memcpy(bytes.data() + flags, &flagValue, 4);
  test::WriteWholeFile(path, bytes);

  EXPECT_EQ(RepairRecording(path, false).outcome, RepairOutcome::kRepaired);
  avi::AviFileInfo info;
  ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
  ASSERT_EQ(info.trailerChunks.size(), 1u);
  EXPECT_EQ(info.trailerChunks[0].first.id, avi::FourCC('T', 'I', 'M', 'E'));
  EXPECT_EQ(info.trailerChunks[0].second, avitest::TimeRecord());
  EXPECT_EQ(info.lastChunk.id, avi::FourCC('T', 'I', 'M', 'E'));
  ExpectPlayable(path, frames_.size(), bytes, false);
  // Byte for byte what the writer's close made.
  EXPECT_EQ(test::ReadWholeFile(path), closed);
}

// Done for both layouts, since a complete file is recognized by different indexes in each. The
// byte comparison would show a rewrite that the reported outcome does not mention.
TEST_F(RepairTest, CompleteFilesAreLeftAlone) {
  for (uint64_t segmentLimit : {uint64_t{0}, uint64_t{150000}}) {
    avi::AviFileInfo complete;
    const std::string path =
        Record("complete.avi", segmentLimit, true, &complete);
    const std::string before = test::ReadWholeFile(path);
    EXPECT_EQ(RepairRecording(path, false).outcome, RepairOutcome::kComplete);
    EXPECT_EQ(test::ReadWholeFile(path), before);
  }
}

// ---- WAV

// The audio clip (IMA ADPCM, as the file manager records it), and the
// writer's format record for it.
bool LoadAudioClip(media::WavData* wav) {
  std::string path, error;
  // The clip is read only once EnsureAdpcmClip has succeeded and filled in its path. The error
  // text is dropped, so callers learn no more than that it failed.
  return media::EnsureAdpcmClip(10, media::DefaultCacheFolder(), &path,
                                &error) &&
         media::ReadWav(path, wav, &error);
}
WaveFormat FormatOf(const media::WavFormat& clip) {
  // The 2 is the number of extra format bytes. They hold the samples per block, which IMA ADPCM
  // needs to turn a data size into a sample count, and are copied in below.
  WaveFormat f{clip.formatTag,
               clip.channels,
               clip.sampleRate,
               clip.avgBytesPerSecond,
               clip.blockAlign,
               clip.bitsPerSample,
               2,
               {}};
  std::memcpy(f.extra, &clip.samplesPerBlock, 2);
  return f;
}

// Writes the clip's audio blocks through the library's WAV writer and ends
// the process without closing it, as a killed recorder does.
KEZ_TEST_HELPER(wav_killed_before_close) {
  media::WavData wav;
  // Each failure has an exit code of its own, so the test's comparison with 0 shows in its message
  // which step went wrong.
  if (!LoadAudioClip(&wav)) return 2;
  const media::WavData* audio = &wav;
  WaveFileWriter writer;
  const WaveFormat format = FormatOf(wav.format);
  if (writer.Open(args.at(0), &format, WaveFileWriter::kModeReadWrite) < 0) {
    return 3;
  }
  int32_t written = 0;
  const size_t blocks = std::stoul(args.at(1));
  // Stops at the number asked for or at the end of the clip, whichever comes first.
  for (size_t i = 0; i < blocks && i < audio->BlockCount(); ++i) {
    const std::string_view block = audio->Block(i);
    writer.Write(static_cast<uint32_t>(block.size()),
                 reinterpret_cast<const uint8_t*>(block.data()), &written);
  }
  // _exit runs no destructors, so `writer` gets no chance to finish the file; a plain return would
  // destroy it in the normal way.
  _exit(0);
}

TEST(RepairWavTest, KilledWriterFilesGetTheirSizesAndSampleCount) {
  const std::string missing = media::ToolsMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  test::TempDir temp;
  for (const char* blocks : {"150", "300"}) {
    const std::string path = temp.Sub(std::string("killed") + blocks + ".wav");
    ASSERT_EQ(test::RunHelper("wav_killed_before_close", {path, blocks}), 0);
    // Whatever reached the disk, and then a cut inside a block.
    const uint64_t onDisk = fs::file_size(path);
    // The header takes 60 bytes: RIFF 12, fmt 8 + 20, fact 8 + 4 and the data chunk's header 8. A
    // longer file has at least some audio in it.
    ASSERT_GT(onDisk, 60u);
    // Both turns work on the same file. The first repairs what the killed writer left; the second
    // cuts that repaired file 77 bytes below its first size, so its header then promises more data
    // than there is.
    for (uint64_t cut : {onDisk, onDisk - 77}) {
      fs::resize_file(path, cut);
      const RepairReport report = RepairRecording(path, false);
      EXPECT_EQ(report.outcome, RepairOutcome::kRepaired) << report.detail;
      media::WavData wav;
      std::string error;
      ASSERT_TRUE(media::ReadWav(path, &wav, &error)) << error;
      const std::string bytes = test::ReadWholeFile(path);
      const size_t dataAt = bytes.find("data");
      ASSERT_NE(dataAt, std::string::npos);
      // Counted from `cut` and not from the repaired file's size, which may include a pad byte
      // that is no audio. With "data" at 52 and a cut at 5061 the chunk must hold 5001 bytes.
      EXPECT_EQ(wav.data.size(), cut - dataAt - 8);
      uint32_t riffSize = 0, fact = 0;
      std::memcpy(&riffSize, bytes.data() + 4, 4);
      // The RIFF size leaves out its own 8-byte header but includes a pad byte, so here the size
      // of the file as it now stands is the measure.
      EXPECT_EQ(riffSize, bytes.size() - 8);
      const size_t factAt = bytes.find("fact");
      ASSERT_NE(factAt, std::string::npos);
      // The sample count follows the chunk's 8-byte header. It must match the data that is left,
      // because the probe below derives the expected duration from it: 80000 samples at 8000 a
      // second are 10 s.
      std::memcpy(&fact, bytes.data() + factAt + 8, 4);
      EXPECT_EQ(fact, WaveSampleCount(FormatOf(wav.format), wav.data.size()));
      media::StreamProbe probe = media::ProbeAudio(path);
      ASSERT_TRUE(probe.ok) << probe.error;
      EXPECT_NEAR(probe.duration, fact / 8000.0, 0.07);
      EXPECT_EQ(RepairRecording(path, false).outcome, RepairOutcome::kComplete);
    }
  }
}

// ---- The command: journal, files in use, files not understood, dry run

// Keeps an AVI file open for writing through the editor until the file
// args[1] appears (at most 60 s); args[2] appears once it has frames.
KEZ_TEST_HELPER(hold_avi_open) {
  std::string why;
  const media::H264Clip* clip = avitest::RealClip(&why);
  if (clip == nullptr) return 2;
  const std::vector<TestFrame> frames = avitest::ClipFrames(*clip);
  CAviEditorV2 editor;
  editor.Initialize();
  editor.SetBufferSize(1024);
  if (editor.OpenFile(args.at(0).c_str(), 0, 0) != 1) return 3;
  uint8_t output[24] = {};
  editor.SetVideoFormat(320, 240, 3, 1, 30, 20, 0, output, 0);
  for (size_t i = 0; i < 20; ++i) {
    editor.WriteVideoFrame(frames[i].key, frames[i].data.data(),
                           static_cast<int>(frames[i].data.size()), nullptr, 0);
  }
  // The frames are flushed before the ready file appears. The test reads the video as soon as it
  // sees that file and later expects the same bytes, so nothing may be written in between.
  editor.Flush();
  test::WriteWholeFile(args.at(2), "ready");
  if (!AppearsWithin60s(args.at(1))) return 4;
  editor.CloseFile();
  return 0;
}

// Adds to RepairTest a journal in the temporary folder and points KEZ_EXE_FOLDER there, so that a
// repair without file names finds it.
class RepairCommandTest : public RepairTest {
 protected:
  void SetUp() override {
    RepairTest::SetUp();
    // The base class may have skipped, which returns from its own SetUp alone; without this check
    // the rest would run for a skipped test.
    if (IsSkipped()) return;
    exeFolder_ =
        std::make_unique<test::ScopedSetting>("KEZ_EXE_FOLDER", temp_.path());
  }

  std::string JournalPath() const { return temp_.Sub(kJournalFileName); }

  // A journal that lists `paths` as open, stream i of camera 1 each.
  void WriteJournal(const std::vector<std::string>& paths) {
    // The keys are spelled out here, while JournalStatusOf builds them from kJournalStatusKey, so
    // the two have to agree. The place of a path in `paths` is its stream number in the later
    // status checks.
    std::string text = "[camera1]\r\n";
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string n = std::to_string(i);
      text += "file" + n + "_Path=" + paths[i] + "\r\nfile" + n +
              "_width=320\r\nfile" + n + "_height=240\r\nfile" + n +
              "_codec=3\r\nfile" + n + "_open_status=1\r\n";
    }
    test::WriteWholeFile(JournalPath(), text);
  }
  int JournalStatus(int stream) { return JournalStatusOf("camera1", stream); }
  int JournalStatusOf(const char* section, int stream) {
    char key[32];
    std::snprintf(key, sizeof key, kJournalStatusKey, stream);
    // The journal is opened anew on each call, so a status that kezctl has just changed is seen.
    return IniFile(JournalPath()).GetInt(section, key, -1);
  }

  // Destroyed before temp_, which belongs to the base class, so the setting is gone before the
  // folder it points to.
  std::unique_ptr<test::ScopedSetting> exeFolder_;
};

TEST_F(RepairCommandTest, RepairsWhatTheJournalListsAndMarksItClosed) {
  avi::AviFileInfo info;
  const std::string video = Record("left.avi", 0, false, &info);
  const std::string unknown = temp_.Sub("noise.avi");
  test::WriteWholeFile(unknown, std::string(5000, '\x5a'));
  // Streams 0, 1 and 2 are a file that can be repaired, one that cannot be understood and one that
  // does not exist. One run has to deal with all three without the bad ones stopping the good one.
  WriteJournal({video, unknown, temp_.Sub("gone.avi")});
  const std::string videoBefore = test::ReadWholeFile(video);
  const std::string journalBefore = test::ReadWholeFile(JournalPath());

  // A dry run says what it would do and changes nothing.
  Ran dry = RunKezctl({"repair", "--dry-run"});
  EXPECT_NE(dry.code, 0) << dry.out;  // the noise cannot be repaired
  EXPECT_NE(dry.out.find(video + ": would repair"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find(temp_.Sub("gone.avi") + ": missing"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(test::ReadWholeFile(video), videoBefore);
  EXPECT_EQ(test::ReadWholeFile(JournalPath()), journalBefore);

  Ran ran = RunKezctl({"repair"});
  // The code is 1 although the video was repaired: one file that cannot be repaired is enough to
  // make the whole run report failure.
  EXPECT_EQ(ran.code, 1) << ran.out;
  EXPECT_NE(ran.out.find(video + ": repaired"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find(unknown + ": "), std::string::npos) << ran.out;
  ExpectPlayable(video, frames_.size(), videoBefore, false);
  EXPECT_EQ(JournalStatus(0), kJournalClosed);
  // The file it could not understand stays as it was, and open.
  EXPECT_EQ(test::ReadWholeFile(unknown), std::string(5000, '\x5a'));
  EXPECT_EQ(JournalStatus(1), kJournalOpen);
  EXPECT_EQ(JournalStatus(2), kJournalOpen);

  // Given by name, the repaired file needs nothing more.
  Ran again = RunKezctl({"repair", video});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;
}

// A recorder killed right after an open leaves that file, or its companion
// WAV, empty: the repair says so and does not fail.
TEST_F(RepairCommandTest, EmptyFilesOfAKilledRecorderAreNothingToRepair) {
  avi::AviFileInfo info;
  const std::string camFolder = temp_.Sub("Events/cam01");
  const std::string audFolder = temp_.Sub("Events/aud01");
  fs::create_directories(camFolder);
  fs::create_directories(audFolder);
  const std::string video = Record("left.avi", 0, false, &info);
  // Video and audio share the name "left" in the sibling folders cam01 and aud01. The journal
  // written below lists the videos alone, so a message about left.wav shows that the repair found
  // the companion through the video's path.
  const std::string listed = camFolder + "/left.avi";
  fs::rename(video, listed);
  const std::string audio = audFolder + "/left.wav";
  test::WriteWholeFile(audio, "");
  const std::string emptyVideo = camFolder + "/new.avi";
  test::WriteWholeFile(emptyVideo, "");
  // The journal's paths as the library writes them.
  auto windows = [](std::string p) {
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
  };
  WriteJournal({windows(listed), windows(emptyVideo)});

  Ran ran = RunKezctl({"repair"});
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find(": repaired"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("left.wav: empty, nothing to repair"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("new.avi: empty, nothing to repair"),
            std::string::npos)
      << ran.out;
  EXPECT_EQ(JournalStatus(0), kJournalClosed);
  EXPECT_EQ(test::ReadWholeFile(audio), "");
  EXPECT_EQ(test::ReadWholeFile(emptyVideo), "");
}

TEST_F(RepairCommandTest, FilesInUseAreSkippedUntouched) {
  const std::string video = temp_.Sub("live.avi");
  const std::string stop = temp_.Sub("stop"), ready = temp_.Sub("ready");
  const pid_t helper = test::StartHelper("hold_avi_open", {video, stop, ready});
  ASSERT_TRUE(AppearsWithin60s(ready));
  WriteJournal({video});
  // Read once the helper has flushed and gone idle, so a later difference can only come from
  // kezctl.
  const std::string before = test::ReadWholeFile(video);

  // Run once through the journal and once with the file named, as both ways must notice the
  // writer. A file in use is no failure, hence code 0, and its entry stays open for a later
  // repair.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"repair"}, {"repair", video}}) {
    Ran ran = RunKezctl(args);
    EXPECT_EQ(ran.code, 0) << ran.out;
    EXPECT_NE(ran.out.find(video + ": in use"), std::string::npos) << ran.out;
    EXPECT_EQ(test::ReadWholeFile(video), before);
    EXPECT_EQ(JournalStatus(0), kJournalOpen);
  }
  // Lets the helper close its file and end. Its exit code 0 shows that it held the file open until
  // now and did not give up earlier.
  test::WriteWholeFile(stop, "stop");
  EXPECT_EQ(test::WaitHelper(helper), 0);
}

TEST_F(RepairCommandTest, FilesNotUnderstoodAreReportedAndLeftAsTheyAre) {
  // Two entries are built with explicit lengths, 16 and 24, because they contain zero bytes at
  // which a plain literal would end. The header case declares an hdrl list of 32 bytes of which
  // just the 4-byte list type is there.
  const std::string cases[][2] = {
      {"text.avi", "not a recording at all"},
      {"riff.avi", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)},
      {"header.avi", std::string("RIFF\0\0\0\0AVI LIST\x20\0\0\0hdrl", 24)},
      {"empty.avi", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    const std::string path = temp_.Sub(c[0]);
    test::WriteWholeFile(path, c[1]);
    Ran ran = RunKezctl({"repair", path});
    // This goes for the empty file too: named on the command line it gives code 1, whereas an
    // empty file listed in the journal gives 0.
    EXPECT_EQ(ran.code, 1) << ran.out;
    EXPECT_NE(ran.out.find(path + ": "), std::string::npos) << ran.out;
    EXPECT_EQ(test::ReadWholeFile(path), c[1]);
  }
  Ran missing = RunKezctl({"repair", temp_.Sub("nowhere.avi")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("not found"), std::string::npos) << missing.out;
}

// A recorder: the library loaded as a host loads it, one camera with audio
// recording into args[0] (the drive folder of D:), its journal in
// KEZ_EXE_FOLDER.  Once its frames have been handed to the library it
// writes args[1] and waits to be killed.
KEZ_TEST_HELPER(record_until_killed) {
  setenv("KEZ_DRIVES", ("d=" + args.at(0) + ",capacity_mb=100000").c_str(), 1);
  std::string why;
  const media::H264Clip* clip = avitest::RealClip(&why);
  media::WavData audio;
  if (clip == nullptr || !LoadAudioClip(&audio)) return 2;
  host::Library library;
  if (!library.Load(host::DefaultLibraryPath(), &why)) return 3;
  host::EventLog events;
  host::CameraSetup setup;
  setup.camera = 4;
  setup.storagePaths = {"D:\\rec\\"};
  setup.width = 320;
  setup.height = 240;
  host::CameraWriter writer(library, setup);
  if (!writer.Connect(&events, &why)) return 4;
  // 100 frames at 30 a second are 3.3 s, far below the 1000 s roll, so the recording stays in one
  // file and the test can take the .avi it finds.
  host::FeedOptions options;
  options.videoFrames = 100;
  options.fps = 30;
  options.rollSeconds = 1000;
  options.audio = true;
  options.start = std::chrono::system_clock::now();
  host::CameraFeed feed(&writer, clip, &audio, options);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!feed.Done()) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    // When there is no room the step is put off for 1 ms and tried again, so no frame is dropped.
    // The deadline is checked on every turn and also covers the wait for the last bytes below.
    if (!writer.HasRoom(50)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!feed.Step()) return 6;
  }
  // Sent is not yet written: the ready file must not appear before the library has caught up, or
  // the kill would come at a less certain point.
  while (writer.BytesWritten() < writer.bytesSent()) {
    if (std::chrono::steady_clock::now() > deadline) return 7;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  test::WriteWholeFile(args.at(1), "ready");
  // pause() returns after a handled signal, hence the loop. SIGKILL cannot be handled, so no
  // destructor runs and the recording stays unclosed.
  for (;;) pause();
}

TEST_F(RepairCommandTest, RecordingOfAKilledRecorderIsRepairedFromItsJournal) {
  const std::string drive = temp_.Sub("drive_d");
  fs::create_directories(drive);
  const std::string ready = temp_.Sub("ready");
  test::ScopedSetting lockDir("KEZ_LOCK_DIR", temp_.Sub("locks"));
  const pid_t recorder =
      test::StartHelper("record_until_killed", {drive, ready});
  ASSERT_TRUE(AppearsWithin60s(ready));
  ASSERT_EQ(kill(recorder, SIGKILL), 0);
  // A helper ended by a signal is reported as 128 plus its number, 137 here; another value would
  // mean that it ended by itself before the kill.
  EXPECT_EQ(test::WaitHelper(recorder), 128 + SIGKILL);

  // The recorder set KEZ_DRIVES in its own process, so the same value is needed here for kezctl to
  // find the D: paths of the journal in this folder.
  test::ScopedSetting drives("KEZ_DRIVES",
                             "d=" + drive + ",capacity_mb=100000");
  std::string video, audio;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (entry.path().extension() == ".avi") video = entry.path();
    if (entry.path().extension() == ".wav") audio = entry.path();
  }
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  const std::string before = test::ReadWholeFile(video);
  ASSERT_EQ(JournalStatusOf("camera4", 0), kJournalOpen);
  Ran status = RunKezctl({"status"});
  EXPECT_NE(status.out.find("left open"), std::string::npos) << status.out;

  Ran ran = RunKezctl({"repair"});
  EXPECT_EQ(ran.code, 0) << ran.out;
  EXPECT_NE(ran.out.find(": repaired"), std::string::npos) << ran.out;
  EXPECT_EQ(JournalStatusOf("camera4", 0), kJournalClosed);

  avi::AviFileInfo info;
  ASSERT_TRUE(avi::ReadAviFile(video, &info).ok());
  EXPECT_FALSE(info.truncated);
  EXPECT_TRUE(info.hasOldIndex);
  // 100 frames were handed over, but how many reached the disk before the kill is not fixed. The
  // test asks for more than 30, and from here on measures the file by the frames it holds.
  ASSERT_GT(info.frames.size(), 30u);
  EXPECT_EQ(info.oldIndex.size(), info.frames.size());
  const std::string bytes = test::ReadWholeFile(video);
  for (const avi::AviFrameInfo& f : info.frames) {
    ASSERT_EQ(bytes.compare(f.offset + 8, f.size, before, f.offset + 8, f.size),
              0);
  }
  const AviStreamHeader& sh = info.streams[0].header;
  // Taken from the stream header and not from a fixed 30 a second, as the library chose scale and
  // rate. The cast comes first to avoid an integer division: 90 frames with scale 1 and rate 30
  // give 3.0 s.
  const double seconds =
      static_cast<double>(info.frames.size()) * sh.scale / sh.rate;
  media::StreamProbe probe = media::ProbeVideo(video);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.frames, static_cast<int64_t>(info.frames.size()));
  EXPECT_NEAR(probe.duration, seconds, 0.05);
  std::string log;
  EXPECT_EQ(DecodedAfterSeek(video, seconds / 2, &log), 1) << log;

  EXPECT_NE(ran.out.find(".wav: repaired"), std::string::npos) << ran.out;
  media::WavData wav;
  std::string error;
  EXPECT_TRUE(media::ReadWav(audio, &wav, &error)) << error;
  // What is left after the 60-byte header is audio, less a pad byte when its size is odd. 5001
  // bytes of audio make a file of 5062: 5062 - 60 - 1 = 5001.
  EXPECT_EQ(wav.data.size(), fs::file_size(audio) - 60 - (wav.data.size() & 1));
  media::StreamProbe sound = media::ProbeAudio(audio);
  EXPECT_TRUE(sound.ok) << sound.error;

  // Nothing is left to do.
  Ran again = RunKezctl({"repair"});
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("lists no open file"), std::string::npos)
      << again.out;
}

TEST(RepairOptionsTest, ParsesFilesAndDryRun) {
  Options options;
  std::string error;
  ASSERT_TRUE(
      ParseOptions({"repair", "--dry-run", "a.avi", "b.wav"}, &options, &error))
      << error;
  EXPECT_TRUE(options.dryRun);
  EXPECT_EQ(options.files, (std::vector<std::string>{"a.avi", "b.wav"}));
  Options bad;
  // --json is refused together with repair. The parse goes into a fresh Options, so nothing from
  // the first call can influence it.
  EXPECT_FALSE(ParseOptions({"repair", "--json"}, &bad, &error));
}

}  // namespace
}  // namespace kez::ctl
