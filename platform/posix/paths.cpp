// Windows paths mapped onto the drive folders of KEZ_DRIVES: drive letter,
// lexical "." and "..", and the lookup that ignores ASCII case.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/ascii_util.h"
#include "platform/posix/posix_platform.h"

namespace kez {
namespace posix {
namespace {

// Splits a path into components, resolving "." and ".." lexically; ".."
// never climbs above the root the path starts from.
std::vector<std::string> Components(const std::string& text, size_t from) {
  std::vector<std::string> parts;
  size_t i = from;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    if (i == start) break;
    std::string part = text.substr(start, i - start);
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// The entry of `folder` whose name equals `name` without regard to case;
// empty when none does.  Of several, the first in byte order wins, so that
// the choice does not depend on the order of the folder.
std::string FindIgnoringCase(const std::string& folder,
                             const std::string& name) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string best;
  while (struct dirent* entry = readdir(dir)) {
    std::string candidate = entry->d_name;
    if (EqualsIgnoreCase(candidate, name) &&
        (best.empty() || candidate < best)) {
      best = candidate;
    }
  }
  closedir(dir);
  return best;
}

// root + components, each existing component found exactly first and then
// without regard to case; components that do not exist keep their case.
std::string Resolve(const std::string& root,
                    const std::vector<std::string>& parts) {
  std::string full = root;
  for (const auto& part : parts) full = JoinPath(full, part);
  struct stat st;
  if (lstat(full.c_str(), &st) == 0) return full;
  std::string current = root;
  bool missing = false;
  for (const auto& part : parts) {
    std::string candidate = JoinPath(current, part);
    if (!missing && lstat(candidate.c_str(), &st) != 0) {
      std::string found =
          errno == ENOENT ? FindIgnoringCase(current, part) : std::string();
      if (found.empty()) {
        missing = true;
      } else {
        candidate = JoinPath(current, found);
      }
    }
    current = std::move(candidate);
  }
  return current;
}

}  // namespace

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; true when the folder exists afterwards.
bool MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  std::string parent = ParentOf(path);
  if (parent != path && !MakeFolders(parent, mode)) return false;
  return mkdir(path.c_str(), mode) == 0 ||
         (errno == EEXIST && IsDirectory(path));
}

std::string PosixPlatform::MapPath(const std::string& path) {
  int drive = DriveIndexOf(path);
  if (drive >= 0 && path.size() >= 2) {
    auto drives = ConfiguredDrives();
    const Drive& d = drives->drives[drive];
    if (!HasVolume(d)) return {};
    return Resolve(d.folder, Components(path, 2));
  }
  if (path.empty()) return {};
  if (IsSeparator(path[0])) return Resolve("/", Components(path, 0));
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return {};
  return Resolve(cwd, Components(path, 0));
}

// The mapped path, or kBadPath when the drive has no volume.
Status PosixPlatform::Map(const std::string& path, std::string* mapped) {
  *mapped = MapPath(path);
  if (mapped->empty()) return Status::Error(FileError::kBadPath, ENOENT, path);
  return Status::OK();
}

// As Windows tells them apart: a missing file in an existing folder is
// "file not found", a missing folder on the way is "bad path".
Status PosixPlatform::PathError(int err, const std::string& mapped,
                                const std::string& path) {
  if (err == ENOENT && !IsDirectory(ParentOf(mapped)))
    return Status::Error(FileError::kBadPath, err, path);
  return Status::FromErrno(err, path);
}

}  // namespace posix
}  // namespace kez
