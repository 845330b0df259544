// kez_date_list_bench: how long the recycle pass takes to list the date
// folders of a storage group, for a year of recordings of 255 channels
// (255 x 365 = 93 075 date folders, one empty recording in each, so that
// the listing keeps them all).
//
//   kez_date_list_bench [--benchmark_...]   (Google Benchmark options)
//
// The tree is made once in a temporary folder ($TMPDIR or /tmp), mapped as
// drive d, and removed at the end; with KEZ_BENCH_TREE=<folder> it is made
// there when missing and kept, so that later runs skip the making.
//
// The figures are those of a warm page cache: a first, untimed listing
// reads the folders from the disk, the five timed ones from memory.
// per_date_folder is the time of one listing divided by the number of date
// folders it found.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "recycle/nvr_recycle_mgr.h"

namespace {

constexpr int kChannels = 255;
constexpr int kDays = 365;

std::string g_root;  // the temporary folder

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::perror(what.c_str());
    std::exit(1);
  }
}

// d:\rec\RecordingSvr\VIDEOSERVER\host1\Events\camNN\YYYYMMDD\<recording>
void MakeTree(const std::string& drive) {
  const std::string events =
      drive + "/rec/RecordingSvr/VIDEOSERVER/host1/Events";
  std::filesystem::create_directories(events);
  // Day numbers of 2023, as the writers name the date folders.
  std::vector<std::string> days;
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30,
                                   31, 31, 30, 31, 30, 31};
  for (int month = 1; month <= 12; ++month) {
    for (int day = 1; day <= kMonthDays[month - 1]; ++day) {
      char name[32];
      std::snprintf(name, sizeof name, "2023%02d%02d", month, day);
      days.push_back(name);
    }
  }
  for (int channel = 1; channel <= kChannels; ++channel) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "/cam%.2d", channel);
    const std::string channelFolder = events + folder;
    Check(mkdir(channelFolder.c_str(), 0755) == 0, channelFolder);
    for (int d = 0; d < kDays; ++d) {
      const std::string dateFolder = channelFolder + "/" + days[d];
      Check(mkdir(dateFolder.c_str(), 0755) == 0, dateFolder);
      char file[48];
      std::snprintf(file, sizeof file, "/event%s100000%03d.avi",
                    days[d].c_str(), channel);
      const std::string path = dateFolder + file;
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
      Check(fd >= 0, path);
      close(fd);
    }
  }
}

void BM_ListDateInfo(benchmark::State& state) {
  kez::CNVRRecycleMgr mgr;
  // The listing ends early once the manager stops; a running manager
  // without storage groups does nothing else.
  mgr.StartRecycle();
  kez::StorageGroup group;
  group.paths = {"d:\\rec"};
  group.driveMask = kez::StorageGroupBit(group.paths[0]);

  // The first listing brings the tree into the page cache.
  size_t found = mgr.ListDateInfo(group).size();
  for (auto _ : state) {
    std::vector<kez::DateInfo> dates = mgr.ListDateInfo(group);
    found = dates.size();
    benchmark::DoNotOptimize(dates.data());
  }
  mgr.StopRecycle();
  if (found != static_cast<size_t>(kChannels) * kDays) {
    state.SkipWithError("the listing did not find every date folder");
    return;
  }
  state.counters["date_folders"] = static_cast<double>(found);
  state.counters["per_date_folder"] =
      benchmark::Counter(static_cast<double>(found),
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListDateInfo)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* kept = getenv("KEZ_BENCH_TREE");
  const bool keep = kept != nullptr && *kept != '\0';
  if (keep) {
    g_root = kept;
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/kez-date-list-bench-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, pattern);
    g_root = pattern;
  }
  const std::string drive = g_root + "/drive_d";
  const std::string exe = g_root + "/exe";
  const std::string locks = g_root + "/locks";
  const bool made = keep && std::filesystem::exists(drive + "/rec");
  for (const std::string& folder : {drive, exe, locks})
    std::filesystem::create_directories(folder);
  setenv("KEZ_DRIVES", ("d=" + drive).c_str(), 1);
  setenv("KEZ_EXE_FOLDER", exe.c_str(), 1);
  setenv("KEZ_LOCK_DIR", locks.c_str(), 1);
  unsetenv("KEZ_DEBUG_OUTPUT");
  kez::ReloadPlatformSettings();

  if (!made) {
    const auto begin = std::chrono::steady_clock::now();
    MakeTree(drive);
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - begin;
    std::fprintf(stderr, "tree of %d date folders made in %.1f s\n",
                 kChannels * kDays, took.count());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!keep) std::filesystem::remove_all(g_root);
  return 0;
}
