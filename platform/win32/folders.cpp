// Folders: creation, removal, listings with the Windows wildcards of
// FindFirstFileW, the folder held open for removals, and the facts of a
// directory entry.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/listing.h"
#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {

uint32_t AttributesOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return kAttrReparsePoint;
  uint32_t result =
      attributes & (kAttrReadOnly | kAttrDirectory | kAttrArchive);
  return result == 0 ? kAttrNormal : result;
}

int64_t FileTimeOf(const FILETIME& time) {
  return static_cast<int64_t>(
      (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

namespace {

// The delete of one entry through a handle opened on the entry itself
// (never through a link), so that what is checked is what goes.
class Win32Folder final : public Folder {
 public:
  Win32Folder(HANDLE handle, std::wstring path, std::string context)
      : handle_(handle), path_(std::move(path)), context_(std::move(context)) {}

  Status RemoveRegularFile(const std::string& name,
                           uint64_t* freedBytes) override {
    if (freedBytes != nullptr) *freedBytes = 0;
    const std::string context = context_ + "\\" + name;
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\:") != std::string::npos) {
      return Status::Error(FileError::kBadPath, ERROR_INVALID_NAME, context);
    }
    const std::wstring wide = path_ + L"\\" + Widen(name);
    // Without FILE_SHARE_DELETE from a writer the open itself is refused
    // with a sharing violation: the file is in use.
    Handle entry(CreateFileW(
        wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry.valid()) return LastError(context);
    BY_HANDLE_FILE_INFORMATION facts;
    if (!GetFileInformationByHandle(entry.get(), &facts))
      return LastError(context);
    if ((facts.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
          FILE_ATTRIBUTE_READONLY)) != 0) {
      return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED,
                           context);
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(entry.get(), FileDispositionInfo,
                                    &disposition, sizeof disposition)) {
      return LastError(context);
    }
    if (freedBytes != nullptr && facts.nNumberOfLinks <= 1) {
      // The larger of the clusters and the size: a sparse or compressed
      // file gives back the one, a plain file the other.
      *freedBytes = (static_cast<uint64_t>(facts.nFileSizeHigh) << 32) |
                    facts.nFileSizeLow;
      FILE_STANDARD_INFO standard;
      if (GetFileInformationByHandleEx(entry.get(), FileStandardInfo, &standard,
                                       sizeof standard)) {
        *freedBytes = std::max<uint64_t>(
            *freedBytes,
            static_cast<uint64_t>(standard.AllocationSize.QuadPart));
      }
    }
    return Status::OK();
  }

 private:
  Handle handle_;  // keeps the folder from being replaced while open
  const std::wstring path_;
  const std::string context_;
};

}  // namespace

Status Win32Platform::CreateFolder(const std::string& path) {
  if (!CreateDirectoryW(WidePath(path).c_str(), nullptr))
    return LastError(path);
  return Status::OK();
}

Status Win32Platform::RemoveFolder(const std::string& path) {
  if (!RemoveDirectoryW(WidePath(path).c_str())) return LastError(path);
  return Status::OK();
}

Status Win32Platform::OpenFolder(const std::string& path,
                                 std::unique_ptr<Folder>* folder) {
  folder->reset();
  const std::wstring wide = WidePath(path);
  Handle handle(CreateFileW(
      wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  if (!handle.valid()) return LastError(path);
  BY_HANDLE_FILE_INFORMATION facts;
  if (!GetFileInformationByHandle(handle.get(), &facts)) return LastError(path);
  if ((facts.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (facts.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED, path);
  }
  std::wstring folderPath = wide;
  while (folderPath.size() > 3 && folderPath.back() == L'\\')
    folderPath.pop_back();
  if (folderPath.size() == 3 && folderPath[1] == L':') folderPath.pop_back();
  *folder = std::make_unique<Win32Folder>(handle.Release(), folderPath, path);
  return Status::OK();
}

Status Win32Platform::FindFiles(const std::string& pattern,
                                std::vector<FindData>* entries) {
  entries->clear();
  std::wstring wide = Widen(pattern);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  size_t cut = wide.find_last_of(L"\\:");
  const std::wstring namePattern =
      cut == std::wstring::npos ? wide : wide.substr(cut + 1);
  if (namePattern.empty() || namePattern == L"." || namePattern == L"..")
    return Status::Error(FileError::kFileNotFound, ERROR_FILE_NOT_FOUND,
                         pattern);
  const std::wstring folder =
      cut == std::wstring::npos ? L"" : wide.substr(0, cut + 1);
  // The folder part is resolved as every other path; the name part keeps
  // its wildcards.
  std::wstring full =
      (folder.empty() ? WidePath(".") + L"\\" : WidePath(Narrow(folder)));
  if (!full.empty() && full.back() != L'\\') full += L'\\';
  WIN32_FIND_DATAW data;
  // Every name is listed and matched here: FindFirstFileW also matches
  // the short names ("*.avi" would list "x.avix").
  const std::string narrowPattern = Narrow(namePattern);
  HANDLE find = FindFirstFileExW((full + L"*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A folder with no matching entry lists nothing; a missing one is a
    // bad path.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES)
      return Status::OK();
    return Win32Error(error, pattern);
  }
  do {
    std::wstring wideName = data.cFileName;
    if (wideName == L"." || wideName == L"..") continue;
    bool lossy = false;
    std::string name = Narrow(wideName, &lossy);
    // A name without an ANSI form cannot be opened by the path built from
    // it; a backslash cannot be in a Windows name at all.
    if (lossy || name.empty() || name.find('\\') != std::string::npos ||
        !PatternMatches(narrowPattern, name)) {
      continue;
    }
    FindData entry;
    entry.name = std::move(name);
    entry.attributes = AttributesOf(data.dwFileAttributes);
    if ((entry.attributes & (kAttrDirectory | kAttrReparsePoint)) == 0) {
      entry.size =
          (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    entry.creationTime = FileTimeOf(data.ftCreationTime);
    entry.lastWriteTime = FileTimeOf(data.ftLastWriteTime);
    entries->push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  SortListing(entries);
  return Status::OK();
}

}  // namespace win32
}  // namespace kez
