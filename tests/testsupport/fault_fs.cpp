/*
 * Runs a FUSE program as a child process and controls it through a control file. Mount forks the
 * program and polls until the mountpoint reports a FUSE file system. Set then writes one line to
 * the control file, Status reads its whole text and Counter picks one number out of that text.
 * Unmount, which the destructor also calls, detaches the mount and reaps the child; a negative
 * daemon_ makes it a no-op.
 */
#include "testsupport/fault_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace kez::test {
namespace {

constexpr long kFuseMagic = 0x65735546;

// The mountpoint is a plain folder before the mount, so only the file system type tells the two
// apart; a failing statfs counts as not mounted.
bool IsFuseMount(const std::string& path) {
  struct statfs st {};
  return statfs(path.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

}  // namespace

FaultFs::~FaultFs() { Unmount(); }

bool FaultFs::Mount(const std::string& faultfsPath, const std::string& backing,
                    const std::string& mountpoint, std::string* why) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = std::string("/dev/fuse: ") + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(backing, ec);
  std::filesystem::create_directories(mountpoint, ec);
  // With -f a FUSE program stays in the foreground, so the forked pid remains the one to wait for
  // and kill.
  std::vector<std::string> command = {faultfsPath, backing, mountpoint, "-f"};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  // Stored before the wait, because Unmount on time-out needs both.
  daemon_ = pid;
  mountpoint_ = mountpoint;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!IsFuseMount(mountpoint)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child, so its pid must not be signalled later.
      daemon_ = -1;
      *why = faultfsPath + " ended before it mounted (exit " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             ", its reason is printed above)";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *why = faultfsPath + " did not mount within 30 s";
      Unmount();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FaultFs::Set(const std::string& line) {
  const int fd = open(control().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = line + "\n";
  const bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

std::string FaultFs::Status() const {
  const int fd = open(control().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

long FaultFs::Counter(const std::string& name) const {
  const std::string text = Status();
  const std::string key = name + "=";
  // The name must start a word: looking for "writes" passes over "failed_writes=3" and goes on.
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + 1)) {
    if (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\n')) {
      return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
    }
  }
  return -1;
}

void FaultFs::Unmount() {
  if (daemon_ < 0) return;
  if (IsFuseMount(mountpoint_)) {
    Set("normal");
    // Detached, so that a caller still inside cannot keep it.
    umount2(mountpoint_.c_str(), MNT_DETACH);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(daemon_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The blocking waitpid after the kill leaves no zombie.
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  daemon_ = -1;
}

}  // namespace kez::test
