// The Windows suites' main: a helper process when asked for one, the tests
// otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "windows/win_test_util.h"

namespace kez::test {
namespace {

// The map is a function-local static, so it is built on first use. HelperRegistration objects fill
// it during static initialisation, when the order between translation units is not fixed, and a
// plain global might not exist yet.
std::map<std::string, HelperMain>& Helpers() {
  static std::map<std::string, HelperMain> helpers;
  return helpers;
}

std::wstring Widen(const std::string& text) {
  // Two wide units per input byte plus one for the terminator. The length of -1 makes the call
  // count the terminator too: "abc" gets a buffer of 7, n is 4, and the result is cut to 3. A
  // failed conversion returns 0 and yields an empty string.
  std::wstring wide(text.size() * 2 + 1, L'\0');
  int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(),
                              static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return wide;
}

// Empties the folder depth first but leaves the folder itself to the caller. Single failures are
// ignored, so the rest is still removed.
void RemoveBelow(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folder + L"\\" + name;
      // DeleteFileW refuses read-only files, so the attributes are reset first. The branches below
      // still see the original ones, held in data.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveBelow(path);
        RemoveDirectoryW(path.c_str());
      } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // A directory link is removed as a link; descending into it would delete the files of its
        // target.
        RemoveDirectoryW(path.c_str());
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &data));
    // Closed before the caller removes the folder, as an open search handle would hold it.
    FindClose(find);
  }
}

}  // namespace

char TestDriveLetter() {
  const char* drive = std::getenv("KEZ_WIN_TEST_DRIVE");
  if (drive == nullptr || drive[0] == '\0') return 0;
  // Clearing bit 0x20 makes an ASCII letter upper case: 'r' (0x72) becomes 'R' (0x52).
  return static_cast<char>(drive[0] & ~0x20);
}

WinTempFolder::WinTempFolder() {
  static std::atomic<int> counter{0};
  std::string base;
  if (char letter = TestDriveLetter()) {
    base = std::string(1, letter) + ":";
  } else {
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, temp);
    base.assign(temp, n);
    while (!base.empty() && base.back() == '\\') base.pop_back();
  }
  for (;;) {
    path_ = base + "\\kez-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter.fetch_add(1));
    if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    // Only a name that is already taken is worth the next number; another error would repeat for
    // ever.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
}

WinTempFolder::~WinTempFolder() {
  std::wstring wide = Widen(path_);
  RemoveBelow(wide);
  RemoveDirectoryW(wide.c_str());
}

std::string WinTempFolder::Sub(const std::string& relative) const {
  return path_ + "\\" + relative;
}

// Runs before main through KEZ_WIN_HELPER; registering a name again replaces its function.
HelperRegistration::HelperRegistration(const char* name, HelperMain main) {
  Helpers()[name] = main;
}

void* StartHelper(const std::string& name,
                  const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --kez-win-helper=" + Widen(name);
  for (const auto& arg : args) command += L" \"" + Widen(arg) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, hence the mutable buffer of a local string.
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Takes over the handle and closes it on every path, so it must not be used afterwards. After a
// time-out the helper is not ended.
int WaitHelper(void* process) {
  if (process == nullptr) return -1;
  HANDLE handle = static_cast<HANDLE>(process);
  int result = -1;
  if (WaitForSingleObject(handle, 60000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (GetExitCodeProcess(handle, &code)) result = static_cast<int>(code);
  }
  CloseHandle(handle);
  return result;
}

int RunHelper(const std::string& name, const std::vector<std::string>& args) {
  return WaitHelper(StartHelper(name, args));
}

bool RunHelperIfRequested(int argc, char** argv, int* exitCode) {
  const std::string prefix = "--kez-win-helper=";
  if (argc < 2 || std::string(argv[1]).rfind(prefix, 0) != 0) return false;
  const std::string name = std::string(argv[1]).substr(prefix.size());
  auto it = Helpers().find(name);
  if (it == Helpers().end()) {
    *exitCode = 100;
    // True although no helper ran: the child must exit with 100 instead of going on to run the
    // tests.
    return true;
  }
  *exitCode = it->second(std::vector<std::string>(argv + 2, argv + argc));
  return true;
}

}  // namespace kez::test

int main(int argc, char** argv) {
  int exitCode = 0;
  // Comes before the test framework sees the arguments, so a helper gets them unchanged and runs
  // no tests.
  if (kez::test::RunHelperIfRequested(argc, argv, &exitCode)) return exitCode;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
