// kez_recording_bench: how fast libKezLocalWriter.so records, and at what
// cost, compared with writing the same bytes straight to disk.
//
//   kez_recording_bench [--frames 1800] [--cases 1x4000,16x4000,...]
//
// Each case (cameras x bitrate in kbit/s) runs in a child process of its own,
// so that its peak memory and the library's process-wide state are its own.
// A case connects one recording-server writer per camera through the exports
// and feeds every camera the same real H.264 clip, looped, as fast as the
// library takes it (no more than --window frames in flight per camera, read
// back from the writer's bytes-written status; --window 0 floods and counts
// what the 100-frame ring drops).  Then the same frames are written with
// plain write() calls into the same folder as the reference.
//
// Figures: frames/s and MB/s (MB = 1 048 576 bytes) while recording (from the
// first frame until the library has written every frame; closing the last
// files at disconnect is shown apart), process CPU seconds (getrusage) per
// hour of recorded video, peak resident memory (VmHWM), dropped frames
// (sent minus the frames ffprobe finds in the AVI files), and the ratio of
// the library's time to the raw writes' time.  The page cache is flushed
// (sync) before each timed phase; with --sync each phase ends with a sync
// too, so that both are measured until the bytes are on the disk.
//
// Camera times are 30 frames/s apart, so that the files state that rate and
// an hour of frames is an hour of playing time.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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
  uint64_t frames = 1800;  // per camera: 60 s of video
  std::string cases = "1x4000,16x4000,64x4000,1x512,16x512,64x512";
  std::string folder = "kez-bench-output";
  int threads = 0;  // feeding threads; 0: one per core, at most one per camera
  int window = 50;
  int repeat = 1;  // runs per case; the row shows the median run
  double roll = 60;
  bool audio = false;
  bool verify = false;
  bool sync = false;
  bool keep = false;
  std::string library = kez::host::DefaultLibraryPath();
  std::string runCase;  // internal: the case this child process runs
};

void Usage(FILE* to) {
  fprintf(
      to,
      "usage: kez_recording_bench [options]\n"
      "  --frames N     video frames per camera, 30 per second (1800)\n"
      "  --cases LIST   cameras x kbit/s, comma separated\n"
      "                 (1x4000,16x4000,64x4000,1x512,16x512,64x512)\n"
      "  --folder DIR   where the recordings and raw files go "
      "(kez-bench-output)\n"
      "  --threads N    threads feeding the cameras (one per core)\n"
      "  --window N     frames in flight per camera, 0 floods the ring (50)\n"
      "  --repeat N     run each case N times, show the median run (1)\n"
      "  --roll S       a new file every S seconds of video (60)\n"
      "  --audio        IMA ADPCM audio with every camera\n"
      "  --sync         end each timed phase with sync(): until on disk\n"
      "  --verify       decode every AVI with ffmpeg and report errors\n"
      "  --keep         keep the files (otherwise each case removes its own)\n"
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
    } else if (arg == "--verify") {
      o->verify = true;
    } else if (arg == "--sync") {
      o->sync = true;
    } else if (arg == "--keep") {
      o->keep = true;
    } else if (arg == "--frames" && take(&v)) {
      o->frames = strtoull(v.c_str(), nullptr, 10);
    } else if (arg == "--cases" && take(&v)) {
      o->cases = v;
    } else if (arg == "--folder" && take(&v)) {
      o->folder = v;
    } else if (arg == "--threads" && take(&v)) {
      o->threads = atoi(v.c_str());
    } else if (arg == "--window" && take(&v)) {
      o->window = atoi(v.c_str());
    } else if (arg == "--repeat" && take(&v)) {
      o->repeat = atoi(v.c_str());
    } else if (arg == "--roll" && take(&v)) {
      o->roll = atof(v.c_str());
    } else if (arg == "--library" && take(&v)) {
      o->library = v;
    } else if (arg == "--run-case" && take(&v)) {
      o->runCase = v;
    } else {
      fprintf(stderr, "unknown option or missing value: %s\n", arg.c_str());
      return false;
    }
  }
  if (o->frames < 1 || o->window < 0 || o->threads < 0 || o->repeat < 1 ||
      (o->roll > 0 && o->roll < 1)) {
    fprintf(stderr, "an option is out of range\n");
    return false;
  }
  std::vector<Case> cases;
  return ParseCases(o->cases, &cases);
}

