// Cuts the power of a recorder again and again and measures what survives.
//
//   kez_power_cut --folder /tmp/kez-cut --cuts 20 --cameras 64 --modes on,off
//
// Each cut: an ext4 file system on a loop device whose backing file lies on
// kez_faultfs (tools/faultfs); a recording host (this program, forked)
// records --cameras cameras at --kbps through the eight exports, one file
// per camera, with KEZ_WRITE_BEHIND set to the cut's mode; at a random
// moment (--min-s to --max-s after every camera sent its first frame, from
// --seed) the layer is switched to "cut" (from then on no write reaches the
// backing file, as a disk whose power went) and the host is killed.  The
// backing file is copied as it is, `e2fsck -fy` repairs the copy, the copy
// is mounted, `kezctl repair` repairs the recordings the journal lists as
// open, and then:
//   - seconds lost per camera: the frames the host had sent before the cut
//     less the video frames in the camera's file, at 30 frames/s;
//   - every recording decodes with ffmpeg without an error;
//   - every recording database passes PRAGMA integrity_check, and every
//     file its rows name exists.
// At the end a table per mode: p50, p99 and max of the seconds lost over
// every camera of every cut, and the faults.  The modes alternate cut by
// cut, so that each sees the same machine.  Exit status: 0 when every check
// of the modes other than "off" (the old writing, shown for comparison)
// passed and none of their cameras lost more than --max-lost seconds; 77
// when the machine cannot mount (not root, no /dev/fuse, no loop devices),
// with the reason.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/fault_fs.h"
#include "testsupport/media_clip.h"
#include "tools/recording_host.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFps = 30;
constexpr int kNoMount = 77;
constexpr int kMaxCameras = 255;

struct Options {
  std::string folder = "/tmp/kez-power-cut";
  int cuts = 20;
  int cameras = 64;
  int kbps = 4000;
  unsigned seed = 1;
  double minSeconds = 4;
  double maxSeconds = 12;
  double maxLost = 2;
  int imageMb = 8192;
  int decodeMax = 0;  // files decoded per cut; 0: all
  std::vector<std::string> modes = {"on", "off"};
  std::string faultfs = KEZ_FAULTFS_PATH;
  std::string kezctl = KEZ_KEZCTL_PATH;
  std::string library = kez::host::DefaultLibraryPath();
  bool verbose = false;
};

void Usage(FILE* to) {
  fprintf(to,
          "usage: kez_power_cut [options]   (as root: mounts, loop devices, "
          "FUSE)\n"
          "  --folder DIR     work folder, emptied first (/tmp/kez-power-cut)\n"
          "  --cuts N         cuts per mode (20)\n"
          "  --cameras N      cameras recording (64, at most 255)\n"
          "  --kbps N         each camera's bitrate (4000)\n"
          "  --modes LIST     KEZ_WRITE_BEHIND of the cuts, alternating "
          "(on,off)\n"
          "  --min-s S --max-s S  when the cut comes after the first frames "
          "(4, 12)\n"
          "  --max-lost S     most seconds a camera of mode \"on\" may lose "
          "(2)\n"
          "  --seed N         the cuts' moments (1)\n"
          "  --image-mb N     the ext4 image (8192, sparse)\n"
          "  --decode-max N   decode at most N recordings per cut, chosen at "
          "random (all)\n"
          "  --verbose        every camera of every cut\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      exit(0);
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else if (arg == "--folder" && (v = value())) {
      o->folder = v;
    } else if (arg == "--cuts" && (v = value())) {
      o->cuts = atoi(v);
    } else if (arg == "--cameras" && (v = value())) {
      o->cameras = atoi(v);
    } else if (arg == "--kbps" && (v = value())) {
      o->kbps = atoi(v);
    } else if (arg == "--seed" && (v = value())) {
      o->seed = static_cast<unsigned>(atol(v));
    } else if (arg == "--min-s" && (v = value())) {
      o->minSeconds = atof(v);
    } else if (arg == "--max-s" && (v = value())) {
      o->maxSeconds = atof(v);
    } else if (arg == "--max-lost" && (v = value())) {
      o->maxLost = atof(v);
    } else if (arg == "--decode-max" && (v = value())) {
      o->decodeMax = atoi(v);
    } else if (arg == "--image-mb" && (v = value())) {
      o->imageMb = atoi(v);
    } else if (arg == "--modes" && (v = value())) {
      o->modes.clear();
      std::string list = v;
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) o->modes.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      fprintf(stderr, "unknown option or missing value: %s\n", arg.c_str());
      return false;
    }
  }
  for (const std::string& mode : o->modes) {
    if (mode != "on" && mode != "off" && mode != "keep-cached") {
      fprintf(stderr, "--modes: %s is not on, off or keep-cached\n",
              mode.c_str());
      return false;
    }
  }
  if (o->cuts < 1 || o->cameras < 1 || o->cameras > kMaxCameras ||
      o->kbps < 16 || o->minSeconds < 0.5 || o->maxSeconds < o->minSeconds ||
      o->imageMb < 2048 || o->modes.empty()) {
    fprintf(stderr, "an option is out of range\n");
    return false;
  }
  return true;
}

