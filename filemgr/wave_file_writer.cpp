#include "filemgr/wave_file_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kez {
namespace {

constexpr uint32_t kFourCCWave = MakeFourCC('W', 'A', 'V', 'E');
constexpr uint32_t kFourCCFmt = MakeFourCC('f', 'm', 't', ' ');
constexpr uint32_t kFourCCFact = MakeFourCC('f', 'a', 'c', 't');
constexpr uint32_t kFourCCData = MakeFourCC('d', 'a', 't', 'a');

// The sample count of a file whose length is not known yet.
constexpr uint32_t kUnknownSampleCount = 0xFFFFFFFFu;

// Bytes in front of the audio: "RIFF" size "WAVE", "fmt " with the largest
// format, "fact", the data chunk's header, and the pad byte behind it.  The
// RIFF size must stay below 4 GiB.
constexpr uint64_t kMaxDataBytes =
    std::numeric_limits<uint32_t>::max() -
    (4 + 8 + 18 + kWaveFormatMaxExtra + 8 + 4 + 8 + 1);

uint16_t SamplesPerBlock(const WaveFormat& format) {
  if (format.extraSize < 2) return 0;
  return static_cast<uint16_t>(format.extra[0] | (format.extra[1] << 8));
}

}  // namespace

uint32_t WaveSampleCount(const WaveFormat& format, uint64_t dataBytes) {
  uint64_t samples = 0;
  switch (format.formatTag) {
    case kWaveFormatPcm:
    case kWaveFormatIeeeFloat:
    case kWaveFormatAlaw:
    case kWaveFormatMulaw:
      if (format.blockAlign != 0) samples = dataBytes / format.blockAlign;
      break;
    case kWaveFormatImaAdpcm:
    case kWaveFormatAdpcm: {
      const uint64_t perBlock = SamplesPerBlock(format);
      if (format.blockAlign == 0 || perBlock == 0) break;
      samples = dataBytes / format.blockAlign * perBlock;
      // A last, short IMA ADPCM block: a 4-byte header per channel with the
      // first sample, then 8 samples per 4 bytes per channel.
      const uint64_t rest = dataBytes % format.blockAlign;
      const uint64_t head = 4ull * format.channels;
      if (format.formatTag == kWaveFormatImaAdpcm &&
          format.bitsPerSample == 4 && head != 0 && rest >= head) {
        samples += 1 + (rest - head) / head * 8;
      }
      break;
    }
    default:
      break;
  }
  return static_cast<uint32_t>(
      std::min<uint64_t>(samples, std::numeric_limits<uint32_t>::max()));
}

WaveFileWriter::WaveFileWriter()
    : mode_(0), stage_(Stage::kClosed), format_{}, dataBytes_(0) {}

WaveFileWriter::~WaveFileWriter() {
  if (is_open()) Close();
  // A Close that failed leaves the file open for a retry; there is none now.
  file_.Close();
}

HResult WaveFileWriter::Open(const std::string& path, const WaveFormat* format,
                             int mode) {
  if (path.empty() || format == nullptr ||
      format->extraSize > kWaveFormatMaxExtra) {
    return E_INVALIDARG;
  }
  if (is_open()) {
    Close();
    file_.Close();
  }
  if (!file_.Open(path, OpenMode::kCreateAlways).ok()) return E_FAIL;
  mode_ = mode;
  format_ = *format;
  dataBytes_ = 0;
  riffChunk_ = RiffChunk();
  dataChunk_ = RiffChunk();
  HResult hr = WriteHead(*format);
  if (hr != kWaveOk) {
    file_.Close();
    stage_ = Stage::kClosed;
    return hr;
  }
  stage_ = Stage::kWriting;
  return kWaveOk;
}

