/*
 * Lists or deletes a folder tree by recursing over the platform's file search. ListTree and
 * RemoveTree are the entry points; each hands a depth of 0 to a private helper that calls itself
 * for subfolders. The two walks share the folder test and the depth limit, but listing passes over
 * trouble in subfolders while removal reports the first failure.
 */
#include "platform/folder_walk.h"

namespace kez {
namespace {

constexpr int kMaxDepth = 128;  // deeper trees are not recordings

// A link to a folder counts as a plain entry here, which keeps both walks out of link cycles and
// keeps removal inside the tree.
bool IsFolder(const FindData& data) {
  return (data.attributes & kAttrDirectory) != 0 &&
         (data.attributes & kAttrReparsePoint) == 0;
}

Status ListInto(Platform* platform, const std::string& folder, int depth,
                std::vector<TreeEntry>* entries) {
  std::vector<FindData> found;
  Status status = platform->FindFiles(JoinFolder(folder, "*"), &found);
  if (!status.ok()) return status;
  for (auto& data : found) {
    // Braced initialisers run left to right, so the name is read before data is moved away.
    TreeEntry entry{JoinFolder(folder, data.name), std::move(data)};
    const bool descend = IsFolder(entry.data) && depth < kMaxDepth;
    // Copied because entry is moved from below, and the recursion can reallocate the vector.
    std::string path = entry.path;
    entries->push_back(std::move(entry));
    if (descend)
      ListInto(platform, path, depth + 1,
               entries);  // a vanished folder lists nothing
  }
  return Status::OK();
}

// Removes a file or link; a read-only file is made writable for that, and
// read-only again when it stays (a file in use, for one).
Status RemoveEntry(Platform* platform, const std::string& path,
                   const FindData& data) {
  const bool readOnly = (data.attributes & kAttrReadOnly) != 0;
  if (readOnly) platform->SetAttributes(path, kAttrNormal);
  Status status = platform->RemoveFile(path);
  if (!status.ok() && readOnly) platform->SetAttributes(path, kAttrReadOnly);
  return status;
}

Status RemoveBelow(Platform* platform, const std::string& folder, int depth) {
  // Listing stops quietly at this limit, whereas removal returns an error.
  if (depth > kMaxDepth) return Status::Error(FileError::kBadPath, 0, folder);
  std::vector<FindData> found;
  Status status = platform->FindFiles(JoinFolder(folder, "*"), &found);
  if (!status.ok()) return status;
  Status first;
  auto keep = [&first](const Status& s) {
    if (!s.ok() && first.ok()) first = s;
  };
  for (const auto& data : found) {
    const std::string path = JoinFolder(folder, data.name);
    if (IsFolder(data)) {
      // Contents go first, since a folder must be empty to be removed; if something stays, keep
      // already holds that deeper cause.
      keep(RemoveBelow(platform, path, depth + 1));
      keep(platform->RemoveFolder(path));
    } else {
      keep(RemoveEntry(platform, path, data));
    }
  }
  return first;
}

}  // namespace

// For example, "C:\rec" and "a" give "C:\rec\a", while "C:\" and "a" give "C:\a".
std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '\\' || last == '/') return folder + name;
  return folder + "\\" + name;
}

Status ListTree(Platform* platform, const std::string& folder,
                std::vector<TreeEntry>* entries) {
  entries->clear();
  return ListInto(platform, folder, 0, entries);
}

Status RemoveTree(Platform* platform, const std::string& folder) {
  FindData info;
  Status status = platform->GetFileInfo(folder, &info);
  if (!status.ok()) {
    return status.cause() == FileError::kFileNotFound ||
                   status.cause() == FileError::kBadPath
               ? Status::OK()
               : status;
  }
  if (!IsFolder(info)) {
    // A link given as the folder is removed itself, never followed.
    return RemoveEntry(platform, folder, info);
  }
  Status below = RemoveBelow(platform, folder, 0);
  // Tried even after a failure below, whose status then takes precedence.
  Status self = platform->RemoveFolder(folder);
  return below.ok() ? self : below;
}

}  // namespace kez
