// AviWriter: writes one RIFF AVI file (OpenDML past one segment) with up to
// two video streams, frame by frame, through the platform layer's files.
// The layout is described in avi_format.h.
//
// Writes are buffered: frames, texts and indexes collect in a buffer of the
// size given to Open and go to the file when it is full, when a frame does
// not fit in it any more, at Flush and at Close; only then are the header's
// sizes and counts patched (a few small writes), so that a file cut off at
// any moment reads as a valid AVI up to its last complete frame.  Flush
// also hands what it wrote to the device (File::WriteBehind), and Close
// returns once the finished file is on it (File::Complete).
//
// The header is written with the first frame; a file closed without any
// frame and without trailer chunks stays empty (length 0).
//
// Errors: every operation returns a Status.  After a failed file operation
// the writer is failed: further writes are refused (kGeneric), and Close or
// Abandon leave the file cut after its last completely written part, with
// the header describing it, but without an index.  Out of memory is caught
// and reported as kGeneric.  No operation throws.
//
// Thread safety: none; one thread at a time.
#ifndef COMPONENTS_AVI_AVI_WRITER_H_
#define COMPONENTS_AVI_AVI_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/avi/avi_format.h"
#include "platform/platform.h"

namespace kez::avi {

// What the caller says about a video stream.
struct VideoFormat {
  int32_t width = 0;  // 0: unknown (the decoder finds it in the stream)
  int32_t height = 0;
  int32_t codec = 0;  // FourCC or codec code (avi_format.h)
  int32_t scale = 1;  // frames per second = rate / scale
  int32_t rate = 30;
  int32_t quality = -1;  // 0..100, or -1 for the default
};

// False with a reason when the format cannot be written: width or height
// outside 0..32767 (the AVI frame rectangle is 16-bit), scale or rate not
// positive, quality outside -1..100.
bool ValidVideoFormat(const VideoFormat& format, std::string* why);

class AviWriter {
 public:
  AviWriter();
  // Abandons an open file (see Abandon).
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // Creates (truncates) the file at `path` through GetPlatform().  A file
  // that is still open is closed first (Close).  `bufferSize` is clamped to
  // kMinBufferSize..kMaxBufferSize, `segmentLimit` to
  // kMinSegmentLimit..kMaxSegmentLimit.
  Status Open(const std::string& path, size_t bufferSize,
              uint64_t segmentLimit);
  bool is_open() const { return file_ != nullptr; }
  bool failed() const { return failed_; }
  const std::string& path() const { return path_; }

  // Declares (or redeclares) stream `stream` (0, then 1).  REQUIRES: a file
  // is open and no frame has been written yet; stream 1 only after 0.
  Status SetStreamFormat(int stream, const VideoFormat& format);
  int stream_count() const { return static_cast<int>(streams_.size()); }
  // The format of a declared stream; null for another.
  const VideoFormat* format(int stream) const;
  // The FourCC of a declared stream as it stands (it may still change with
  // the stream's first frame when the codec code is not known).
  uint32_t fourcc(int stream) const;

  // Appends one frame of a declared stream with its overlay text (`text`
  // may be null; at most kMaxTextBytes, ends at the first NUL).  A frame of
  // length 0 is an empty chunk (a dropped frame).  Failure leaves the frame
  // out of the file.
  Status WriteFrame(int stream, bool key, const void* data, size_t length,
                    const char* text, size_t textLength);
  // Frames written to a stream so far.
  uint64_t frame_count(int stream) const;

  // The frame rate (rate / scale) that Close puts into the headers of
  // stream `stream` in place of its format's, and, for stream 0, into the
  // main header's time per frame.  Until Close the file states the format's
  // rate, so that a file cut off (Abandon, a crash) keeps it.  A failed
  // file gets it too when Close can still write its header.  REQUIRES: a
  // file is open and the stream declared; scale and rate positive.
  Status SetFinalFrameRate(int stream, int32_t scale, int32_t rate);

  // Writes what the buffer holds and patches the header to describe it, as
  // a full buffer does, so that the file reads as a recording up to its
  // newest frame.  OK with nothing buffered, before the first frame and
  // without a file; a failed writer returns its failure.
  Status Flush();

  // Keeps the stream's header data; when it differs from the data kept
  // before it is written into the file (as soon as the header is).  Data
  // above kMaxStreamDataBytes is refused (kGeneric) and nothing changes.
  Status SetStreamData(const void* data, size_t length);
  // Forgets the kept stream data, so that the next data is written even
  // when it repeats.
  void ResetStreamData();

  // Keeps a chunk that Close writes as the end of the file, after the
  // indexes, in the order given.  `tag` must be four printable ASCII
  // characters other than "RIFF" and "LIST"; at most
  // kMaxTrailerChunkBytes of data.
  Status AddTrailerChunk(uint32_t tag, const void* data, size_t length);

