// The application object's exit processing, and the module's unload in a
// program linked with the core: what the exports and callbacks do once it
// has begun, and that it waits for a call another thread is inside.  The
// unload cannot be undone, so each unload runs in a helper process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/writer_event.h"
#include "testlib/core_exports_environment.h"
#include "testsupport/event_recorder.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"
#include "writer_api/kez_local_writer_app.h"
#include "writer_api/module_lifetime.h"

namespace kez {
namespace {

using test::CoreExportsEnvironment;
using test::EventRecorder;

constexpr uint64_t kMB = 1048576;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    CoreExportsEnvironment::Add("d");

TEST(AppExitTest, ExitInstanceDestroysEveryWriterAndClosesItsFiles) {
  CoreExportsEnvironment::Platform().SetFreeSpace('d', 5000 * kMB);
  EventRecorder events;
  StreamOpenResult opened{};
  std::string want;
  {
    CKezLocalWriterApp app;
    EXPECT_EQ(app.InitInstance(), 1);
    app.recordingWriters[3] = std::make_unique<CKezAviWriter>();
    app.recordingWriters[3]->Connect("cam");
    app.inUse[3] = 1;
    app.slotType[3] = WRITER_TYPE_RECORDING_SERVER;
    app.backupWriters[200] = std::make_unique<CKezBackupWriter>();
    CKezBackupWriter& backup = *app.backupWriters[200];
    backup.Connect("", "bk", 1u << 3);  // D:\bksvr\ only
    backup.RegisterCallback(&events);
    app.inUse[200] = 1;
    app.slotType[200] = WRITER_TYPE_BACKUP;

    // A stream left open with frames that only a final flush writes.
    StreamDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    std::strcpy(descriptor.fileName, "event20230529140509003.avi");
    descriptor.openResult = &opened;
    const int stream = backup.Open(200, descriptor);
    ASSERT_GE(stream, 0);
    for (int i = 0; i < 8; ++i) {
      const std::string chunk(50 + i, static_cast<char>('k' + i));
      FrameHeader header;
      std::memset(&header, 0, sizeof header);
      header.kind = KEZ_FRAME_VIDEO;
      header.appendFlag = 1;
      header.length = static_cast<uint32_t>(chunk.size());
      backup.Send(200, stream, header, chunk.data());
      want += chunk;
    }

    EXPECT_EQ(app.ExitInstance(), 0);
    for (int slot = 0; slot < CKezLocalWriterApp::kTableSize; ++slot) {
      ASSERT_EQ(app.inUse[slot], 0) << slot;
      ASSERT_EQ(app.slotType[slot], 0) << slot;
      ASSERT_EQ(app.recordingWriters[slot], nullptr) << slot;
      ASSERT_EQ(app.backupWriters[slot], nullptr) << slot;
    }
  }
  EXPECT_EQ(test::ReadWholeFile(GetPlatform()->MapPath(opened.path)), want);
  // The writers were destroyed, not disconnected: no stop is reported.
  EXPECT_EQ(events.Count(WRITER_EVENT_STOPPED), 0);
  CoreExportsEnvironment::Platform().ClearFreeSpace('d');
}

// ---------------------------------------------------------------------------
// Helpers: args[0] is a folder for the settings the module reads.

void UseFolder(const std::string& folder) {
  setenv("KEZ_EXE_FOLDER", folder.c_str(), 1);
  setenv("KEZ_LOCK_DIR", folder.c_str(), 1);
  setenv("KEZ_DRIVES", ("d=" + folder).c_str(), 1);
  unsetenv("KEZ_DEBUG_OUTPUT");
  ReloadPlatformSettings();
}

int Connect(int type) {
  int slot = -1;
  return KezWriterConnect(0, 0, 0, "id", "cam", 0, type, &slot);
}

KEZ_TEST_HELPER(refused_after_unload) {
  UseFolder(args.at(0));
  EventRecorder events;
  const int slot = Connect(WRITER_TYPE_BACKUP);
  if (slot != 1) return 10;
  KezWriterRegCallback(slot, &events);
  if (!ModuleServing()) return 11;
  if (!UnloadModule()) return 12;
  if (ModuleServing() || UnloadModule()) return 13;
  // Exports do nothing and give their "nothing done" results.
  if (Connect(WRITER_TYPE_RECORDING_SERVER) != -1) return 14;
  if (KezWriterDisconnect(slot) != 1) return 15;
  if (KezWriterReserved(slot, KEZ_WRITER_SET_QUOTAINFO, nullptr) != 0) {
    return 16;
  }
  const int before = events.Total();
  if (KezWriterRegCallback(slot, &events) != 1) return 17;
  // No callback reaches the host any more.
  OnEvent(&events, 1, WRITER_EVENT_STOPPED, 2);
  if (events.Total() != before) return 18;
  try {
    TheApp();
    return 19;
  } catch (const std::runtime_error&) {
  }
  return 0;
}

KEZ_TEST_HELPER(unload_waits_for_a_call) {
  UseFolder(args.at(0));
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  if (slot != 1) return 10;
  // A host thread inside KezWriterRegCallback, held in its callback.
  EventRecorder blocker;
  std::atomic<bool> inside{false}, release{false};
  blocker.SetHook([&](const test::RecordedEvent&) {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::atomic<int> result{-1};
  std::thread host([&] { result = KezWriterRegCallback(slot, &blocker); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> unloaded{false};
  std::thread unload([&] { unloaded = UnloadModule(); });
  // Once the unload has begun (on a busy machine that can take a while)
  // and for as long as the callback holds it.
  test::WaitForCondition([] { return !ModuleServing(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool waited = !unloaded;
  // New calls are refused meanwhile.
  const bool refused = Connect(WRITER_TYPE_BACKUP) == -1;
  release = true;
  host.join();
  unload.join();
  if (!waited) return 11;
  if (!refused) return 12;
  if (result != 1) return 13;
  if (!unloaded) return 14;
  return 0;
}

// Set in a forked child, whose memory the leak checker (in sanitizer builds)
// would find unreachable from the threads it lacks.
bool leakCheckOff = false;

}  // namespace
}  // namespace kez

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return kez::leakCheckOff ? 1 : 0;
}

namespace kez {
namespace {

// A forked child that calls exit() has the writers' tables but not their
// workers, and shares their files.
KEZ_TEST_HELPER(fork_and_exit) {
  UseFolder(args.at(0));
  int slot = -1;
  KezWriterConnect(0, 1u << 3, 0, "", "cam", 0, WRITER_TYPE_BACKUP, &slot);
  StreamOpenResult opened{};
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.fileName, "event20230529140509003.avi");
  descriptor.openResult = &opened;
  int stream = -1;
  if (KezWriterOpenDataStream(slot, &descriptor, &stream) < 0) return 10;
  const auto send = [&](char fill) {
    const std::string chunk(64, fill);
    FrameHeader header;
    std::memset(&header, 0, sizeof header);
    header.kind = KEZ_FRAME_VIDEO;
    header.appendFlag = 1;
    header.length = static_cast<uint32_t>(chunk.size());
    KezWriterSendData(slot, stream, &header, chunk.data());
    return chunk;
  };
  std::string want = send('a');
  const pid_t child = fork();
  if (child == 0) {
    leakCheckOff = true;
    std::exit(0);
  }
  if (child < 0) return 11;
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 12;  // the child waited for workers it does not have
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 13;
  want += send('b');
  KezWriterDisconnect(slot);
  const std::string path = GetPlatform()->MapPath(opened.path);
  return test::ReadWholeFile(path) == want ? 0 : 14;
}

TEST(ModuleUnloadTest, ExitInAForkedChildLeavesTheParentsWritersAlone) {
  test::TempDir folder;
  EXPECT_EQ(test::RunHelper("fork_and_exit", {folder.path()}), 0);
}

TEST(ModuleUnloadTest, ExportsAndCallbacksAfterTheUnloadDoNothing) {
  test::TempDir folder;
  EXPECT_EQ(test::RunHelper("refused_after_unload", {folder.path()}), 0);
}

TEST(ModuleUnloadTest, UnloadWaitsForACallAnotherThreadIsInside) {
  test::TempDir folder;
  EXPECT_EQ(test::RunHelper("unload_waits_for_a_call", {folder.path()}), 0);
}

}  // namespace
}  // namespace kez
