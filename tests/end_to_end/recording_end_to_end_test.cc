// The recording path as a recording server sees it, through the eight
// exports of a freshly loaded libKezLocalWriter.so: real H.264 frames with
// camera time stamps and sequence numbers, and IMA ADPCM audio, recorded
// into the tree, then every file the library leaves is read back: the AVI
// (decoded by ffmpeg), its "TIME" chunk, the WAV file, the repair journal,
// the timeline day file, and the events in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "filemgr/recording_format.h"
#include "testsupport/event_recorder.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"
#include "end_to_end/recording_host.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {
namespace {

using ::testing::ElementsAre;

// A simulated 100 GB volume: free space does not depend on the machine.
constexpr char kDriveOptions[] = ",capacity_mb=100000";
constexpr int kFps = 25;
constexpr int kFrames = 10 * kFps;
constexpr int kFirstSecond = 14 * 3600 + 5 * 60 + 9;  // 14:05:09

bool IsFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int32_t Int32At(const std::string& bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The shared media: 10 s of 640x360 H.264 at 25 fps with a key frame every
// second, and 10 s of IMA ADPCM.
struct Media {
  media::H264Clip video;
  media::WavData audio;
  std::string error;
};

const Media& TestMedia() {
  static const Media* media = [] {
    auto* m = new Media;
    m->error = media::ToolsMissing();
    if (!m->error.empty()) return m;
    media::ClipSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.fps = kFps;
    spec.seconds = 10;
    spec.bitrateKbps = 1000;
    spec.gop = kFps;
    std::string path;
    const std::string cache = media::DefaultCacheFolder();
    if (!media::EnsureH264Clip(spec, cache, &path, &m->error) ||
        !media::LoadH264Clip(path, &m->video, &m->error) ||
        !media::EnsureAdpcmClip(10, cache, &path, &m->error) ||
        !media::ReadWav(path, &m->audio, &m->error)) {
      return m;
    }
    m->error.clear();
    return m;
  }();
  return *media;
}

// One camera on a recording-server writer of its own.
class Camera {
 public:
  Camera(LoadedLibrary& lib, std::string hostFolder, int channel)
      : lib_(lib), hostFolder_(std::move(hostFolder)), channel_(channel) {}

  void Connect() {
    slot_ = ConnectRecordingServer(lib_, hostFolder_, &events);
    ASSERT_GE(slot_, 0);
    sender_.set_slot(slot_);
  }

  // Opens the file, sends the whole clip with its audio interleaved by time
  // (never more than the ring can hold), and, with `close`, finishes it.
  void Record(bool close) {
    const Media& m = TestMedia();
    VideoFormatInfo format = {};
    format.camera = channel_;
    format.width = 640;
    format.height = 360;
    format.codec = 0x34363248;  // "H264"
    StreamDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    std::snprintf(descriptor.fileName, sizeof descriptor.fileName,
                  "EVENT20230529140509%03d.avi", channel_);
    descriptor.format = 0;
    descriptor.eventTime.seconds = 1685369109;
    descriptor.openResult = &openResult;
    descriptor.videoFormat = &format;
    int stream = -1;
    ASSERT_GE(lib_.open(slot_, &descriptor, &stream), 0);

    size_t audioSent = 0;
    const double blockSeconds = 505.0 / 8000.0;
    for (int i = 0; i < kFrames; ++i) {
      // The file starts at the first (key) frame; the audio follows it.
      const media::AccessUnit& unit = m.video.units[i];
      SendVideo(stream, m.video.Unit(i), unit.key, i);
      const double at = static_cast<double>(i + 1) / kFps;
      while (audioSent < m.audio.BlockCount() &&
             audioSent * blockSeconds < at) {
        SendAudio(stream, m.audio.Block(audioSent++));
      }
    }
    if (close) {
      EXPECT_EQ(lib_.close(slot_, stream), 1);
      ASSERT_TRUE(events.WaitForCode(WRITER_EVENT_FILE_RECORD, 1, 20000));
    }
    ASSERT_TRUE(WaitWritten());
  }

  void Disconnect() { EXPECT_EQ(lib_.disconnect(slot_), 1); }

  std::string Name() const {
    char name[64];
    std::snprintf(name, sizeof name, "event20230529140509%03d", channel_);
    return name;
  }
  // Folders keep the case they were created with; the file is lower-cased.
  std::string Folder(const char* branch, const TempDir& temp) const {
    char folder[512];
    std::snprintf(folder, sizeof folder,
                  "%s/rec/RecordingSvr/VIDEOSERVER/%s/Events/%s%02d/20230529",
                  temp.Sub("drive_d").c_str(), hostFolder_.c_str(), branch,
                  channel_);
    return folder;
  }
  std::string Avi(const TempDir& temp) const {
    return Folder("cam", temp) + "/" + Name() + ".avi";
  }
  std::string Wav(const TempDir& temp) const {
    return Folder("aud", temp) + "/" + Name() + ".wav";
  }
  std::string LibraryPath() const {
    char path[512];
    std::snprintf(path, sizeof path,
                  "d:\\rec\\recordingsvr\\videoserver\\%s\\events\\cam%02d\\"
                  "20230529\\%s.avi",
                  hostFolder_.c_str(), channel_, Name().c_str());
    return path;
  }

  EventRecorder events;
  StreamOpenResult openResult = {};
  std::string audioSent;
  int slot() const { return slot_; }
  int channel() const { return channel_; }

 private:
  void SendVideo(int stream, std::string_view data, bool key, int i) {
    VideoFrameInfo info = {};
    info.width = 640;
    info.height = 360;
    info.keyFlag = key ? 1 : 0;
    info.time.year = 2023;
    info.time.month = 5;
    info.time.day = 29;
    info.time.hour = 14;
    info.time.minute = 5;
    info.time.second = static_cast<uint16_t>(9 + i / kFps);
    info.time.millisecond = static_cast<uint16_t>(i % kFps * 1000 / kFps);
    info.sequence = i + 1;
    Send(stream, KEZ_FRAME_VIDEO, data, &info);
  }
  void SendAudio(int stream, std::string_view block) {
    AudioFormatInfo info = {};
    info.valid = 1;
    Send(stream, KEZ_FRAME_AUDIO, block, &info);
    audioSent += block;
  }
  void Send(int stream, int kind, std::string_view data, const void* info) {
    FrameHeader header;
    std::memset(&header, 0, sizeof header);
    header.kind = kind;
    header.length = static_cast<uint32_t>(data.size());
    header.frameInfo.pointer = info;
    EXPECT_EQ(sender_.Send(stream, header, data.data()), 0);
  }
  bool WaitWritten() { return sender_.WaitWritten(); }

  LoadedLibrary& lib_;
  std::string hostFolder_;
  int channel_;
  int slot_ = -1;
  PacedSender sender_{lib_};
};

class RecordingEndToEndTest : public ::testing::Test {
 protected:
  RecordingEndToEndTest() : lib_(temp_, kDriveOptions) {}
  void SetUp() override {
    if (!TestMedia().error.empty()) GTEST_SKIP() << TestMedia().error;
  }

  // What every recorded file must show, whether it was closed by the host
  // or by the disconnect.
  void CheckFiles(Camera& camera, bool closedByHost) {
    SCOPED_TRACE(camera.Name());
    const std::string avi = camera.Avi(temp_);
    ASSERT_TRUE(IsFile(avi)) << avi;

    // ffmpeg decodes exactly the frames sent, without complaint.
    const media::StreamProbe video = media::ProbeVideo(avi);
    ASSERT_TRUE(video.ok) << video.error;
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, 640);
    EXPECT_EQ(video.frames, kFrames);
    bool decoded = false;
    EXPECT_EQ(media::DecodeLog(avi, "error", &decoded), "");
    EXPECT_TRUE(decoded);

    // A file closed by its end-of-stream request ends with "TIME".
    const std::string file = ReadWholeFile(avi);
    const size_t chunk = 8 + sizeof(TimeRecord);
    ASSERT_GT(file.size(), chunk);
    const std::string tail = file.substr(file.size() - chunk);
    if (closedByHost) {
      EXPECT_EQ(tail.substr(0, 4), "TIME");
      EXPECT_EQ(Int32At(tail, 4), static_cast<int32_t>(sizeof(TimeRecord)));
      TimeRecord time;
      std::memcpy(&time, tail.data() + 8, sizeof time);
      // 14:05:09.000 to 14:05:18.960.
      EXPECT_EQ(+time.seconds, 10);
      EXPECT_EQ(+time.markBytes, 40);
      EXPECT_STREQ(time.startText, "20230529140509000");
      EXPECT_STREQ(time.endText, "20230529140518960");
    } else {
      EXPECT_EQ(file.find("TIME", file.size() - chunk), std::string::npos);
    }

    // The WAV file holds every block sent and decodes.
    const std::string wav = camera.Wav(temp_);
    media::WavData wave;
    std::string error;
    ASSERT_TRUE(media::ReadWav(wav, &wave, &error)) << error;
    EXPECT_EQ(wave.data, camera.audioSent);
    const media::StreamProbe audio = media::ProbeAudio(wav);
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.codec, "adpcm_ima_wav");
    EXPECT_EQ(audio.sampleRate, 8000);

    // Events: the registration, the file, the stop.
    std::vector<int> codes;
    for (const RecordedEvent& e : camera.events.Events()) {
      codes.push_back(e.code);
      if (e.code != WRITER_EVENT_CALLBACK_REGISTERED) {
        EXPECT_EQ(e.context, 1);
      }
    }
    EXPECT_THAT(codes,
                ElementsAre(WRITER_EVENT_CALLBACK_REGISTERED,
                            WRITER_EVENT_FILE_RECORD, WRITER_EVENT_STOPPED));
    const RecordedEvent record =
        camera.events.EventsWithCode(WRITER_EVENT_FILE_RECORD)[0];
    EXPECT_EQ(record.text, camera.LibraryPath());
    const _NVR_EVENT_INFO& info = record.eventInfo;
    EXPECT_EQ(+info.channel, camera.channel());
    EXPECT_EQ(+info.startTime.hour, 14);
    EXPECT_EQ(+info.startTime.second, 9);
    EXPECT_EQ(+info.endTime.second, 18);
    EXPECT_EQ(+info.one, 1);
    EXPECT_EQ(+info.fileLength, file.size());
    EXPECT_EQ(+info.frameCount, kFrames);
    EXPECT_EQ(+info.drive, 'D');
    EXPECT_EQ(+info.frameInfoWidth, 640);
    EXPECT_EQ(std::string(info.fileName), camera.Name() + ".avi");
    EXPECT_EQ(camera.events.EventsWithCode(WRITER_EVENT_STOPPED)[0].value, 2);
  }

