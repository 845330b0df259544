// WaveFileWriter: writes one audio stream into a RIFF "WAVE" file.
//
// File layout (the published RIFF WAVE format), in this order:
//   "RIFF" <size> "WAVE"
//     "fmt " 16 bytes (PCM) or 18 + extra-size bytes (every other tag)
//     "fact" 4 bytes: the number of samples (per channel) in the file
//     "data" <size> the audio bytes, padded to an even length
// The "fact" chunk is written for every tag, PCM included.  While the file
// is open its RIFF and data sizes are 0 and "fact" holds 0xFFFFFFFF; Close
// writes the true sizes and sample count.
//
// Audio bytes are copied straight into the RIFF I/O buffer; the disk is
// touched only when the buffer fills and at Close.
//
// Results are HRESULT-style: kWaveOk (0), E_FAIL for a failed file or chunk
// operation, E_INVALIDARG for a missing argument, CO_E_NOTINITIALIZED when
// no file is open.
//
// Thread safety: none; a writer is used by one thread at a time (the file
// manager's locking of its stream).
#ifndef FILEMGR_WAVE_FILE_WRITER_H_
#define FILEMGR_WAVE_FILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/riff_io.h"

namespace kez {

using HResult = int32_t;

constexpr HResult kWaveOk = 0;
// The Windows values; a Windows build gets the same names from its headers.
#ifndef E_FAIL
constexpr HResult E_FAIL = static_cast<HResult>(0x80004005u);
#endif
#ifndef E_INVALIDARG
constexpr HResult E_INVALIDARG = static_cast<HResult>(0x80070057u);
#endif
#ifndef CO_E_NOTINITIALIZED
constexpr HResult CO_E_NOTINITIALIZED = static_cast<HResult>(0x800401F0u);
#endif

constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatAdpcm = 2;  // Microsoft ADPCM
constexpr uint16_t kWaveFormatIeeeFloat = 3;
constexpr uint16_t kWaveFormatAlaw = 6;
constexpr uint16_t kWaveFormatMulaw = 7;
constexpr uint16_t kWaveFormatImaAdpcm = 17;  // 0x11, DVI/IMA ADPCM

// The largest extra-size count a WaveFormat carries (Microsoft ADPCM, the
// largest common one, needs 32).
constexpr size_t kWaveFormatMaxExtra = 64;

#pragma pack(push, 1)
// A WAVEFORMATEX-shaped format record; the first 18 bytes are stored in the
// "fmt " chunk as they are (only 16 of them for PCM), followed by
// `extraSize` bytes of `extra`.  For IMA ADPCM the extra bytes hold the
// samples per block (uint16).
struct WaveFormat {
  uint16_t formatTag;
  uint16_t channels;
  uint32_t samplesPerSec;
  uint32_t avgBytesPerSec;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint16_t extraSize;  // not stored for PCM
  uint8_t extra[kWaveFormatMaxExtra];
};
#pragma pack(pop)
static_assert(offsetof(WaveFormat, avgBytesPerSec) == 8);
static_assert(offsetof(WaveFormat, blockAlign) == 12);
static_assert(offsetof(WaveFormat, extraSize) == 16);
static_assert(offsetof(WaveFormat, extra) == 18);
static_assert(sizeof(WaveFormat) == 18 + kWaveFormatMaxExtra);

// The samples per channel that `dataBytes` of audio in `format` hold, as
// the "fact" chunk records them: bytes / block alignment for PCM, IEEE
// float, A-law and mu-law; whole blocks times the samples per block (from
// the extra bytes) for IMA and Microsoft ADPCM, plus the samples of a last,
// partial IMA ADPCM block.  0 for any other format (a reader then estimates
// the length from the byte rate).
uint32_t WaveSampleCount(const WaveFormat& format, uint64_t dataBytes);

class WaveFileWriter {
 public:
  // The mode the file manager passes.
  static constexpr int kModeReadWrite = 2;

  WaveFileWriter();
  // Closes an open file first.
  ~WaveFileWriter();
  WaveFileWriter(const WaveFileWriter&) = delete;
  WaveFileWriter& operator=(const WaveFileWriter&) = delete;

  // Creates (or truncates) `path`, writes the file head and starts the data
  // chunk.  `mode` is kept; the file is always opened read-write.
  // Returns E_INVALIDARG for an empty path, a null format or an extra-size
  // count above kWaveFormatMaxExtra (nothing is created); E_FAIL when the
  // file cannot be created (nothing is left open) or its head cannot be
  // written (the file is closed; the part written stays on disk).  A writer
  // that still has a file open closes it first.
  HResult Open(const std::string& path, const WaveFormat* format, int mode);

  // Appends `length` bytes of `data` to the data chunk; *written receives
  // the number of bytes taken (all of them on success; on E_FAIL those
  // copied before the buffer could not be written out).  E_INVALIDARG when
  // `data` or `written` is null; CO_E_NOTINITIALIZED when no file is open;
  // E_FAIL when the file would pass the 4 GiB limit of RIFF (nothing is
  // taken) or Close has already begun finalising it.
  HResult Write(uint32_t length, const uint8_t* data, int32_t* written);

  // Writes the final chunk sizes and the sample count and closes the file.
  // CO_E_NOTINITIALIZED when no file is open.  E_FAIL when a chunk cannot
  // be finished, the RIFF chunk cannot be found again or the data cannot be
  // written out: the file then stays open, and a later Close resumes where
  // this one stopped (the destructor gives up and closes it).  E_FAIL also
  // when closing the file itself fails; it is closed then.
  HResult Close();

  bool is_open() const { return file_.is_open(); }
  int mode() const { return mode_; }
  // Audio bytes taken since Open.
  uint64_t data_bytes() const { return dataBytes_; }

 private:
  // How far Close has got; a failed Close resumes from here.
  enum class Stage { kClosed, kWriting, kDataEnded, kRiffEnded };

  HResult WriteHead(const WaveFormat& format);
  // Writes the sample count into the "fact" chunk inside `riff`.
  bool PatchFact(RiffChunk* riff);

  RiffFile file_;
  RiffChunk riffChunk_;
  RiffChunk dataChunk_;
  RiffBufferInfo ioInfo_;
  int mode_;
  Stage stage_;
  WaveFormat format_;
  uint64_t dataBytes_;
};

}  // namespace kez

#endif  // FILEMGR_WAVE_FILE_WRITER_H_
