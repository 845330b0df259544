// The platform contract over the Win32 backend, on a real drive letter:
// files and their open modes, the causes of failures, files in use (also
// held by another process), read-only files, atomic updates, listings,
// volumes, mutexes (also shared with another process), events, threads,
// clocks, module names and the debug output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "windows/win_test_util.h"

namespace kez {
namespace {

using test::WinTempFolder;
using ::testing::ElementsAre;

// These tests drive Platform::Default() against real files in the folder behind temp_, and mostly
// check the exact FileError cause or WaitResult rather than mere failure. Put, Get and Names go
// through the same platform calls, so a broken open, read or listing shows up in many tests at
// once. Where a second process is needed, a function registered by name with KEZ_WIN_HELPER runs
// in it, started through StartHelper or RunHelper, and its return value comes back as the number
// the test compares. Named events or a wait for the helper's end put the two processes in order.
class Win32PlatformTest : public ::testing::Test {
 protected:
  Platform* platform() { return Platform::Default(); }

  // An ASSERT leaves only this function, so callers wrap Put in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well. An existing file is replaced, and the explicit Close makes a failure at that
  // point visible.
  void Put(const std::string& path, const std::string& contents) {
    std::unique_ptr<File> file;
    ASSERT_TRUE(platform()->NewFile(path, OpenMode::kCreateAlways, &file).ok())
        << path;
    ASSERT_TRUE(file->Write(contents.data(), contents.size()).ok());
    ASSERT_TRUE(file->Close().ok());
  }
  // One Read of at most 4096 bytes, so longer contents come back cut. Any failed open gives
  // "<missing>", whatever its cause, while an empty file gives an empty string; tests rely on
  // telling the two apart.
  std::string Get(const std::string& path) {
    std::unique_ptr<File> file;
    if (!platform()->NewFile(path, OpenMode::kRead, &file).ok())
      return "<missing>";
    std::string text(4096, '\0');
    size_t got = 0;
    EXPECT_TRUE(file->Read(text.data(), text.size(), &got).ok());
    text.resize(got);
    return text;
  }
  // The status of FindFiles is dropped: a search that fails looks the same here as one that
  // matches nothing. Names keep the order in which FindFiles delivered them, and callers compare
  // that order too.
  std::vector<std::string> Names(const std::string& pattern) {
    std::vector<FindData> entries;
    platform()->FindFiles(pattern, &entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
  }
  // A letter above c with no volume behind it, or 0.
  char LetterWithoutVolume() {
    const uint32_t drives = platform()->LogicalDrives();
    // Bit i stands for the letter 'a' + i, so the search runs from z (25) down to d (3). With only
    // c and d present the mask is 0xC, bit 25 is clear, and the answer is 'z'.
    for (int i = 25; i >= 3; --i) {
      if ((drives & (1u << i)) == 0) return static_cast<char>('a' + i);
    }
    return 0;
  }

  WinTempFolder temp_;
};

TEST_F(Win32PlatformTest, OpenModesCreateKeepAndTruncate) {
  const std::string path = temp_.Sub("a.bin");
  std::unique_ptr<File> file;
  // Neither kRead nor kReadWrite creates a file, so both report it missing; the Put below is what
  // makes it.
  EXPECT_EQ(platform()->NewFile(path, OpenMode::kRead, &file).cause(),
            FileError::kFileNotFound);
  EXPECT_EQ(platform()->NewFile(path, OpenMode::kReadWrite, &file).cause(),
            FileError::kFileNotFound);
  ASSERT_NO_FATAL_FAILURE(Put(path, "hello"));
  ASSERT_TRUE(platform()->NewFile(path, OpenMode::kOpenAlways, &file).ok());
  // The File is dropped before the contents are read back, so Get does not meet a handle that is
  // still open for writing.
  file.reset();
  EXPECT_EQ(Get(path), "hello");  // kept
  ASSERT_TRUE(platform()->NewFile(path, OpenMode::kCreateAlways, &file).ok());
  file.reset();
  EXPECT_EQ(Get(path), "");  // truncated
  ASSERT_TRUE(platform()
                  ->NewFile(temp_.Sub("b.bin"), OpenMode::kOpenAlways, &file)
                  .ok());
  EXPECT_EQ(file->path(), temp_.Sub("b.bin"));
}

TEST_F(Win32PlatformTest, ReadWriteSeekAndLength) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(platform()
                  ->NewFile(temp_.Sub("rw.bin"), OpenMode::kCreateAlways, &file)
                  .ok());
  ASSERT_TRUE(file->Write("0123456789", 10).ok());
  uint64_t position = 0, length = 0;
  // Ten bytes were written, so four back from the end is offset 10 - 4 = 6.
  ASSERT_TRUE(file->Seek(-4, Whence::kEnd, &position).ok());
  EXPECT_EQ(position, 6u);
  char buffer[8] = {};
  size_t got = 0;
  // Asks for 8 bytes where only 4 are left: a short read at the end succeeds and reports the
  // smaller count in got.
  ASSERT_TRUE(file->Read(buffer, sizeof buffer, &got).ok());
  EXPECT_EQ(std::string(buffer, got), "6789");
  ASSERT_TRUE(file->Seek(2, Whence::kBegin, &position).ok());
  // Relative to the position the previous seek left: 2 + 3 = 5.
  ASSERT_TRUE(file->Seek(3, Whence::kCurrent, &position).ok());
  EXPECT_EQ(position, 5u);
  // Cuts the file to 3 bytes while the position is at 5, past the new end; this must succeed, and
  // the length must follow.
  ASSERT_TRUE(file->SetLength(3).ok());
  ASSERT_TRUE(file->GetLength(&length).ok());
  EXPECT_EQ(length, 3u);
  // Past 4 GiB: the offsets are 64-bit (a sparse end, nothing written).
  ASSERT_TRUE(file->Seek(int64_t{5} << 30, Whence::kBegin, &position).ok());
  // 5 << 30 is 5368709120, above the 4294967296 that 32 bits can count, so an offset cut to 32
  // bits would come back as 1073741824.
  EXPECT_EQ(position, uint64_t{5} << 30);
  // A position before the start of the file is refused with its own cause instead of being clamped
  // to 0.
  EXPECT_EQ(file->Seek(-1, Whence::kBegin).cause(), FileError::kBadSeek);
  ASSERT_TRUE(file->Sync().ok());
  ASSERT_TRUE(file->Close().ok());
  // The object outlives its Close, and a later call on it reports an error rather than reaching a
  // stale handle.
  EXPECT_EQ(file->Write("x", 1).cause(), FileError::kInvalidFile);
}

TEST_F(Win32PlatformTest, ErrorsCarryTheirCause) {
  std::unique_ptr<File> file;
  // Each case holds its call as a function, so nothing runs while the table is built; the loop
  // below runs it and prints `what` with the status when the cause differs.
  struct Case {
    const char* what;
    std::function<Status()> call;
    FileError cause;
  };
  ASSERT_TRUE(platform()->CreateFolder(temp_.Sub("full")).ok());
  // The file inside makes "full" a folder that cannot be removed, which the "folder not empty"
  // case depends on.
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub("full\\x"), "x"));
  const Case cases[] = {
      {"missing file",
       [&] {
         return platform()->NewFile(temp_.Sub("none"), OpenMode::kRead, &file);
       },
       FileError::kFileNotFound},
      {"missing folder",
       [&] {
         // A missing parent folder is told apart from a missing file: the same absent name gives
         // kFileNotFound when its folder exists and kBadPath when it does not, even in a mode that
         // creates files.
         return platform()->NewFile(temp_.Sub("no\\file"),
                                    OpenMode::kOpenAlways, &file);
       },
       FileError::kBadPath},
      {"folder opened as a file",
       [&] {
         return platform()->NewFile(temp_.Sub("full"), OpenMode::kReadWrite,
                                    &file);
       },
       FileError::kAccessDenied},
      {"folder that exists",
       [&] { return platform()->CreateFolder(temp_.Sub("full")); },
       FileError::kAccessDenied},
      {"folder not empty",
       [&] { return platform()->RemoveFolder(temp_.Sub("full")); },
       FileError::kRemoveCurrentDir},
      {"folder removed as a file",
       [&] { return platform()->RemoveFile(temp_.Sub("full")); },
       FileError::kAccessDenied},
      {"missing file removed",
       [&] { return platform()->RemoveFile(temp_.Sub("none")); },
       FileError::kFileNotFound},
  };
  // Every case is expected to fail and so to leave the disk as it was, which is why they can share
  // "full" and run in any order.
  for (const Case& c : cases) {
    Status status = c.call();
    EXPECT_EQ(status.cause(), c.cause) << c.what << ": " << status.ToString();
  }
}

