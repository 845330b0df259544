/*
 * Tests the media helpers from the bottom up, first on bytes built by hand and then on clips made
 * with ffmpeg. Small builders produce NAL units and RIFF chunks, so that SplitAccessUnits and
 * ParseWav can be checked to the byte without outside tools. The GeneratedMedia tests then make
 * clips in a cache folder, load them and compare the result with what ffprobe reports. They share
 * the folder name set in SetUp and are skipped where the tools are missing.
 */
#include "testsupport/media_clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kez::media {
namespace {

// ---------------------------------------------------------------------------
// Annex-B splitting on hand-made streams: every rule that decides where a
// picture ends.

// A NAL unit with a four- or three-byte start code.  For slices the byte after
// the header starts first_mb_in_slice: 0x80 codes 0, 0x40 codes 1.
std::string Nal(uint8_t type, bool firstMbZero = true, bool longStart = true) {
  // The lengths are given because a plain C string would end at its first zero byte and leave the
  // start code empty.
  std::string nal =
      longStart ? std::string("\0\0\0\1", 4) : std::string("\0\0\1", 3);
  // The low five bits hold the type and 0x60 sets nal_ref_idc to 3, so type 5 gives 0x65 and type
  // 7 gives 0x67.
  nal += static_cast<char>(0x60 | type);
  if (type == 1 || type == 5) {
    nal += static_cast<char>(firstMbZero ? 0x88 : 0x48);
  } else {
    nal += '\x42';
  }
  // The payload has no zero byte, so it cannot be taken for part of a start code. With the long
  // start code a unit is 8 bytes.
  nal += "\x11\x22";
  return nal;
}

// One stream and the cuts expected in it. expectedKeys needs an entry for each expected unit,
// since the test compares only the length of expectedUnits before it indexes both lists.
struct SplitCase {
  const char* name;
  std::vector<std::string> nals;
  std::vector<std::vector<uint8_t>> expectedUnits;  // NAL types per unit
  std::vector<bool> expectedKeys;
};

// GoogleTest finds this by argument-dependent lookup and prints the name of a case instead of its
// raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitAccessUnitsTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitAccessUnitsTest, CutsAtPictureBoundaries) {
  const SplitCase& c = GetParam();
  std::string stream;
  for (const std::string& n : c.nals) stream += n;
  std::vector<AccessUnit> units = SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), c.expectedUnits.size());
  size_t expected_offset = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    EXPECT_EQ(units[i].nalTypes, c.expectedUnits[i]);
    EXPECT_EQ(units[i].key, static_cast<bool>(c.expectedKeys[i]));
    // The units tile the stream: no byte is lost or given twice.
    EXPECT_EQ(units[i].offset, expected_offset);
    // In the first case the units must begin at 0, 24, 32 and 40: three NAL units of 8 bytes, then
    // one, then one more.
    expected_offset += units[i].size;
  }
  EXPECT_EQ(expected_offset, stream.size());
}

