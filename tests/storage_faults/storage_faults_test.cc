// Recording at live pace onto real file systems that fail while the cameras
// record: a network share whose server stops answering (sshfs over
// loopback to an sshd of the test's own, stopped with SIGSTOP), an ext4
// disk that turns read-only, a disk pulled while recording (a lazy unmount
// of a "mount=required" drive) and a slow disk (kez_faultfs delaying every
// write).  Everything is mounted in a mount namespace of the test's own
// helper process (testsupport/private_mounts.h), the library loaded
// through its exports as a recording server loads it.
//
// The figures of each fault (time to fail over, frames refused, the
// longest export call, the unload's time) are printed; the checks are
// what must hold on any machine, however loaded: no frame of a camera on a
// sound drive refused or lost, every such frame on disk within a deadline,
// the share's cameras on the next folder, no export call left hanging once
// the fault is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/database_check.h"
#include "testsupport/fault_fs.h"
#include "testsupport/helper_process.h"
#include "testsupport/media_clip.h"
#include "testsupport/private_mounts.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"
#include "tools/recording_host.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

media::ClipSpec Clip() {
  media::ClipSpec spec;  // 640x360, 1 Mbit/s
  spec.seconds = 4;
  spec.bitrateKbps = 1000;
  return spec;
}

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---------------------------------------------------------------------------
// In the helper.

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}

// Runs a program (no shell); false, said on stderr, when it fails.
bool Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  const media::CommandResult r = media::RunCommand(argv);
  if (out != nullptr) *out = r.out;
  if (r.ok()) return true;
  std::fprintf(stderr, "%s failed (%d): %s%s\n", argv.at(0).c_str(), r.exitCode,
               r.out.c_str(), r.err.c_str());
  return false;
}

// What one camera's thread saw of the library.
struct CameraFigures {
  std::atomic<int64_t> longestSendUs{0};
  std::atomic<int64_t> longestCallUs{0};  // any export (opens too)
  std::atomic<int64_t> longestLateUs{0};  // behind its frames' due times
  std::atomic<uint64_t> refused{0};       // sends answered -1
  std::atomic<bool> inCall{false};
  std::atomic<bool> ended{false};
};

class Figures final : public host::SendObserver {
 public:
  explicit Figures(CameraFigures* figures) : f_(figures) {}
  void OnSent(int, size_t, Clock::time_point before, Clock::time_point after,
              int result) override {
    const int64_t us =
        std::chrono::duration_cast<std::chrono::microseconds>(after - before)
            .count();
    if (us > f_->longestSendUs) f_->longestSendUs = us;
    if (result == -1) ++f_->refused;
  }

 private:
  CameraFigures* f_;
};

void Raise(std::atomic<int64_t>* to, int64_t value) {
  int64_t now = to->load();
  while (value > now && !to->compare_exchange_weak(now, value)) {
  }
}

// A recording host whose cameras each send from a thread of their own at
// live pace (25 frames a second with their audio), a new file every two
// seconds, as a recording server's camera threads do.
class LiveHost {
 public:
  struct Camera {
    int number;
    std::vector<std::string> storagePaths;  // "D:\\rec\\", ...
  };

  LiveHost(const std::string& root, const std::string& drives,
           std::vector<Camera> cameras)
      : root_(root), cameras_(std::move(cameras)) {
    setenv("KEZ_DRIVES", drives.c_str(), 1);
    setenv("KEZ_EXE_FOLDER", (root + "/exe").c_str(), 1);
    setenv("KEZ_LOCK_DIR", (root + "/locks").c_str(), 1);
    setenv("KEZ_DEBUG_OUTPUT", (root + "/kezlocalwriter.log").c_str(), 1);
    for (const char* folder : {"/exe", "/locks", "/lib"}) {
      fs::create_directories(root + folder);
    }
  }
  ~LiveHost() {
    StopFeeding(0);
    JoinFeeders();
  }

