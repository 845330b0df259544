// Recursive folder helpers over the platform layer.  They never follow a
// symbolic link: a link (kAttrReparsePoint) is listed and removed as an
// entry of its own, and what it points to is never entered or touched.
//
// Paths are joined with a backslash, as the Parts build them; any path the
// platform maps may be given.  Thread safety: as the platform.
#ifndef PLATFORM_FOLDER_WALK_H_
#define PLATFORM_FOLDER_WALK_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kez {

// `folder` and `name` joined by one backslash.
std::string JoinFolder(const std::string& folder, const std::string& name);

struct TreeEntry {
  std::string path;  // folder joined with the names below it
  FindData data;
};

// Every entry below `folder` (not the folder itself), depth first, each
// folder listed before its contents, names in listing order.  Fails when
// `folder` cannot be listed; entries that vanish meanwhile are skipped.
Status ListTree(Platform* platform, const std::string& folder,
                std::vector<TreeEntry>* entries);

// Removes `folder` and everything below it: files (read-only ones made
// writable first), links (the link only) and folders.  Goes on past entries
// it cannot remove (a file in use, for one: it stays as it was, and so do
// the folders above it) and returns the first failure; a missing folder is
// not an error.
Status RemoveTree(Platform* platform, const std::string& folder);

}  // namespace kez

#endif  // PLATFORM_FOLDER_WALK_H_
