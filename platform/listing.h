// Folder listings as FindFirstFile gives them on NTFS, for every backend:
// the match of a name against a Windows wildcard pattern, and the order of
// the names.  Pure functions.
#ifndef PLATFORM_LISTING_H_
#define PLATFORM_LISTING_H_

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kez {

// Whether `name` matches the Windows wildcard `pattern` without regard to
// ASCII case: `*` any run, `?` one character; "*.*" matches every name and
// a trailing ".*" also matches a name without an extension.  Short (8.3)
// names play no part: "*.avi" does not match "x.avix".
bool PatternMatches(const std::string& pattern, const std::string& name);

// Sorts a listing in NTFS's order (case-insensitive), so that callers that
// take the first match see the same one on every file system and run.
void SortListing(std::vector<FindData>* entries);

}  // namespace kez

#endif  // PLATFORM_LISTING_H_
