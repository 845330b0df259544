/*
 * Builds a temporary folder tree, points the library's environment variables at it and offers
 * helpers for files. The first call of Folder() does the set-up through a function-local static;
 * Sub() and DriveFolder() go through it, so asking for a path is enough to trigger it. A failed
 * check ends in Fail(), whose abort skips the static's destructor and so leaves the tree on disk.
 */
#include "fuzz_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace kez::fuzz {
namespace {

std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") +
      "/kez_fuzz_XXXXXX";
  // mkdtemp replaces the X's in place, so from here on pattern is the real path.
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  for (const char* sub : {"/exe", "/locks", "/drive_d"}) {
    if (mkdir((pattern + sub).c_str(), 0755) != 0) Fail("mkdir");
  }
  setenv("KEZ_EXE_FOLDER", (pattern + "/exe").c_str(), 1);
  setenv("KEZ_LOCK_DIR", (pattern + "/locks").c_str(), 1);
  setenv("KEZ_DRIVES", ("d=" + pattern + "/drive_d,capacity_mb=4000").c_str(),
         1);
  unsetenv("KEZ_DEBUG_OUTPUT");
  ReloadPlatformSettings();
  // Still inside the initialiser of Folder()'s static: nothing called here may use Folder() or
  // Sub(), as re-entering it is undefined.
  ForgetStorageFolders();
  return pattern;
}

// Removes the folder when the process ends normally (libFuzzer's -runs
// and -max_total_time end through exit).
struct Remover {
  std::string path;
  ~Remover() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& Folder() {
  static Remover remover{MakeFolder()};
  return remover.path;
}

std::string Sub(const std::string& relative) { return Folder() + "/" + relative; }

std::string DriveFolder() { return Sub("drive_d"); }

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Fail("cannot create an input file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) Fail("short write");
  // fwrite may only have filled the buffer, so a full disk can first show at the close.
  if (std::fclose(f) != 0) Fail("close of an input file");
}

void EmptyFolder(const std::string& folder) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    // A symbolic link is removed itself; its target stays.
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

void ForgetStorageFolders() {
  static const std::string list =
      std::filesystem::path(std::filesystem::read_symlink("/proc/self/exe"))
          .parent_path()
          .string() +
      "/KezNetWriter.ini";
  unlink(list.c_str());
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kez::fuzz
