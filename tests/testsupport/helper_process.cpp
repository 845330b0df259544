/*
 * Runs named functions in child processes made from the test binary itself. Static registrations
 * fill a name table before main; StartHelper executes the same binary with a flag naming the
 * helper, and RunHelperIfRequested in the child looks that name up and calls it.
 */
#include "testsupport/helper_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace kez::test {
namespace {

std::map<std::string, HelperFunction>& Registry() {
  // Created on first use, so registrations from other source files work in any initialization
  // order, and never destroyed.
  static auto* registry = new std::map<std::string, HelperFunction>;
  return *registry;
}

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return buffer;
}

}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperFunction function) {
  Registry()[name] = function;
}

pid_t StartHelper(const std::string& name, const std::vector<std::string>& args) {
  std::string self = SelfPath();
  std::vector<std::string> argv_strings = {self, "--kez-helper=" + name};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    // Reached only if execv fails; _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(127);
  }
  return pid;
}

int WaitHelper(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 is reported as 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunHelper(const std::string& name, const std::vector<std::string>& args) {
  pid_t pid = StartHelper(name, args);
  if (pid < 0) return -1;
  return WaitHelper(pid);
}

int RunHelperIfRequested(int argc, char** argv, bool* ran) {
  *ran = false;
  const char kFlag[] = "--kez-helper=";
  if (argc < 2 || std::strncmp(argv[1], kFlag, sizeof kFlag - 1) != 0) return 0;
  *ran = true;
  std::string name = argv[1] + sizeof kFlag - 1;
  auto it = Registry().find(name);
  if (it == Registry().end()) {
    std::fprintf(stderr, "no test helper named %s\n", name.c_str());
    return 126;
  }
  // Skips the program name and the flag, so the helper sees only its own arguments.
  std::vector<std::string> args(argv + 2, argv + argc);
  return it->second(args);
}

}  // namespace kez::test
