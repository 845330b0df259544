// The backup writer: its host record and folders from the connect, the host
// information copy and database registration, login, storage paths and
// disconnect, on a writer of its own; then through the exports of the core,
// what a host sees of a backup slot: folders chosen by free space, streams
// kept apart by id, the stream-opened values and the per-chunk events.
#include "writers/backup_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "components/recdb/kez_net_db_mgr.h"
#include "testlib/core_exports_environment.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"
#include "writer_api/kez_local_writer_app.h"

namespace kez {
namespace {

using test::CoreExportsEnvironment;
using test::EventRecorder;
using test::ReadWholeFile;
using test::WriteWholeFile;
using ::testing::ElementsAre;

constexpr uint64_t kMB = 1048576;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    CoreExportsEnvironment::Add("a;c;d");

std::string TextOf(const uint8_t* bytes, size_t size) {
  const char* text = reinterpret_cast<const char*>(bytes);
  return std::string(text, strnlen(text, size));
}

std::string FirstText(const HostRecordBlock& record) {
  return TextOf(record.data(), 32);
}

_NVR_HOST_INFO HostInfo(const char* hostName, const char* serverName,
                        uint16_t channelCount, uint8_t hostType = 1) {
  _NVR_HOST_INFO info;
  std::memset(&info, 0x5A, sizeof info);
  info.hostType = hostType;
  std::memset(info.hostName, 0, sizeof info.hostName);
  std::strcpy(info.hostName, hostName);
  std::memset(info.serverName, 0, sizeof info.serverName);
  std::strcpy(info.serverName, serverName);
  info.channelCount = channelCount;
  for (auto& channel : info.channels) channel.index = -7;
  info.channelList = nullptr;
  return info;
}

std::vector<RecordedDbCall> CallsOf(RecordedDbCall::Kind kind) {
  std::vector<RecordedDbCall> calls;
  for (const RecordedDbCall& call : RecordedDbCalls()) {
    if (call.kind == kind) calls.push_back(call);
  }
  return calls;
}

// ---------------------------------------------------------------------------
// The writer itself.

class BackupWriterTest : public ::testing::Test {
 protected:
  BackupWriterTest() { ClearRecordedDbCalls(); }
  ~BackupWriterTest() override { writer_.Disconnect(); }