// A slice opens a new picture when its first_mb_in_slice is 0: in the third case types 5, 5, 5, 1,
// 1 code zero only in the first and fourth, which gives two units. Parameter sets, SEI and
// delimiters behind a slice go to the next picture, while types 12 and 10 stay with the one
// before.
INSTANTIATE_TEST_SUITE_P(
    Streams, SplitAccessUnitsTest,
    ::testing::Values(
        SplitCase{
            "ParameterSetsTravelWithTheKeyFrame",
            {Nal(7), Nal(8), Nal(5), Nal(1), Nal(1), Nal(7), Nal(8), Nal(5)},
            {{7, 8, 5}, {1}, {1}, {7, 8, 5}},
            {true, false, false, true}},
        SplitCase{"SeiBeforeASliceOpensTheNextPicture",
                  {Nal(7), Nal(8), Nal(6), Nal(5), Nal(6), Nal(1)},
                  {{7, 8, 6, 5}, {6, 1}},
                  {true, false}},
        SplitCase{"SlicesOfOnePictureStayTogether",
                  {Nal(5), Nal(5, false), Nal(5, false), Nal(1), Nal(1, false)},
                  {{5, 5, 5}, {1, 1}},
                  {true, false}},
        SplitCase{
            "DelimitersCutEvenBeforeTheFirstSlice",
            {Nal(9), Nal(7), Nal(8), Nal(5), Nal(9), Nal(1), Nal(9), Nal(1)},
            {{9, 7, 8, 5}, {9, 1}, {9, 1}},
            {true, false, false}},
        SplitCase{"ThreeByteStartCodes",
                  {Nal(7, true, false), Nal(8, true, false),
                   Nal(5, true, false), Nal(1, true, false)},
                  {{7, 8, 5}, {1}},
                  {true, false}},
        SplitCase{"FillerAndEndOfSequenceStayWithTheirPicture",
                  {Nal(5), Nal(12), Nal(1), Nal(12), Nal(10)},
                  {{5, 12}, {1, 12, 10}},
                  {true, false}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) {
      // The name becomes part of the test's name, so it may hold only letters, digits and
      // underscores and must be unique in the table.
      return std::string(info.param.name);
    });

TEST(SplitAccessUnits, InputWithoutStartCodeGivesNoUnit) {
  EXPECT_TRUE(SplitAccessUnits("").empty());
  // Two zeros followed by 2 come close to a start code but are none, and the slice header in front
  // does not count by itself.
  EXPECT_TRUE(SplitAccessUnits(std::string("\x65\x88\x00\x00\x02", 5)).empty());
  // A start code with nothing after it is no unit either.
  EXPECT_TRUE(SplitAccessUnits(std::string("\0\0\1", 3)).empty());
}

TEST(SplitAccessUnits, BytesBeforeTheFirstStartCodeAreDropped) {
  std::string stream = "junk" + Nal(5) + Nal(1);
  std::vector<AccessUnit> units = SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 2u);
  // Offsets count from the start of the input, so the four dropped bytes still show in them.
  EXPECT_EQ(units[0].offset, 4u);
}

TEST(SplitAccessUnits, ExtraZerosBeforeAStartCodeStayWithThePreviousUnit) {
  std::string stream = Nal(5) + std::string("\0\0", 2) + Nal(1);
  std::vector<AccessUnit> units = SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 2u);
  // Unit 0 takes 8 + 2 = 10 bytes, and unit 1 begins at 10 with its whole four-byte start code.
  EXPECT_EQ(units[0].size, Nal(5).size() + 2);
  EXPECT_EQ(stream.substr(units[1].offset, units[1].size), Nal(1));
}

// ---------------------------------------------------------------------------
// WAV parsing.

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  // Low byte first: 8000 is 0x1F40 and becomes 40 1F 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Chunk(const std::string& tag, const std::string& body) {
  // The size field counts the body without its pad byte: "odd" is stored with size 3 but takes 8 +
  // 3 + 1 = 12 bytes, so that the next chunk starts at an even offset.
  std::string c = tag + Le32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() & 1) c += '\0';
  return c;
}

// IMA ADPCM, mono, 8000 Hz, with 4 bits a sample. A 256-byte block has a 4-byte header that holds
// one sample, and two samples in each other byte: 1 + 252 * 2 = 505. The byte rate is 8000 * 256 /
// 505, cut to 4055. The 2 before the last field is the length of the extra data, which is that
// field.
std::string AdpcmFormatChunk() {
  std::string fmt;
  auto put16 = [&fmt](uint16_t v) {
    fmt += static_cast<char>(v & 0xff);
    fmt += static_cast<char>(v >> 8);
  };
  put16(0x11);
  put16(1);
  fmt += Le32(8000);
  fmt += Le32(4055);
  put16(256);
  put16(4);
  put16(2);
  put16(505);
  return Chunk("fmt ", fmt);
}

std::string Wave(const std::string& chunks) {
  // The RIFF size leaves out its own 8 bytes but includes the 4 of "WAVE".
  return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" +
         chunks;
}

TEST(ParseWav, ReadsFormatAndDataBehindOtherChunks) {
  std::string data(512, 'x');
  // LIST has an odd body, so the parser finds the chunks behind it only if it steps over the pad
  // byte. The 512 data bytes are two blocks, or 1010 samples.
  std::string file = Wave(AdpcmFormatChunk() + Chunk("LIST", "odd") +
                          Chunk("fact", Le32(1010)) + Chunk("data", data));
  WavData wav;
  std::string error;
  ASSERT_TRUE(ParseWav(file, &wav, &error)) << error;
  EXPECT_EQ(wav.format.formatTag, 0x11);
  EXPECT_EQ(wav.format.blockAlign, 256);
  EXPECT_EQ(wav.format.samplesPerBlock, 505);
  EXPECT_EQ(wav.data, data);
  EXPECT_EQ(wav.BlockCount(), 2u);
}