  bool Start() {
    std::string error, clipPath, audioPath;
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
    options.rollSeconds = 2;
    options.audio = true;
    options.start = std::chrono::system_clock::now();
    for (const Camera& camera : cameras_) {
      host::CameraSetup setup;
      setup.camera = camera.number;
      setup.hostFolder = "fault-nvr";
      setup.hostName = "fault-nvr";
      setup.storagePaths = camera.storagePaths;
      setup.width = Clip().width;
      setup.height = Clip().height;
      writers_.push_back(std::make_unique<host::CameraWriter>(library_, setup));
      figures_.push_back(std::make_unique<CameraFigures>());
      observers_.push_back(std::make_unique<Figures>(figures_.back().get()));
      writers_.back()->SetObserver(observers_.back().get());
      if (!writers_.back()->Connect(&events_, &error)) {
        Check(false, "connect: " + error);
        return false;
      }
      feeds_.push_back(std::make_unique<host::CameraFeed>(
          writers_.back().get(), &clip_, &audio_, options));
    }
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < feeds_.size(); ++i) {
      feeders_.emplace_back([this, i, start] { Feed(i, start); });
    }
    return true;
  }

  // Tells the camera threads to stop; true when all have within `ms`
  // (false: a thread is still inside an export).
  bool StopFeeding(int ms) {
    stop_ = true;
    return test::WaitForCondition(
        [&] {
          for (const auto& f : figures_) {
            if (!f->ended) return false;
          }
          return true;
        },
        ms);
  }

  void JoinFeeders() {
    stop_ = true;
    for (std::thread& t : feeders_) t.join();
    feeders_.clear();
  }

  // Whether every byte camera `i` sent is written, within `ms`.
  bool Drained(size_t i, int ms) {
    return test::WaitForCondition(
        [&] { return writers_[i]->BytesWritten() >= writers_[i]->bytesSent(); },
        ms);
  }

  // Closes the files and unloads the library with the writers connected,
  // as a server that ends does; the unload's time in ms.
  double CloseAndUnload() {
    for (auto& w : writers_) w->CloseFile();
    const Clock::time_point start = Clock::now();
    library_.Unload();
    return MsSince(start);
  }

  std::vector<host::Event> Events() const { return events_.Events(); }

  // When the first file of camera `number` that no error names was
  // finished on drive `prefix` ("d:") after `after`; false when none.
  bool FinishedOn(int number, const std::string& prefix,
                  Clock::time_point after, Clock::time_point* when) const {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%03d.avi", number);
    std::set<std::string> errorPaths;
    const std::vector<host::Event> events = Events();
    for (const host::Event& e : events) {
      if (e.code == WRITER_EVENT_ERROR) errorPaths.insert(e.text);
    }
    for (const host::Event& e : events) {
      if (e.code == WRITER_EVENT_FILE_RECORD && e.when > after &&
          e.text.rfind(prefix, 0) == 0 && e.text.size() > 7 &&
          e.text.compare(e.text.size() - 7, 7, tail) == 0 &&
          errorPaths.count(e.text) == 0) {
        *when = e.when;
        return true;
      }
    }
    return false;
  }

  // Whether camera `number` finishes a file on `prefix` within 30 s.
  bool Recorded(int number, const std::string& prefix) const {
    Clock::time_point when;
    return test::WaitForCondition(
        [&] { return FinishedOn(number, prefix, Clock::time_point(), &when); },
        30000);
  }

  // Closes the files and unloads the library (CloseAndUnload), which must
  // be done within the 5 s it may take.
  void CheckUnload() {
    const double unloadMs = CloseAndUnload();
    std::printf("  unload: %.0f ms\n", unloadMs);
    Check(unloadMs < 5000,
          "the unload took " + std::to_string(unloadMs) + " ms");
  }

  size_t ErrorsOn(const std::string& prefix) const {
    size_t n = 0;
    for (const host::Event& e : Events()) {
      n += e.code == WRITER_EVENT_ERROR && e.text.rfind(prefix, 0) == 0;
    }
    return n;
  }

  const CameraFigures& figures(size_t i) const { return *figures_[i]; }
  const host::CameraFeed& feed(size_t i) const { return *feeds_[i]; }
  size_t cameras() const { return cameras_.size(); }

  void Print(const std::string& title) const {
    std::printf("%s\n", title.c_str());
    for (size_t i = 0; i < cameras_.size(); ++i) {
      const CameraFigures& f = *figures_[i];
      std::printf(
          "  camera %d (%s): %llu frames, %llu refused, %llu files, "
          "longest send %.1f ms, longest call %.1f ms, latest %.1f ms\n",
          cameras_[i].number, cameras_[i].storagePaths.front().c_str(),
          static_cast<unsigned long long>(feeds_[i]->videoFramesSent()),
          static_cast<unsigned long long>(f.refused.load()),
          static_cast<unsigned long long>(feeds_[i]->filesOpened()),
          f.longestSendUs / 1000.0, f.longestCallUs / 1000.0,
          f.longestLateUs / 1000.0);
    }
  }

 private:
  void Feed(size_t i, Clock::time_point start) {
    host::CameraFeed& feed = *feeds_[i];
    CameraFigures& f = *figures_[i];
    while (!stop_) {
      const Clock::time_point due =
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(feed.NextDue()));
      if (Clock::now() < due) {
        std::this_thread::sleep_until(
            std::min(due, Clock::now() + std::chrono::milliseconds(50)));
        continue;
      }
      Raise(&f.longestLateUs,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                  due)
                .count());
      const Clock::time_point before = Clock::now();
      f.inCall = true;
      feed.Step();
      f.inCall = false;
      Raise(&f.longestCallUs,
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                  before)
                .count());
    }
    f.ended = true;
  }

  std::string root_;
  std::vector<Camera> cameras_;
  media::H264Clip clip_;
  media::WavData audio_;
  host::Library library_;
  host::EventLog events_;
  std::vector<std::unique_ptr<host::CameraWriter>> writers_;
  std::vector<std::unique_ptr<CameraFigures>> figures_;
  std::vector<std::unique_ptr<Figures>> observers_;
  std::vector<std::unique_ptr<host::CameraFeed>> feeds_;
  std::vector<std::thread> feeders_;
  std::atomic<bool> stop_{false};
};

