// Translation of system errors into the file-exception causes the writers
// report.  The mapping follows the one the Windows class library applies to
// Win32 error codes, starting from the errno that stands for each of them.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kez {
namespace {

// Folds many errno values into few causes. The detail is not lost, because FromErrno stores the
// errno beside the cause. No errno gives kEndOfFile; Descend raises that one itself.
FileError CauseOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return FileError::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EXDEV:
    case ENXIO:
    case ENODEV:
      return FileError::kBadPath;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:  // Windows: ERROR_ALREADY_EXISTS, an access-denied cause
      return FileError::kAccessDenied;
    case ENOSPC:
#ifdef EDQUOT  // not in every C library (MinGW's has none)
    case EDQUOT:
#endif
    // A file that has reached its size limit can take no more data, so it is reported like a full
    // disk.
    case EFBIG:
      return FileError::kDiskFull;
    case EIO:
      return FileError::kHardIO;
    case EMFILE:
    case ENFILE:
      return FileError::kTooManyOpenFiles;
    case EBUSY:
    case ETXTBSY:
      return FileError::kSharingViolation;
    case ENOLCK:
    case EDEADLK:
      return FileError::kLockViolation;
    case ESPIPE:
      return FileError::kBadSeek;
    case ENOTEMPTY:  // Windows: ERROR_DIR_NOT_EMPTY
      return FileError::kRemoveCurrentDir;
    // Too many links: a directory can hit this limit when it holds too many subdirectories.
    case EMLINK:
      return FileError::kDirectoryFull;
    case EBADF:
      return FileError::kInvalidFile;
    // Anything unlisted, such as EINVAL or ENOMEM, ends here. So does 0, which therefore becomes
    // kGeneric and not kNone.
    default:
      return FileError::kGeneric;
  }
}

// The switch has no default, so compilers can warn when a new cause lacks a name; the return after
// it catches values outside the enumeration. The results are string literals, so the pointers stay
// valid for the whole run.
const char* CauseName(FileError cause) {
  switch (cause) {
    case FileError::kNone:
      return "ok";
    case FileError::kGeneric:
      return "generic error";
    case FileError::kFileNotFound:
      return "file not found";
    case FileError::kBadPath:
      return "bad path";
    case FileError::kTooManyOpenFiles:
      return "too many open files";
    case FileError::kAccessDenied:
      return "access denied";
    case FileError::kInvalidFile:
      return "invalid file";
    case FileError::kRemoveCurrentDir:
      return "cannot remove current directory";
    case FileError::kDirectoryFull:
      return "directory full";
    case FileError::kBadSeek:
      return "bad seek";
    case FileError::kHardIO:
      return "hardware I/O error";
    case FileError::kSharingViolation:
      return "sharing violation";
    case FileError::kLockViolation:
      return "lock violation";
    case FileError::kDiskFull:
      return "disk full";
    case FileError::kEndOfFile:
      return "end of file";
  }
  return "unknown error";
}

}  // namespace

Status Status::FromErrno(int err, std::string context) {
  return Status(CauseOfErrno(err), err, std::move(context));
}

// Joins the cause, the system text in parentheses and the context. A failed search in Descend has
// a system error of 0, so the parentheses drop out: "end of file: a.wav: no 'data' chunk".
std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string text = CauseName(cause_);
  if (sysError_ != 0) {
    text += " (";
    text += SystemErrorText(sysError_);
    text += ")";
  }
  if (!context_.empty()) {
    text += ": ";
    text += context_;
  }
  return text;
}

// Reduces a cause to the writer's integer error codes; the errno and the context do not come
// along, so log the Status first if they matter.
int WriterErrorFromFileError(FileError cause) {
  switch (cause) {
    case FileError::kFileNotFound:
      return WRITER_ERR_FILE_NOT_FOUND;
    case FileError::kInvalidFile:
      return WRITER_ERR_INVALID_FILE;
    case FileError::kAccessDenied:
      return WRITER_ERR_ACCESS_DENIED;
    case FileError::kBadPath:
      return WRITER_ERR_BAD_PATH;
    case FileError::kBadSeek:
      return WRITER_ERR_BAD_SEEK;
    case FileError::kDirectoryFull:
      return WRITER_ERR_DIRECTORY_FULL;
    case FileError::kEndOfFile:
      return WRITER_ERR_END_OF_FILE;
    case FileError::kHardIO:
      return WRITER_ERR_HARD_IO;
    case FileError::kLockViolation:
      return WRITER_ERR_LOCK_VIOLATION;
    case FileError::kDiskFull:
      return WRITER_ERR_DISK_FULL;
    case FileError::kRemoveCurrentDir:
      return WRITER_ERR_REMOVE_CURRENT_DIR;
    case FileError::kSharingViolation:
      return WRITER_ERR_SHARING_VIOLATION;
    case FileError::kTooManyOpenFiles:
      return WRITER_ERR_TOO_MANY_OPEN_FILES;
    // Takes kGeneric, but also kNone: success is not translated to a success code, so callers must
    // test for it before calling.
    default:
      return WRITER_ERR_UNEXPECTED;
  }
}

}  // namespace kez
