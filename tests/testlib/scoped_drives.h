// Test helpers that point the platform's settings at temporary folders.
//
//   TempDir temp;
//   ScopedDrives drives(temp.path(), "d;e,type=removable,capacity_mb=100");
//   drives.folder('d')      // temp.path() + "/drive_d", created
//   ScopedSetting lockDir("KEZ_LOCK_DIR", temp.Sub("locks"));
//
// Each sets its environment variable and reloads the platform settings
// (ReloadPlatformSettings); the destructor restores the previous value and
// reloads again.  Use them before the code under test starts threads.
#ifndef TESTS_TESTLIB_SCOPED_DRIVES_H_
#define TESTS_TESTLIB_SCOPED_DRIVES_H_

#include <memory>
#include <string>

namespace kez::test {

// Sets one environment variable (null value: unsets it) for the scope.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const char* value);
  ScopedSetting(const char* name, const std::string& value)
      : ScopedSetting(name, value.c_str()) {}
  ~ScopedSetting();
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string previous_;
};

// KEZ_DRIVES for folders below `base`: `drives` lists letters separated by
// ';', each optionally followed by ",type=..." and ",capacity_mb=N" options
// exactly as KEZ_DRIVES takes them.  Drive x gets the folder base/drive_x,
// which is created.
class ScopedDrives {
 public:
  ScopedDrives(const std::string& base, const std::string& drives);
  ~ScopedDrives();
  ScopedDrives(const ScopedDrives&) = delete;
  ScopedDrives& operator=(const ScopedDrives&) = delete;

  // The folder of drive `letter` (whether it was listed or not).
  std::string folder(char letter) const;
  // The KEZ_DRIVES value that was set.
  const std::string& spec() const { return spec_; }

 private:
  std::string base_;
  std::string spec_;
  std::unique_ptr<ScopedSetting> setting_;
};

}  // namespace kez::test

#endif  // TESTS_TESTLIB_SCOPED_DRIVES_H_
