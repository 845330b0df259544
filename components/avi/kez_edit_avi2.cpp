/*
 * Puts the V2 editor's virtual interface on top of the core_ object inside each editor, which does
 * the actual work. The member functions drop the reserved arguments, address the one video stream
 * as stream 0 and hand the core's results back unchanged. The free functions create, flush and
 * destroy the object behind the interface pointer.
 */
#include <new>

#include "components/avi/avi_editors.h"

namespace kez {

void KEZ_STDCALL CAviEditorV2::Initialize() { core_.Initialize(); }

void KEZ_STDCALL CAviEditorV2::SetBufferSize(int bytes) {
  core_.SetBufferSize(bytes);
}

int KEZ_STDCALL CAviEditorV2::OpenFile(const char* path, int, int) {
  return core_.OpenFile(path);
}

int KEZ_STDCALL CAviEditorV2::SetVideoFormat(int width, int height, int codec,
                                             int scale, int rate, int quality,
                                             int, void* output, int) {
  avi::VideoFormat format;
  format.width = width;
  format.height = height;
  format.codec = codec;
  format.scale = scale;
  format.rate = rate;
  format.quality = quality;
  // Nothing is range-checked here; the core's answer decides the result.
  return core_.SetFormat(0, format, output);
}

int KEZ_STDCALL CAviEditorV2::WriteVideoFrame(int keyFlag, const void* data,
                                              int length, const char* text,
                                              int textLength) {
  return core_.WriteFrame(0, keyFlag, data, length, text, textLength);
}

int KEZ_STDCALL CAviEditorV2::WriteChunk(const char* tag, const void* data,
                                         int length) {
  return core_.WriteChunk(tag, data, length);
}

void KEZ_STDCALL CAviEditorV2::CloseFile() { core_.CloseFile(); }

int KEZ_STDCALL CAviEditorV2::QueryState() { return core_.QueryState(); }

void KEZ_STDCALL CAviEditorV2::SetStreamData(int kind, int length,
                                             const void* data, int) {
  core_.SetStreamData(kind, length, data);
}

int KEZ_STDCALL CAviEditorV2::SetFrameRate(int scale, int rate) {
  return core_.SetFrameRate(0, scale, rate);
}

CKezEditAVI2* KEZ_STDCALL KezEA_Create() {
  // No exception may leave the factory: nothrow turns a failed allocation into null, and the catch
  // does the same for a throwing constructor.
  try {
    return new (std::nothrow) CAviEditorV2();
  } catch (...) {
    return nullptr;
  }
}

int KEZ_STDCALL KezEA_Flush(CKezEditAVI2* editor) {
  if (editor == nullptr) return 1;
  return static_cast<CAviEditorV2*>(editor)->Flush();
}

// The interface's destructor is protected and not virtual, so the delete must go through the
// concrete type.
void KEZ_STDCALL KezEA_Release(CKezEditAVI2* editor) {
  // Every CKezEditAVI2 comes from KezEA_Create.
  delete static_cast<CAviEditorV2*>(editor);
}

}  // namespace kez
