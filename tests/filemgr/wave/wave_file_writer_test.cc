/*
 * Drives WaveFileWriter through Open, Write and Close, then reads the file back byte by byte to
 * check the chunk layout, the sizes and the sample count. The size fields are final only once the
 * file has been finished, by a Close that succeeded, by opening another file or by destroying the
 * writer, so the tests do one of these before they read. The fault tests put a failing platform
 * under the writer and check that audio it has accepted survives until a repeated Close succeeds.
 * The last test hands a file of real ADPCM blocks to ffmpeg as an independent judge.
 */
#include "filemgr/wave_file_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "testlib/fault_platform.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::TempDir;

// The four bytes are copied as they lie, which gives the little-endian value on a little-endian
// host. The caller must keep offset + 4 within the string.
uint32_t Le32At(const std::string& s, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + offset, 4);
  return v;
}

WaveFormat Pcm16Stereo() {
  WaveFormat f{};
  f.formatTag = kWaveFormatPcm;
  f.channels = 2;
  f.samplesPerSec = 8000;
  f.avgBytesPerSec = 32000;
  // Two channels of two bytes make a 4-byte frame, and 8000 frames a second make the 32000 above.
  f.blockAlign = 4;
  f.bitsPerSample = 16;
  return f;
}

// The format the file manager builds for every audio stream.
WaveFormat ImaAdpcm() {
  WaveFormat f{};
  f.formatTag = kWaveFormatImaAdpcm;
  f.channels = 1;
  f.samplesPerSec = 8000;
  f.avgBytesPerSec = 4055;
  // A 256-byte mono block has 4 header bytes that carry one sample, and 252 bytes with two samples
  // each: 1 + 504 = 505. The byte rate follows as 8000 * 256 / 505, rounded down to 4055.
  f.blockAlign = 256;
  f.bitsPerSample = 4;
  f.extraSize = 2;
  // The samples per block are stored low byte first: 505 is 0x01F9, so F9 and then 01.
  f.extra[0] = 505 & 0xFF;
  f.extra[1] = 505 >> 8;
  return f;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The step 31 is odd, so the values repeat only after 256 bytes, and a byte that is lost,
  // doubled or moved by a few places breaks the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Writes `data` in frames of at most `frame` bytes and closes the file.
void WriteFile(const std::string& path, const WaveFormat& format,
               const std::string& data, size_t frame) {
  WaveFileWriter w;
  ASSERT_EQ(w.Open(path, &format, WaveFileWriter::kModeReadWrite), kWaveOk);
  // Empty data skips the loop and leaves a file that was only opened and closed. Otherwise the
  // last frame may be short: 1001 bytes in frames of 333 give three full ones and one of 2.
  for (size_t at = 0; at < data.size(); at += frame) {
    const size_t n = std::min(frame, data.size() - at);
    int32_t written = -1;
    ASSERT_EQ(w.Write(n, Bytes(data) + at, &written), kWaveOk);
    ASSERT_EQ(written, int32_t(n));
  }
  ASSERT_EQ(w.Close(), kWaveOk);
  EXPECT_FALSE(w.is_open());
}

// Offsets of a PCM file: "RIFF" size "WAVE", "fmt " 16, "fact" 4, "data".
constexpr size_t kPcmFact = 12 + 8 + 16;
// This comes to 48, so the audio itself starts at 56, behind the id and size of the data chunk.
constexpr size_t kPcmData = kPcmFact + 8 + 4;

TEST(WaveFileWriterTest, PcmLayoutSizesAndSampleCount) {
  TempDir dir;
  // Data lengths around the RIFF I/O buffer (8192) and odd ones, which get a
  // pad byte while the recorded size stays odd.
  const size_t lengths[] = {0, 1, 4, 1001, 8192 - kPcmData - 8, 8192, 20003};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string path = dir.Sub("pcm.wav");
    const std::string data = Pattern(length);
    WriteFile(path, Pcm16Stereo(), data, 333);

    const std::string file = ReadWholeFile(path);
    // For 1001 bytes this is 1002. The file is then 48 + 8 + 1002 = 1058 bytes long and its RIFF
    // size is 1050, pad included, while the data chunk still records 1001.
    const size_t padded = length + (length & 1);
    ASSERT_EQ(file.size(), kPcmData + 8 + padded);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32At(file, 4), file.size() - 8);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Le32At(file, 16), 16u);
    const WaveFormat format = Pcm16Stereo();
    // The struct is compared as raw bytes, so its first 16 bytes must have the same layout as the
    // chunk in the file.
    EXPECT_EQ(file.substr(20, 16),
              std::string(reinterpret_cast<const char*>(&format), 16));
    EXPECT_EQ(file.substr(kPcmFact, 4), "fact");
    EXPECT_EQ(Le32At(file, kPcmFact + 4), 4u);
    // Only whole frames count: 1001 / 4 gives 250, and the odd byte is left out.
    EXPECT_EQ(Le32At(file, kPcmFact + 8), length / 4);  // sample frames
    EXPECT_EQ(file.substr(kPcmData, 4), "data");
    EXPECT_EQ(Le32At(file, kPcmData + 4), length);
    EXPECT_EQ(file.substr(kPcmData + 8, length), data);
    if (padded != length) {
      EXPECT_EQ(file.back(), '\0');
    }
  }
}

