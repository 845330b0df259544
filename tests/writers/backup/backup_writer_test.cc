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

// Free space is handed to the platform in bytes, so a test multiplies by this; the file manager's
// minimum is kept in units of this size.
constexpr uint64_t kMB = 1048576;

// The initializer registers the environment before any test runs. Nothing reads the pointer
// itself, hence maybe_unused. The letters match the drives whose free space the tests below set.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    CoreExportsEnvironment::Add("a;c;d");

// Fixed-size text fields may lack a terminator, so strnlen bounds the read at `size`; a completely
// filled field comes back with `size` characters.
std::string TextOf(const uint8_t* bytes, size_t size) {
  const char* text = reinterpret_cast<const char*>(bytes);
  return std::string(text, strnlen(text, size));
}

// The first text of a host record takes 32 bytes, so it holds at most 31 characters and a
// terminator; byte 32 belongs to the next text.
std::string FirstText(const HostRecordBlock& record) {
  return TextOf(record.data(), 32);
}

// Fields not set here keep the fill byte 0x5A, which lets a test see whether the writer passed
// them through or overwrote them. Both names must fit their fields including the terminator,
// because strcpy does not check.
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
  // Numbering writes indexes from 0 upward, so a channel that still reads -7 was not numbered.
  for (auto& channel : info.channels) channel.index = -7;
  info.channelList = nullptr;
  return info;
}

// Returns copies of the matching calls in the order they were recorded. The log is shared by the
// whole process, so a test clears it just before the step it wants to count.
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
  // Calls recorded by earlier tests would otherwise show up in this one, since the log outlives
  // the fixture.
  BackupWriterTest() { ClearRecordedDbCalls(); }
  // This also runs when a test has already disconnected writer_ or never connected it, so
  // Disconnect has to tolerate both.
  ~BackupWriterTest() override { writer_.Disconnect(); }

  CKezBackupWriter writer_;
};

// A zero mask puts the identifier into the host record and leaves the folder list empty. With
// drives selected, the record says _noid_ and the folders follow the bits from a upward: mask 5
// has bits 0 and 2 set, giving A and C; bit 25 gives Z. Dashes are dropped from the folder name,
// so "---" is stored as empty text.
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
    // The host entry lives in the file manager and is found by the index that the connect stored
    // in the writer.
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

// Both destinations cut the text and keep a terminator: 400 characters become 31 in the 32-byte
// record text and 219 in the 220-byte detail field.
TEST_F(BackupWriterTest, HostIdentifierLongerThanItsFieldIsCut) {
  const std::string longId(400, 'h');
  writer_.Connect(longId, "f", 0);
  EXPECT_EQ(FirstText(writer_.GetHostRecord()), std::string(31, 'h'));
  // The second text of the host record is untouched.
  EXPECT_EQ(writer_.GetHostRecord()[32], 0);

  CKezBackupWriter drives;
  // A nonzero mask is what sends the identifier to the detail block instead of the host record.
  drives.Connect(longId, "f", 1);
  const HostDetailBlock detail = drives.GetHostDetail();
  EXPECT_EQ(TextOf(detail.data() + 2428, 220), std::string(219, 'h'));
  EXPECT_EQ(detail.back(), 0);
  drives.Disconnect();
}

// A server name that comes with the host information wins; an empty one is replaced by the first
// text of the host record, which is _noid_ when the connect had no identifier. The "camsrv" of the
// folder name covers six of the ten letters of the host name, so "GHIJ" remains.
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

