/*
 * Makes what the AVI tests feed on: synthetic frames, frames of real encoded clips, and whole
 * files written through the V2 and DS editors. Both file writers drive their editor in the same
 * order, from buffer size through open and format to the frames, and share Feed and Finish for the
 * rest. RecordingPlatform stands between an editor and the disk and logs the successful writes and
 * length changes, from which a test can rebuild the file as it stood after a given number of them.
 */
#include "avi_test_util.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "components/avi/avi_editors.h"
#include "components/avi/kez_edit_avi.h"

namespace kez::avitest {

// The seed alone drives sizes and bytes, so equal arguments repeat the same frames within one
// build. Key frames fall on multiples of gop: 50 frames with gop 25 have them at 0 and 25. gop
// must not be 0, and minSize must not exceed maxSize.
std::vector<TestFrame> SyntheticFrames(int count, size_t minSize,
                                       size_t maxSize, int gop, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> sizes(minSize, maxSize);
  std::vector<TestFrame> frames;
  for (int i = 0; i < count; ++i) {
    TestFrame f;
    f.key = i % gop == 0;
    // At least six bytes, so that the five-byte head copied below fits and one byte of payload
    // follows it.
    size_t n = std::max<size_t>(sizes(rng), 6);
    f.data.resize(n);
    for (char& c : f.data) c = static_cast<char>(rng() & 0xFF);
    // A start code and an H.264 slice header byte, 0x65 for an IDR picture and 0x41 for another.
    // The rest is noise, so these frames suit container tests but not decoding.
    const char head[5] = {0, 0, 0, 1, static_cast<char>(f.key ? 0x65 : 0x41)};
    std::memcpy(f.data.data(), head, 5);
    frames.push_back(std::move(f));
  }
  return frames;
}

namespace {

// One clip and the outcome of making it. An empty failure, once the flag has fired, means that the
// clip can be used.
struct CachedClip {
  std::once_flag once;
  media::H264Clip clip;
  std::string failure;
};

// The first call on a cache does the work; later ones return the same pointer or the same failure,
// whatever size they ask for. The clip belongs to the cache, so callers must not free it.
const media::H264Clip* LoadClip(CachedClip* cache, int width, int height,
                                int kbps, std::string* why) {
  // The capture copies the cache pointer, not the cache, so results land in the shared object. An
  // early return still counts as done: a failure is kept and not tried again.
  std::call_once(cache->once, [=] {
    cache->failure = media::ToolsMissing();
    if (!cache->failure.empty()) return;
    media::ClipSpec spec;
    spec.width = width;
    spec.height = height;
    spec.fps = 30;
    spec.seconds = 4;
    spec.bitrateKbps = kbps;
    spec.gop = 30;
    std::string path;
    if (!media::EnsureH264Clip(spec, media::DefaultCacheFolder(), &path,
                               &cache->failure) ||
        !media::LoadH264Clip(path, &cache->clip, &cache->failure)) {
      // A failure without a message needs one here, because an empty string is taken for success
      // below.
      if (cache->failure.empty()) cache->failure = "no clip could be made";
    }
  });
  if (!cache->failure.empty()) {
    if (why != nullptr) *why = cache->failure;
    return nullptr;
  }
  return &cache->clip;
}

}  // namespace

const media::H264Clip* RealClip(std::string* why) {
  static CachedClip cache;
  return LoadClip(&cache, 320, 240, 600, why);
}

const media::H264Clip* RealSubClip(std::string* why) {
  static CachedClip cache;
  return LoadClip(&cache, 160, 120, 200, why);
}

// Copies the bytes of each unit, so the frames may be changed or outlive the clip.
std::vector<TestFrame> ClipFrames(const media::H264Clip& clip) {
  std::vector<TestFrame> frames;
  for (size_t i = 0; i < clip.units.size(); ++i) {
    frames.push_back(TestFrame{std::string(clip.Unit(i)), clip.units[i].key});
  }
  return frames;
}

// Frame 45 of the main stream gets "#1-14:5:1.495": 45 / 30 is 1 and 15 * 33 is 495. Frame 31 gets
// the shorter "#1-14:5:1.33".
std::string FrameText(int stream, size_t index) {
  // Varying lengths, odd and even, as the burnt-in time stamps are.
  std::string text = (stream == 0 ? "#1-14:5:" : "sub#1-14:5:") +
                     std::to_string(index / 30) + "." +
                     std::to_string(index % 30 * 33);
  if (index == 0) text = "Event#1-14:5:9(2023/5/29)";
  return text;
}

// A 140-byte record with two integers in host byte order and two 17-digit stamps four seconds
// apart. The stamps are copied without a terminator; the zero fill after each one ends it.
std::string TimeRecord() {
  std::string record(140, '\0');
  int32_t seconds = 5, marks = 20;
  std::memcpy(record.data(), &seconds, 4);
  std::memcpy(record.data() + 4, &marks, 4);
  std::memcpy(record.data() + 96, "20230529140509040", 17);
  std::memcpy(record.data() + 116, "20230529140513040", 17);
  return record;
}

namespace {

// `write` is a pointer to the editor's WriteVideoFrame or
// WriteSubStreamFrame (a stdcall member in 32-bit builds).
template <typename Editor, typename WriteMember>
bool Feed(Editor* editor, WriteMember write, const TestFrame& frame, int stream,
          size_t index, const WriteOptions& options, std::string* error) {
  std::string text = FrameText(stream, index);
  // The text length passed includes the terminating zero.
  if ((editor->*write)(frame.key ? 1 : 0, frame.data.data(),
                       static_cast<int>(frame.data.size()), text.c_str(),
                       static_cast<int>(text.size() + 1)) != 1) {
    *error = "write of frame " + std::to_string(index) + " of stream " +
             std::to_string(stream) + " failed";
    return false;
  }
  if (options.streamData) {
    const char header[] = "stream header data";
    editor->SetStreamData(1, sizeof header, header, 0);
  }
  return true;
}

// The TIME chunk has to go in before CloseFile. Without options.close the editor is merely
// released by its owner, which leaves a file that was never completed.
template <typename Editor>
bool Finish(Editor* editor, const WriteOptions& options, std::string* error) {
  if (options.writeTime) {
    std::string record = TimeRecord();
    if (editor->WriteChunk("TIME", record.data(),
                           static_cast<int>(record.size())) != 1) {
      *error = "WriteChunk failed";
      return false;
    }
  }
  if (options.close) editor->CloseFile();
  return true;
}

}  // namespace

// On failure the editor is released without CloseFile and error, which must not be null, names the
// step that failed.
bool WriteV2File(const std::string& path, const std::vector<TestFrame>& main,
                 const WriteOptions& options, std::string* error) {
  std::unique_ptr<CKezEditAVI2, void (*)(CKezEditAVI2*)> editor(
      KezEA_Create(), [](CKezEditAVI2* e) { KezEA_Release(e); });
  if (!editor) {
    *error = "KezEA_Create failed";
    return false;
  }
  if (options.segmentLimit != 0) {
    // The limit is set through the concrete class, so this relies on KezEA_Create returning a
    // CAviEditorV2. A limit of 0 keeps the editor's own.
    static_cast<CAviEditorV2*>(editor.get())
        ->SetSegmentLimit(options.segmentLimit);
  }
  editor->Initialize();
  editor->SetBufferSize(options.bufferSize);
  editor->SetStreamData(2, 0, nullptr, 0);
  if (editor->OpenFile(path.c_str(), 0, 0) != 1) {
    *error = "OpenFile failed";
    return false;
  }
  uint8_t output[24] = {};
  if (editor->SetVideoFormat(options.width, options.height, options.codec, 1,
                             30, 20, 0, output, 0) != 1) {
    *error = "SetVideoFormat failed";
    return false;
  }
  for (size_t i = 0; i < main.size(); ++i) {
    editor->QueryState();
    if (!Feed(editor.get(), &CKezEditAVI2::WriteVideoFrame, main[i], 0, i,
              options, error)) {
      return false;
    }
  }
  return Finish(editor.get(), options, error);
}

// Frames of equal index are written in turn, main before sub, until the longer list ends: three
// main frames and one sub frame go out as main 0, sub 0, main 1, main 2. An empty sub list leaves
// the sub stream without a format.
bool WriteDSFile(const std::string& path, const std::vector<TestFrame>& main,
                 const std::vector<TestFrame>& sub, const WriteOptions& options,
                 std::string* error) {
  std::unique_ptr<CKezEditAVIDS, void (*)(CKezEditAVIDS*)> editor(
      KezEADS_Create(), [](CKezEditAVIDS* e) { KezEADS_Release(e); });
  if (!editor) {
    *error = "KezEADS_Create failed";
    return false;
  }
  if (options.segmentLimit != 0) {
    static_cast<CAviEditorDS*>(editor.get())
        ->SetSegmentLimit(options.segmentLimit);
  }
  editor->Initialize();
  editor->SetBufferSize(options.bufferSize);
  editor->SetStreamData(2, 0, nullptr, 0);
  if (editor->OpenFile(path.c_str()) != 1) {
    *error = "OpenFile failed";
    return false;
  }
  KezDSVideoFormat format{options.width, options.height, options.codec, 1, 30};
  uint8_t output[24] = {};
  if (editor->SetVideoFormat(&format, 20, output, 0, 0) != 1) {
    *error = "SetVideoFormat failed";
    return false;
  }
  if (!sub.empty()) {
    KezDSVideoFormat subFormat{options.width / 2, options.height / 2,
                               options.codec, 1, 30};
    if (editor->SetSubStreamFormat(&subFormat) != 1) {
      *error = "SetSubStreamFormat failed";
      return false;
    }
  }
  for (size_t i = 0; i < main.size() || i < sub.size(); ++i) {
    if (i < main.size() && !Feed(editor.get(), &CKezEditAVIDS::WriteVideoFrame,
                                 main[i], 0, i, options, error)) {
      return false;
    }
    if (i < sub.size() &&
        !Feed(editor.get(), &CKezEditAVIDS::WriteSubStreamFrame, sub[i], 1, i,
              options, error)) {
      return false;
    }
  }
  return Finish(editor.get(), options, error);
}

// ---------------------------------------------------------------------------

namespace {

// Passes calls on to the real file and keeps its own position, since a write does not say where it
// lands. The owner is a plain pointer and must outlive the file.
class RecordingFile : public FileWrapper {
 public:
  RecordingFile(std::unique_ptr<File> target, RecordingPlatform* owner)
      : FileWrapper(std::move(target)), owner_(owner) {}

