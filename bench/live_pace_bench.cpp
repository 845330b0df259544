// kez_live_bench: what libKezLocalWriter.so costs while every camera sends at
// live pace, and how long a frame waits before it is in its file.
//
//   kez_live_bench [--cases 1x512,64x512,255x512,1x4000,64x4000,255x4000]
//                  [--seconds 20] [--threads 1] [--audio]
//
// A case (cameras x kbit/s) connects one recording-server writer per camera
// through the exports, opens one file per camera and sends real H.264 at 30
// frames/s, a key frame every 30 (1080p at 4 Mbit/s and above 2 Mbit/s, 360p
// below; the clips are generated once with ffmpeg and cached), with IMA ADPCM
// audio when asked.  --threads host threads pace the cameras, each camera
// starting at its own offset within the frame period, as real cameras do.
// After --warmup seconds the figures are taken over --seconds.
//
// Each case runs twice, each time in a child process of its own: through the
// library, and with every library call replaced by a copy of the frame into a
// ring of the host's own, which is what the host's pacing costs by itself.
//
// Figures (CPU in percent of one core):
// - library CPU: the CPU time of the library's threads (every thread of the
//   process but the host's: its pacing threads, the file prober and the main
//   thread), read from each thread's CPU clock, plus the time the host's
//   threads spend inside KezWriterSendData;
// - pacing: the host's pacing threads in the copy run;
// - context switches per second of the library's threads (voluntary and
//   not, /proc/self/task/*/status);
// - resident and virtual memory per camera: growth of VmRSS and VmSize from
//   just after the library was loaded to the end of the window, divided by
//   the cameras; and the unwritten frame bytes per camera at that moment;
// - KezWriterSendData's time per call (p50, p99, max), beside the copy run's
//   time per copy (p50 and p99: every 30th frame is a key frame, several
//   times the size of the others, so the p99 of a copy is a key frame's; a
//   slot of the copy run's ring grows before its copy is timed, and by half
//   as much again, so that the figure is a memcpy into memory that is mapped
//   and has left the caches since the slot's last frame);
// - the delay from KezWriterSendData to the frame's bytes being in its file:
//   a prober thread follows every AVI file as it grows (fstat every
//   --poll-ms, then reads the chunk headers that became complete) and counts
//   the video chunks; the n-th chunk of a file is the n-th frame its camera
//   sent (frames refused would make the delays look longer, never shorter);
// - frames refused: sent but never found in the file (also after the close),
//   and those answered with -1 (low disk space).
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "testsupport/media_clip.h"
#include "tools/recording_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kez::bench::Case;
using kez::bench::ParseCase;
using kez::bench::ParseCases;

constexpr double kFps = 30;

struct Options {
  std::string cases = "255x512,255x4000";
  double seconds = 120;
  double warmup = 4;
  int threads = 1;
  bool audio = false;
  int pollMs = 10;
  int tickUs = 1000;
  bool keep = false;
  std::string folder = "kez-live-output";
  std::string library = kez::host::DefaultLibraryPath();
  std::string runCase;   // internal: the case this child process runs
  bool copy = false;     // internal: the copy run
  bool copyRun = false;  // also run each case with copies in place of calls
  int sampleSeconds = 10;
  std::string opens;  // camera counts of the stream-open benchmark
  int openRounds = 10;
  int runOpens = 0;  // internal: the open case this child process runs
};

void Usage(FILE* to) {
  fprintf(
      to,
      "usage: kez_live_bench [options]\n"
      "  --cases LIST   cameras x kbit/s, comma separated\n"
      "                 (255x512,255x4000)\n"
      "  --seconds S    measured seconds per case (120: well past the start\n"
      "                 of the kernel's writeback)\n"
      "  --warmup S     seconds before the measurement starts (4: every ring\n"
      "                 slot has had a frame)\n"
      "  --threads N    host threads pacing the cameras (1)\n"
      "  --audio        IMA ADPCM audio with every camera\n"
      "  --copy-run     also run each case with a copy in place of every\n"
      "                 library call (the host's pacing cost, copy p50/p99)\n"
      "  --sample-s N   how often the page-cache figures are printed (10)\n"
      "  --opens LIST   instead: KezWriterOpenDataStream's time with this "
      "many\n"
      "                 cameras opening together (one host thread each) and\n"
      "                 in a row (one thread), e.g. 1,255\n"
      "  --open-rounds N  opens per camera and way (10; 200 for one camera)\n"
      "  --poll-ms N    how often the prober looks at every file (10)\n"
      "  --tick-us N    frames due within half of this go together "
      "(1000)\n"
      "  --folder DIR   where the recordings go (kez-live-output)\n"
      "  --keep         keep the recordings\n"
      "  --library FILE libKezLocalWriter.so to load\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto take = [&](std::string* value) {
      if (i + 1 >= argc) return false;
      *value = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      exit(0);
    } else if (arg == "--audio") {
      o->audio = true;
    } else if (arg == "--keep") {
      o->keep = true;
    } else if (arg == "--copy") {
      o->copy = true;
    } else if (arg == "--copy-run") {
      o->copyRun = true;
    } else if (arg == "--opens" && take(&v)) {
      o->opens = v;
    } else if (arg == "--open-rounds" && take(&v)) {
      o->openRounds = atoi(v.c_str());
    } else if (arg == "--run-opens" && take(&v)) {
      o->runOpens = atoi(v.c_str());
    } else if (arg == "--sample-s" && take(&v)) {
      o->sampleSeconds = atoi(v.c_str());
    } else if (arg == "--cases" && take(&v)) {
      o->cases = v;
    } else if (arg == "--seconds" && take(&v)) {
      o->seconds = atof(v.c_str());
    } else if (arg == "--warmup" && take(&v)) {
      o->warmup = atof(v.c_str());
    } else if (arg == "--threads" && take(&v)) {
      o->threads = atoi(v.c_str());
    } else if (arg == "--poll-ms" && take(&v)) {
      o->pollMs = atoi(v.c_str());
    } else if (arg == "--tick-us" && take(&v)) {
      o->tickUs = atoi(v.c_str());
    } else if (arg == "--folder" && take(&v)) {
      o->folder = v;
    } else if (arg == "--library" && take(&v)) {
      o->library = v;
    } else if (arg == "--run-case" && take(&v)) {
      o->runCase = v;
    } else {
      fprintf(stderr, "unknown option or missing value: %s\n", arg.c_str());
      return false;
    }
  }
  if (o->seconds < 1 || o->warmup < 0 || o->threads < 1 || o->pollMs < 1 ||
      o->tickUs < 0 || o->sampleSeconds < 1 || o->openRounds < 1) {
    fprintf(stderr, "an option is out of range\n");
    return false;
  }
  std::vector<Case> cases;
  return ParseCases(o->cases, &cases);
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// The CPU clock of thread `tid` of this process (what glibc's
// pthread_getcpuclockid makes of a thread id): nanoseconds, where the
// per-thread figures of /proc/self/task/*/stat only count 10 ms ticks.
double ThreadCpuSeconds(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~tid) * 8 + 6);
  struct timespec t {};
  if (clock_gettime(clock, &t) != 0) return 0;
  return t.tv_sec + t.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A "Name:   value" line of a /proc status file, as a number.