  // The repair journal entry of stream 0 of the camera, closed.
  void CheckJournal(const Camera& camera) {
    const std::string journal =
        ReadWholeFile(temp_.Sub("exe/KezRSW_Repair.ini"));
    const std::string section =
        "[camera" + std::to_string(camera.channel()) + "]";
    const size_t at = journal.find(section);
    ASSERT_NE(at, std::string::npos) << journal;
    const std::string body = journal.substr(at, journal.find("[", at + 1) - at);
    EXPECT_NE(body.find("file0_Path=" + camera.LibraryPath()),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("file0_width=640"), std::string::npos) << body;
    EXPECT_NE(body.find("file0_height=360"), std::string::npos) << body;
    EXPECT_NE(body.find("file0_codec=" + std::to_string(0x34363248)),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("file0_open_status=0"), std::string::npos) << body;
  }

  // The day file: full size, the mark of a VIDEOSERVER host (1 + 4) for
  // each second recorded, from the first to the last.
  void CheckTimeline(const std::string& hostFolder, int channel) {
    const std::string path =
        temp_.Sub("exe/timeline/" + hostFolder + "/cam" +
                  std::to_string(channel) + "/20230529.tl");
    const std::string day = ReadWholeFile(path);
    ASSERT_EQ(day.size(), static_cast<size_t>(kTimelineFileBytes)) << path;
    EXPECT_EQ(Int32At(day, 4 * (kFirstSecond - 1)), 0);
    for (int s = 0; s < 10; ++s) {
      EXPECT_EQ(Int32At(day, 4 * (kFirstSecond + s)), 5) << s;
    }
    EXPECT_EQ(Int32At(day, 4 * (kFirstSecond + 10)), 0);
    int marked = 0;
    for (size_t i = 0; i < day.size(); i += 4) marked += Int32At(day, i) != 0;
    EXPECT_EQ(marked, 10);
  }

