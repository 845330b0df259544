// ASCII helpers for names that Windows compares without regard to case
// (file names, INI sections and keys).  Pure functions.
#ifndef PLATFORM_ASCII_UTIL_H_
#define PLATFORM_ASCII_UTIL_H_

#include <string>

namespace kez {

inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// `text` without the blanks (spaces and tabs) at either end.
inline std::string TrimBlanks(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

}  // namespace kez

#endif  // PLATFORM_ASCII_UTIL_H_
