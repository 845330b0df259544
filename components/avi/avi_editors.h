// The concrete editor objects behind KezEA_Create and KezEADS_Create, for
// the factories and for tests, which may give them a small segment limit.
// Both are thin shells over AviEditorCore, which maps the editor calls onto
// an AviWriter and guarantees that nothing throws out of them.
//
// Thread safety: as the interfaces (one thread at a time per object).
#ifndef COMPONENTS_AVI_AVI_EDITORS_H_
#define COMPONENTS_AVI_AVI_EDITORS_H_

#include <cstddef>
#include <cstdint>

#include "components/avi/avi_writer.h"
#include "components/avi/kez_edit_avi.h"

namespace kez {

class AviEditorCore {
 public:
  AviEditorCore() = default;
  AviEditorCore(const AviEditorCore&) = delete;
  AviEditorCore& operator=(const AviEditorCore&) = delete;

  // Segment limit of the files opened afterwards (avi_format.h).
  void SetSegmentLimit(uint64_t bytes) { segmentLimit_ = bytes; }
  uint64_t segment_limit() const { return segmentLimit_; }
  const avi::AviWriter& writer() const { return writer_; }

  void Initialize();
  void SetBufferSize(int bytes);
  int OpenFile(const char* path);
  int SetFormat(int stream, const avi::VideoFormat& format, void* output);
  int WriteFrame(int stream, int keyFlag, const void* data, int length,
                 const char* text, int textLength);
  int WriteChunk(const char* tag, const void* data, int length);
  void CloseFile();
  int QueryState() const;
  void SetStreamData(int kind, int length, const void* data);
  int SetFrameRate(int stream, int scale, int rate);
  int Flush();

 private:
  avi::AviWriter writer_;
  size_t bufferSize_ = avi::kDefaultBufferSize;
  uint64_t segmentLimit_ = avi::kDefaultSegmentLimit;
};

// The V2 editor: one video stream.
class CAviEditorV2 final : public CKezEditAVI2 {
 public:
  CAviEditorV2() = default;
  ~CAviEditorV2() = default;  // an open file is abandoned (AviWriter)

  void SetSegmentLimit(uint64_t bytes) { core_.SetSegmentLimit(bytes); }
  const AviEditorCore& core() const { return core_; }
  int Flush() { return core_.Flush(); }

  void KEZ_STDCALL Initialize() override;
  void KEZ_STDCALL SetBufferSize(int bytes) override;
  int KEZ_STDCALL OpenFile(const char* path, int reserved1,
                           int reserved2) override;
  int KEZ_STDCALL SetVideoFormat(int width, int height, int codec, int scale,
                                 int rate, int quality, int reserved1,
                                 void* output, int reserved2) override;
  int KEZ_STDCALL WriteVideoFrame(int keyFlag, const void* data, int length,
                                  const char* text, int textLength) override;
  int KEZ_STDCALL WriteChunk(const char* tag, const void* data,
                             int length) override;
  void KEZ_STDCALL CloseFile() override;
  int KEZ_STDCALL QueryState() override;
  void KEZ_STDCALL SetStreamData(int kind, int length, const void* data,
                                 int reserved) override;
  int KEZ_STDCALL SetFrameRate(int scale, int rate) override;

 private:
  AviEditorCore core_;
};

// The DS editor: a main stream and an optional sub stream.
class CAviEditorDS final : public CKezEditAVIDS {
 public:
  CAviEditorDS() = default;
  ~CAviEditorDS() = default;

  void SetSegmentLimit(uint64_t bytes) { core_.SetSegmentLimit(bytes); }
  const AviEditorCore& core() const { return core_; }
  int Flush() { return core_.Flush(); }

  void KEZ_STDCALL Initialize() override;
  void KEZ_STDCALL SetBufferSize(int bytes) override;
  int KEZ_STDCALL OpenFile(const char* path) override;
  int KEZ_STDCALL SetVideoFormat(const KezDSVideoFormat* format, int size,
                                 void* output, int reserved1,
                                 int reserved2) override;
  int KEZ_STDCALL SetSubStreamFormat(const KezDSVideoFormat* format) override;
  int KEZ_STDCALL WriteVideoFrame(int keyFlag, const void* data, int length,
                                  const char* text, int textLength) override;
  int KEZ_STDCALL WriteSubStreamFrame(int keyFlag, const void* data, int length,
                                      const char* text,
                                      int textLength) override;
  int KEZ_STDCALL WriteChunk(const char* tag, const void* data,
                             int length) override;
  void KEZ_STDCALL CloseFile() override;
  int KEZ_STDCALL QueryState() override;
  void KEZ_STDCALL SetStreamData(int kind, int length, const void* data,
                                 int reserved) override;
  int KEZ_STDCALL SetFrameRate(int scale, int rate) override;
  int KEZ_STDCALL SetSubStreamFrameRate(int scale, int rate) override;

 private:
  AviEditorCore core_;
};

}  // namespace kez

#endif  // COMPONENTS_AVI_AVI_EDITORS_H_
