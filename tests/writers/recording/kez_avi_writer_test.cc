// The recording-server writer's own work: its host record, the host
// information copy and database registration, storage paths, callback and
// disconnect.
#include "writers/kez_avi_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "filemgr/recording_database.h"
#include "testlib/fault_platform.h"
#include "testsupport/event_recorder.h"

namespace kez {
namespace {

using test::EventRecorder;
using test::FaultPlatform;
using test::ScopedPlatform;
using ::testing::ElementsAre;

// Records what the writer sends to the database.
class FakeDatabase : public RecordingDatabase {
 public:
  // The host is held by value, so a recorded call stays valid after the writer changes its copy.
  // Calls that have no drive store 0.
  struct Call {
    std::string kind;
    std::vector<std::string> paths;
    _NVR_HOST_INFO host;
    char drive = 0;
  };
  // The texts are copied out during the call, so the record does not depend on the list's buffers.
  // A buffer without a terminator gives length 260 and fails the check.
  void SetPath(const KezDbPathList& list) override {
    Call call{"SetPath", {}, {}, 0};
    for (int i = 0; i < list.count; ++i) {
      // Each buffer is NUL-terminated within its 260 bytes.
      call.paths.emplace_back(list.paths[i], strnlen(list.paths[i], 260));
      EXPECT_LT(strnlen(list.paths[i], 260), 260u);
    }
    Add(std::move(call));
  }
  void AddHostInfo(const _NVR_HOST_INFO& host, char drive) override {
    Add(Call{"AddHostInfo", {}, host, drive});
  }
  void AddFile(const _NVR_HOST_INFO& host, const _NVR_EVENT_INFO&) override {
    Add(Call{"AddFile", {}, host, 0});
  }
  // Returns a copy taken under the lock, so a test can go through it while further calls are being
  // added.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void Add(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Member order matters: the platform is in place before the writer is built, and the database is
// destroyed after the writer, whose file manager holds a pointer to it.
class AviWriterTest : public ::testing::Test {
 protected:
  AviWriterTest() : use_(&fault_) {
    // The database is set before the connect, so nothing the writer registers can miss it.
    writer_.FileManager().SetRecordingDatabase(&database_);
    writer_.Connect("cam-server");
  }
  ~AviWriterTest() override { writer_.Disconnect(); }

  // The 0x5A fill marks the fields that the writer should pass through. It also leaves
  // channelCount far above 16, which the numbering has to cope with.
  static _NVR_HOST_INFO HostInfo(const char* serverName, uint8_t hostType = 1) {
    _NVR_HOST_INFO info;
    std::memset(&info, 0x5A, sizeof info);
    info.hostType = hostType;
    std::memset(info.hostName, 0, sizeof info.hostName);
    std::strcpy(info.hostName, "HOSTA");
    std::memset(info.serverName, 0, sizeof info.serverName);
    std::strcpy(info.serverName, serverName);
    // The fill pattern would otherwise be taken for a pointer.
    info.channelList = nullptr;
    return info;
  }

  FaultPlatform fault_;
  ScopedPlatform use_;
  FakeDatabase database_;
  CKezAviWriter writer_;
};

// Mode 1 and callback context 1 set this writer apart from the backup writer, which connects with
// 0 for both. The folder name also keeps its dash here, while the backup writer strips it.
TEST_F(AviWriterTest, ConnectRegistersTheRecordingServerHost) {
  CKezFileMgr& mgr = writer_.FileManager();
  EXPECT_EQ(mgr.GetMode(), 1);
  EXPECT_EQ(mgr.GetCallbackContext(), 1);
  EXPECT_TRUE(mgr.HasWorker());
  EXPECT_EQ(writer_.GetHostIndex(), 0);
  EXPECT_EQ(writer_.GetHostFolderName(), "cam-server");
  EXPECT_EQ(writer_.GetCurrentStream(), 0);
  const HostEntry& entry = mgr.Host(0);
  EXPECT_STREQ(reinterpret_cast<const char*>(entry.hostRecord.data()),
               "RecordingSvr");
  EXPECT_EQ(entry.hostName, "cam-server");
  EXPECT_STREQ(reinterpret_cast<const char*>(writer_.GetLoginInfo().hostRecord),
               "RecordingSvr");
}

// An empty server name is replaced by the host record's text, and a given one is kept. The
// numbering stops after 16 channels whatever the count says.
TEST_F(AviWriterTest, HostInfoCopyAndRegistration) {
  const struct {
    const char* serverName;
    const char* stored;
  } cases[] = {{"", "RecordingSvr"}, {"srv-7", "srv-7"}};
  for (const auto& c : cases) {
    const _NVR_HOST_INFO info = HostInfo(c.serverName);
    writer_.SetHostInfo(info);
    const _NVR_HOST_INFO& copy = writer_.GetHostInfo();
    EXPECT_STREQ(copy.serverName, c.stored);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(+copy.channels[i].index, i);
    // Bytes the writer does not own pass through.
    EXPECT_EQ(copy.reserved789[0], 0x5A);
    EXPECT_EQ(copy.neverRecycle, 0x5A);
  }
  EXPECT_EQ(writer_.FileManager().GetHostTypeFolder(), "VIDEOSERVER");
  EXPECT_TRUE(
      fault_.Logged("(KezLocalWriter) CKezAviWriter : SetHostInfo in \n"));
  EXPECT_TRUE(fault_.Logged("(KezLocalWriter) SetHostInfo out \n"));

  // Before any storage path only the host is registered, with drive 'c'.
  const auto calls = database_.Calls();
  // One registration for each of the two cases in the loop.
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.kind, "AddHostInfo");
    EXPECT_EQ(call.drive, 'c');
  }
  // The database receives the completed copy, not the block with the empty name that was passed
  // in.
  EXPECT_STREQ(calls[0].host.serverName, "RecordingSvr");
}

TEST_F(AviWriterTest, HostInfoWithStoragePathsSetsThemFirst) {
  writer_.AddStoragePath("D:\\rec");
  // The path buffers of the database hold 260 bytes, so 259 characters and a terminator fit; the
  // cut also removes the backslash that was added at the end.
  writer_.AddStoragePath(std::string(300, 'x'));
  writer_.SetHostInfo(HostInfo("srv"));
  const auto calls = database_.Calls();
  // Two folders still give a single host registration, where the backup writer would make one for
  // each folder. The paths have to come first.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "SetPath");
  ASSERT_EQ(calls[0].paths.size(), 2u);
  EXPECT_EQ(calls[0].paths[0], "D:\\rec\\");
  EXPECT_EQ(calls[0].paths[1], std::string(259, 'x'));
  EXPECT_EQ(calls[1].kind, "AddHostInfo");
}

TEST_F(AviWriterTest, StoragePathsEndInOneBackslash) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"D:\\rec\\\\\\", "D:\\rec\\"},
               {"E:\\rec", "E:\\rec\\"},
               {"F:\\", "F:\\"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    writer_.AddStoragePath(c.given);
    expected.push_back(c.stored);
    // Comparing the whole list after each add also shows that the order is kept and earlier
    // entries do not change.
    EXPECT_EQ(writer_.GetStoragePaths(), expected) << c.given;
  }
  EXPECT_EQ(writer_.FileManager().GetStorageFolders(), expected);
}