  // Completes the file: indexes, trailer chunks, final sizes, and closes it.
  // Returns the first error of the file's life (a failed writer returns its
  // failure).  Afterwards no file is open.
  Status Close();
  // Writes what is buffered, patches the header to describe it, and closes
  // the file without completing it (no index, no trailer): the file is left
  // as a cut-off recording.  Afterwards no file is open.
  void Abandon();

  // Number of segments (RIFF lists) started so far; 0 before the header.
  size_t segment_count() const { return segments_.size(); }
  // Bytes handed to the file so far (the buffer not included) and the
  // number of write calls made, for tests of the buffering.
  uint64_t bytes_written() const { return written_end_; }
  uint64_t write_calls() const { return write_calls_; }

 private:
  // Per-stream state.
  struct Stream {
    VideoFormat format;
    // SetFinalFrameRate's rate; 0: none (the format's stands).
    int32_t finalScale = 0;
    int32_t finalRate = 0;
    uint32_t fourcc = kFallbackFourCC;
    bool fourccFixed = false;  // false: the first frame decides
    uint64_t frames = 0;
    uint64_t framesFirstSegment = 0;
    uint64_t dataBytes = 0;
    uint32_t maxChunk = 0;
    std::vector<AviSuperIndexEntry> superIndex;
  };

  // One RIFF list ('AVI ' or 'AVIX').
  struct Segment {
    uint64_t riffStart = 0;  // the 'RIFF' tag
    uint64_t moviStart = 0;  // the 'LIST' tag of its 'movi' list
    uint64_t moviEnd = 0;    // set when closed
    uint64_t riffEnd = 0;    // set when closed
    bool closed = false;
    bool final = false;           // closed and its final sizes are in the file
    uint32_t riffSizeOnDisk = 0;  // segments after the first: what the file
    uint32_t moviSizeOnDisk = 0;  // holds (placeholders are 0)
  };
  class Index;
  struct HeaderLayout;

  // Record assembly: every movi record (a frame with its text, a stream
  // data chunk, an index) goes through Begin/Put/EndRecord, so that the
  // buffer is written, and the header patched, only between records.
  Status BeginRecord(size_t size);
  Status Put(const void* data, size_t size);
  Status EndRecord();
  uint64_t produced_end() const { return written_end_ + buffer_used_; }

  Status CommitHeader();
  void BuildHeader();
  Status PrepareSegmentFor(size_t recordSize, int newEntries);
  Status CloseSegment(bool last);
  Status StartSegment();
  Status WriteStdIndexes();
  Status WriteOldIndex();
  Status WriteStreamDataChunk();
  // The rate the header states for a stream: its final one once Close has
  // begun, else its format's.
  void HeaderRate(const Stream& st, uint64_t* scale, uint64_t* rate) const;
  // Writes the rate fields of a failed file's header in place (best
  // effort: the file failed already).
  void PatchRateFieldsOfFailedFile();

  Status FlushBuffer();
  Status PatchHeaders();
  void UpdateHeaderImage();
  void SetField32(size_t offset, uint32_t value);
  void SetBytes(size_t offset, const void* data, size_t size);
  Status WriteAt(uint64_t offset, const void* data, size_t size);
  Status WriteData(const void* data, size_t size);
  Status Fail(Status status);
  void CloseFailed();
  void Reset();

  std::unique_ptr<File> file_;
  std::string path_;
  bool failed_ = false;
  Status firstError_;

  // File-level state.
  // Not zeroed: only bytes put in are ever written out, and a file whose
  // cycles fill a few kilobytes leaves the rest of the pages untouched.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_ = 0;
  size_t buffer_used_ = 0;
  bool directRecord_ = false;  // the current record bypasses the buffer
  uint64_t written_end_ = 0;   // bytes handed to the file
  uint64_t file_pos_ = 0;      // where the file's position is
  uint64_t good_end_ = 0;      // end of the last successful write
  uint64_t write_calls_ = 0;
  uint64_t segmentLimit_ = kDefaultSegmentLimit;
  bool headerCommitted_ = false;
  bool odml_ = false;
  bool complete_ = false;        // the indexes are written (AVIF_HASINDEX)
  bool finalRates_ = false;      // Close has begun: the final rates stand
  std::vector<uint8_t> header_;  // the header block as it should be on disk
  std::unique_ptr<HeaderLayout> layout_;
  std::vector<std::pair<size_t, size_t>> dirty_;  // [begin, end) of header_
  std::vector<Segment> segments_;

  // Per-stream state.
  std::vector<Stream> streams_;

  // Index of the current segment.
  std::unique_ptr<Index> index_;

  // Kept data.
  std::vector<uint8_t> streamData_;
  bool streamDataKept_ = false;
  bool streamDataPending_ = false;
  struct TrailerChunk {
    uint32_t tag;
    std::vector<uint8_t> data;
  };
  std::vector<TrailerChunk> trailer_;
};

}  // namespace kez::avi

#endif  // COMPONENTS_AVI_AVI_WRITER_H_
