// Whether a recording is being written right now.
#ifndef TOOLS_KEZCTL_IN_USE_H_
#define TOOLS_KEZCTL_IN_USE_H_

#include <string>

namespace kez::ctl {

// True while a process holds the file (a Linux path) open for writing
// through the platform layer: such a writer keeps a shared flock on it, so
// an exclusive one is refused.  The probe holds nothing: a writer opening
// the file at that moment waits a few microseconds at most.  A file system
// without flock, or a file that cannot be opened, counts as not in use (the
// layer cannot tell either).
bool FileInUse(const std::string& mapped);

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_IN_USE_H_
