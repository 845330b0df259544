// The contract of platform/platform.h, run against every backend of this
// build (the default one, and the same seen through a pass-through
// FaultPlatform, which must change nothing while its switches are off).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "platform/time_util.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::FaultPlatform;
using test::ScopedDrives;
using test::ScopedSetting;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

struct Backend {
  const char* name;
  std::function<Platform*()> make;  // owned by the test
};

// Runs each test once per backend. `temp_` is declared first and therefore destroyed last, after
// the settings that point into it have been undone.
class PlatformContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    drives_ = std::make_unique<ScopedDrives>(temp_.path(), "d");
    lockDir_ =
        std::make_unique<ScopedSetting>("KEZ_LOCK_DIR", temp_.Sub("locks"));
    // Made last, so that the drives and the lock folder are already configured when the backend is
    // created.
    platform_ = GetParam().make();
  }
  void TearDown() override {
    // The default platform is shared by the whole process and must survive the test; any other one
    // was created for this test and is deleted here.
    if (platform_ != Platform::Default()) delete platform_;
  }

  // Creates a file with `contents` through the platform.
  void Put(const std::string& path, const std::string& contents) {
    // A failed ASSERT leaves only this helper, so the test goes on and a later check may fail as
    // well.
    std::unique_ptr<File> file;
    ASSERT_TRUE(platform_->NewFile(path, OpenMode::kCreateAlways, &file).ok())
        << path;
    ASSERT_TRUE(file->Write(contents.data(), contents.size()).ok());
    ASSERT_TRUE(file->Close().ok());
  }
  std::string Get(const std::string& path) {
    std::unique_ptr<File> file;
    // Any failure to open gives this marker, not just a missing file.
    if (!platform_->NewFile(path, OpenMode::kRead, &file).ok())
      return "<missing>";
    // A single Read of at most 4096 bytes, enough for the short contents these tests write; the
    // string is then cut to what arrived.
    std::string text(4096, '\0');
    size_t got = 0;
    EXPECT_TRUE(file->Read(text.data(), text.size(), &got).ok());
    text.resize(got);
    return text;
  }
  std::vector<std::string> Names(const std::string& pattern) {
    std::vector<FindData> entries;
    // The status is dropped, so a failed search looks like one without matches. The names keep the
    // order of the search, which callers compare too.
    platform_->FindFiles(pattern, &entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }
  // Gives the real path behind drive d, to prepare or inspect things without the platform. The
  // slash is added here, so `relative` has none.
  std::string D(const std::string& relative) {
    return drives_->folder('d') + "/" + relative;
  }

  TempDir temp_;
  std::unique_ptr<ScopedDrives> drives_;
  std::unique_ptr<ScopedSetting> lockDir_;
  Platform* platform_ = nullptr;
};

// ---- Files

TEST_P(PlatformContract, OpenModesCreateKeepAndTruncate) {
  std::unique_ptr<File> file;
  EXPECT_EQ(platform_->NewFile("D:\\f.bin", OpenMode::kRead, &file).cause(),
            FileError::kFileNotFound);
  EXPECT_EQ(
      platform_->NewFile("D:\\f.bin", OpenMode::kReadWrite, &file).cause(),
      FileError::kFileNotFound);
  // A failed open leaves the pointer null.
  EXPECT_EQ(file, nullptr);

  ASSERT_TRUE(
      platform_->NewFile("D:\\f.bin", OpenMode::kOpenAlways, &file).ok());
  ASSERT_TRUE(file->Write("abcdef", 6).ok());
  // Dropping the object closes the file before it is opened again.
  file.reset();
  ASSERT_TRUE(
      platform_->NewFile("D:\\f.bin", OpenMode::kOpenAlways, &file).ok());
  uint64_t length = 0;
  ASSERT_TRUE(file->GetLength(&length).ok());
  EXPECT_EQ(length, 6u);  // kept
  file.reset();

  ASSERT_TRUE(
      platform_->NewFile("D:\\f.bin", OpenMode::kReadWrite, &file).ok());
  ASSERT_TRUE(file->Write("XY", 2).ok());  // overwrites from the start
  file.reset();
  // Only the first two of the six bytes changed, so kReadWrite neither truncates nor appends.
  EXPECT_EQ(Get("D:\\f.bin"), "XYcdef");

  ASSERT_TRUE(
      platform_->NewFile("D:\\f.bin", OpenMode::kCreateAlways, &file).ok());
  ASSERT_TRUE(file->GetLength(&length).ok());
  EXPECT_EQ(length, 0u);  // truncated
  // The path is reported as the caller gave it, not as the mapped Linux path.
  EXPECT_EQ(file->path(), "D:\\f.bin");
}

