// The first recycle-settings command starts the recycle worker.  On a loaded
// machine the command's thread may lose the processor right after the
// worker is made, and the worker's first cycle then runs before the command
// has gone on.  The platform here plays that machine: starting a thread
// returns only once the manager has finished its first cycle, so the cycle
// can only see what the command stored before it started the worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"
#include "writer_api/control_commands.h"
#include "writer_api/kez_local_writer_app.h"

namespace kez {
namespace {

using test::EventRecorder;
using test::FaultPlatform;
using test::ScopedDrives;
using test::ScopedPlatform;
using test::ScopedSetting;
using test::TempDir;

constexpr uint64_t kMB = 1048576;

// A platform whose StartThread holds its caller until `afterStart` says so.
class PreemptingPlatform : public FaultPlatform {
 public:
  void HoldStarterUntil(std::function<void()> wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    afterStart_ = std::move(wait);
  }

  std::unique_ptr<Thread> StartThread(std::function<void()> body) override {
    std::unique_ptr<Thread> thread =
        FaultPlatform::StartThread(std::move(body));
    std::function<void()> wait;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wait = afterStart_;
    }
    if (thread != nullptr && wait) wait();
    return thread;
  }

 private:
  std::mutex mutex_;
  std::function<void()> afterStart_;
};

class RecycleSettingsStartTest : public ::testing::Test {
 protected:
  RecycleSettingsStartTest()
      : drives_(temp_.path(), "d"),
        exeFolder_("KEZ_EXE_FOLDER", Made(temp_.Sub("exe"))),
        lockDir_("KEZ_LOCK_DIR", Made(temp_.Sub("locks"))),
        use_(&platform_) {
    platform_.ForwardDebugOutput(false);
    // Every pause of the worker lasts until the test ends it.
    platform_.SetRealWaitSliceMs(3600 * 1000);
    platform_.UseVirtualClock();
  }

  static std::string Made(const std::string& folder) {
    mkdir(folder.c_str(), 0777);
    return folder;
  }

  TempDir temp_;
  ScopedDrives drives_;
  ScopedSetting exeFolder_;
  ScopedSetting lockDir_;
  PreemptingPlatform platform_;
  ScopedPlatform use_;
};

TEST_F(RecycleSettingsStartTest, FirstRecycleCycleUsesTheCommandsThreshold) {
  const struct {
    const char* what;
    int32_t enable;
    float size;
    int64_t freeMB;
    const char* line;  // the threshold line of the first cycle
    bool recycled;
  } cases[] = {
      // Only a full disk is recycled: 1 MB free is enough.
      {"enable 0", 0, 5.0f, 1, "Recycle MB = 0, folder mask = 8\n", false},
      // 1100 MB free is below 1.5 GB, not below the 1024 MB before it.
      {"1.5 GB", 1, 1.5f, 1100, "Recycle MB = 1536, folder mask = 8\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform_.ClearDebugLines();
    platform_.SetFreeSpace('d', static_cast<uint64_t>(c.freeMB) * kMB,
                           4096 * kMB);
    EventRecorder events;
    CKezLocalWriterApp app;
    CNVRRecycleMgr& recycle = app.recycleManager;
    recycle.AddStorageGroup({"D:\\Rec"});
    platform_.HoldStarterUntil([&recycle] {
      test::WaitForCondition([&] { return recycle.CompletedCycles() >= 1; });
    });

    RecycleSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.enable = c.enable;
    settings.size = c.size;
    settings.unit = KEZ_UNIT_GIGABYTES;
    settings.callback = &events;
    RunControlCommand(app, 0, KEZ_WRITER_SET_RECYCLEINFO, &settings);
    platform_.HoldStarterUntil(nullptr);

    ASSERT_GE(recycle.CompletedCycles(), 1u);
    const std::vector<std::string> lines = platform_.DebugLines();
    int thresholdLines = 0;
    size_t commandLine = lines.size(), thresholdLine = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("(KezNetWriter) type = 4", 0) == 0) commandLine = i;
      if (lines[i].rfind("Recycle MB = ", 0) == 0) {
        ++thresholdLines;
        thresholdLine = i;
        EXPECT_EQ(lines[i], c.line);
      }
    }
    // The worker waits in its first pause: one cycle, one group.
    EXPECT_EQ(thresholdLines, 1);
    // The command's own line still comes before anything of the worker.
    EXPECT_LT(commandLine, thresholdLine);
    EXPECT_EQ(events.Count(WRITER_EVENT_RECYCLE_BEGIN), c.recycled ? 1 : 0);
    EXPECT_EQ(events.Count(WRITER_EVENT_RECYCLE_END), c.recycled ? 1 : 0);
  }
}

}  // namespace
}  // namespace kez
