// The Linux backend of the platform layer: its one instance, and what it
// tells of the process and its modules.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/posix_platform.h"

namespace kez {
namespace posix {

std::string PosixPlatform::ExeFolder() {
  const char* configured = getenv("KEZ_EXE_FOLDER");
  std::string folder;
  if (configured != nullptr && configured[0] != '\0') {
    folder = configured;
  } else {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    folder = ParentOf(buffer);
  }
  while (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
  return folder;
}

std::string PosixPlatform::LibraryPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Platform::Default), &info) == 0 ||
      info.dli_fname == nullptr) {
    return {};
  }
  if (info.dli_fname[0] != '/') {
    // The main program (the library linked statically): its own file.
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
  }
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return info.dli_fname;
  std::string path = resolved;
  std::free(resolved);
  return path;
}

uint32_t PosixPlatform::ProcessId() { return static_cast<uint32_t>(getpid()); }

void* PosixPlatform::AllocZeroed(size_t bytes) {
  // No C library can give more than half the address space; asking would
  // only trouble allocators that abort instead of failing.
  if (bytes > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void PosixPlatform::Free(void* block) { std::free(block); }

}  // namespace posix

KEZ_FRAME_PATH Platform* Platform::Default() {
  // Not destroyed at exit; released by the library's unload.
  static posix::PosixPlatform* platform = [] {
    AtModuleRelease([] { delete platform; });
    return new posix::PosixPlatform;
  }();
  return platform;
}

std::string SystemErrorText(int sysError) { return std::strerror(sysError); }

// Linux unloads a library after its destructors without a lock that keeps
// threads from ending.
void NoteUnloadUnderLoaderLock() {}

}  // namespace kez
