// What ffmpeg and ffprobe make of the files the editors write: every frame
// decodes, key frames are where the camera put them, nothing is warned
// about, the files convert to Matroska, and files cut off anywhere still
// decode up to their last complete frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "avi_test_util.h"
#include "components/avi/avi_reader.h"
#include "testlib/fault_platform.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"

namespace kez::avitest {
namespace {

using media::CommandResult;
using media::RunCommand;

class AviFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    clip_ = RealClip(&why);
    if (clip_ == nullptr) GTEST_SKIP() << why;
    frames_ = ClipFrames(*clip_);
  }

  std::vector<int64_t> ClipKeyFrames() const {
    std::vector<int64_t> keys;
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (frames_[i].key) keys.push_back(static_cast<int64_t>(i));
    }
    return keys;
  }

  // Everything ffmpeg says about `path` at the warning level when decoding
  // every stream and when copying it into Matroska; empty for a clean file.
  std::string Complaints(const std::string& path) {
    std::string log;
    CommandResult decode =
        RunCommand({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v",
                    "warning", "-i", path, "-map", "0", "-f", "null", "-"});
    if (!decode.ok()) log += "decode failed (" + decode.err + ")\n";
    log += decode.err;
    const std::string mkv = temp_.Sub("copy.mkv");
    CommandResult copy = RunCommand({"ffmpeg", "-nostdin", "-hide_banner",
                                     "-nostats", "-v", "warning", "-y", "-i",
                                     path, "-map", "0", "-c", "copy", mkv});
    if (!copy.ok()) log += "copy to mkv failed (" + copy.err + ")\n";
    log += WithoutUnsetTimestampNotice(copy.err);
    return log;
  }

  // ffmpeg 5.1's muxers say "Timestamps are unset in a packet" for every
  // H.264 stream copied out of any AVI file (AVI has decode times only, and
  // ffmpeg does not derive presentation times for H.264; its own AVI files
  // get the same line), so the line says nothing about our files.
  static std::string WithoutUnsetTimestampNotice(const std::string& log) {
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t end = log.find('\n', pos);
      if (end == std::string::npos) end = log.size() - 1;
      std::string line = log.substr(pos, end + 1 - pos);
      if (line.find("Timestamps are unset in a packet") == std::string::npos) {
        out += line;
      }
      pos = end + 1;
    }
    return out;
  }

  // Decodes the first video stream of `path` and returns the number of
  // pictures the decoder produced (-1 when ffmpeg fails); `*log` receives
  // what ffmpeg reported at the error level.
  static int64_t DecodeFrames(const std::string& path, std::string* log) {
    CommandResult r = RunCommand({"ffmpeg", "-nostdin", "-hide_banner",
                                  "-nostats", "-v", "error", "-i", path, "-map",
                                  "0:v:0", "-f", "framecrc", "-"});
    *log = r.err;
    if (!r.ok()) return -1;
    int64_t frames = 0;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t end = r.out.find('\n', pos);
      if (end == std::string::npos) end = r.out.size();
      if (end > pos && r.out[pos] != '#') ++frames;
      pos = end + 1;
    }
    return frames;
  }

  // Packets per stream (index order) without decoding.
  std::vector<int64_t> PacketCounts(const std::string& path) {
    CommandResult r =
        RunCommand({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                    "stream=nb_read_packets", "-of", "csv=p=0", path});
    std::vector<int64_t> counts;
    if (!r.ok()) return counts;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t end = r.out.find('\n', pos);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(pos, end - pos);
      if (!line.empty()) counts.push_back(std::stoll(line));
      pos = end + 1;
    }
    return counts;
  }

  test::TempDir temp_;
  const media::H264Clip* clip_ = nullptr;
  std::vector<TestFrame> frames_;
};

TEST_F(AviFfmpegTest, V2FileDecodesEveryFrameSilently) {
  const std::string path = temp_.Sub("v2.avi");
  std::string error;
  ASSERT_TRUE(WriteV2File(path, frames_, WriteOptions(), &error)) << error;

  media::StreamProbe probe = media::ProbeVideo(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.height, 240);
  EXPECT_EQ(probe.frames, static_cast<int64_t>(frames_.size()));
  EXPECT_NEAR(probe.duration, frames_.size() / 30.0, 0.05);
  EXPECT_EQ(media::ProbeKeyFrames(path), ClipKeyFrames());
  EXPECT_EQ(Complaints(path), "");
  media::StreamProbe copy = media::ProbeVideo(temp_.Sub("copy.mkv"));
  EXPECT_EQ(copy.frames, static_cast<int64_t>(frames_.size()));
}