  // Reads move the position too, by the bytes actually got; otherwise a write after a read would
  // be logged at the wrong offset.
  Status Read(void* buffer, size_t n, size_t* got) override {
    Status s = target()->Read(buffer, n, got);
    if (s.ok()) pos_ += *got;
    return s;
  }
  Status Write(const void* data, size_t n) override {
    Status s = target()->Write(data, n);
    if (s.ok()) {
      RecordingPlatform::Op op;
      op.offset = pos_;
      op.data.assign(static_cast<const char*>(data), n);
      owner_->Record(std::move(op));
      pos_ += n;
    }
    return s;
  }
  Status Seek(int64_t offset, Whence whence, uint64_t* position) override {
    uint64_t where = 0;
    Status s = target()->Seek(offset, whence, &where);
    if (s.ok()) pos_ = where;
    if (position != nullptr) *position = where;
    return s;
  }
  Status SetLength(uint64_t length) override {
    Status s = target()->SetLength(length);
    if (s.ok()) {
      RecordingPlatform::Op op;
      // For a length change, offset holds the new length. The position stays where it was.
      op.offset = length;
      op.setLength = true;
      owner_->Record(std::move(op));
    }
    return s;
  }
  Status Sync() override {
    // Counted before the call, so a sync that fails is included.
    owner_->CountSync();
    return target()->Sync();
  }

