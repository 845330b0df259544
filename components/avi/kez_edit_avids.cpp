/*
 * Puts the DS editor's interface on a core_ object, with the main stream as stream 0 and the sub
 * stream as stream 1. The main stream's format has to be set before the sub stream's, which may
 * borrow its timing. Chunks, stream data and closing carry no stream number.
 */
#include <new>

#include "components/avi/avi_editors.h"

namespace kez {

namespace {

// The record has no quality field, so format.quality keeps the value VideoFormat starts with.
avi::VideoFormat FromRecord(const KezDSVideoFormat& record) {
  avi::VideoFormat format;
  format.width = record.width;
  format.height = record.height;
  format.codec = record.codec;
  format.scale = record.scale;
  format.rate = record.rate;
  return format;
}

}  // namespace

void KEZ_STDCALL CAviEditorDS::Initialize() { core_.Initialize(); }

void KEZ_STDCALL CAviEditorDS::SetBufferSize(int bytes) {
  core_.SetBufferSize(bytes);
}

int KEZ_STDCALL CAviEditorDS::OpenFile(const char* path) {
  return core_.OpenFile(path);
}

int KEZ_STDCALL CAviEditorDS::SetVideoFormat(const KezDSVideoFormat* format,
                                             int size, void* output, int, int) {
  // The cast keeps the comparison signed: a size of -1 would otherwise become a huge unsigned
  // number and pass. A larger record is accepted, but only its first 20 bytes are read.
  if (format == nullptr || size < static_cast<int>(sizeof(KezDSVideoFormat))) {
    return 0;
  }
  return core_.SetFormat(0, FromRecord(*format), output);
}

int KEZ_STDCALL
CAviEditorDS::SetSubStreamFormat(const KezDSVideoFormat* format) {
  // Without a main stream there would be no format(0) to read the timing from below.
  if (format == nullptr || core_.writer().stream_count() < 1) return 0;
  avi::VideoFormat sub = FromRecord(*format);
  // Scale and rate are replaced as a pair: a record with 2 and 0 under a main stream of 1 and 30
  // gets 1 and 30, not 2 and 30, which would be 15 frames per second.
  if (sub.scale <= 0 || sub.rate <= 0) {
    // The caller filled in only the picture; the timing is the main's.
    const avi::VideoFormat* main = core_.writer().format(0);
    sub.scale = main->scale;
    sub.rate = main->rate;
  }
  return core_.SetFormat(1, sub, nullptr);
}

int KEZ_STDCALL CAviEditorDS::WriteVideoFrame(int keyFlag, const void* data,
                                              int length, const char* text,
                                              int textLength) {
  return core_.WriteFrame(0, keyFlag, data, length, text, textLength);
}

int KEZ_STDCALL CAviEditorDS::WriteSubStreamFrame(int keyFlag, const void* data,
                                                  int length, const char* text,
                                                  int textLength) {
  return core_.WriteFrame(1, keyFlag, data, length, text, textLength);
}

int KEZ_STDCALL CAviEditorDS::WriteChunk(const char* tag, const void* data,
                                         int length) {
  return core_.WriteChunk(tag, data, length);
}

void KEZ_STDCALL CAviEditorDS::CloseFile() { core_.CloseFile(); }

int KEZ_STDCALL CAviEditorDS::QueryState() { return core_.QueryState(); }

void KEZ_STDCALL CAviEditorDS::SetStreamData(int kind, int length,
                                             const void* data, int) {
  core_.SetStreamData(kind, length, data);
}

int KEZ_STDCALL CAviEditorDS::SetFrameRate(int scale, int rate) {
  return core_.SetFrameRate(0, scale, rate);
}

int KEZ_STDCALL CAviEditorDS::SetSubStreamFrameRate(int scale, int rate) {
  return core_.SetFrameRate(1, scale, rate);
}

CKezEditAVIDS* KEZ_STDCALL KezEADS_Create() {
  try {
    return new (std::nothrow) CAviEditorDS();
  } catch (...) {
    return nullptr;
  }
}

int KEZ_STDCALL KezEADS_Flush(CKezEditAVIDS* editor) {
  // Null counts as done, because 0 would report a failed write.
  if (editor == nullptr) return 1;
  return static_cast<CAviEditorDS*>(editor)->Flush();
}

void KEZ_STDCALL KezEADS_Release(CKezEditAVIDS* editor) {
  // Every CKezEditAVIDS comes from KezEADS_Create.
  delete static_cast<CAviEditorDS*>(editor);
}

}  // namespace kez
