/*
 * Gives a test program one temporary folder, a set of drives and a platform whose clock and
 * free-space answers a test can override. SetUp creates the folder first, because the settings,
 * the drives and the library path are all built from it, and installs the platform last. The
 * static accessors read the same three pointers, so they are usable only after SetUp, and Folder
 * only until TearDown. Overrides are kept under a mutex, and calls without an override go on to
 * FaultPlatform.
 */
#include "testlib/core_exports_environment.h"

#include <stdlib.h>

#include <cctype>
#include <memory>

#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez::test {
namespace {

// Made once and never destroyed: the application object may use them until
// the process ends.
TempDir* temp = nullptr;
CoreExportsPlatform* platform = nullptr;
ScopedDrives* drives = nullptr;

}  // namespace

CoreExportsPlatform::CoreExportsPlatform(std::string libraryPath)
    : libraryPath_(std::move(libraryPath)) {}

void CoreExportsPlatform::PinLocalTime(const KezSystemTime& time) {
  std::lock_guard<std::mutex> lock(mutex_);
  pinned_ = true;
  pinnedTime_ = time;
}

void CoreExportsPlatform::UnpinLocalTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  pinned_ = false;
}

void CoreExportsPlatform::FailFreeSpaceQuery(char letter) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored in lower case, as DiskFreeSpace lowers the letter before its lookup, so 'C' and 'c'
  // name the same drive.
  failingFree_.insert(static_cast<char>(std::tolower(letter)));
}

void CoreExportsPlatform::ClearFreeSpaceFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  failingFree_.clear();
}

KezSystemTime CoreExportsPlatform::LocalTime() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pinned_) return pinnedTime_;
  }
  // Reached with the lock released, so the base class reads its own clock without holding this
  // class's mutex.
  return FaultPlatform::LocalTime();
}

bool CoreExportsPlatform::DiskFreeSpace(const std::string& path,
                                        uint64_t* availableToCaller,
                                        uint64_t* total, uint64_t* totalFree) {
  // Paths without a drive prefix skip the check and go to the base class. With 'c' set to fail,
  // "C:\x" matches and reports zero sizes and false.
  if (path.size() >= 2 && path[1] == ':') {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failingFree_.count(static_cast<char>(std::tolower(path[0]))) != 0) {
      *availableToCaller = *total = *totalFree = 0;
      return false;
    }
  }
  return FaultPlatform::DiskFreeSpace(path, availableToCaller, total,
                                      totalFree);
}

::testing::Environment* CoreExportsEnvironment::Add(std::string driveSpec) {
  // gtest takes ownership of the environment and deletes it, so it must come from new and must not
  // be deleted by the caller.
  return ::testing::AddGlobalTestEnvironment(
      new CoreExportsEnvironment(std::move(driveSpec)));
}

CoreExportsPlatform& CoreExportsEnvironment::Platform() { return *platform; }

std::string CoreExportsEnvironment::Folder() { return temp->path(); }

std::string CoreExportsEnvironment::DriveFolder(char letter) {
  return drives->folder(letter);
}

void CoreExportsEnvironment::SetUp() {
  temp = new TempDir;
  // The last argument replaces a value already in the environment, so settings from the calling
  // shell do not leak into the tests.
  setenv("KEZ_EXE_FOLDER", temp->path().c_str(), 1);
  setenv("KEZ_LOCK_DIR", temp->path().c_str(), 1);
  unsetenv("KEZ_DEBUG_OUTPUT");
  drives = new ScopedDrives(temp->path(), drives_);
  platform = new CoreExportsPlatform(temp->Sub("libKezLocalWriter.so"));
  SetPlatform(platform);
}

void CoreExportsEnvironment::TearDown() {
  // The folder goes; the platform and the settings stay for the teardown at
  // exit, which finds every writer already disconnected.
  delete temp;
  // Cleared so that no dangling pointer remains.
  temp = nullptr;
}

}  // namespace kez::test