// Sleeps `ms` in real time: the cameras record meanwhile.
void Record(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The AVI files of camera `number` below `folder`.
std::set<std::string> CameraFiles(const std::string& folder, int number) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%03d.avi", number);
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 7 && name.compare(name.size() - 7, 7, tail) == 0) {
      files.insert(it->path().string());
    }
  }
  return files;
}

// The time to fail over: ms from `since` until camera `number` has a file
// below `folder` that is not one of `before`; -1 when none within
// `limitMs`.
double MsUntilNewFile(const std::string& folder, int number,
                      const std::set<std::string>& before,
                      Clock::time_point since, int limitMs) {
  double ms = -1;
  test::WaitForCondition(
      [&] {
        for (const std::string& f : CameraFiles(folder, number)) {
          if (before.count(f) == 0) {
            ms = MsSince(since);
            return true;
          }
        }
        return false;
      },
      limitMs);
  return ms;
}

// Every AVI below `folder` decodes (up to its last flushed frame) and has
// frames; every recording database is sound.  Counts the AVI files.
int CheckRecordings(const std::string& folder) {
  int avis = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    const std::string ext = it->path().extension().string();
    if (ext == ".avi") {
      ++avis;
      bool ok = false;
      const std::string log = media::DecodeLog(path, "error", &ok);
      Check(ok, path + " (" + std::to_string(fs::file_size(path, ec)) +
                    " bytes) does not decode: " + log);
      const media::StreamProbe probe = media::ProbeVideo(path, false);
      Check(probe.ok && probe.frames > 0, path + " has no frames");
    } else if (ext == ".db3") {
      std::string why;
      Check(test::DatabaseIsSound(path, &why), why);
    }
  }
  return avis;
}