TEST_P(PlatformContract, ReadWriteSeekAndLength) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(
      platform_->NewFile("D:\\data", OpenMode::kCreateAlways, &file).ok());
  ASSERT_TRUE(file->Write("0123456789", 10).ok());
  // A value that no seek here produces, so a position left unwritten would show.
  uint64_t position = 99;
  // Four bytes back from the end of ten is position 6, leaving "6789" to read.
  ASSERT_TRUE(file->Seek(-4, Whence::kEnd, &position).ok());
  EXPECT_EQ(position, 6u);
  char buffer[16] = {};
  size_t got = 0;
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(std::string(buffer, got), "6789");
  // Reading at the end succeeds with zero bytes; callers must look at the count, not the status.
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(got, 0u);  // end of file
  ASSERT_TRUE(file->Seek(2, Whence::kBegin).ok());
  ASSERT_TRUE(file->Seek(3, Whence::kCurrent, &position).ok());
  EXPECT_EQ(position, 5u);

  // Cuts the file to below the current position of 5, which must not make the call fail.
  ASSERT_TRUE(file->SetLength(3).ok());
  uint64_t length = 0;
  ASSERT_TRUE(file->GetLength(&length).ok());
  EXPECT_EQ(length, 3u);
  // Past 4 GiB, so that 32-bit builds prove their 64-bit offsets (sparse).
  const uint64_t big = (5ull << 30) + 7;
  // An offset cut to 32 bits would lose 4 GiB and give 1 GiB + 7, so the comparison below would
  // catch it.
  ASSERT_TRUE(file->SetLength(big).ok());
  ASSERT_TRUE(file->GetLength(&length).ok());
  EXPECT_EQ(length, big);
  ASSERT_TRUE(
      file->Seek(static_cast<int64_t>(big) - 1, Whence::kBegin, &position)
          .ok());
  EXPECT_EQ(position, big - 1);
  // Writes the last byte of the file, at an offset that 32 bits cannot hold.
  ASSERT_TRUE(file->Write("z", 1).ok());
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_TRUE(file->Close().ok());  // twice is harmless
}

TEST_P(PlatformContract, ErrorsCarryTheirCause) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(platform_->NewFile("D:\\f", OpenMode::kCreateAlways, &file).ok());
  Status seek = file->Seek(-1, Whence::kBegin);
  EXPECT_EQ(seek.cause(), FileError::kBadSeek);
  // The context names the path as the caller wrote it, so a message built from it makes sense to
  // the user.
  EXPECT_EQ(seek.context(), "D:\\f");
  ASSERT_TRUE(file->Close().ok());
  // The object outlives Close and answers further calls with an error of its own.
  EXPECT_EQ(file->Write("x", 1).cause(), FileError::kInvalidFile);  // closed

  ASSERT_TRUE(platform_->CreateFolder("D:\\folder").ok());
  // Linux lets a folder be opened for reading, so the platform has to refuse this itself.
  EXPECT_EQ(platform_->NewFile("D:\\folder", OpenMode::kRead, &file).cause(),
            FileError::kAccessDenied);
  EXPECT_EQ(
      platform_->NewFile("D:\\folder", OpenMode::kReadWrite, &file).cause(),
      FileError::kAccessDenied);
  // A missing folder on the way is a bad path, a missing file a missing file.
  EXPECT_EQ(
      platform_->NewFile("D:\\no\\such\\f", OpenMode::kCreateAlways, &file)
          .cause(),
      FileError::kBadPath);
  EXPECT_EQ(
      platform_->NewFile("D:\\folder\\nofile", OpenMode::kRead, &file).cause(),
      FileError::kFileNotFound);
  // A file used as a folder.
  EXPECT_EQ(
      platform_->NewFile("D:\\f\\x", OpenMode::kCreateAlways, &file).cause(),
      FileError::kBadPath);
  // No volume.
  EXPECT_EQ(platform_->NewFile("Q:\\x", OpenMode::kCreateAlways, &file).cause(),
            FileError::kBadPath);
}