// A letter with no volume behind it maps nowhere and is a bad path.
TEST_F(Win32PlatformTest, DriveWithoutVolumeIsABadPath) {
  const char letter = LetterWithoutVolume();
  // With every letter from d to z in use the test fails here, since the checks below need a letter
  // that has no volume.
  ASSERT_NE(letter, 0);
  const std::string path = std::string(1, letter) + ":\\rec\\file.avi";
  EXPECT_EQ(platform()->MapPath(path), "");
  std::unique_ptr<File> file;
  EXPECT_EQ(platform()->NewFile(path, OpenMode::kOpenAlways, &file).cause(),
            FileError::kBadPath);
  EXPECT_EQ(platform()->DriveType(std::string(1, letter) + ":\\"),
            kDriveNoRootDir);
  EXPECT_FALSE(platform()->FileExists(path));
}

TEST_F(Win32PlatformTest, PathsResolveDotsSlashesAndCase) {
  ASSERT_TRUE(platform()->CreateFolder(temp_.Sub("Rec")).ok());
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub("Rec\\Cam01.avi"), "data"));
  EXPECT_EQ(Get(temp_.Sub("rec\\CAM01.AVI")), "data");
  // There is no folder "x": the ".." takes it out of the path before the file system is asked, and
  // forward slashes count as backslashes.
  EXPECT_EQ(Get(temp_.Sub("rec/./x/../cam01.avi")), "data");
  FindData info;
  ASSERT_TRUE(platform()->GetFileInfo(temp_.Sub("REC\\cam01.avi"), &info).ok());
  EXPECT_EQ(info.size, 4u);
  EXPECT_EQ(info.attributes & kAttrDirectory, 0u);
  // The listing gives the name in the case it was created with, whatever case a lookup used, and
  // leaves out the "." and ".." entries.
  EXPECT_THAT(Names(temp_.Sub("*")), ElementsAre("Rec"));
  EXPECT_THAT(Names(temp_.Sub("rec\\*")), ElementsAre("Cam01.avi"));
}

// Text from hosts is ANSI: a name in the active code page is stored as the
// character it stands for and listed again in the same bytes.
TEST_F(Win32PlatformTest, AnsiNamesRoundTrip) {
  // What the byte 0xe9 stands for depends on the active code page; the expected character U+00E9
  // below is the one for 1252, so other code pages skip the test.
  if (GetACP() != 1252) GTEST_SKIP() << "the active code page is " << GetACP();
  const std::string name = "caf\xe9.txt";
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub(name), "x"));
  EXPECT_THAT(Names(temp_.Sub("*.txt")), ElementsAre(name));
  std::wstring wide = std::wstring(temp_.path().begin(), temp_.path().end()) +
                      L"\\caf\u00e9.txt";
  // Asks Windows directly by the wide name. A platform that stored and listed the name with the
  // same wrong conversion would pass the check above but not this one.
  EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Runs each way of removing, replacing or updating a file while a writer has it open, then checks
