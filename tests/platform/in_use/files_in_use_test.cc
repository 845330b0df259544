// Files in use: a file that the platform layer has open for writing, in this
// process or another, is neither removed nor renamed nor replaced, and a
// recursive delete passes over it; the mark goes with the last descriptor,
// also when its process is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "platform/folder_walk.h"
#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::StartHelper;
using test::WaitHelper;
using test::WriteWholeFile;

// Exit code of a helper that reports a platform result.
int CodeOf(const Status& status) { return static_cast<int>(status.cause()); }

// args: file, text, ready file, stop file.  Opens the file for writing,
// writes the text, announces it in the ready file and keeps the file open
// until the stop file appears (or the helper is killed).
KEZ_TEST_HELPER(hold_file_open) {
  std::unique_ptr<File> file;
  Status status =
      Platform::Default()->NewFile(args[0], OpenMode::kCreateAlways, &file);
  if (!status.ok()) return 100 + CodeOf(status);
  if (!file->Write(args[1].data(), args[1].size()).ok()) return 99;
  WriteWholeFile(args[2], "ready");
  // Never outlives a test that failed before it asked for the stop.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while (stat(args[3].c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return 97;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return file->Close().ok() ? 0 : 98;
}

// args: file.  Exit code: the cause of RemoveFile.
KEZ_TEST_HELPER(remove_file) {
  return CodeOf(Platform::Default()->RemoveFile(args[0]));
}

// args: from, to.  Exit code: the cause of RenameFile.
KEZ_TEST_HELPER(rename_file) {
  return CodeOf(Platform::Default()->RenameFile(args[0], args[1]));
}

// Waits up to 30 s for `done`; true when it came.
template <typename Condition>
bool WaitFor(Condition done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Descriptors of this process open on `path`.
int DescriptorsOn(const std::string& path) {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++count;
  }
  return count;
}

class FilesInUse : public ::testing::Test {
 protected:
  FilesInUse()
      : drives_(temp_.path(), "d"),
        lockDir_("KEZ_LOCK_DIR", temp_.Sub("locks")) {}

  std::unique_ptr<File> Open(const std::string& path, OpenMode mode) {
    std::unique_ptr<File> file;
    Status status = platform_->NewFile(path, mode, &file);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return file;
  }
  std::unique_ptr<File> OpenWith(const std::string& path, OpenMode mode,
                                 const std::string& text) {
    auto file = Open(path, mode);
    if (file != nullptr) {
      EXPECT_TRUE(file->Write(text.data(), text.size()).ok());
    }
    return file;
  }
  // The Linux path of `relative` on drive d.
  std::string D(const std::string& relative) const {
    return drives_.folder('d') + "/" + relative;
  }
  FileError RemoveCause(const std::string& path) {
    return platform_->RemoveFile(path).cause();
  }
  FileError RenameCause(const std::string& from, const std::string& to) {
    return platform_->RenameFile(from, to).cause();
  }

  Platform* platform_ = Platform::Default();
  test::TempDir temp_;
  test::ScopedDrives drives_;
  test::ScopedSetting lockDir_;
};

// ---- In this process