  CKezBackupWriter writer_;
};

TEST_F(BackupWriterTest, ConnectBuildsHostRecordAndFolders) {
  const struct {
    const char* hostId;
    const char* folderName;
    uint32_t driveMask;
    const char* hostText;
    std::vector<std::string> folders;
    const char* folderStored;
  } cases[] = {
      {"srv-01", "cam-server-2", 0, "srv-01", {}, "camserver2"},
      {"", "---", 0, "_noid_", {}, ""},
      {"srv-01",
       "cam-server",
       5,
       "_noid_",
       {"A:\\bksvr\\", "C:\\bksvr\\"},
       "camserver"},
      // Bits above z are not drives.
      {"", "x", 0xFC000000u | (1u << 25), "_noid_", {"Z:\\bksvr\\"}, "x"},
  };
  for (const auto& c : cases) {
    CKezBackupWriter writer;
    writer.Connect(c.hostId, c.folderName, c.driveMask);
    EXPECT_EQ(FirstText(writer.GetHostRecord()), c.hostText) << c.driveMask;
    EXPECT_EQ(writer.GetHostFolderName(), c.folderStored);
    EXPECT_EQ(writer.GetStoragePaths(), c.folders);
    EXPECT_EQ(writer.FileManager().GetStorageFolders(), c.folders);
    const HostEntry& entry = writer.FileManager().Host(writer.GetHostIndex());
    EXPECT_EQ(entry.inUse.load(), 1);
    EXPECT_EQ(FirstText(entry.hostRecord), c.hostText);
    EXPECT_EQ(entry.hostName, c.folderStored);
    EXPECT_EQ(writer.FileManager().GetMode(), 0);
    EXPECT_TRUE(writer.FileManager().HasWorker());
    // With drives selected the identifier goes into the detail block.
    const HostDetailBlock detail = writer.GetHostDetail();
    EXPECT_EQ(TextOf(detail.data() + 2428, 220),
              c.driveMask != 0 ? c.hostId : "");
    writer.Disconnect();
  }
}

TEST_F(BackupWriterTest, HostIdentifierLongerThanItsFieldIsCut) {
  const std::string longId(400, 'h');
  writer_.Connect(longId, "f", 0);
  EXPECT_EQ(FirstText(writer_.GetHostRecord()), std::string(31, 'h'));
  // The second text of the host record is untouched.
  EXPECT_EQ(writer_.GetHostRecord()[32], 0);

  CKezBackupWriter drives;
  drives.Connect(longId, "f", 1);
  const HostDetailBlock detail = drives.GetHostDetail();
  EXPECT_EQ(TextOf(detail.data() + 2428, 220), std::string(219, 'h'));
  EXPECT_EQ(detail.back(), 0);
  drives.Disconnect();
}

TEST_F(BackupWriterTest, HostInfoCopy) {
  const struct {
    const char* loginHost;  // first text of the host record, "" for none
    const char* serverName;
    const char* stored;
  } cases[] = {
      {"srv", "", "srv"},
      {"", "", "_noid_"},
      {"srv", "nvr-7", "nvr-7"},
  };
  for (const auto& c : cases) {
    CKezBackupWriter writer;
    writer.Connect(c.loginHost, "cam-srv", 0);
    writer.SetHostInfo(HostInfo("ABCDEFGHIJ", c.serverName, 3));
    const _NVR_HOST_INFO copy = writer.GetHostInfo();
    EXPECT_STREQ(copy.serverName, c.stored) << c.loginHost;
    // The folder name, without dashes and terminator, over the host name.
    EXPECT_STREQ(copy.hostName, "camsrvGHIJ");
    EXPECT_EQ(copy.reserved789[0], 0x5A);
    writer.Disconnect();
  }
}

TEST_F(BackupWriterTest, HostFolderNameNeverFillsTheWholeHostName) {
  writer_.Connect("", std::string(60, 'n'), 0);
  writer_.SetHostInfo(HostInfo("x", "s", 0));
  const _NVR_HOST_INFO copy = writer_.GetHostInfo();
  EXPECT_EQ(std::string(copy.hostName, 34), std::string(34, 'n'));
  EXPECT_EQ(copy.hostName[34], 0);
  EXPECT_EQ(copy.neverRecycle, 0x5A);
}

TEST_F(BackupWriterTest, RegistersTheHostOncePerFolder) {
  writer_.Connect("id", "cam", 0);
  for (const char* path : {"D:\\backup\\", "e:\\bk\\\\\\", "F:\\x"}) {
    writer_.AddStoragePath(path);
  }
  ClearRecordedDbCalls();
  writer_.SetHostInfo(HostInfo("h", "srv", 20, 6));

  const auto setPath = CallsOf(RecordedDbCall::kSetPath);
  ASSERT_EQ(setPath.size(), 1u);
  EXPECT_THAT(setPath[0].paths,
              ElementsAre("D:\\backup\\", "e:\\bk\\", "F:\\x\\"));
  const auto hosts = CallsOf(RecordedDbCall::kAddHostInfo);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].drive, 'D');
  EXPECT_EQ(hosts[1].drive, 'e');
  EXPECT_EQ(hosts[2].drive, 'F');
  // At most 16 channel records are numbered, however many the host claims.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(+hosts[0].host.channels[i].index, i);
  EXPECT_EQ(writer_.FileManager().GetHostTypeFolder(), "VS_BKUP");

  // Only the records the host counts are numbered.
  ClearRecordedDbCalls();
  writer_.SetHostInfo(HostInfo("h", "srv", 2, 6));
  const auto again = CallsOf(RecordedDbCall::kAddHostInfo);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(+again[0].host.channels[1].index, 1);
  EXPECT_EQ(+again[0].host.channels[2].index, -7);
}

