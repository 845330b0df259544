// The Win32 backend of the platform layer: its one instance, and what it
// tells of the process and its modules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {
namespace {

std::wstring ModuleFileName(HMODULE module) {
  std::wstring name(MAX_PATH, L'\0');
  for (int tries = 0; tries < 8; ++tries) {
    DWORD n = GetModuleFileNameW(module, name.data(),
                                 static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    name.resize(name.size() * 2);
  }
  return {};
}

// The file of this library's module (the one whose code this is).
std::string LibraryFile() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ModuleFileName),
                          &module)) {
    return {};
  }
  return Narrow(ModuleFileName(module));
}

}  // namespace

// Both names are asked once, when the platform is made (at load): the
// loader lock that the question takes may be held by the unload when a
// worker asks later.
Win32Platform::Win32Platform()
    : exeModule_(ModuleFileName(nullptr)), libraryPath_(LibraryFile()) {}

std::string Win32Platform::ExeFolder() {
  const char* configured = std::getenv("KEZ_EXE_FOLDER");
  std::string folder;
  if (configured != nullptr && configured[0] != '\0') {
    folder = configured;
  } else {
    size_t cut = exeModule_.find_last_of(L'\\');
    if (cut == std::wstring::npos) return {};
    folder = Narrow(exeModule_.substr(0, cut));
  }
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder;
}

std::string Win32Platform::LibraryPath() { return libraryPath_; }

uint32_t Win32Platform::ProcessId() {
  return static_cast<uint32_t>(GetCurrentProcessId());
}

void* Win32Platform::AllocZeroed(size_t bytes) {
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes == 0 ? 1 : bytes);
}

void Win32Platform::Free(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace win32

Platform* Platform::Default() {
  // Not destroyed at exit; released by the library's unload.
  static win32::Win32Platform* platform = [] {
    AtModuleRelease([] { delete platform; });
    return new win32::Win32Platform;
  }();
  return platform;
}

}  // namespace kez