// that the writer lost nothing and that the same removal works once it has closed.
TEST_F(Win32PlatformTest, FilesOpenForWritingAreNeitherRemovedNorRenamed) {
  const std::string path = temp_.Sub("open.avi");
  const std::string other = temp_.Sub("other.avi");
  ASSERT_NO_FATAL_FAILURE(Put(other, "other"));
  std::unique_ptr<File> writer;
  ASSERT_TRUE(platform()->NewFile(path, OpenMode::kCreateAlways, &writer).ok());
  ASSERT_TRUE(writer->Write("frames", 6).ok());

  Status status = platform()->RemoveFile(path);
  EXPECT_EQ(status.cause(), FileError::kSharingViolation) << status.ToString();
  status = platform()->RenameFile(path, temp_.Sub("moved.avi"));
  EXPECT_EQ(status.cause(), FileError::kSharingViolation);
  // A rename involves two paths, and the status names the one in use: here the source, and in the
  // next rename, where the open file is the target, the target.
  EXPECT_EQ(status.context(), path);
  status = platform()->RenameFile(other, path);
  EXPECT_EQ(status.cause(), FileError::kSharingViolation);
  EXPECT_EQ(status.context(), path);
  bool called = false;
  // The hold has to be noticed before the callback runs, so a caller never computes new contents
  // that cannot be stored; `called` proves it.
  status = platform()->UpdateFile(path, [&](std::string*) {
    called = true;
    return true;
  });
  EXPECT_EQ(status.cause(), FileError::kSharingViolation);
  EXPECT_FALSE(called);
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(platform()->OpenFolder(temp_.path(), &folder).ok());
  // Removal through an open Folder must respect the writer just as removal by full path does.
  EXPECT_EQ(folder->RemoveRegularFile("open.avi").cause(),
            FileError::kSharingViolation);

  // The writer is untouched, and once it closes the file goes.
  ASSERT_TRUE(writer->Write("more", 4).ok());
  ASSERT_TRUE(writer->Close().ok());
  EXPECT_EQ(Get(path), "framesmore");
  uint64_t freed = 0;
  EXPECT_TRUE(folder->RemoveRegularFile("open.avi", &freed).ok());
  EXPECT_GE(freed, 10u);  // at least its size; its clusters where larger
  EXPECT_FALSE(platform()->FileExists(path));
}

// The reader stays open through both the rename and the removal. Windows permits this only when
// the reading handle shares delete access, so this test fails if kRead stops doing so.
TEST_F(Win32PlatformTest, FilesOpenForReadingDoNotHoldAnything) {
  const std::string path = temp_.Sub("read.avi");
  ASSERT_NO_FATAL_FAILURE(Put(path, "x"));
  std::unique_ptr<File> reader;
  ASSERT_TRUE(platform()->NewFile(path, OpenMode::kRead, &reader).ok());
  EXPECT_TRUE(platform()->RenameFile(path, temp_.Sub("renamed.avi")).ok());
  EXPECT_TRUE(platform()->RemoveFile(temp_.Sub("renamed.avi")).ok());
}

// Returns a different number for each step that failed: 2 for creating the file, 3 for the
// platform's open, 4 for the events. The parent's check of the result then shows where it stopped.
int HoldFileOpenForWriting(const std::vector<std::string>& args) {
  // args: the file, the event that says it is open, the event to end on.
  HANDLE file = CreateFileA(args[0].c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 2;
  std::unique_ptr<File> writer;
  // kReadWrite needs a file that exists, which is why the plain handle above creates it first.
  // That handle shares reading and writing so that both can be open together.
  if (!Platform::Default()
           ->NewFile(args[0], OpenMode::kReadWrite, &writer)
           .ok())
    return 3;
  // From here on only the platform's own File holds the file, so the parent tests the sharing that
  // NewFile chose and not the flags given above.
  CloseHandle(file);
  // The events are opened, not created: the parent must have made them before it starts this
  // helper, or the result is 4.
  HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[1].c_str());
  HANDLE end = OpenEventA(SYNCHRONIZE, FALSE, args[2].c_str());
  if (opened == nullptr || end == nullptr) return 4;
  SetEvent(opened);
  // The wait is bounded so that a parent that never sets the event does not leave this process
  // behind for good.
  WaitForSingleObject(end, 60000);
  return 0;  // ends with the file still open: the process's end closes it
}
KEZ_WIN_HELPER("hold-file", HoldFileOpenForWriting);

