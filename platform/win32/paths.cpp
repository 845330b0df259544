// Paths: ANSI text to the wide form of the Win32 calls, and the Win32
// errors translated into the file-exception causes.
#include <string>

#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {

// Converts in two passes: the first call, with no buffer, returns the length, the second fills a
// string of that size. The length is passed explicitly, so no terminator is counted. Empty text
// and a failed conversion both give an empty string, which callers cannot tell apart.
std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

// The reverse of Widen, for the active code page. Characters that do not fit are replaced rather
// than refused, so a caller that will reopen a file by the result has to pass lossy and check it,
// as FindFiles does.
std::string Narrow(const std::wstring& text, bool* lossy) {
  if (lossy != nullptr) *lossy = false;
  if (text.empty()) return {};
  BOOL usedDefault = FALSE;
  // UTF-8 and some other code pages take no "used default" flag.
  const UINT codePage = GetACP();
  // For these code pages the call fails unless the flags are zero and the used-default pointer is
  // null. Elsewhere WC_NO_BEST_FIT_CHARS stops a lookalike letter from being substituted without
  // usedDefault being set.
  const bool canTell = codePage != CP_UTF8 && codePage != 54936;
  int n = WideCharToMultiByte(codePage, canTell ? WC_NO_BEST_FIT_CHARS : 0,
                              text.data(), static_cast<int>(text.size()),
                              nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    if (lossy != nullptr) *lossy = true;
    return {};
  }
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(codePage, canTell ? WC_NO_BEST_FIT_CHARS : 0, text.data(),
                      static_cast<int>(text.size()), narrow.data(), n, nullptr,
                      canTell ? &usedDefault : nullptr);
  if (lossy != nullptr) {
    *lossy = usedDefault != FALSE;
    // Without the flag, a round trip tells whether the name survives.
    if (!canTell) *lossy = Widen(narrow) != text;
  }
  return narrow;
}

// Makes the path absolute against the current directory, with backslashes only. An empty path
// stays empty, and if the system cannot resolve the path the merely widened text is returned, so
// the error surfaces in the call that uses it.
std::wstring WidePath(const std::string& path) {
  std::wstring wide = Widen(path);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.empty()) return wide;
  // The sizing call counts the terminator and the filling call does not: for "C:\a" they return 5
  // and 4. A second result that does not fit means the full path grew between the calls, for
  // instance by a change of current directory.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return wide;
  full.resize(n);
  return full;
}

// "C:\d\a.txt" gives "C:\d", but "C:\a.txt" gives "C:\" with its backslash, because a bare "C:"
// means the current directory of that drive. A name without a separator gives ".".
std::wstring WideParentOf(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return L".";
  if (cut == 2 && path.size() > 1 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, cut);
}

// Callers branch on the cause, while the raw code travels along in the Status. Even ERROR_SUCCESS
// becomes an error, so call this only after a failure.
Status Win32Error(DWORD error, const std::string& context) {
  FileError cause;
  switch (error) {
    case ERROR_SUCCESS:
      cause = FileError::kGeneric;
      break;
    case ERROR_FILE_NOT_FOUND:
      cause = FileError::kFileNotFound;
      break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
      cause = FileError::kBadPath;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      cause = FileError::kTooManyOpenFiles;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
      cause = FileError::kAccessDenied;
      break;
    case ERROR_INVALID_HANDLE:
      cause = FileError::kInvalidFile;
      break;
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DIR_NOT_EMPTY:
      cause = FileError::kRemoveCurrentDir;
      break;
    case ERROR_CANNOT_MAKE:
      cause = FileError::kDirectoryFull;
      break;
    case ERROR_SEEK:
    case ERROR_NEGATIVE_SEEK:
    case ERROR_SEEK_ON_DEVICE:
      cause = FileError::kBadSeek;
      break;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
      cause = FileError::kHardIO;
      break;
    case ERROR_SHARING_VIOLATION:
      cause = FileError::kSharingViolation;
      break;
    case ERROR_LOCK_VIOLATION:
      cause = FileError::kLockViolation;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      cause = FileError::kDiskFull;
      break;
    case ERROR_HANDLE_EOF:
      cause = FileError::kEndOfFile;
      break;
    default:
      cause = FileError::kGeneric;
      break;
  }
  return Status::Error(cause, static_cast<int>(error), context);
}

}  // namespace win32

std::string SystemErrorText(int sysError) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                     FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(sysError), 0,
                                 reinterpret_cast<char*>(&text), 0, nullptr);
  // Copied before LocalFree, since FormatMessageA allocated the buffer.
  std::string result =
      n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return result.empty() ? "error " + std::to_string(sysError) : result;
}

namespace win32 {

std::string Win32Platform::MapPath(const std::string& path) {
  if (path.empty()) return {};
  std::wstring wide = WidePath(path);
  // A drive without a volume maps nowhere, as on the Linux side.
  if (wide.size() >= 2 && wide[1] == L':') {
    // GetDriveTypeW wants the root with its trailing backslash, so "D:\x\y" is asked as "D:\".
    // Network paths have no colon in second place and skip this check.
    wchar_t root[4] = {wide[0], L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) return {};
  }
  return Narrow(wide);
}

}  // namespace win32
}  // namespace kez