long StatusField(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  const size_t n = strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return atol(line.c_str() + n + 1);
    }
  }
  return 0;
}

std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
      tids.push_back(static_cast<pid_t>(atol(e->d_name)));
    }
  }
  closedir(dir);
  return tids;
}

struct ThreadFigures {
  double cpu = 0;
  long switches = 0;
};

// CPU and context switches of every thread that is not the host's.
std::map<pid_t, ThreadFigures> LibraryThreads(const std::vector<pid_t>& host) {
  std::map<pid_t, ThreadFigures> figures;
  for (pid_t tid : ProcessThreads()) {
    if (std::find(host.begin(), host.end(), tid) != host.end()) continue;
    const std::string status =
        "/proc/self/task/" + std::to_string(tid) + "/status";
    ThreadFigures f;
    f.cpu = ThreadCpuSeconds(tid);
    f.switches = StatusField(status, "voluntary_ctxt_switches") +
                 StatusField(status, "nonvoluntary_ctxt_switches");
    figures[tid] = f;
  }
  return figures;
}

// What the page cache holds of a set of files, in bytes.
struct CacheFigures {
  uint64_t cached = 0;
  uint64_t dirty = 0;      // not yet handed to the device
  uint64_t writeback = 0;  // handed to the device, not yet written
};

// cachestat(2) (Linux 6.5): the page-cache pages of one file, with their
// dirty and writeback counts.  Where the kernel has none, mincore(2) of a
// mapping of the file counts the cached pages (dirty and writeback then
// read 0).  *exact tells which answered.
void AddFileCache(int fd, CacheFigures* figures, bool* exact) {
  if (fd < 0) return;
  struct {
    uint64_t off, len;
  } range = {0, 0};  // len 0: to the end of the file
  struct {
    uint64_t nrCache, nrDirty, nrWriteback, nrEvicted, nrRecentlyEvicted;
  } stat = {};
  constexpr long kCachestat = 451;  // the same number on x86-64 and i386
  static const long page = sysconf(_SC_PAGESIZE);
  if (syscall(kCachestat, fd, &range, &stat, 0) == 0) {
    figures->cached += stat.nrCache * page;
    figures->dirty += stat.nrDirty * page;
    figures->writeback += stat.nrWriteback * page;
    return;
  }
  *exact = false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) return;
  const size_t length = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return;
  std::vector<unsigned char> resident((length + page - 1) / page);
  if (mincore(map, length, resident.data()) == 0) {
    for (unsigned char r : resident) figures->cached += (r & 1) * page;
  }
  munmap(map, length);
}

// Dirty + Writeback of /proc/meminfo: the whole machine's, in bytes.
uint64_t MachineDirtyBytes() {
  return (StatusField("/proc/meminfo", "Dirty") +
          StatusField("/proc/meminfo", "Writeback")) *
         1024ull;
}

// Page-cache figures over the window: their largest and mean values, and
// one sample every --sample-s seconds.
struct CacheSeries {
  struct Sample {
    double t = 0;
    CacheFigures lib, raw;
    uint64_t machineDirty = 0;
  };
  Sample max, sum;
  int count = 0;
  std::vector<Sample> samples;
  bool exact = true;

  void Add(const Sample& s, bool keep) {
    auto grow = [](CacheFigures* a, const CacheFigures& b, bool add) {
      a->cached = add ? a->cached + b.cached : std::max(a->cached, b.cached);
      a->dirty = add ? a->dirty + b.dirty : std::max(a->dirty, b.dirty);
      a->writeback = add ? a->writeback + b.writeback
                         : std::max(a->writeback, b.writeback);
    };
    grow(&max.lib, s.lib, false);
    grow(&max.raw, s.raw, false);
    grow(&sum.lib, s.lib, true);
    grow(&sum.raw, s.raw, true);
    max.machineDirty = std::max(max.machineDirty, s.machineDirty);
    sum.machineDirty += s.machineDirty;
    ++count;
    if (keep) samples.push_back(s);
  }
};

double Percentile(std::vector<int64_t>* values, double p) {
  if (values->empty()) return 0;
  const size_t at = std::min(values->size() - 1,
                             static_cast<size_t>(p / 100.0 * values->size()));
  std::nth_element(values->begin(), values->begin() + at, values->end());
  return static_cast<double>((*values)[at]);
}

double Max(const std::vector<int64_t>& values) {
  return values.empty() ? 0
                        : static_cast<double>(
                              *std::max_element(values.begin(), values.end()));
}

// What the host knows of one camera's frames: when each video frame went
// to the library (in the order sent) and how large it was.  Written by the
// camera's pacing thread, read by the prober up to `count`.
struct CameraLog {
  std::vector<int64_t> sentNs;
  std::vector<uint32_t> bytes;
  std::atomic<size_t> count{0};
  std::atomic<uint64_t> lowDisk{0};
  // The last 100 items (video and audio) as the library's 100-slot ring
  // holds them: their sizes.
  std::atomic<uint32_t> ringBytes[100] = {};
  std::atomic<size_t> ringItems{0};
};

// What one pacing thread measures of its calls.
struct ThreadLog {
  std::vector<int64_t> callNs;  // every call inside the window
  int64_t insideNs = 0;         // their sum
  uint64_t late = 0;            // items sent more than 5 ms after due
  std::atomic<pid_t> tid{0};
};

struct Window {
  int64_t from = 0, to = 0;  // steady-clock ns
  bool Holds(int64_t t) const { return t >= from && t < to; }
};