// Of the 60 characters 34 are copied, and the byte after them stays zero as a terminator.
// neverRecycle still holds the fill byte, so the long name did not run over into it.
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
  // Drops whatever the connect and the added paths recorded, so that the counts below belong to
  // SetHostInfo alone.
  ClearRecordedDbCalls();
  writer_.SetHostInfo(HostInfo("h", "srv", 20, 6));

  const auto setPath = CallsOf(RecordedDbCall::kSetPath);
  // The folders travel together in one path call, while the host is added once for each of the
  // three folders.
  ASSERT_EQ(setPath.size(), 1u);
  EXPECT_THAT(setPath[0].paths,
              ElementsAre("D:\\backup\\", "e:\\bk\\", "F:\\x\\"));
  const auto hosts = CallsOf(RecordedDbCall::kAddHostInfo);
  ASSERT_EQ(hosts.size(), 3u);
  // The drive is the first character of the folder as it was given; its case is kept, so "e:\bk"
  // registers with 'e'.
  EXPECT_EQ(hosts[0].drive, 'D');
  EXPECT_EQ(hosts[1].drive, 'e');
  EXPECT_EQ(hosts[2].drive, 'F');
  // At most 16 channel records are numbered, however many the host claims.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(+hosts[0].host.channels[i].index, i);
  // Host type 6 selects this folder name; type 1, the default of HostInfo, selects VIDEOSERVER.
  EXPECT_EQ(writer_.FileManager().GetHostTypeFolder(), "VS_BKUP");

  // Only the records the host counts are numbered.
  ClearRecordedDbCalls();
  // With a count of 2, channels 0 and 1 are numbered and the third keeps its -7. HostInfo builds a
  // fresh block, so no index is left over from the first call.
  writer_.SetHostInfo(HostInfo("h", "srv", 2, 6));
  const auto again = CallsOf(RecordedDbCall::kAddHostInfo);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(+again[0].host.channels[1].index, 1);
  EXPECT_EQ(+again[0].host.channels[2].index, -7);
}

TEST_F(BackupWriterTest, WithoutFoldersNothingIsRegistered) {
  writer_.Connect("id", "cam", 0);
  // CKezAviWriter differs here: without folders it still adds the host once, with drive 'c'.
  writer_.SetHostInfo(HostInfo("h", "srv", 1));
  EXPECT_TRUE(RecordedDbCalls().empty());
  // The host type still reaches the file manager.
  EXPECT_EQ(writer_.FileManager().GetHostTypeFolder(), "VIDEOSERVER");
}

// A path is stored with exactly one trailing backslash, whether it came with three or with none.
// Each accepted path also hands the writer's current list to the file manager.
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
  // The add passes on the list as it now stands, so F replaces D and E in the file manager instead
  // of joining them.
  writer_.AddStoragePath("F:\\x");
  EXPECT_THAT(writer_.FileManager().GetStorageFolders(),
              ElementsAre("F:\\x\\"));
}