TEST_F(AviFfmpegTest, DsFileHasTwoVideoStreamsThatDecode) {
  std::string why;
  const media::H264Clip* subClip = RealSubClip(&why);
  ASSERT_NE(subClip, nullptr) << why;
  const std::vector<TestFrame> sub = ClipFrames(*subClip);
  const std::string path = temp_.Sub("ds.avi");
  std::string error;
  ASSERT_TRUE(WriteDSFile(path, frames_, sub, WriteOptions(), &error)) << error;

  CommandResult r =
      RunCommand({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                  "stream=codec_type,codec_name,width,height,nb_read_frames",
                  "-of", "csv=p=0", path});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "h264,video,320,240,120\nh264,video,160,120,120\n");
  EXPECT_EQ(Complaints(path), "");
  EXPECT_EQ(PacketCounts(temp_.Sub("copy.mkv")),
            (std::vector<int64_t>{120, 120}));
}

TEST_F(AviFfmpegTest, OpenDmlFileDecodesWithItsKeyFrames) {
  for (bool ds : {false, true}) {
    SCOPED_TRACE(ds ? "DS" : "V2");
    const std::string path = temp_.Sub("odml.avi");
    WriteOptions options;
    options.segmentLimit = 48 * 1024;
    options.bufferSize = 16 * 1024;
    std::string error;
    ASSERT_TRUE(ds ? WriteDSFile(path, frames_, frames_, options, &error)
                   : WriteV2File(path, frames_, options, &error))
        << error;
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
    ASSERT_GT(info.segments.size(), 3u);

    media::StreamProbe probe = media::ProbeVideo(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.frames, static_cast<int64_t>(frames_.size()));
    EXPECT_EQ(media::ProbeKeyFrames(path), ClipKeyFrames());
    EXPECT_EQ(PacketCounts(path),
              std::vector<int64_t>(ds ? 2 : 1, frames_.size()));
    EXPECT_EQ(Complaints(path), "");
  }
}

TEST_F(AviFfmpegTest, UnknownCodecCodeStillDecodesAsH264) {
  const std::string path = temp_.Sub("c.avi");
  WriteOptions options;
  options.codec = 0;
  options.width = 0;  // no format record: nothing is known
  options.height = 0;
  std::string error;
  ASSERT_TRUE(WriteV2File(path, frames_, options, &error)) << error;
  media::StreamProbe probe = media::ProbeVideo(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.width, 320);
  EXPECT_EQ(probe.frames, static_cast<int64_t>(frames_.size()));
  EXPECT_EQ(Complaints(path), "");
}

// Frames fully inside the first `length` bytes of a file whose frame
// chunks are `frames`.
int64_t CompleteFrames(const std::vector<avi::AviFrameInfo>& frames,
                       uint64_t length, int stream = 0) {
  int64_t n = 0;
  for (const auto& f : frames) {
    if (f.stream == stream && f.offset + 8 + f.size <= length) ++n;
  }
  return n;
}

// A finished file cut off anywhere after its first frame decodes up to its
// last complete frame (the crash lost the end, the header says more).
TEST_F(AviFfmpegTest, CutOffFileDecodesUpToItsLastCompleteFrame) {
  for (uint64_t limit : {0ull, 64ull * 1024}) {
    SCOPED_TRACE(limit);
    const std::string path = temp_.Sub("full.avi");
    WriteOptions options;
    options.segmentLimit = limit;
    std::string error;
    ASSERT_TRUE(WriteV2File(path, frames_, options, &error)) << error;
    const std::string bytes = test::ReadWholeFile(path);
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
    const auto& chunks = info.frames;

    std::vector<uint64_t> cuts;
    // Inside a chunk header, inside the data, right after the data, and
    // arbitrary points, from the first frame to the indexes.
    for (size_t i = 1; i < chunks.size(); i += 17) {
      cuts.push_back(chunks[i].offset + 3);
      cuts.push_back(chunks[i].offset + 8 + chunks[i].size / 2);
      cuts.push_back(chunks[i].offset + 8 + chunks[i].size);
    }
    std::mt19937_64 rng(limit + 1);
    std::uniform_int_distribution<uint64_t> anywhere(
        chunks[0].offset + 8 + chunks[0].size, bytes.size() - 1);
    for (int i = 0; i < 8; ++i) cuts.push_back(anywhere(rng));
    cuts.push_back(bytes.size() - 100);  // in the trailer

    const std::string cut = temp_.Sub("cut.avi");
    for (uint64_t length : cuts) {
      SCOPED_TRACE(length);
      test::WriteWholeFile(cut, bytes.substr(0, length));
      const int64_t complete = CompleteFrames(chunks, length);
      ASSERT_GT(complete, 0);
      std::string log;
      const int64_t decoded = DecodeFrames(cut, &log);
      EXPECT_GE(decoded, complete) << log;
      EXPECT_LE(decoded, static_cast<int64_t>(chunks.size()));
    }
  }
}

