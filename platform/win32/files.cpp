// Files: the open file, and the operations that open, remove, rename,
// examine and atomically update them.  Windows itself keeps the rule of
// files in use: a file opened for writing shares reading and writing but
// not deletion, so that a delete or rename of it fails with a sharing
// violation in every process, and the kernel drops that when the handle
// is closed or its process ends.  A file opened for reading shares
// everything and so never holds a delete back.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

#include "platform/win32/win32_platform.h"

namespace kez {
namespace win32 {
namespace {

constexpr DWORD kWriterShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
// How long an open waits for an update that holds the file.
constexpr DWORD kSharingWaitMs = 2000;
constexpr DWORD kReaderShare =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An update writes ".NAME.tmp-PID-N" beside NAME and moves it over NAME; a
// process killed between the two leaves its replacement behind, and every
// kill would add one.  Those whose writer no longer runs are removed before
// the next update of NAME (the caller holds the update's turn, so no live
// updater of NAME is between its write and its move).
bool ProcessEnded(unsigned long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

void RemoveAbandonedReplacements(const std::wstring& folder,
                                 const std::wstring& name) {
  const std::wstring prefix = L"." + name + L".tmp-";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\" + prefix + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring found = data.cFileName;
    // The system's own matching also tries short names: compare again.
    if (found.compare(0, prefix.size(), prefix) != 0) continue;
    if (data.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    wchar_t* end = nullptr;
    const unsigned long pid =
        std::wcstoul(found.c_str() + prefix.size(), &end, 10);
    if (end == found.c_str() + prefix.size() || *end != L'-' || pid == 0 ||
        !ProcessEnded(pid)) {
      continue;
    }
    DeleteFileW((folder + L"\\" + found).c_str());
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

class Win32File final : public File {
 public:
  Win32File(HANDLE handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}

  Status Read(void* buffer, size_t n, size_t* got) override {
    *got = 0;
    if (!handle_.valid()) return Closed();
    char* out = static_cast<char*>(buffer);
    while (*got < n) {
      const DWORD chunk = static_cast<DWORD>(
          std::min<size_t>(n - *got, static_cast<size_t>(1) << 30));
      DWORD read = 0;
      if (!ReadFile(handle_.get(), out + *got, chunk, &read, nullptr)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) break;
        return Win32Error(error, path_);
      }
      if (read == 0) break;
      *got += read;
    }
    return Status::OK();
  }

  Status Write(const void* data, size_t n) override {
    if (!handle_.valid()) return Closed();
    const char* in = static_cast<const char*>(data);
    while (n > 0) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<size_t>(n, static_cast<size_t>(1) << 30));
      DWORD written = 0;
      if (!WriteFile(handle_.get(), in, chunk, &written, nullptr))
        return LastError(path_);
      if (written == 0)
        return Status::Error(FileError::kDiskFull, ERROR_DISK_FULL, path_);
      in += written;
      n -= written;
    }
    return Status::OK();
  }

  Status Seek(int64_t offset, Whence whence, uint64_t* position) override {
    if (!handle_.valid()) return Closed();
    const DWORD how = whence == Whence::kBegin     ? FILE_BEGIN
                      : whence == Whence::kCurrent ? FILE_CURRENT
                                                   : FILE_END;
    LARGE_INTEGER distance, result;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(handle_.get(), distance, &result, how)) {
      DWORD error = GetLastError();
      if (error == ERROR_INVALID_PARAMETER) error = ERROR_NEGATIVE_SEEK;
      return Win32Error(error, path_);
    }
    if (position != nullptr) *position = static_cast<uint64_t>(result.QuadPart);
    return Status::OK();
  }

  Status SetLength(uint64_t length) override {
    if (!handle_.valid()) return Closed();
    if (length > static_cast<uint64_t>(INT64_MAX))
      return Status::Error(FileError::kBadSeek, ERROR_NEGATIVE_SEEK, path_);
    LARGE_INTEGER here, zero, target;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(handle_.get(), zero, &here, FILE_CURRENT))
      return LastError(path_);
    target.QuadPart = static_cast<LONGLONG>(length);
    Status status;
    if (!SetFilePointerEx(handle_.get(), target, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(handle_.get())) {
      status = LastError(path_);
    }
    // The position stays where it was, as ftruncate leaves it.
    SetFilePointerEx(handle_.get(), here, nullptr, FILE_BEGIN);
    return status;
  }

  Status GetLength(uint64_t* length) override {
    *length = 0;
    if (!handle_.valid()) return Closed();
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_.get(), &size)) return LastError(path_);
    *length = static_cast<uint64_t>(size.QuadPart);
    return Status::OK();
  }

  Status Sync() override {
    if (!handle_.valid()) return Closed();
    if (!FlushFileBuffers(handle_.get())) {
      DWORD error = GetLastError();
      // A file opened for reading has nothing to flush.
      if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_HANDLE)
        return Win32Error(error, path_);
    }
    return Status::OK();
  }

  Status Close() override {
    if (!handle_.valid()) return Status::OK();
    HANDLE handle = handle_.Release();
    if (!CloseHandle(handle)) return LastError(path_);
    return Status::OK();
  }

  const std::string& path() const override { return path_; }

 private:
  Status Closed() const {
    return Status::Error(FileError::kInvalidFile, ERROR_INVALID_HANDLE, path_);
  }

  Handle handle_;
  const std::string path_;
};