// What the host and this program share across the fork: the video frames
// each camera has sent (KezWriterSendData returned), and whether every
// camera has begun.
struct Shared {
  std::atomic<uint32_t> sent[kMaxCameras];
  std::atomic<int> recording;  // 1: every camera sent a frame; -1: failed
};

int Run(const std::vector<std::string>& argv, std::string* output) {
  const kez::media::CommandResult r = kez::media::RunCommand(argv);
  if (output != nullptr) *output = r.out + r.err;
  return r.started ? r.exitCode : -1;
}

kez::media::ClipSpec Clip(int kbps) {
  kez::media::ClipSpec spec;
  spec.width = 640;
  spec.height = 360;
  spec.fps = static_cast<int>(kFps);
  spec.gop = spec.fps;
  spec.seconds = 10;
  spec.bitrateKbps = kbps;
  return spec;
}

// ---------------------------------------------------------------------------
// The recording host, in the forked child: records until it is killed.

[[noreturn]] void RecordUntilKilled(const Options& o, const std::string& mnt,
                                    const std::string& mode,
                                    const kez::media::H264Clip& clip,
                                    Shared* shared) {
  setenv("KEZ_WRITE_BEHIND", mode.c_str(), 1);
  setenv("KEZ_DEBUG_OUTPUT", (o.folder + "/kezlocalwriter.log").c_str(), 1);
  setenv("KEZ_LOCK_DIR", (o.folder + "/locks").c_str(), 1);
  kez::host::HostEnvironment env;
  std::string error;
  kez::host::Library library;
  kez::host::EventLog events;
  if (!kez::host::PrepareEnvironment(mnt, 'D', &env, &error) ||
      !library.Load(o.library, &error)) {
    fprintf(stderr, "host: %s\n", error.c_str());
    shared->recording.store(-1);
    _exit(1);
  }
  std::vector<std::unique_ptr<kez::host::CameraWriter>> writers;
  std::vector<std::unique_ptr<kez::host::CameraFeed>> feeds;
  kez::host::FeedOptions feed;
  feed.videoFrames = ~uint64_t{0} >> 1;
  feed.fps = kFps;
  feed.rollSeconds = 0;  // one file per camera
  feed.start = std::chrono::system_clock::now();
  for (int i = 0; i < o.cameras; ++i) {
    kez::host::CameraSetup setup;
    setup.camera = i + 1;
    setup.hostFolder = setup.hostName = "cut-nvr";
    setup.storagePaths = {"D:\\recordings\\"};
    setup.width = 640;
    setup.height = 360;
    writers.push_back(
        std::make_unique<kez::host::CameraWriter>(library, setup));
    if (!writers.back()->Connect(&events, &error)) {
      fprintf(stderr, "host: camera %d: %s\n", i + 1, error.c_str());
      shared->recording.store(-1);
      _exit(1);
    }
    feeds.push_back(std::make_unique<kez::host::CameraFeed>(
        writers.back().get(), &clip, nullptr, feed));
  }
  // One pacing thread, each camera at its own offset in the frame period.
  struct Item {
    double due;
    int camera;
    bool operator>(const Item& other) const { return due > other.due; }
  };
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (int i = 0; i < o.cameras; ++i) {
    queue.push({static_cast<double>(i) / o.cameras / kFps, i});
  }
  const auto start = Clock::now();
  int begun = 0;
  for (;;) {
    const Item item = queue.top();
    queue.pop();
    std::this_thread::sleep_until(start +
                                  std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(item.due)));
    kez::host::CameraFeed& f = *feeds[item.camera];
    const uint64_t before = f.videoFramesSent();
    f.Step();
    if (f.videoFramesSent() != before) {
      if (shared->sent[item.camera].fetch_add(1) == 0 && ++begun == o.cameras)
        shared->recording.store(1);
    }
    queue.push(
        {static_cast<double>(item.camera) / o.cameras / kFps + f.NextDue(),
         item.camera});
  }
}

