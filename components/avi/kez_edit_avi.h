// The two AVI editor objects through which the file manager writes video:
// the V2 editor (one video stream) and the DS editor (a main and a sub
// stream).  Each object writes one RIFF AVI file at a time.  The operations
// are virtual calls in exactly this table order (the frame-rate operations
// were added last, so that the others keep their slots); results are 1/0
// (true / false) as each comment says.  No operation throws.  The files are
// standard RIFF AVI, OpenDML past 1 GiB; avi_format.h describes them.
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
  // Size of the write buffer in bytes (1 KiB..64 MiB; not positive: 256
  // KiB) for the files opened afterwards; frames reach the disk only when
  // it fills, at a flush (KezEA_Flush below) and at CloseFile.
  virtual void KEZ_STDCALL SetBufferSize(int bytes) = 0;
  // Creates (truncates) the file through the platform layer; a file still
  // open is completed first.  1: created; 0: no path, missing folder, no
  // volume, no access.
  virtual int KEZ_STDCALL OpenFile(const char* path, int reserved1,
                                   int reserved2) = 0;
  // Describes the picture.  `codec` is a FourCC or a codec code
  // (avi_format.h: printable FourCCs as they are, 1 MPEG-4, 2 MJPEG,
  // 3 H.264, 4 H.265, anything else recognised from the first frame).
  // `scale` and `rate` give the frame rate rate / scale (the file manager's
  // 1 and 30: 30 frames per second, its guess until SetFrameRate);
  // `quality` is 0..100 (the file manager's 20), written as the stream's
  // quality (x 100), or -1 for the default.  `output` (may be null)
  // receives a KezVideoFormatResult.  Only before the first frame.
  // 1: accepted; 0: no file open, frames already written, width or height
  // outside 0..32767, scale or rate not positive, quality outside -1..100.
  virtual int KEZ_STDCALL SetVideoFormat(int width, int height, int codec,
                                         int scale, int rate, int quality,
                                         int reserved1, void* output,
                                         int reserved2) = 0;
  // Appends one frame with its overlay text (`textLength` counts the
  // terminator, at most 259; the text is kept in the file, readable with
  // ReadAviTexts of avi_reader.h).  Buffered: a failing disk is reported by
  // the write that fills the buffer.  1: written; 0: failed (no file, no
  // format, a failed write); after a failed write every write fails and
  // only CloseFile/Release remain useful.
  virtual int KEZ_STDCALL WriteVideoFrame(int keyFlag, const void* data,
                                          int length, const char* text,
                                          int textLength) = 0;
  // Keeps a chunk with a four-character tag (e.g. "TIME") that CloseFile
  // writes as the end of the file, after the indexes.  1: kept; 0: no file,
  // a failed file, a tag that is not four printable characters or is
  // "RIFF"/"LIST", a negative length, more than 16 MiB.
  virtual int KEZ_STDCALL WriteChunk(const char* tag, const void* data,
                                     int length) = 0;
  // Completes the file; afterwards it is a finished AVI.  A file without
  // frames (and without chunks) stays empty.  After a failed write the file
  // is left as a cut-off recording that decodes up to its last frame on
  // disk, without an index.
  virtual void KEZ_STDCALL CloseFile() = 0;
  // kKezEditState* below; the file manager ignores it.
  virtual int KEZ_STDCALL QueryState() = 0;
  // kind 2: stream setup (length 0, no data): forgets the kept data.
  // kind 1: the stream's header data after every written frame: written
  // into the file (a private JUNK chunk in 'movi') whenever it differs from
  // the data before; data above 1 MiB is not kept.  Other kinds: ignored.
  virtual void KEZ_STDCALL SetStreamData(int kind, int length,
                                         const void* data, int reserved) = 0;
  // The frame rate the finished file states, rate / scale frames per
  // second, in place of SetVideoFormat's: the stream header's rate and
  // scale, the main header's time per frame and the byte rate.  It goes
  // into the file when CloseFile completes it (a failed file too, when its
  // header can still be written); until then, and in a file that is never
  // closed (released, cut off), SetVideoFormat's rate stands.  A later call
  // replaces an earlier one.  1: kept; 0: no file open, no format, scale or
  // rate not positive.
  virtual int KEZ_STDCALL SetFrameRate(int scale, int rate) = 0;

 protected:
  ~CKezEditAVI2() = default;
};