class Observer final : public kez::host::SendObserver {
 public:
  Observer(CameraLog* camera, ThreadLog* thread, const Window* window)
      : camera_(camera), thread_(thread), window_(window) {}
  void OnSent(int kind, size_t bytes, Clock::time_point before,
              Clock::time_point after, int result) override {
    const int64_t at = Ns(before);
    if (window_->Holds(at)) {
      const int64_t took = Ns(after) - at;
      thread_->callNs.push_back(took);
      thread_->insideNs += took;
    }
    if (result == -1) {
      camera_->lowDisk.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const size_t item = camera_->ringItems.load(std::memory_order_relaxed);
    camera_->ringBytes[item % 100].store(static_cast<uint32_t>(bytes),
                                         std::memory_order_relaxed);
    camera_->ringItems.store(item + 1, std::memory_order_relaxed);
    if (kind != KEZ_FRAME_VIDEO || bytes == 0) return;
    const size_t n = camera_->count.load(std::memory_order_relaxed);
    if (n >= camera_->sentNs.size()) return;
    camera_->sentNs[n] = at;
    camera_->bytes[n] = static_cast<uint32_t>(bytes);
    camera_->count.store(n + 1, std::memory_order_release);
  }

 private:
  CameraLog* camera_;
  ThreadLog* thread_;
  const Window* window_;
};

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Follows one camera's AVI file as it grows and counts its complete video
// chunks ("00dc", "01dc") by reading chunk headers only.
struct FileFollower {
  std::atomic<int> fd{-1};  // opened by the prober, read by the sampler
  uint64_t pos = 0;         // next chunk header to read
  size_t frames = 0;

  ~FileFollower() {
    if (fd >= 0) close(fd);
  }
  // Frames that became complete since the last call.
  size_t Advance() {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return 0;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    size_t found = 0;
    uint8_t h[12];
    while (pos + 8 <= size) {
      const size_t want = pos + 12 <= size ? 12 : 8;
      if (pread(fd, h, want, static_cast<off_t>(pos)) !=
          static_cast<ssize_t>(want)) {
        break;
      }
      const uint32_t chunk = Le32(h + 4);
      if (memcmp(h, "RIFF", 4) == 0) {  // 'AVI ' or 'AVIX': go inside
        if (want < 12) break;
        pos += 12;
        continue;
      }
      if (memcmp(h, "LIST", 4) == 0) {
        if (want < 12) break;
        if (memcmp(h + 8, "movi", 4) == 0) {
          pos += 12;
        } else {
          pos += 8 + static_cast<uint64_t>(chunk) + (chunk & 1);
        }
        continue;
      }
      const uint64_t end = pos + 8 + static_cast<uint64_t>(chunk) + (chunk & 1);
      if (end > size) break;
      if (h[2] == 'd' && h[3] == 'c') ++found;
      pos = end;
    }
    frames += found;
    return found;
  }
};

// Finds the cameras' AVI files below `folder` by their names (the camera
// number ends the name) and opens them.
void FindFiles(const std::string& folder,
               std::vector<std::unique_ptr<FileFollower>>* followers) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 8 || name.compare(name.size() - 4, 4, ".avi") != 0) {
      continue;
    }
    const int camera = atoi(name.substr(name.size() - 7, 3).c_str());
    if (camera < 1 || camera > static_cast<int>(followers->size())) continue;
    auto& f = (*followers)[camera - 1];
    if (f->fd.load() >= 0) continue;
    f->fd.store(open(it->path().c_str(), O_RDONLY | O_CLOEXEC));
  }
}

