// The control commands, in process: what each one leaves in the slot's
// writer and in the process-wide recycle manager.
#include "writer_api/control_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "components/recdb/kez_net_db_mgr.h"
#include "testlib/fault_platform.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"
#include "writer_api/kez_local_writer_app.h"

namespace kez {
namespace {

using test::EventRecorder;
using test::FaultPlatform;
using test::TempDir;
using ::testing::ElementsAre;

// The process's library lives in a temporary folder, so that the storage
// configuration file is not written into the build tree; the host
// executable's folder and the lock folder are temporary too.
class CommandEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test. The folder variables are set before ReloadPlatformSettings,
  // and the platform is installed before a test body can reach the application object.
  void SetUp() override {
    temp_ = new TempDir;
    setenv("KEZ_EXE_FOLDER", temp_->path().c_str(), 1);
    setenv("KEZ_LOCK_DIR", temp_->path().c_str(), 1);
    unsetenv("KEZ_DEBUG_OUTPUT");
    ReloadPlatformSettings();
    // Never uninstalled: the application object lives until the process
    // ends and may use the platform in its destruction.
    platform_ = new LibraryPlatform(temp_->Sub("libKezLocalWriter.so"));
    SetPlatform(platform_);
  }

  // The folder goes with the last test; the platform stays for the
  // application object's teardown at exit, which finds every writer
  // already disconnected.
  void TearDown() override {
    delete temp_;
    temp_ = nullptr;
  }

  // Valid only between SetUp and TearDown, since temp_ is null outside them.
  static std::string Folder() { return temp_->path(); }
  static FaultPlatform& Faults() { return *platform_; }

 private:
  // Changes only the reported library path; logging and fault injection stay those of
  // FaultPlatform.
  class LibraryPlatform : public FaultPlatform {
   public:
    explicit LibraryPlatform(std::string library)
        : library_(std::move(library)) {}
    std::string LibraryPath() override { return library_; }

   private:
    std::string library_;
  };
  // Static so that test bodies can reach the folder and the platform through the class, without
  // the environment object that googletest holds.
  static inline TempDir* temp_ = nullptr;
  static inline LibraryPlatform* platform_ = nullptr;
};

// The initialiser registers the environment before main runs the tests. Googletest takes ownership
// of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CommandEnvironment);

// Base of the command tests: it opens slots through the exported functions and inspects the result
// through the application object. Every slot taken with Connect is disconnected when the test
// object is destroyed, even after a failed assertion.
class CommandTest : public ::testing::Test {
 protected:
  ~CommandTest() override {
    for (int slot : slots_) KezWriterDisconnect(slot);
  }

  // Takes the positive return value of KezWriterConnect as the slot number and notes it for the
  // destructor.
  int Connect(int type) {
    int slot = -1;
    const int result =
        KezWriterConnect(0, 0, 0, "host-id", "cam-server", 0, type, &slot);
    EXPECT_GT(result, 0);
    slots_.push_back(result);
    return result;
  }

  CKezLocalWriterApp& app() { return TheApp(); }
  CNVRRecycleMgr& recycle() { return TheApp().recycleManager; }

  // Zeroes the whole block first, so that a field not set here has a known value. The option 5 is
  // what the threshold test reads back and finds in the log.
  static RecycleSettings Settings(int32_t enable, float size, int32_t unit,
                                  WriterCallback* callback = nullptr) {
    RecycleSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.enable = enable;
    settings.size = size;
    settings.unit = unit;
    settings.recycleOption = 5;
    settings.callback = callback;
    return settings;
  }