TEST_F(BackupWriterTest, WithoutFoldersNothingIsRegistered) {
  writer_.Connect("id", "cam", 0);
  writer_.SetHostInfo(HostInfo("h", "srv", 1));
  EXPECT_TRUE(RecordedDbCalls().empty());
  // The host type still reaches the file manager.
  EXPECT_EQ(writer_.FileManager().GetHostTypeFolder(), "VIDEOSERVER");
}

TEST_F(BackupWriterTest, StoragePaths) {
  writer_.Connect("id", "cam", 0);
  writer_.AddStoragePath("D:\\rec\\\\\\");
  writer_.AddStoragePath("E:\\rec");
  // Empty, or only backslashes: would make the file system's root a folder.
  writer_.AddStoragePath("");
  writer_.AddStoragePath("\\\\");
  EXPECT_THAT(writer_.GetStoragePaths(), ElementsAre("D:\\rec\\", "E:\\rec\\"));
  EXPECT_THAT(writer_.FileManager().GetStorageFolders(),
              ElementsAre("D:\\rec\\", "E:\\rec\\"));
  // Clearing leaves the file manager's folders until the next change.
  writer_.ClearStoragePaths();
  EXPECT_TRUE(writer_.GetStoragePaths().empty());
  EXPECT_EQ(writer_.FileManager().GetStorageFolders().size(), 2u);
  writer_.AddStoragePath("F:\\x");
  EXPECT_THAT(writer_.FileManager().GetStorageFolders(),
              ElementsAre("F:\\x\\"));
}

TEST_F(BackupWriterTest, LoginKeepsTheHostTextWhenTheNewOneIsEmpty) {
  writer_.Connect("srv-9", "cam", 0);
  HostRecordBlock record;
  record.fill(0x33);
  record[0] = 0;
  HostDetailBlock detail;
  detail.fill(0x44);
  writer_.SetLogin(record, detail);
  EXPECT_EQ(FirstText(writer_.GetHostRecord()), "srv-9");
  EXPECT_EQ(writer_.GetHostRecord()[40], 0x33);
  EXPECT_EQ(writer_.GetHostDetail()[100], 0x44);

  std::strcpy(reinterpret_cast<char*>(record.data()), "other");
  writer_.SetLogin(record, detail);
  EXPECT_EQ(FirstText(writer_.GetHostRecord()), "other");
  // The file manager's host entry keeps what the connect registered.
  EXPECT_EQ(FirstText(writer_.FileManager().Host(0).hostRecord), "srv-9");
}

TEST_F(BackupWriterTest, MinimumFreeSpaceTakesTheSizeWithoutItsUnit) {
  writer_.Connect("id", "cam", 0);
  const struct {
    float size;
    int32_t unit;
    int32_t enable;
    int32_t megabytes;
  } cases[] = {{500, KEZ_UNIT_GIGABYTES, 1, 500},
               {2.9f, KEZ_UNIT_TERABYTES, 1, 2},
               {77, 9, 0, 77}};
  for (const auto& c : cases) {
    RecycleSettings settings{};
    settings.enable = c.enable;
    settings.size = c.size;
    settings.unit = c.unit;
    writer_.SetMinFreeSpace(settings);
    EXPECT_EQ(writer_.FileManager().GetMinFreeMB(), c.megabytes) << c.size;
  }
}

TEST_F(BackupWriterTest, NegativeSlotOrStreamIsNotPassedOn) {
  writer_.Connect("id", "cam", 5);
  StreamDescriptor descriptor{};
  FrameHeader header{};
  EXPECT_EQ(writer_.Open(-1, descriptor), 0);
  EXPECT_EQ(writer_.FileManager().GetCallbackContext(), 0);
  EXPECT_EQ(writer_.Send(-1, 0, header, nullptr), 0);
  EXPECT_EQ(writer_.Send(3, -1, header, nullptr), 0);
  EXPECT_EQ(writer_.Close(3, -2), 0);
}

}  // namespace
}  // namespace kez
