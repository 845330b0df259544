// What the files of the Win32 backend share: the backend class, whose
// operations each file implements for its concern (paths.cpp, files.cpp,
// folders.cpp, volumes.cpp, sync.cpp, time.cpp, settings.cpp,
// platform.cpp), the text conversions and the translation of Win32 errors.
// Internal to the backend; nothing outside platform/win32 includes it.
//
// Text.  The library's paths and names are ANSI text, as the host gives
// them: they are converted with the active code page to the wide form of
// every call, and names read back are converted the same way.
#ifndef PLATFORM_WIN32_WIN32_PLATFORM_H_
#define PLATFORM_WIN32_WIN32_PLATFORM_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kez {
namespace win32 {

constexpr char kLogTag[] = "(KezPlatform)";

// ---- Text and paths (paths.cpp)
// ANSI text (active code page) to UTF-16 and back.  Narrow sets *lossy when
// a character has no ANSI form (a name that cannot be opened again by it).
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text, bool* lossy = nullptr);
// The wide form of a library path: '/' separates too, "." and ".." are
// resolved as Windows resolves them (never above the root).
std::wstring WidePath(const std::string& path);
// The folder of a wide path (without the trailing separator, except for a
// root such as "C:\").
std::wstring WideParentOf(const std::wstring& path);

// The cause of a Win32 error code, with the path as context, as the class
// library's file exceptions map them.
Status Win32Error(DWORD error, const std::string& context);
inline Status LastError(const std::string& context) {
  return Win32Error(GetLastError(), context);
}

// ---- File facts (folders.cpp)
// The kAttr* of Win32 attributes: a reparse point (a link) is only that,
// never a folder, so that a recursive delete removes the link alone.
uint32_t AttributesOf(DWORD attributes);
int64_t FileTimeOf(const FILETIME& time);

// ---- Settings (settings.cpp)
void WriteDebugOutput(const std::string& message);
void ReloadSettings();

// ---- Synchronisation (sync.cpp)
// The security attributes that grant everyone full access, built once;
// null when they could not be built (the failing step printed its line).
SECURITY_ATTRIBUTES* EveryoneFullAccess();
// From now on joins return once a thread's work is done (NoteUnload-
// UnderLoaderLock, platform.h).
void NoteThreadsJoinUnderLoaderLock();

// A handle closed by its owner.
class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const {
    return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr;
  }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE Release() {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE handle_;
};

// ---- The backend
class Win32Platform final : public Platform {
 public:
  Win32Platform();  // platform.cpp

  // paths.cpp
  std::string MapPath(const std::string& path) override;

  // files.cpp
  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;
  Status RemoveFile(const std::string& path) override;
  Status RenameFile(const std::string& from, const std::string& to) override;
  bool FileExists(const std::string& path) override;
  Status GetFileInfo(const std::string& path, FindData* info) override;
  Status SetAttributes(const std::string& path, uint32_t attributes) override;
  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override;

  // folders.cpp
  Status CreateFolder(const std::string& path) override;
  Status RemoveFolder(const std::string& path) override;
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override;
  Status FindFiles(const std::string& pattern,
                   std::vector<FindData>* entries) override;

  // volumes.cpp
  uint32_t LogicalDrives() override;
  int DriveType(const std::string& root) override;
  bool DiskFreeSpace(const std::string& path, uint64_t* availableToCaller,
                     uint64_t* total, uint64_t* totalFree) override;
  bool RecentFreeSpace(const std::string& path, uint64_t maxAgeMs,
                       uint64_t* totalFree) override;
  void RefreshFreeSpace(const std::string& path, uint64_t olderThanMs) override;

  // sync.cpp
  Status NewMutex(const char* name, bool initiallyOwned,
                  const MutexSecurity* security,
                  std::unique_ptr<Mutex>* mutex) override;
  std::unique_ptr<Event> NewEvent(bool manualReset, bool initiallySet) override;
  std::unique_ptr<Thread> StartThread(std::function<void()> body) override;

  // time.cpp
  KezSystemTime LocalTime() override;
  int64_t UnixTime() override;
  uint64_t MonotonicMs() override;
  void SleepMs(uint32_t ms) override;

  // platform.cpp
  std::string ExeFolder() override;
  std::string LibraryPath() override;
  uint32_t ProcessId() override;
  void* AllocZeroed(size_t bytes) override;
  void Free(void* block) override;

  // settings.cpp
  void DebugOutput(const std::string& message) override;

 private:
  // volumes.cpp: the system's query, which DiskFreeSpace remembers.
  static bool QueryFreeSpace(const std::string& path,
                             uint64_t* availableToCaller, uint64_t* total,
                             uint64_t* totalFree);

  const std::wstring exeModule_;   // the process's executable
  const std::string libraryPath_;  // this library's file
};

}  // namespace win32
}  // namespace kez

#endif  // PLATFORM_WIN32_WIN32_PLATFORM_H_