// An empty first text means that the login brings no host name, so the one from the connect stays
// while later bytes, such as byte 40, are taken from the new record. The detail block is replaced
// as well.
TEST_F(BackupWriterTest, LoginKeepsTheHostTextWhenTheNewOneIsEmpty) {
  writer_.Connect("srv-9", "cam", 0);
  HostRecordBlock record;
  record.fill(0x33);
  // A zero first byte makes the text empty, although the bytes behind it are still 0x33.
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

// The size is truncated to a whole number and used as megabytes: 2.9 terabytes becomes 2, not 2
// million. The value is stored even with enable 0, as the 77 shows.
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

// A negative slot or stream is answered with 0, which differs from the -1 of an open that fails
// for lack of space.
TEST_F(BackupWriterTest, NegativeSlotOrStreamIsNotPassedOn) {
  writer_.Connect("id", "cam", 5);
  StreamDescriptor descriptor{};
  FrameHeader header{};
  EXPECT_EQ(writer_.Open(-1, descriptor), 0);
  // An open that goes through stores its slot as the callback context; the 0 shows that this one
  // returned before reaching the file manager.
  EXPECT_EQ(writer_.FileManager().GetCallbackContext(), 0);
  EXPECT_EQ(writer_.Send(-1, 0, header, nullptr), 0);
  // The slot is valid here, so it is the negative stream that ends the call.
  EXPECT_EQ(writer_.Send(3, -1, header, nullptr), 0);
  EXPECT_EQ(writer_.Close(3, -2), 0);
}

// Disconnect does not wait for a writer lock held elsewhere: it logs and returns with the worker
// and the host entry intact. The caller has to disconnect again once the open is over.
TEST_F(BackupWriterTest, DisconnectWhileAnOpenHoldsTheWriterLockOnlyLogs) {
  auto& platform = CoreExportsEnvironment::Platform();
  // 10 MB is far below the 1024 MB minimum that applies until SetMinFreeSpace, so the open finds
  // the disk full.
  platform.SetFreeSpace('d', 10 * kMB);
  writer_.Connect("id", "cam", 0);
  writer_.AddStoragePath("D:\\bk");
  // The open reports the full disk and its callback does not return until
  // released, so the open keeps the writer lock.
  EventRecorder events;
  // Written by the test thread and read by the opener inside the callback, hence atomic.
  std::atomic<bool> release{false};
  events.SetHook([&](const test::RecordedEvent&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  writer_.RegisterCallback(&events);
  // The thread captures the locals by reference, so it must be joined before they go out of scope.
  std::thread opener([&] {
    StreamDescriptor descriptor{};
    std::strcpy(descriptor.fileName, "event20230529140509003.avi");
    EXPECT_EQ(writer_.Open(4, descriptor), -1);
  });
  // A failing ASSERT returns from the test at once. Destroying a joinable std::thread ends the
  // program, and joining without the release would hang in the hook, so the destructor releases
  // first and then joins. Being declared after both, `join` is destroyed before them.
  struct Join {
    std::atomic<bool>& release;
    std::thread& thread;
    ~Join() {
      release = true;
      if (thread.joinable()) thread.join();
    }
  } join{release, opener};
  // Once the error is recorded, the opener is inside the callback and holds the lock;
  // disconnecting earlier could win the race and succeed.
  ASSERT_TRUE(events.WaitForError(WRITER_ERR_DISK_FULL, 1, 10000));
  // Ensures that the line found below was logged by this disconnect.
  platform.ClearDebugLines();
  writer_.Disconnect();
  EXPECT_TRUE(
      platform.Logged("(KezLocalWriter) Disconnect Localwriter lock fail \n"));
  EXPECT_TRUE(writer_.FileManager().HasWorker());
  EXPECT_EQ(writer_.FileManager().Host(0).inUse.load(), 1);

  release = true;
  opener.join();
  platform.ClearFreeSpace('d');
  // With the lock free, the same call now completes: the worker goes, the host entry is released
  // and the stop event arrives. One such event in total means that the refused attempt sent none.
  writer_.Disconnect();
  EXPECT_FALSE(writer_.FileManager().HasWorker());
  EXPECT_EQ(writer_.FileManager().Host(0).inUse.load(), 0);
  EXPECT_EQ(events.Count(WRITER_EVENT_STOPPED), 1);
}

// ---------------------------------------------------------------------------
// A backup slot through the exports of the core.

constexpr char kFileName[] = "event20230529140509003.avi";

// Slots are opened through the exports, while app() gives a look at the writer behind them.
// Connected slots are kept in slots_, so a test that stops early still has them disconnected.
class BackupSlotTest : public ::testing::Test {
 protected:
  BackupSlotTest() {
    // Room on every drive unless a test says otherwise.
    for (char letter : {'a', 'c', 'd'})
      platform().SetFreeSpace(letter, 5000 * kMB);
  }
  // The body runs before the members are destroyed, so events_ is still there to receive what the
  // disconnects report.
  ~BackupSlotTest() override {
    for (int slot : slots_) KezWriterDisconnect(slot);
    for (char letter : {'a', 'c', 'd'}) platform().ClearFreeSpace(letter);
  }

  static test::CoreExportsPlatform& platform() {
    return CoreExportsEnvironment::Platform();
  }

  int Connect(uint32_t driveMask, const char* hostId = "srv-1") {
    int slot = -1;
    const int result = KezWriterConnect(0, driveMask, 0, hostId, "cam-srv", 0,
                                        WRITER_TYPE_BACKUP, &slot);
    EXPECT_GT(result, 0);
    slots_.push_back(result);
    KezWriterRegCallback(result, &events_);
    return result;
  }
  // Taking the slot off the list keeps the destructor from disconnecting it a second time.
  void Disconnect(int slot) {
    KezWriterDisconnect(slot);
    slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  }

  // Opens `name` with `expectedSize`; the stream id, the path and length the
  // open wrote back.
  int Open(int slot, const char* name, uint64_t expectedSize,
           StreamOpenResult* result, uint16_t channel = 3) {
    StreamDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    descriptor.expectedSize = expectedSize;
    descriptor.channel = channel;
    std::strcpy(descriptor.fileName, name);
    // The open writes its path and length through this pointer, into the caller's variable.
    descriptor.openResult = result;
    // A start value that no open returns shows that the stream id is really written; it must equal
    // the return value, also when that is -1.
    int stream = -9;
    const int id = KezWriterOpenDataStream(slot, &descriptor, &stream);
    EXPECT_EQ(id, stream);
    return id;
  }

  static int Send(int slot, int stream, const std::string& bytes,
                  uint8_t appendFlag = 1) {
    FrameHeader header;
    std::memset(&header, 0, sizeof header);
    header.kind = KEZ_FRAME_VIDEO;
    header.appendFlag = appendFlag;
    header.length = static_cast<uint32_t>(bytes.size());
    return KezWriterSendData(slot, stream, &header, bytes.data());
  }

  // The paths reported by the writer use drive letters and backslashes; the platform maps them to
  // the real file, so the test can read it directly.
  static std::string LinuxPath(const char* path) {
    return GetPlatform()->MapPath(path);
  }

  CKezLocalWriterApp& app() { return TheApp(); }

  EventRecorder events_;
  std::vector<int> slots_;
};

// Folders are tried in drive order. With 5000 MB on both drives a is taken; at 100 MB it falls
// below the 1024 MB minimum and c gets the file.
TEST_F(BackupSlotTest, DriveMaskFoldersAreUsedInOrderOfRoom) {
  const int slot = Connect(5);
  EXPECT_THAT(app().BackupWriter(slot)->GetStoragePaths(),
              ElementsAre("A:\\bksvr\\", "C:\\bksvr\\"));
  EXPECT_EQ(FirstText(app().BackupWriter(slot)->GetHostRecord()), "_noid_");

  StreamOpenResult result{};
  ASSERT_GE(Open(slot, kFileName, 0, &result), 0);
  // rfind with position 0 can match only at the start, so this checks a prefix. The path carries
  // _noid_ because a nonzero mask keeps the identifier out of the host record.
  EXPECT_EQ(std::string(result.path).rfind("a:\\bksvr\\_noid_\\", 0), 0u)
      << result.path;

  // Drive a below the minimum free space: the next open lands on c.
  platform().SetFreeSpace('a', 100 * kMB);
  ASSERT_GE(Open(slot, "event20230529150000003.avi", 0, &result), 0);
  EXPECT_EQ(std::string(result.path).rfind("c:\\bksvr\\_noid_\\", 0), 0u)
      << result.path;
  EXPECT_TRUE(test::ReadWholeFile(LinuxPath(result.path)).empty());
}

TEST_F(BackupSlotTest, MinimumFreeSpaceComesFromTheRecycleSettingsSize) {
  platform().SetFreeSpace('a', 400 * kMB);
  platform().SetFreeSpace('c', 600 * kMB);
  const int slot = Connect(5);
  StreamOpenResult result{};
  // 1024 MB until told otherwise: no folder has room.
  EXPECT_EQ(Open(slot, kFileName, 0, &result), -1);
  // One error for each of the two folders that were tried.
  EXPECT_EQ(events_.CountError(WRITER_ERR_DISK_FULL), 2);

  RecycleSettings settings;
  std::memset(&settings, 0, sizeof settings);
  settings.enable = 1;
  // Counted as 500 MB despite the gigabyte unit: a with 400 MB stays too full, c with 600 MB now
  // qualifies.
  settings.size = 500;
  settings.unit = KEZ_UNIT_GIGABYTES;
  KezWriterReserved(slot, KEZ_WRITER_SET_RECYCLEINFO, &settings);
  EXPECT_EQ(app().BackupWriter(slot)->FileManager().GetMinFreeMB(), 500);
  ASSERT_GE(Open(slot, kFileName, 0, &result), 0);
  EXPECT_EQ(std::string(result.path).rfind("c:\\bksvr\\", 0), 0u)
      << result.path;
}

// Chunks of two open streams are sent alternately. Their lengths and letters all differ, so a
// chunk that was lost, swapped or sent to the wrong file would show in the contents or in the
// event lengths.
TEST_F(BackupSlotTest, StreamsKeepTheirOwnFramesAndReportEveryChunk) {
  const int slot = Connect(4);  // C:\bksvr\ only
  StreamOpenResult first{}, second{};
  const int a = Open(slot, kFileName, 0, &first, 1);
  // The name differs from kFileName in its last digit, which is enough for a path of its own.
  const int b = Open(slot, "event20230529140509004.avi", 0, &second, 2);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_NE(a, b);
  EXPECT_NE(std::string(first.path), std::string(second.path));

  std::string wantA, wantB;
  for (int i = 0; i < 6; ++i) {
    const std::string chunkA(100 + i, static_cast<char>('a' + i));
    const std::string chunkB(200 + i, static_cast<char>('A' + i));
    EXPECT_EQ(Send(slot, a, chunkA), 1);
    EXPECT_EQ(Send(slot, b, chunkB), 1);
    wantA += chunkA;
    wantB += chunkB;
  }
  // Six chunks on each of two streams make 12 events; the two with length 0 follow when the files
  // are finished.
  ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_COMPLETED, 12, 10000));
  EXPECT_EQ(KezWriterCloseDataStream(slot, a), 1);
  EXPECT_EQ(KezWriterCloseDataStream(slot, b), 1);
  // The files are read and the events counted only after the disconnect, when both streams are
  // finished. They then hold 615 and 1215 bytes.
  Disconnect(slot);

  EXPECT_EQ(test::ReadWholeFile(LinuxPath(first.path)), wantA);
  EXPECT_EQ(test::ReadWholeFile(LinuxPath(second.path)), wantB);
  std::vector<int> lengthsA, lengthsB;
  for (const auto& event :
       events_.EventsWithCode(WRITER_EVENT_FILE_COMPLETED)) {
    EXPECT_EQ(event.context, slot);
    // The event text is the path that the open returned, which tells the two streams apart.
    if (event.text == first.path)
      lengthsA.push_back(+event.completed.chunkLength);
    if (event.text == second.path)
      lengthsB.push_back(+event.completed.chunkLength);
  }
  // One event per chunk, then one for the finished file (length 0).
  EXPECT_THAT(lengthsA, ElementsAre(100, 101, 102, 103, 104, 105, 0));
  EXPECT_THAT(lengthsB, ElementsAre(200, 201, 202, 203, 204, 205, 0));
}

// With expected size 0 an existing file is kept and reported with event 2 and its length. A
// matching size gives event 0. On a mismatch the event is 1, the reported length 0, and the file
// is resized to one byte less than expected: 1000 bytes grow to 1499 for 1500 and shrink to 699
// for 700. The 10-byte frame then makes 1509 and 709.
TEST_F(BackupSlotTest, StreamOpenedComparesTheFileWithItsExpectedSize) {
  const struct {
    uint64_t expectedSize;
    bool existing;  // a file of 1000 bytes is there before the open
    intptr_t event;
    int32_t lengthReported;
    size_t lengthBeforeFrame;
  } cases[] = {
      {0, false, 0, 0, 0},         {0, true, 2, 1000, 1000},
      {1000, true, 0, 1000, 1000}, {1500, true, 1, 0, 1499},
      {700, true, 1, 0, 699},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedSize);
    // A first open tells where the file lies.
    int slot = Connect(4);
    StreamOpenResult result{};
    ASSERT_GE(Open(slot, kFileName, 0, &result), 0);
    const std::string path = LinuxPath(result.path);
    // Ends the first open before the file is rewritten or removed underneath it.
    Disconnect(slot);
    if (c.existing) {
      WriteWholeFile(path, std::string(1000, 'x'));
    } else {
      // The first open created the file, so it has to go for the case that starts without one.
      std::remove(path.c_str());
    }

    // Leaves the second open as the only source of stream-opened events, so that exactly one is
    // expected.
    events_.Clear();
    slot = Connect(4);
    // Nonzero bytes make sure that a reported length of 0 was written by the open and not left
    // from before.
    std::memset(&result, 0x7F, sizeof result);
    const int stream = Open(slot, kFileName, c.expectedSize, &result);
    ASSERT_GE(stream, 0);
    const auto opened = events_.EventsWithCode(WRITER_EVENT_STREAM_OPENED);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].value, c.event);
    EXPECT_EQ(opened[0].context, slot);
    EXPECT_EQ(+result.length, c.lengthReported);
    EXPECT_EQ(LinuxPath(result.path), path);
    EXPECT_EQ(test::ReadWholeFile(path).size(), c.lengthBeforeFrame);
    // The next frame is appended.
    Send(slot, stream, "0123456789");
    ASSERT_TRUE(events_.WaitForCode(WRITER_EVENT_FILE_COMPLETED, 1, 10000));
    Disconnect(slot);
    const std::string contents = test::ReadWholeFile(path);
    ASSERT_EQ(contents.size(), c.lengthBeforeFrame + 10);
    EXPECT_EQ(contents.substr(c.lengthBeforeFrame), "0123456789");
  }
}

