// Helpers of the Windows suites: a fresh folder on the test drive for each
// test, and helper processes made of the test binary itself.
#ifndef TESTS_WINDOWS_WIN_TEST_UTIL_H_
#define TESTS_WINDOWS_WIN_TEST_UTIL_H_

#include <string>
#include <vector>

namespace kez::test {

// A fresh folder below the root of KEZ_WIN_TEST_DRIVE ("R": R:\), or below
// the temporary folder when that is unset, removed with everything in it
// at the end.  Paths are Windows paths.
class WinTempFolder {
 public:
  WinTempFolder();
  ~WinTempFolder();
  WinTempFolder(const WinTempFolder&) = delete;
  WinTempFolder& operator=(const WinTempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "\" + relative
  std::string Sub(const std::string& relative) const;

 private:
  std::string path_;
};

// The drive letter of the test drive, upper case; 0 when none is set.
char TestDriveLetter();

// Runs this test binary as `--kez-win-helper=<name> args...` and waits up
// to 60 s for it; its exit code, or -1 when it could not be run or did not
// end in time.
int RunHelper(const std::string& name, const std::vector<std::string>& args);

// Starts the same helper without waiting; the process handle (close it
// with WaitHelper).
void* StartHelper(const std::string& name,
                  const std::vector<std::string>& args);
// Waits up to 60 s for a started helper; its exit code, or -1.
int WaitHelper(void* process);

// A helper: runs when the binary is started with --kez-win-helper=<name>.
using HelperMain = int (*)(const std::vector<std::string>& args);
struct HelperRegistration {
  HelperRegistration(const char* name, HelperMain main);
};
#define KEZ_WIN_HELPER(name, function) \
  static ::kez::test::HelperRegistration helper_##function(name, function)

// Called by main: runs the helper the arguments ask for; false when they
// ask for none.
bool RunHelperIfRequested(int argc, char** argv, int* exitCode);

}  // namespace kez::test

#endif  // TESTS_WINDOWS_WIN_TEST_UTIL_H_
