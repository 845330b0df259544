// Opening a stream in recording-server mode: the tree, the journal, the
// container with its one retry, slot reuse, the refusals and their events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filemgr/mutex_lock.h"
#include "filemgr/recording/recording_fixture.h"
#include "filemgr/recording_format.h"
#include "platform/time_util.h"
#include "support/ini_file.h"

namespace kez::test {
namespace {

// The upper-case prefix also checks case folding: tests that open this name expect the lower-case
// form back in kPath and in the descriptor.
constexpr char kName[] = "EVENT20230529140509003.avi";
// This is the path as the library reports it. The folders on disk keep mixed case (RecordingSvr,
// VIDEOSERVER, Events), so this text can't be passed to stat on a case-sensitive file system.
constexpr char kPath[] =
    "d:\\rec\\recordingsvr\\videoserver\\cam-server\\events\\cam03\\20230529\\"
    "event20230529140509003.avi";

// A missing path gives false just as a plain file does, so the refusal tests can use it to show
// that no folder was created.
bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class StreamOpenTest : public RecordingTest {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(StreamOpenTest, BuildsTheTreeAndJournalsTheFile) {
  ASSERT_EQ(Open(kName), 0);
  EXPECT_TRUE(IsFolder(drives_.folder('d') +
                       "/rec/RecordingSvr/VIDEOSERVER/cam-server/Events/cam03/"
                       "20230529"));
  StreamState* stream = StreamAt(0);
  EXPECT_STREQ(stream->currentPath, kPath);
  EXPECT_STREQ(stream->descriptor.fileName, "event20230529140509003.avi");
  EXPECT_EQ(stream->descriptor.channel, 3);  // from the name, not the 7 given
  EXPECT_FALSE(IsUnset(mgr_->Host(0).lastOpenTime));
  EXPECT_EQ(stream->accepting.load(), 1);

  IniFile journal(JournalPath());
  EXPECT_STREQ(journal.GetString("camera3", "file0_Path", ""), kPath);
  EXPECT_EQ(journal.GetInt("camera3", "file0_width", -1), 640);
  EXPECT_EQ(journal.GetInt("camera3", "file0_height", -1), 480);
  EXPECT_EQ(journal.GetInt("camera3", "file0_codec", -1), 0x34363248);
  EXPECT_EQ(journal.GetInt("camera3", "file0_open_status", -1), 1);

  Close(0);
  // The registration is polled for because it need not have arrived when Close returns.
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  Disconnect();
  IniFile closed(JournalPath());
  EXPECT_EQ(closed.GetInt("camera3", "file0_open_status", -1), 0);
  EXPECT_STREQ(closed.GetString("camera3", "file0_Path", ""), kPath);
  // Completing the file unsets the open time. The time-out test below relies on this to tell an
  // unfinished file from a finished one.
  EXPECT_TRUE(IsUnset(mgr_->Host(0).lastOpenTime));
}

// Writers that open and close their files at the same moment share the
// journal: every one's entry is there, opened and then closed.
TEST_F(StreamOpenTest, WritersOpeningAtOnceAllJournalTheirFiles) {
  constexpr int kWriters = 12;
  std::vector<std::unique_ptr<CKezFileMgr>> managers;
  // Sized once, before any descriptor takes the address of an element; growing the vector later
  // could move the records and leave those pointers dangling.
  std::vector<VideoFormatInfo> formats(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    auto mgr = std::make_unique<CKezFileMgr>();
    mgr->SetMode(1);
    mgr->SetRecordingDatabase(&database_);
    mgr->SetStoragePaths({"D:\\rec\\"});
    mgr->SetHostType(1);
    HostRecordBlock record{};
    std::memcpy(record.data(), "RecordingSvr", 12);
    ASSERT_EQ(mgr->AddHost(record, HostDetailBlock{}, "cam-server"), 0);
    formats[i] = format_;
    // The journal section follows this number and not the digits in the file name: writer 0 uses a
    // name ending in 200 but is looked up under camera20.
    formats[i].camera = 20 + i;
    managers.push_back(std::move(mgr));
  }
  auto name = [](int i) {
    return "event20230529140509" + std::to_string(20 + i) + "0.avi";
  };
  std::vector<std::thread> threads;
  // -2 is neither a stream id nor the -1 of a failed open, so an element that no thread wrote
  // stands out. Each thread writes only its own element, and they are read after the joins.
  std::vector<int> streams(kWriters, -2);
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] {
      StreamDescriptor descriptor;
      // Besides clearing the other fields, this supplies the terminator of fileName, since the
      // memcpy below copies only the characters.
      std::memset(&descriptor, 0, sizeof descriptor);
      const std::string file = name(i);
      std::memcpy(descriptor.fileName, file.data(), file.size());
      descriptor.eventTime.seconds = 1685361909;
      descriptor.videoFormat = &formats[i];
      streams[i] = managers[i]->AddHeader(0, descriptor);
      // A frame, so that the stop has a file to close.
      VideoFrameInfo info = {};
      info.keyFlag = 1;
      info.sequence = 1;
      info.time = CameraTime(14, 5, 9);
      FrameHeader header;
      std::memset(&header, 0, sizeof header);
      header.kind = KEZ_FRAME_VIDEO;
      header.length = 100;
      header.frameInfo.pointer = &info;
      const std::string data(100, 'f');
      managers[i]->AddFrame(0, streams[i], header, data.data());
    });
  }
  for (auto& t : threads) t.join();
  // At this point all opens have returned and no manager has been stopped, so each entry must read
  // 1. An entry overwritten by another writer would give the default -1.
  IniFile journal(JournalPath());
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(streams[i], 0) << i;
    const std::string section = "camera" + std::to_string(20 + i);
    EXPECT_EQ(journal.GetInt(section.c_str(), "file0_open_status", -1), 1);
    EXPECT_EQ(journal.GetInt(section.c_str(), "file0_width", -1), 640);
    const std::string path =
        journal.GetString(section.c_str(), "file0_Path", "");
    EXPECT_NE(path.find(name(i)), std::string::npos) << path;
  }
  threads.clear();
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] { managers[i]->Stop(); });
  }
  for (auto& t : threads) t.join();
  IniFile closed(JournalPath());
  for (int i = 0; i < kWriters; ++i) {
    const std::string section = "camera" + std::to_string(20 + i);
    EXPECT_EQ(closed.GetInt(section.c_str(), "file0_open_status", -1), 0) << i;
  }
}

