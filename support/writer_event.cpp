#include "support/writer_event.h"

#include <atomic>
#include <cstring>

namespace kez {
namespace {

// Trivially destructible, so that the runtime does not destroy them at exit
// while workers may still report.
std::atomic<bool> callbacksClosed{false};
std::atomic<int> callbacksInProgress{0};
thread_local int callbackDepth = 0;
thread_local int openGates = 0;

}  // namespace

// Counting first and looking at the flag second (both sequentially
// consistent, as CloseCallbacks and the count that follows it are): either
// the gate sees the closing, or the closer sees the call and waits for it.
CallbackGate::CallbackGate() : open_(false) {
  callbacksInProgress.fetch_add(1);
  ++callbackDepth;
  open_ = openGates > 0 || !callbacksClosed.load();
  if (open_) ++openGates;
}

CallbackGate::~CallbackGate() {
  if (open_) --openGates;
  --callbackDepth;
  callbacksInProgress.fetch_sub(1);
}

void CloseCallbacks() { callbacksClosed.store(true); }
int CallbacksInProgress() { return callbacksInProgress.load(); }
bool InsideCallback() { return callbackDepth != 0; }

int OnEvent(WriterCallback* callback, int context, int code, intptr_t data) {
  if (callback == nullptr) return 0;
  CallbackGate gate;
  if (!gate.open()) return 0;
  try {
    return callback->OnEvent(context, code, data);
  } catch (...) {
    return 0;
  }
}

ErrorNotice::ErrorNotice(int errorCode, const char* text, size_t length) {
  std::memset(&info_, 0, sizeof info_);
  std::memset(text_, 0, sizeof text_);
  info_.errorCode = errorCode;
  if (text != nullptr) {
    size_t n = (length == kNoLength) ? strnlen(text, kTextSize - 1)
                                     : strnlen(text, length);
    if (n > kTextSize - 1) n = kTextSize - 1;
    std::memcpy(text_, text, n);
    info_.text = text_;
    info_.textSize = static_cast<int32_t>(kTextSize);
  }
}

void SendError(WriterCallback* callback, int context, int errorCode,
               const char* text) {
  ErrorNotice notice(errorCode, text);
  OnEvent(callback, context, WRITER_EVENT_ERROR, notice.data());
}

}  // namespace kez