  TempDir temp_;
  LoadedLibrary lib_;
};

TEST_F(RecordingEndToEndTest, RecordsTenSecondsAndClosesOnRequest) {
  Camera camera(lib_, "cam-server", 3);
  ASSERT_NO_FATAL_FAILURE(camera.Connect());
  ASSERT_NO_FATAL_FAILURE(camera.Record(/*close=*/true));
  camera.Disconnect();
  ASSERT_NO_FATAL_FAILURE(CheckFiles(camera, /*closedByHost=*/true));
  CheckJournal(camera);
  CheckTimeline("cam-server", 3);
}

TEST_F(RecordingEndToEndTest, DisconnectWithoutACloseFinishesTheFile) {
  Camera camera(lib_, "cam-server", 3);
  ASSERT_NO_FATAL_FAILURE(camera.Connect());
  ASSERT_NO_FATAL_FAILURE(camera.Record(/*close=*/false));
  camera.Disconnect();
  ASSERT_NO_FATAL_FAILURE(CheckFiles(camera, /*closedByHost=*/false));
  CheckJournal(camera);
  CheckTimeline("cam-server", 3);
}

TEST_F(RecordingEndToEndTest, SeveralCamerasOnSeveralWritersAtOnce) {
  std::vector<std::unique_ptr<Camera>> cameras;
  const char* hosts[] = {"nvr-a", "nvr-a", "nvr-b", "nvr-c"};
  for (int i = 0; i < 4; ++i) {
    cameras.push_back(std::make_unique<Camera>(lib_, hosts[i], i + 1));
  }
  std::vector<std::thread> threads;
  for (auto& camera : cameras) {
    threads.emplace_back([&camera, i = threads.size()] {
      camera->Connect();
      camera->Record(/*close=*/i % 2 == 0);
      camera->Disconnect();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < cameras.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(CheckFiles(*cameras[i], i % 2 == 0));
    CheckJournal(*cameras[i]);
    CheckTimeline(hosts[i], cameras[i]->channel());
  }
}

}  // namespace
}  // namespace kez::test
