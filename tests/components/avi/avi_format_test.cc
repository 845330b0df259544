/*
 * Checks the two ways of finding a stream's format: FourCCFromCodecCode works from the integer a
 * caller passes, SniffFourCC from the bytes of a frame. Both answer 0 when they cannot tell. Two
 * tests walk tables of cases; the last sends each unit of the real H.264 clip through SniffFourCC
 * and is skipped when there is no clip.
 */
#include "components/avi/avi_format.h"

#include <gtest/gtest.h>

#include <string>

#include "avi_test_util.h"

namespace kez::avi {
namespace {

// A code is either a small number from 1 to 4 or four printable characters packed low byte first,
// which come back as they are. 0x7F343632 holds '2', '6', '4' and then 0x7F, one past the last
// printable character, so it gives 0.
TEST(AviCodecTest, FourCCFromCodecCode) {
  struct Case {
    int32_t code;
    uint32_t fourcc;
  } cases[] = {
      {static_cast<int32_t>(FourCC('H', '2', '6', '4')), kFourCCH264},
      {static_cast<int32_t>(FourCC('h', 'e', 'v', '1')),
       FourCC('h', 'e', 'v', '1')},
      {static_cast<int32_t>(FourCC('M', 'J', 'P', 'G')), kFourCCMjpeg},
      {static_cast<int32_t>(FourCC('X', 'V', 'I', 'D')),
       FourCC('X', 'V', 'I', 'D')},
      {1, kFourCCMpeg4},
      {2, kFourCCMjpeg},
      {3, kFourCCH264},
      {4, kFourCCHevc},
      {0, 0},  // unknown: the first frame decides
      {5, 0},
      {-1, 0},
      {0x00343632, 0},  // "264\0": one byte not printable
      {0x7F343632, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FourCCFromCodecCode(c.code), c.fourcc) << std::hex << c.code;
  }
}

// The byte after the start code decides: 0x67 & 0x1F is 7, an H.264 SPS, while (0x40 >> 1) & 0x3F
// is 32, an HEVC VPS. Literals with zero bytes need their length spelled out, or the string would
// end at the first zero.
TEST(AviCodecTest, SniffFourCC) {
  struct Case {
    std::string bytes;
    uint32_t fourcc;
    const char* what;
  } cases[] = {
      {std::string("\0\0\0\1\x67\x42\xc0\x1e", 8), kFourCCH264, "H.264 SPS"},
      {std::string("\0\0\1\x09\xf0\0\0\1", 8), kFourCCH264, "H.264 AUD"},
      {std::string("\0\0\0\1\x65\x88\x84", 7), kFourCCH264, "H.264 IDR"},
      {std::string("\0\0\0\1\x41\x9a\x02", 7), kFourCCH264, "H.264 slice"},
      {std::string("\0\0\0\1\x40\x01\x0c\x01", 8), kFourCCHevc, "HEVC VPS"},
      {std::string("\0\0\0\1\x46\x01\x50", 7), kFourCCHevc, "HEVC AUD"},
      {std::string("\0\0\0\1\x26\x01\xaf", 7), kFourCCHevc, "HEVC IDR"},
      {std::string("\0\0\0\1\x02\x01\xd0", 7), kFourCCHevc, "HEVC slice"},
      {std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10), kFourCCMjpeg, "JPEG"},
      {std::string("\0\0\1\xb0\x01\0\0\1\xb5", 9), kFourCCMpeg4, "MPEG-4 VOS"},
      {std::string("\0\0\1\xb6\x10\x20", 6), kFourCCMpeg4, "MPEG-4 VOP"},
      {std::string("\0\0\1\x20\x00\x84", 6), kFourCCMpeg4, "MPEG-4 VOL"},
      {std::string("\0\0\0\0\0\0\0\1\x67\x42", 10), kFourCCH264,
       "leading zeros"},
      {std::string("RIFF1234AVI LIST"), 0, "no start code"},
      {std::string("\0\0\1", 3), 0, "too short"},
      {std::string("\0\0\1\xc5\x00\x00", 6), 0, "unknown start code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffFourCC(c.bytes.data(), c.bytes.size()), c.fourcc) << c.what;
  }
  // A null pointer gives 0 even when the length claims there are bytes to read.
  EXPECT_EQ(SniffFourCC(nullptr, 10), 0u);
}

TEST(AviCodecTest, SniffsTheRealClipAsH264) {
  std::string why;
  const media::H264Clip* clip = avitest::RealClip(&why);
  if (clip == nullptr) GTEST_SKIP() << why;
  for (size_t i = 0; i < clip->units.size(); ++i) {
    std::string_view unit = clip->Unit(i);
    ASSERT_EQ(SniffFourCC(unit.data(), unit.size()), kFourCCH264) << i;
  }
}

}  // namespace
}  // namespace kez::avi
