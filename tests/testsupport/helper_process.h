// Tests that need a second process re-run their own binary as the helper:
//
//   KEZ_TEST_HELPER(hold_mutex) { ...; return 0; }   // in the test file
//   int rc = RunHelper("hold_mutex", {"arg"});       // in a test
//
// The binary's main (test_main.cpp) runs the named helper instead of the
// tests when given --kez-helper=<name>.
#ifndef TESTS_TESTSUPPORT_HELPER_PROCESS_H_
#define TESTS_TESTSUPPORT_HELPER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kez::test {

using HelperFunction = int (*)(const std::vector<std::string>& args);

struct HelperRegistration {
  HelperRegistration(const char* name, HelperFunction function);
};

#define KEZ_TEST_HELPER(name)                                            \
  static int KezHelper_##name(const std::vector<std::string>& args);     \
  static ::kez::test::HelperRegistration kez_helper_registration_##name( \
      #name, KezHelper_##name);                                          \
  static int KezHelper_##name(                                           \
      [[maybe_unused]] const std::vector<std::string>& args)

// Runs the helper in a child process and waits; returns its exit code
// (128 + signal number when it was killed).
int RunHelper(const std::string& name, const std::vector<std::string>& args = {});
// Starts the helper in a child process without waiting; returns its pid.
pid_t StartHelper(const std::string& name, const std::vector<std::string>& args = {});
// Waits for a child started by StartHelper; exit code as RunHelper.
int WaitHelper(pid_t pid);

// Used by main.
int RunHelperIfRequested(int argc, char** argv, bool* ran);

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_HELPER_PROCESS_H_
