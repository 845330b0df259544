// Recordings play at the camera's pace: through the exports of a freshly
// loaded library, real H.264 at 25, 30, 15 and 12.5 frames a second with
// camera time stamps at that pace, through both AVI editors (the DS
// editor's sub stream at half the main rate), finished by the host's close,
// by the disconnect and by the unload.  ffprobe must find the camera's rate
// and a duration that matches the camera's time span; a remux to Matroska
// keeps it.  Time stamps that cannot be trusted (going backwards, jumping an
// hour, all zero) leave the file at the open's 30 frames a second, and the
// file still plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/event_recorder.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"
#include "end_to_end/recording_host.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {
namespace {

// A simulated 100 GB volume: free space does not depend on the machine.
constexpr char kDriveOptions[] = ",capacity_mb=100000";
constexpr char kHostFolder[] = "rate-nvr";
constexpr int kChannel = 4;
constexpr double kSeconds = 4;
constexpr double kTolerance = 0.005;  // 0.5 %
// The open's guess, which the file keeps when the times are no good.
constexpr double kGuessFps = 30;

// fps / divisor frames a second.
struct Rate {
  int fps;
  int divisor;
  double value() const { return static_cast<double>(fps) / divisor; }
  std::string Name() const {
    return divisor == 1 ? std::to_string(fps)
                        : std::to_string(fps) + "_" + std::to_string(divisor);
  }
};

enum class Editor { kV2, kDS };
enum class Finish { kHostClose, kDisconnect, kUnload };

const char* EditorName(Editor editor) {
  return editor == Editor::kV2 ? "V2" : "DS";
}
const char* FinishName(Finish finish) {
  switch (finish) {
    case Finish::kHostClose:
      return "HostClose";
    case Finish::kDisconnect:
      return "Disconnect";
    case Finish::kUnload:
      return "Unload";
  }
  return "";
}

void PrintTo(const Rate& rate, std::ostream* out) {
  *out << rate.value() << " fps";
}
void PrintTo(Editor editor, std::ostream* out) { *out << EditorName(editor); }
void PrintTo(Finish finish, std::ostream* out) { *out << FinishName(finish); }

// The clips, generated once per rate and size and cached on disk.
const media::H264Clip* Clip(int width, int height, Rate rate,
                            std::string* error) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, int, int>, media::H264Clip> clips;
  std::lock_guard<std::mutex> lock(mutex);
  const auto key = std::make_tuple(width, height, rate.fps, rate.divisor);
  auto found = clips.find(key);
  if (found != clips.end()) return &found->second;
  media::ClipSpec spec;
  spec.width = width;
  spec.height = height;
  spec.fps = rate.fps;
  spec.fpsDivisor = rate.divisor;
  spec.seconds = kSeconds;
  spec.bitrateKbps = 300;
  spec.gop = std::max(1, static_cast<int>(std::lround(rate.value())));
  std::string path;
  media::H264Clip clip;
  if (!media::EnsureH264Clip(spec, media::DefaultCacheFolder(), &path, error) ||
      !media::LoadH264Clip(path, &clip, error)) {
    return nullptr;
  }
  return &clips.emplace(key, std::move(clip)).first->second;
}

// A camera time: 2023-05-29 14:05:09.000 plus `ms`.
KezSystemTime TimeAfter(int64_t ms) {
  const int64_t total = (14 * 3600 + 5 * 60 + 9) * 1000LL + ms;
  KezSystemTime t = {};
  t.year = 2023;
  t.month = 5;
  t.day = 29;
  t.hour = static_cast<uint16_t>(total / 3600000);
  t.minute = static_cast<uint16_t>(total / 60000 % 60);
  t.second = static_cast<uint16_t>(total / 1000 % 60);
  t.millisecond = static_cast<uint16_t>(total % 1000);
  return t;
}

// Milliseconds from the first frame to frame i of a camera at `rate`, as a
// camera clock with millisecond stamps gives them.
int64_t StampMs(int i, Rate rate) {
  return (static_cast<int64_t>(i) * 1000 * rate.divisor + rate.fps / 2) /
         rate.fps;
}

// Records one file on a recording-server writer of its own through the
// loaded library, the camera's times given by `stamp`.
class Recorder {
 public:
  Recorder(LoadedLibrary& lib, Editor editor) : lib_(lib), editor_(editor) {}

  void Connect() {
    slot_ = ConnectRecordingServer(lib_, kHostFolder, &events_);
    ASSERT_GE(slot_, 0);
    sender_.set_slot(slot_);
  }