TEST_F(FilesInUse, FileOpenForWritingIsNeitherRemovedNorRenamed) {
  const struct {
    const char* name;
    OpenMode mode;
  } kModes[] = {{"read-write", OpenMode::kReadWrite},
                {"open-always", OpenMode::kOpenAlways},
                {"create-always", OpenMode::kCreateAlways}};
  for (const auto& c : kModes) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(D("rec.avi"), "head");
    WriteWholeFile(D("other.avi"), "other");
    auto file = Open("D:\\rec.avi", c.mode);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->Seek(0, Whence::kEnd).ok());
    ASSERT_TRUE(file->Write("+1", 2).ok());

    Status removed = platform_->RemoveFile("d:\\REC.AVI");
    EXPECT_EQ(removed.cause(), FileError::kSharingViolation);
    EXPECT_EQ(removed.context(), "d:\\REC.AVI");
    EXPECT_EQ(RenameCause("D:\\rec.avi", "D:\\moved.avi"),
              FileError::kSharingViolation);
    // Replacing it by a rename would take its file away just the same.
    Status replaced = platform_->RenameFile("D:\\other.avi", "D:\\rec.avi");
    EXPECT_EQ(replaced.cause(), FileError::kSharingViolation);
    EXPECT_EQ(replaced.context(), "D:\\rec.avi");
    EXPECT_EQ(ReadWholeFile(D("other.avi")), "other");

    // The writer goes on into the file that is still there.
    ASSERT_TRUE(file->Write("+2", 2).ok());
    const std::string expected =
        c.mode == OpenMode::kCreateAlways ? "+1+2" : "head+1+2";
    EXPECT_EQ(ReadWholeFile(D("rec.avi")), expected);
    EXPECT_FALSE(platform_->FileExists("D:\\moved.avi"));

    ASSERT_TRUE(file->Close().ok());
    EXPECT_TRUE(platform_->RenameFile("D:\\rec.avi", "D:\\moved.avi").ok());
    EXPECT_TRUE(platform_->RemoveFile("D:\\moved.avi").ok());
    EXPECT_TRUE(platform_->RemoveFile("D:\\other.avi").ok());
    EXPECT_FALSE(platform_->FileExists("D:\\moved.avi"));
  }
}

TEST_F(FilesInUse, DestroyingTheFileEndsTheMark) {
  auto file = OpenWith("D:\\a.wav", OpenMode::kCreateAlways, "x");
  ASSERT_EQ(RemoveCause("D:\\a.wav"), FileError::kSharingViolation);
  file.reset();  // without Close
  EXPECT_TRUE(platform_->RemoveFile("D:\\a.wav").ok());
}