TEST_F(Win32PlatformTest, AnotherProcessWritingTheFileKeepsItUntilItEnds) {
  const std::string path = temp_.Sub("shared.avi");
  // The process id in the names keeps test processes that run at the same time from setting each
  // other's events.
  const std::string openedName =
      "Local\\kez-test-opened-" + std::to_string(GetCurrentProcessId());
  const std::string endName =
      "Local\\kez-test-end-" + std::to_string(GetCurrentProcessId());
  HANDLE opened = CreateEventA(nullptr, TRUE, FALSE, openedName.c_str());
  HANDLE end = CreateEventA(nullptr, TRUE, FALSE, endName.c_str());
  void* helper = test::StartHelper("hold-file", {path, openedName, endName});
  ASSERT_NE(helper, nullptr);
  // Without this wait the removal below could run before the helper has the file open, and would
  // then fail for another reason or succeed.
  ASSERT_EQ(WaitForSingleObject(opened, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(platform()->RemoveFile(path).cause(), FileError::kSharingViolation);
  SetEvent(end);
  // The helper must have ended, not just been told to, before the removal that is expected to
  // succeed.
  EXPECT_EQ(test::WaitHelper(helper), 0);
  EXPECT_TRUE(platform()->RemoveFile(path).ok());
  CloseHandle(opened);
  CloseHandle(end);
}

TEST_F(Win32PlatformTest, ReadOnlyFilesAreNotWrittenOrRemoved) {
  const std::string path = temp_.Sub("ro.txt");
  ASSERT_NO_FATAL_FAILURE(Put(path, "keep"));
  ASSERT_TRUE(platform()->SetAttributes(path, kAttrReadOnly).ok());
  FindData info;
  ASSERT_TRUE(platform()->GetFileInfo(path, &info).ok());
  EXPECT_NE(info.attributes & kAttrReadOnly, 0u);
  std::unique_ptr<File> file;
  // These are the modes that write. kCreateAlways matters most, as it would empty the file if the
  // attribute were checked too late; the Get further down confirms that the contents survived.
  for (OpenMode mode :
       {OpenMode::kReadWrite, OpenMode::kOpenAlways, OpenMode::kCreateAlways}) {
    EXPECT_EQ(platform()->NewFile(path, mode, &file).cause(),
              FileError::kAccessDenied);
  }
  EXPECT_EQ(platform()->RemoveFile(path).cause(), FileError::kAccessDenied);
  EXPECT_EQ(
      platform()->UpdateFile(path, [](std::string*) { return true; }).cause(),
      FileError::kAccessDenied);
  std::unique_ptr<Folder> folder;
  ASSERT_TRUE(platform()->OpenFolder(temp_.path(), &folder).ok());
  EXPECT_EQ(folder->RemoveRegularFile("ro.txt").cause(),
            FileError::kAccessDenied);
  EXPECT_EQ(Get(path), "keep");
  // The attribute alone was in the way: once it is cleared, the removal refused above succeeds.
  ASSERT_TRUE(platform()->SetAttributes(path, kAttrNormal).ok());
  Status removed = platform()->RemoveFile(path);
  EXPECT_TRUE(removed.ok()) << removed.ToString();
}

TEST_F(Win32PlatformTest, RenameReplacesTheTarget) {
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub("new"), "new"));
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub("old"), "old"));
  // An existing target is no error: it is replaced by the source, and the source's name is gone
  // afterwards.
  ASSERT_TRUE(platform()->RenameFile(temp_.Sub("new"), temp_.Sub("old")).ok());
  EXPECT_EQ(Get(temp_.Sub("old")), "new");
  EXPECT_FALSE(platform()->FileExists(temp_.Sub("new")));
}

