// Any bytes as a recorded file, for the readers that look at what the
// library left on disk (tests, tools, the repair of a file cut off by a
// crash): the AVI reader and the WAV parser must return an answer for every
// file, cut off or damaged, and what they return must lie inside the file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/avi/avi_reader.h"
#include "fuzz_env.h"
#include "testsupport/media_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kez::fuzz::Sub("exe/fuzz.avi");
  kez::fuzz::WriteFile(path, data, size);

  kez::avi::AviFileInfo info;
  if (kez::avi::ReadAviFile(path, &info).ok()) {
    if (info.fileSize != size) kez::fuzz::Fail("wrong file size");
    for (const auto& frame : info.frames) {
      if (frame.offset + 8 > size) kez::fuzz::Fail("a frame outside the file");
    }
  }
  std::vector<kez::avi::AviTextInfo> texts;
  kez::avi::ReadAviTexts(path, &texts);

  kez::media::WavData wav;
  std::string error;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  if (kez::media::ParseWav(file, &wav, &error)) {
    if (wav.data.size() > size) kez::fuzz::Fail("more data than the file");
    for (size_t i = 0; i < wav.BlockCount(); ++i) wav.Block(i);
  }
  return 0;
}
