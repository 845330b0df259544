/*
 * Runs a registered helper in a child process whose mounts stay out of the parent's view, and
 * turns its end into a test result. RunInPrivateMounts starts the child and polls it against a
 * deadline; the child calls InPrivateMounts before it mounts. The two sides agree through a marker
 * appended as the last argument, which says whether unshare(1) has made the namespace or the
 * helper must make it. A failure to get one ends as kNoMount, which ExpectHelperPasses reports as
 * a skip.
 */
#include "testsupport/private_mounts.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "testsupport/helper_process.h"

namespace kez::test {
namespace {

const char kInNamespace[] = "in-namespace";
const char kEnterNamespace[] = "enter-namespace";

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Called before the exec: once unshare runs in the child, /proc/self/exe would name unshare, not
// the test binary. readlink adds no terminator, so one byte is kept for it.
std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  buffer[n] = '\0';
  return buffer;
}

std::vector<std::string> UnshareCommand() {
  std::vector<std::string> command = {"unshare", "--mount", "--propagation",
                                      "private"};
  if (geteuid() != 0) command.push_back("--map-root-user");
  return command;
}

// Tries the same prefix on `true`, so a refusal is noticed while the fallback is still open.
bool UnshareWorks() {
  std::string command;
  for (const std::string& part : UnshareCommand()) command += part + " ";
  return std::system((command + "true >/dev/null 2>&1").c_str()) == 0;
}

// Must run before the process has a second thread (a sanitizer's runtime
// may have started one already; the namespace is then refused).
bool EnterPrivateMounts(std::string* why) {
  // Read before unshare: in a new user namespace without a map both calls return the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (uid != 0) {
    // Without privilege the kernel takes a gid_map only after setgroups is denied, so this write
    // comes first.
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      *why = "cannot map the user to root in a user namespace";
      return false;
    }
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making the mounts private: ") + std::strerror(errno);
    return false;
  }
  return true;
}

pid_t StartInNamespace(const std::string& name,
                       const std::vector<std::string>& args) {
  std::vector<std::string> withMarker = args;
  if (!UnshareWorks()) {
    withMarker.push_back(kEnterNamespace);
    return StartHelper(name, withMarker);
  }
  withMarker.push_back(kInNamespace);
  std::vector<std::string> command = UnshareCommand();
  command.push_back(SelfPath());
  command.push_back("--kez-helper=" + name);
  command.insert(command.end(), withMarker.begin(), withMarker.end());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // A failed exec counts as no mount; _exit leaves the exit handlers copied from the parent
    // unrun.
    _exit(kNoMount);
  }
  return pid;
}

}  // namespace

int RunInPrivateMounts(const std::string& name,
                       const std::vector<std::string>& args, int seconds) {
  const pid_t pid = StartInNamespace(name, args);
  if (pid < 0) return kNoMount;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // unshare without --fork becomes the helper by exec, so SIGKILL reaches the helper itself; the
  // blocking waitpid then reaps it.
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

bool InPrivateMounts(std::vector<std::string>* args, std::string* why) {
  if (args->empty()) {
    *why = "the helper was not started by RunInPrivateMounts";
    return false;
  }
  const std::string marker = args->back();
  args->pop_back();
  if (marker == kInNamespace) return true;
  return EnterPrivateMounts(why);
}

int NoMount(const std::string& why) {
  std::fprintf(stderr, "no private mount: %s\n", why.c_str());
  std::fflush(stderr);
  return kNoMount;
}

void ExpectHelperPasses(const std::string& name,
                        const std::vector<std::string>& args, int seconds,
                        const std::string& what) {
  const int rc = RunInPrivateMounts(name, args, seconds);
  // GTEST_SKIP and ASSERT_NE return from this function only, so a calling test goes on after it.
  if (rc == kNoMount) {
    GTEST_SKIP() << "this machine cannot mount " << what
                 << " in a private mount namespace (the reason is printed "
                    "above)";
  }
  ASSERT_NE(rc, -1) << "the helper hung and was killed";
  EXPECT_EQ(rc, 0) << "the helper printed what failed";
}

}  // namespace kez::test