// The file as it stood after every write while it was being recorded, with
// and without the header patches (a power loss may keep either), decodes up
// to its last complete frame and, cut at a frame boundary, without a word.
TEST_F(AviFfmpegTest, FileBeingWrittenDecodesAtEveryMoment) {
  for (uint64_t limit : {0ull, 64ull * 1024}) {
    SCOPED_TRACE(limit);
    RecordingPlatform recorder;
    const std::string path = temp_.Sub("live.avi");
    {
      test::ScopedPlatform use(&recorder);
      WriteOptions options;
      options.segmentLimit = limit;
      options.bufferSize = 24 * 1024;
      std::string error;
      ASSERT_TRUE(WriteV2File(path, frames_, options, &error)) << error;
    }
    avi::AviFileInfo info;
    ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
    const size_t ops = recorder.ops().size();
    ASSERT_GT(ops, 20u);
    const std::string image = temp_.Sub("image.avi");
    int checked = 0;
    for (size_t k = 1; k < ops; k += std::max<size_t>(1, ops / 16)) {
      for (bool patches : {true, false}) {
        SCOPED_TRACE(testing::Message() << "after op " << k
                                        << (patches ? "" : " without patches"));
        std::string bytes =
            patches ? recorder.ImageAfter(k) : recorder.AppendsAfter(k);
        const int64_t complete = CompleteFrames(info.frames, bytes.size());
        if (complete == 0) continue;
        test::WriteWholeFile(image, bytes);
        std::string log;
        EXPECT_EQ(DecodeFrames(image, &log), complete);
        EXPECT_EQ(log, "");
        ++checked;
      }
    }
    EXPECT_GT(checked, 16);
  }
}

TEST_F(AviFfmpegTest, FileOfAFullDiskDecodesSilently) {
  test::FaultPlatform fault;
  const std::string path = temp_.Sub("full.avi");
  {
    test::ScopedPlatform use(&fault);
    fault.SetDiskFullAfter(150 * 1000);
    WriteOptions options;
    options.bufferSize = 32 * 1024;
    std::string error;
    EXPECT_FALSE(WriteV2File(path, frames_, options, &error));
  }
  media::StreamProbe probe = media::ProbeVideo(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_GT(probe.frames, 30);
  bool ok = false;
  EXPECT_EQ(media::DecodeLog(path, "warning", &ok), "");
  EXPECT_TRUE(ok);
}

// One access unit per picture of an Annex-B H.265 stream.
std::vector<TestFrame> SplitHevc(const std::string& s) {
  std::vector<TestFrame> frames;
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) starts.push_back(i);
  }
  TestFrame current;
  bool hasPicture = false;
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t begin =
        starts[n] > 0 && s[starts[n] - 1] == 0 ? starts[n] - 1 : starts[n];
    size_t end = n + 1 < starts.size() ? starts[n + 1] : s.size();
    if (n + 1 < starts.size() && s[end - 1] == 0) --end;
    const uint8_t b0 = static_cast<uint8_t>(s[starts[n] + 3]);
    const uint8_t b2 = static_cast<uint8_t>(s[starts[n] + 5]);
    const int type = b0 >> 1 & 0x3F;
    const bool vcl = type < 32;
    const bool startsUnit = (vcl && (b2 & 0x80)) || (type >= 32 && type <= 39);
    if (startsUnit && hasPicture) {
      frames.push_back(std::move(current));
      current = TestFrame();
      hasPicture = false;
    }
    if (vcl) {
      hasPicture = true;
      if (type >= 16 && type <= 21) current.key = true;
    }
    current.data += s.substr(begin, end - begin);
  }
  if (hasPicture) frames.push_back(std::move(current));
  return frames;
}

TEST_F(AviFfmpegTest, HevcFileDecodesSilently) {
  if (!media::HaveEncoder("libx265")) GTEST_SKIP() << "no libx265";
  const std::string hevc = temp_.Sub("clip.hevc");
  CommandResult made = RunCommand(
      {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=30", "-t", "2", "-c:v", "libx265",
       "-x265-params",
       "log-level=error:keyint=30:min-keyint=30:scenecut=0:bframes=0", "-f",
       "hevc", hevc});
  ASSERT_TRUE(made.ok()) << made.err;
  std::vector<TestFrame> frames = SplitHevc(test::ReadWholeFile(hevc));
  ASSERT_EQ(frames.size(), 60u);
  const std::string path = temp_.Sub("hevc.avi");
  WriteOptions options;
  options.codec = 4;
  std::string error;
  ASSERT_TRUE(WriteV2File(path, frames, options, &error)) << error;
  media::StreamProbe probe = media::ProbeVideo(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codec, "hevc");
  EXPECT_EQ(probe.frames, 60);
  EXPECT_EQ(media::ProbeKeyFrames(path), (std::vector<int64_t>{0, 30}));
  EXPECT_EQ(Complaints(path), "");
}

}  // namespace
}  // namespace kez::avitest