// The checks of a fault for the cameras on the sound drives (`sound`, by
// index): none refused a frame, none was held up, and all their frames
// are written.
void CheckSoundCameras(LiveHost& host, const std::vector<size_t>& sound,
                       const std::string& fault) {
  for (size_t i : sound) {
    const CameraFigures& f = host.figures(i);
    Check(f.refused == 0, fault + ": a camera on a sound drive had " +
                              std::to_string(f.refused.load()) +
                              " frames refused");
    const Clock::time_point start = Clock::now();
    Check(host.Drained(i, 30000),
          fault +
              ": a camera on a sound drive has frames that were never "
              "written (dropped, or its writer is held up)");
    std::printf("  camera %zu: every frame written, after %.0f ms of waiting\n",
                i + 1, MsSince(start));
  }
}

// sshd on a loopback port with a host key and an authorized key of its
// own, and the share it serves mounted with sshfs.
class LoopbackShare {
 public:
  ~LoopbackShare() { Stop(); }

  bool Start(const std::string& dir, const std::string& exported,
             const std::string& mountpoint, bool keepAlive, std::string* why) {
    dir_ = dir;
    mountpoint_ = mountpoint;
    fs::create_directories(dir);
    fs::create_directories(exported);
    fs::create_directories(mountpoint);
    const char* sshd = "/usr/sbin/sshd";
    if (access(sshd, X_OK) != 0 ||
        !media::RunCommand({"sshfs", "-V"}).started) {
      *why = "sshd or sshfs is not installed (tools/setup.sh)";
      return false;
    }
    // sshd wants its privilege-separation folder; a tmpfs over /run of this
    // namespace gives it one without touching the machine's.
    if (!fs::is_directory("/run/sshd")) {
      if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("a tmpfs on /run: ") + std::strerror(errno);
        return false;
      }
      fs::create_directories("/run/sshd");
    }
    if (!Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
              dir + "/host_key"}) ||
        !Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
              dir + "/user_key"})) {
      *why = "ssh-keygen failed";
      return false;
    }
    fs::copy_file(dir + "/user_key.pub", dir + "/authorized_keys");
    const int port = FreePort();
    const char* user = getenv("USER");
    std::string login = geteuid() == 0 ? "root" : (user ? user : "");
    std::ofstream config(dir + "/sshd_config");
    config << "Port " << port << "\nListenAddress 127.0.0.1\n"
           << "HostKey " << dir << "/host_key\n"
           << "PidFile " << dir << "/sshd.pid\n"
           << "AuthorizedKeysFile " << dir << "/authorized_keys\n"
           << "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
           << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
           << "Subsystem sftp internal-sftp\n";
    config.close();
    sshd_ = fork();
    if (sshd_ == 0) {
      // Gone with the helper, whatever ends it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execl(sshd, sshd, "-D", "-e", "-f", (dir + "/sshd_config").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!test::WaitForCondition([&] { return Accepts(port); }, 10000)) {
      *why = "sshd does not answer on port " + std::to_string(port);
      return false;
    }
    const std::string options =
        "port=" + std::to_string(port) + ",IdentityFile=" + dir +
        "/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
        "BatchMode=yes,allow_other" +
        std::string(keepAlive ? ",ServerAliveInterval=1,ServerAliveCountMax=3"
                              : "");
    if (!Run({"sshfs", "-o", options, login + "@127.0.0.1:" + exported,
              mountpoint})) {
      *why = "sshfs cannot mount the share";
      return false;
    }
    mounted_ = true;
    return true;
  }

  // The server stops answering (SIGSTOP to sshd and its sessions), or
  // answers again.
  void Freeze(bool frozen) {
    for (pid_t pid : ServerProcesses()) kill(pid, frozen ? SIGSTOP : SIGCONT);
  }

  void Stop() {
    if (sshd_ <= 0) return;
    Freeze(false);
    if (mounted_) umount2(mountpoint_.c_str(), MNT_DETACH);
    mounted_ = false;
    for (pid_t pid : ServerProcesses()) kill(pid, SIGTERM);
    int status = 0;
    waitpid(sshd_, &status, 0);
    sshd_ = -1;
  }

 private:
  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
      port = ntohs(at.sin_port);
    }
    close(s);
    return port;
  }

  static bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok =
        connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    close(s);
    return ok;
  }

  // sshd and every process below it (its sessions).
  std::vector<pid_t> ServerProcesses() const {
    std::vector<pid_t> found = {sshd_};
    for (size_t i = 0; i < found.size(); ++i) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (parent == found[i] &&
            std::find(found.begin(), found.end(), pid) == found.end()) {
          found.push_back(pid);
        }
      }
    }
    return found;
  }

  std::string dir_;
  std::string mountpoint_;
  pid_t sshd_ = -1;
  bool mounted_ = false;
};

