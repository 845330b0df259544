// The module's life as a host sees it: loading starts no thread; dlclose
// of the last reference, and exit() (in a helper process), with writers
// still recording and their streams open, finish every file (the AVI decodes,
// the repair journal says closed) and leave no thread behind; exit() while
// another thread feeds frames, or from inside a callback, ends the process
// without hanging.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/helper_process.h"
#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"
#include "tools/recording_host.h"

namespace kez::test {
namespace {

namespace fs = std::filesystem;
using host::CameraFeed;
using host::CameraSetup;
using host::CameraWriter;
using host::EventLog;
using host::FeedOptions;
using host::Library;

constexpr int kCameras = 2;
constexpr int kFrames = 50;  // 2 s at 25 frames a second; fits the ring

int ThreadsOfThisProcess() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The kernel lists a thread for a moment after its join has returned, so a
// count is awaited, never read once.
bool ThreadsBecome(int count) {
  return test::WaitForCondition(
      [count] { return ThreadsOfThisProcess() == count; });
}

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// Everything a host process below `folder` needs: drive d on a simulated
// volume of 50 GB (so that the free-space rules pass on any machine), the
// executable, lock and debug files, and a copy of the library of its own
// (its "KezNetWriter.ini" lands beside it).  Must be set before loading.
std::string PrepareHost(const std::string& folder) {
  for (const char* sub : {"lib", "exe", "locks", "drive_d"}) {
    fs::create_directories(folder + "/" + sub);
  }
  const std::string library = folder + "/lib/libKezLocalWriter.so";
  if (!fs::exists(library)) fs::copy_file(KEZ_LIBRARY_PATH, library);
  setenv("KEZ_DRIVES", ("d=" + folder + "/drive_d,capacity_mb=50000").c_str(),
         1);
  setenv("KEZ_EXE_FOLDER", (folder + "/exe").c_str(), 1);
  setenv("KEZ_LOCK_DIR", (folder + "/locks").c_str(), 1);
  setenv("KEZ_DEBUG_OUTPUT", (folder + "/debug.log").c_str(), 1);
  return library;
}

void ForgetHost() {
  for (const char* name :
       {"KEZ_DRIVES", "KEZ_EXE_FOLDER", "KEZ_LOCK_DIR", "KEZ_DEBUG_OUTPUT"}) {
    unsetenv(name);
  }
}

struct Clip {
  std::string path;
  media::H264Clip clip;
  std::string error;
};

// The clip every test records (generated once and cached).
const Clip& TestClip() {
  static Clip* clip = [] {
    auto* c = new Clip;
    media::ClipSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.seconds = 2;
    if (media::EnsureH264Clip(spec, media::DefaultCacheFolder(), &c->path,
                              &c->error)) {
      media::LoadH264Clip(c->path, &c->clip, &c->error);
    }
    return c;
  }();
  return *clip;
}

// A host recording `kCameras` cameras, each on a recording-server writer of
// its own, with its file still open after kFrames frames.
class RecordingHost {
 public:
  RecordingHost(const Library& library, const media::H264Clip& clip) {
    for (int camera = 1; camera <= kCameras; ++camera) {
      CameraSetup setup;
      setup.camera = camera;
      setup.hostFolder = "life-nvr";
      setup.storagePaths = {"D:\\rec\\"};
      setup.width = 320;
      setup.height = 240;
      writers_.push_back(std::make_unique<CameraWriter>(library, setup));
      std::string error;
      EXPECT_TRUE(writers_.back()->Connect(&events_, &error)) << error;
    }
    FeedOptions options;
    options.videoFrames = kFrames;
    options.rollSeconds = 0;
    options.start = std::chrono::system_clock::now();
    for (auto& writer : writers_) {
      CameraFeed feed(writer.get(), &clip, nullptr, options);
      while (!feed.Done()) EXPECT_TRUE(feed.Step());
      EXPECT_TRUE(writer->fileOpen());
    }
  }