// ---------------------------------------------------------------------------
// Checks on the repaired copy.

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The video chunks ("00dc", "01dc") of an AVI file, walked chunk by chunk.
uint64_t VideoFrames(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pos = 0, frames = 0;
  uint8_t h[12];
  while (pos + 12 <= size && pread(fd, h, 12, static_cast<off_t>(pos)) == 12) {
    const uint32_t chunk = Le32(h + 4);
    if (memcmp(h, "RIFF", 4) == 0 ||
        (memcmp(h, "LIST", 4) == 0 && memcmp(h + 8, "movi", 4) == 0)) {
      pos += 12;
      continue;
    }
    if (h[2] == 'd' && h[3] == 'c') ++frames;
    pos += 8 + static_cast<uint64_t>(chunk) + (chunk & 1);
  }
  close(fd);
  return frames;
}

std::vector<std::string> FilesBelow(const std::string& folder,
                                    const std::string& ending) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (it->is_regular_file(ec) && name.size() > ending.size() &&
        name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      files.push_back(it->path().string());
    }
  }
  return files;
}

// The camera (1..) whose file this is: its number ends the name.
int CameraOf(const std::string& path) {
  const std::string name = fs::path(path).stem().string();
  return name.size() >= 3 ? atoi(name.substr(name.size() - 3).c_str()) : 0;
}

// A Windows path of the recording tree on drive D, as the database keeps
// it, below `driveFolder`.
std::string LocalPath(const std::string& row, const std::string& driveFolder) {
  std::string rest = row.size() > 2 && row[1] == ':' ? row.substr(2) : row;
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return driveFolder + rest;
}

struct CutResult {
  std::vector<double> lost;  // seconds, per camera
  std::vector<std::string> faults;
};