TEST_F(StreamOpenTest, NullVideoFormatJournalsCameraZero) {
  // videoFormat stays null after the memset. The name still ends in 003, yet the entry goes to
  // camera0 with width 0, so the journal takes both from the format record.
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.fileName, kName);
  ASSERT_EQ(mgr_->AddHeader(0, descriptor), 0);
  IniFile journal(JournalPath());
  EXPECT_EQ(journal.GetInt("camera0", "file0_width", -1), 0);
  EXPECT_EQ(journal.GetInt("camera0", "file0_open_status", -1), 1);
}

TEST_F(StreamOpenTest, NamesThatLeaveTheirFolderAreRefusedWithBadPath) {
  // The last name never climbs upward and is refused all the same: a file name may not contain a
  // folder part at all.
  const char* names[] = {
      "..\\..\\..\\evil.avi", "x/../../evil.avi", "c:evil.avi", "..", ". .",
      "sub\\event.avi"};
  for (const char* name : names) {
    events_.Clear();
    EXPECT_EQ(Open(name), -1) << name;
    ASSERT_EQ(events_.CountError(WRITER_ERR_BAD_PATH), 1) << name;
    EXPECT_TRUE(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].hadText);
  }
  // Not even the storage folder exists after six attempts, so the name is checked before any part
  // of the tree is made.
  EXPECT_FALSE(IsFolder(drives_.folder('d') + "/rec"));
  EXPECT_EQ(mgr_->Host(0).StreamCount(), 0);
}

TEST_F(StreamOpenTest, HostFolderNameThatLeavesItsFolderIsRefused) {
  mgr_->RemoveHost(0);
  // The new host gets entry 0 again, which is the one Open uses.
  ASSERT_EQ(mgr_->AddHost(HostRecordBlock{}, HostDetailBlock{}, "..\\.."), 0);
  EXPECT_EQ(Open(kName), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_BAD_PATH), 1);
  EXPECT_FALSE(IsFolder(drives_.folder('d') + "/rec"));
}

TEST_F(StreamOpenTest, ContainerThatFailsOnceOpensOnTheRetry) {
  int failures = 1;
  fault_.SetOpenHook([&](const std::string& path) {
    // The counter drops only for container paths, because && stops at the first false. The first
    // .avi open sees 1 > 0 and fails; the retry sees 0 > 0 and goes through.
    return path.find(".avi") != std::string::npos && failures-- > 0;
  });
  ASSERT_EQ(Open(kName), 0);
  EXPECT_EQ(events_.Count(WRITER_EVENT_ERROR), 0);
  EXPECT_FALSE(IsUnset(mgr_->Host(0).lastOpenTime));
  // An open rescued by the retry does not count as a failure of the folder.
  EXPECT_EQ(mgr_->GetFolderFailure(0), 0);
}

// A process killed just after the container was created must leave it
// listed as open, so the entry has to be there before the file is.
TEST_F(StreamOpenTest, ContainerIsJournalledBeforeItIsCreated) {
  bool created = false;
  bool listed = false;
  fault_.SetOpenHook([&](const std::string& path) {
    // Only the first container open is examined, and the hook returns false throughout, so it
    // observes the open without disturbing it.
    if (path.find(".avi") == std::string::npos || created) return false;
    created = true;
    IniFile journal(JournalPath());
    listed =
        std::string(journal.GetString("camera3", "file0_Path", "")) == kPath &&
        journal.GetInt("camera3", "file0_open_status", -1) == 1;
    return false;
  });
  ASSERT_EQ(Open(kName), 0);
  // Checked apart from listed to tell the causes apart: if both are false, no container open was
  // seen; if only listed is false, the entry came too late.
  EXPECT_TRUE(created);
  EXPECT_TRUE(listed);
}

