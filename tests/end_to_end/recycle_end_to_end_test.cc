// Recording, registration and recycling meeting through the eight exports of
// a freshly loaded libKezLocalWriter.so: a camera records one file a day
// for several days into a small simulated volume, the recording database
// component registers each file, and the recycle-settings command starts
// the worker, whose first cycle deletes the oldest recordings the database
// lists until the volume has room again.  A second camera is recording into
// the oldest day while that happens; its file is listed too and survives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/event_recorder.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"
#include "end_to_end/recording_host.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {
namespace {

// Large enough for the file manager to accept files (it wants 2 GB free).
constexpr int kCapacityMB = 3000;
constexpr int kFps = 25;
constexpr int kFrames = 10 * kFps;
constexpr int kDays = 5;
constexpr int kFirstDay = 25;  // 2023-05-25 to 2023-05-29
constexpr uint64_t kMB = 1048576;

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

const media::H264Clip* Clip(std::string* error) {
  static media::H264Clip clip;
  static std::string failure = [] {
    std::string why = media::ToolsMissing();
    if (!why.empty()) return why;
    media::ClipSpec spec;
    spec.width = 640;
    spec.height = 360;
    spec.fps = kFps;
    spec.seconds = 10;
    spec.bitrateKbps = 1000;
    spec.gop = kFps;
    std::string path;
    if (!media::EnsureH264Clip(spec, media::DefaultCacheFolder(), &path, &why) ||
        !media::LoadH264Clip(path, &clip, &why)) {
      return why;
    }
    return std::string();
  }();
  *error = failure;
  return failure.empty() ? &clip : nullptr;
}

int64_t Day(int day) { return UtcSeconds(2023, 5, day, 14, 5, 9); }

// Adds a row for a file the database did not get from the library (one
// still being recorded), as a server that lists it early would.
void ListInDatabase(const std::string& db, const std::string& path,
                    const char* start) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle,
                               "INSERT INTO REC_SYSTEMDATA (path_url, file_size, "
                               "time_start, time_end, valid) VALUES "
                               "(?1, 1048576, ?2, ?2, 1)",
                               -1, &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, start, -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
}

TEST(RecycleEndToEndTest, OldestRegisteredRecordingsGoFirstAndAFileInUseStays) {
  std::string error;
  const media::H264Clip* clip = Clip(&error);
  if (clip == nullptr) GTEST_SKIP() << error;
  TempDir temp;
  mkdir(temp.Sub("exe").c_str(), 0777);
  // One database file per day, beside the host; a pass aims for 1 MB above
  // the threshold.
  WriteWholeFile(temp.Sub("exe/VersionInfo.ini"),
                 "[product_info]\r\nversion_number=123130101\r\n");
  WriteWholeFile(temp.Sub("exe/KezNetWriter.ini"),
                 "[setting]\r\nRecycle_size=1\r\n");
  // The recycle worker reports here until the library is unloaded.
  EventRecorder recycleEvents;
  LoadedLibrary lib(temp, ",capacity_mb=" + std::to_string(kCapacityMB));
  ASSERT_TRUE(lib.loaded());
  const std::string drive = temp.Sub("drive_d");

  HostCamera camera(lib, *clip, kFps, 1);
  ASSERT_TRUE(camera.Connect(&error)) << error;
  std::vector<std::string> libraryPaths, diskPaths;
  for (int day = kFirstDay; day < kFirstDay + kDays; ++day) {
    ASSERT_TRUE(camera.Open(Day(day), &error)) << error;
    ASSERT_TRUE(camera.SendAndWait(0, kFrames, &error)) << error;
    ASSERT_TRUE(camera.Close(true, &error)) << error;
    libraryPaths.push_back(camera.LibraryPath());
    diskPaths.push_back(camera.DiskPath(drive));
  }
  // Camera 2 is recording into the oldest day, and the database lists its
  // file before every other.
  HostCamera recording(lib, *clip, kFps, 2);
  ASSERT_TRUE(recording.Connect(&error)) << error;
  ASSERT_TRUE(recording.Open(Day(kFirstDay), &error)) << error;
  ASSERT_TRUE(recording.SendAndWait(0, kFrames / 2, &error)) << error;
  const std::string day25Db = temp.Sub("exe/KEZ_DATACENTER-2023-05-25.db3");
  ASSERT_TRUE(Exists(day25Db));
  ASSERT_NO_FATAL_FAILURE(
      ListInDatabase(day25Db, recording.LibraryPath(), "2023-05-25 00:00:00"));

  // The volume is at the threshold: recycled in the first cycle, which the
  // command starts at once.
  const uint64_t freeMB = (kCapacityMB * kMB - UsedBytes(drive)) / kMB;
  RecycleSettings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.enable = 1;
  settings.size = static_cast<float>(freeMB);
  settings.unit = KEZ_UNIT_MEGABYTES;
  settings.callback = &recycleEvents;
  ASSERT_EQ(lib.reserved(0, KEZ_WRITER_SET_RECYCLEINFO, &settings), 0);
  ASSERT_TRUE(recycleEvents.WaitForCode(WRITER_EVENT_RECYCLE_END, 1, 20000))
      << lib.DebugText();

  // The oldest files went, in order, until more than threshold + 1 MB was
  // free; the newest stay.
  std::vector<std::string> deleted;
  for (const RecordedEvent& e :
       recycleEvents.EventsWithCode(WRITER_EVENT_FILE_DELETED)) {
    deleted.push_back(e.deleted.path);
    EXPECT_STREQ(e.deleted.key, "server101");
  }
  ASSERT_GE(deleted.size(), 1u) << lib.DebugText();
  ASSERT_LT(deleted.size(), libraryPaths.size());
  for (size_t i = 0; i < libraryPaths.size(); ++i) {
    if (i < deleted.size()) {
      EXPECT_EQ(deleted[i], libraryPaths[i]);
      EXPECT_FALSE(Exists(diskPaths[i])) << diskPaths[i];
    } else {
      EXPECT_TRUE(Exists(diskPaths[i])) << diskPaths[i];
    }
  }
  const uint64_t freeAfter = (kCapacityMB * kMB - UsedBytes(drive)) / kMB;
  EXPECT_GT(freeAfter, freeMB + 1);
  // It stopped as soon as that was reached: without its last file, the
  // pass had not yet reached it.
  struct stat kept;
  ASSERT_EQ(stat(diskPaths.back().c_str(), &kept), 0);
  EXPECT_LE((kCapacityMB * kMB - UsedBytes(drive) - kept.st_size) / kMB,
            freeMB + 1);

  // The file being recorded is still there, and its camera goes on.
  const std::string inUse = recording.DiskPath(drive);
  EXPECT_TRUE(Exists(inUse));
  ASSERT_TRUE(recording.SendAndWait(kFrames / 2, kFrames, &error)) << error;
  ASSERT_TRUE(recording.Close(true, &error)) << error;
  const media::StreamProbe probe = media::ProbeVideo(inUse);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.frames, kFrames);
  EXPECT_EQ(recording.events.Count(WRITER_EVENT_ERROR), 0);
}

}  // namespace
}  // namespace kez::test