TEST(ParseWav, RejectsBrokenFiles) {
  const std::string fmt = AdpcmFormatChunk();
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"not RIFF", "RIFX" + Le32(4) + "WAVE"},
      {"not WAVE", "RIFF" + Le32(4) + "AVI "},
      {"no data chunk", Wave(fmt)},
      {"no fmt chunk", Wave(Chunk("data", "abcd"))},
      {"data cut short", Wave(fmt + "data" + Le32(1000) + "abcd")},
      {"short fmt", Wave(Chunk("fmt ", "abc") + Chunk("data", "ab"))},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so an error text left by an earlier one cannot satisfy the check below.
    WavData wav;
    std::string error;
    EXPECT_FALSE(ParseWav(c.file, &wav, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Generated media, checked against ffprobe.

class GeneratedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = ToolsMissing();
    // A skip in SetUp also keeps the test body from running, so no test sees an empty cache_.
    if (!missing.empty()) GTEST_SKIP() << missing;
    cache_ = DefaultCacheFolder();
  }
  std::string cache_;
};

TEST_F(GeneratedMedia, AccessUnitsMatchTheFramesFfprobeDecodes) {
  // Plain, several slices per picture, and with delimiters: three ways a
  // camera may cut its pictures.
  ClipSpec base;
  base.width = 320;
  base.height = 180;
  base.seconds = 3;
  base.bitrateKbps = 500;
  base.gop = 10;
  ClipSpec sliced = base;
  sliced.slices = 4;
  ClipSpec delimited = base;
  delimited.aud = true;
  for (const ClipSpec& spec : {base, sliced, delimited}) {
    SCOPED_TRACE("slices " + std::to_string(spec.slices) + " aud " +
                 std::to_string(spec.aud));
    std::string path, error;
    ASSERT_TRUE(EnsureH264Clip(spec, cache_, &path, &error)) << error;
    H264Clip clip;
    ASSERT_TRUE(LoadH264Clip(path, &clip, &error)) << error;

    StreamProbe probe = ProbeVideo(path);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codec, "h264");
    // The probe's count checks the splitting and the spec's count checks the length of the clip,
    // so a short clip cannot pass by agreeing with itself.
    EXPECT_EQ(static_cast<int64_t>(clip.units.size()), probe.frames);
    EXPECT_EQ(clip.units.size(), static_cast<size_t>(spec.fps * spec.seconds));

    std::vector<int64_t> expected_keys;
    for (size_t i = 0; i < clip.units.size(); ++i) {
      if (clip.units[i].key) expected_keys.push_back(static_cast<int64_t>(i));
      // With a gop of 10, units 0, 10 and 20 and so on must be key frames and no others.
      EXPECT_EQ(clip.units[i].key, i % spec.gop == 0) << "unit " << i;
    }
    EXPECT_EQ(ProbeKeyFrames(path), expected_keys);

    // Every key frame carries its SPS and PPS, so a file may start at any
    // of them.
    for (const AccessUnit& u : clip.units) {
      if (!u.key) continue;
      EXPECT_NE(std::find(u.nalTypes.begin(), u.nalTypes.end(), 7),
                u.nalTypes.end());
      EXPECT_NE(std::find(u.nalTypes.begin(), u.nalTypes.end(), 8),
                u.nalTypes.end());
    }
    if (spec.slices > 1) {
      // Unit 1 is not a key frame, so its slices have type 1, and the sliced clip must show four
      // of them in this one unit.
      EXPECT_EQ(std::count(clip.units[1].nalTypes.begin(),
                           clip.units[1].nalTypes.end(), 1),
                spec.slices);
    }
  }
}

TEST_F(GeneratedMedia, ClipHasTheRequestedBitrate) {
  ClipSpec spec;
  spec.width = 640;
  spec.height = 360;
  spec.seconds = 4;
  spec.bitrateKbps = 1000;
  std::string path, error;
  ASSERT_TRUE(EnsureH264Clip(spec, cache_, &path, &error)) << error;
  H264Clip clip;
  ASSERT_TRUE(LoadH264Clip(path, &clip, &error)) << error;
  // Rate control only comes near its target, hence the wide range: at 1000 kbit/s, 4 s should take
  // about 500000 bytes, and 350000 to 650000 pass.
  double kbps = clip.TotalBytes() * 8.0 / 1000 / spec.seconds;
  EXPECT_GT(kbps, spec.bitrateKbps * 0.7);
  EXPECT_LT(kbps, spec.bitrateKbps * 1.3);
  EXPECT_TRUE(DecodeLog(path, "error").empty());
}

