// The support classes and the recording side over the Win32 backend: the
// security descriptor of the machine-wide mutexes as Windows stores it,
// CKezMutex, the never-recycle file under adds of several processes, INI
// files, and the rule that a file a camera is recording cannot be deleted.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/platform.h"
#include "recycle/never_recycle_entry.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"
#include "support/kez_mutex.h"
#include "support/share_restricted_sd.h"
#include "windows/win_test_util.h"

namespace kez {
namespace {

using test::WinTempFolder;

// KEZ_EXE_FOLDER for the scope, in the C library's and the process's
// environment alike.
class ScopedExeFolder {
 public:
  explicit ScopedExeFolder(const std::string& folder) {
    _putenv_s("KEZ_EXE_FOLDER", folder.c_str());
  }
  ~ScopedExeFolder() { _putenv_s("KEZ_EXE_FOLDER", ""); }
};

TEST(Win32SupportTest, MachineWideMutexesGrantEveryoneFullAccessOnly) {
  CShareRestrictedSD descriptor;
  ASSERT_NE(descriptor.GetAttributes(), nullptr);
  const std::string name =
      "Global\\KezTestEveryone" + std::to_string(GetCurrentProcessId());
  std::unique_ptr<Mutex> mutex;
  ASSERT_TRUE(
      Platform::Default()
          ->NewMutex(name.c_str(), false, descriptor.GetAttributes(), &mutex)
          .ok());
  HANDLE opened = OpenMutexA(READ_CONTROL | SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR stored = nullptr;
  ASSERT_EQ(GetSecurityInfo(opened, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &stored),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  // Stored as given or mapped to the mutex's own rights: all of them.
  EXPECT_TRUE(allowed->Mask == GENERIC_ALL ||
              (allowed->Mask & MUTEX_ALL_ACCESS) == MUTEX_ALL_ACCESS)
      << std::hex << allowed->Mask;
  EXPECT_TRUE(IsWellKnownSid(&allowed->SidStart, WinWorldSid));
  LocalFree(stored);
  CloseHandle(opened);
}

TEST(Win32SupportTest, KezMutexLocksWithTimeOutAndTakesAbandonedOnes) {
  CKezMutex mutex;
  std::thread owner([&] { EXPECT_EQ(mutex.Lock(-1), 1); });  // never unlocks
  owner.join();
  int other = -1;
  EXPECT_EQ(mutex.Lock(5000), 1);  // abandoned, now held here
  std::thread([&] { other = mutex.Lock(0); }).join();
  EXPECT_EQ(other, 0);
  EXPECT_NE(mutex.Unlock(), 0);
  std::thread([&] {
    other = mutex.Lock(0);
    mutex.Unlock();
  }).join();
  EXPECT_EQ(other, 1);
}

TEST(Win32SupportTest, IniFileKeepsValuesOverTheBackend) {
  WinTempFolder temp;
  IniFile ini(temp.Sub("RSConfig.ini").c_str());
  EXPECT_EQ(ini.GetInt("storage", "count", 7), 7);
  ASSERT_TRUE(ini.SetInt("storage", "count", 3));
  ASSERT_TRUE(ini.SetString("storage", "path0", "R:\\rec"));
  IniFile again(temp.Sub("rsconfig.INI").c_str());
  EXPECT_EQ(again.GetInt("STORAGE", "COUNT", 0), 3);
  EXPECT_STREQ(again.GetString("storage", "path0", ""), "R:\\rec");
}

constexpr int kEntriesPerProcess = 25;

NeverRecycleEntry Entry(const std::string& name, int channel) {
  NeverRecycleEntry entry;
  entry.name = name;
  entry.channels.indexes = {channel};
  entry.hostType = 1;
  return entry;
}

int AddNeverRecycleEntries(const std::vector<std::string>& args) {
  // args: the host folder, the prefix of the names.
  ScopedExeFolder exe(args[0]);
  CNVRRecycleMgr manager;
  for (int i = 0; i < kEntriesPerProcess; ++i)
    manager.AddNeverRecycle(Entry(args[1] + std::to_string(i), i));
  return 0;
}
KEZ_WIN_HELPER("add-never-recycle", AddNeverRecycleEntries);

// Every add of every process is kept whole: the machine-wide never-recycle
// mutex serialises them across processes.
TEST(Win32SupportTest, NeverRecycleFileStaysLoadableUnderAddsOfTwoProcesses) {
  WinTempFolder host;
  void* first = test::StartHelper("add-never-recycle", {host.path(), "a"});
  void* second = test::StartHelper("add-never-recycle", {host.path(), "b"});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(test::WaitHelper(first), 0);
  EXPECT_EQ(test::WaitHelper(second), 0);

  ScopedExeFolder exe(host.path());
  CNVRRecycleMgr manager;
  manager.LoadNeverRecycleList();
  std::vector<std::string> names;
  for (const auto& entry : manager.GetNeverRecycleList())
    names.push_back(entry.name);
  ASSERT_EQ(names.size(), 2u * kEntriesPerProcess);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < kEntriesPerProcess; ++i) {
      const std::string name = prefix + std::to_string(i);
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
          << name;
    }
  }
}

// A camera's file is open for writing while it records: the deletes of
// recycling and keep-days fail on it with a sharing violation.
TEST(Win32SupportTest, FileACameraIsRecordingCannotBeDeleted) {
  WinTempFolder drive;
  ScopedExeFolder exe(drive.path());
  int slot = -1;
  ASSERT_GT(KezWriterConnect(0, 0, 0, "host-id", "winhost", 0,
                             WRITER_TYPE_RECORDING_SERVER, &slot),
            0);
  _NVR_HOST_INFO info;
  std::memset(&info, 0, sizeof info);
  info.hostType = 1;
  std::snprintf(info.hostName, sizeof info.hostName, "winhost");
  KezWriterReserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
  StoragePathRecord record;
  std::memset(&record, 0, sizeof record);
  std::snprintf(record.path, sizeof record.path, "%s",
                drive.Sub("rec").c_str());
  StoragePathList list = {1, &record};
  KezWriterReserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &list);

