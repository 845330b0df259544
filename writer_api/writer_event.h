// Sending events to the host's callback object (WriterCallback, the public
// header): the one call the library makes into the host, and the error record
// most events carry.
//
// Whoever sends holds the lock its Part names (a file manager its callback
// lock); these helpers take no lock of their own.  Thread safety: free
// functions; an ErrorNotice belongs to the thread that sends it.
#ifndef WRITER_API_WRITER_EVENT_H_
#define WRITER_API_WRITER_EVENT_H_

#include <cstddef>
#include <cstdint>

#include "KezLocalWriter.h"

namespace kez {

// Calls callback->OnEvent(context, code, data) and returns its result.  A
// null callback does nothing (result 0), and so does every call once the
// module's unload has begun (module_lifetime.h).  Whatever the host's code
// throws is swallowed here, so that it cannot unwind through the library's
// locks and out of an export.
int OnEvent(WriterCallback* callback, int context, int code, intptr_t data);

// The data of WRITER_EVENT_ERROR: a WriterErrorInfo whose text, when given,
// lives in a 260-byte buffer of this object (at most 259 characters, NUL
// terminated, the rest zero).  Every byte the host may read is defined: the
// reserved bytes and the unused part of the buffer are zero.
class ErrorNotice {
 public:
  static constexpr size_t kTextSize = 260;

  // text null: no text (text pointer null, textSize 0).  Otherwise the first
  // `length` bytes of text (cut to 259), or up to its NUL when length is
  // npos.
  ErrorNotice(int errorCode, const char* text, size_t length = kNoLength);
  ErrorNotice(const ErrorNotice&) = delete;
  ErrorNotice& operator=(const ErrorNotice&) = delete;

  WriterErrorInfo* info() { return &info_; }
  intptr_t data() { return reinterpret_cast<intptr_t>(&info_); }

  static constexpr size_t kNoLength = static_cast<size_t>(-1);

 private:
  WriterErrorInfo info_;
  char text_[kTextSize];
};

// Sends WRITER_EVENT_ERROR with errorCode and the optional text.
void SendError(WriterCallback* callback, int context, int errorCode,
               const char* text);

}  // namespace kez

#endif  // WRITER_API_WRITER_EVENT_H_
