// Recording onto disks that really fill up: small tmpfs volumes mounted in
// a mount namespace of the test's own helper process (as root, or as a user
// mapped to root in a user namespace of its own), with the library loaded
// through its exports as a recording server loads it.
//
// The library refuses frames once a volume's free space falls below 1 GB,
// so a volume of a few MB would never be written to at all.  Each drive is
// therefore a simulated volume of KEZ_DRIVES (capacity_mb, counted from the
// files' sizes) laid over the small tmpfs: the library sees room while the
// file system has none, and its writes fail with ENOSPC as on a disk that
// some other program filled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ascii_util.h"
#include "support/ini_file.h"
#include "testsupport/database_check.h"
#include "testsupport/helper_process.h"
#include "testsupport/media_clip.h"
#include "testsupport/private_mounts.h"
#include "testsupport/temp_dir.h"
#include "tools/recording_host.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

media::ClipSpec Clip() {
  media::ClipSpec spec;  // 640x360, 4 Mbit/s: 20 KB a frame
  spec.seconds = 4;
  return spec;
}

// ---------------------------------------------------------------------------
// In the helper.

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MountTmpfs(const std::string& at, int kilobytes, std::string* why) {
  fs::create_directories(at);
  const std::string options = "size=" + std::to_string(kilobytes) + "k";
  if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    *why = "mounting a tmpfs on " + at + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// In the helper's own namespace, a tmpfs of the size given (KB) on each
// folder below `root`; false (said on stderr) when the machine refuses.
bool Mounted(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, int>>& volumes) {
  std::string why;
  std::vector<std::string> own = args;
  bool ok = test::InPrivateMounts(&own, &why);
  for (const auto& [folder, kilobytes] : volumes) {
    ok = ok && MountTmpfs(args.at(0) + "/" + folder, kilobytes, &why);
  }
  if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
  return ok;
}

// Writes `bytes` of real data (tmpfs keeps no holes' worth of nothing).
bool WriteFiller(const std::string& path, size_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const std::string block(65536, 'f');
  size_t written = 0;
  while (written < bytes) {
    const ssize_t w =
        write(fd, block.data(), std::min(block.size(), bytes - written));
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  close(fd);
  return written == bytes;
}

// Fills the file system of `path` to the last byte.
void FillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

// The rules an INI file replaced whole keeps: no NUL, a line end after the
// last line, every line a section, a key or blank.
bool IniIsSound(const std::string& path, std::string* why) {
  const std::string text = ReadText(path);
  if (text.empty()) return true;
  if (text.find('\0') != std::string::npos) {
    *why = path + ": NUL byte";
    return false;
  }
  if (text.back() != '\n') {
    *why = path + ": cut off";
    return false;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '[' ? line.find(']') == std::string::npos
                       : line.find('=') == std::string::npos) {
      *why = path + ": line is neither section nor key: " + line;
      return false;
    }
  }
  return true;
}

// A recording host of two cameras on the drives given.
class Host {
 public:
  Host(const std::string& root, const std::string& drives,
       std::vector<std::string> storagePaths)
      : root_(root), storagePaths_(std::move(storagePaths)) {
    setenv("KEZ_DRIVES", drives.c_str(), 1);
    setenv("KEZ_EXE_FOLDER", (root + "/d/exe").c_str(), 1);
    setenv("KEZ_LOCK_DIR", (root + "/locks").c_str(), 1);
    setenv("KEZ_DEBUG_OUTPUT", (root + "/kezlocalwriter.log").c_str(), 1);
    fs::create_directories(root + "/d/exe");
    fs::create_directories(root + "/locks");
    fs::create_directories(root + "/lib");
  }

  bool Start() {
    std::string error;
    std::string clipPath, audioPath;
    if (!media::EnsureH264Clip(Clip(), media::DefaultCacheFolder(), &clipPath,
                               &error) ||
        !media::LoadH264Clip(clipPath, &clip_, &error) ||
        !media::EnsureAdpcmClip(4, media::DefaultCacheFolder(), &audioPath,
                                &error) ||
        !media::ReadWav(audioPath, &audio_, &error)) {
      Check(false, "media: " + error);
      return false;
    }
    if (!library_.LoadCopy(host::DefaultLibraryPath(), root_ + "/lib",
                           &error)) {
      Check(false, "cannot load the library: " + error);
      return false;
    }
    host::FeedOptions options;
    options.videoFrames = UINT64_MAX / 2;
    options.fps = 25;
    options.rollSeconds = 1;
    options.audio = true;
    options.start = std::chrono::system_clock::now();
    for (int camera = 1; camera <= 2; ++camera) {
      host::CameraSetup setup;
      setup.camera = camera;
      setup.hostFolder = "full-nvr";
      setup.hostName = "full-nvr";
      setup.storagePaths = storagePaths_;
      setup.width = Clip().width;
      setup.height = Clip().height;
      writers_.push_back(std::make_unique<host::CameraWriter>(library_, setup));
      if (!writers_.back()->Connect(&events_, &error)) {
        Check(false, "connect: " + error);
        return false;
      }
      feeds_.push_back(std::make_unique<host::CameraFeed>(
          writers_.back().get(), &clip_, &audio_, options));
    }
    return true;
  }

  // Feeds both cameras as fast as the library writes until `done` holds,
  // and `extraSteps` items a camera beyond; false when `done` never held
  // within `limitSteps` items (video frames and audio blocks) a camera.
  bool FeedUntil(const std::function<bool()>& done, uint64_t limitSteps,
                 uint64_t extraSteps = 0) {
    uint64_t beyond = 0;
    bool reached = false;
    for (uint64_t step = 0; step < limitSteps && beyond <= extraSteps; ++step) {
      if (!reached && done()) reached = true;
      if (reached) ++beyond;
      for (size_t i = 0; i < feeds_.size(); ++i) {
        // The window of 50 keeps the library's ring of 100 from dropping
        // frames; a writer that stopped writing is given up on after a
        // while (HasRoom).
        while (!writers_[i]->HasRoom(50)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        feeds_[i]->Step();
      }
    }
    return reached;
  }

  void Stop() {
    for (auto& w : writers_) w->CloseFile();
    for (auto& w : writers_) w->Disconnect();
    library_.Unload();
  }

  std::vector<host::Event> Events() const { return events_.Events(); }

  // The paths (as the library gives them) of every error event.
  std::set<std::string> ErrorPaths() const {
    std::set<std::string> paths;
    for (const host::Event& e : events_.Events()) {
      if (e.code == WRITER_EVENT_ERROR) paths.insert(e.text);
    }
    return paths;
  }

  // The file on disk that a library path names: its folders keep the case
  // they were created with, the path the library reports is lower case.
  std::string Local(const std::string& path) const {
    if (path.size() < 3 || path[1] != ':') return path;
    fs::path at = fs::path(root_) /
                  std::string(1, static_cast<char>(std::tolower(path[0])));
    std::stringstream rest(path.substr(3));
    std::string part;
    while (std::getline(rest, part, '\\')) {
      if (part.empty()) continue;
      fs::path next = at / part;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(at, ec)) {
        if (EqualsIgnoreCase(entry.path().filename().string(), part)) {
          next = entry.path();
          break;
        }
      }
      at = next;
    }
    return at.string();
  }

  // The errors every camera reports on a full disk, every finished file
  // that no error names decodes, and the INI files are sound.
  void CheckAfterward(const std::string& expectFinishedOn) {
    const std::vector<host::Event> events = Events();
    const std::set<std::string> errorPaths = ErrorPaths();
    bool writeError = false;
    for (const host::Event& e : events) {
      if (e.code != WRITER_EVENT_ERROR) continue;
      std::printf("error %d: %s\n", e.errorCode, e.text.c_str());
      // A write that failed (11), the close of its file (2), a full folder
      // (10).
      Check(e.errorCode == 11 || e.errorCode == 2 || e.errorCode == 10,
            "unexpected error " + std::to_string(e.errorCode) + " " + e.text);
      if (e.errorCode == 11 && e.text.rfind("d:", 0) == 0) writeError = true;
    }
    Check(writeError, "no write error on the full drive d");
    int decoded = 0;
    bool finishedOn = false;
    for (const host::Event& e : events) {
      if (e.code != WRITER_EVENT_FILE_RECORD || errorPaths.count(e.text) != 0)
        continue;
      const std::string path = Local(e.text);
      bool ok = false;
      const std::string log = media::DecodeLog(path, "error", &ok);
      Check(ok && log.empty(), path + " does not decode: " + log);
      const media::StreamProbe probe = media::ProbeVideo(path, false);
      Check(probe.ok && probe.frames > 0, path + " has no frames");
      ++decoded;
      if (e.text.rfind(expectFinishedOn, 0) == 0) finishedOn = true;
    }
    Check(decoded > 0, "no file was finished");
    Check(finishedOn, "no file was finished on " + expectFinishedOn);
    std::string why;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().extension() != ".ini") continue;
      Check(IniIsSound(entry.path().string(), &why), why);
    }
    const std::string journal = ReadText(root_ + "/d/exe/KezRSW_Repair.ini");
    Check(journal.find("[camera1]") != std::string::npos &&
              journal.find("[camera2]") != std::string::npos,
          "the journal lost a camera's section:\n" + journal);
    // Day files keep their size, and the recording database its pages,
    // whatever write the full disk refused.
    int timelines = 0, databases = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/d")) {
      const std::string path = entry.path().string();
      timelines += entry.path().extension() == ".tl";
      databases += entry.path().extension() == ".db3";
      if (entry.path().extension() == ".tl") {
        Check(fs::file_size(path) == 347648,
              path + " has " + std::to_string(fs::file_size(path)) + " bytes");
      }
      if (entry.path().extension() == ".db3") {
        Check(test::DatabaseIsSound(path, &why), why);
      }
    }
    Check(timelines > 0 && databases > 0,
          "no timeline file or no recording database on drive d");
  }

  // Whether a FILE_RECORD for a file on `prefix` ("e:") that no error names
  // has come after the first `after` events.
  bool FinishedOn(const std::string& prefix, size_t after = 0) const {
    const std::vector<host::Event> events = Events();
    const std::set<std::string> errorPaths = ErrorPaths();
    for (size_t i = after; i < events.size(); ++i) {
      if (events[i].code == WRITER_EVENT_FILE_RECORD &&
          events[i].text.rfind(prefix, 0) == 0 &&
          errorPaths.count(events[i].text) == 0) {
        return true;
      }
    }
    return false;
  }

  bool WriteErrorOnD() const {
    for (const host::Event& e : Events()) {
      if (e.code == WRITER_EVENT_ERROR && e.errorCode == 11 &&
          e.text.rfind("d:", 0) == 0) {
        return true;
      }
    }
    return false;
  }

  size_t EventCount() const { return events_.Events().size(); }

 private:
  std::string root_;
  std::vector<std::string> storagePaths_;
  media::H264Clip clip_;
  media::WavData audio_;
  host::Library library_;
  host::EventLog events_;
  std::vector<std::unique_ptr<host::CameraWriter>> writers_;
  std::vector<std::unique_ptr<host::CameraFeed>> feeds_;
};

