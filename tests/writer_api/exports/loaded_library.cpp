/*
 * Gives a test its own loaded instance of the library and typed pointers to its exports. The
 * constructor works in a fixed order: folders, file copy, environment, dlopen, symbol lookup, and
 * a failed load or lookup throws. The destructor unloads before it clears the environment. The
 * variables belong to the whole process, so only one instance should exist at a time.
 */
#include "writer_api/exports/loaded_library.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace kez::test {
namespace {

// F is deduced from the member's declared type, so the cast follows the signature in the library's
// header.
template <typename F>
void Bind(void* handle, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(handle, name));
  if (*function == nullptr)
    throw std::runtime_error(std::string("missing export ") + name);
}

}  // namespace

LoadedLibrary::LoadedLibrary(const TempDir& temp) : LoadedLibrary(temp, "") {}

LoadedLibrary::LoadedLibrary(const TempDir& temp,
                             const std::string& driveOptions) {
  folder_ = temp.Sub("lib");
  debugFile_ = temp.Sub("debug.log");
  for (const char* sub : {"lib", "exe", "locks", "drive_d"})
    mkdir(temp.Sub(sub).c_str(), 0777);
  const std::string copy = folder_ + "/libKezLocalWriter.so";
  std::filesystem::copy_file(KEZ_LIBRARY_PATH, copy,
                             std::filesystem::copy_options::overwrite_existing);
  setenv("KEZ_DRIVES", ("d=" + temp.Sub("drive_d") + driveOptions).c_str(), 1);
  setenv("KEZ_EXE_FOLDER", temp.Sub("exe").c_str(), 1);
  setenv("KEZ_LOCK_DIR", temp.Sub("locks").c_str(), 1);
  setenv("KEZ_DEBUG_OUTPUT", debugFile_.c_str(), 1);
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test.
  handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr)
    throw std::runtime_error(std::string("dlopen: ") + dlerror());
  Bind(handle_, "KezWriterConnect", &connect);
  Bind(handle_, "KezWriterDisconnect", &disconnect);
  Bind(handle_, "KezWriterOpenDataStream", &open);
  Bind(handle_, "KezWriterSendData", &send);
  Bind(handle_, "KezWriterCloseDataStream", &close);
  Bind(handle_, "KezWriterRegCallback", &regCallback);
  Bind(handle_, "KezWriterGetWriterStatus", &status);
  Bind(handle_, "KezWriterReserved", &reserved);
}

LoadedLibrary::~LoadedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
  for (const char* name :
       {"KEZ_DRIVES", "KEZ_EXE_FOLDER", "KEZ_LOCK_DIR", "KEZ_DEBUG_OUTPUT"}) {
    unsetenv(name);
  }
}

std::string LoadedLibrary::DebugText() const {
  return ReadWholeFile(debugFile_);
}

bool LoadedLibrary::Logged(const std::string& line) const {
  return DebugText().find(line) != std::string::npos;
}

int LoadedLibrary::Connect(int type, int* outSlot) {
  // Gives the export somewhere to write when the caller does not want the slot.
  int slot = -7;
  return connect(0, 0, 0, "host-id", "cam-server", 0, type,
                 outSlot != nullptr ? outSlot : &slot);
}

int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // Skips "." and ".."; each remaining entry is one thread.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace kez::test
