// Sending events to the host's callback object (WriterCallback, the public
// header): the one call the library makes into the host, the error record
// most events carry, and the gate that keeps callbacks away from a module
// that is being unloaded.  The file managers and the recycle manager both
// send through here.
//
// Whoever sends holds the lock its owner names (a file manager its callback
// lock); these helpers take no lock of their own.  Thread safety: free
// functions; an ErrorNotice belongs to the thread that sends it.
#ifndef SUPPORT_WRITER_EVENT_H_
#define SUPPORT_WRITER_EVENT_H_

#include <cstddef>
#include <cstdint>

#include "KezLocalWriter.h"

namespace kez {

// Calls callback->OnEvent(context, code, data) and returns its result.  A
// null callback does nothing (result 0), and so does every call once
// CloseCallbacks was called (the module's unload, module_lifetime.h).  Whatever the host's code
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

// Held around every call into the host's callback object.  open() is false
// once CloseCallbacks was called: the event is then dropped.  Before that
// (also before the module is first loaded, for a writer made directly by an
// in-process test) it is open, and so is every gate the same thread enters
// while it holds an open one: a step that opened a gate for its work and
// the event that reports it (a deletion and its notice) is not cut in two.
class CallbackGate {
 public:
  CallbackGate();
  ~CallbackGate();
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;
  bool open() const { return open_; }

 private:
  bool open_;
};

// From now on no callback reaches the host.  Gates entered before may still
// be inside their call: CallbacksInProgress counts them.  A gate either sees
// the closing or is counted by a CallbacksInProgress that follows it.
void CloseCallbacks();
int CallbacksInProgress();
// True while the calling thread is inside a gate.
bool InsideCallback();

}  // namespace kez

#endif  // SUPPORT_WRITER_EVENT_H_