// An ext4 file system in a sparse image on a loop device, mounted on
// `mountpoint`; the device is given back at the end.
class LoopDisk {
 public:
  ~LoopDisk() {
    Unmount();
    if (!device_.empty()) Run({"losetup", "-d", device_});
  }

  bool Create(const std::string& image, const std::string& mountpoint,
              std::string* why) {
    mountpoint_ = mountpoint;
    fs::create_directories(mountpoint);
    {
      // Sparse: room that takes none, above the 10 GB that the choice of a
      // storage folder asks for.
      std::ofstream out(image, std::ios::binary);
    }
    fs::resize_file(image, 16ull << 30);
    if (!Run({"mkfs.ext4", "-q", "-F", "-E",
              "lazy_itable_init=1,lazy_journal_init=1", image})) {
      *why = "mkfs.ext4 failed";
      return false;
    }
    std::string out;
    if (!Run({"losetup", "--find", "--show", image}, &out)) {
      *why = "no loop device";
      return false;
    }
    device_ = out.substr(0, out.find('\n'));
    return Mount(why);
  }

  bool Mount(std::string* why) {
    if (mount(device_.c_str(), mountpoint_.c_str(), "ext4", 0,
              "errors=remount-ro") != 0) {
      *why = "mounting " + device_ + ": " + std::strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }

  // The file system turns read-only: remounted so where no file is open
  // for writing, else as ext4 does when the disk reports an error
  // (errors=remount-ro).  What the page cache held is synced first: an
  // error throws away what was not yet on the disk, and the test is of
  // what the library does with the disk, not of the kernel's cache.
  bool TurnReadOnly() {
    if (mount(nullptr, mountpoint_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY,
              nullptr) == 0) {
      std::printf("  remounted read-only\n");
      return true;
    }
    const int fd = open(mountpoint_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      syncfs(fd);
      close(fd);
    }
    const std::string trigger = "/sys/fs/ext4/" +
                                fs::path(device_).filename().string() +
                                "/trigger_fs_error";
    std::ofstream out(trigger);
    out << "disk turned read-only by the test\n";
    out.close();
    std::printf("  files open for writing: read-only by an error of ext4\n");
    return !out.fail();
  }

  // A disk pulled: the mount goes away at once, what is open keeps it.
  void Pull() {
    umount2(mountpoint_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  void Unmount() {
    if (mounted_) umount2(mountpoint_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  const std::string& device() const { return device_; }

 private:
  std::string device_;
  std::string mountpoint_;
  bool mounted_ = false;
};

// Ends a helper that loaded the library without the exit handlers (see
// the full-disk test: LeakSanitizer's exit scan and the unloaded
// library's thread-local storage do not go together).
[[noreturn]] int Finish() {
  std::fflush(nullptr);
  _exit(failures == 0 ? 0 : 1);
}

// How long the test waits for a camera to reach the next folder.  The
// figure is printed; the bound only keeps a broken case from hanging.
constexpr int kFailOverLimitMs = 60000;
// The library's longest wait for a flush cycle to give up an open's turn
// (kOpenFlushLockMs).
constexpr int kOpenWaitMs = 5000;

// Cameras 1 and 2 record on share s (drive d their next folder), 3 and 4
// on drive d, when the share's server stops.  Mounted as sshfs mounts by
// default, a call into the share waits for as long as the server does not
// answer; with keep-alives (`keepAlive`, as a recorder's share should be
// mounted) ssh gives up on the server after a few seconds and the share's
// calls fail.
int RecordThroughFrozenShare(const std::vector<std::string>& args,
                             bool keepAlive) {
  std::vector<std::string> a = args;
  std::string why;
  if (!test::InPrivateMounts(&a, &why)) return test::NoMount(why);
  const std::string root = a.at(0);
  LoopbackShare share;
  if (!share.Start(root + "/ssh", root + "/exported", root + "/s", keepAlive,
                   &why)) {
    return test::NoMount(why);
  }
  fs::create_directories(root + "/d");
  LiveHost host(root, "s=" + root + "/s,type=remote;d=" + root + "/d",
                {{1, {"S:\\rec\\", "D:\\rec\\"}},
                 {2, {"S:\\rec\\", "D:\\rec\\"}},
                 {3, {"D:\\rec\\"}},
                 {4, {"D:\\rec\\"}}});
  if (!host.Start()) return Finish();
  Check(host.Recorded(1, "s:"),
        "no file was finished on the share before it froze");
  Record(1000);
  const std::set<std::string> before[2] = {CameraFiles(root + "/d", 1),
                                           CameraFiles(root + "/d", 2)};
  share.Freeze(true);
  const Clock::time_point frozen = Clock::now();
  // Frozen past every bound the library puts on a wait for a drive.
  const int frozenMs = keepAlive ? kFailOverLimitMs : 12000;
  // The time to fail over: to the camera's first file on d, and to the
  // first one finished there (whose frames were written).
  double failOverMs[2] = {-1, -1};
  double finishedMs[2] = {-1, -1};
  for (int camera = 1; camera <= 2; ++camera) {
    const int left = frozenMs - static_cast<int>(MsSince(frozen));
    failOverMs[camera - 1] = MsUntilNewFile(
        root + "/d", camera, before[camera - 1], frozen, std::max(left, 0));
  }
  for (int camera = 1; camera <= 2; ++camera) {
    const int left = frozenMs - static_cast<int>(MsSince(frozen));
    Clock::time_point when;
    if (test::WaitForCondition(
            [&] { return host.FinishedOn(camera, "d:", frozen, &when); },
            std::max(left, 0))) {
      finishedMs[camera - 1] =
          std::chrono::duration<double, std::milli>(when - frozen).count();
    }
  }
  if (!keepAlive)
    Record(std::max(0, frozenMs - static_cast<int>(MsSince(frozen))));
  // No camera thread is held inside an export for longer than the library
  // waits for an open's turn.
  const bool stoppedWhileFrozen = host.StopFeeding(kOpenWaitMs + 3000);
  std::string held;
  for (size_t i = 0; i < host.cameras(); ++i) {
    if (host.figures(i).inCall) held += " " + std::to_string(i + 1);
  }
  share.Freeze(false);
  const Clock::time_point thawed = Clock::now();
  const bool stoppedAfterThaw = host.StopFeeding(30000);
  host.JoinFeeders();
  host.Print(std::string("share frozen") +
             (keepAlive ? " (mounted with keep-alives)" : "") +
             ": its cameras 1 and 2 have d as their next folder");
  std::printf(
      "  time to fail over (a file on d, a file finished on d; -1: not while "
      "frozen, %d ms): camera 1 %.0f / %.0f ms, camera 2 %.0f / %.0f ms\n",
      frozenMs, failOverMs[0], finishedMs[0], failOverMs[1], finishedMs[1]);
  CheckSoundCameras(host, {2, 3}, "share frozen");
  if (keepAlive) {
    Check(finishedMs[0] >= 0 && finishedMs[1] >= 0,
          "the share's cameras did not record on the next folder");
  }
  Check(stoppedWhileFrozen,
        "cameras held inside an export by the frozen share:" + held);
  Check(stoppedAfterThaw, "a camera is still inside an export after the thaw");
  std::printf(
      "  every camera thread out of the library %.0f ms after the "
      "thaw\n",
      MsSince(thawed));
  host.CheckUnload();
  CheckRecordings(root + "/d");
  CheckRecordings(root + "/exported");
  share.Stop();
  return Finish();
}

KEZ_TEST_HELPER(share_stops_answering) {
  return RecordThroughFrozenShare(args, false);
}

KEZ_TEST_HELPER(share_stops_answering_keep_alive) {
  return RecordThroughFrozenShare(args, true);
}

// What happens to disk d while camera 1 records on it (with drive e as its
// next folder) and cameras 2 and 3 record on drive f.
struct DiskFault {
  const char* name;
  // Breaks the disk; false when the machine cannot.
  std::function<bool(LoopDisk*)> apply;
  // Whether the library must tell the host (a pulled disk's open files
  // stay writable until closed, so nothing fails).
  bool errorsToHost;
};

// A disk under recording fails: the host hears of it, the next folder takes
// over within a bounded time, the cameras elsewhere are not touched, what
// was written before decodes and the databases are sound.
int RecordThroughDiskFault(const std::vector<std::string>& args,
                           const DiskFault& fault, bool mountRequired) {
  std::vector<std::string> a = args;
  std::string why;
  if (!test::InPrivateMounts(&a, &why)) return test::NoMount(why);
  const std::string root = a.at(0);
  LoopDisk disk;
  if (!disk.Create(root + "/disk.img", root + "/d", &why)) {
    return test::NoMount(why);
  }
  fs::create_directories(root + "/e");
  fs::create_directories(root + "/f");
  LiveHost host(root,
                "d=" + root + "/d" + (mountRequired ? ",mount=required" : "") +
                    ";e=" + root + "/e;f=" + root + "/f",
                {{1, {"D:\\rec\\", "E:\\rec\\"}},
                 {2, {"F:\\rec\\"}},
                 {3, {"F:\\rec\\"}}});
  if (!host.Start()) return Finish();
  Check(host.Recorded(1, "d:"),
        "no file was finished on drive d before the fault");
  // Half way into the next file, which then has frames on the disk.
  Record(1000);
  const std::set<std::string> before = CameraFiles(root + "/e", 1);
  const Clock::time_point broken = Clock::now();
  Check(fault.apply(&disk), std::string("cannot make the disk ") + fault.name);
  const double failOverMs =
      MsUntilNewFile(root + "/e", 1, before, broken, kFailOverLimitMs);
  Clock::time_point when;
  double finishedMs = -1;
  if (test::WaitForCondition(
          [&] { return host.FinishedOn(1, "e:", broken, &when); })) {
    finishedMs =
        std::chrono::duration<double, std::milli>(when - broken).count();
  }
  Record(1000);
  Check(host.StopFeeding(30000), "a camera is held inside an export");
  host.JoinFeeders();
  host.Print(std::string("disk ") + fault.name +
             ": camera 1 fails over from d to e");
  std::printf(
      "  time to fail over: a file on e %.0f ms, a file finished on e %.0f "
      "ms; errors on d: %zu\n",
      failOverMs, finishedMs, host.ErrorsOn("d:"));
  CheckSoundCameras(host, {1, 2}, fault.name);
  Check(failOverMs >= 0 && finishedMs >= 0,
        "camera 1 did not record on the next folder");
  Check(!fault.errorsToHost || host.ErrorsOn("d:") > 0,
        std::string("the host heard nothing of the disk that ") + fault.name);
  host.CheckUnload();
  // Recordings go to the next folder, never into the mount folder left on
  // the system disk.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root + "/d", ec);
       mountRequired && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    Check(!it->is_regular_file(),
          "a file landed on the system disk below the pulled disk's folder: " +
              it->path().string());
  }
  // What was written before the fault is on the disk (mounted again where
  // it was pulled).
  disk.Unmount();
  fs::create_directories(root + "/check");
  if (mount(disk.device().c_str(), (root + "/check").c_str(), "ext4", MS_RDONLY,
            "noload") == 0) {
    Check(CheckRecordings(root + "/check") > 0,
          "no recording is left on the disk");
    umount2((root + "/check").c_str(), MNT_DETACH);
  } else {
    Check(false,
          std::string("cannot mount the disk again: ") + std::strerror(errno));
  }
  CheckRecordings(root + "/e");
  CheckRecordings(root + "/f");
  return Finish();
}

KEZ_TEST_HELPER(disk_turns_read_only) {
  return RecordThroughDiskFault(
      args,
      {"turns read-only", [](LoopDisk* d) { return d->TurnReadOnly(); }, true},
      false);
}

KEZ_TEST_HELPER(disk_pulled) {
  return RecordThroughDiskFault(args,
                                {"pulled",
                                 [](LoopDisk* d) {
                                   d->Pull();
                                   return true;
                                 },
                                 false},
                                true);
}

// Every write to drive s waits 50 to 500 ms; the cameras on drive d keep
// their pace.
KEZ_TEST_HELPER(slow_disk) {
  std::vector<std::string> a = args;
  std::string why;
  if (!test::InPrivateMounts(&a, &why)) return test::NoMount(why);
  const std::string root = a.at(0);
  if (std::string(KEZ_FAULTFS_PATH).empty()) {
    return test::NoMount("kez_faultfs is not built (no libfuse3)");
  }
  test::FaultFs slow;
  if (!slow.Mount(KEZ_FAULTFS_PATH, root + "/slow-backing", root + "/s",
                  &why)) {
    return test::NoMount(why);
  }
  fs::create_directories(root + "/d");
  LiveHost host(root, "s=" + root + "/s;d=" + root + "/d",
                {{1, {"S:\\rec\\"}}, {2, {"D:\\rec\\"}}, {3, {"D:\\rec\\"}}});
  if (!host.Start()) return Finish();
  Check(host.Recorded(1, "s:"),
        "no file was finished on drive s before it slowed down");
  Clock::time_point when;
  Check(slow.Set("delay 50 500"), "cannot slow the disk down");
  const Clock::time_point slowed = Clock::now();
  Record(10000);
  Check(host.StopFeeding(30000), "a camera is held inside an export");
  host.JoinFeeders();
  host.Print("slow disk s (each write 50-500 ms): cameras 2 and 3 on d");
  bool finishedOnS = host.FinishedOn(1, "s:", slowed, &when);
  std::printf("  camera 1 finished a file on s while slow: %s; %s",
              finishedOnS ? "yes" : "no", slow.Status().c_str());
  CheckSoundCameras(host, {1, 2}, "slow disk");
  Check(slow.Set("normal"), "cannot speed the disk up");
  host.CheckUnload();
  CheckRecordings(root + "/s");
  CheckRecordings(root + "/d");
  slow.Unmount();
  return Finish();
}

// ---------------------------------------------------------------------------
// The tests.

class StorageFaultTest : public ::testing::Test {
 protected:
  void Run(const std::string& helper) {
    const std::string missing = media::ToolsMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::string path, error;
    ASSERT_TRUE(media::EnsureH264Clip(Clip(), media::DefaultCacheFolder(),
                                      &path, &error))
        << error;
    ASSERT_TRUE(
        media::EnsureAdpcmClip(4, media::DefaultCacheFolder(), &path, &error))
        << error;
    test::ExpectHelperPasses(helper, {temp_.Sub("root")}, 240,
                             "what the test needs");
  }

  test::TempDir temp_;
};

TEST_F(StorageFaultTest, ShareThatStopsAnswering) {
  Run("share_stops_answering");
}

TEST_F(StorageFaultTest, ShareWithKeepAlivesThatStopsAnswering) {
  Run("share_stops_answering_keep_alive");
}

TEST_F(StorageFaultTest, DiskThatTurnsReadOnly) { Run("disk_turns_read_only"); }

TEST_F(StorageFaultTest, DiskPulledWhileRecording) { Run("disk_pulled"); }

TEST_F(StorageFaultTest, SlowDisk) { Run("slow_disk"); }

}  // namespace
}  // namespace kez