#pragma pack(push, 1)
// What SetVideoFormat writes to its `output` record: the format as the file
// carries it.
struct KezVideoFormatResult {
  int32_t scale;  // as given (1)
  int32_t rate;   // as given (30)
  int32_t width;
  int32_t height;
  uint32_t fourcc;  // 0 while the stream's first frame has to decide
  int32_t quality;  // as given, -1 for the default
};
#pragma pack(pop)
static_assert(sizeof(KezVideoFormatResult) == 24, "KezVideoFormatResult");

// Results of QueryState.
constexpr int kKezEditStateIdle = 0;       // no file open
constexpr int kKezEditStateOpen = 1;       // file open, no format yet
constexpr int kKezEditStateRecording = 2;  // format accepted, writing
constexpr int kKezEditStateFailed = -1;    // a write failed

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
  // The main stream ("00dc").  `size` is the record's size (20, at least
  // 20); the quality is the default.  `output` and results as for the V2
  // editor.
  virtual int KEZ_STDCALL SetVideoFormat(const KezDSVideoFormat* format,
                                         int size, void* output,
                                         int reserved1, int reserved2) = 0;
  // The sub stream, a second video stream ("01dc"); its scale and rate are
  // the main stream's when the record's are not positive.  Only after
  // SetVideoFormat and before the first frame.  1: accepted.
  virtual int KEZ_STDCALL SetSubStreamFormat(
      const KezDSVideoFormat* format) = 0;
  virtual int KEZ_STDCALL WriteVideoFrame(int keyFlag, const void* data,
                                          int length, const char* text,
                                          int textLength) = 0;
  // As WriteVideoFrame, for the sub stream; 0 when no sub stream format
  // was accepted.
  virtual int KEZ_STDCALL WriteSubStreamFrame(int keyFlag, const void* data,
                                              int length, const char* text,
                                              int textLength) = 0;
  virtual int KEZ_STDCALL WriteChunk(const char* tag, const void* data,
                                     int length) = 0;
  virtual void KEZ_STDCALL CloseFile() = 0;
  virtual int KEZ_STDCALL QueryState() = 0;
  virtual void KEZ_STDCALL SetStreamData(int kind, int length,
                                         const void* data, int reserved) = 0;
  // As the V2 editor's, for the main stream (whose rate also gives the
  // main header's time per frame).
  virtual int KEZ_STDCALL SetFrameRate(int scale, int rate) = 0;
  // As SetFrameRate, for the sub stream; 0 when no sub stream format was
  // accepted.
  virtual int KEZ_STDCALL SetSubStreamFrameRate(int scale, int rate) = 0;

 protected:
  ~CKezEditAVIDS() = default;
};

// Factories of the two editor libraries.  Create returns null when no
// object could be made; Release destroys the object (an open file is left
// as it is on disk, not completed: what is buffered is written and the
// header patched, so that it reads as a cut-off recording).  Release(null)
// does nothing.
//
// Flush writes what the object's buffer holds into its file and patches the
// header, as a full buffer does: the file then reads as a recording up to
// its newest frame.  The file manager flushes a stream after the frames of
// each flush cycle, so that frames are in the file within the cycle rather
// than when the buffer fills.  1: done (also with nothing buffered, no frame
// yet, no file, or null); 0: the write failed, after which the object is
// failed as after a failed WriteVideoFrame.
CKezEditAVI2* KEZ_STDCALL KezEA_Create();
int KEZ_STDCALL KezEA_Flush(CKezEditAVI2* editor);
void KEZ_STDCALL KezEA_Release(CKezEditAVI2* editor);
CKezEditAVIDS* KEZ_STDCALL KezEADS_Create();
int KEZ_STDCALL KezEADS_Flush(CKezEditAVIDS* editor);
void KEZ_STDCALL KezEADS_Release(CKezEditAVIDS* editor);

}  // namespace kez

#endif  // COMPONENTS_AVI_KEZ_EDIT_AVI_H_