TEST_F(StreamOpenTest, ContainerThatFailsTwiceReportsInvalidFile) {
  fault_.SetOpenHook([](const std::string& path) {
    return path.find(".avi") != std::string::npos;
  });
  EXPECT_EQ(Open(kName), -1);
  // Two failed attempts produce one event, and the slot is given back, as the stream count below
  // shows.
  ASSERT_EQ(events_.CountError(WRITER_ERR_INVALID_FILE), 1);
  EXPECT_EQ(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].text, kPath);
  EXPECT_EQ(mgr_->GetFolderFailure(0), 1);
  EXPECT_EQ(mgr_->Host(0).StreamCount(), 0);
  EXPECT_TRUE(IsUnset(mgr_->Host(0).lastOpenTime));
  // The journal entry was written before the retry and stays open.
  IniFile journal(JournalPath());
  EXPECT_EQ(journal.GetInt("camera3", "file0_open_status", -1), 1);
}

TEST_F(StreamOpenTest, StreamKindWithoutEditorCannotOpen) {
  EXPECT_EQ(Open("event20230529140509003.wav", 1), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_INVALID_FILE), 1);
}

TEST_F(StreamOpenTest, OpenWithoutWorkerOrHostFails) {
  // Host entry 1 is free: not ready.
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.fileName, kName);
  EXPECT_EQ(mgr_->AddHeader(1, descriptor), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_NOT_READY), 1);
  EXPECT_FALSE(events_.EventsWithCode(WRITER_EVENT_ERROR)[0].hadText);
  // A refusal for a host that is not ready still counts against folder 0.
  EXPECT_EQ(mgr_->GetFolderFailure(0), 1);
  EXPECT_EQ(mgr_->AddHeader(-3, descriptor), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_NOT_READY), 2);

  mgr_->Stop();
  // Clearing after Stop discards the two errors above and whatever Stop itself reported, so the
  // total below covers the refused open alone.
  events_.Clear();
  EXPECT_EQ(Open(kName), -1);
  EXPECT_EQ(events_.Total(), 0);
}

TEST_F(StreamOpenTest, OpenFailingElevenMinutesAfterAnUnfinishedFileTimesOut) {
  // Switched on before the first open, so that its time and the later ones come from the same
  // clock.
  fault_.UseVirtualClock();
  ASSERT_EQ(Open(kName), 0);
  fault_.SetFreeSpace('d', 0);

  fault_.AdvanceMs(10 * 60 * 1000);
  EXPECT_EQ(Open("event20230529141509003.avi"), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 0);

  // Now 12 minutes after the first open. The failed attempt at 10 minutes did not restart the
  // count, or only 2 minutes would have passed here.
  fault_.AdvanceMs(2 * 60 * 1000);
  EXPECT_EQ(Open("event20230529141709003.avi"), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 1);
  // Each failed open reports the folder twice: below 2048 MB, and none left.
  EXPECT_EQ(events_.CountError(WRITER_ERR_DISK_FULL), 4);

  // Once that file is complete a failure is only a failure.
  Close(0);
  ASSERT_TRUE(WaitUntil([&] { return database_.Files().size() == 1; }));
  EXPECT_EQ(Open("event20230529142009003.avi"), -1);
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 1);
}

// The open's bound on waiting for a flush cycle is real time.  With a
// platform clock that runs ahead of the wall clock (as a soak's does), a
// cycle of an ordinary 100 ms outlasted the timed wait of five virtual
// seconds, and the open failed with a time-out.
TEST_F(StreamOpenTest, OpenWaitsForACycleInRealTimeWhateverThePlatformClock) {
  fault_.UseVirtualClock();
  std::promise<void> holding;
  std::thread cycle([&] {
    MutexLock flush(mgr_->FlushLockForTesting());
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // Ensures the other thread already holds the flush lock. Without this the open could take the
  // lock first and never have to wait.
  holding.get_future().wait();
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_EQ(Open(kName), 0);
  cycle.join();
  EXPECT_EQ(events_.CountError(WRITER_ERR_TIMEOUT), 0);
}

TEST_F(StreamOpenTest, FourthStreamOfAHostIsRefused) {
  // Backup streams keep their slot while their file is open.
  mgr_.reset();
  Start(/*mode=*/0);
  for (int i = 0; i < 3; ++i) {
    // Stream ids are the slot numbers, handed out from 0 as long as no earlier stream is closed.
    EXPECT_EQ(Open("event2023052914050900" + std::to_string(i) + ".avi"), i);
  }
  EXPECT_EQ(Open("event20230529140509009.avi"), -1);
  EXPECT_EQ(mgr_->GetFolderFailure(0), 1);
  EXPECT_EQ(mgr_->Host(0).StreamCount(), 3);
}

}  // namespace
}  // namespace kez::test
