// A recording of more than 1 GiB: OpenDML with an AVIX extension, every
// packet found, the first and last seconds decode.  Writes about 1.1 GB to a
// temporary folder (removed afterwards); labelled slow.
#include <gtest/gtest.h>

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

TEST(AviLargeTest, FileOfMoreThanOneGibDecodes) {
  std::string why;
  const media::H264Clip* clip = RealClip(&why);
  if (clip == nullptr) GTEST_SKIP() << why;
  const std::vector<TestFrame> real = ClipFrames(*clip);
  ASSERT_EQ(real.size(), 120u);
  ASSERT_FALSE(real[1].key);

  // Bulk: a real P picture followed by a filler-data NAL unit up to 1 MiB,
  // which parsers skip; never decoded here (its references are elsewhere).
  TestFrame filler = real[1];
  filler.data += std::string("\0\0\0\1\x0c", 5);
  filler.data.resize((1u << 20) - 1, '\xff');
  filler.data += '\x80';
  constexpr size_t kFillers = 1080;

  std::vector<TestFrame> frames = real;
  frames.insert(frames.end(), kFillers, filler);
  frames.insert(frames.end(), real.begin(), real.end());
  const int64_t total = static_cast<int64_t>(frames.size());

  test::TempDir temp;
  const std::string path = temp.Sub("large.avi");
  std::string error;
  ASSERT_TRUE(WriteV2File(path, frames, WriteOptions(), &error)) << error;

  avi::AviFileInfo info;
  ASSERT_TRUE(avi::ReadAviFile(path, &info).ok());
  EXPECT_GT(info.fileSize, 1ull << 30);
  EXPECT_FALSE(info.truncated);
  ASSERT_EQ(info.segments.size(), 2u);
  EXPECT_EQ(info.segments[1].form, avi::kFormAvix);
  EXPECT_LE(info.segments[0].riffSize + 8ull, 1ull << 30);
  EXPECT_TRUE(info.odml);
  EXPECT_EQ(info.odmlTotalFrames, static_cast<uint32_t>(total));
  ASSERT_EQ(info.stdIndex.size(), 1u);
  EXPECT_EQ(static_cast<int64_t>(info.stdIndex[0].size()), total);
  EXPECT_EQ(info.lastChunk.id, avi::FourCC('T', 'I', 'M', 'E'));
  EXPECT_TRUE(info.endsWithLastChunk);

  CommandResult copy = RunCommand(
      {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-i",
       path, "-map", "0", "-c", "copy", "-f", "null", "-"});
  EXPECT_TRUE(copy.ok());
  EXPECT_EQ(copy.err, "");
  media::StreamProbe packets = media::ProbeVideo(path, /*decode=*/false);
  ASSERT_TRUE(packets.ok) << packets.error;
  EXPECT_EQ(packets.frames, total);
  EXPECT_NEAR(packets.duration, total / 30.0, 0.1);

  // The first seconds, and the last ones found through the index.
  const std::string last = std::to_string(total / 30 - 3);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-t", "3", "-i", path},
        std::vector<std::string>{"-ss", last, "-i", path}}) {
    std::vector<std::string> argv = {"ffmpeg",   "-nostdin", "-hide_banner",
                                     "-nostats", "-v",       "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-f", "framecrc", "-"});
    CommandResult decode = RunCommand(argv);
    EXPECT_TRUE(decode.ok()) << args[0];
    EXPECT_EQ(decode.err, "") << args[0];
    size_t pictures = 0;
    for (size_t pos = 0; pos < decode.out.size();) {
      size_t end = decode.out.find('\n', pos);
      if (end == std::string::npos) end = decode.out.size();
      if (end > pos && decode.out[pos] != '#') ++pictures;
      pos = end + 1;
    }
    EXPECT_GE(pictures, 80u) << args[0];
  }
}

}  // namespace
}  // namespace kez::avitest