  // Frames written so far (the worker writes at least every 200 ms).
  void WaitUntilWritten() {
    for (auto& writer : writers_) {
      for (int i = 0; i < 2000 && writer->BytesWritten() < writer->bytesSent();
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  EventLog& events() { return events_; }
  const std::vector<std::unique_ptr<CameraWriter>>& writers() {
    return writers_;
  }

 private:
  EventLog events_;  // outlives the writers, which report to it
  std::vector<std::unique_ptr<CameraWriter>> writers_;
};

// The value of `key` in `section` of an INI file ("" when missing).
std::string IniValue(const std::string& path, const std::string& section,
                     const std::string& key) {
  std::ifstream in(path);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inSection = line == "[" + section + "]";
    } else if (inSection && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

std::vector<std::string> AviFilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".avi") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every camera's file decodes with all `frames` frames and none of ffmpeg's
// complaints, and the journal has it closed.
void ExpectCompleteFiles(const std::string& folder, int64_t frames) {
  const std::vector<std::string> files = AviFilesBelow(folder + "/drive_d");
  ASSERT_EQ(files.size(), static_cast<size_t>(kCameras));
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const media::StreamProbe probe = media::ProbeVideo(file);
    ASSERT_TRUE(probe.ok) << probe.error;
    EXPECT_EQ(probe.codec, "h264");
    if (frames >= 0) {
      EXPECT_EQ(probe.frames, frames);
    } else {
      EXPECT_GT(probe.frames, 0);
    }
    bool ok = false;
    EXPECT_EQ(media::DecodeLog(file, "error", &ok), "");
    EXPECT_TRUE(ok);
  }
  const std::string journal = folder + "/exe/KezRSW_Repair.ini";
  for (int camera = 1; camera <= kCameras; ++camera) {
    const std::string section = "camera" + std::to_string(camera);
    EXPECT_NE(IniValue(journal, section, "file0_Path"), "") << section;
    EXPECT_EQ(IniValue(journal, section, "file0_open_status"), "0") << section;
  }
}

class LifetimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = media::ToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (TestClip().clip.units.empty()) GTEST_SKIP() << TestClip().error;
    library_ = PrepareHost(temp_.path());
    // A sanitizer starts a thread of its own with the process's first new
    // thread; let that happen before any thread is counted.
    std::thread([] {}).join();
  }
  void TearDown() override { ForgetHost(); }