bool IsReadOnly(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Whether `wide` is open for writing somewhere: a delete-access open that
// shares reading and writing is refused exactly then.
bool OpenForWriting(const std::wstring& wide) {
  HANDLE probe = CreateFileW(
      wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (probe == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(probe);
  return false;
}

// The contents of an open file, from its start.
Status ReadAll(HANDLE handle, const std::string& path, std::string* out) {
  out->clear();
  char buffer[8192];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &read, nullptr))
      return LastError(path);
    if (read == 0) return Status::OK();
    out->append(buffer, read);
  }
}

// A machine-wide mutex for the updates of one file, named after its full
// path without regard to case, as Windows compares paths.
std::wstring UpdateMutexName(const std::wstring& full) {
  uint64_t hash = 14695981039346656037ULL;
  for (wchar_t c : full) {
    wchar_t lower = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
    hash = (hash ^ static_cast<uint16_t>(lower)) * 1099511628211ULL;
  }
  wchar_t name[64];
  swprintf(name, 64, L"Global\\KezLocalWriter.Update.%016llx",
           static_cast<unsigned long long>(hash));
  return name;
}

// Waits up to timeoutMs for the update of `full` that may hold the file
// (the turn UpdateFile takes); false when no update has a turn on it.
bool WaitForUpdateTurn(const std::wstring& full, DWORD timeoutMs) {
  Handle turn(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                         UpdateMutexName(full).c_str()));
  if (!turn.valid()) return false;
  const DWORD waited = WaitForSingleObject(turn.get(), timeoutMs);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    ReleaseMutex(turn.get());
  return true;
}

}  // namespace

Status Win32Platform::NewFile(const std::string& path, OpenMode mode,
                              std::unique_ptr<File>* file) {
  file->reset();
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD share = kWriterShare;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      share = kReaderShare;
      break;
    case OpenMode::kReadWrite:
      break;
    case OpenMode::kOpenAlways:
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kCreateAlways:
      disposition = CREATE_ALWAYS;
      break;
  }
  const std::wstring wide = WidePath(path);
  // Windows opens no read-only file for writing, whoever asks; where the
  // file system leaves that to permissions an administrator passes them
  // (Wine run by root), so the attribute is asked first, before
  // CREATE_ALWAYS could truncate the file, and again on the open handle.
  if (mode != OpenMode::kRead && IsReadOnly(GetFileAttributesW(wide.c_str())))
    return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED, path);
  // An update of the file holds it for a moment (UpdateFile): a sharing
  // violation is waited out, for as long as the Linux side waits, until the
  // update's turn is over and its new contents are in place.
  Handle handle;
  const ULONGLONG deadline = GetTickCount64() + kSharingWaitMs;
  for (DWORD pause = 1;; pause = std::min<DWORD>(pause * 2, 5)) {
    handle.Reset(CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    const ULONGLONG now = GetTickCount64();
    if (handle.valid() || GetLastError() != ERROR_SHARING_VIOLATION ||
        now >= deadline) {
      break;
    }
    if (!WaitForUpdateTurn(wide, static_cast<DWORD>(deadline - now)))
      Sleep(pause);
  }
  // A folder opened as a file is refused with "access denied" as well.
  if (!handle.valid()) return LastError(path);
  BY_HANDLE_FILE_INFORMATION facts;
  if (mode != OpenMode::kRead &&
      GetFileInformationByHandle(handle.get(), &facts) &&
      IsReadOnly(facts.dwFileAttributes)) {
    return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED, path);
  }
  *file = std::make_unique<Win32File>(handle.Release(), path);
  return Status::OK();
}

Status Win32Platform::RemoveFile(const std::string& path) {
  const std::wstring wide = WidePath(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError(path);
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A link to a folder goes itself, never what it points to.
    if (link && RemoveDirectoryW(wide.c_str())) return Status::OK();
    return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED, path);
  }
  if (IsReadOnly(attributes))
    return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED, path);
  if (!DeleteFileW(wide.c_str())) return LastError(path);
  return Status::OK();
}

Status Win32Platform::RenameFile(const std::string& from,
                                 const std::string& to) {
  const std::wstring wideFrom = WidePath(from);
  const std::wstring wideTo = WidePath(to);
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Status::OK();
  }
  DWORD error = GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
    // Windows reports a replaced target in use as "access denied"; the
    // caller is told which of the two files is in use.
    if (OpenForWriting(wideFrom))
      return Status::Error(FileError::kSharingViolation,
                           ERROR_SHARING_VIOLATION, from);
    if (OpenForWriting(wideTo))
      return Status::Error(FileError::kSharingViolation,
                           ERROR_SHARING_VIOLATION, to);
  }
  if (GetFileAttributesW(wideFrom.c_str()) == INVALID_FILE_ATTRIBUTES)
    return Win32Error(error, from);
  return Win32Error(error, to);
}