  VideoFormatInfo format = {};
  format.camera = 1;
  format.width = 640;
  format.height = 360;
  format.codec = 0x34363248;  // "H264"
  StreamOpenResult openResult = {};
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::snprintf(descriptor.fileName, sizeof descriptor.fileName,
                "EVENT20230529140509001.avi");
  descriptor.eventTime.seconds = 1685369109;
  descriptor.openResult = &openResult;
  descriptor.videoFormat = &format;
  int stream = -1;
  ASSERT_GE(KezWriterOpenDataStream(slot, &descriptor, &stream), 0);

  const std::string avi = drive.Sub(
      "rec\\RecordingSvr\\VIDEOSERVER\\winhost\\Events\\cam01\\20230529\\"
      "event20230529140509001.avi");
  Platform* platform = Platform::Default();
  // Opened by the stream's open or its first frame at the latest.
  const char key[] = "\x00\x00\x00\x01\x65\x88\x84\x00";
  VideoFrameInfo frame = {};
  frame.width = 640;
  frame.height = 360;
  frame.keyFlag = 1;
  frame.time = {2023, 5, 1, 29, 14, 5, 9, 0};
  frame.sequence = 1;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  header.kind = KEZ_FRAME_VIDEO;
  header.length = sizeof key - 1;
  header.frameInfo.pointer = &frame;
  KezWriterSendData(slot, stream, &header, key);
  for (int waited = 0; waited < 20000 && !platform->FileExists(avi);
       waited += 10) {
    Sleep(10);
  }
  ASSERT_TRUE(platform->FileExists(avi));
  Status status = platform->RemoveFile(avi);
  EXPECT_EQ(status.cause(), FileError::kSharingViolation) << status.ToString();
  EXPECT_EQ(WriterErrorFromFileError(status.cause()),
            WRITER_ERR_SHARING_VIOLATION);
  EXPECT_TRUE(platform->FileExists(avi));

  KezWriterDisconnect(slot);  // closes the file
  EXPECT_TRUE(platform->RemoveFile(avi).ok());
}

}  // namespace
}  // namespace kez