void CheckCopy(const Options& o, const std::string& mnt,
               const std::vector<uint32_t>& sentAtCut, std::mt19937* random,
               CutResult* result) {
  auto fault = [result](const std::string& what) {
    result->faults.push_back(what);
  };
  const std::string drive = mnt + "/drive-d";
  std::string out;
  const std::vector<std::string> env = {
      "env", "KEZ_DRIVES=d=" + drive, "KEZ_EXE_FOLDER=" + mnt,
      "KEZ_LOCK_DIR=" + o.folder + "/locks-check"};
  std::vector<std::string> repair = env;
  repair.insert(repair.end(), {o.kezctl, "repair"});
  if (Run(repair, &out) != 0) fault("kezctl repair: " + out);

  std::vector<uint64_t> frames(o.cameras, 0);
  std::vector<std::string> recordings = FilesBelow(drive, ".avi");
  for (const std::string& path : recordings) {
    const int camera = CameraOf(path);
    if (camera >= 1 && camera <= o.cameras) {
      frames[camera - 1] += VideoFrames(path);
    }
  }
  std::shuffle(recordings.begin(), recordings.end(), *random);
  if (o.decodeMax > 0 && recordings.size() > static_cast<size_t>(o.decodeMax))
    recordings.resize(o.decodeMax);
  for (const std::string& path : recordings) {
    if (Run({"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null",
             "-"},
            &out) != 0 ||
        !out.empty()) {
      fault(path + " does not decode: " + out.substr(0, 300));
    }
  }
  for (int i = 0; i < o.cameras; ++i) {
    const double sent = sentAtCut[i];
    result->lost.push_back(
        std::max(0.0, (sent - static_cast<double>(frames[i])) / kFps));
  }

  for (const std::string& path : FilesBelow(mnt, ".db3")) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      fault(path + ": does not open");
      sqlite3_close(db);
      continue;
    }
    sqlite3_stmt* st = nullptr;
    std::string check = "no answer";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      check = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    if (check != "ok") fault(path + ": integrity_check: " + check);
    if (sqlite3_prepare_v2(db, "SELECT path_url FROM REC_SYSTEMDATA", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        if (text == nullptr) continue;
        const std::string row = reinterpret_cast<const char*>(text);
        std::string local = LocalPath(row, drive);
        // The tree is created with the case it was given; the database
        // keeps the lower-cased file name.
        bool found = false;
        for (const std::string& file : FilesBelow(drive, ".avi")) {
          found = found || strcasecmp(file.c_str(), local.c_str()) == 0;
        }
        if (!found) fault(path + ": lists " + row + ", which is not there");
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}

// ---------------------------------------------------------------------------
// One cut.

bool Mount(const std::string& device, const std::string& at, std::string* why) {
  fs::create_directories(at);
  if (mount(device.c_str(), at.c_str(), "ext4", 0, nullptr) != 0) {
    *why = "mount " + device + " on " + at + ": " + strerror(errno);
    return false;
  }
  return true;
}

std::string Loop(const std::string& image, std::string* why) {
  std::string out;
  if (Run({"losetup", "-f", "--show", image}, &out) != 0) {
    *why = "losetup " + image + ": " + out;
    return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

// Returns false (with why) when the machine cannot do what a cut needs.
bool Cut(const Options& o, const std::string& mode, double afterSeconds,
         const kez::media::H264Clip& clip, Shared* shared, std::mt19937* random,
         CutResult* result, std::string* why) {
  const std::string backing = o.folder + "/backing";
  const std::string fuse = o.folder + "/fuse";
  const std::string mnt = o.folder + "/mnt";
  const std::string copy = o.folder + "/copy.img";
  std::error_code ec;
  fs::remove_all(backing, ec);
  fs::create_directories(backing);
  std::string out;
  const std::string image = backing + "/disk.img";
  if (truncate((image).c_str(), 0) != 0) {
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
  }
  if (truncate(image.c_str(), static_cast<off_t>(o.imageMb) << 20) != 0 ||
      Run({"mkfs.ext4", "-q", "-F", image}, &out) != 0) {
    *why = "mkfs.ext4: " + out;
    return false;
  }
  kez::test::FaultFs faults;
  if (!faults.Mount(o.faultfs, backing, fuse, why)) return false;
  const std::string device = Loop(fuse + "/disk.img", why);
  if (device.empty()) return false;
  if (!Mount(device, mnt, why)) {
    Run({"losetup", "-d", device}, nullptr);
    return false;
  }

  for (auto& s : shared->sent) s.store(0);
  shared->recording.store(0);
  const pid_t host = fork();
  if (host == 0) RecordUntilKilled(o, mnt, mode, clip, shared);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (shared->recording.load() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ok = shared->recording.load() == 1;
  if (ok) {
    std::this_thread::sleep_for(std::chrono::duration<double>(afterSeconds));
  }
  // The frames sent before the power went; those sent while the layer
  // switches count as sent.
  std::vector<uint32_t> sentAtCut(o.cameras);
  for (int i = 0; i < o.cameras; ++i) sentAtCut[i] = shared->sent[i].load();
  faults.Set("cut");
  kill(host, SIGKILL);
  waitpid(host, nullptr, 0);
  if (!ok) result->faults.push_back("the host did not start recording");

  // The device holds what it had received: copied before anything is let
  // through again.
  const bool copied = Run({"cp", "--sparse=always", image, copy}, &out) == 0;
  umount2(mnt.c_str(), MNT_DETACH);
  Run({"losetup", "-d", device}, nullptr);
  faults.Unmount();
  if (!copied) {
    *why = "copying the image: " + out;
    return false;
  }
  if (!ok) return true;
  const int fsck = Run({"e2fsck", "-fy", copy}, &out);
  if (fsck >= 4 || fsck < 0) {
    result->faults.push_back("e2fsck -fy left errors (exit " +
                             std::to_string(fsck) + "): " + out.substr(0, 300));
    return true;
  }
  const std::string copyDevice = Loop(copy, why);
  if (copyDevice.empty()) return false;
  if (!Mount(copyDevice, mnt, why)) {
    Run({"losetup", "-d", copyDevice}, nullptr);
    result->faults.push_back(*why);
    return true;
  }
  CheckCopy(o, mnt, sentAtCut, random, result);
  umount2(mnt.c_str(), 0);
  Run({"losetup", "-d", copyDevice}, nullptr);
  fs::remove(copy, ec);
  return true;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1,
                             static_cast<size_t>(p / 100.0 * values.size()));
  return values[at];
}

int Campaign(const Options& o) {
  if (geteuid() != 0) {
    fprintf(stderr, "kez_power_cut needs root (mounts, loop devices, FUSE)\n");
    return kNoMount;
  }
  // Everything mounted here stays in this process's own mount namespace.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "kez_power_cut: no mount namespace of its own: %s\n",
            strerror(errno));
    return kNoMount;
  }
  std::string missing = kez::media::ToolsMissing();
  if (!missing.empty()) {
    fprintf(stderr, "kez_power_cut needs real H.264: %s\n", missing.c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(o.folder, ec);
  fs::create_directories(o.folder + "/locks");
  std::string clipPath, error;
  kez::media::H264Clip clip;
  if (!kez::media::EnsureH264Clip(
          Clip(o.kbps), kez::media::DefaultCacheFolder(), &clipPath, &error) ||
      !kez::media::LoadH264Clip(clipPath, &clip, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return 1;
  Shared* shared = new (memory) Shared;

  printf(
      "power cuts: %d cameras x %d kbit/s, %d cuts per mode (%s), cut %g-%g "
      "s after the first frames, seed %u\n",
      o.cameras, o.kbps, o.cuts,
      [&] {
        std::string s;
        for (const auto& m : o.modes) s += (s.empty() ? "" : ",") + m;
        return s;
      }()
          .c_str(),
      o.minSeconds, o.maxSeconds, o.seed);
  fflush(stdout);
  std::mt19937 random(o.seed);
  std::uniform_real_distribution<double> moment(o.minSeconds, o.maxSeconds);
  std::map<std::string, std::vector<double>> lost;
  std::map<std::string, int> faults;
  for (int cut = 0; cut < o.cuts; ++cut) {
    const double after = moment(random);
    for (const std::string& mode : o.modes) {
      CutResult result;
      std::string why;
      if (!Cut(o, mode, after, clip, shared, &random, &result, &why)) {
        fprintf(stderr, "kez_power_cut: %s\n", why.c_str());
        return kNoMount;
      }
      lost[mode].insert(lost[mode].end(), result.lost.begin(),
                        result.lost.end());
      faults[mode] += static_cast<int>(result.faults.size());
      printf("cut %2d %-11s at %5.2f s: lost p50 %.2f max %.2f s; %zu faults\n",
             cut + 1, mode.c_str(), after, Percentile(result.lost, 50),
             Percentile(result.lost, 100), result.faults.size());
      for (const std::string& f : result.faults)
        printf("  FAULT %s\n", f.c_str());
      if (o.verbose) {
        for (size_t i = 0; i < result.lost.size(); ++i) {
          printf("  camera %zu lost %.2f s\n", i + 1, result.lost[i]);
        }
      }
      fflush(stdout);
    }
  }
  printf("\n%-11s %6s %7s %7s %7s %6s\n", "mode", "cams", "lost50", "99", "max",
         "faults");
  int status = 0;
  for (const std::string& mode : o.modes) {
    const std::vector<double>& l = lost[mode];
    printf("%-11s %6zu %7.2f %7.2f %7.2f %6d\n", mode.c_str(), l.size(),
           Percentile(l, 50), Percentile(l, 99), Percentile(l, 100),
           faults[mode]);
    // "off" is today's writing, run for comparison: what it loses and
    // breaks is shown, not held against it.
    if (mode == "off") continue;
    if (faults[mode] > 0 || Percentile(l, 100) > o.maxLost) status = 1;
  }
  fs::remove_all(o.folder, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  return Campaign(o);
}