TEST_P(PlatformContract, WriteToAFullDeviceIsDiskFull) {
  std::unique_ptr<File> full;
  ASSERT_TRUE(
      platform_->NewFile("/dev/full", OpenMode::kReadWrite, &full).ok());
  // On Linux every write to /dev/full fails with ENOSPC. The error must come from Write itself,
  // not be held back until Sync or Close.
  Status status = full->Write("x", 1);
  EXPECT_EQ(status.cause(), FileError::kDiskFull);
  // The status keeps the system's errno beside the translated cause.
  EXPECT_EQ(status.sys_error(), ENOSPC);
  EXPECT_EQ(status.context(), "/dev/full");
}

TEST_P(PlatformContract, OtherKindsOfFileAreNormal) {
  // An ordinary open of a FIFO for reading waits for a writer, so asking for its attributes that
  // way would hang the test.
  ASSERT_EQ(mkfifo(D("fifo").c_str(), 0666), 0);
  FindData info;
  ASSERT_TRUE(platform_->GetFileInfo("D:\\FIFO", &info).ok());
  EXPECT_EQ(info.name, "fifo");
  // kAttrNormal is reported only when nothing else applies: it disappears once the FIFO is
  // read-only, and a FIFO never gets the archive attribute of regular files.
  EXPECT_EQ(info.attributes, kAttrNormal);
  // 0444 leaves no write bit for anybody, which is what counts as read-only.
  ASSERT_EQ(chmod(D("fifo").c_str(), 0444), 0);
  ASSERT_TRUE(platform_->GetFileInfo("D:\\fifo", &info).ok());
  EXPECT_EQ(info.attributes, kAttrReadOnly);
}