TEST_F(FilesInUse, FilesOpenForReadingAreNotInUse) {
  WriteWholeFile(D("a.avi"), "a");
  WriteWholeFile(D("b.avi"), "b");
  auto a = Open("D:\\a.avi", OpenMode::kRead);
  auto b = Open("D:\\b.avi", OpenMode::kRead);
  EXPECT_TRUE(platform_->RemoveFile("D:\\a.avi").ok());
  EXPECT_TRUE(platform_->RenameFile("D:\\b.avi", "D:\\c.avi").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\a.avi"));
  EXPECT_EQ(ReadWholeFile(D("c.avi")), "b");
}

TEST_F(FilesInUse, TheMarkIsOnTheFileNotOnTheName) {
  auto file = OpenWith("D:\\target.avi", OpenMode::kCreateAlways, "data");
  ASSERT_EQ(symlink(D("target.avi").c_str(), D("link.avi").c_str()), 0);
  ASSERT_EQ(link(D("target.avi").c_str(), D("hard.avi").c_str()), 0);

  // A link is removed itself and is never in use; what it points to stays.
  EXPECT_TRUE(platform_->RemoveFile("D:\\link.avi").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\link.avi"));
  // Another name of the same file is the file in use.
  EXPECT_EQ(RemoveCause("D:\\hard.avi"), FileError::kSharingViolation);
  EXPECT_EQ(RemoveCause("D:\\target.avi"), FileError::kSharingViolation);
  EXPECT_EQ(ReadWholeFile(D("target.avi")), "data");
  file.reset();

  // A file opened for writing through a link is in use under its own name,
  // and the link still goes.
  ASSERT_EQ(symlink(D("target.avi").c_str(), D("link.avi").c_str()), 0);
  file = OpenWith("D:\\link.avi", OpenMode::kOpenAlways, "DA");
  EXPECT_EQ(RemoveCause("D:\\target.avi"), FileError::kSharingViolation);
  EXPECT_TRUE(platform_->RemoveFile("D:\\link.avi").ok());
  EXPECT_EQ(ReadWholeFile(D("target.avi")), "DAta");
}

TEST_F(FilesInUse, ReadOnlyFileStaysAccessDenied) {
  auto file = OpenWith("D:\\ro.avi", OpenMode::kCreateAlways, "r");
  ASSERT_EQ(chmod(D("ro.avi").c_str(), 0444), 0);
  EXPECT_EQ(RemoveCause("D:\\ro.avi"), FileError::kAccessDenied);
  file.reset();
  EXPECT_EQ(RemoveCause("D:\\ro.avi"), FileError::kAccessDenied);
  ASSERT_TRUE(platform_->SetAttributes("D:\\ro.avi", kAttrNormal).ok());
  EXPECT_TRUE(platform_->RemoveFile("D:\\ro.avi").ok());
}

TEST_F(FilesInUse, WriteOnlyFileIsStillFoundInUse) {
  // Made write-only after it was opened: a delete by its owner cannot open
  // it for reading and must still find the writer.
  auto file = OpenWith("D:\\wo.avi", OpenMode::kCreateAlways, "w");
  ASSERT_EQ(chmod(D("wo.avi").c_str(), 0200), 0);
  EXPECT_EQ(RemoveCause("D:\\wo.avi"), FileError::kSharingViolation);
  file.reset();
  EXPECT_TRUE(platform_->RemoveFile("D:\\wo.avi").ok());
}

TEST_F(FilesInUse, UpdateLeavesAFileInUseAlone) {
  WriteWholeFile(D("set.ini"), "[a]\n");
  auto file = Open("D:\\set.ini", OpenMode::kReadWrite);
  bool called = false;
  Status status = platform_->UpdateFile("D:\\set.ini", [&](std::string* text) {
    called = true;
    *text = "replaced";
    return true;
  });
  EXPECT_EQ(status.cause(), FileError::kSharingViolation);
  EXPECT_FALSE(called);
  EXPECT_EQ(ReadWholeFile(D("set.ini")), "[a]\n");
  file.reset();

  // Readers do not count; the update replaces the file under them.
  auto reader = Open("D:\\set.ini", OpenMode::kRead);
  EXPECT_TRUE(platform_
                  ->UpdateFile("D:\\set.ini",
                               [](std::string* text) {
                                 *text += "k=1\n";
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(ReadWholeFile(D("set.ini")), "[a]\nk=1\n");
}

// A writer killed between writing its replacement and the rename leaves
// the replacement; the next update removes those of writers that are gone
// and nothing else.
TEST_F(FilesInUse, UpdateRemovesReplacementsOfEndedWriters) {
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string gone = std::to_string(ended);
  const std::string alive = std::to_string(getpid());

  WriteWholeFile(D("set.ini"), "[a]\n");
  WriteWholeFile(D(".set.ini.tmp-" + gone + "-3"), "[a]\nk=");
  WriteWholeFile(D(".set.ini.tmp-" + alive + "-900"), "mid-update");
  WriteWholeFile(D(".other.ini.tmp-" + gone + "-1"), "not this file's");
  WriteWholeFile(D("target"), "kept");
  ASSERT_EQ(
      symlink(D("target").c_str(), D(".set.ini.tmp-" + gone + "-4").c_str()),
      0);

  ASSERT_TRUE(platform_
                  ->UpdateFile("D:\\set.ini",
                               [](std::string* text) {
                                 *text += "k=1\n";
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(ReadWholeFile(D("set.ini")), "[a]\nk=1\n");
  struct stat st;
  EXPECT_NE(lstat(D(".set.ini.tmp-" + gone + "-3").c_str(), &st), 0);
  EXPECT_EQ(ReadWholeFile(D(".set.ini.tmp-" + alive + "-900")), "mid-update");
  EXPECT_EQ(ReadWholeFile(D(".other.ini.tmp-" + gone + "-1")),
            "not this file's");
  EXPECT_EQ(lstat(D(".set.ini.tmp-" + gone + "-4").c_str(), &st), 0);
  EXPECT_EQ(ReadWholeFile(D("target")), "kept");
}

TEST_F(FilesInUse, RemoveTreePassesOverAFileInUse) {
  for (const char* folder : {"rec", "rec/day", "rec/day/cam1", "rec/other"})
    ASSERT_EQ(mkdir(D(folder).c_str(), 0777), 0);
  WriteWholeFile(D("rec/day/cam1/done.avi"), "d");
  WriteWholeFile(D("rec/day/cam1/ro.avi"), "r");
  ASSERT_EQ(chmod(D("rec/day/cam1/ro.avi").c_str(), 0444), 0);
  WriteWholeFile(D("rec/other/x.wav"), "x");
  auto file = OpenWith("D:\\rec\\day\\cam1\\open.avi", OpenMode::kCreateAlways,
                       "recording");
  // In use and read-only: made writable for the delete, read-only again
  // when it stays.
  auto held = OpenWith("D:\\rec\\day\\held.avi", OpenMode::kCreateAlways, "h");
  ASSERT_EQ(chmod(D("rec/day/held.avi").c_str(), 0444), 0);

  Status status = RemoveTree(platform_, "D:\\rec");
  EXPECT_EQ(status.cause(), FileError::kSharingViolation);
  EXPECT_FALSE(platform_->FileExists("D:\\rec\\day\\cam1\\done.avi"));
  EXPECT_FALSE(platform_->FileExists("D:\\rec\\day\\cam1\\ro.avi"));
  EXPECT_FALSE(platform_->FileExists("D:\\rec\\other"));
  EXPECT_EQ(ReadWholeFile(D("rec/day/cam1/open.avi")), "recording");
  FindData info;
  ASSERT_TRUE(platform_->GetFileInfo("D:\\rec\\day\\held.avi", &info).ok());
  EXPECT_NE(info.attributes & kAttrReadOnly, 0u);
  // The folders above the files in use stay, the writer goes on.
  EXPECT_TRUE(platform_->FileExists("D:\\rec\\day\\cam1"));
  ASSERT_TRUE(file->Write("+", 1).ok());
  EXPECT_EQ(ReadWholeFile(D("rec/day/cam1/open.avi")), "recording+");

  file.reset();
  held.reset();
  EXPECT_TRUE(RemoveTree(platform_, "D:\\rec").ok());
  EXPECT_FALSE(platform_->FileExists("D:\\rec"));
}

// A writer that opens a file while a delete or rename holds it must end up
// with the file its path names afterwards, never with one that lost its
// name: it would record into nothing (or into the renamed file).  The test
// holds the file as the platform's removals do, waits until the writer has
// opened it, then removes or renames it and lets go.
TEST_F(FilesInUse, WriterOpeningDuringARemovalGetsTheFileThatIsThere) {
  const struct {
    const char* name;
    OpenMode mode;
    bool rename;
    FileError cause;         // of the writer's open
    const char* atPath;      // afterwards, after the writer wrote "new"
    const char* movedAside;  // the renamed file afterwards
  } kCases[] = {
      {"create-always, removed", OpenMode::kCreateAlways, false,
       FileError::kNone, "new", nullptr},
      {"open-always, removed", OpenMode::kOpenAlways, false, FileError::kNone,
       "new", nullptr},
      {"read-write, removed", OpenMode::kReadWrite, false,
       FileError::kFileNotFound, nullptr, nullptr},
      {"create-always, renamed", OpenMode::kCreateAlways, true,
       FileError::kNone, "new", "old"},
      {"open-always, renamed", OpenMode::kOpenAlways, true, FileError::kNone,
       "new", "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = D("rec.avi");
    WriteWholeFile(path, "old");
    int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    auto writer = std::async(std::launch::async, [&] {
      std::unique_ptr<File> file;
      Status status = platform_->NewFile("D:\\rec.avi", c.mode, &file);
      if (status.ok()) status = file->Write("new", 3);
      return status.cause();
    });
    EXPECT_TRUE(WaitFor([&] {
      return DescriptorsOn(path) >= 2 ||
             writer.wait_for(std::chrono::seconds(0)) ==
                 std::future_status::ready;
    }));
    if (c.rename) {
      ASSERT_EQ(rename(path.c_str(), D("aside.avi").c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    close(holder);

    EXPECT_EQ(writer.get(), c.cause);
    if (c.atPath != nullptr) {
      EXPECT_EQ(ReadWholeFile(path), c.atPath);
    } else {
      EXPECT_FALSE(platform_->FileExists("D:\\rec.avi"));
    }
    if (c.movedAside != nullptr) {
      EXPECT_EQ(ReadWholeFile(D("aside.avi")), c.movedAside);
    }
    unlink(path.c_str());
    unlink(D("aside.avi").c_str());
  }
}

// ---- Across processes

class FilesInUseAcrossProcesses : public FilesInUse {
 protected:
  // Starts a helper that holds D:\rec\rec.avi open for writing.
  pid_t StartHolder() {
    pid_t pid = StartHelper("hold_file_open",
                            {"D:\\rec\\rec.avi", "recording", ready_, stop_});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return !ReadWholeFile(ready_).empty(); }));
    return pid;
  }

  // Outside the drive, which the test's deletes may empty.
  const std::string ready_ = temp_.Sub("ready");
  const std::string stop_ = temp_.Sub("stop");
};

TEST_F(FilesInUseAcrossProcesses, FileAnotherProcessWritesIsInUseUntilItEnds) {
  const struct {
    const char* name;
    bool kill;
    int exitCode;
  } kEnds[] = {{"closes and exits", false, 0}, {"killed", true, 128 + SIGKILL}};
  for (const auto& c : kEnds) {
    SCOPED_TRACE(c.name);
    unlink(ready_.c_str());
    unlink(stop_.c_str());
    ASSERT_EQ(mkdir(D("rec").c_str(), 0777), 0);
    WriteWholeFile(D("rec/other.avi"), "other");
    pid_t holder = StartHolder();

    EXPECT_EQ(RemoveCause("D:\\rec\\rec.avi"), FileError::kSharingViolation);
    EXPECT_EQ(RenameCause("D:\\rec\\rec.avi", "D:\\rec\\moved.avi"),
              FileError::kSharingViolation);
    EXPECT_EQ(RenameCause("D:\\rec\\other.avi", "D:\\rec\\rec.avi"),
              FileError::kSharingViolation);
    EXPECT_EQ(RemoveTree(platform_, "D:\\rec").cause(),
              FileError::kSharingViolation);
    EXPECT_EQ(ReadWholeFile(D("rec/rec.avi")), "recording");
    EXPECT_FALSE(platform_->FileExists("D:\\rec\\other.avi"));  // the tree's

    if (c.kill) {
      ASSERT_EQ(kill(holder, SIGKILL), 0);
    } else {
      WriteWholeFile(stop_, "stop");
    }
    EXPECT_EQ(WaitHelper(holder), c.exitCode);
    EXPECT_TRUE(platform_->RemoveFile("D:\\rec\\rec.avi").ok());
    EXPECT_TRUE(RemoveTree(platform_, "D:\\rec").ok());
    EXPECT_FALSE(platform_->FileExists("D:\\rec"));
  }
}

TEST_F(FilesInUseAcrossProcesses, AnotherProcessCannotRemoveWhatThisOneWrites) {
  auto file = OpenWith("D:\\rec.avi", OpenMode::kCreateAlways, "recording");
  WriteWholeFile(D("other.avi"), "other");
  EXPECT_EQ(test::RunHelper("remove_file", {"D:\\rec.avi"}),
            static_cast<int>(FileError::kSharingViolation));
  EXPECT_EQ(test::RunHelper("rename_file", {"D:\\other.avi", "D:\\rec.avi"}),
            static_cast<int>(FileError::kSharingViolation));
  EXPECT_EQ(ReadWholeFile(D("rec.avi")), "recording");
  file.reset();
  EXPECT_EQ(test::RunHelper("remove_file", {"D:\\rec.avi"}), 0);
  EXPECT_FALSE(platform_->FileExists("D:\\rec.avi"));
}

}  // namespace
}  // namespace kez
