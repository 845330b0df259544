// A recorder at work for minutes: 16 cameras at 4 Mbit/s, 30 frames a
// second in real time, rolling files every 20 s, into a small simulated
// volume whose threshold forces a recycle pass every cycle or two.  Nothing
// may be refused for lack of space, the free space must never run out, the
// files left must be the newest, and each of them must decode.
//
// KEZ_SOAK_SECONDS sets the length (default 90; the README's long run uses
// 600).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "end_to_end/recording_host.h"
#include "testsupport/event_recorder.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {
namespace {

constexpr int kCameras = 16;
constexpr int kFps = 30;
constexpr int kFramesPerFile = 20 * kFps;
constexpr int64_t kCapacityMB = 2800;
constexpr int kThresholdMB = 2400;
constexpr int kRecycleSizeMB = 100;
constexpr uint64_t kMB = 1048576;

int SoakSeconds() {
  const char* text = std::getenv("KEZ_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 90;
}

// The start time in a file's name: "event" YYYYMMDDHHMMSS, then the channel.
std::string StartOf(const std::string& path) {
  const size_t at = path.rfind("/event");
  return at == std::string::npos ? std::string() : path.substr(at + 6, 14);
}

// The lower-case "d:\\..." path the library reports for a file on drive d.
std::string LibraryPathOf(const std::string& drive, const std::string& path) {
  std::string result = "d:" + path.substr(drive.size());
  for (char& c : result) {
    if (c == '/') c = '\\';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

TEST(RecycleSoakTest, SixteenCamerasAtFourMegabitsKeepRecordingForMinutes) {
  std::string error = media::ToolsMissing();
  if (!error.empty()) GTEST_SKIP() << error;
  media::ClipSpec spec;
  spec.width = 1280;
  spec.height = 720;
  spec.fps = kFps;
  spec.seconds = 10;
  spec.bitrateKbps = 4000;
  spec.gop = kFps;
  std::string clipPath;
  media::H264Clip clip;
  ASSERT_TRUE(media::EnsureH264Clip(spec, media::DefaultCacheFolder(),
                                    &clipPath, &error) &&
              media::LoadH264Clip(clipPath, &clip, &error))
      << error;

  TempDir temp;
  mkdir(temp.Sub("exe").c_str(), 0777);
  WriteWholeFile(temp.Sub("exe/VersionInfo.ini"),
                 "[product_info]\r\nversion_number=123130101\r\n");
  WriteWholeFile(temp.Sub("exe/KezNetWriter.ini"),
                 "[setting]\r\nRecycle_size=" + std::to_string(kRecycleSizeMB) +
                     "\r\n");
  // The recycle worker reports here until the library is unloaded.
  EventRecorder recycleEvents;
  LoadedLibrary lib(temp, ",capacity_mb=" + std::to_string(kCapacityMB));
  ASSERT_TRUE(lib.loaded());
  const std::string drive = temp.Sub("drive_d");

  std::vector<std::unique_ptr<HostCamera>> cameras;
  const int64_t start = UtcSeconds(2023, 5, 29, 10, 0, 0);
  for (int c = 0; c < kCameras; ++c) {
    cameras.push_back(std::make_unique<HostCamera>(lib, clip, kFps, c + 1));
    ASSERT_TRUE(cameras.back()->Connect(&error)) << error;
    ASSERT_TRUE(cameras.back()->Open(start, &error)) << error;
  }

  RecycleSettings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.enable = 1;
  settings.size = static_cast<float>(kThresholdMB);
  settings.unit = KEZ_UNIT_MEGABYTES;
  settings.callback = &recycleEvents;
  ASSERT_EQ(lib.reserved(0, KEZ_WRITER_SET_RECYCLEINFO, &settings), 0);

  // Free space as the volume counts it, sampled all along.
  std::atomic<bool> done{false};
  std::atomic<int64_t> lowestFreeMB{kCapacityMB};
  std::thread monitor([&] {
    while (!done.load()) {
      const int64_t used = static_cast<int64_t>(UsedBytes(drive) / kMB);
      const int64_t free = kCapacityMB - used;
      if (free < lowestFreeMB.load()) lowestFreeMB.store(free);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // One host thread paces every camera at 30 frames a second.
  const int frames = SoakSeconds() * kFps;
  int refused = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < frames; ++n) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(
                                           int64_t{n} * 1000000 / kFps));
    const int inFile = n % kFramesPerFile;
    for (auto& camera : cameras) {
      if (inFile == 0 && n > 0) {
        ASSERT_TRUE(camera->Close(false, &error)) << error;
        ASSERT_TRUE(camera->Open(start + n / kFps, &error)) << error;
      }
      if (camera->Send(inFile) != 0) ++refused;
    }
  }
  for (auto& camera : cameras) {
    ASSERT_TRUE(camera->Close(true, &error)) << error;
  }
  done.store(true);
  monitor.join();

  EXPECT_EQ(refused, 0);
  for (auto& camera : cameras) {
    EXPECT_EQ(camera->events.Count(WRITER_EVENT_ERROR), 0) << camera->channel();
  }
  EXPECT_GT(lowestFreeMB.load(), 0);
  std::printf("lowest free %lld MB, %d files deleted\n",
              static_cast<long long>(lowestFreeMB.load()),
              recycleEvents.Count(WRITER_EVENT_FILE_DELETED));
  if (SoakSeconds() >= 80) {
    // The volume reaches the threshold after about 50 s.
    EXPECT_GT(recycleEvents.Count(WRITER_EVENT_FILE_DELETED), 0);
  }

  // Recycling goes on while the files are looked at (the volume is still
  // at its threshold): a threshold of 0 starts no further pass, and a file
  // that goes meanwhile must have been announced.
  settings.enable = 0;
  ASSERT_EQ(lib.reserved(0, KEZ_WRITER_SET_RECYCLEINFO, &settings), 0);
  std::vector<std::string> remaining;
  for (const std::string& path : ListFilesBelow(drive)) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".avi") == 0)
      remaining.push_back(path);
  }
  ASSERT_FALSE(remaining.empty());
  std::vector<std::string> vanished;
  for (const std::string& path : remaining) {
    const media::StreamProbe probe = media::ProbeVideo(path);
    struct stat info;
    if (!probe.ok && stat(path.c_str(), &info) != 0) {
      vanished.push_back(LibraryPathOf(drive, path));
      continue;
    }
    EXPECT_TRUE(probe.ok) << path << ": " << probe.error;
    EXPECT_GT(probe.frames, 0) << path;
  }

  // What was deleted is older than (or as old as) all that is left.
  std::string newestDeleted;
  std::vector<std::string> deletedPaths;
  for (const RecordedEvent& e :
       recycleEvents.EventsWithCode(WRITER_EVENT_FILE_DELETED)) {
    const std::string path = e.deleted.path;
    const size_t at = path.rfind("\\event");
    ASSERT_NE(at, std::string::npos) << path;
    deletedPaths.push_back(path);
    newestDeleted = std::max(newestDeleted, path.substr(at + 6, 14));
  }
  for (const std::string& path : vanished) {
    EXPECT_NE(std::find(deletedPaths.begin(), deletedPaths.end(), path),
              deletedPaths.end())
        << path << " went without a notice";
  }
  for (const std::string& path : ListFilesBelow(drive)) {
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".avi") == 0) {
      EXPECT_GE(StartOf(path), newestDeleted) << path;
    }
  }
  for (auto& camera : cameras) camera->Disconnect();
}

}  // namespace
}  // namespace kez::test