double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
         usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Peak resident memory of this process in kB (VmHWM, else ru_maxrss).
long PeakKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work(camera index)` for every camera on `threads` threads, each
// taking the cameras i with i % threads == its number in turn.
void OnThreads(
    int cameras, int threads,
    const std::function<void(int thread, std::vector<int> cameras)>& work) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    std::vector<int> mine;
    for (int c = t; c < cameras; c += threads) mine.push_back(c);
    pool.emplace_back(work, t, std::move(mine));
  }
  for (std::thread& th : pool) th.join();
}

struct Phase {
  double wall = 0;
  double cpu = 0;
};

// The reference: the frames each camera would record, written with one
// write() per frame into a file per roll period, the same folder tree.
Phase WriteRaw(const Options& o, const Case& c,
               const kez::media::H264Clip& clip,
               const kez::media::WavData* audio, const fs::path& folder,
               int threads, uint64_t* bytes) {
  std::atomic<uint64_t> total{0};
  fs::create_directories(folder);
  ::sync();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  OnThreads(c.cameras, threads, [&](int, std::vector<int> cameras) {
    for (int camera : cameras) {
      int video = -1, sound = -1;
      uint64_t file_start = 0, written = 0, blocks = 0;
      const double block_seconds =
          audio ? static_cast<double>(audio->format.samplesPerBlock) /
                      audio->format.sampleRate
                : 0;
      for (uint64_t i = 0; i < o.frames; ++i) {
        const kez::media::AccessUnit& unit = clip.units[i % clip.units.size()];
        bool roll = o.roll > 0 && unit.key && i - file_start >= o.roll * kFps;
        if (video < 0 || roll) {
          if (video >= 0) close(video);
          if (sound >= 0) close(sound);
          std::string base = (folder / ("cam" + std::to_string(camera + 1) +
                                        "-" + std::to_string(i)))
                                 .string();
          video = open((base + ".h264").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                       0644);
          sound = audio ? open((base + ".adpcm").c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC, 0644)
                        : -1;
          file_start = i;
        }
        while (audio && blocks * block_seconds < i / kFps) {
          std::string_view block = audio->Block(blocks++ % audio->BlockCount());
          written +=
              std::max<ssize_t>(0, write(sound, block.data(), block.size()));
        }
        std::string_view bytes = clip.Unit(i % clip.units.size());
        written +=
            std::max<ssize_t>(0, write(video, bytes.data(), bytes.size()));
      }
      if (video >= 0) close(video);
      if (sound >= 0) close(sound);
      total += written;
    }
  });
  if (o.sync) ::sync();
  Phase p;
  p.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  p.cpu = CpuSeconds() - cpu0;
  *bytes = total;
  return p;
}

// One case, in this (child) process: prints one "RESULT key=value ..." line.
int RunCase(const Options& o, const Case& c) {
  const fs::path folder =
      fs::absolute(fs::path(o.folder) / ("c" + std::to_string(c.cameras) + "-" +
                                         std::to_string(c.kbps) + "k"));
  std::error_code ec;
  fs::remove_all(folder, ec);
  kez::host::HostEnvironment env;
  std::string error;
  if (!kez::host::PrepareEnvironment(folder.string(), 'D', &env, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  kez::media::H264Clip clip;
  kez::media::WavData audio;
  const kez::media::ClipSpec spec =
      kez::bench::ClipFor(c.kbps, static_cast<int>(kFps));
  if (!kez::bench::LoadMedia(spec, o.audio, &clip, &audio)) return 1;

  kez::host::EventLog events;  // outlives the library, which reports to it
  kez::host::Library library;
  if (!library.Load(o.library, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  std::vector<std::unique_ptr<kez::host::CameraWriter>> writers;
  std::vector<std::unique_ptr<kez::host::CameraFeed>> feeds;
  kez::host::FeedOptions feed_options;
  feed_options.videoFrames = o.frames;
  feed_options.fps = kFps;
  feed_options.rollSeconds = o.roll;
  feed_options.audio = o.audio;
  feed_options.start = std::chrono::system_clock::now();
  for (int i = 0; i < c.cameras; ++i) {
    kez::host::CameraSetup setup;
    setup.camera = i + 1;
    setup.hostFolder = setup.hostName = "bench-nvr";
    setup.storagePaths = {"D:\\recordings\\"};
    setup.width = spec.width;
    setup.height = spec.height;
    writers.push_back(
        std::make_unique<kez::host::CameraWriter>(library, setup));
    if (!writers.back()->Connect(&events, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    if (i == 0) {
      kez::host::SendRecycleSettings(library, writers.back()->slot(), 1,
                                     &events);
    }
    feeds.push_back(std::make_unique<kez::host::CameraFeed>(
        writers.back().get(), &clip, o.audio ? &audio : nullptr, feed_options));
  }
  const int hardware =
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int threads = std::min(c.cameras, o.threads > 0 ? o.threads : hardware);

  // Recording: every frame sent, then until the library has written them.
  ::sync();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  // When the last thread has opened the first file of each of its cameras:
  // until then no frame of a later camera can be sent.
  std::atomic<int64_t> opened_ns{0};
  OnThreads(c.cameras, threads, [&](int, std::vector<int> mine) {
    bool all_open = false;
    for (;;) {
      bool busy = false, sent = false;
      if (!all_open) {
        all_open = std::all_of(mine.begin(), mine.end(), [&](int i) {
          return feeds[i]->filesOpened() > 0 || feeds[i]->Done();
        });
        if (all_open) {
          const int64_t ns =
              std::chrono::duration_cast<std::chrono::nanoseconds>(
                  Clock::now() - t0)
                  .count();
          int64_t seen = opened_ns.load();
          while (seen < ns && !opened_ns.compare_exchange_weak(seen, ns)) {
          }
        }
      }
      for (int i : mine) {
        kez::host::CameraFeed& feed = *feeds[i];
        if (feed.Done()) continue;
        busy = true;
        if (o.window == 0 ||
            feed.writer()->HasRoom(static_cast<size_t>(o.window))) {
          feed.Step();
          sent = true;
        }
      }
      if (!busy) break;
      if (!sent) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const auto sent_at = Clock::now();
  // Dropped frames are never written: stop waiting when nothing moves.
  uint64_t written_bytes = 0;
  {
    auto last_move = Clock::now();
    uint64_t last_total = 0;
    for (;;) {
      uint64_t total = 0;
      bool all = true;
      for (auto& w : writers) {
        uint64_t written = w->BytesWritten();
        total += written;
        all = all && written >= w->bytesSent();
      }
      written_bytes = total;
      if (all) break;
      if (total != last_total) {
        last_total = total;
        last_move = Clock::now();
      } else if (Clock::now() - last_move > std::chrono::seconds(2)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (o.sync) ::sync();
  Phase lib;
  lib.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  lib.cpu = CpuSeconds() - cpu0;
  const double send_wall = std::chrono::duration<double>(sent_at - t0).count();
  const double open_wall = opened_ns.load() / 1e9;
  const auto close0 = Clock::now();
  for (auto& w : writers) w->CloseFile();
  for (auto& w : writers) w->Disconnect();
  const double shutdown =
      std::chrono::duration<double>(Clock::now() - close0).count();
  const long peak_kb = PeakKilobytes();

  uint64_t sent_frames = 0, sent_bytes = 0, stored = 0, file_bytes = 0,
           files = 0, stalls = 0, low_disk = 0, open_failures = 0;
  for (size_t i = 0; i < feeds.size(); ++i) {
    sent_frames += feeds[i]->videoFramesSent();
    sent_bytes += writers[i]->bytesSent();
    stalls += writers[i]->stalls();
    low_disk += feeds[i]->lowDiskRefusals();
    open_failures += feeds[i]->openFailures();
  }
  for (const kez::host::Event& e : events.Events()) {
    if (!e.hasRecord) continue;
    stored += e.record.frameCount;
    file_bytes += e.record.fileLength;
    ++files;
  }
  const size_t errors = events.Count(WRITER_EVENT_ERROR);
  // The frames that really are in the files: FILE_RECORD's counts are the
  // library's own bookkeeping.
  long long in_avi = -1;
  int decode_errors = 0;
  if (kez::media::HaveFfmpeg()) {
    in_avi = 0;
    for (auto it = fs::recursive_directory_iterator(env.driveFolder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".avi") continue;
      kez::media::StreamProbe p =
          kez::media::ProbeVideo(it->path().string(), false);
      in_avi += p.ok ? p.frames : 0;
      if (o.verify) {
        bool clean = false;
        std::string log =
            kez::media::DecodeLog(it->path().string(), "error", &clean);
        if (!clean || !log.empty()) ++decode_errors;
      }
    }
  }
  writers.clear();
  feeds.clear();
  library.Unload();

  uint64_t raw_bytes = 0;
  Phase raw = WriteRaw(o, c, clip, o.audio ? &audio : nullptr,
                       fs::path(env.driveFolder) / "raw", threads, &raw_bytes);
  if (!o.keep) fs::remove_all(folder, ec);

  printf(
      "RESULT cameras=%d kbps=%d sent=%llu stored=%llu in_avi=%lld "
      "decode_errors=%d bytes=%llu "
      "written=%llu "
      "file_bytes=%llu files=%llu lib_wall=%.4f send_wall=%.4f open_wall=%.4f "
      "lib_cpu=%.4f "
      "shutdown=%.4f raw_wall=%.4f raw_cpu=%.4f raw_bytes=%llu peak_kb=%ld "
      "errors=%zu stalls=%llu low_disk=%llu open_failures=%llu threads=%d\n",
      c.cameras, c.kbps, static_cast<unsigned long long>(sent_frames),
      static_cast<unsigned long long>(stored), in_avi, decode_errors,
      static_cast<unsigned long long>(sent_bytes),
      static_cast<unsigned long long>(written_bytes),
      static_cast<unsigned long long>(file_bytes),
      static_cast<unsigned long long>(files), lib.wall, send_wall, open_wall,
      lib.cpu, shutdown, raw.wall, raw.cpu,
      static_cast<unsigned long long>(raw_bytes), peak_kb, errors,
      static_cast<unsigned long long>(stalls),
      static_cast<unsigned long long>(low_disk),
      static_cast<unsigned long long>(open_failures), threads);
  return 0;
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

  std::string missing = kez::media::ToolsMissing();
  if (!missing.empty()) {
    fprintf(stderr, "the benchmark needs real H.264: %s\n", missing.c_str());
    return 1;
  }
  std::vector<Case> cases;
  ParseCases(o.cases, &cases);
  // The children make their audio clip themselves.
  if (!kez::bench::EnsureClips(cases, static_cast<int>(kFps), false)) {
    return 1;
  }

  printf(
      "KezLocalWriter recording benchmark: %llu frames (%.0f s of video at "
      "%.0f/s) per camera, window %d%s, a new file every %g s%s%s\n",
      static_cast<unsigned long long>(o.frames), o.frames / kFps, kFps,
      o.window, o.window == 0 ? " (flood)" : "", o.roll,
      o.audio ? ", with audio" : "", o.sync ? ", timed until synced" : "");
  printf(
      "MB = 1048576 bytes; times from the first frame until every frame is "
      "written%s;\n"
      "close = closing the last files and disconnecting; raw = the same bytes "
      "with write();\ndropped = sent - frames ffprobe finds in the AVI "
      "files.\n\n",
      o.sync ? " and synced" : "");
  printf("%5s %6s %8s %8s %7s %9s %8s %9s %8s %8s %9s %7s %7s\n", "cams",
         "kbit/s", "frames", "dropped", "files", "frames/s", "MB/s", "CPU s/h",
         "peak MB", "close s", "raw MB/s", "lib/raw", "x live");
  fflush(stdout);

  int status = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {
        "--run-case", std::to_string(c.cameras) + "x" + std::to_string(c.kbps),
        "--frames",   std::to_string(o.frames),
        "--folder",   o.folder,
        "--threads",  std::to_string(o.threads),
        "--window",   std::to_string(o.window),
        "--roll",     std::to_string(o.roll),
        "--library",  o.library};
    if (o.audio) args.push_back("--audio");
    if (o.verify) args.push_back("--verify");
    if (o.sync) args.push_back("--sync");
    if (o.keep) args.push_back("--keep");
    // One run of a case on a shared machine moves with whatever else runs
    // (the raw writes take a tenth of a second); the median of a few does
    // not move as much.
    std::vector<std::map<std::string, double>> runs;
    for (int r = 0; r < o.repeat; ++r) {
      std::map<std::string, double> run;
      if (!kez::bench::RunChild(args,
                                "case " + std::to_string(c.cameras) + "x" +
                                    std::to_string(c.kbps),
                                &run)) {
        runs.clear();
        break;
      }
      runs.push_back(std::move(run));
    }
    if (runs.empty()) {
      status = 1;
      continue;
    }
    auto ratio = [](std::map<std::string, double>& run) {
      return run["lib_wall"] / run["raw_wall"];
    };
    std::sort(runs.begin(), runs.end(),
              [&](auto& a, auto& b) { return ratio(a) < ratio(b); });
    std::map<std::string, double>& v = runs[runs.size() / 2];
    const double mb = v["written"] / 1048576.0;
    // Frames in the files: ffprobe's count where it ran, else the library's.
    const double frames = v["in_avi"] >= 0 ? v["in_avi"] : v["stored"];
    const double video_hours = frames / kFps / 3600.0;
    printf(
        "%5d %6d %8.0f %8.0f %7.0f %9.0f %8.1f %9.1f %8.0f %8.2f %9.1f %7.2f "
        "%7.0f\n",
        c.cameras, c.kbps, v["sent"], v["sent"] - frames, v["files"],
        frames / v["lib_wall"], mb / v["lib_wall"],
        video_hours > 0 ? v["lib_cpu"] / video_hours : 0, v["peak_kb"] / 1024.0,
        v["shutdown"], v["raw_bytes"] / 1048576.0 / v["raw_wall"],
        v["lib_wall"] / v["raw_wall"], frames / kFps / v["lib_wall"]);
    std::string notes;
    auto note = [&notes](const char* what, double n) {
      if (n != 0)
        notes += " " + std::to_string(static_cast<long long>(n)) + what;
    };
    note(" error events;", v["errors"]);
    note(" flow-control stalls;", v["stalls"]);
    note(" frames refused for low disk space;", v["low_disk"]);
    note(" failed opens;", v["open_failures"]);
    note(" files that do not decode cleanly;", v["decode_errors"]);
    // Whether the times compare work or waiting: a run that keeps as many
    // processors busy as the raw writes do is bound by what it spends per
    // byte, and only less CPU makes it faster.
    if (v["raw_cpu"] > 0 && v["lib_wall"] > 0 && v["raw_wall"] > 0) {
      char cpu[128];
      snprintf(cpu, sizeof cpu,
               " process CPU %.2f x the raw writes' (%.1f and %.1f processors "
               "busy);",
               v["lib_cpu"] / v["raw_cpu"], v["lib_cpu"] / v["lib_wall"],
               v["raw_cpu"] / v["raw_wall"]);
      notes += cpu;
    }
    // Every camera's first file opens before its first frame: a case of
    // many cameras and few frames is held by the opens.
    if (v["open_wall"] > 0 && v["lib_wall"] > 0) {
      char open[96];
      snprintf(open, sizeof open,
               " the first files of all cameras open in %.3f s;",
               v["open_wall"]);
      notes += open;
    }
    if (runs.size() > 1) {
      char spread[96];
      snprintf(spread, sizeof spread, " lib/raw over %zu runs %.2f to %.2f;",
               runs.size(), ratio(runs.front()), ratio(runs.back()));
      notes += spread;
    }
    if (v["in_avi"] < 0)
      notes += " ffprobe missing: frames as the library counted them;";
    if (v["in_avi"] >= 0 && v["stored"] != v["in_avi"]) {
      note(" frames more in FILE_RECORD than in the AVI files;",
           v["stored"] - v["in_avi"]);
    }
    if (!notes.empty()) printf("      note:%s\n", notes.c_str());
    fflush(stdout);
  }
  if (!o.keep) {
    std::error_code ec;
    fs::remove(o.folder, ec);  // only when the cases left it empty
  }
  printf(
      "\nCPU s/h: process CPU seconds (library and feeding threads) per hour "
      "of recorded\n"
      "video; x live: recorded video seconds per wall second, all cameras "
      "together.\n");
  return status;
}
