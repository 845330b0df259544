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

  // Packets per stream (index order) without decoding.
  std::vector<int64_t> PacketCounts(const std::string& path) {
    CommandResult r = RunCommand({"ffprobe", "-v", "error", "-count_packets",
                                  "-show_entries", "stream=nb_read_packets",
                                  "-of", "csv=p=0", path});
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

}  // namespace
}  // namespace kez::avitest
