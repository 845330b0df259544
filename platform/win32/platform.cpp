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

}  // namespace

std::string Win32Platform::ExeFolder() {
  const char* configured = std::getenv("KEZ_EXE_FOLDER");
  std::string folder;
  if (configured != nullptr && configured[0] != '\0') {
    folder = configured;
  } else {
    // Asked once, at load: the loader lock that the question takes may be
    // held by the unload when a worker asks again.
    static const std::wstring exe = ModuleFileName(nullptr);
    size_t cut = exe.find_last_of(L'\\');
    if (cut == std::wstring::npos) return {};
    folder = Narrow(exe.substr(0, cut));
  }
  while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/'))
    folder.pop_back();
  return folder;
}

std::string Win32Platform::LibraryPath() {
  static const std::string path = [] {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Platform::Default),
                            &module)) {
      return std::string();
    }
    return Narrow(ModuleFileName(module));
  }();
  return path;
}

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