// Ends a helper that loaded the library, without the exit handlers: the
// library is unloaded and its writers stopped by then, and LeakSanitizer's
// exit scan crashes on the thread-local storage such a process is left
// with after the unload (its tracer reads a range that glibc never filled;
// the lifetime and end-to-end tests check the library's leaks).
[[noreturn]] int Finish() {
  std::fflush(nullptr);
  _exit(failures == 0 ? 0 : 1);
}

// Items a camera sends at most before the awaited state must be there:
// about two minutes of video with its audio, many times what fills the
// drives.
constexpr uint64_t kLimitFrames = 2 * 25 * 120;

KEZ_TEST_HELPER(second_folder_takes_over) {
  const std::string root = args.at(0);
  if (!Mounted(args, {{"d", 6 * 1024}, {"e", 48 * 1024}}))
    return test::kNoMount;
  Host host(
      root,
      "d=" + root + "/d,capacity_mb=4000;e=" + root + "/e,capacity_mb=4000",
      {"D:\\rec\\", "E:\\rec\\"});
  if (!host.Start()) return Finish();
  // Past the fill of d, until files are finished on e, and two seconds on.
  Check(host.FeedUntil([&] { return host.WriteErrorOnD(); }, kLimitFrames),
        "drive d never filled up");
  Check(host.FeedUntil([&] { return host.FinishedOn("e:"); }, kLimitFrames, 50),
        "no file was finished on drive e after d filled up");
  host.Stop();
  host.CheckAfterward("e:");
  return Finish();
}

