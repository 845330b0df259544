/*
 * Maps the editors' plain int and pointer calls onto one AviWriter and turns its status results
 * into 1 for success and 0 for failure. Buffer size and segment limit are just stored until
 * OpenFile hands them to the writer, so a change made while a file is open waits for the next
 * open. Signed lengths are checked before they become size_t.
 */
#include <cstring>
#include <string>

#include "components/avi/avi_editors.h"

namespace kez {

namespace {

// A tag given as text: exactly four characters before any terminator.
bool TagFromText(const char* text, uint32_t* tag) {
  if (text == nullptr) return false;
  char c[4];
  for (int i = 0; i < 4; ++i) {
    // Stopping here keeps the loop from reading past a short string: "ab" fails at i = 2 and
    // leaves *tag unset. Longer text passes, and its first four characters count.
    if (text[i] == '\0') return false;
    c[i] = text[i];
  }
  *tag = avi::FourCC(c[0], c[1], c[2], c[3]);
  return true;
}

}  // namespace

void AviEditorCore::Initialize() {
  // A fresh object needs nothing; on a reused one the settings of the
  // previous file must not leak into the next.
  if (writer_.is_open()) return;
  bufferSize_ = avi::kDefaultBufferSize;
  writer_.ResetStreamData();
}

void AviEditorCore::SetBufferSize(int bytes) {
  bufferSize_ =
      bytes > 0 ? static_cast<size_t>(bytes) : avi::kDefaultBufferSize;
}

int AviEditorCore::OpenFile(const char* path) {
  try {
    if (path == nullptr || *path == '\0') return 0;
    return writer_.Open(path, bufferSize_, segmentLimit_).ok() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int AviEditorCore::SetFormat(int stream, const avi::VideoFormat& format,
                             void* output) {
  try {
    if (!writer_.SetStreamFormat(stream, format).ok()) return 0;
    // Filled only once the writer has accepted the format; the caller's buffer must hold a whole
    // KezVideoFormatResult.
    if (output != nullptr) {
      KezVideoFormatResult result{format.scale,
                                  format.rate,
                                  format.width,
                                  format.height,
                                  avi::FourCCFromCodecCode(format.codec),
                                  format.quality};
      std::memcpy(output, &result, sizeof result);
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

int AviEditorCore::WriteFrame(int stream, int keyFlag, const void* data,
                              int length, const char* text, int textLength) {
  // A negative length would turn into a huge size_t.
  if (length < 0) return 0;
  const size_t textBytes = textLength > 0 ? static_cast<size_t>(textLength) : 0;
  return writer_.WriteFrame(stream, keyFlag != 0, data,
                            static_cast<size_t>(length), text, textBytes)
                 .ok()
             ? 1
             : 0;
}

int AviEditorCore::WriteChunk(const char* tag, const void* data, int length) {
  uint32_t id = 0;
  if (length < 0 || !TagFromText(tag, &id)) return 0;
  return writer_.AddTrailerChunk(id, data, static_cast<size_t>(length)).ok()
             ? 1
             : 0;
}

void AviEditorCore::CloseFile() { writer_.Close(); }

int AviEditorCore::QueryState() const {
  if (!writer_.is_open()) return kKezEditStateIdle;
  // Tested before the stream count, so a failed file that is still open reports the failure.
  if (writer_.failed()) return kKezEditStateFailed;
  if (writer_.stream_count() == 0) return kKezEditStateOpen;
  return kKezEditStateRecording;
}

void AviEditorCore::SetStreamData(int kind, int length, const void* data) {
  // Other kinds, and kind 1 without a positive length, change nothing.
  if (kind == 2) {
    writer_.ResetStreamData();
  } else if (kind == 1 && length > 0) {
    writer_.SetStreamData(data, static_cast<size_t>(length));
  }
}

int AviEditorCore::SetFrameRate(int stream, int scale, int rate) {
  return writer_.SetFinalFrameRate(stream, scale, rate).ok() ? 1 : 0;
}

int AviEditorCore::Flush() {
  try {
    return writer_.Flush().ok() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace kez
