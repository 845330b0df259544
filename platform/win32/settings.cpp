// Settings of the environment and the debug output.  Drive letters are the
// machine's own and named mutexes are kernel objects, so of the Linux
// settings only KEZ_DEBUG_OUTPUT (and KEZ_EXE_FOLDER, platform.cpp) apply.
// Every line goes to the debugger through OutputDebugStringA; with
// KEZ_DEBUG_OUTPUT set it is also written to stderr or appended to that
// file, one write per line so that lines of threads and processes never
// interleave.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {
namespace {

class Settings {
 public:
  static Settings& Get() {
    // Not destroyed at exit, where it is still used; released by the
    // library's unload (AtModuleRelease).
    static Settings* settings = [] {
      AtModuleRelease([] { delete settings; });
      return new Settings;
    }();
    return *settings;
  }

  ~Settings() {
    if (owned_) CloseHandle(sink_);
  }

  void Debug(const std::string& message) {
    if (message.empty()) return;
    OutputDebugStringA(message.c_str());
    HANDLE sink;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      LoadLocked();
      sink = sink_;
    }
    if (sink == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(sink, message.data(), static_cast<DWORD>(message.size()),
              &written, nullptr);
  }

  void Reload() {
    std::lock_guard<std::mutex> guard(mutex_);
    loaded_ = false;
    LoadLocked();
  }

 private:
  void LoadLocked() {
    if (loaded_) return;
    loaded_ = true;
    if (owned_) CloseHandle(sink_);
    sink_ = INVALID_HANDLE_VALUE;
    owned_ = false;
    const char* output = std::getenv("KEZ_DEBUG_OUTPUT");
    if (output == nullptr || output[0] == '\0') return;
    if (std::strcmp(output, "stderr") == 0) {
      sink_ = GetStdHandle(STD_ERROR_HANDLE);
      if (sink_ == nullptr) sink_ = INVALID_HANDLE_VALUE;
      return;
    }
    // Append-only access: every write lands at the end, whoever else
    // appends meanwhile.
    sink_ = CreateFileW(WidePath(output).c_str(), FILE_APPEND_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    owned_ = sink_ != INVALID_HANDLE_VALUE;
  }

  std::mutex mutex_;
  bool loaded_ = false;
  HANDLE sink_ = INVALID_HANDLE_VALUE;
  bool owned_ = false;
};

}  // namespace

void ReloadSettings() { Settings::Get().Reload(); }

void WriteDebugOutput(const std::string& message) {
  Settings::Get().Debug(message);
}

void Win32Platform::DebugOutput(const std::string& message) {
  WriteDebugOutput(message);
}

}  // namespace win32

void ReloadPlatformSettings() { win32::ReloadSettings(); }

}  // namespace kez