 private:
  RecordingPlatform* owner_;
  uint64_t pos_ = 0;
};

}  // namespace

RecordingPlatform::RecordingPlatform() : PlatformWrapper(Platform::Default()) {}

// Files opened for reading are handed out unwrapped. All others share one log that does not tell
// them apart, so the rebuilt images make sense only when a single file is written.
Status RecordingPlatform::NewFile(const std::string& path, OpenMode mode,
                                  std::unique_ptr<File>* file) {
  std::unique_ptr<File> inner;
  Status s = target()->NewFile(path, mode, &inner);
  if (!s.ok()) return s;
  if (mode == OpenMode::kRead) {
    *file = std::move(inner);
  } else {
    *file = std::make_unique<RecordingFile>(std::move(inner), this);
  }
  return s;
}

// Length changes enter the log but not the write count, so writes() can be smaller than the number
// of ops.
void RecordingPlatform::Record(Op op) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!op.setLength) ++writes_;
  ops_.push_back(std::move(op));
}

void RecordingPlatform::CountSync() {
  std::lock_guard<std::mutex> lock(mu_);
  ++syncs_;
}

std::vector<RecordingPlatform::Op> RecordingPlatform::ops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

uint64_t RecordingPlatform::writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

uint64_t RecordingPlatform::syncs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

// Keeps only writes that start exactly at the end of the image so far. Given 100 bytes at 0, 4
// bytes at 4 and 50 bytes at 100, the second is skipped and the result has 150 bytes, with the
// header as first written.
std::string RecordingPlatform::AppendsAfter(size_t count) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string image;
  for (size_t i = 0; i < count && i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    if (!op.setLength && op.offset == image.size()) image += op.data;
  }
  return image;
}

// Replays the first count operations in order, overwrites and length changes included; a count
// beyond the log means all of it. Growing fills gaps with zeros: 10 bytes at 0 and 4 at 20 give 24
// bytes, with 10 to 19 zero.
std::string RecordingPlatform::ImageAfter(size_t count) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string image;
  for (size_t i = 0; i < count && i < ops_.size(); ++i) {
    const Op& op = ops_[i];
    if (op.setLength) {
      image.resize(op.offset);
      continue;
    }
    if (image.size() < op.offset + op.data.size()) {
      image.resize(op.offset + op.data.size());
    }
    std::memcpy(image.data() + op.offset, op.data.data(), op.data.size());
  }
  return image;
}

}  // namespace kez::avitest