// Connecting leaves the file manager's callback context at 0; the open sets it to the slot, and
// events carry that value from then on.
TEST_F(BackupSlotTest, EventsCarryTheSlotOfTheLatestOpen) {
  const int first = Connect(4);
  const int second = Connect(4, "");
  CKezFileMgr& manager = app().BackupWriter(second)->FileManager();
  EXPECT_EQ(manager.GetCallbackContext(), 0);
  StreamOpenResult result{};
  ASSERT_GE(Open(second, kFileName, 0, &result), 0);
  EXPECT_EQ(manager.GetCallbackContext(), second);
  for (const auto& event : events_.EventsWithCode(WRITER_EVENT_STREAM_OPENED)) {
    EXPECT_EQ(event.context, second);
  }
  EXPECT_NE(first, second);
}

TEST_F(BackupSlotTest, ControlCommandsReachTheBackupWriter) {
  const int slot = Connect(0, "srv-1");
  CKezBackupWriter& writer = *app().BackupWriter(slot);

  // Login: only the host record is read; the detail block becomes zeros.
  WriterLoginInfo login;
  // If the detail block were read from the login, its 0x44 bytes would appear in the writer and
  // fail the zero check below.
  std::memset(&login, 0x44, sizeof login);
  std::memset(login.hostRecord, 0, 32);
  std::strcpy(reinterpret_cast<char*>(login.hostRecord), "login-host");
  EXPECT_EQ(KezWriterReserved(slot, KEZ_WRITER_SEND_LOGIN_INFO, &login), 0);
  EXPECT_EQ(FirstText(writer.GetHostRecord()), "login-host");
  const HostDetailBlock detail = writer.GetHostDetail();
  EXPECT_TRUE(std::all_of(detail.begin(), detail.end(),
                          [](uint8_t b) { return b == 0; }));

  // Storage paths: the list replaces the writer's, and the host is
  // registered once per folder.
  StoragePathRecord records[2];
  std::memset(records, 0, sizeof records);
  std::strcpy(records[0].path, "D:\\backup");
  std::strcpy(records[1].path, "A:\\bk\\\\");
  // The list points at the local records, which stay alive through the call.
  StoragePathList list{2, records};
  // This path must vanish when the command replaces the list.
  writer.AddStoragePath("C:\\old");
  ClearRecordedDbCalls();
  EXPECT_EQ(KezWriterReserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &list), 0);
  EXPECT_THAT(writer.GetStoragePaths(),
              ElementsAre("D:\\backup\\", "A:\\bk\\"));
  const auto hosts = CallsOf(RecordedDbCall::kAddHostInfo);
  // No host information was sent yet, so these two registrations come from the path command
  // itself.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].drive, 'D');
  EXPECT_EQ(hosts[1].drive, 'A');

  // Host information: the copy takes the host record's text as server
  // name; a backup slot leaves the never-recycle list alone.
  const size_t protectedHosts =
      app().recycleManager.GetNeverRecycleList().size();
  // The empty server name lets the text set by the login above take its place.
  _NVR_HOST_INFO info = HostInfo("HOSTB", "", 1);
  info.neverRecycle = KEZ_NEVER_RECYCLE;
  ClearRecordedDbCalls();
  EXPECT_EQ(KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info), 0);
  EXPECT_STREQ(writer.GetHostInfo().serverName, "login-host");
  EXPECT_EQ(CallsOf(RecordedDbCall::kAddHostInfo).size(), 2u);
  EXPECT_EQ(app().recycleManager.GetNeverRecycleList().size(), protectedHosts);
  EXPECT_TRUE(
      platform().Logged("(KezLocalWriter) KEZ_WRITER_SEND_HOSTINFO \n"));
}

// The queries return 1 but leave the output alone, so a caller must initialize its variables; 77
// and -5 are marks that would reveal a write.
TEST_F(BackupSlotTest, StatusQueriesAnswerNothing) {
  const int slot = Connect(4);
  StorageStatus status;
  status.driveCount = 77;
  status.drives = nullptr;
  EXPECT_EQ(KezWriterGetWriterStatus(slot, WRITER_STATUS_STORAGE, &status), 1);
  EXPECT_EQ(+status.driveCount, 77);
  DriveStatus* const drives = status.drives;  // packed field: copy it
  EXPECT_EQ(drives, nullptr);
  for (int code : {WRITER_STATUS_WRITE_RATE, WRITER_STATUS_BYTES_WRITTEN}) {
    int64_t value = -5;
    EXPECT_EQ(KezWriterGetWriterStatus(slot, code, &value), 1);
    EXPECT_EQ(value, -5);
  }
}

}  // namespace
}  // namespace kez
