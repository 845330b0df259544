/*
 * Turns a storage-path list into strings and feeds them to two places: the recycle manager's
 * groups first, then an ini file whose name is derived from the library's own path. The ini step
 * reads the stored count and folders, then appends each path that matches none of them. The two
 * steps are independent, so a skipped group update does not stop the file from being processed.
 */
#include "writers/storage_config.h"

#include <cstdio>
#include <cstring>

#include "filemgr/directory_layout.h"
#include "platform/platform.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"

namespace kez {
namespace {

constexpr char kSection[] = "storage_path";
// A damaged count is not read key by key beyond this many entries (each
// read parses the file); new entries are still numbered after the count.
constexpr int kMaxKnownFolders = 1024;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return ToLowerAscii(a) == ToLowerAscii(b);
}

std::string FolderKey(int number) {
  char key[32];
  std::snprintf(key, sizeof key, "Folder%d", number);
  return key;
}

}  // namespace

std::vector<std::string> StoragePathTexts(const StoragePathList* list) {
  std::vector<std::string> paths;
  if (list == nullptr || list->records == nullptr) return paths;
  for (uint32_t i = 0; i < list->count; ++i) {
    const StoragePathRecord& record = list->records[i];
    paths.emplace_back(record.path, strnlen(record.path, sizeof record.path));
  }
  return paths;
}

std::string StorageConfigFile(const std::string& libraryPath) {
  // Either separator counts: "C:\app\w.dll" gives "C:\app\KezNetWriter.ini". A separator found
  // only at position 0 leaves no folder text, so "\w.dll" gives an empty result.
  const size_t cut = libraryPath.find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return {};
  return libraryPath.substr(0, cut) + "\\KezNetWriter.ini";
}

int SetStoragePaths(CNVRRecycleMgr* recycleManager,
                    const StoragePathList* list) {
  const std::vector<std::string> paths = StoragePathTexts(list);
  // Paths are added only after the load returns 0; a null manager skips both calls.
  if (recycleManager != nullptr && recycleManager->LoadStorageGroups() == 0) {
    recycleManager->AddStorageGroup(paths);
  }

  const std::string file = StorageConfigFile(GetPlatform()->LibraryPath());
  if (file.empty()) return 0;
  IniFile ini(file);
  int count = ini.GetInt(kSection, "pathcnt ", 0);
  if (count < 0) count = 0;
  std::vector<std::string> known;
  // With a count of 2000, Folder1 to Folder1024 are read and the next new folder becomes
  // Folder2001.
  const int readable = count < kMaxKnownFolders ? count : kMaxKnownFolders;
  for (int i = 1; i <= readable; ++i) {
    known.emplace_back(ini.GetString(kSection, FolderKey(i).c_str(), ""));
  }
  for (const std::string& path : paths) {
    const std::string lower = ToLowerAscii(path);
    bool listed = false;
    for (const std::string& folder : known) {
      if (EqualNoCase(folder, lower)) {
        listed = true;
        break;
      }
    }
    // Stopping at INT32_MAX keeps the increment below from overflowing a signed int.
    if (listed || count == INT32_MAX) continue;
    ++count;
    ini.SetInt(kSection, "pathcnt", count);
    ini.SetString(kSection, FolderKey(count).c_str(), lower.c_str());
  }
  return 1;
}

}  // namespace kez