bool Win32Platform::FileExists(const std::string& path) {
  return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status Win32Platform::GetFileInfo(const std::string& path, FindData* info) {
  *info = FindData();
  const std::wstring wide = WidePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data))
    return LastError(path);
  info->attributes = AttributesOf(data.dwFileAttributes);
  if ((info->attributes & (kAttrDirectory | kAttrReparsePoint)) == 0) {
    info->size =
        (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
  info->creationTime = FileTimeOf(data.ftCreationTime);
  info->lastWriteTime = FileTimeOf(data.ftLastWriteTime);
  size_t cut = wide.find_last_of(L"\\/");
  info->name = Narrow(cut == std::wstring::npos ? wide : wide.substr(cut + 1));
  return Status::OK();
}

Status Win32Platform::SetAttributes(const std::string& path,
                                    uint32_t attributes) {
  const std::wstring wide = WidePath(path);
  DWORD current = GetFileAttributesW(wide.c_str());
  if (current == INVALID_FILE_ATTRIBUTES) return LastError(path);
  // A link has no attributes of its own here; changing its target would
  // reach outside the tree that is being cleaned.
  if (current & FILE_ATTRIBUTE_REPARSE_POINT) return Status::OK();
  DWORD wanted = (attributes & kAttrReadOnly)
                     ? (current | FILE_ATTRIBUTE_READONLY)
                     : (current & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  wanted &= ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted != (current & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY)) &&
      !SetFileAttributesW(wide.c_str(), wanted)) {
    return LastError(path);
  }
  return Status::OK();
}

Status Win32Platform::UpdateFile(
    const std::string& path,
    const std::function<bool(std::string* contents)>& update) {
  const std::wstring wide = WidePath(path);
  // Updaters of one file, in any process, take turns; a mutex whose owner
  // died is just as free for the next one.
  Handle turn(
      CreateMutexW(EveryoneFullAccess(), FALSE, UpdateMutexName(wide).c_str()));
  if (!turn.valid()) return LastError(path);
  DWORD waited = WaitForSingleObject(turn.get(), INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    return LastError(path);
  struct Release {
    HANDLE mutex;
    ~Release() { ReleaseMutex(mutex); }
  } release{turn.get()};

  // Sharing reading only: refused while a writer has the file open, which
  // must then not be replaced under it.  A writer that comes meanwhile
  // waits for the turn (NewFile) and then opens the new contents.
  Handle current(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
  if (!current.valid()) return LastError(path);
  BY_HANDLE_FILE_INFORMATION facts;
  if (!GetFileInformationByHandle(current.get(), &facts))
    return LastError(path);
  if (facts.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    return Status::Error(FileError::kAccessDenied, ERROR_ACCESS_DENIED, path);
  std::string contents;
  Status status = ReadAll(current.get(), path, &contents);
  if (!status.ok()) return status;
  if (!update(&contents)) return Status::OK();

  static std::atomic<uint32_t> counter{0};
  const std::wstring folder = WideParentOf(wide);
  size_t cut = wide.find_last_of(L"\\/");
  const std::wstring name =
      cut == std::wstring::npos ? wide : wide.substr(cut + 1);
  RemoveAbandonedReplacements(folder, name);
  std::wstring temp;
  Handle out;
  for (int tries = 0; !out.valid() && tries < 100; ++tries) {
    wchar_t suffix[64];
    swprintf(suffix, 64, L".tmp-%lu-%lu",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(counter.fetch_add(1)));
    temp = folder + L"\\." + name + suffix;
    out.Reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid() && GetLastError() != ERROR_FILE_EXISTS &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastError(path);
    }
  }
  if (!out.valid())
    return Status::Error(FileError::kAccessDenied, ERROR_FILE_EXISTS, path);
  const char* data = contents.data();
  size_t left = contents.size();
  while (left > 0 && status.ok()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(
        std::min<size_t>(left, static_cast<size_t>(1) << 30));
    if (!WriteFile(out.get(), data, chunk, &written, nullptr)) {
      status = LastError(path);
    } else if (written == 0) {
      status = Status::Error(FileError::kDiskFull, ERROR_DISK_FULL, path);
    } else {
      data += written;
      left -= written;
    }
  }
  if (status.ok() && !FlushFileBuffers(out.get())) status = LastError(path);
  out.Reset();
  current.Reset();
  if (status.ok() &&
      !MoveFileExW(temp.c_str(), wide.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD error = GetLastError();
    // A writer that opened the file meanwhile keeps it.
    status = (error == ERROR_ACCESS_DENIED && OpenForWriting(wide))
                 ? Status::Error(FileError::kSharingViolation,
                                 ERROR_SHARING_VIOLATION, path)
                 : Win32Error(error, path);
  }
  if (!status.ok()) DeleteFileW(temp.c_str());
  return status;
}

}  // namespace win32
}  // namespace kez