TEST(WaveFileWriterTest, NonPcmFormatChunkHoldsTheExtraBytes) {
  TempDir dir;
  const std::string path = dir.Sub("ima.wav");
  WriteFile(path, ImaAdpcm(), Pattern(256 * 3), 256);
  const std::string file = ReadWholeFile(path);
  EXPECT_EQ(file.substr(12, 4), "fmt ");
  // The 16 basic bytes are followed by the 2-byte extra size and 2 extra bytes. This moves every
  // later chunk 4 bytes on from the PCM layout: "fact" to 40, "data" to 52.
  EXPECT_EQ(Le32At(file, 16), 20u);
  const WaveFormat format = ImaAdpcm();
  EXPECT_EQ(file.substr(20, 20),
            std::string(reinterpret_cast<const char*>(&format), 20));
  EXPECT_EQ(file.substr(40, 4), "fact");
  EXPECT_EQ(Le32At(file, 48), 3u * 505);
  EXPECT_EQ(file.substr(52, 4), "data");
  EXPECT_EQ(Le32At(file, 56), 256u * 3);
}

TEST(WaveFileWriterTest, SampleCountPerFormat) {
  WaveFormat pcm8 = Pcm16Stereo();
  pcm8.channels = 1;
  pcm8.bitsPerSample = 8;
  pcm8.blockAlign = 1;
  WaveFormat mulaw = pcm8;
  mulaw.formatTag = kWaveFormatMulaw;
  WaveFormat stereoIma = ImaAdpcm();
  stereoIma.channels = 2;
  // Doubling the block for two channels keeps 505 samples per channel: 8 header bytes, then 504
  // bytes, which is 252 for each channel.
  stereoIma.blockAlign = 512;
  WaveFormat imaWithoutExtra = ImaAdpcm();
  imaWithoutExtra.extraSize = 0;
  WaveFormat noAlign = Pcm16Stereo();
  noAlign.blockAlign = 0;
  WaveFormat g726 = ImaAdpcm();
  g726.formatTag = 0x64;
  struct Case {
    const char* name;
    WaveFormat format;
    uint64_t bytes;
    // Counted per channel. In the short mono block, 15 bytes remain after the first 256: 4 of
    // header give 1 sample, 8 give 16, and the last 3 give none. In the stereo case 24 bytes
    // remain: 8 of header give 1, and the other 16 give 16 to each channel. A format without a
    // usable rule counts as 0, and a count beyond 32 bits stops at the largest value.
    uint32_t samples;
  } cases[] = {
      {"pcm 16-bit stereo", Pcm16Stereo(), 1002, 250},
      {"pcm 8-bit mono", pcm8, 999, 999},
      {"mu-law", mulaw, 80, 80},
      {"ima whole blocks", ImaAdpcm(), 256 * 4, 4 * 505},
      // 4 header bytes with one sample, then 8 samples per 4 bytes.
      {"ima short last block", ImaAdpcm(), 256 + 4 + 8 + 3, 505 + 1 + 16},
      {"ima block header only", ImaAdpcm(), 256 + 4, 505 + 1},
      {"ima stereo", stereoIma, 512 * 2 + 8 + 16, 2 * 505 + 1 + 16},
      {"ima without samples per block", imaWithoutExtra, 512, 0},
      {"no block alignment", noAlign, 100, 0},
      {"unknown tag", g726, 1000, 0},
      {"beyond 32 bits", pcm8, uint64_t{1} << 33, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaveSampleCount(c.format, c.bytes), c.samples) << c.name;
  }
}