// Regression: an empty path would have become "\", the root of the file
// system, as a storage folder.
TEST_F(AviWriterTest, EmptyStoragePathIsIgnored) {
  writer_.AddStoragePath("D:\\rec");
  writer_.AddStoragePath("");
  // Two backslashes are stripped to nothing, so this counts as empty too.
  writer_.AddStoragePath("\\\\");
  EXPECT_THAT(writer_.GetStoragePaths(), ElementsAre("D:\\rec\\"));
  EXPECT_THAT(writer_.FileManager().GetStorageFolders(),
              ElementsAre("D:\\rec\\"));
}

TEST_F(AviWriterTest, ClearingTheListLeavesTheFileManagerFolders) {
  writer_.AddStoragePath("D:\\rec");
  writer_.ClearStoragePaths();
  EXPECT_TRUE(writer_.GetStoragePaths().empty());
  EXPECT_THAT(writer_.FileManager().GetStorageFolders(),
              ElementsAre("D:\\rec\\"));
  // The add sends the current list, which now holds E alone, so D disappears from the file manager
  // only at this point.
  writer_.AddStoragePath("E:\\rec");
  EXPECT_THAT(writer_.FileManager().GetStorageFolders(),
              ElementsAre("E:\\rec\\"));
}

TEST_F(AviWriterTest, LoginBlockIsKept) {
  LoginBlock login;
  // Consecutive values would reveal a block that was shifted or copied in part, which a constant
  // fill would hide.
  for (size_t i = 0; i < login.size(); ++i) login[i] = static_cast<uint8_t>(i);
  writer_.SetLogin(login);
  EXPECT_EQ(std::memcmp(writer_.GetLoginInfo().loginBlock, login.data(),
                        login.size()),
            0);
  // The login block is stored beside the host record, so the text set by the connect survives.
  EXPECT_STREQ(reinterpret_cast<const char*>(writer_.GetLoginInfo().hostRecord),
               "RecordingSvr");
}

TEST_F(AviWriterTest, NegativeSlotDoesNothing) {
  StreamDescriptor descriptor{};
  FrameHeader header{};
  EXPECT_EQ(writer_.Open(-1, descriptor), 0);
  EXPECT_EQ(writer_.Send(-1, 0, header, nullptr), 0);
  EXPECT_EQ(writer_.Close(-1, 0), 0);
  // The refused open did not change the current stream either.
  EXPECT_EQ(writer_.GetCurrentStream(), 0);
}

TEST_F(AviWriterTest, DisconnectStopsAndRemovesTheHost) {
  EventRecorder events;
  writer_.RegisterCallback(&events);
  // Registering null does not remove the recorder: the stop event below still reaches it.
  writer_.RegisterCallback(nullptr);
  writer_.Disconnect();
  ASSERT_EQ(events.Total(), 1);
  EXPECT_EQ(events.Events()[0].code, WRITER_EVENT_STOPPED);
  EXPECT_EQ(events.Events()[0].context, 1);
  // The entry is free again and the worker gone, so the fixture's own disconnect finds nothing
  // left to stop.
  EXPECT_EQ(writer_.FileManager().Host(0).inUse.load(), 0);
  EXPECT_FALSE(writer_.FileManager().HasWorker());
}

}  // namespace
}  // namespace kez
