/*
 * Hands events to the host's callback and packs error details for it. The error record is a local
 * of the sending call, so a host that needs the text later must copy it.
 */
#include "writer_api/writer_event.h"

#include <cstring>

#include "writer_api/module_lifetime.h"

namespace kez {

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
    // Both branches stop at a NUL. A length of 300 with no NUL gives n = 300, cut to 259, and the
    // zeroed text_[259] remains as terminator.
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