TEST(WaveFileWriterTest, ArgumentAndStateErrors) {
  TempDir dir;
  WaveFileWriter w;
  const uint8_t byte = 1;
  int32_t written = -1;
  EXPECT_EQ(w.Close(), CO_E_NOTINITIALIZED);
  EXPECT_EQ(w.Write(1, &byte, &written), CO_E_NOTINITIALIZED);
  // The count is set to 0 even when the call fails, so a caller never reads an old value.
  EXPECT_EQ(written, 0);
  // The writer is still closed here, so a null argument is reported ahead of the missing file.
  EXPECT_EQ(w.Write(1, nullptr, &written), E_INVALIDARG);
  EXPECT_EQ(w.Write(1, &byte, nullptr), E_INVALIDARG);

  const WaveFormat format = Pcm16Stereo();
  EXPECT_EQ(w.Open(dir.Sub("x.wav"), nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(w.Open("", &format, 2), E_INVALIDARG);
  WaveFormat tooMuchExtra = ImaAdpcm();
  tooMuchExtra.extraSize = kWaveFormatMaxExtra + 1;
  EXPECT_EQ(w.Open(dir.Sub("x.wav"), &tooMuchExtra, 2), E_INVALIDARG);
  // The arguments are checked before the file is created, so a rejected call leaves nothing on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("x.wav")));

  // The parent folder does not exist. A failed Open leaves the writer closed, and the Close after
  // it answers as if nothing had been opened.
  EXPECT_EQ(w.Open(dir.Sub("missing/x.wav"), &format, 2), E_FAIL);
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.Close(), CO_E_NOTINITIALIZED);

  ASSERT_EQ(w.Open(dir.Sub("x.wav"), &format, 2), kWaveOk);
  EXPECT_EQ(w.mode(), 2);
  // Writing nothing is allowed, and the finished file has an empty data chunk.
  EXPECT_EQ(w.Write(0, &byte, &written), kWaveOk);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(w.Close(), kWaveOk);
  EXPECT_EQ(w.Close(), CO_E_NOTINITIALIZED);
  EXPECT_EQ(Le32At(ReadWholeFile(dir.Sub("x.wav")), kPcmData + 4), 0u);
}

TEST(WaveFileWriterTest, OpeningAgainFinishesTheFirstFile) {
  TempDir dir;
  const WaveFormat format = Pcm16Stereo();
  const std::string data = Pattern(40);
  WaveFileWriter w;
  int32_t written = 0;
  ASSERT_EQ(w.Open(dir.Sub("a.wav"), &format, 2), kWaveOk);
  ASSERT_EQ(w.Write(data.size(), Bytes(data), &written), kWaveOk);
  // No Close comes before this: the second Open has to finish a.wav itself, or its size fields
  // would not hold the 40 bytes.
  ASSERT_EQ(w.Open(dir.Sub("b.wav"), &format, 2), kWaveOk);
  ASSERT_EQ(w.Close(), kWaveOk);
  const std::string a = ReadWholeFile(dir.Sub("a.wav"));
  EXPECT_EQ(Le32At(a, kPcmData + 4), 40u);
  EXPECT_EQ(a.substr(kPcmData + 8), data);
  EXPECT_EQ(Le32At(ReadWholeFile(dir.Sub("b.wav")), kPcmData + 4), 0u);
}

TEST(WaveFileWriterTest, DestroyingAnOpenWriterFinishesTheFile) {
  TempDir dir;
  const WaveFormat format = Pcm16Stereo();
  {
    WaveFileWriter w;
    int32_t written = 0;
    ASSERT_EQ(w.Open(dir.Sub("a.wav"), &format, 2), kWaveOk);
    // The temporary string lives until the end of the full expression, so the pointer stays valid
    // for the whole Write.
    ASSERT_EQ(w.Write(6, Bytes(Pattern(6)), &written), kWaveOk);
  }
  const std::string a = ReadWholeFile(dir.Sub("a.wav"));
  EXPECT_EQ(Le32At(a, 4), a.size() - 8);
  EXPECT_EQ(Le32At(a, kPcmData + 4), 6u);
}

// The order of the members matters: use_ takes the address of fault_, so it is built after it and
// destroyed before it.
class WaveFaultTest : public ::testing::Test {
 protected:
  TempDir dir_;
  test::FaultPlatform fault_;
  test::ScopedPlatform use_{&fault_};
};

TEST_F(WaveFaultTest, AFailedWriteCountsTheBytesCopiedAndLosesNone) {
  const std::string path = dir_.Sub("fail.wav");
  const WaveFormat format = Pcm16Stereo();
  WaveFileWriter w;
  ASSERT_EQ(w.Open(path, &format, 2), kWaveOk);

  // Set only after Open has succeeded. The head is still in the buffer then, so the refusal
  // strikes when the first full buffer has to go out.
  fault_.FailWrites(FileError::kDiskFull);
  const std::string data = Pattern(3 * RiffFile::kDefaultBufferSize);
  int32_t written = -1;
  EXPECT_EQ(w.Write(data.size(), Bytes(data), &written), E_FAIL);
  // The first buffer holds the head and as much audio as fits.
  const int32_t first = int32_t(RiffFile::kDefaultBufferSize - kPcmData - 8);
  EXPECT_EQ(written, first);
  // A full buffer takes nothing more while the disk refuses it.
  int32_t more = -1;
  EXPECT_EQ(w.Write(1, Bytes(data) + first, &more), E_FAIL);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(w.Close(), E_FAIL);
  // A failed Close keeps the file open, which is what makes another attempt possible.
  EXPECT_TRUE(w.is_open());

  // Once the disk takes data again, nothing that was taken is lost.
  fault_.FailWrites(FileError::kNone);
  ASSERT_EQ(w.Close(), kWaveOk);
  const std::string file = ReadWholeFile(path);
  EXPECT_EQ(Le32At(file, 4), file.size() - 8);
  // The size counts what was accepted, not what was offered, so it matches the audio that is
  // really in the file.
  EXPECT_EQ(Le32At(file, kPcmData + 4), uint32_t(first));
  EXPECT_EQ(file.substr(kPcmData + 8), data.substr(0, first));
}

TEST_F(WaveFaultTest, ACloseThatFailedCanBeRepeated) {
  const std::string path = dir_.Sub("close.wav");
  const WaveFormat format = ImaAdpcm();
  const std::string data = Pattern(256 * 50 + 1);  // odd: a pad byte too
  WaveFileWriter w;
  int32_t written = 0;
  ASSERT_EQ(w.Open(path, &format, 2), kWaveOk);
  ASSERT_EQ(w.Write(data.size(), Bytes(data), &written), kWaveOk);
  fault_.FailWrites(FileError::kHardIO);
  EXPECT_EQ(w.Close(), E_FAIL);
  // The second failure is again E_FAIL and not CO_E_NOTINITIALIZED, because the file still counts
  // as open.
  EXPECT_EQ(w.Close(), E_FAIL);
  EXPECT_TRUE(w.is_open());
  fault_.FailWrites(FileError::kNone);
  ASSERT_EQ(w.Close(), kWaveOk);

  const std::string file = ReadWholeFile(path);
  // The 20-byte format chunk puts the data chunk at 52. With 12801 bytes of audio and one pad byte
  // the file is 52 + 8 + 12802 = 12862 bytes long, so the repeated Close must not add a second
  // pad. The sample count sits in the 4 bytes just before this offset.
  constexpr size_t kData = 12 + 8 + 20 + 8 + 4;
  ASSERT_EQ(file.size(), kData + 8 + data.size() + 1);
  EXPECT_EQ(Le32At(file, 4), file.size() - 8);
  EXPECT_EQ(Le32At(file, kData - 4), WaveSampleCount(format, data.size()));
  EXPECT_EQ(Le32At(file, kData + 4), data.size());
  EXPECT_EQ(file.substr(kData + 8, data.size()), data);
}

// The disk takes the last window of audio but not the data size behind it:
// the Close that is repeated afterwards still records the true sizes.
TEST_F(WaveFaultTest, ACloseRepeatedAfterAFailedSizePatchRecordsTheTrueSizes) {
  const std::string path = dir_.Sub("patch.wav");
  const WaveFormat format = Pcm16Stereo();
  const std::string data = Pattern(RiffFile::kDefaultBufferSize + 1000);
  WaveFileWriter w;
  int32_t written = 0;
  ASSERT_EQ(w.Open(path, &format, 2), kWaveOk);
  ASSERT_EQ(w.Write(data.size(), Bytes(data), &written), kWaveOk);
  const uint64_t produced = kPcmData + 8 + data.size();
  // Part of the file is already on disk, so the allowance is only what is left of the 9248 bytes.
  // The sequential data just fits, and the next write, which goes back to fill in a size, is the
  // first to be refused.
  fault_.SetDiskFullAfter(produced - fault_.bytesWritten());
  EXPECT_EQ(w.Close(), E_FAIL);
  fault_.ClearDiskFull();
  ASSERT_EQ(w.Close(), kWaveOk);

  const std::string file = ReadWholeFile(path);
  // The length is unchanged, so the repeated Close did not append the last window of audio again.
  ASSERT_EQ(file.size(), produced);
  EXPECT_EQ(Le32At(file, 4), file.size() - 8);
  EXPECT_EQ(Le32At(file, kPcmData + 4), data.size());
  EXPECT_EQ(file.substr(kPcmData + 8), data);
}

TEST_F(WaveFaultTest, AFileThatCannotBeCreatedLeavesNothingOpen) {
  const WaveFormat format = Pcm16Stereo();
  WaveFileWriter w;
  ASSERT_EQ(w.Open(dir_.Sub("a.wav"), &format, 2), kWaveOk);
  // Only b.wav is refused, so finishing a.wav inside the same Open call still works.
  fault_.FailOpens(dir_.Sub("b.wav"), FileError::kAccessDenied);
  EXPECT_EQ(w.Open(dir_.Sub("b.wav"), &format, 2), E_FAIL);
  EXPECT_FALSE(w.is_open());
  EXPECT_EQ(w.Close(), CO_E_NOTINITIALIZED);
  // The first file was finished before the second open was tried.
  const std::string a = ReadWholeFile(dir_.Sub("a.wav"));
  EXPECT_EQ(Le32At(a, 4), a.size() - 8);
}

// IMA ADPCM as the file manager writes it, from real ADPCM blocks: ffmpeg
// decodes it without a word, and the length it reports is the true one
// because "fact" holds the true sample count.
TEST(WaveFileWriterMediaTest, ImaAdpcmFileDecodesWithItsTrueLength) {
  if (!media::HaveFfmpeg() || !media::HaveEncoder("adpcm_ima_wav")) {
    GTEST_SKIP() << "ffmpeg with adpcm_ima_wav is needed";
  }
  std::string source, error;
  ASSERT_TRUE(
      media::EnsureAdpcmClip(120, media::DefaultCacheFolder(), &source, &error))
      << error;
  media::WavData clip;
  ASSERT_TRUE(media::ReadWav(source, &clip, &error)) << error;
  // Only the audio bytes of the clip are used, under a header from ImaAdpcm, so its blocks must
  // have exactly that shape or the decoder would read them wrongly.
  ASSERT_EQ(clip.format.blockAlign, 256);
  ASSERT_EQ(clip.format.samplesPerBlock, 505);

  TempDir dir;
  const std::string path = dir.Sub("event20230529140509003.wav");
  // Frames of 256 bytes hand over one whole block at a time.
  WriteFile(path, ImaAdpcm(), clip.data, 256);

  media::StreamProbe probe = media::ProbeAudio(path);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codec, "adpcm_ima_wav");
  EXPECT_EQ(probe.sampleRate, 8000);
  EXPECT_EQ(probe.channels, 1);
  const double seconds = clip.BlockCount() * 505 / 8000.0;
  // The tolerance is 8 samples at 8000 Hz, far less than one block of 505, so a count that is a
  // block out would fail.
  EXPECT_NEAR(probe.duration, seconds, 0.001);
  bool ok = false;
  EXPECT_EQ(media::DecodeLog(path, "error", &ok), "");
  // An empty log alone does not show that the decoder ran to its end, so its success is checked
  // separately.
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace kez