HResult WaveFileWriter::WriteHead(const WaveFormat& format) {
  riffChunk_.formType = kFourCCWave;
  riffChunk_.size = 0;
  if (!file_.CreateChunk(&riffChunk_, RiffChunkKind::kRiff).ok()) {
    return E_FAIL;
  }

  RiffChunk fmt;
  fmt.id = kFourCCFmt;
  fmt.size = 16;
  const size_t formatBytes =
      format.formatTag == kWaveFormatPcm ? 16 : 18 + format.extraSize;
  if (!file_.CreateChunk(&fmt, RiffChunkKind::kPlain).ok() ||
      !file_.Write(&format, formatBytes).ok() || !file_.Ascend(&fmt).ok()) {
    return E_FAIL;
  }

  RiffChunk fact;
  fact.id = kFourCCFact;
  fact.size = 4;
  const uint32_t unknown = kUnknownSampleCount;
  if (!file_.CreateChunk(&fact, RiffChunkKind::kPlain).ok() ||
      !file_.Write(&unknown, sizeof unknown).ok() ||
      !file_.Ascend(&fact).ok()) {
    return E_FAIL;
  }

  dataChunk_.id = kFourCCData;
  dataChunk_.size = 0;
  if (!file_.CreateChunk(&dataChunk_, RiffChunkKind::kPlain).ok()) {
    return E_FAIL;
  }
  file_.GetInfo(&ioInfo_);
  return kWaveOk;
}

HResult WaveFileWriter::Write(uint32_t length, const uint8_t* data,
                              int32_t* written) {
  if (written == nullptr) return E_INVALIDARG;
  *written = 0;
  if (data == nullptr) return E_INVALIDARG;
  if (!is_open()) return CO_E_NOTINITIALIZED;
  if (stage_ != Stage::kWriting || length > kMaxDataBytes - dataBytes_) {
    return E_FAIL;
  }
  uint32_t done = 0;
  while (done < length) {
    if (ioInfo_.next == ioInfo_.end) {
      ioInfo_.dirty = true;
      if (!file_.Advance(&ioInfo_, RiffAdvance::kWrite).ok()) break;
    }
    const size_t room = static_cast<size_t>(ioInfo_.end - ioInfo_.next);
    const size_t step = std::min<size_t>(room, length - done);
    std::memcpy(ioInfo_.next, data + done, step);
    ioInfo_.next += step;
    ioInfo_.dirty = true;
    done += static_cast<uint32_t>(step);
  }
  dataBytes_ += done;
  *written = static_cast<int32_t>(done);
  if (done < length) return E_FAIL;
  // Write out a full buffer now rather than at the next call, so that a full
  // disk is reported with the frame that filled the buffer.
  if (ioInfo_.next == ioInfo_.end &&
      !file_.Advance(&ioInfo_, RiffAdvance::kWrite).ok()) {
    return E_FAIL;
  }
  return kWaveOk;
}

HResult WaveFileWriter::Close() {
  if (!is_open()) return CO_E_NOTINITIALIZED;
  if (stage_ == Stage::kWriting) {
    ioInfo_.dirty = true;
    file_.SetInfo(ioInfo_);
    if (!file_.Ascend(&dataChunk_).ok()) {
      file_.GetInfo(&ioInfo_);
      return E_FAIL;
    }
    stage_ = Stage::kDataEnded;
  }
  if (stage_ == Stage::kDataEnded) {
    if (!file_.Ascend(&riffChunk_).ok()) return E_FAIL;
    stage_ = Stage::kRiffEnded;
  }
  RiffChunk riff;
  riff.formType = kFourCCWave;
  const RiffChunkKind findRiff = RiffChunkKind::kRiff;
  if (!file_.Seek(0, Whence::kBegin).ok() ||
      !file_.Descend(&riff, nullptr, &findRiff).ok()) {
    return E_FAIL;
  }
  // Until everything is on disk the file stays open, so that a Close once
  // the disk takes data again loses nothing.
  if (!PatchFact(&riff) || !file_.Flush().ok()) return E_FAIL;
  const bool closed = file_.Close().ok();
  stage_ = Stage::kClosed;
  return closed ? kWaveOk : E_FAIL;
}

bool WaveFileWriter::PatchFact(RiffChunk* riff) {
  RiffChunk fact;
  fact.id = kFourCCFact;
  const RiffChunkKind findChunk = RiffChunkKind::kPlain;
  if (file_.Descend(&fact, riff, &findChunk).ok()) {
    // The true count rather than 0: readers take the length of a
    // compressed file from it, and 0 makes them guess from the byte rate.
    const uint32_t samples = WaveSampleCount(format_, dataBytes_);
    if (!file_.Write(&samples, sizeof samples).ok() ||
        !file_.Ascend(&fact).ok()) {
      return false;
    }
  }
  return file_.Ascend(riff).ok();
}

}  // namespace kez