  std::vector<int> slots_;
};

// The size is scaled to megabytes and the fraction dropped: 1.5 GB is 1.5 * 1024 = 1536, 0.001 TB
// is 1048.576 and gives 1048, 2.9 GB is 2969.6 and gives 2969. An unknown unit or a cleared enable
// flag gives 0, a negative size keeps its sign, and a value too large for int32 stops at
// INT32_MAX.
TEST_F(CommandTest, RecycleThresholdInMegabytes) {
  const struct {
    int32_t enable;
    float size;
    int32_t unit;
    int32_t threshold;
  } cases[] = {
      {1, 1.5f, KEZ_UNIT_GIGABYTES, 1536},
      {1, 0.001f, KEZ_UNIT_TERABYTES, 1048},
      {1, 700.9f, KEZ_UNIT_MEGABYTES, 700},
      {1, 2.9f, KEZ_UNIT_GIGABYTES, 2969},
      {1, 5.0f, 7, 0},
      {1, 5.0f, 0, 0},
      {0, 5.0f, KEZ_UNIT_GIGABYTES, 0},
      {1, -1.5f, KEZ_UNIT_GIGABYTES, -1536},
      // Beyond the int32 range, or not a number: no undefined conversion.
      {1, 1e30f, KEZ_UNIT_TERABYTES, INT32_MAX},
      {1, std::numeric_limits<float>::quiet_NaN(), KEZ_UNIT_GIGABYTES, 0},
  };
  EventRecorder events;
  for (const auto& c : cases) {
    RecycleSettings settings = Settings(c.enable, c.size, c.unit, &events);
    // Any slot reaches the recycle manager, even one that was never used.
    EXPECT_EQ(KezWriterReserved(300, KEZ_WRITER_SET_RECYCLEINFO, &settings), 0);
    EXPECT_EQ(recycle().GetThresholdMB(), c.threshold)
        << c.size << " unit " << c.unit;
  }
  // The manager keeps the callback and the option even though the last row, a NaN, left the
  // threshold at 0.
  EXPECT_EQ(recycle().GetCallback(), &events);
  EXPECT_EQ(recycle().GetRecycleOption(), 5);
  EXPECT_TRUE(recycle().IsRunning());
  // The type is the option set by Settings(); the size of 0 matches the rows whose threshold is 0.
  EXPECT_TRUE(CommandEnvironment::Faults().Logged(
      "(KezNetWriter) type = 5, size = 0 \n"));
}

// One command sets two values by different rules. The file manager of the backup writer gets the
// size with its fraction dropped and no unit applied, 2.9 to 2, while the recycle manager gets it
// converted to megabytes, 2969.
TEST_F(CommandTest, RecycleSettingsOnABackupSlotSetItsMinimumFreeSpace) {
  const int slot = Connect(WRITER_TYPE_BACKUP);
  RecycleSettings settings = Settings(1, 2.9f, KEZ_UNIT_GIGABYTES);
  KezWriterReserved(slot, KEZ_WRITER_SET_RECYCLEINFO, &settings);
  EXPECT_EQ(app().BackupWriter(slot)->FileManager().GetMinFreeMB(), 2);
  EXPECT_EQ(recycle().GetThresholdMB(), 2969);
}

// The same block goes to a backup and a recording slot; the second must ignore it and keep its
// zero quota.
TEST_F(CommandTest, QuotaReachesOnlyABackupWriter) {
  const int backup = Connect(WRITER_TYPE_BACKUP);
  const int recording = Connect(WRITER_TYPE_RECORDING_SERVER);
  QuotaInfo quota;
  std::memset(&quota, 0, sizeof quota);
  quota.value0 = 11;
  quota.value1 = 22;
  KezWriterReserved(backup, KEZ_WRITER_SET_QUOTAINFO, &quota);
  KezWriterReserved(recording, KEZ_WRITER_SET_QUOTAINFO, &quota);
  // EXPECT_EQ takes its arguments by reference; the unary plus hands it a copy of the value
  // instead of the struct's field.
  EXPECT_EQ(+app().BackupWriter(backup)->FileManager().GetQuotaInfo().value1,
            22);
  EXPECT_EQ(
      +app().RecordingWriter(recording)->FileManager().GetQuotaInfo().value1,
      0);
}

TEST_F(CommandTest, KeepDaysReachTheRecycleManagerFromAnySlot) {
  KDInfo record;
  std::memset(&record, 0, sizeof record);
  std::strcpy(record.czGUID, "ab-c_d");
  record.dwDays = 7;
  record.bEnable = 1;
  // The days sent are 7, 7, 8 and 7, as slot & 3 is 0, 0, 1 and 0. A single entry must remain,
  // because each record replaces the former one of the same GUID, and the last call decides its
  // value.
  for (int slot : {-4, 0, 17, 600}) {
    record.dwDays = static_cast<uint32_t>(7 + (slot & 3));
    EXPECT_EQ(KezWriterReserved(slot, KEZ_WRITER_SET_KEEPDAYS, &record), 0);
  }
  const auto list = recycle().GetKeepDaysList();
  ASSERT_EQ(list.size(), 1u);
  // The dash and the underscore of "ab-c_d" are dropped when the GUID is stored.
  EXPECT_STREQ(list[0].czGUID, "abcd");
  EXPECT_EQ(+list[0].dwDays, 7u);  // 600 & 3 == 0
  EXPECT_TRUE(CommandEnvironment::Faults().Logged(
      "(KezLocalWriter) KEZ_WRITER_SET_KEEPDAYS : size of KDInfo = 177 , value "
      "= 7, "
      "bEnable = 1   \n"));
  EXPECT_TRUE(CommandEnvironment::Faults().Logged(
      "(KezLocalWriter) KEZ_WRITER_SET_KEEPDAYS : size of KDInfo = 177 , value "
      "= 7  out \n"));
  // An all-zero record has no GUID and a cleared enable flag. It empties the list although it does
  // not name the stored entry.
  std::memset(&record, 0, sizeof record);
  KezWriterReserved(1, KEZ_WRITER_SET_KEEPDAYS, &record);
  EXPECT_TRUE(recycle().GetKeepDaysList().empty());
}

TEST_F(CommandTest, LoginBlockGoesToTheRecordingServerWriter) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  WriterLoginInfo login;
  // Two fill patterns tell the parts apart: 0x77 marks the login block, which must be taken over,
  // and 0x11 the rest, which must not replace what the connect stored.
  std::memset(&login, 0x11, sizeof login);
  std::memset(login.loginBlock, 0x77, sizeof login.loginBlock);
  KezWriterReserved(slot, KEZ_WRITER_SEND_LOGIN_INFO, &login);
  const WriterLoginInfo& kept = app().RecordingWriter(slot)->GetLoginInfo();
  EXPECT_EQ(kept.loginBlock[0], 0x77);
  // Checking the far index as well shows that the copy does not stop early in the block.
  EXPECT_EQ(kept.loginBlock[599], 0x77);
  // The first two blocks stay those of the connect.
  EXPECT_STREQ(reinterpret_cast<const char*>(kept.hostRecord), "RecordingSvr");
  EXPECT_TRUE(CommandEnvironment::Faults().Logged(
      "(KezLocalWriter) KEZ_WRITER_SEND_LOGIN_INFO \n"));
}