TEST_P(PlatformContract, ReadOnlyFilesAreNotWrittenOrRemoved) {
  Put("D:\\ro.txt", "keep");
  ASSERT_TRUE(platform_->SetAttributes("D:\\ro.txt", kAttrReadOnly).ok());
  FindData info;
  ASSERT_TRUE(platform_->GetFileInfo("D:\\ro.txt", &info).ok());
  // Setting read-only alone still reads back with the archive attribute, as that comes with being
  // a regular file. For the same reason kAttrNormal reads back as archive below.
  EXPECT_EQ(info.attributes, kAttrReadOnly | kAttrArchive);

  std::unique_ptr<File> file;
  EXPECT_EQ(
      platform_->NewFile("D:\\ro.txt", OpenMode::kCreateAlways, &file).cause(),
      FileError::kAccessDenied);
  // On Linux the right to unlink depends on the folder, not on the file's own mode, so the refusal
  // has to come from the platform.
  EXPECT_EQ(platform_->RemoveFile("D:\\ro.txt").cause(),
            FileError::kAccessDenied);
  EXPECT_EQ(Get("D:\\ro.txt"), "keep");  // neither truncated nor removed

  ASSERT_TRUE(platform_->SetAttributes("D:\\ro.txt", kAttrNormal).ok());
  ASSERT_TRUE(platform_->GetFileInfo("D:\\ro.txt", &info).ok());
  EXPECT_EQ(info.attributes, kAttrArchive);
  EXPECT_TRUE(platform_->RemoveFile("D:\\ro.txt").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\ro.txt"));
  EXPECT_EQ(platform_->RemoveFile("D:\\ro.txt").cause(),
            FileError::kFileNotFound);
}

TEST_P(PlatformContract, RenameReplacesTheTarget) {
  Put("D:\\a", "new");
  Put("D:\\b", "old");
  ASSERT_TRUE(platform_->RenameFile("D:\\a", "D:\\B").ok());  // B is b
  EXPECT_FALSE(platform_->FileExists("D:\\a"));
  // Had "B" not been matched to the existing "b", both would now exist and the exact name would
  // still read "old".
  EXPECT_EQ(Get("D:\\b"), "new");
  EXPECT_EQ(platform_->RenameFile("D:\\a", "D:\\c").cause(),
            FileError::kFileNotFound);
}

TEST_P(PlatformContract, UpdateFileReadsAndReplaces) {
  int calls = 0;
  ASSERT_TRUE(platform_
                  ->UpdateFile("D:\\cfg.ini",
                               [&](std::string* text) {
                                 ++calls;
                                 // A file that does not exist yet is presented as empty text and
                                 // then created from the result.
                                 EXPECT_EQ(*text, "");
                                 *text = "one";
                                 return true;
                               })
                  .ok());
  ASSERT_TRUE(platform_
                  ->UpdateFile("D:\\CFG.INI",
                               [&](std::string* text) {
                                 ++calls;
                                 EXPECT_EQ(*text, "one");
                                 return false;  // no change
                               })
                  .ok());
  // The callback ran exactly once for each update.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Get("D:\\cfg.ini"), "one");
  EXPECT_THAT(Names("D:\\*"), ElementsAre("cfg.ini"));  // no temporary left

  ASSERT_TRUE(platform_->SetAttributes("D:\\cfg.ini", kAttrReadOnly).ok());
  // The callback asks for a change, yet the read-only attribute wins and the old text stays.
  EXPECT_EQ(platform_
                ->UpdateFile("D:\\cfg.ini",
                             [](std::string* text) {
                               *text = "two";
                               return true;
                             })
                .cause(),
            FileError::kAccessDenied);
  EXPECT_EQ(Get("D:\\cfg.ini"), "one");
  // UpdateFile creates a missing file but not a missing folder.
  EXPECT_EQ(
      platform_
          ->UpdateFile("D:\\missing\\x.ini", [](std::string*) { return true; })
          .cause(),
      FileError::kBadPath);
}

// ---- Folders

TEST_P(PlatformContract, CreateFolderMakesOneLevel) {
  EXPECT_TRUE(platform_->CreateFolder("D:\\rec").ok());
  // An existing folder has no cause of its own, so a caller that only wants the folder to be there
  // must check for it separately.
  EXPECT_EQ(platform_->CreateFolder("D:\\REC").cause(),
            FileError::kAccessDenied);  // exists (any case)
  EXPECT_EQ(platform_->CreateFolder("D:\\x\\y").cause(),
            FileError::kBadPath);  // parent missing
  FindData info;
  ASSERT_TRUE(platform_->GetFileInfo("d:\\Rec", &info).ok());
  // The name comes back as it was created, not as it was asked for.
  EXPECT_EQ(info.name, "rec");
  EXPECT_EQ(info.attributes, kAttrDirectory);
  // Linux commonly gives folders a size of their own; here it is reported as zero.
  EXPECT_EQ(info.size, 0u);
}

TEST_P(PlatformContract, RemoveFolderOnlyWhenEmpty) {
  ASSERT_TRUE(platform_->CreateFolder("D:\\rec").ok());
  Put("D:\\rec\\f", "x");
  // This is the cause that stands for a folder that is not empty.
  EXPECT_EQ(platform_->RemoveFolder("D:\\rec").cause(),
            FileError::kRemoveCurrentDir);
  EXPECT_EQ(platform_->RemoveFile("D:\\rec").cause(),
            FileError::kAccessDenied);  // a folder is no file
  ASSERT_TRUE(platform_->RemoveFile("D:\\rec\\f").ok());
  EXPECT_TRUE(platform_->RemoveFolder("D:\\REC").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\rec"));
}

TEST_P(PlatformContract, FindFilesPatterns) {
  ASSERT_TRUE(platform_->CreateFolder("D:\\p").ok());
  // "a.avi.part" shows that a pattern must match to the end of the name, and the upper-case names
  // that case is ignored.
  for (const char* name : {"a.avi", "B.AVI", "c.wav", "noext", "a.avi.part",
                           "x1.avi", "x22.avi"}) {
    Put(std::string("D:\\p\\") + name, "1");
  }
  ASSERT_TRUE(platform_->CreateFolder("D:\\p\\sub.avi").ok());

  // The names are compared in order as well: sorted without regard to case, so "B.AVI" falls
  // between the a's and "c.wav", where plain byte order would put it first.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  // "*.*" and "noext.*" also match a name without a dot, as on Windows. "?" stands for one
  // character, so "x?.avi" takes x1 but not x22.
  const std::vector<Case> cases = {
      {"D:\\p\\*.avi", {"a.avi", "B.AVI", "sub.avi", "x1.avi", "x22.avi"}},
      {"d:\\P\\*.AVI", {"a.avi", "B.AVI", "sub.avi", "x1.avi", "x22.avi"}},
      {"D:\\p\\*.*",
       {"a.avi", "a.avi.part", "B.AVI", "c.wav", "noext", "sub.avi", "x1.avi",
        "x22.avi"}},
      {"D:\\p\\*",
       {"a.avi", "a.avi.part", "B.AVI", "c.wav", "noext", "sub.avi", "x1.avi",
        "x22.avi"}},
      {"D:\\p\\x?.avi", {"x1.avi"}},
      {"D:\\p\\x*.avi", {"x1.avi", "x22.avi"}},
      {"D:\\p\\C.WAV", {"c.wav"}},
      {"D:\\p\\noext.*", {"noext"}},
      {"D:\\p\\nothing*", {}},
      {"D:/p/*.wav", {"c.wav"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.pattern), c.names) << c.pattern;
  }

  std::vector<FindData> entries;
  ASSERT_TRUE(platform_->FindFiles("D:\\p\\*", &entries).ok());
  for (const auto& e : entries) {
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
    if (e.name == "sub.avi") {
      EXPECT_EQ(e.attributes, kAttrDirectory);
    } else {
      EXPECT_EQ(e.attributes, kAttrArchive) << e.name;
      // Put wrote the single character "1" into each file.
      EXPECT_EQ(e.size, 1u);
    }
  }
  Status missing = platform_->FindFiles("D:\\nope\\*.avi", &entries);
  EXPECT_EQ(missing.cause(), FileError::kBadPath);
  // `entries` still held eight results of the search before; a failed search must clear them.
  EXPECT_TRUE(entries.empty());
}

TEST_P(PlatformContract, SymlinksAreReparsePointsAndNeverFollowed) {
  const std::string outside = temp_.Sub("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
  test::WriteWholeFile(outside + "/precious", "data");
  // The mode 0444 is a marker: clearing attributes through the link would add write permission to
  // the target and show up below.
  ASSERT_EQ(chmod((outside + "/precious").c_str(), 0444), 0);
  ASSERT_EQ(symlink(outside.c_str(), D("linkdir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), D("linkfile").c_str()), 0);

  std::vector<FindData> entries;
  ASSERT_TRUE(platform_->FindFiles("D:\\link*", &entries).ok());
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    // An exact comparison: the directory, archive and read-only attributes of the target must not
    // shine through.
    EXPECT_EQ(e.attributes, kAttrReparsePoint) << e.name;  // never a directory
  }
  // Clearing attributes of a link leaves its target alone.
  ASSERT_TRUE(platform_->SetAttributes("D:\\linkfile", kAttrNormal).ok());
  struct stat st;
  ASSERT_EQ(stat((outside + "/precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // A link to a folder is no folder to remove.
  EXPECT_FALSE(platform_->RemoveFolder("D:\\linkdir").ok());
  // Removing a link removes the link, even when its target is read-only.
  EXPECT_TRUE(platform_->RemoveFile("D:\\linkfile").ok());
  // A real folder is refused by RemoveFile, but a link to one goes like a file and leaves the
  // folder's contents alone.
  EXPECT_TRUE(platform_->RemoveFile("D:\\linkdir").ok());
  EXPECT_EQ(test::ReadWholeFile(outside + "/precious"), "data");
  EXPECT_THAT(Names("D:\\*"), ElementsAre());
}

TEST_P(PlatformContract, FileTimes) {
  // time() drops the fraction of a second. A file written at 100.9 would seem newer than an upper
  // bound of 100, so both bounds are widened by two seconds.
  const int64_t before = UnixToFileTime(time(nullptr) - 2);
  Put("D:\\t", "x");
  FindData info;
  ASSERT_TRUE(platform_->GetFileInfo("D:\\t", &info).ok());
  const int64_t after = UnixToFileTime(time(nullptr) + 2);
  EXPECT_GE(info.lastWriteTime, before);
  EXPECT_LE(info.lastWriteTime, after);
  EXPECT_GE(info.creationTime, before);
  EXPECT_LE(info.creationTime, info.lastWriteTime + 10000000);
}

// ---- Volumes

TEST_P(PlatformContract, VolumesOfConfiguredDrives) {
  // Bit 3 is drive d, counting from a as bit 0; no other drive is configured.
  EXPECT_EQ(platform_->LogicalDrives(), 1u << 3);
  EXPECT_EQ(platform_->DriveType("d:\\"), kDriveFixed);
  EXPECT_EQ(platform_->DriveType("D:\\"), kDriveFixed);
  EXPECT_EQ(platform_->DriveType("q:\\"), kDriveNoRootDir);
  uint64_t available = 0, total = 0, free = 0;
  ASSERT_TRUE(platform_->DiskFreeSpace("D:\\", &available, &total, &free));
  EXPECT_GT(total, 0u);
  // Free space includes what the file system may reserve, so the part available to the caller can
  // be smaller but never larger.
  EXPECT_LE(free, total);
  EXPECT_LE(available, free);
  // A folder that is yet to be made has the figures of its drive.
  EXPECT_TRUE(
      platform_->DiskFreeSpace("D:\\rec\\not-yet", &available, &total, &free));
  EXPECT_FALSE(platform_->DiskFreeSpace("Q:\\", &available, &total, &free));
}

// ---- Synchronisation

TEST_P(PlatformContract, MutexRecursionAndOwnership) {
  // An unnamed and a named mutex must behave alike. The cast gives both list elements one type; a
  // bare nullptr beside a string literal would not compile here.
  for (const char* name :
       {static_cast<const char*>(nullptr), "Global\\KezContractMutex"}) {
    std::unique_ptr<Mutex> mutex;
    ASSERT_TRUE(platform_->NewMutex(name, false, nullptr, &mutex).ok());
    EXPECT_FALSE(mutex->Unlock());  // not owned
    EXPECT_EQ(mutex->Lock(0), WaitResult::kAcquired);
    // The owner gets through even with an endless wait; it now holds the mutex twice and must
    // unlock twice.
    EXPECT_EQ(mutex->Lock(kInfinite), WaitResult::kAcquired);  // recursion
    std::atomic<int> other{-1};
    // The attempt needs another thread, because a further Lock from this one would simply succeed.
    // Joining at once makes the result ready to read.
    std::thread([&] { other = static_cast<int>(mutex->Lock(0)); }).join();
    EXPECT_EQ(other, static_cast<int>(WaitResult::kTimeout));
    std::thread([&] { other = mutex->Unlock() ? 1 : 0; }).join();
    EXPECT_EQ(other, 0);  // only the owner unlocks
    EXPECT_TRUE(mutex->Unlock());
    std::thread([&] { other = static_cast<int>(mutex->Lock(0)); }).join();
    EXPECT_EQ(other,
              static_cast<int>(WaitResult::kTimeout));  // still held once
    EXPECT_TRUE(mutex->Unlock());
    EXPECT_FALSE(mutex->Unlock());
    std::thread([&] {
      other = static_cast<int>(mutex->Lock(0));
      // Released before the thread ends; otherwise the mutex would be left abandoned.
      mutex->Unlock();
    }).join();
    EXPECT_EQ(other, static_cast<int>(WaitResult::kAcquired));
  }
}

TEST_P(PlatformContract, MutexTimedWaitAndAbandonment) {
  std::unique_ptr<Mutex> mutex;
  ASSERT_TRUE(
      platform_->NewMutex("Global\\KezContractTimed", false, nullptr, &mutex)
          .ok());
  std::thread([&] {
    EXPECT_EQ(mutex->Lock(0), WaitResult::kAcquired);
  }).join();  // ends holding it
  // The owner thread ended without releasing: the next owner is told.
  EXPECT_EQ(mutex->Lock(50), WaitResult::kAbandoned);
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_EQ(mutex->Lock(0), WaitResult::kAcquired);  // told once
  std::atomic<int> result{-1};
  // The main thread still holds the mutex, so the 20 ms must run out.
  std::thread waiter([&] { result = static_cast<int>(mutex->Lock(20)); });
  waiter.join();
  EXPECT_EQ(result, static_cast<int>(WaitResult::kTimeout));
  std::thread late([&] {
    result = static_cast<int>(mutex->Lock(kInfinite));
    mutex->Unlock();
  });
  // Gives the other thread time to start waiting, so that the unlock most likely has to wake it.
  // The result is the same if it comes later.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(mutex->Unlock());
  late.join();
  EXPECT_EQ(result, static_cast<int>(WaitResult::kAcquired));
}

TEST_P(PlatformContract, InitiallyOwnedMutex) {
  std::unique_ptr<Mutex> mutex;
  // The second argument makes the creating thread the owner from the start, holding it once: one
  // Unlock succeeds and the next fails.
  ASSERT_TRUE(platform_->NewMutex(nullptr, true, nullptr, &mutex).ok());
  std::atomic<int> other{-1};
  std::thread([&] { other = static_cast<int>(mutex->Lock(0)); }).join();
  EXPECT_EQ(other, static_cast<int>(WaitResult::kTimeout));
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_FALSE(mutex->Unlock());
}

TEST_P(PlatformContract, Events) {
  // The first argument selects manual reset, the second whether the event starts out set.
  auto manual = platform_->NewEvent(true, false);
  EXPECT_FALSE(manual->Wait(0));
  manual->Set();
  EXPECT_TRUE(manual->Wait(0));
  EXPECT_TRUE(manual->Wait(kInfinite));  // stays set
  manual->Reset();
  EXPECT_FALSE(manual->Wait(5));

  auto automatic = platform_->NewEvent(false, true);
  EXPECT_TRUE(automatic->Wait(0));
  EXPECT_FALSE(automatic->Wait(0));  // reset by the wait
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    automatic->Set();
  });
  // No wake-up can be lost: if Set comes before this wait, the event stays set until the wait
  // consumes it.
  EXPECT_TRUE(automatic->Wait(kInfinite));
  setter.join();
}

TEST_P(PlatformContract, ThreadsJoinWithinABound) {
  // Keeps the thread running for as long as the test wants, so both bounded joins below must time
  // out.
  auto release = platform_->NewEvent(true, false);
  std::atomic<uint32_t> seenId{0};
  auto thread = platform_->StartThread([&] {
    seenId = static_cast<uint32_t>(gettid());
    release->Wait(kInfinite);
  });
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(thread->Join(0));
  EXPECT_FALSE(thread->Join(10));
  release->Set();
  EXPECT_TRUE(thread->Join(kInfinite));
  EXPECT_TRUE(thread->Join(0));  // again
  // Read after the join, so the thread has stored its id by then. The id is the kernel's thread
  // id, not a pthread handle.
  EXPECT_EQ(thread->id(), seenId.load());

  // A body that throws ends its thread, not the process.
  auto thrower = platform_->StartThread([] { throw std::runtime_error("x"); });
  EXPECT_TRUE(thrower->Join(kInfinite));
}

TEST_P(PlatformContract, ClockAndSleep) {
  const uint64_t start = platform_->MonotonicMs();
  platform_->SleepMs(15);
  EXPECT_GE(platform_->MonotonicMs() - start, 15u);
  const int64_t now = platform_->UnixTime();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)),
              2.0);
  KezSystemTime local = platform_->LocalTime();
  // Converting the local time back must give the same instant, whatever time zone the machine
  // uses.
  EXPECT_NEAR(static_cast<double>(LocalToUnix(local)), static_cast<double>(now),
              2.0);
  EXPECT_LE(local.millisecond, 999);
}

// ---- Process, diagnostics, memory

TEST_P(PlatformContract, ModuleNames) {
  {
    ScopedSetting exe("KEZ_EXE_FOLDER", temp_.path() + "/");
    // The slash at the end of the setting is dropped, so callers can append "/" and a name.
    EXPECT_EQ(platform_->ExeFolder(), temp_.path());
  }
  {
    // Without the setting, the folder is that of the running executable.
    ScopedSetting exe("KEZ_EXE_FOLDER", nullptr);
    char self[4096];
    // readlink does not terminate its result, so one byte is kept back for the zero added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string folder(self);
    EXPECT_EQ(platform_->ExeFolder(), folder.substr(0, folder.rfind('/')));
    EXPECT_EQ(platform_->LibraryPath(),
              folder);  // linked statically into this test
  }
  EXPECT_EQ(platform_->ProcessId(), static_cast<uint32_t>(getpid()));
}

TEST_P(PlatformContract, AllocZeroed) {
  auto* block = static_cast<unsigned char*>(platform_->AllocZeroed(1000));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[i], 0);
  platform_->Free(block);
  // A size this near the top of the range must not wrap to a small one when a header or rounding
  // is added.
  EXPECT_EQ(platform_->AllocZeroed(SIZE_MAX - 64), nullptr);  // fails, no throw
  platform_->Free(nullptr);
}

// Each backend's name becomes part of the test names, as in
// Backends/PlatformContract.Events/Default, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Backends, PlatformContract,
    ::testing::Values(Backend{"Default", [] { return Platform::Default(); }},
                      Backend{"PassThroughFaultPlatform",
                              []() -> Platform* {
                                // A fresh wrapper for each test, so switches set in one cannot
                                // leak into another; TearDown deletes it.
                                return new FaultPlatform(Platform::Default());
                              }}),
    [](const ::testing::TestParamInfo<Backend>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kez
