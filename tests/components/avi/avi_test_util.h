// Shared pieces of the AVI editor tests: frames to feed (synthetic ones and
// a real H.264 clip cut into access units), writing a whole file through
// the editors as the file manager does, and a platform that records every
// write so that tests can rebuild the file as it stood at any moment.
#ifndef TESTS_COMPONENTS_AVI_AVI_TEST_UTIL_H_
#define TESTS_COMPONENTS_AVI_AVI_TEST_UTIL_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testsupport/media_clip.h"

namespace kez::avitest {

struct TestFrame {
  std::string data;
  bool key = false;
};

// Frames that look like Annex-B H.264 (start code, IDR or non-IDR NAL
// header, pseudo-random payload), of sizes in [minSize, maxSize]; every
// `gop`-th frame from the first is a key frame.
std::vector<TestFrame> SyntheticFrames(int count, size_t minSize,
                                       size_t maxSize, int gop, uint32_t seed);

// The real clip: 320x240, 30 fps, 4 s (120 frames), an IDR every 30 frames,
// generated with ffmpeg/libx264 once and cached.  Null with *why set when
// the tools are missing.
const media::H264Clip* RealClip(std::string* why);
// The same at 160x120, for sub streams.
const media::H264Clip* RealSubClip(std::string* why);
std::vector<TestFrame> ClipFrames(const media::H264Clip& clip);

// The overlay text the tests give frame `index` of `stream`.
std::string FrameText(int stream, size_t index);
// A 140-byte record as the "TIME" chunk carries it.
std::string TimeRecord();

struct WriteOptions {
  int bufferSize = 262144;
  uint64_t segmentLimit = 0;  // 0: the editors' default
  int width = 320;
  int height = 240;
  int codec = 3;  // H.264
  bool writeTime = true;
  bool close = true;        // false: Release without CloseFile
  bool streamData = false;  // SetStreamData(1, ...) after every frame
};

// Writes `main` (and `sub` for the DS editor, a sub frame after each main
// frame while there are any) through editors made by the factories, with
// the call sequence of the file manager, texts from FrameText and, unless
// told otherwise, a "TIME" chunk before CloseFile.  False with *error set
// when a call fails.
bool WriteV2File(const std::string& path, const std::vector<TestFrame>& main,
                 const WriteOptions& options, std::string* error);
bool WriteDSFile(const std::string& path, const std::vector<TestFrame>& main,
                 const std::vector<TestFrame>& sub, const WriteOptions& options,
                 std::string* error);

// Forwards to the default platform and records, for the files it opens,
// every write (with its offset) and every length change, and counts the
// calls.
class RecordingPlatform : public PlatformWrapper {
 public:
  struct Op {
    uint64_t offset = 0;
    std::string data;        // the bytes written
    bool setLength = false;  // a SetLength(offset) instead of a write
  };

  RecordingPlatform();
  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;

  std::vector<Op> ops() const;
  // The recorded file's contents after its first `count` operations.
  std::string ImageAfter(size_t count) const;
  // The same with only the writes that extended the file, as a power loss
  // may leave it when none of the header patches reached the disk.
  std::string AppendsAfter(size_t count) const;
  uint64_t writes() const;
  uint64_t syncs() const;

  void Record(Op op);
  void CountSync();

 private:
  mutable std::mutex mu_;
  std::vector<Op> ops_;
  uint64_t writes_ = 0;
  uint64_t syncs_ = 0;
};

}  // namespace kez::avitest

#endif  // TESTS_COMPONENTS_AVI_AVI_TEST_UTIL_H_
