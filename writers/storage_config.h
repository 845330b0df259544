// The process-wide step of the storage-path command: the recycle manager's
// storage groups are rebuilt from the list, and every folder the library has
// ever been given is recorded in "KezNetWriter.ini" beside the library file.
//
//   [storage_path]
//   pathcnt=<number of entries>
//   Folder1=<folder, lower case>
//   Folder2=...
//
// The section is only ever appended to: entries are numbered from 1 without
// gaps, never removed or rewritten.  A path is added when it matches no
// entry already in the file (compared without regard to case); paths of one
// command are not compared with each other.
//
// Thread safety: may run on several host threads at once (without a library
// lock); two commands at the same time may both append the same new folder.
#ifndef WRITERS_STORAGE_CONFIG_H_
#define WRITERS_STORAGE_CONFIG_H_

#include <string>
#include <vector>

#include "KezLocalWriter.h"

namespace kez {

class CNVRRecycleMgr;

// The `path` texts of the list's records, in order, each read only within
// its 292-byte field.  A null list or null records give no paths.
std::vector<std::string> StoragePathTexts(const StoragePathList* list);

// "KezNetWriter.ini" in the folder of `libraryPath`; empty when the path has
// no folder part.
std::string StorageConfigFile(const std::string& libraryPath);

// Updates the recycle groups and the configuration file.  1 when the file
// was processed, 0 when the library's own file name could not be had (the
// groups are updated in both cases).
int SetStoragePaths(CNVRRecycleMgr* recycleManager,
                    const StoragePathList* list);

}  // namespace kez

#endif  // WRITERS_STORAGE_CONFIG_H_
