// For in-process tests that call the exports of the core linked into the
// test program: the settings the module reads at its first use (host
// executable folder, lock folder, drives) point into one temporary folder
// for the whole program, and a CoreExportsPlatform stays installed until
// the process ends (the application object lives until exit and uses the
// platform while it is torn down).
//
//   [[maybe_unused]] ::testing::Environment* const kEnvironment =
//       CoreExportsEnvironment::Add("a;c,type=cdrom;d");
//   ...
//   CoreExportsEnvironment::Platform().SetFreeSpace('a', 600 * kMB);
//   KezWriterConnect(...);
//
// Add must run before main (a namespace-scope initialiser, as above); the
// drives are made in SetUp, before the first test.
#ifndef TESTS_TESTLIB_CORE_EXPORTS_ENVIRONMENT_H_
#define TESTS_TESTLIB_CORE_EXPORTS_ENVIRONMENT_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "testlib/fault_platform.h"

namespace kez::test {

// A FaultPlatform whose library file lies in the temporary folder (so that
// "KezNetWriter.ini" is written there), whose local time can be pinned, and
// whose free-space query can be made to fail for one drive while the drive
// stays listed.
class CoreExportsPlatform : public FaultPlatform {
 public:
  explicit CoreExportsPlatform(std::string libraryPath);

  // LocalTime() returns `time` until Unpin (waits, sleeps, UnixTime and the
  // virtual clock are not affected).
  void PinLocalTime(const KezSystemTime& time);
  void UnpinLocalTime();
  void FailFreeSpaceQuery(char letter);
  void ClearFreeSpaceFailures();

  std::string LibraryPath() override { return libraryPath_; }
  KezSystemTime LocalTime() override;
  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override;

 private:
  const std::string libraryPath_;
  std::mutex mutex_;
  bool pinned_ = false;         // GUARDED_BY(mutex_)
  KezSystemTime pinnedTime_{};  // GUARDED_BY(mutex_)
  std::set<char> failingFree_;  // GUARDED_BY(mutex_), lower case
};

class CoreExportsEnvironment : public ::testing::Environment {
 public:
  // Registers the environment with gtest.  `drives` as ScopedDrives takes
  // them ("a;c,type=cdrom;d,capacity_mb=100").
  static ::testing::Environment* Add(std::string drives);

  static CoreExportsPlatform& Platform();
  static std::string Folder();                  // the temporary folder
  static std::string DriveFolder(char letter);  // Folder()/drive_<letter>

  void SetUp() override;
  void TearDown() override;

 private:
  explicit CoreExportsEnvironment(std::string drives)
      : drives_(std::move(drives)) {}
  std::string drives_;
};

}  // namespace kez::test

#endif  // TESTS_TESTLIB_CORE_EXPORTS_ENVIRONMENT_H_