TEST_F(CommandTest, StoragePathsReachTheWriterAndItsFileManager) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  StoragePathRecord records[2];
  std::memset(records, 0, sizeof records);
  // As text this is D:\Rec followed by two backslashes. Together with the second path, which has
  // none, it covers both ways a host may end a folder.
  std::strcpy(records[0].path, "D:\\Rec\\\\");
  std::strcpy(records[1].path, "E:\\Rec");
  StoragePathList list{2, records};
  KezWriterReserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &list);
  CKezAviWriter* writer = app().RecordingWriter(slot);
  // The writer and its file manager hold each folder with exactly one trailing backslash: the
  // surplus one is dropped from the first path and a missing one is added to the second.
  EXPECT_THAT(writer->GetStoragePaths(), ElementsAre("D:\\Rec\\", "E:\\Rec\\"));
  EXPECT_THAT(writer->FileManager().GetStorageFolders(),
              ElementsAre("D:\\Rec\\", "E:\\Rec\\"));
  EXPECT_TRUE(CommandEnvironment::Faults().Logged(
      "(KezLocalWriter) KEZ_WRITER_SET_STORAGE_PATH : path = E:\\Rec \n"));
  // The recycle groups follow the last list.
  const auto groups = recycle().GetGroups();
  ASSERT_FALSE(groups.empty());
  // The groups keep a different form of the same paths: lower case, with the trailing backslashes
  // as the host sent them.
  EXPECT_THAT(groups.back().paths, ElementsAre("d:\\rec\\\\", "e:\\rec"));

  // An empty list empties the writer's list, not the file manager's.
  StoragePathList empty{0, nullptr};
  KezWriterReserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &empty);
  EXPECT_TRUE(writer->GetStoragePaths().empty());
  EXPECT_EQ(writer->FileManager().GetStorageFolders().size(), 2u);
}