// The library's settings for a case whose recordings go below `folder`,
// emptied first; false (said on stderr) when they cannot be made.
bool FreshEnvironment(const fs::path& folder, kez::host::HostEnvironment* env) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::string error;
  if (!kez::host::PrepareEnvironment(folder.string(), 'D', env, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

// One case, in this (child) process: prints one "RESULT key=value ..." line.
int RunCase(const Options& o, const Case& c) {
  const fs::path folder =
      fs::absolute(fs::path(o.folder) /
                   ("c" + std::to_string(c.cameras) + "-" +
                    std::to_string(c.kbps) + "k" + (o.copy ? "-copy" : "")));
  std::error_code ec;
  kez::host::HostEnvironment env;
  if (!FreshEnvironment(folder, &env)) return 1;
  std::string error;
  kez::media::H264Clip clip;
  kez::media::WavData audio;
  const kez::media::ClipSpec spec =
      kez::bench::ClipFor(c.kbps, static_cast<int>(kFps));
  if (!kez::bench::LoadMedia(spec, o.audio, &clip, &audio)) return 1;

  const int threads = std::min(o.threads, c.cameras);
  const double total = o.warmup + o.seconds;
  const size_t framesPerCamera = static_cast<size_t>((total + 5) * kFps);
  std::vector<CameraLog> cameraLogs(c.cameras);
  for (CameraLog& log : cameraLogs) {
    log.sentNs.resize(framesPerCamera);
    log.bytes.resize(framesPerCamera);
  }
  std::vector<ThreadLog> threadLogs(threads);
  for (ThreadLog& log : threadLogs) {
    log.callNs.reserve(static_cast<size_t>(o.seconds * kFps * 1.2) *
                       (c.cameras / threads + 1) * (o.audio ? 2 : 1));
  }
  Window window;

  // Everything of the host's own is made before the library is loaded:
  // threads and buffers that a full address space (a 32-bit process) could
  // no longer have.  The threads wait for `go`.
  std::atomic<int> go{0};  // 1: run, 2: give up
  int cameras = 0;
  Clock::time_point start;
  std::vector<pid_t> hostThreads = {ThreadId()};
  std::atomic<bool> stopProbe{false};
  std::atomic<pid_t> proberTid{0};
  std::vector<std::unique_ptr<FileFollower>> followers;
  for (int i = 0; i < c.cameras; ++i) {
    followers.push_back(std::make_unique<FileFollower>());
  }
  std::vector<int64_t> delays;  // frames sent inside the window
  delays.reserve(static_cast<size_t>(c.cameras * (o.seconds + 1) * kFps));
  std::atomic<uint64_t> seenFrames{0};
  std::vector<int64_t> calls;  // every pacing thread's, at the end
  size_t callsReserved = 0;
  for (ThreadLog& log : threadLogs) callsReserved += log.callNs.capacity();
  calls.reserve(callsReserved);
  auto waitForGo = [&go] {
    while (go.load(std::memory_order_acquire) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return go.load() == 1;
  };

  // The prober: the host's, not the library's.
  std::thread prober;
  if (!o.copy) {
    prober = std::thread([&] {
      proberTid.store(ThreadId());
      if (!waitForGo()) return;
      auto lastSearch = Clock::now() - std::chrono::seconds(1);
      for (;;) {
        const bool last = stopProbe.load();
        bool missing = false;
        for (int i = 0; i < cameras; ++i) {
          missing = missing || followers[i]->fd < 0;
        }
        if (missing &&
            Clock::now() - lastSearch > std::chrono::milliseconds(100)) {
          FindFiles(env.driveFolder, &followers);
          lastSearch = Clock::now();
        }
        for (int i = 0; i < cameras; ++i) {
          FileFollower& f = *followers[i];
          const size_t before = f.frames;
          if (f.Advance() == 0) continue;
          const int64_t now = Ns(Clock::now());
          const size_t sent =
              cameraLogs[i].count.load(std::memory_order_acquire);
          for (size_t n = before; n < f.frames && n < sent; ++n) {
            const int64_t at = cameraLogs[i].sentNs[n];
            if (window.Holds(at)) delays.push_back(now - at);
          }
          seenFrames.fetch_add(f.frames - before, std::memory_order_relaxed);
        }
        if (last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(o.pollMs));
      }
    });
    while (proberTid.load() == 0) std::this_thread::yield();
    hostThreads.push_back(proberTid.load());
  }

  // The reference for what writing the frames costs by itself, in the same
  // run as the library (the state of the page cache moves every writer's
  // cost by a factor of three from one run to the next): every 200 ms, on
  // the steps of the steady clock as the library's workers do, one write()
  // per camera of the bytes its frames had since the last step, into a file
  // of its own on the same drive.
  std::thread rawWriter;
  std::atomic<pid_t> rawTid{0};
  std::vector<int> rawFds(c.cameras, -1);
  {
    const fs::path rawFolder = folder / "raw";
    fs::create_directories(rawFolder, ec);
    std::vector<int>& fds = rawFds;
    for (int i = 0; i < c.cameras; ++i) {
      fds[i] = open((rawFolder / ("cam" + std::to_string(i + 1))).c_str(),
                    O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    rawWriter = std::thread([&] {
      rawTid.store(ThreadId());
      std::vector<size_t> done(c.cameras, 0);
      std::vector<char> zeros(1 << 20, 'v');
      if (waitForGo()) {
        for (;;) {
          const bool last = stopProbe.load();
          const int64_t step = 200000000;
          std::this_thread::sleep_until(Clock::time_point(
              std::chrono::nanoseconds((Ns(Clock::now()) / step + 1) * step)));
          for (int i = 0; i < cameras; ++i) {
            const size_t sent =
                cameraLogs[i].count.load(std::memory_order_acquire);
            uint64_t bytes = 0;
            for (; done[i] < sent; ++done[i])
              bytes += cameraLogs[i].bytes[done[i]];
            while (bytes > 0 && fds[i] >= 0) {
              const size_t n = std::min<uint64_t>(bytes, zeros.size());
              if (write(fds[i], zeros.data(), n) != static_cast<ssize_t>(n))
                break;
              bytes -= n;
            }
          }
          if (last) break;
        }
      }
    });
    while (rawTid.load() == 0) std::this_thread::yield();
    hostThreads.push_back(rawTid.load());
  }

  // The sampler: what the page cache holds of the library's files and of
  // the plain writes' files, once a second through the window.
  CacheSeries cache;
  std::atomic<bool> stopSampler{false};
  std::atomic<pid_t> samplerTid{0};
  std::thread sampler([&] {
    samplerTid.store(ThreadId());
    if (!waitForGo()) return;
    std::this_thread::sleep_until(
        Clock::time_point(std::chrono::nanoseconds(window.from)));
    int64_t next = window.from;
    int64_t nextKept = window.from;
    while (!stopSampler.load() && next < window.to) {
      CacheSeries::Sample s;
      s.t = static_cast<double>(next - window.from) / 1e9;
      bool exact = true;
      for (int i = 0; i < cameras && !o.copy; ++i) {
        AddFileCache(followers[i]->fd.load(), &s.lib, &exact);
      }
      for (int fd : rawFds) AddFileCache(fd, &s.raw, &exact);
      s.machineDirty = MachineDirtyBytes();
      cache.exact = cache.exact && exact;
      const bool keep = next >= nextKept;
      if (keep) nextKept += static_cast<int64_t>(o.sampleSeconds) * 1000000000;
      cache.Add(s, keep);
      next += 1000000000;
      std::this_thread::sleep_until(
          Clock::time_point(std::chrono::nanoseconds(next)));
    }
    // Alive until the figures are taken, so that its CPU clock can be read.
    while (!stopSampler.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  while (samplerTid.load() == 0) std::this_thread::yield();
  hostThreads.push_back(samplerTid.load());

  std::vector<std::unique_ptr<kez::host::CameraWriter>> writers;
  std::vector<std::unique_ptr<kez::host::CameraFeed>> feeds;
  std::vector<std::unique_ptr<Observer>> observers;
  writers.reserve(c.cameras);
  feeds.reserve(c.cameras);
  observers.reserve(c.cameras);

  // The pacing threads: each sends the items of its cameras when due, and
  // then lives on until the window's figures are taken.
  std::atomic<bool> figuresTaken{false};
  std::vector<std::thread> pacing;
  const auto tick = std::chrono::microseconds(o.tickUs);
  for (int t = 0; t < threads; ++t) {
    pacing.emplace_back([&, t] {
      ThreadLog& log = threadLogs[t];
      log.tid.store(ThreadId());
      if (!waitForGo()) return;
      struct Item {
        double due;  // seconds after start
        int camera;
        bool operator>(const Item& other) const { return due > other.due; }
      };
      std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
      for (int i = t; i < cameras; i += threads) {
        // Cameras are spread evenly over the frame period.
        const double phase = static_cast<double>(i) / cameras / kFps;
        queue.push({phase + feeds[i]->NextDue(), i});
      }
      const auto stopAt = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(total));
      while (!queue.empty()) {
        const Item item = queue.top();
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(item.due));
        if (due >= stopAt) break;
        const auto now = Clock::now();
        if (due > now + tick / 2) {
          std::this_thread::sleep_until(due);
          continue;
        }
        if (now - due > std::chrono::milliseconds(5) &&
            Ns(now) >= window.from) {
          ++log.late;
        }
        queue.pop();
        kez::host::CameraFeed& feed = *feeds[item.camera];
        feed.Step();
        if (!feed.Done()) {
          const double phase =
              static_cast<double>(item.camera) / cameras / kFps;
          queue.push({phase + feed.NextDue(), item.camera});
        }
      }
      while (!figuresTaken.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  for (ThreadLog& log : threadLogs) {
    while (log.tid.load() == 0) std::this_thread::yield();
    hostThreads.push_back(log.tid.load());
  }

  kez::host::EventLog events;  // outlives the library, which reports to it
  kez::host::Library library;
  if (!o.copy && !library.Load(o.library, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    go.store(2);
    for (std::thread& th : pacing) th.join();
    if (prober.joinable()) prober.join();
    if (rawWriter.joinable()) rawWriter.join();
    sampler.join();
    return 3;
  }
  const long rss0 = StatusField("/proc/self/status", "VmRSS");
  const long vsz0 = StatusField("/proc/self/status", "VmSize");

  kez::host::FeedOptions feedOptions;
  feedOptions.videoFrames = framesPerCamera;
  feedOptions.fps = kFps;
  feedOptions.rollSeconds = 0;  // one file per camera
  feedOptions.audio = o.audio;
  feedOptions.start = std::chrono::system_clock::now();
  int connectFailures = 0;
  for (int i = 0; i < c.cameras; ++i) {
    kez::host::CameraSetup setup;
    setup.camera = static_cast<int>(writers.size()) + 1;
    setup.hostFolder = setup.hostName = "live-nvr";
    setup.storagePaths = {"D:\\recordings\\"};
    setup.width = spec.width;
    setup.height = spec.height;
    setup.copyOnly = o.copy;
    writers.push_back(
        std::make_unique<kez::host::CameraWriter>(library, setup));
    if (!writers.back()->Connect(&events, &error)) {
      // The case goes on with the cameras that connected; the table says
      // how many did not.
      writers.pop_back();
      ++connectFailures;
      continue;
    }
    if (writers.size() == 1 && !o.copy) {
      kez::host::SendRecycleSettings(library, writers.back()->slot(), 1,
                                     &events);
    }
    observers.push_back(std::make_unique<Observer>(
        &cameraLogs[writers.size() - 1],
        &threadLogs[(writers.size() - 1) % threads], &window));
    writers.back()->SetObserver(observers.back().get());
    feeds.push_back(std::make_unique<kez::host::CameraFeed>(
        writers.back().get(), &clip, o.audio ? &audio : nullptr, feedOptions));
  }
  cameras = static_cast<int>(writers.size());
  start = Clock::now() + std::chrono::milliseconds(200);
  window.from = Ns(start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.warmup)));
  window.to = Ns(start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(total)));
  go.store(1, std::memory_order_release);

  // The window.
  std::this_thread::sleep_until(
      Clock::time_point(std::chrono::nanoseconds(window.from)));
  const double proc0 = ProcessCpuSeconds();
  std::map<pid_t, ThreadFigures> lib0 = LibraryThreads(hostThreads);
  std::vector<double> host0;
  for (pid_t tid : hostThreads) host0.push_back(ThreadCpuSeconds(tid));
  std::this_thread::sleep_until(
      Clock::time_point(std::chrono::nanoseconds(window.to)));
  const double proc1 = ProcessCpuSeconds();
  std::map<pid_t, ThreadFigures> lib1 = LibraryThreads(hostThreads);
  std::vector<double> host1;
  for (pid_t tid : hostThreads) host1.push_back(ThreadCpuSeconds(tid));
  const long rss1 = StatusField("/proc/self/status", "VmRSS");
  const long vsz1 = StatusField("/proc/self/status", "VmSize");
  // The bytes the cameras' rings hold (their last 100 items), and the frames
  // sent but not yet in their files, right now.
  uint64_t ringBytes = 0;
  for (int i = 0; i < cameras; ++i) {
    for (const auto& b : cameraLogs[i].ringBytes) ringBytes += b.load();
  }
  uint64_t unwritten = 0;
  for (int i = 0; i < cameras && !o.copy; ++i) {
    const size_t sent = cameraLogs[i].count.load(std::memory_order_acquire);
    for (size_t n = followers[i]->frames; n < sent; ++n) {
      unwritten += cameraLogs[i].bytes[n];
    }
  }
  figuresTaken.store(true);
  for (std::thread& th : pacing) th.join();

  const double seconds = static_cast<double>(window.to - window.from) / 1e9;
  double libCpu = 0;
  long libSwitches = 0;
  for (const auto& [tid, f1] : lib1) {
    auto it = lib0.find(tid);
    libCpu += f1.cpu - (it != lib0.end() ? it->second.cpu : 0);
    libSwitches += f1.switches - (it != lib0.end() ? it->second.switches : 0);
  }
  // hostThreads: main, the prober (library run only), the raw writer, the
  // sampler, then the pacing threads.
  double pacingCpu = 0, proberCpu = 0, rawCpu = 0, samplerCpu = 0,
         mainCpu = host1[0] - host0[0];
  for (size_t i = 1; i < hostThreads.size(); ++i) {
    const double used = host1[i] - host0[i];
    if (hostThreads[i] == proberTid.load()) {
      proberCpu = used;
    } else if (hostThreads[i] == rawTid.load()) {
      rawCpu = used;
    } else if (hostThreads[i] == samplerTid.load()) {
      samplerCpu = used;
    } else {
      pacingCpu += used;
    }
  }
  int64_t insideNs = 0;
  uint64_t late = 0;
  for (ThreadLog& log : threadLogs) {
    calls.insert(calls.end(), log.callNs.begin(), log.callNs.end());
    insideNs += log.insideNs;
    late += log.late;
  }
  uint64_t videoBytes = 0, videoFrames = 0, openFailures = 0;
  for (auto& feed : feeds) {
    videoBytes += feed->videoBytesSent();
    videoFrames += feed->videoFramesSent();
    openFailures += feed->openFailures();
  }
  int missingFiles = 0;
  for (int i = 0; i < cameras && !o.copy; ++i) {
    missingFiles +=
        followers[i]->fd.load() < 0 || cameraLogs[i].count.load() == 0 ? 1 : 0;
  }

  // Until every frame is in its file (or nothing moves for 3 s), then the
  // close and the disconnect.
  uint64_t sent = 0, lowDisk = 0;
  for (int i = 0; i < cameras; ++i) {
    sent += cameraLogs[i].count.load();
    lowDisk += cameraLogs[i].lowDisk.load();
  }
  const auto close0 = Clock::now();
  for (auto& w : writers) w->CloseFile();
  double shutdown = 0;
  if (!o.copy) {
    uint64_t lastSeen = seenFrames.load();
    auto lastMove = Clock::now();
    while (seenFrames.load() < sent &&
           Clock::now() - lastMove < std::chrono::seconds(3)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (seenFrames.load() != lastSeen) {
        lastSeen = seenFrames.load();
        lastMove = Clock::now();
      }
    }
  }
  for (auto& w : writers) w->Disconnect();
  shutdown = std::chrono::duration<double>(Clock::now() - close0).count();
  stopProbe.store(true);
  stopSampler.store(true);
  if (prober.joinable()) prober.join();
  if (rawWriter.joinable()) rawWriter.join();
  sampler.join();
  for (int fd : rawFds) {
    if (fd >= 0) close(fd);
  }
  uint64_t recorded = 0;
  for (const kez::host::Event& e : events.Events()) {
    if (e.hasRecord) recorded += e.record.frameCount;
  }
  const size_t errorEvents = events.Count(WRITER_EVENT_ERROR);
  writers.clear();
  feeds.clear();
  library.Unload();
  if (!o.keep) fs::remove_all(folder, ec);
  const double load = kez::bench::LoadAverage();

  printf(
      "RESULT cameras=%d kbps=%d copy=%d threads=%d seconds=%.3f "
      "proc_cpu=%.4f lib_cpu=%.4f lib_threads=%zu inside=%.4f pacing_cpu=%.4f "
      "prober_cpu=%.4f raw_cpu=%.4f main_cpu=%.4f switches=%ld rss0=%ld "
      "rss1=%ld vsz0=%ld "
      "vsz1=%ld ring_bytes=%llu unwritten=%llu calls=%zu call_p50=%.0f "
      "call_p99=%.0f "
      "call_max=%.0f delays=%zu delay_p50=%.0f delay_p99=%.0f delay_max=%.0f "
      "sent=%llu seen=%llu recorded=%llu low_disk=%llu connect_failures=%d "
      "open_failures=%llu missing_files=%d "
      "errors=%zu late=%llu shutdown=%.3f frame_bytes=%.0f load=%.2f "
      "sampler_cpu=%.4f ",
      cameras, c.kbps, o.copy ? 1 : 0, threads, seconds, proc1 - proc0, libCpu,
      lib1.size(), insideNs / 1e9, pacingCpu, proberCpu, rawCpu, mainCpu,
      libSwitches, rss0, rss1, vsz0, vsz1,
      static_cast<unsigned long long>(ringBytes),
      static_cast<unsigned long long>(unwritten), calls.size(),
      Percentile(&calls, 50), Percentile(&calls, 99), Max(calls), delays.size(),
      Percentile(&delays, 50), Percentile(&delays, 99), Max(delays),
      static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(seenFrames.load()),
      static_cast<unsigned long long>(recorded),
      static_cast<unsigned long long>(lowDisk), connectFailures,
      static_cast<unsigned long long>(openFailures), missingFiles, errorEvents,
      static_cast<unsigned long long>(late), shutdown,
      videoFrames ? static_cast<double>(videoBytes) / videoFrames : 0, load,
      samplerCpu);
  const double n = std::max(1, cache.count);
  auto figures = [](const char* name, const CacheFigures& f, double over) {
    printf("%s_cached=%.0f %s_dirty=%.0f %s_writeback=%.0f ", name,
           f.cached / over, name, f.dirty / over, name, f.writeback / over);
  };
  figures("lib_max", cache.max.lib, 1);
  figures("raw_max", cache.max.raw, 1);
  figures("lib_mean", cache.sum.lib, n);
  figures("raw_mean", cache.sum.raw, n);
  printf("machine_dirty_max=%llu cache_exact=%d samples=%zu",
         static_cast<unsigned long long>(cache.max.machineDirty),
         cache.exact ? 1 : 0, cache.samples.size());
  for (size_t i = 0; i < cache.samples.size(); ++i) {
    const CacheSeries::Sample& s = cache.samples[i];
    printf(
        " s%zu_t=%.0f s%zu_ld=%llu s%zu_lc=%llu s%zu_rd=%llu s%zu_rc=%llu "
        "s%zu_md=%llu",
        i, s.t, i,
        static_cast<unsigned long long>(s.lib.dirty + s.lib.writeback), i,
        static_cast<unsigned long long>(s.lib.cached), i,
        static_cast<unsigned long long>(s.raw.dirty + s.raw.writeback), i,
        static_cast<unsigned long long>(s.raw.cached), i,
        static_cast<unsigned long long>(s.machineDirty));
  }
  printf("\n");
  return 0;
}

// The stream-open case, in this (child) process: `n` writers connected, then
// in each round every camera opens a file (all together, each on a thread
// of its own, released at once), then every camera closes it; then the same
// with one thread opening them in a row.  Prints one RESULT line.
int RunOpens(const Options& o, int n) {
  const fs::path folder =
      fs::absolute(fs::path(o.folder) / ("opens-" + std::to_string(n)));
  std::error_code ec;
  kez::host::HostEnvironment env;
  if (!FreshEnvironment(folder, &env)) return 1;
  std::string error;
  kez::host::EventLog events;
  kez::host::Library library;
  if (!library.Load(o.library, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  std::vector<std::unique_ptr<kez::host::CameraWriter>> writers;
  for (int i = 0; i < n; ++i) {
    kez::host::CameraSetup setup;
    setup.camera = i + 1;
    setup.hostFolder = setup.hostName = "open-nvr";
    setup.storagePaths = {"D:\\recordings\\"};
    writers.push_back(
        std::make_unique<kez::host::CameraWriter>(library, setup));
    if (!writers.back()->Connect(&events, &error)) {
      fprintf(stderr, "camera %d: %s\n", i + 1, error.c_str());
      return 1;
    }
  }
  const int rounds = n == 1 ? std::max(o.openRounds, 200) : o.openRounds;
  auto when = std::chrono::system_clock::now();
  std::vector<int64_t> together, inRow;
  together.reserve(static_cast<size_t>(rounds) * n);
  inRow.reserve(static_cast<size_t>(rounds) * n);
  int failed = 0;
  auto open = [&](int i, std::vector<int64_t>* into) {
    const auto t0 = Clock::now();
    const bool ok = writers[i]->OpenFile(when);
    into->push_back(Ns(Clock::now()) - Ns(t0));
    return ok;
  };
  auto closeAll = [&] {
    for (auto& w : writers) w->CloseFile();
    // The closes finish on the library's workers; the next round's opens
    // start once they are done.
    std::this_thread::sleep_for(std::chrono::milliseconds(n == 1 ? 30 : 300));
    when += std::chrono::seconds(1);  // the next file's name
  };
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<int64_t>> times(n);
    std::vector<int> ok(n, 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        ok[i] = open(i, &times[i]) ? 1 : 0;
      });
    }
    while (ready.load() < n) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
      together.insert(together.end(), times[i].begin(), times[i].end());
      failed += 1 - ok[i];
    }
    closeAll();
  }
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < n; ++i) failed += open(i, &inRow) ? 0 : 1;
    closeAll();
  }
  for (auto& w : writers) w->Disconnect();
  writers.clear();
  library.Unload();
  if (!o.keep) fs::remove_all(folder, ec);
  printf(
      "RESULT cameras=%d opens=%zu failed=%d together_p50=%.0f "
      "together_p99=%.0f together_max=%.0f row_p50=%.0f row_p99=%.0f "
      "row_max=%.0f load=%.2f\n",
      n, together.size(), failed, Percentile(&together, 50),
      Percentile(&together, 99), Max(together), Percentile(&inRow, 50),
      Percentile(&inRow, 99), Max(inRow), kez::bench::LoadAverage());
  return 0;
}

// The stream-open benchmark's table, one child process per camera count.
int OpenTable(const Options& o) {
  printf(
      "KezLocalWriter stream opens (%d-bit): KezWriterOpenDataStream on the "
      "host's thread, in ms;\ntogether = every camera opens at the same "
      "moment on a thread of its own, in a row = one\nthread opens them one "
      "after another; each camera closes its file between rounds.\n\n",
      static_cast<int>(sizeof(void*) * 8));
  printf("%4s %6s %7s %6s %6s %7s %6s %6s %5s\n", "cams", "opens", "tog50",
         "99", "max", "row50", "99", "max", "load");
  int status = 0;
  for (const std::string& count : kez::bench::Split(o.opens, ',')) {
    std::map<std::string, double> v;
    std::vector<std::string> args = {
        "--run-opens", count,    "--open-rounds", std::to_string(o.openRounds),
        "--folder",    o.folder, "--library",     o.library};
    if (o.keep) args.push_back("--keep");
    if (!kez::bench::RunChild(args, "opens of " + count + " cameras", &v)) {
      status = 1;
      continue;
    }
    printf("%4.0f %6.0f %7.2f %6.2f %6.1f %7.2f %6.2f %6.1f %5.1f\n",
           v["cameras"], v["opens"], v["together_p50"] / 1e6,
           v["together_p99"] / 1e6, v["together_max"] / 1e6, v["row_p50"] / 1e6,
           v["row_p99"] / 1e6, v["row_max"] / 1e6, v["load"]);
    if (v["failed"] > 0) printf("      note: %.0f opens failed\n", v["failed"]);
    fflush(stdout);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  if (!o.runCase.empty()) {
    Case c;
    if (!ParseCase(o.runCase, &c)) return 2;
    return RunCase(o, c);
  }
  if (o.runOpens > 0) return RunOpens(o, std::min(o.runOpens, 255));
  if (!o.opens.empty()) return OpenTable(o);

  std::string missing = kez::media::ToolsMissing();
  if (!missing.empty()) {
    fprintf(stderr, "the benchmark needs real H.264: %s\n", missing.c_str());
    return 1;
  }
  std::vector<Case> cases;
  ParseCases(o.cases, &cases);
  if (!kez::bench::EnsureClips(cases, static_cast<int>(kFps), o.audio)) {
    return 1;
  }

  printf(
      "KezLocalWriter live-pace benchmark (%d-bit): 30 frames/s per camera, a "
      "key frame every 30, %g s measured after %g s, %d pacing thread%s%s\n",
      static_cast<int>(sizeof(void*) * 8), o.seconds, o.warmup, o.threads,
      o.threads == 1 ? "" : "s", o.audio ? ", with audio" : "");
  printf(
      "CPU in %% of one core: lib = the library's threads (thr) + the time "
      "inside KezWriterSendData (send);\nwrite = plain write() of the same "
      "bytes at the same time in the same process, one call per camera\n"
      "every 200 ms into files of its own on the same drive, its thread "
      "measured apart; lib/w = lib / write;\npace = the host's pacing "
      "threads and copy = its memcpy per call (p50, p99), both in the copy "
      "run\n(--copy-run); sw/s = context switches of the library's threads; "
      "RSS/c = memory per camera above\nthe loaded library; send = "
      "KezWriterSendData per call; delay = from KezWriterSendData to the "
      "frame's\nbytes in its file; dirty, cache = the largest dirty + "
      "writeback and cached bytes of the library's\nfiles in the page cache "
      "(cachestat(2), once a second), raw = the same of the plain writes' "
      "files.\n\n");
  printf(
      "%4s %6s %5s %5s %5s %6s %5s %5s %5s %6s %6s %5s %5s %6s %5s %7s %4s "
      "%4s %6s %6s %6s %6s\n",
      "cams", "kbit/s", "lib%", "thr%", "send%", "write%", "lib/w", "pace%",
      "sw/s", "RSS/c", "send50", "99", "max", "copy50", "99", "delay50", "99",
      "max", "dirty", "cache", "rawD", "rawC");
  printf(
      "%4s %6s %5s %5s %5s %6s %5s %5s %5s %6s %6s %5s %5s %6s %5s %7s %4s "
      "%4s %6s %6s %6s %6s\n",
      "", "", "", "", "", "", "", "", "", "MB", "us", "us", "ms", "us", "us",
      "ms", "ms", "ms", "MB", "MB", "MB", "MB");
  fflush(stdout);

  int status = 0;
  for (const Case& c : cases) {
    std::map<std::string, double> runs[2];
    bool ok = true;
    for (int copy = 0; copy < (o.copyRun ? 2 : 1) && ok; ++copy) {
      std::vector<std::string> args = {
          "--run-case",
          std::to_string(c.cameras) + "x" + std::to_string(c.kbps),
          "--seconds",
          std::to_string(o.seconds),
          "--warmup",
          std::to_string(o.warmup),
          "--threads",
          std::to_string(o.threads),
          "--poll-ms",
          std::to_string(o.pollMs),
          "--tick-us",
          std::to_string(o.tickUs),
          "--sample-s",
          std::to_string(o.sampleSeconds),
          "--folder",
          o.folder,
          "--library",
          o.library};
      if (o.audio) args.push_back("--audio");
      if (o.keep) args.push_back("--keep");
      if (copy) args.push_back("--copy");
      const std::string what = "case " + std::to_string(c.cameras) + "x" +
                               std::to_string(c.kbps) +
                               (copy ? " (copy run)" : "");
      if (!kez::bench::RunChild(args, what, &runs[copy])) {
        status = 1;
        ok = false;
      }
    }
    if (!ok) continue;
    std::map<std::string, double>& v = runs[0];
    std::map<std::string, double>& k = runs[1];
    const double s = v["seconds"];
    const double n = std::max(1.0, v["cameras"]);
    const double lib = (v["lib_cpu"] + v["inside"]) / s * 100;
    const double raw = v["raw_cpu"] / s * 100;
    char pace[16] = "-", copy50[16] = "-", copy99[16] = "-";
    if (o.copyRun) {
      snprintf(pace, sizeof pace, "%.1f", k["pacing_cpu"] / k["seconds"] * 100);
      snprintf(copy50, sizeof copy50, "%.1f", k["call_p50"] / 1e3);
      snprintf(copy99, sizeof copy99, "%.1f", k["call_p99"] / 1e3);
    }
    constexpr double kMB = 1048576.0;
    printf(
        "%4.0f %6.0f %5.1f %5.1f %5.1f %6.1f %5.2f %5s %5.0f %6.2f %6.1f "
        "%5.1f %5.1f %6s %5s %7.0f %4.0f %4.0f %6.0f %6.0f %6.0f %6.0f\n",
        v["cameras"], v["kbps"], lib, v["lib_cpu"] / s * 100,
        v["inside"] / s * 100, raw, raw > 0 ? lib / raw : 0, pace,
        v["switches"] / s, (v["rss1"] - v["rss0"]) / 1024.0 / n,
        v["call_p50"] / 1e3, v["call_p99"] / 1e3, v["call_max"] / 1e6, copy50,
        copy99, v["delay_p50"] / 1e6, v["delay_p99"] / 1e6,
        v["delay_max"] / 1e6,
        (v["lib_max_dirty"] + v["lib_max_writeback"]) / kMB,
        v["lib_max_cached"] / kMB,
        (v["raw_max_dirty"] + v["raw_max_writeback"]) / kMB,
        v["raw_max_cached"] / kMB);
    std::string notes;
    auto note = [&notes](const std::string& what) {
      notes += " " + what + ";";
    };
    const double refused = v["sent"] - v["seen"];
    char text[512];
    snprintf(text, sizeof text,
             "%.0f frames refused (%.0f sent, %.0f in the files), %.0f "
             "answered -1; %.3f MB a camera not yet written",
             refused, v["sent"], v["seen"], v["low_disk"],
             v["unwritten"] / kMB / n);
    note(text);
    if (v["connect_failures"] > 0) {
      snprintf(text, sizeof text, "%.0f cameras could not connect",
               v["connect_failures"]);
      note(text);
    }
    if (v["open_failures"] > 0 || v["missing_files"] > 0) {
      snprintf(text, sizeof text,
               "%.0f failed opens, %.0f cameras recorded nothing",
               v["open_failures"], v["missing_files"]);
      note(text);
    }
    if (v["errors"] > 0) {
      snprintf(text, sizeof text, "%.0f error events", v["errors"]);
      note(text);
    }
    if (v["late"] + k["late"] > 0) {
      snprintf(text, sizeof text, "%.0f items sent over 5 ms late",
               v["late"] + k["late"]);
      note(text);
    }
    snprintf(text, sizeof text,
             "%.0f library threads; process CPU %.1f %%, prober %.1f %%, "
             "sampler %.1f %%; frames %.0f bytes on average; load %.1f",
             v["lib_threads"], v["proc_cpu"] / s * 100,
             v["prober_cpu"] / s * 100, v["sampler_cpu"] / s * 100,
             v["frame_bytes"], v["load"]);
    note(text);
    snprintf(
        text, sizeof text,
        "page cache means: library dirty + writeback %.0f MB, cached "
        "%.0f MB; plain writes %.0f MB, %.0f MB; machine's Dirty + "
        "Writeback (/proc/meminfo) at most %.0f MB%s",
        (v["lib_mean_dirty"] + v["lib_mean_writeback"]) / kMB,
        v["lib_mean_cached"] / kMB,
        (v["raw_mean_dirty"] + v["raw_mean_writeback"]) / kMB,
        v["raw_mean_cached"] / kMB, v["machine_dirty_max"] / kMB,
        v["cache_exact"] != 0 ? "" : " (no cachestat: mincore, cached only)");
    note(text);
    printf("      note:%s\n", notes.c_str());
    std::string series =
        "      over time (s: library dirty/cached MB, plain "
        "writes dirty/cached MB):";
    for (int i = 0; i < static_cast<int>(v["samples"]); ++i) {
      const std::string at = "s" + std::to_string(i) + "_";
      snprintf(text, sizeof text, " %.0f: %.0f/%.0f %.0f/%.0f;", v[at + "t"],
               v[at + "ld"] / kMB, v[at + "lc"] / kMB, v[at + "rd"] / kMB,
               v[at + "rc"] / kMB);
      series += text;
    }
    printf("%s\n", series.c_str());
    fflush(stdout);
  }
  if (!o.keep) {
    std::error_code ec;
    fs::remove(o.folder, ec);  // only when the cases left it empty
  }
  return status;
}