TEST_F(Win32PlatformTest, UpdateFileReadsReplacesAndCreates) {
  const std::string path = temp_.Sub("config.ini");
  ASSERT_TRUE(platform()
                  ->UpdateFile(path,
                               [](std::string* text) {
                                 // A file that does not exist is offered to the callback as empty
                                 // text, so creating and changing a file take the same path.
                                 EXPECT_EQ(*text, "");
                                 *text = "[a]\r\nb=1\r\n";
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(Get(path), "[a]\r\nb=1\r\n");
  ASSERT_TRUE(platform()
                  ->UpdateFile(path,
                               [](std::string* text) {
                                 *text += "c=2\r\n";
                                 return false;  // nothing changes
                               })
                  .ok());
  // The callback did change its text, but returning false discards that copy and the file stays as
  // it was.
  EXPECT_EQ(Get(path), "[a]\r\nb=1\r\n");
  // Also shows that no replacement file is left beside the target after an update that wrote and
  // one that did not.
  EXPECT_THAT(Names(temp_.Sub("*")), ElementsAre("config.ini"));
  // An update creates a missing file but not a missing folder.
  EXPECT_EQ(platform()
                ->UpdateFile(temp_.Sub("no\\config.ini"),
                             [](std::string*) { return true; })
                .cause(),
            FileError::kBadPath);
}

// Does nothing; it serves to give the test the id of a process that really existed and has ended.
int ExitAtOnce(const std::vector<std::string>&) { return 0; }
KEZ_WIN_HELPER("exit-at-once", ExitAtOnce);

// A writer killed between writing its replacement and the move leaves the
// replacement; the next update removes those of writers that are gone and
// nothing else.
TEST_F(Win32PlatformTest, UpdateRemovesReplacementsOfEndedWriters) {
  void* helper = test::StartHelper("exit-at-once", {});
  ASSERT_NE(helper, nullptr);
  // The id is taken from the process handle before the wait and used only after it, when that
  // process is gone.
  const std::string gone =
      std::to_string(GetProcessId(static_cast<HANDLE>(helper)));
  ASSERT_EQ(test::WaitHelper(helper), 0);
  const std::string alive = std::to_string(GetCurrentProcessId());

  const std::string path = temp_.Sub("set.ini");
  ASSERT_NO_FATAL_FAILURE(Put(path, "[a]\r\n"));
  // Replacements are named after the file, the writer's process id and a number: with id 4242 this
  // one is ".set.ini.tmp-4242-3". Its process has ended, so the update must remove it.
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub(".set.ini.tmp-" + gone + "-3"), "[a]"));
  // Carries the id of this running process, so it could belong to an update in progress and must
  // stay.
  ASSERT_NO_FATAL_FAILURE(
      Put(temp_.Sub(".set.ini.tmp-" + alive + "-900"), "mid-update"));
  // The writer is gone here too, but the name belongs to another file, and an update cleans up
  // only after its own.
  ASSERT_NO_FATAL_FAILURE(
      Put(temp_.Sub(".other.ini.tmp-" + gone + "-1"), "not this file's"));
  ASSERT_TRUE(platform()
                  ->UpdateFile(path,
                               [](std::string* text) {
                                 *text += "k=1\r\n";
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(Get(path), "[a]\r\nk=1\r\n");
  EXPECT_EQ(Get(temp_.Sub(".set.ini.tmp-" + gone + "-3")), "<missing>");
  EXPECT_EQ(Get(temp_.Sub(".set.ini.tmp-" + alive + "-900")), "mid-update");
  EXPECT_EQ(Get(temp_.Sub(".other.ini.tmp-" + gone + "-1")), "not this file's");
}

// A writer that opens the file while an update holds it waits for the
// update instead of failing (the update holds it for a moment only).
TEST_F(Win32PlatformTest, OpenForWritingWaitsOutAnUpdate) {
  const std::string path = temp_.Sub("journal.ini");
  ASSERT_NO_FATAL_FAILURE(Put(path, "old"));
  // Starts as an error, so the final check cannot pass unless the thread really stored its own
  // result.
  Status opened = Status::Error(FileError::kGeneric, 0, "not run");
  std::thread writer;
  ASSERT_TRUE(platform()
                  ->UpdateFile(path,
                               [&](std::string* text) {
                                 // Started inside the callback, so the open begins while the
                                 // update is under way. Joining it in here would make the update
                                 // wait for a thread that may itself be waiting for the update.
                                 writer = std::thread([&] {
                                   std::unique_ptr<File> file;
                                   opened = platform()->NewFile(
                                       path, OpenMode::kReadWrite, &file);
                                 });
                                 // Gives the writer the time to meet the
                                 // hold; it must succeed either way.
                                 platform()->SleepMs(50);
                                 *text = "new";
                                 return true;
                               })
                  .ok());
  // The join comes before `opened` is read, as the thread writes that plain variable without a
  // lock.
  writer.join();
  EXPECT_TRUE(opened.ok()) << opened.ToString();
}

// Appends one line per update; updaters must never work on contents that
// another one replaces.
bool AppendLines(Platform* platform, const std::string& path, char tag,
                 int count) {
  for (int i = 0; i < count; ++i) {
    Status status = platform->UpdateFile(path, [&](std::string* text) {
      // One character per update, so the number of tags in the file is the number of updates that
      // were not lost.
      text->push_back(tag);
      return true;
    });
    // The first failed update ends the run, and the caller sees false rather than a count that is
    // merely too low.
    if (!status.ok()) return false;
  }
  return true;
}

// args: the file, the tag, of which the first character is used, and the number of updates. The
// result is 0 only when each update succeeded.
int AppendHelper(const std::vector<std::string>& args) {
  return AppendLines(Platform::Default(), args[0], args[1][0],
                     std::atoi(args[2].c_str()))
             ? 0
             : 1;
}
KEZ_WIN_HELPER("append", AppendHelper);

TEST_F(Win32PlatformTest, UpdatesOfThreadsAndProcessesAreSerialised) {
  const std::string path = temp_.Sub("counter.txt");
  constexpr int kEach = 40;
  // The helper runs alongside the two threads below, so contention within a process and between
  // processes is tested together. The file does not exist yet; whichever update comes first
  // creates it.
  void* other = test::StartHelper("append", {path, "p", std::to_string(kEach)});
  ASSERT_NE(other, nullptr);
  std::atomic<bool> aDone{false}, bDone{false};
  std::thread a([&] { aDone = AppendLines(platform(), path, 'a', kEach); });
  std::thread b([&] { bDone = AppendLines(platform(), path, 'b', kEach); });
  a.join();
  b.join();
  EXPECT_TRUE(aDone.load());
  EXPECT_TRUE(bDone.load());
  EXPECT_EQ(test::WaitHelper(other), 0);
  const std::string text = Get(path);
  for (char tag : {'a', 'b', 'p'}) {
    // The order of the tags is left to chance and not checked. A lost update would show as a count
    // below 40, and 3 * 40 = 120 characters fit well within what Get reads.
    EXPECT_EQ(std::count(text.begin(), text.end(), tag), kEach) << tag;
  }
}

TEST_F(Win32PlatformTest, FoldersAreMadeOneLevelAndRemovedWhenEmpty) {
  EXPECT_EQ(platform()->CreateFolder(temp_.Sub("a\\b")).cause(),
            FileError::kBadPath);
  // Succeeds only if the refused call above did not make "a" on its way, since creating a folder
  // that exists is an error.
  ASSERT_TRUE(platform()->CreateFolder(temp_.Sub("a")).ok());
  ASSERT_TRUE(platform()->CreateFolder(temp_.Sub("a\\b")).ok());
  FindData info;
  ASSERT_TRUE(platform()->GetFileInfo(temp_.Sub("a"), &info).ok());
  EXPECT_NE(info.attributes & kAttrDirectory, 0u);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(platform()->RemoveFolder(temp_.Sub("a")).cause(),
            FileError::kRemoveCurrentDir);
  // The inner folder goes first: "a" was refused just above only because it still held "b".
  EXPECT_TRUE(platform()->RemoveFolder(temp_.Sub("a\\b")).ok());
  EXPECT_TRUE(platform()->RemoveFolder(temp_.Sub("a")).ok());
  std::unique_ptr<Folder> folder;
  EXPECT_FALSE(platform()->OpenFolder(temp_.Sub("a"), &folder).ok());
}

TEST_F(Win32PlatformTest, FindFilesPatterns) {
  for (const char* name : {"b.avi", "A.AVI", "c.wav", "noext", "ab.avix"})
    ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub(name), "x"));
  ASSERT_TRUE(platform()->CreateFolder(temp_.Sub("20230529")).ok());
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.avi", {"A.AVI", "b.avi"}},
      {"*.*", {"20230529", "A.AVI", "ab.avix", "b.avi", "c.wav", "noext"}},
      {"*", {"20230529", "A.AVI", "ab.avix", "b.avi", "c.wav", "noext"}},
      {"?.wav", {"c.wav"}},
      {"NOEXT", {"noext"}},
      {"2023????", {"20230529"}},
      {"missing.*", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Names(temp_.Sub(c.pattern)), c.names) << c.pattern;
  }
  std::vector<FindData> entries;
  // A folder that does not exist is an error, unlike a pattern that matches nothing. Names would
  // hide the difference, so FindFiles is called directly.
  EXPECT_EQ(platform()->FindFiles(temp_.Sub("none\\*.*"), &entries).cause(),
            FileError::kBadPath);
  EXPECT_TRUE(entries.empty());
  ASSERT_TRUE(platform()->FindFiles(temp_.Sub("2*"), &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].attributes & kAttrDirectory, 0u);
}

TEST_F(Win32PlatformTest, FileTimesAreFileTimes) {
  // File times count 100-nanosecond steps from 1601, so Unix seconds are multiplied by 10000000
  // and the steps between 1601 and 1970 are added. For 1700000000 this gives 1699999995 * 10000000
  // + 116444736000000000 = 133444735950000000. The five seconds taken off absorb small differences
  // between the clocks.
  const int64_t before =
      (static_cast<int64_t>(std::time(nullptr)) - 5) * 10000000LL +
      116444736000000000LL;
  ASSERT_NO_FATAL_FAILURE(Put(temp_.Sub("t"), "x"));
  FindData info;
  ASSERT_TRUE(platform()->GetFileInfo(temp_.Sub("t"), &info).ok());
  EXPECT_GE(info.lastWriteTime, before);
  EXPECT_GE(info.creationTime, before);
}

TEST_F(Win32PlatformTest, VolumesAreTheMachinesDrives) {
  const uint32_t drives = platform()->LogicalDrives();
  EXPECT_EQ(drives, static_cast<uint32_t>(GetLogicalDrives()));
  const char letter = temp_.path()[0];
  // Setting bit 0x20 makes an ASCII letter lower case: 'C' (0x43) becomes 'c' (0x63), index 2, so
  // bit 4 of the mask is the one tested.
  const int index = (letter | 0x20) - 'a';
  EXPECT_NE(drives & (1u << index), 0u);
  const std::string root = std::string(1, letter) + ":\\";
  EXPECT_EQ(platform()->DriveType(root), kDriveFixed);
  // A bare letter is accepted in place of a full root path.
  EXPECT_EQ(platform()->DriveType(std::string(1, letter)), kDriveFixed);
  uint64_t available = 0, total = 0, free = 0;
  // Also a folder that is yet to be made has its volume's figures.
  ASSERT_TRUE(platform()->DiskFreeSpace(temp_.Sub("not\\yet"), &available,
                                        &total, &free));
  EXPECT_GT(total, 0u);
  // Available and free are each held against the total only, since a quota can make what the
  // caller may use smaller than what is free.
  EXPECT_LE(available, total);
  EXPECT_LE(free, total);
}

// A drive root's last answer is kept for a thread that must not wait; a
// folder below a root keeps none (it may be another volume's mount point),
// and neither does a query that failed.
TEST_F(Win32PlatformTest, RecentFreeSpaceIsTheLastAnswerOfARoot) {
  const uint64_t kLong = 3600 * 1000;
  const std::string root = std::string(1, temp_.path()[0]) + ":\\";
  uint64_t available = 0, total = 0, free = 0, recent = 0;
  ASSERT_TRUE(platform()->DiskFreeSpace(root, &available, &total, &free));
  ASSERT_TRUE(platform()->RecentFreeSpace(root, kLong, &recent));
  // The kept figure is the volume's free space, not the part available to the caller.
  EXPECT_EQ(recent, free);
  ASSERT_TRUE(
      platform()->DiskFreeSpace(temp_.path(), &available, &total, &free));
  // The query for the folder has just succeeded, so this false means that its answer was not kept,
  // not that there was none.
  EXPECT_FALSE(platform()->RecentFreeSpace(temp_.path(), kLong, &recent));

  const char letter = LetterWithoutVolume();
  ASSERT_NE(letter, 0);
  const std::string missing = std::string(1, letter) + ":\\";
  // The refresh cannot get figures for a letter without a volume, and must not leave behind a
  // value that a later caller would take for an answer.
  platform()->RefreshFreeSpace(missing, 0);
  EXPECT_FALSE(platform()->RecentFreeSpace(missing, kLong, &recent));
}

TEST_F(Win32PlatformTest, MutexRecursionAndOwnership) {
  std::unique_ptr<Mutex> mutex;
  ASSERT_TRUE(platform()->NewMutex(nullptr, false, nullptr, &mutex).ok());
  EXPECT_EQ(mutex->Lock(kInfinite), WaitResult::kAcquired);
  EXPECT_EQ(mutex->Lock(0), WaitResult::kAcquired);  // recursion
  // Both variables start with values other than the expected ones, so a thread that did not store
  // its results cannot pass unnoticed.
  WaitResult other = WaitResult::kFailed;
  bool otherUnlocked = true;
  std::thread([&] {
    other = mutex->Lock(0);
    otherUnlocked = mutex->Unlock();
  }).join();
  EXPECT_EQ(other, WaitResult::kTimeout);
  EXPECT_FALSE(otherUnlocked);  // not its owner
  // The two locks taken above need two unlocks; the third finds nothing left to release and fails.
  // Only then can another thread take the mutex.
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_TRUE(mutex->Unlock());
  EXPECT_FALSE(mutex->Unlock());
  std::thread([&] {
    other = mutex->Lock(0);
    mutex->Unlock();
  }).join();
  EXPECT_EQ(other, WaitResult::kAcquired);
}

TEST_F(Win32PlatformTest, MutexTimedWaitAndAbandonment) {
  std::unique_ptr<Mutex> mutex;
  ASSERT_TRUE(platform()->NewMutex(nullptr, false, nullptr, &mutex).ok());
  std::unique_ptr<Thread> owner = platform()->StartThread(
      [&] { EXPECT_EQ(mutex->Lock(kInfinite), WaitResult::kAcquired); });
  ASSERT_NE(owner, nullptr);
  // The thread must have ended before the lock below, as a mutex counts as abandoned only when its
  // owner is gone.
  ASSERT_TRUE(owner->Join(kInfinite));
  // Its owner ended without releasing it.
  EXPECT_EQ(mutex->Lock(10000), WaitResult::kAbandoned);
  // kAbandoned still hands over ownership, so the mutex has to be unlocked like any other. The
  // next thread then gets a plain kAcquired: abandonment is reported once.
  EXPECT_TRUE(mutex->Unlock());
  std::thread([&] { EXPECT_EQ(mutex->Lock(0), WaitResult::kAcquired); }).join();
}

TEST_F(Win32PlatformTest, InitiallyOwnedOnlyByItsCreator) {
  const std::string name =
      "Global\\KezTestInitial" + std::to_string(GetCurrentProcessId());
  std::unique_ptr<Mutex> first, second;
  ASSERT_TRUE(platform()->NewMutex(name.c_str(), true, nullptr, &first).ok());
  // The second object is made on another thread because the first thread already owns the mutex
  // and its Lock(0) would succeed by recursion. Asking for initial ownership of a mutex that
  // already exists must not grant it.
  std::thread([&] {
    ASSERT_TRUE(
        platform()->NewMutex(name.c_str(), true, nullptr, &second).ok());
    EXPECT_EQ(second->Lock(0), WaitResult::kTimeout);  // the first owns it
  }).join();
  EXPECT_TRUE(first->Unlock());
}

// The result tells the parent what happened: 0 when the mutex was owned, 1 when it was held
// elsewhere, 2 for any other outcome of the lock, 3 when the mutex could not be opened.
int LockNamedMutex(const std::vector<std::string>& args) {
  // args: name, "try" (Lock(0), released) or "abandon" (held at exit).
  std::unique_ptr<Mutex> mutex;
  MutexSecurity everyone{true};
  if (!Platform::Default()
           ->NewMutex(args[0].c_str(), false, &everyone, &mutex)
           .ok())
    return 3;
  WaitResult result = mutex->Lock(args[1] == "try" ? 0 : 10000);
  if (result == WaitResult::kTimeout) return 1;
  if (result != WaitResult::kAcquired && result != WaitResult::kAbandoned)
    return 2;
  // With "abandon" this is skipped on purpose, so the process ends as the owner and leaves the
  // mutex abandoned.
  if (args[1] == "try") mutex->Unlock();
  return 0;
}
KEZ_WIN_HELPER("lock-mutex", LockNamedMutex);

// The recycle side's machine-wide mutexes: one process at a time owns
// them, and an owner's end without releasing frees them as abandoned.
TEST_F(Win32PlatformTest, NamedMutexesAreSharedBetweenProcesses) {
  // The name is fixed, without a process id as in the test above, so anything else on the machine
  // that holds this mutex affects the result.
  const std::string name = "Global\\XKezLocalWriterRecycleMutex";
  std::unique_ptr<Mutex> mutex;
  MutexSecurity everyone{true};
  ASSERT_TRUE(
      platform()->NewMutex(name.c_str(), false, &everyone, &mutex).ok());
  ASSERT_EQ(mutex->Lock(kInfinite), WaitResult::kAcquired);
  EXPECT_EQ(test::RunHelper("lock-mutex", {name, "try"}), 1);  // held here
  ASSERT_TRUE(mutex->Unlock());
  EXPECT_EQ(test::RunHelper("lock-mutex", {name, "try"}), 0);
  // This test's own handle keeps the mutex in existence after the helper ends. Without it the last
  // handle would be gone, and the next lock would meet a fresh mutex instead of an abandoned one.
  EXPECT_EQ(test::RunHelper("lock-mutex", {name, "abandon"}), 0);
  EXPECT_EQ(mutex->Lock(10000), WaitResult::kAbandoned);
  EXPECT_TRUE(mutex->Unlock());
}

TEST_F(Win32PlatformTest, Events) {
  // The first argument chooses manual reset and the second the initial state: `manual` starts
  // unset and stays set until Reset, while `automatic` starts set and lets a single wait through.
  std::unique_ptr<Event> manual = platform()->NewEvent(true, false);
  std::unique_ptr<Event> automatic = platform()->NewEvent(false, true);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_FALSE(manual->Wait(0));
  manual->Set();
  EXPECT_TRUE(manual->Wait(0));
  EXPECT_TRUE(manual->Wait(0));  // stays set
  manual->Reset();
  EXPECT_FALSE(manual->Wait(0));
  EXPECT_TRUE(automatic->Wait(0));
  EXPECT_FALSE(automatic->Wait(0));  // reset by the wait
  // Set may come before or after the wait begins; the event stays set until a wait takes it, so
  // neither order can hang the test.
  std::thread setter([&] { automatic->Set(); });
  EXPECT_TRUE(automatic->Wait(kInfinite));
  setter.join();
}

TEST_F(Win32PlatformTest, ThreadsJoinWithinABound) {
  std::unique_ptr<Event> release = platform()->NewEvent(true, false);
  std::atomic<uint32_t> seenId{0};
  std::unique_ptr<Thread> thread = platform()->StartThread([&] {
    seenId = GetCurrentThreadId();
    release->Wait(kInfinite);
  });
  ASSERT_NE(thread, nullptr);
  // The thread is held by `release`, so a join that does not wait must report that it is still
  // running.
  EXPECT_FALSE(thread->Join(0));
  release->Set();
  EXPECT_TRUE(thread->Join(kInfinite));
  // Compared after the join, when the thread has certainly stored its own id.
  EXPECT_EQ(thread->id(), seenId.load());
  EXPECT_TRUE(thread->Join(0));  // joining again is harmless
  // A thread that is never joined ends by itself; one that throws too.
  platform()->StartThread([] { throw 1; }).reset();
  // Threads whose objects go while they run, just as they end, or after.
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<Thread> brief = platform()->StartThread([&] { ++ran; });
    ASSERT_NE(brief, nullptr);
    // For even i the loop waits until all i + 1 threads so far have run, so the object goes at or
    // after its thread's end. For odd i it goes at once, often before the thread has begun.
    if (i % 2 == 0) {  // every other one is destroyed once it has run
      const uint64_t deadline = platform()->MonotonicMs() + 10000;
      while (ran.load() < i + 1 && platform()->MonotonicMs() < deadline)
        platform()->SleepMs(1);
    }
  }
  const uint64_t deadline = platform()->MonotonicMs() + 10000;
  // Besides the count, this wait protects `ran`: the threads hold a reference to it, and with
  // their objects gone nothing else can wait for them before the test returns.
  while (ran.load() < 50 && platform()->MonotonicMs() < deadline)
    platform()->SleepMs(1);
  EXPECT_EQ(ran.load(), 50);
  std::unique_ptr<Thread> self;
  std::atomic<bool> selfJoin{true};
  std::unique_ptr<Event> started = platform()->NewEvent(true, false);
  // The thread uses `self`, which is assigned only after StartThread returns. It therefore waits
  // for `started`, which is set once the assignment is done. A thread's join on itself must return
  // false.
  self = platform()->StartThread([&] {
    started->Wait(kInfinite);
    selfJoin = self->Join(0);
  });
  started->Set();
  ASSERT_TRUE(self->Join(kInfinite));
  EXPECT_FALSE(selfJoin.load());
}

