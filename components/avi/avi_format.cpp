#include "components/avi/avi_format.h"

namespace kez::avi {

namespace {

bool Printable(uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// The first NAL/start-code header within the first bytes of an Annex-B or
// MPEG-4 elementary stream: sets *b0 and *b1 to the two bytes after the
// start code.
bool FirstStartCode(const uint8_t* p, size_t n, uint8_t* b0, uint8_t* b1) {
  constexpr size_t kSearch = 64;  // leading zero bytes a camera may send
  size_t end = n < kSearch ? n : kSearch;
  for (size_t i = 0; i + 4 < n && i < end; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      *b0 = p[i + 3];
      *b1 = p[i + 4];
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t FourCCFromCodecCode(int32_t code) {
  const uint32_t u = static_cast<uint32_t>(code);
  if (Printable(u & 0xFF) && Printable(u >> 8 & 0xFF) &&
      Printable(u >> 16 & 0xFF) && Printable(u >> 24 & 0xFF)) {
    return u;
  }
  for (const CodecCodeEntry& entry : kCodecTable) {
    if (entry.code == code) return entry.fourcc;
  }
  return 0;
}

uint32_t SniffFourCC(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (p == nullptr || length < 4) return 0;
  if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return kFourCCMjpeg;
  uint8_t b0 = 0, b1 = 0;
  if (!FirstStartCode(p, length, &b0, &b1)) return 0;
  // MPEG-4 Part 2 system start codes (visual object sequence, group, VOP)
  // have the top bit set, which no H.264/H.265 NAL header has.
  if (b0 >= 0xB0 && b0 <= 0xB6) return kFourCCMpeg4;
  if (b0 & 0x80) return 0;
  // H.265: two-byte NAL header with layer 0 and temporal id 0 (second byte
  // 0x01); no H.264 access unit starts with a NAL whose next byte is 0x01.
  const int hevcType = b0 >> 1 & 0x3F;
  if ((b0 & 0x01) == 0 && b1 == 0x01 &&
      (hevcType <= 21 || (hevcType >= 32 && hevcType <= 40))) {
    return kFourCCHevc;
  }
  const int avcType = b0 & 0x1F;
  if (avcType == 1 || (avcType >= 5 && avcType <= 9)) return kFourCCH264;
  // Video object and video object layer start codes.
  if (b0 <= 0x2F) return kFourCCMpeg4;
  return 0;
}

}  // namespace kez::avi
