// The two AVI editor objects through which the file manager writes video:
// the V2 editor (one video stream) and the DS editor (a main and a sub
// stream).  Each object writes one RIFF AVI file at a time.  The operations
// are virtual calls in exactly this table order; results are 1/0 (true /
// false) as each comment says.
//
// Thread safety: an editor object is used by one thread at a time (the file
// manager serialises its streams); different objects are independent.
#ifndef COMPONENTS_AVI_KEZ_EDIT_AVI_H_
#define COMPONENTS_AVI_KEZ_EDIT_AVI_H_

#include <cstdint>

#include "KezLocalWriter.h"

namespace kez {

class CKezEditAVI2 {
 public:
  virtual void KEZ_STDCALL Initialize() = 0;
  // Size of the write buffer in bytes; frames reach the disk only when it
  // fills and at CloseFile.
  virtual void KEZ_STDCALL SetBufferSize(int bytes) = 0;
  // Creates (truncates) the file.  1: created.
  virtual int KEZ_STDCALL OpenFile(const char* path, int reserved1,
                                   int reserved2) = 0;
  // Describes the picture.  `codec` is a FourCC or a codec code; `scale`,
  // `rate` and `quality` are the values the file manager passes (1, 30, 20);
  // `output` points to a 24-byte record, may be null.  1: accepted.
  virtual int KEZ_STDCALL SetVideoFormat(int width, int height, int codec,
                                         int scale, int rate, int quality,
                                         int reserved1, void* output,
                                         int reserved2) = 0;
  // Appends one frame with its overlay text (`textLength` counts the
  // terminator, at most 259).  1: written; 0: failed.
  virtual int KEZ_STDCALL WriteVideoFrame(int keyFlag, const void* data,
                                          int length, const char* text,
                                          int textLength) = 0;
  // Appends a chunk with a four-character tag (e.g. "TIME").  1: written.
  virtual int KEZ_STDCALL WriteChunk(const char* tag, const void* data,
                                     int length) = 0;
  // Completes the file; afterwards it is a finished AVI.
  virtual void KEZ_STDCALL CloseFile() = 0;
  // State of the object; the file manager ignores it.
  virtual int KEZ_STDCALL QueryState() = 0;
  // kind 2: stream setup (length 0, no data); kind 1: the stream's header
  // data after every written frame.
  virtual void KEZ_STDCALL SetStreamData(int kind, int length,
                                         const void* data, int reserved) = 0;

 protected:
  ~CKezEditAVI2() = default;
};

#pragma pack(push, 1)
// The DS editor's picture description.
struct KezDSVideoFormat {
  int32_t width;
  int32_t height;
  int32_t codec;
  int32_t scale;  // 1
  int32_t rate;   // 30
};
#pragma pack(pop)
static_assert(sizeof(KezDSVideoFormat) == 20, "KezDSVideoFormat");

class CKezEditAVIDS {
 public:
  virtual void KEZ_STDCALL Initialize() = 0;
  virtual void KEZ_STDCALL SetBufferSize(int bytes) = 0;
  virtual int KEZ_STDCALL OpenFile(const char* path) = 0;
  // `size` is 20; `output` as for the V2 editor.  1: accepted.
  virtual int KEZ_STDCALL SetVideoFormat(const KezDSVideoFormat* format,
                                         int size, void* output,
                                         int reserved1, int reserved2) = 0;
  // Called only for streams with a sub stream.  1: accepted.
  virtual int KEZ_STDCALL SetSubStreamFormat(
      const KezDSVideoFormat* format) = 0;
  virtual int KEZ_STDCALL WriteVideoFrame(int keyFlag, const void* data,
                                          int length, const char* text,
                                          int textLength) = 0;
  virtual int KEZ_STDCALL WriteSubStreamFrame(int keyFlag, const void* data,
                                              int length, const char* text,
                                              int textLength) = 0;
  virtual int KEZ_STDCALL WriteChunk(const char* tag, const void* data,
                                     int length) = 0;
  virtual void KEZ_STDCALL CloseFile() = 0;
  virtual int KEZ_STDCALL QueryState() = 0;
  virtual void KEZ_STDCALL SetStreamData(int kind, int length,
                                         const void* data, int reserved) = 0;

 protected:
  ~CKezEditAVIDS() = default;
};

// Factories of the two editor libraries.  Create returns null when no
// object could be made; Release destroys the object (an open file is left
// as it is on disk, not completed).  Release(null) does nothing.
CKezEditAVI2* KEZ_STDCALL KezEA_Create();
void KEZ_STDCALL KezEA_Release(CKezEditAVI2* editor);
CKezEditAVIDS* KEZ_STDCALL KezEADS_Create();
void KEZ_STDCALL KezEADS_Release(CKezEditAVIDS* editor);

}  // namespace kez

#endif  // COMPONENTS_AVI_KEZ_EDIT_AVI_H_