TEST_F(Win32PlatformTest, ClockAndSleep) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Two separate readings of the clock may fall on different seconds, so a difference of up to
  // five is accepted.
  EXPECT_LE(std::llabs(platform()->UnixTime() - now), 5);
  const KezSystemTime local = platform()->LocalTime();
  EXPECT_GE(local.year, 2020);
  EXPECT_GE(local.month, 1);
  EXPECT_LE(local.month, 12);
  const uint64_t before = platform()->MonotonicMs();
  platform()->SleepMs(20);
  // Checks only that the clock does not run backwards, not that the full 20 ms went by, so coarse
  // timers do not fail it.
  EXPECT_GE(platform()->MonotonicMs(), before);
}

TEST_F(Win32PlatformTest, ModuleNames) {
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  std::string folder = exe;
  // Cuts at the last backslash and drops it too: "C:\t\x.exe" becomes "C:\t", the form expected of
  // ExeFolder.
  folder.resize(folder.find_last_of('\\'));
  // KEZ_EXE_FOLDER is a setting of the test run's driver when it is set.
  if (std::getenv("KEZ_EXE_FOLDER") == nullptr) {
    EXPECT_EQ(platform()->ExeFolder(), folder);
  }
  EXPECT_EQ(platform()->LibraryPath(), exe);  // the core is linked in
  EXPECT_EQ(platform()->ProcessId(), GetCurrentProcessId());
}

