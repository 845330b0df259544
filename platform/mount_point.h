// Whether a folder is the root of a file system of its own, for drives that
// must be mounted to count (KEZ_DRIVES "mount=required"): while the disk is
// not mounted its mount folder is a plain folder on the system disk, and
// recording into it would fill that disk instead.
//
// Thread safety: a pure function of the file system; any thread.
#ifndef PLATFORM_MOUNT_POINT_H_
#define PLATFORM_MOUNT_POINT_H_

#include <string>

namespace kez {

// True when `folder` (a Linux path) is a folder whose device differs from
// its parent's, or is "/" itself.  False when it is missing, not a folder,
// or its parent cannot be examined.  Two stat calls, no cache.  A bind mount
// of a folder of the same file system has its parent's device and does not
// count.
bool IsOwnMountPoint(const std::string& folder);

// IsOwnMountPoint as it was found at most kMountCheckMs ago: the free-space
// query runs several times a second for a drive being recorded to (and,
// near the free-space line, with every key frame and audio frame), and the
// answer may lag a mount or unmount by that much at most (intake, which may
// take a free-space figure of the last kRecentFreeSpaceMs, by both).
constexpr int kMountCheckMs = 500;
bool IsMountedRecently(const std::string& folder);

// True when drive `letter` (either case) is configured with
// "mount=required" and has no volume now because its folder is not a mount
// point (or is missing); *folder receives the folder.  For tools that tell
// an operator why a drive is missing.  Defined by the platform backend.
bool DriveAwaitsMount(char letter, std::string* folder);

}  // namespace kez

#endif  // PLATFORM_MOUNT_POINT_H_
