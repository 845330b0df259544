// What the recycle worker costs while there is nothing to recycle: CPU time
// per cycle (keep-days cycles excluded) with a number of storage groups
// whose disks all have room.  The worker runs on a virtual clock, so its
// 10-second pauses take no time; the figure is the work of one cycle (the
// keep-days decision, the recycle mutex, the free-space queries, the log
// lines).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "recycle/nvr_recycle_mgr.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void BM_IdleCycle(benchmark::State& state) {
  const int groupCount = static_cast<int>(state.range(0));
  test::TempDir temp;
  test::ScopedDrives drives(temp.path(), "d;e;f;g");
  mkdir(temp.Sub("exe").c_str(), 0777);
  mkdir(temp.Sub("locks").c_str(), 0777);
  test::ScopedSetting exe("KEZ_EXE_FOLDER", temp.Sub("exe"));
  test::ScopedSetting locks("KEZ_LOCK_DIR", temp.Sub("locks"));
  test::FaultPlatform fault;
  fault.ForwardDebugOutput(false);
  fault.SetRealWaitSliceMs(0);
  test::ScopedPlatform use(&fault);
  fault.UseVirtualClock();
  for (char letter : {'d', 'e', 'f', 'g'})
    fault.SetFreeSpace(letter, 500ull << 30, 1000ull << 30);

  CNVRRecycleMgr mgr;
  const char* letters = "defg";
  for (int g = 0; g < groupCount; ++g) {
    // Distinct drive masks: one or two drives per group.
    std::string a = std::string(1, letters[g % 4]) + ":\\rec" + std::to_string(g);
    if (g < 4) {
      mgr.AddStorageGroup({a});
    } else {
      std::string b =
          std::string(1, letters[(g + 1) % 4]) + ":\\rec" + std::to_string(g);
      mgr.AddStorageGroup({a, b});
    }
  }
  mgr.StartRecycle();
  auto waitCycles = [&](uint64_t target) {
    while (mgr.CompletedCycles() < target)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  waitCycles(3);  // past the keep-days cycles
  for (auto _ : state) {
    fault.ClearDebugLines();
    const uint64_t before = mgr.CompletedCycles();
    const double cpu = ProcessCpuSeconds();
    waitCycles(before + 20);
    const uint64_t cycles = mgr.CompletedCycles() - before;
    state.SetIterationTime((ProcessCpuSeconds() - cpu) / cycles);
  }
  mgr.StopRecycle();
  state.SetLabel(std::to_string(groupCount) + " groups, CPU per cycle");
}
// Manual time is CPU time, far below the wall time a cycle takes here: fix
// the iterations, or the library would run cycles for minutes.
BENCHMARK(BM_IdleCycle)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kez

BENCHMARK_MAIN();