TEST_F(GeneratedMedia, AdpcmBlocksAre256BytesOf505Samples) {
  std::string path, error;
  ASSERT_TRUE(EnsureAdpcmClip(2, cache_, &path, &error)) << error;
  WavData wav;
  ASSERT_TRUE(ReadWav(path, &wav, &error)) << error;
  EXPECT_EQ(wav.format.formatTag, 0x11);
  EXPECT_EQ(wav.format.channels, 1);
  EXPECT_EQ(wav.format.sampleRate, 8000u);
  EXPECT_EQ(wav.format.blockAlign, 256);
  EXPECT_EQ(wav.format.bitsPerSample, 4);
  EXPECT_EQ(wav.format.samplesPerBlock, 505);
  // 16000 samples fill 31.7 blocks, so there are 32, or 8192 bytes.
  EXPECT_EQ(wav.data.size() % 256, 0u);
  // 2 s of 8000 Hz in blocks of 505 samples, the last one padded.
  EXPECT_EQ(wav.BlockCount(), (2 * 8000 + 504) / 505);

  StreamProbe probe = ProbeAudio(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codec, "adpcm_ima_wav");
  EXPECT_EQ(probe.sampleRate, 8000);
  EXPECT_EQ(probe.channels, 1);
}

TEST_F(GeneratedMedia, ProbesReportWhatIsWrongWithAFile) {
  kez::test::TempDir dir;
  std::string missing = dir.Sub("missing.avi");
  EXPECT_FALSE(ProbeVideo(missing).ok);
  EXPECT_FALSE(ProbeAudio(missing).ok);
  std::string error;
  // An empty list could also mean a file without key frames; the error text tells the two apart.
  EXPECT_TRUE(ProbeKeyFrames(missing, &error).empty());
  EXPECT_FALSE(error.empty());

  // A clip cut in the middle of a picture decodes with complaints.
  std::string path;
  ClipSpec spec;
  spec.width = 320;
  spec.height = 180;
  spec.seconds = 1;
  ASSERT_TRUE(EnsureH264Clip(spec, cache_, &path, &error)) << error;
  std::string bytes = kez::test::ReadWholeFile(path);
  std::string cut = dir.Sub("cut.h264");
  // Joins the first 200 bytes, 5000 filler bytes and the second half of the clip. The filler has
  // no zero byte and so no start code, which makes it run on inside the NAL unit it lands in.
  kez::test::WriteWholeFile(cut, bytes.substr(0, 200) +
                                     std::string(5000, '\x55') +
                                     bytes.substr(bytes.size() / 2));
  bool ok = true;
  EXPECT_FALSE(DecodeLog(cut, "error", &ok).empty());
  // The intact clip must be silent even at the more talkative warning level. The flag is checked
  // as well, because an empty log alone does not show that the decode succeeded.
  EXPECT_TRUE(DecodeLog(path, "warning", &ok).empty());
  EXPECT_TRUE(ok);
}

TEST_F(GeneratedMedia, InputFilesBecomeAnnexBStreams) {
  kez::test::TempDir dir;
  // The space in the name shows that the path reaches the tools as one argument.
  std::string mp4 = dir.Sub("in put.mp4");
  // Without B-frames (-bf 0) pictures are stored in the order they are shown. 2 s at 10 frames a
  // second give the 20 units expected below.
  ASSERT_TRUE(RunCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-f",
                          "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t",
                          "2", "-c:v", "libx264", "-g", "10", "-bf", "0", mp4})
                  .ok());
  std::string annexb, error;
  VideoInfo info;
  // MP4 stores NAL units behind length fields instead of start codes, so LoadH264Clip can split
  // the stream only after this conversion.
  ASSERT_TRUE(PrepareH264Input(mp4, dir.path(), &annexb, &info, &error))
      << error;
  EXPECT_EQ(info.codec, "h264");
  EXPECT_EQ(info.width, 160);
  EXPECT_DOUBLE_EQ(info.fps, 10);
  H264Clip clip;
  ASSERT_TRUE(LoadH264Clip(annexb, &clip, &error)) << error;
  EXPECT_EQ(clip.units.size(), 20u);
  EXPECT_TRUE(clip.units[0].key);

  EXPECT_FALSE(PrepareH264Input(dir.Sub("none.mp4"), dir.path(), &annexb, &info,
                                &error));
}

}  // namespace
}  // namespace kez::media