TEST_F(Win32PlatformTest, AllocZeroed) {
  auto* block = static_cast<unsigned char*>(platform()->AllocZeroed(4096));
  ASSERT_NE(block, nullptr);
  // ASSERT rather than EXPECT, so a block that is not zeroed stops at its first wrong byte instead
  // of reporting up to 4096 failures.
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
  platform()->Free(block);
}

TEST_F(Win32PlatformTest, DebugLinesAreAppendedToTheSettingsFile) {
  const std::string log = temp_.Sub("debug.log");
  ASSERT_TRUE(SetEnvironmentVariableA("KEZ_DEBUG_OUTPUT", log.c_str()));
  // The C runtime keeps its own copy of the environment, which the Win32 call above does not
  // change. Setting both makes the value visible whichever way the platform reads it.
  _putenv_s("KEZ_DEBUG_OUTPUT", log.c_str());
  // The variable is picked up by this call, so it must follow the changes above and come before
  // the first DebugLog.
  ReloadPlatformSettings();
  DebugLog("(Test) line %d\n", 1);
  DebugLog("(Test) line %zu\n", static_cast<size_t>(2));
  _putenv_s("KEZ_DEBUG_OUTPUT", "");
  SetEnvironmentVariableA("KEZ_DEBUG_OUTPUT", nullptr);
  ReloadPlatformSettings();  // closes the file
  DebugLog("(Test) not written\n");
  // Reads the log only after the second reload has closed it. The exact match shows that lines are
  // appended in order, and that the line logged after the reload did not reach the file.
  EXPECT_EQ(Get(log), "(Test) line 1\n(Test) line 2\n");
}

}  // namespace
}  // namespace kez