// A channel-list object as a host supplies it.
class HostChannels : public KezChannelList {
 public:
  // With fail set, the object still reports its full size but Serialize refuses, so a caller has
  // to check the result and not only the size.
  explicit HostChannels(std::vector<int32_t> channels, bool fail = false)
      : channels_(std::move(channels)), fail_(fail) {}
  // Must agree with what Serialize writes: 4 bytes for the leading 6699, 4 for the count and 32
  // for the label make 40, and each channel adds 8. One channel therefore takes 48 bytes.
  int KEZ_STDCALL GetSerializedSize() override {
    return static_cast<int>(40 + 8 * channels_.size());
  }
  int KEZ_STDCALL Serialize(void* buffer, int size) override {
    if (fail_) return 0;
    std::vector<uint8_t> bytes;
    // Appends the value as four bytes, lowest first, independent of the machine's byte order: 2
    // becomes 02 00 00 00.
    auto put = [&](int32_t v) {
      for (int i = 0; i < 4; ++i)
        bytes.push_back(
            static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    };
    put(6699);
    put(static_cast<int32_t>(channels_.size()));
    for (int32_t c : channels_) {
      put(6699);
      put(c);
    }
    // The 32 label bytes follow the channels. The host information test finds this 'L' again in
    // the loaded list.
    bytes.resize(bytes.size() + 32, 'L');
    // A buffer that is too small is left untouched and reported as 0, the same result as a
    // refusal.
    if (static_cast<int>(bytes.size()) > size) return 0;
    std::memcpy(buffer, bytes.data(), bytes.size());
    return 1;
  }

 private:
  std::vector<int32_t> channels_;
  bool fail_;
};

// Builds the block for KEZ_WRITER_SEND_HOSTINFO. It stores only a pointer to the channel object,
// which must outlive every use of the block. The name is cut to leave the zeroed last byte as its
// terminator.
_NVR_HOST_INFO HostInfo(const char* name, uint8_t neverRecycle,
                        KezChannelList* channels, int32_t keepValue = 0) {
  _NVR_HOST_INFO info;
  std::memset(&info, 0, sizeof info);
  info.hostType = 1;
  std::strncpy(info.hostName, name, sizeof info.hostName - 1);
  info.neverRecycle = neverRecycle;
  info.keepValue = keepValue;
  info.channelListFlag = channels != nullptr ? KEZ_CHANNEL_LIST_VALID : 0;
  info.channelList = channels;
  return info;
}

TEST_F(CommandTest, HostInformationFeedsTheNeverRecycleList) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  HostChannels two({2});
  // Drops calls recorded so far, so that the count of one below belongs to this command alone.
  ClearRecordedDbCalls();
  _NVR_HOST_INFO info = HostInfo("NEVERHOST", KEZ_NEVER_RECYCLE, &two);
  // The entry carries the host's type and keep value (which the list file
  // does not keep).
  const NeverRecycleEntry entry = NeverRecycleEntryOf(info);
  // HostInfo left the keep value at 0, which the entry turns into 1300; a value that is set, such
  // as the 42 in the next test, is kept.
  EXPECT_EQ(entry.keepValue, 1300);
  EXPECT_EQ(entry.hostType, 1);
  KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  // Reading the list back from the file checks what was stored there, not just what the manager
  // holds in memory.
  recycle().LoadNeverRecycleList();
  auto list = recycle().GetNeverRecycleList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "NEVERHOST");
  EXPECT_EQ(list[0].channels.indexes, std::vector<int32_t>{2});
  EXPECT_EQ(list[0].channels.label[0], 'L');
  // Channel indexes start at 0 and the camera folders at 1, so index 2 covers cam03.
  EXPECT_TRUE(recycle().IsNeverRecycled("D:\\rec\\NEVERHOST\\0\\cam03"));
  // The writer kept its copy and registered the host.
  EXPECT_STREQ(app().RecordingWriter(slot)->GetHostInfo().serverName,
               "RecordingSvr");
  const auto calls = RecordedDbCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, RecordedDbCall::kAddHostInfo);
  EXPECT_EQ(calls[0].drive, 'c');

  // Any other mark removes the entry: its record stays, marked removed.
  info.neverRecycle = 0;
  KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  // Checked before the reload: the removal has to take effect in memory at once, not only in the
  // file.
  EXPECT_FALSE(recycle().IsNeverRecycled("D:\\rec\\NEVERHOST\\0\\cam03"));
  recycle().LoadNeverRecycleList();
  EXPECT_TRUE(recycle().GetNeverRecycleList().empty());
  struct stat st;
  ASSERT_EQ(stat((CommandEnvironment::Folder() + "/neverRCY.dat").c_str(), &st),
            0);
  // The file still has the length of its record although the list loaded from it is empty.
  EXPECT_EQ(st.st_size, 88);
}

