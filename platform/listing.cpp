#include "platform/listing.h"

#include <algorithm>

#include "platform/ascii_util.h"

namespace kez {

namespace {

// Windows wildcard match without regard to ASCII case: `*` any run, `?` one
// character; "*.*" matches every name and a trailing ".*" also matches a
// name without an extension, as FindFirstFile does.
bool WildcardMatch(const char* pattern, const char* name) {
  const char* starPattern = nullptr;
  const char* starName = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      starPattern = ++pattern;
      starName = name;
    } else if (*pattern == '?' || LowerAscii(*pattern) == LowerAscii(*name)) {
      ++pattern;
      ++name;
    } else if (starPattern != nullptr) {
      pattern = starPattern;
      name = ++starName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  if (pattern[0] == '.' && pattern[1] == '*') {
    pattern += 2;
    while (*pattern == '*') ++pattern;
  }
  return *pattern == '\0';
}

}  // namespace

bool PatternMatches(const std::string& pattern, const std::string& name) {
  if (pattern == "*" || pattern == "*.*") return true;
  return WildcardMatch(pattern.c_str(), name.c_str());
}

void SortListing(std::vector<FindData>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const FindData& a, const FindData& b) {
              size_t n = std::min(a.name.size(), b.name.size());
              for (size_t i = 0; i < n; ++i) {
                char x = LowerAscii(a.name[i]), y = LowerAscii(b.name[i]);
                if (x != y) return x < y;
              }
              if (a.name.size() != b.name.size())
                return a.name.size() < b.name.size();
              return a.name < b.name;
            });
}

}  // namespace kez