  // Opens the file (the DS editor with a 160x120 sub stream) and sends
  // every main frame of `main`, and with the DS editor a frame of `sub`
  // after every second one.  Camera times of main frame i and sub frame j
  // are stamp(i) and stamp(2 j).
  void Record(const media::H264Clip& main, const media::H264Clip* sub,
              const std::function<KezSystemTime(int)>& stamp) {
    VideoFormatInfoExt format = {};
    format.main.camera = kChannel;
    format.main.width = 320;
    format.main.height = 240;
    format.main.codec = 0x34363248;  // "H264"
    if (editor_ == Editor::kDS) {
      format.main.extended = 1;
      format.subWidth = 160;
      format.subHeight = 120;
      format.subCodec = 0x34363248;
    }
    StreamDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    std::snprintf(descriptor.fileName, sizeof descriptor.fileName,
                  "EVENT20230529140509%03d.avi", kChannel);
    descriptor.format = editor_ == Editor::kV2 ? 0 : 10;
    descriptor.eventTime.seconds = 1685369109;
    descriptor.videoFormat = &format;
    ASSERT_GE(lib_.open(slot_, &descriptor, &stream_), 0);
    size_t subSent = 0;
    for (size_t i = 0; i < main.units.size(); ++i) {
      SendVideo(0, main.Unit(i), main.units[i].key, static_cast<int>(i),
                stamp(static_cast<int>(i)));
      if (sub != nullptr && i % 2 == 0 && subSent < sub->units.size()) {
        SendVideo(1, sub->Unit(subSent), sub->units[subSent].key,
                  static_cast<int>(subSent), stamp(static_cast<int>(i)));
        ++subSent;
      }
    }
    mainFrames_ = static_cast<int>(main.units.size());
    subFrames_ = static_cast<int>(subSent);
    ASSERT_TRUE(WaitWritten());
  }

  void CloseByHost() {
    EXPECT_EQ(lib_.close(slot_, stream_), 1);
    ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_RECORD, 1, 20000));
  }
  void Disconnect() { EXPECT_EQ(lib_.disconnect(slot_), 1); }

  int mainFrames() const { return mainFrames_; }
  int subFrames() const { return subFrames_; }

 private:
  void SendVideo(int substream, std::string_view data, bool key, int index,
                 const KezSystemTime& time) {
    VideoFrameInfo info = {};
    info.width = substream == 0 ? 320 : 160;
    info.height = substream == 0 ? 240 : 120;
    info.keyFlag = key ? 1 : 0;
    info.time = time;
    info.sequence = index + 1;
    FrameHeader header;
    std::memset(&header, 0, sizeof header);
    header.kind = KEZ_FRAME_VIDEO;
    header.substream = substream;
    header.length = static_cast<uint32_t>(data.size());
    header.frameInfo.pointer = &info;
    EXPECT_EQ(sender_.Send(stream_, header, data.data()), 0);
  }
  bool WaitWritten() { return sender_.WaitWritten(); }

  LoadedLibrary& lib_;
  Editor editor_;
  EventRecorder events_;
  int slot_ = -1;
  int stream_ = -1;
  PacedSender sender_{lib_};
  int mainFrames_ = 0;
  int subFrames_ = 0;
};

class FrameRateTestBase : public ::testing::Test {
 protected:
  FrameRateTestBase()
      : lib_(std::make_unique<LoadedLibrary>(temp_, kDriveOptions)) {}

