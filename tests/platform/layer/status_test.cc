// System errors to file-exception causes, and causes to writer sub-codes.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/platform.h"

namespace kez {
namespace {

// Each row goes through FromErrno. Several errno values share one cause, for example ENOTDIR,
// ENAMETOOLONG and ELOOP all become kBadPath, so the cause alone can't tell them apart. EINVAL and
// ENOMEM have no closer cause and become kGeneric.
TEST(Status, MapsErrnoToTheFourteenCauses) {
  struct Case {
    int err;
    FileError cause;
  };
  const Case cases[] = {
      {ENOENT, FileError::kFileNotFound},
      {ENOTDIR, FileError::kBadPath},
      {ENAMETOOLONG, FileError::kBadPath},
      {ELOOP, FileError::kBadPath},
      {EACCES, FileError::kAccessDenied},
      {EPERM, FileError::kAccessDenied},
      {EROFS, FileError::kAccessDenied},
      {EISDIR, FileError::kAccessDenied},
      {EEXIST, FileError::kAccessDenied},
      {ENOSPC, FileError::kDiskFull},
      {EDQUOT, FileError::kDiskFull},
      {EFBIG, FileError::kDiskFull},
      {EIO, FileError::kHardIO},
      {EMFILE, FileError::kTooManyOpenFiles},
      {ENFILE, FileError::kTooManyOpenFiles},
      {EBUSY, FileError::kSharingViolation},
      {ETXTBSY, FileError::kSharingViolation},
      {ENOLCK, FileError::kLockViolation},
      {ESPIPE, FileError::kBadSeek},
      {ENOTEMPTY, FileError::kRemoveCurrentDir},
      {EMLINK, FileError::kDirectoryFull},
      {EBADF, FileError::kInvalidFile},
      {EINVAL, FileError::kGeneric},
      {ENOMEM, FileError::kGeneric},
  };
  for (const auto& c : cases) {
    Status status = Status::FromErrno(c.err, "D:\\x");
    EXPECT_EQ(status.cause(), c.cause) << "errno " << c.err;
    // The original errno must survive the mapping, since it is the only thing that still separates
    // rows with the same cause.
    EXPECT_EQ(status.sys_error(), c.err);
    EXPECT_EQ(status.context(), "D:\\x");
    EXPECT_FALSE(status.ok());
  }
}

// The text is the cause, then the system error in parentheses, then the context after a colon. The
// parenthesised part is the C library's English message for ENOSPC.
TEST(Status, ToStringNamesCauseErrorAndPath) {
  EXPECT_EQ(Status::OK().ToString(), "OK");
  EXPECT_EQ(Status::FromErrno(ENOSPC, "D:\\rec\\a.avi").ToString(),
            "disk full (No space left on device): D:\\rec\\a.avi");
  // A system error of 0 and an empty context are both left out, together with their parentheses
  // and colon.
  EXPECT_EQ(Status::Error(FileError::kEndOfFile, 0, "").ToString(),
            "end of file");
}

// The codes run from 1 to 14. kNone shares 11 with kGeneric, so even a call without a real cause
// gives a nonzero code.
TEST(Status, WriterErrorOfEveryCause) {
  struct Case {
    FileError cause;
    int code;
  };
  const Case cases[] = {
      {FileError::kFileNotFound, 1},      {FileError::kInvalidFile, 2},
      {FileError::kAccessDenied, 3},      {FileError::kBadPath, 4},
      {FileError::kBadSeek, 5},           {FileError::kDirectoryFull, 6},
      {FileError::kEndOfFile, 7},         {FileError::kHardIO, 8},
      {FileError::kLockViolation, 9},     {FileError::kDiskFull, 10},
      {FileError::kGeneric, 11},          {FileError::kNone, 11},
      {FileError::kRemoveCurrentDir, 12}, {FileError::kSharingViolation, 13},
      {FileError::kTooManyOpenFiles, 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriterErrorFromFileError(c.cause), c.code)
        << static_cast<int>(c.cause);
  }
  // 99 matches no cause in the table above, and an unknown value falls back to the generic 11.
  EXPECT_EQ(WriterErrorFromFileError(static_cast<FileError>(99)), 11);
}

}  // namespace
}  // namespace kez