  TempDir temp_;
  std::string library_;
};

TEST_F(LifetimeTest, LoadingStartsNoThread) {
  const int before = ThreadsOfThisProcess();
  Library library;
  std::string error;
  ASSERT_TRUE(library.Load(library_, &error)) << error;
  EXPECT_TRUE(ThreadsBecome(before));
  int slot = -1;
  ASSERT_EQ(library.Connect(0, 0, 0, "id", "cam", 0,
                            WRITER_TYPE_RECORDING_SERVER, &slot),
            1);
  // A connected writer has its worker, on the worker pool: its timer and
  // one thread.
  EXPECT_TRUE(ThreadsBecome(before + 2));
  library.Disconnect(slot);
  EXPECT_TRUE(ThreadsBecome(before)) << ThreadsOfThisProcess();
}

// A thread that had called an export once (and so locked a mutex) used to
// keep the library mapped after dlclose.
TEST_F(LifetimeTest, DlcloseUnloadsAfterExportCallsOnSeveralThreads) {
  Library library;
  std::string error;
  ASSERT_TRUE(library.Load(library_, &error)) << error;
  int slot = -1;
  library.Connect(0, 0, 0, "id", "cam", 0, WRITER_TYPE_BACKUP, &slot);
  std::thread other([&] {
    int64_t value = 0;
    library.GetWriterStatus(slot, WRITER_STATUS_BYTES_WRITTEN, &value);
    library.Disconnect(slot);
  });
  other.join();
  ASSERT_TRUE(Mapped(library_));
  library.Unload();
  EXPECT_FALSE(Mapped(library_));
}

TEST_F(LifetimeTest, DlcloseWithStreamsOpenFinishesEveryFile) {
  const int before = ThreadsOfThisProcess();
  {
    Library library;
    std::string error;
    ASSERT_TRUE(library.Load(library_, &error)) << error;
    RecordingHost host(library, TestClip().clip);
    // The writers' workers run on the worker pool's threads.
    EXPECT_TRUE(WaitForCondition(
        [&] { return ThreadsOfThisProcess() >= before + 2; }));
    const auto start = std::chrono::steady_clock::now();
    library.Unload();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    RecordProperty("unload_seconds", std::to_string(seconds));
    EXPECT_FALSE(Mapped(library_));
    EXPECT_TRUE(ThreadsBecome(before)) << ThreadsOfThisProcess();
    // No event reaches the host once the unload has begun.
    EXPECT_EQ(host.events().Count(WRITER_EVENT_STOPPED), 0u);
    EXPECT_EQ(host.events().Count(WRITER_EVENT_FILE_RECORD), 0u);
  }
  ExpectCompleteFiles(temp_.path(), kFrames);
}

TEST_F(LifetimeTest, LoadingAgainAfterDlcloseStartsAfresh) {
  for (int round = 0; round < 2; ++round) {
    Library library;
    std::string error;
    ASSERT_TRUE(library.Load(library_, &error)) << error;
    int slot = -1;
    // A fresh registry each time: the first slot is 1 again.
    EXPECT_EQ(library.Connect(0, 0, 0, "id", "cam", 0,
                              WRITER_TYPE_RECORDING_SERVER, &slot),
              1);
    library.Unload();
  }
}

// ---------------------------------------------------------------------------
// exit(), in helper processes: args are the host folder and what to do.

KEZ_TEST_HELPER(record_and_exit) {
  const std::string folder = args.at(0);
  const std::string mode = args.at(1);
  const std::string library_path = PrepareHost(folder);
  // Never destroyed: exit() runs no destructor of these.
  auto* library = new Library;
  std::string error;
  if (!library->Load(library_path, &error)) return 90;
  const media::H264Clip& clip = TestClip().clip;
  if (clip.units.empty()) return 91;

  if (mode == "exit") {
    auto* host = new RecordingHost(*library, clip);
    (void)host;
    std::exit(0);
  }
  if (mode == "exit-while-feeding") {
    // Another thread is inside the exports all the time.
    auto* host = new RecordingHost(*library, clip);
    std::atomic<int> sent{0};
    std::thread feeder([&] {
      CameraWriter* writer = host->writers()[0].get();
      KezSystemTime time = host::ToSystemTime(std::chrono::system_clock::now());
      for (uint32_t i = 0;; ++i) {
        const size_t unit = i % clip.units.size();
        writer->SendVideo(clip.Unit(unit), clip.units[unit].key,
                          kFrames + 1 + i, time);
        ++sent;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    feeder.detach();
    while (sent.load() < 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::exit(0);
  }
  if (mode == "exit-in-export-callback" || mode == "exit-in-worker-callback") {
    // A callback that ends the process: from inside KezWriterRegCallback
    // (a host thread inside an export), or from a worker reporting a file.
    struct Exiter : WriterCallback {
      int trigger = 0;
      int code = 0;
      int KEZ_STDCALL OnEvent(int, int event, intptr_t) override {
        if (event == trigger) std::exit(code);
        return 0;
      }
    };
    auto* exiter = new Exiter;
    const bool inExport = mode == "exit-in-export-callback";
    exiter->trigger =
        inExport ? WRITER_EVENT_CALLBACK_REGISTERED : WRITER_EVENT_FILE_RECORD;
    exiter->code = inExport ? 3 : 4;
    auto* host = new RecordingHost(*library, clip);
    for (const auto& writer : host->writers()) {
      library->RegCallback(writer->slot(), exiter);
      writer->CloseFile();
    }
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 92;  // the callback did not end the process
  }
  return 93;
}

// For helpers that end with threads still running by design: the leak
// checker of this toolchain crashes while it scans the dynamic TLS of such
// threads (it runs at exit in sanitizer builds), so it is off for them.
int RunHelperWithLiveThreads(const std::string& name,
                             const std::vector<std::string>& args) {
  const char* old = getenv("ASAN_OPTIONS");
  const std::string saved = old != nullptr ? old : "";
  setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
  const int result = RunHelper(name, args);
  if (old != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  return result;
}

TEST_F(LifetimeTest, ExitWithStreamsOpenFinishesEveryFile) {
  EXPECT_EQ(RunHelper("record_and_exit", {temp_.path(), "exit"}), 0);
  ExpectCompleteFiles(temp_.path(), kFrames);
}

TEST_F(LifetimeTest, ExitWhileAnotherThreadSendsFinishesEveryFile) {
  EXPECT_EQ(RunHelperWithLiveThreads("record_and_exit",
                                     {temp_.path(), "exit-while-feeding"}),
            0);
  // The feeder's frames that arrived before the unload are in the file.
  ExpectCompleteFiles(temp_.path(), -1);
}

TEST_F(LifetimeTest, ExitFromInsideACallbackEndsTheProcess) {
  EXPECT_EQ(RunHelperWithLiveThreads("record_and_exit",
                                     {temp_.path(), "exit-in-export-callback"}),
            3);
  TempDir other;
  EXPECT_EQ(RunHelperWithLiveThreads("record_and_exit",
                                     {other.path(), "exit-in-worker-callback"}),
            4);
}

}  // namespace
}  // namespace kez::test
