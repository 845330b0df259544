/*
 * Tests for a writer by trying the exclusive lock that its shared flock would refuse.
 */
#include "tools/kezctl/in_use.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kez::ctl {

bool FileInUse(const std::string& mapped) {
  const int fd =
      open(mapped.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int result;
  // EINTR means a signal broke the call, so it is retried.
  while ((result = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool inUse = result != 0 && errno == EWOULDBLOCK;
  if (result == 0) flock(fd, LOCK_UN);
  close(fd);
  return inUse;
}

}  // namespace kez::ctl