  void SetUp() override {
    const std::string missing = media::ToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  std::string Avi() const {
    char path[512];
    std::snprintf(path, sizeof path,
                  "%s/rec/RecordingSvr/VIDEOSERVER/%s/Events/cam%02d/20230529/"
                  "event20230529140509%03d.avi",
                  temp_.Sub("drive_d").c_str(), kHostFolder, kChannel,
                  kChannel);
    return path;
  }

  // Records `main` (and `sub`), finishes the file as `finish` says and
  // unloads the library; its debug text ends up in log_.
  void RecordAndFinish(Editor editor, Finish finish,
                       const media::H264Clip& main, const media::H264Clip* sub,
                       const std::function<KezSystemTime(int)>& stamp,
                       Recorder** out) {
    recorder_ = std::make_unique<Recorder>(*lib_, editor);
    *out = recorder_.get();
    ASSERT_NO_FATAL_FAILURE(recorder_->Connect());
    ASSERT_NO_FATAL_FAILURE(recorder_->Record(main, sub, stamp));
    switch (finish) {
      case Finish::kHostClose:
        ASSERT_NO_FATAL_FAILURE(recorder_->CloseByHost());
        recorder_->Disconnect();
        break;
      case Finish::kDisconnect:
        recorder_->Disconnect();
        break;
      case Finish::kUnload:
        break;
    }
    // The unload finishes a file that is still open; after a disconnect it
    // changes nothing.
    lib_.reset();
    log_ = ReadWholeFile(temp_.Sub("debug.log"));
  }

  // The file decodes: every frame, without a complaint from ffmpeg.
  void ExpectPlays(int frames) {
    const media::StreamProbe video = media::ProbeVideo(Avi());
    ASSERT_TRUE(video.ok) << video.error;
    EXPECT_EQ(video.frames, frames);
    bool decoded = false;
    EXPECT_EQ(media::DecodeLog(Avi(), "error", &decoded), "");
    EXPECT_TRUE(decoded);
  }

  TempDir temp_;
  std::unique_ptr<LoadedLibrary> lib_;
  std::unique_ptr<Recorder> recorder_;
  std::string log_;
};

// Both rates ffprobe gives and the stream's duration against the camera:
// the span from the first to the last stamp plus one frame interval.
void ExpectCameraTiming(const media::TimingProbe& probe, double fps,
                        double spanSeconds, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_NEAR(probe.rFps, fps, fps * kTolerance) << probe.rFrameRate;
  EXPECT_NEAR(probe.avgFps, fps, fps * kTolerance) << probe.avgFrameRate;
  EXPECT_NEAR(probe.streamDuration, spanSeconds, spanSeconds * kTolerance);
}

// ---------------------------------------------------------------------------

using RateCase = std::tuple<Rate, Editor, Finish>;

class FrameRateEndToEndTest : public FrameRateTestBase,
                              public ::testing::WithParamInterface<RateCase> {};

TEST_P(FrameRateEndToEndTest, FileStatesTheCameraRateAndSpan) {
  const auto [rate, editor, finish] = GetParam();
  std::string error;
  const media::H264Clip* main = Clip(320, 240, rate, &error);
  ASSERT_NE(main, nullptr) << error;
  const Rate subRate{rate.fps, rate.divisor * 2};
  const media::H264Clip* sub = nullptr;
  if (editor == Editor::kDS) {
    sub = Clip(160, 120, subRate, &error);
    ASSERT_NE(sub, nullptr) << error;
  }
  Recorder* recorder = nullptr;
  ASSERT_NO_FATAL_FAILURE(RecordAndFinish(
      editor, finish, *main, sub,
      [rate](int i) { return TimeAfter(StampMs(i, rate)); }, &recorder));
  EXPECT_EQ(log_.find("(CFileMgr) Frame rate is not measured"),
            std::string::npos);

  const int frames = recorder->mainFrames();
  const double mainSpan =
      StampMs(frames - 1, rate) / 1000.0 + 1.0 / rate.value();
  const media::TimingProbe probe = media::ProbeTiming(Avi());
  ExpectCameraTiming(probe, rate.value(), mainSpan, "main stream");
  EXPECT_EQ(probe.frames, frames);
  EXPECT_NEAR(probe.duration, mainSpan, mainSpan * kTolerance);
  RecordProperty("r_frame_rate", probe.rFrameRate);
  RecordProperty("avg_frame_rate", probe.avgFrameRate);
  RecordProperty("duration", std::to_string(probe.duration));
  if (editor == Editor::kDS) {
    // Sub frame j carries main frame 2 j's time.
    const int subFrames = recorder->subFrames();
    const double subSpan =
        StampMs(2 * (subFrames - 1), rate) / 1000.0 + 1.0 / subRate.value();
    const media::TimingProbe subProbe = media::ProbeTiming(Avi(), 1);
    ExpectCameraTiming(subProbe, subRate.value(), subSpan, "sub stream");
    EXPECT_EQ(subProbe.frames, subFrames);
    RecordProperty("sub_avg_frame_rate", subProbe.avgFrameRate);
  }
  ExpectPlays(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, FrameRateEndToEndTest,
    ::testing::Combine(::testing::Values(Rate{25, 1}, Rate{30, 1}, Rate{15, 1},
                                         Rate{25, 2}),
                       ::testing::Values(Editor::kV2, Editor::kDS),
                       ::testing::Values(Finish::kHostClose,
                                         Finish::kDisconnect, Finish::kUnload)),
    [](const ::testing::TestParamInfo<RateCase>& info) {
      return "Fps" + std::get<0>(info.param).Name() + "_" +
             EditorName(std::get<1>(info.param)) + "_" +
             FinishName(std::get<2>(info.param));
    });

// ---------------------------------------------------------------------------

class FrameRateRemuxTest : public FrameRateTestBase {};

TEST_F(FrameRateRemuxTest, MatroskaCopyOfA25FpsFileKeepsItsDuration) {
  const Rate rate{25, 1};
  std::string error;
  const media::H264Clip* main = Clip(320, 240, rate, &error);
  ASSERT_NE(main, nullptr) << error;
  Recorder* recorder = nullptr;
  ASSERT_NO_FATAL_FAILURE(RecordAndFinish(
      Editor::kV2, Finish::kHostClose, *main, nullptr,
      [rate](int i) { return TimeAfter(StampMs(i, rate)); }, &recorder));
  const double span =
      StampMs(recorder->mainFrames() - 1, rate) / 1000.0 + 1.0 / rate.value();
  const std::string mkv = temp_.Sub("copy.mkv");
  const media::CommandResult remux =
      media::RunCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", Avi(),
                         "-c", "copy", mkv});
  ASSERT_TRUE(remux.ok()) << remux.err;
  const media::TimingProbe probe = media::ProbeTiming(mkv);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_NEAR(probe.duration, span, span * kTolerance);
  EXPECT_NEAR(probe.avgFps, 25, 25 * kTolerance) << probe.avgFrameRate;
  RecordProperty("mkv_duration", std::to_string(probe.duration));
}