// Three ways to end up without channels: the object refuses to serialise, the flag is not the
// valid mark, or the mark is set but the pointer is null. In each case the host must still get its
// entry, with an empty channel list.
TEST_F(CommandTest, ChannelListObjectsThatFailLeaveNoChannels) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  HostChannels failing({4}, /*fail=*/true);
  const struct {
    const char* name;
    KezChannelList* channels;
    uint8_t flag;
  } cases[] = {{"FAILING", &failing, KEZ_CHANNEL_LIST_VALID},
               {"NOFLAG", &failing, 1},
               {"NULLOBJECT", nullptr, KEZ_CHANNEL_LIST_VALID}};
  for (const auto& c : cases) {
    _NVR_HOST_INFO info = HostInfo(c.name, KEZ_NEVER_RECYCLE, c.channels, 42);
    // Overrides the flag that HostInfo derived from the pointer, which could not produce the
    // second and third combination.
    info.channelListFlag = c.flag;
    const NeverRecycleEntry entry = NeverRecycleEntryOf(info);
    EXPECT_TRUE(entry.channels.indexes.empty()) << c.name;
    EXPECT_EQ(entry.keepValue, 42) << c.name;
    KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  }
  recycle().LoadNeverRecycleList();
  const auto list = recycle().GetNeverRecycleList();
  // All three hosts reached the file; a failing channel list does not suppress the entry.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& entry : list) {
    EXPECT_TRUE(entry.channels.indexes.empty()) << entry.name;
  }
}

TEST_F(CommandTest, HostNameWithoutTerminatorStaysInItsField) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  HostChannels one({1});
  _NVR_HOST_INFO info = HostInfo("", KEZ_NEVER_RECYCLE, &one);
  // Fills the field to its last byte, so only its size can end the name. Reading on to a zero byte
  // would take in the neighbouring field.
  std::memset(info.hostName, 'h', sizeof info.hostName);
  info.neverRecycle = KEZ_NEVER_RECYCLE;  // the byte right after the field
  // The entry in memory has the full field; the cut to 32 bytes shows only after the list went
  // through the file.
  EXPECT_EQ(NeverRecycleEntryOf(info).name,
            std::string(sizeof info.hostName, 'h'));
  KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  // The list file keeps 32 bytes of the name.
  recycle().LoadNeverRecycleList();
  const auto list = recycle().GetNeverRecycleList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, std::string(32, 'h'));
  // And the full name finds that record again.
  info.neverRecycle = 0;
  // The entry is removed by the uncut name, so the comparison with the record has to allow for the
  // 32 bytes kept there.
  KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  recycle().LoadNeverRecycleList();
  EXPECT_TRUE(recycle().GetNeverRecycleList().empty());
}

// Unlike recycle settings and keep-days, which work from any slot, host information needs a
// connected writer. An unused slot, a negative one and a very large one must each leave both the
// never-recycle list and the recorded database calls empty.
TEST_F(CommandTest, HostInformationForAFreeSlotChangesNothing) {
  HostChannels two({2});
  _NVR_HOST_INFO info = HostInfo("FREESLOT", KEZ_NEVER_RECYCLE, &two);
  ClearRecordedDbCalls();
  KezWriterReserved(200, KEZ_WRITER_SEND_HOSTINFO, &info);
  KezWriterReserved(-1, KEZ_WRITER_SEND_HOSTINFO, &info);
  KezWriterReserved(5000, KEZ_WRITER_SEND_HOSTINFO, &info);
  recycle().LoadNeverRecycleList();
  EXPECT_TRUE(recycle().GetNeverRecycleList().empty());
  EXPECT_TRUE(RecordedDbCalls().empty());
}

TEST_F(CommandTest, UnknownCommandsAndNullDataDoNothing) {
  const int slot = Connect(WRITER_TYPE_RECORDING_SERVER);
  // The threshold belongs to the process-wide manager, so the test compares with the value it
  // finds instead of assuming 0.
  const int32_t before = recycle().GetThresholdMB();
  // These numbers lie on both sides of the range 0 to 5 used below. The data is a valid settings
  // block, so a command wrongly taken for the recycle one would set the threshold to 1 and show in
  // the last check.
  for (int command : {-1, 6, 7, 100, INT32_MIN}) {
    RecycleSettings settings = Settings(1, 1.0f, KEZ_UNIT_MEGABYTES);
    EXPECT_EQ(KezWriterReserved(slot, command, &settings), 0);
  }
  // Null data must be turned away before a command reads through the pointer, on a connected slot
  // where the writer commands would otherwise go ahead.
  for (int command = 0; command <= 5; ++command) {
    EXPECT_EQ(KezWriterReserved(slot, command, nullptr), 0);
  }
  EXPECT_EQ(recycle().GetThresholdMB(), before);
}

}  // namespace
}  // namespace kez