KEZ_TEST_HELPER(recording_resumes_once_space_is_freed) {
  const std::string root = args.at(0);
  if (!Mounted(args, {{"d", 6 * 1024}})) return test::kNoMount;
  const std::string filler = root + "/d/filler.bin";
  Check(WriteFiller(filler, 3 << 20), "cannot write the filler");
  Host host(root, "d=" + root + "/d,capacity_mb=4000", {"D:\\rec\\"});
  if (!host.Start()) return Finish();
  Check(host.FeedUntil([&] { return host.WriteErrorOnD(); }, kLimitFrames, 50),
        "drive d never filled up");
  // What another program (or recycling) frees.
  fs::remove(filler);
  const size_t mark = host.EventCount();
  Check(
      host.FeedUntil([&] { return host.FinishedOn("d:", mark); }, kLimitFrames),
      "recording did not resume once space was freed");
  host.Stop();
  host.CheckAfterward("d:");
  return Finish();
}

KEZ_TEST_HELPER(ini_write_without_space) {
  const std::string root = args.at(0);
  if (!Mounted(args, {{"v", 256}})) return test::kNoMount;
  const std::string path = root + "/v/settings.ini";
  Check(IniFile(path).SetString("section", "key", "old"),
        "the first write failed");
  const std::string before = ReadText(path);
  FillUp(root + "/v/filler.bin");
  // Far more than the last bytes the filler left.
  std::vector<IniFile::Entry> entries;
  for (int i = 0; i < 100; ++i) {
    entries.push_back(
        {"section", "key" + std::to_string(i), std::string(200, 'n')});
  }
  entries.push_back({"section", "key", "new"});
  Check(!IniFile(path).SetValues(entries),
        "a write without space was reported as done");
  Check(ReadText(path) == before, "the old file changed: " + ReadText(path));
  Check(IniFile(path).GetString("section", "key", "") == std::string("old"),
        "the old value is gone");
  // Nothing of the failed replacement is left behind to take the space.
  for (const auto& entry : fs::directory_iterator(root + "/v")) {
    const std::string name = entry.path().filename().string();
    Check(name == "settings.ini" || name == "filler.bin",
          "left behind: " + name);
  }
  fs::remove(root + "/v/filler.bin");
  Check(IniFile(path).SetValues(entries), "the write failed with space");
  Check(IniFile(path).GetString("section", "key", "") == std::string("new"),
        "the new value did not arrive");
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The tests.

class FullDiskTest : public ::testing::Test {
 protected:
  void Run(const std::string& helper, bool media) {
    if (media) {
      const std::string missing = media::ToolsMissing();
      if (!missing.empty()) GTEST_SKIP() << missing;
      // Made here, so that the helper only loads them.
      std::string path, error;
      ASSERT_TRUE(media::EnsureH264Clip(Clip(), media::DefaultCacheFolder(),
                                        &path, &error))
          << error;
      ASSERT_TRUE(
          media::EnsureAdpcmClip(4, media::DefaultCacheFolder(), &path, &error))
          << error;
    }
    const int rc = test::RunInPrivateMounts(helper, {temp_.Sub("root")}, 240);
    if (rc == test::kNoMount) {
      GTEST_SKIP() << "this machine allows neither a private mount namespace "
                      "nor a user namespace to mount a tmpfs in (the reason "
                      "is printed above)";
    }
    ASSERT_NE(rc, -1) << "the helper hung and was killed";
    EXPECT_EQ(rc, 0) << "the helper printed what failed";
  }

  test::TempDir temp_;
};

TEST_F(FullDiskTest, SecondFolderTakesOverWhenTheFirstFillsUp) {
  Run("second_folder_takes_over", true);
}

TEST_F(FullDiskTest, RecordingResumesOnceSpaceIsFreed) {
  Run("recording_resumes_once_space_is_freed", true);
}

TEST_F(FullDiskTest, IniWriteWithoutSpaceKeepsTheOldFile) {
  Run("ini_write_without_space", false);
}

}  // namespace
}  // namespace kez
