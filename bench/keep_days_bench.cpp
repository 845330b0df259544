// kez_keep_days_bench: a keep-days pass over a year of recordings of 255
// channels (255 x 365 date folders, one recording file in each) below
// D:\Rec\RecordingSvr\VIDEOSERVER, with the core linked in.
//
//   Scan    nothing has expired: the pass lists every channel folder.
//   Daily   the oldest day of every channel has expired (255 folders go), as
//           in the first keep-days cycle of a day.
//   Bulk    keep 30 days of the 365 (85 170 folders go), as after the host
//           lowers its keep-days.
//
// Counters (wall time): seconds per date folder of the tree and per deleted
// date folder.  The 10 ms pause after each deleted file is left out (the
// bench's platform sleeps no time); it adds 10 ms per deleted file to a real
// pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "recycle/nvr_recycle_mgr.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChannels = 255;
constexpr int kDays = 365;
constexpr int kDateFolders = kChannels * kDays;

// Local time pinned to the last day of the tree; no time spent in pauses.
class BenchPlatform : public kez::PlatformWrapper {
 public:
  BenchPlatform() : PlatformWrapper(kez::Platform::Default()) {}
  KezSystemTime LocalTime() override {
    KezSystemTime t = {};
    t.year = 2024;
    t.month = 6;
    t.day = 30;
    t.hour = 10;
    return t;
  }
  void SleepMs(uint32_t) override {}
};

std::string g_base;  // the bench's temporary folder
std::unique_ptr<kez::CNVRRecycleMgr> g_mgr;

std::string ChannelFolder(int channel) {
  char name[32];
  std::snprintf(name, sizeof name, "cam%.2d", channel);
  return g_base + "/drive_d/Rec/RecordingSvr/VIDEOSERVER/host-a/Events/" + name;
}

// YYYYMMDD of the day `age` days before 2024-06-30.
std::string DateName(int age) {
  using namespace std::chrono;
  const year_month_day date{sys_days{2024y / June / 30} - days{age}};
  char name[16];
  std::snprintf(
      name, sizeof name, "%04d%02u%02u", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return name;
}

// The date folders of the ages [from, to) of every channel.
void MakeDays(int from, int to) {
  for (int channel = 0; channel < kChannels; ++channel) {
    const std::string parent = ChannelFolder(channel) + "/";
    for (int age = from; age < to; ++age) {
      const std::string date = DateName(age);
      fs::create_directories(parent + date);
      std::ofstream(parent + date + "/event" + date + "100000" +
                    std::to_string(channel % 1000) + ".avi")
          << "avi";
    }
  }
}

constexpr char kRoot[] = "D:\\Rec\\RecordingSvr\\VIDEOSERVER";

void SetCounters(benchmark::State& state, int deletedPerPass) {
  state.counters["s_per_date_folder"] = benchmark::Counter(
      kDateFolders, benchmark::Counter::kIsIterationInvariantRate |
                        benchmark::Counter::kInvert);
  if (deletedPerPass > 0) {
    state.counters["s_per_deleted_folder"] = benchmark::Counter(
        deletedPerPass, benchmark::Counter::kIsIterationInvariantRate |
                            benchmark::Counter::kInvert);
  }
  state.counters["deleted_folders"] = deletedPerPass;
}

void BM_KeepDaysScan(benchmark::State& state) {
  for (auto _ : state) {
    g_mgr->KeepDaysFolder(kRoot, kDays);
  }
  SetCounters(state, 0);
}
BENCHMARK(BM_KeepDaysScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepDaysDaily(benchmark::State& state) {
  for (auto _ : state) {
    g_mgr->KeepDaysFolder(kRoot, kDays - 2);  // age 364 goes
    state.PauseTiming();
    MakeDays(kDays - 1, kDays);
    state.ResumeTiming();
  }
  SetCounters(state, kChannels);
}
BENCHMARK(BM_KeepDaysDaily)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeepDaysBulk(benchmark::State& state) {
  constexpr int kKeep = 30;
  for (auto _ : state) {
    g_mgr->KeepDaysFolder(kRoot, kKeep);  // ages 31..364 go
    state.PauseTiming();
    MakeDays(kKeep + 1, kDays);
    state.ResumeTiming();
  }
  SetCounters(state, kChannels * (kDays - kKeep - 1));
}
BENCHMARK(BM_KeepDaysBulk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/kez-keep-days-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_base = pattern;
  fs::create_directories(g_base + "/exe");
  fs::create_directories(g_base + "/locks");
  fs::create_directories(g_base + "/drive_d");
  setenv("KEZ_EXE_FOLDER", (g_base + "/exe").c_str(), 1);
  setenv("KEZ_LOCK_DIR", (g_base + "/locks").c_str(), 1);
  setenv("KEZ_DRIVES", ("d=" + g_base + "/drive_d").c_str(), 1);
  kez::ReloadPlatformSettings();
  BenchPlatform platform;
  kez::SetPlatform(&platform);

  MakeDays(0, kDays);
  // The pass ends early when recycling is stopped, so it must run; its
  // worker has no groups and no records and only waits between cycles.
  g_mgr = std::make_unique<kez::CNVRRecycleMgr>();
  g_mgr->StartRecycle();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  g_mgr.reset();
  kez::SetPlatform(nullptr);
  std::error_code ec;
  fs::remove_all(g_base, ec);
  return 0;
}