// ---------------------------------------------------------------------------

struct BadTimes {
  const char* name;
  std::function<KezSystemTime(int)> stamp;
  const char* logged;  // what the one log line says of the times
};

// A 25 frames a second camera whose clock misbehaves.
const BadTimes kBadTimes[] = {
    {"Backwards",
     [](int i) {
       // Set back by 3 s halfway through.
       return TimeAfter(i * 40 - (i >= 50 ? 3000 : 0));
     },
     "camera time goes backwards"},
    {"HourJump",
     [](int i) { return TimeAfter(i * 40 + (i >= 50 ? 3600000 : 0)); },
     "camera time jumps more than 10 s"},
    {"AllZero", [](int) { return KezSystemTime{}; }, "camera time is missing"},
};

using BadCase = std::tuple<size_t, Editor>;

class UntrustedTimesEndToEndTest
    : public FrameRateTestBase,
      public ::testing::WithParamInterface<BadCase> {};

TEST_P(UntrustedTimesEndToEndTest, FileKeepsTheGuessAndPlays) {
  const auto [index, editor] = GetParam();
  const BadTimes& bad = kBadTimes[index];
  std::string error;
  const media::H264Clip* main = Clip(320, 240, Rate{25, 1}, &error);
  ASSERT_NE(main, nullptr) << error;
  const media::H264Clip* sub = nullptr;
  if (editor == Editor::kDS) {
    sub = Clip(160, 120, Rate{25, 2}, &error);
    ASSERT_NE(sub, nullptr) << error;
  }
  Recorder* recorder = nullptr;
  ASSERT_NO_FATAL_FAILURE(RecordAndFinish(editor, Finish::kHostClose, *main,
                                          sub, bad.stamp, &recorder));
  const media::TimingProbe probe = media::ProbeTiming(Avi());
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.avgFrameRate, "30/1");
  const double guessed = recorder->mainFrames() / kGuessFps;
  EXPECT_NEAR(probe.streamDuration, guessed, guessed * kTolerance);
  if (editor == Editor::kDS) {
    EXPECT_EQ(media::ProbeTiming(Avi(), 1).avgFrameRate, "30/1");
  }
  // One line for the file, naming what was wrong (for the DS editor the
  // sub stream's times are just as bad).
  const std::string line = "(CFileMgr) Frame rate is not measured (";
  const size_t at = log_.find(line);
  ASSERT_NE(at, std::string::npos) << log_;
  EXPECT_EQ(log_.find(line, at + 1), std::string::npos);
  EXPECT_EQ(log_.compare(at + line.size(), std::strlen(bad.logged), bad.logged),
            0)
      << log_.substr(at, 200);
  ExpectPlays(recorder->mainFrames());
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, UntrustedTimesEndToEndTest,
    ::testing::Combine(::testing::Range<size_t>(0, std::size(kBadTimes)),
                       ::testing::Values(Editor::kV2, Editor::kDS)),
    [](const ::testing::TestParamInfo<BadCase>& info) {
      return std::string(kBadTimes[std::get<0>(info.param)].name) + "_" +
             EditorName(std::get<1>(info.param));
    });

}  // namespace
}  // namespace kez::test
