/*
 * Writes an AVI file front to back through one memory buffer and goes back only to patch sizes,
 * counts and rates in headers already on disk. After Open and SetStreamFormat, the first frame
 * commits the header, and from then on output is made of records: BeginRecord makes room for a
 * whole record, Put adds its pieces, EndRecord finishes it. Each frame is also noted in an
 * in-memory index, from which CloseSegment writes the index chunks when the segment limit is
 * reached or the file is closed. PatchHeaders runs after a buffer flush, so the headers describe
 * only data already handed to the file. The first failing write sets failed_, after which frames
 * are refused and Close cuts the file back to its last complete record.
 */
#include "components/avi/avi_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kez::avi {

namespace {

Status WriterError(const std::string& what) {
  return Status::Error(FileError::kGeneric, 0, what);
}

// Saturates instead of wrapping, so a count or size that outgrows its 32-bit field reads as the
// maximum and not as a small wrong number.
uint32_t Clamp32(uint64_t v) {
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Chunks start at even offsets: 5 data bytes occupy 6, and 6 stay 6. The size in a chunk header
// leaves the pad byte out, so callers use this for space and the plain size for the header.
size_t Padded(size_t n) { return n + (n & 1); }

// Rounded: a measured rate is rarely a whole number of microseconds.
uint32_t MicroSecPerFrame(uint64_t scale, uint64_t rate) {
  // Adding half the divisor before dividing rounds to nearest. For 30000/1001 frames per second,
  // (2000000 * 1001 + 30000) / 60000 gives 33367, where plain truncation would give 33366. The
  // rate must not be 0; ValidVideoFormat and SetFinalFrameRate refuse such rates before they can
  // get here.
  return Clamp32((2000000ull * scale + rate) / (2 * rate));
}

bool PrintableTag(uint32_t tag) {
  for (int i = 0; i < 4; ++i) {
    uint8_t c = tag >> (8 * i) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Runs `body`, turning an exception (out of memory) into a failed Status.
template <typename Body>
Status Guarded(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return WriterError("out of memory");
  } catch (...) {
    return WriterError("unexpected exception");
  }
}

}  // namespace

// The size limit comes from the strh frame rectangle, whose fields are signed 16-bit; a size of 0
// is accepted. Quality -1 stands for the default and is written as 0xFFFFFFFF by BuildHeader. *why
// is touched only on failure and may be null.
bool ValidVideoFormat(const VideoFormat& f, std::string* why) {
  const char* reason = nullptr;
  if (f.width < 0 || f.height < 0 || f.width > 32767 || f.height > 32767) {
    reason = "picture size outside 0..32767";
  } else if (f.scale <= 0 || f.rate <= 0) {
    reason = "scale and rate must be positive";
  } else if (f.quality < -1 || f.quality > 100) {
    reason = "quality outside -1..100";
  }
  if (reason != nullptr && why != nullptr) *why = reason;
  return reason == nullptr;
}

// ---------------------------------------------------------------------------

struct AviWriter::HeaderLayout {
  // The header block starts at byte 0 of the file, so the same offset serves as an index into
  // header_ and as a file position for patching.
  size_t avih = 0;  // data offsets
  size_t strh[kMaxStreams] = {};
  size_t strf[kMaxStreams] = {};
  size_t indx[kMaxStreams] = {};  // chunk header offsets
  size_t odml = 0;                // chunk header offset
  size_t movi = 0;                // 'LIST' of the first 'movi'
  size_t size = 0;                // the whole block, up to 'movi' inclusive
};

// The frames of the current segment in file order, in fixed blocks.
class AviWriter::Index {
 public:
  struct Entry {
    uint64_t pos;  // of the chunk header
    uint32_t size;
    uint8_t stream;
    uint8_t key;
  };

  void Add(const Entry& e) {
    // True for the very first entry too (0 == 0 * 4096), which allocates the first block. Entry
    // 4096 then goes to slot 0 of the second block. Existing blocks stay where they are, so growth
    // never copies the entries already recorded.
    if (size_ == blocks_.size() * kBlock) {
      blocks_.push_back(std::make_unique<Entry[]>(kBlock));
    }
    blocks_[size_ / kBlock][size_ % kBlock] = e;
    ++size_;
    // The count per stream lets WriteStdIndexes state the size of its chunk before it walks the
    // entries.
    ++perStream_[e.stream];
  }
  size_t size() const { return size_; }
  size_t count(int stream) const { return perStream_[stream]; }
  const Entry& operator[](size_t i) const {
    return blocks_[i / kBlock][i % kBlock];
  }
  void Clear() {
    blocks_.clear();
    size_ = 0;
    for (size_t& n : perStream_) n = 0;
  }

 private:
  static constexpr size_t kBlock = 4096;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  size_t size_ = 0;
  size_t perStream_[kMaxStreams] = {};
};

// ---------------------------------------------------------------------------

AviWriter::AviWriter() : index_(std::make_unique<Index>()) {}

// Destruction does not complete the file: Abandon writes what is buffered but no index and no
// trailer. Call Close to get a finished file.
AviWriter::~AviWriter() { Abandon(); }

// Returns the writer to its state without a file. The stream data and its kept flag are left alone
// on purpose, because they carry over from one file to the next; only ResetStreamData forgets
// them.
void AviWriter::Reset() {
  file_.reset();
  failed_ = false;
  firstError_ = Status::OK();
  buffer_.reset();
  buffer_size_ = 0;
  buffer_used_ = 0;
  directRecord_ = false;
  written_end_ = file_pos_ = good_end_ = 0;
  headerCommitted_ = false;
  odml_ = false;
  complete_ = false;
  finalRates_ = false;
  header_.clear();
  layout_.reset();
  dirty_.clear();
  segments_.clear();
  streams_.clear();
  index_->Clear();
  trailer_.clear();
}

Status AviWriter::Open(const std::string& path, size_t bufferSize,
                       uint64_t segmentLimit) {
  return Guarded([&]() -> Status {
    // Opening while another file is open completes that one first, with its index and trailer, as
    // a call to Close would.
    if (file_ != nullptr) Close();
    Reset();
    write_calls_ = 0;
    if (path.empty()) return WriterError("empty path");
    bufferSize = std::clamp(bufferSize, kMinBufferSize, kMaxBufferSize);
    segmentLimit_ =
        std::clamp(segmentLimit, kMinSegmentLimit, kMaxSegmentLimit);
    // Allocated before the file is created, so running out of memory here is reported before
    // NewFile is called for the path.
    buffer_ = std::make_unique_for_overwrite<uint8_t[]>(bufferSize);
    buffer_size_ = bufferSize;
    std::unique_ptr<File> file;
    Status s = GetPlatform()->NewFile(path, OpenMode::kCreateAlways, &file);
    if (!s.ok()) {
      Reset();
      return s;
    }
    file_ = std::move(file);
    path_ = path;
    // Data kept from an earlier file describes the stream, so it belongs
    // into this one as well.
    streamDataPending_ = streamDataKept_;
    return Status::OK();
  });
}

Status AviWriter::SetStreamFormat(int stream, const VideoFormat& format) {
  return Guarded([&]() -> Status {
    if (file_ == nullptr) return WriterError("no file open");
    if (failed_) return WriterError("the file failed");
    // The number of streams fixes every offset in the header, so formats cannot change once the
    // header is out.
    if (headerCommitted_) return WriterError("frames already written");
    // A stream may be replaced or appended, but not skipped: with one stream declared, 0 replaces
    // it, 1 adds the second, and 2 is refused.
    if (stream < 0 || stream >= kMaxStreams ||
        stream > static_cast<int>(streams_.size())) {
      return WriterError("stream out of order");
    }
    std::string why;
    if (!ValidVideoFormat(format, &why)) return WriterError(why);
    Stream st;
    st.format = format;
    st.fourcc = FourCCFromCodecCode(format.codec);
    // An unfixed FourCC is only the fallback; WriteFrame replaces it when the first frame with
    // data is recognised.
    st.fourccFixed = st.fourcc != 0;
    if (!st.fourccFixed) st.fourcc = kFallbackFourCC;
    if (stream == static_cast<int>(streams_.size())) {
      streams_.push_back(std::move(st));
    } else {
      streams_[stream] = std::move(st);
    }
    return Status::OK();
  });
}

// The pointer leads into streams_, so it must not be used after Close or Open has cleared the
// list.
const VideoFormat* AviWriter::format(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(streams_.size())) {
    return nullptr;
  }
  return &streams_[stream].format;
}

uint32_t AviWriter::fourcc(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(streams_.size())) return 0;
  return streams_[stream].fourcc;
}

uint64_t AviWriter::frame_count(int stream) const {
  if (stream < 0 || stream >= static_cast<int>(streams_.size())) return 0;
  return streams_[stream].frames;
}

// ---- Records and the buffer

Status AviWriter::BeginRecord(size_t size) {
  // The size must cover everything the caller will Put, because Put copies a buffered record
  // without checking for room. With a 1024-byte buffer holding 900 bytes, a record of 200 does not
  // fit in the remaining 124, so the buffer is flushed and the headers patched first. Flushing
  // before the record and not within it keeps whole records together.
  if (size > buffer_size_ - buffer_used_) {
    Status s = FlushBuffer();
    if (s.ok()) s = PatchHeaders();
    if (!s.ok()) return s;
  }
  // A record larger than the whole buffer, such as 2000 bytes with a 1024-byte buffer, is written
  // piece by piece and may reach the file in several writes.
  directRecord_ = size > buffer_size_;
  return Status::OK();
}

Status AviWriter::Put(const void* data, size_t size) {
  // Lets callers pass a pad of size 0 or an empty frame with a null pointer.
  if (size == 0) return Status::OK();
  if (directRecord_) {
    // Small pieces (chunk headers, pads) gather in the buffer; the frame
    // data itself goes to the file without a copy.
    if (size > buffer_size_ - buffer_used_ || size > 4096) {
      // The buffered pieces precede this one in the file, so they must go out first.
      Status s = FlushBuffer();
      if (s.ok()) s = WriteData(data, size);
      return s;
    }
  }
  std::memcpy(buffer_.get() + buffer_used_, data, size);
  buffer_used_ += size;
  return Status::OK();
}

Status AviWriter::EndRecord() {
  if (!directRecord_) return Status::OK();
  // Cleared before the flush, because FlushBuffer moves good_end_ forward only outside a direct
  // record. The other way round, the finished record would not count as complete and a later
  // failure would cut it off.
  directRecord_ = false;
  Status s = FlushBuffer();
  if (s.ok()) s = PatchHeaders();
  return s;
}

Status AviWriter::FlushBuffer() {
  if (buffer_used_ > 0) {
    Status s = WriteData(buffer_.get(), buffer_used_);
    if (!s.ok()) return s;
    // Emptied only after a successful write.
    buffer_used_ = 0;
  }
  // Between records the file ends on a record boundary.
  if (!directRecord_) good_end_ = written_end_;
  return Status::OK();
}

Status AviWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  // Appends follow one another without a seek; only a header patch, and the first append after it,
  // have to move the position. Seeks are counted in write_calls_ as well.
  if (file_pos_ != offset) {
    Status s = file_->Seek(static_cast<int64_t>(offset), Whence::kBegin);
    ++write_calls_;
    if (!s.ok()) return Fail(s);
    file_pos_ = offset;
  }
  Status s = file_->Write(data, size);
  ++write_calls_;
  if (!s.ok()) {
    // Where a failed write left the position is unknown.
    file_pos_ = ~0ull;
    return Fail(s);
  }
  file_pos_ = offset + size;
  return Status::OK();
}

Status AviWriter::WriteData(const void* data, size_t size) {
  // Appends always go to written_end_, which patches through WriteAt leave unchanged, so data
  // continues at the right place after a patch.
  Status s = WriteAt(written_end_, data, size);
  if (s.ok()) written_end_ += size;
  return s;
}

Status AviWriter::Fail(Status status) {
  failed_ = true;
  // Later errors are usually consequences of the first, so the first is the one that Flush and
  // Close report.
  if (firstError_.ok()) firstError_ = status;
  return status;
}

// ---- The header

void AviWriter::BuildHeader() {
  const size_t n = streams_.size();
  // A list size counts the type field but not the 8 bytes of id and size. Per stream this is 4 + 8
  // + 56 + 8 + 40 + 8 + 4120 = 4244.
  const size_t strlSize = 4 + sizeof(ChunkHeader) + sizeof(AviStreamHeader) +
                          sizeof(ChunkHeader) + sizeof(BitmapInfoHeader) +
                          sizeof(ChunkHeader) + kSuperIndexDataSize;
  auto layout = std::make_unique<HeaderLayout>();
  // With one stream the offsets come out as avih 32, strh 108, strf 172, indx 212, odml 4340 and
  // movi 4608, and the whole block is 4620 bytes. Any change to a record here must be matched in
  // the writes below, which rely on the same offsets.
  size_t pos = sizeof(ListHeader) * 2;  // RIFF 'AVI ', LIST 'hdrl'
  layout->avih = pos + sizeof(ChunkHeader);
  pos = layout->avih + sizeof(AviMainHeader);
  for (size_t i = 0; i < n; ++i) {
    size_t strl = pos;
    layout->strh[i] = strl + sizeof(ListHeader) + sizeof(ChunkHeader);
    layout->strf[i] =
        layout->strh[i] + sizeof(AviStreamHeader) + sizeof(ChunkHeader);
    layout->indx[i] = layout->strf[i] + sizeof(BitmapInfoHeader);
    pos = strl + 8 + strlSize;
  }
  layout->odml = pos;
  layout->movi = layout->odml + sizeof(ChunkHeader) + kOdmlDataSize;
  layout->size = layout->movi + sizeof(ListHeader);

  header_.assign(layout->size, 0);
  auto put = [this](size_t at, const void* p, size_t size) {
    std::memcpy(header_.data() + at, p, size);
  };
  ListHeader riff{kTagRiff, 0, kFormAvi};
  put(0, &riff, sizeof riff);
  // The list starts at byte 12 and its contents at 20, so its size is the distance from there to
  // the 'movi' list: 4608 - 20 = 4588 with one stream.
  ListHeader hdrl{kTagList, static_cast<uint32_t>(layout->movi - 20),
                  kListHdrl};
  put(12, &hdrl, sizeof hdrl);
  ChunkHeader avih{kTagAvih, sizeof(AviMainHeader)};
  put(layout->avih - 8, &avih, sizeof avih);
  for (size_t i = 0; i < n; ++i) {
    const Stream& st = streams_[i];
    const VideoFormat& f = st.format;
    size_t strl = layout->strh[i] - sizeof(ChunkHeader) - sizeof(ListHeader);
    ListHeader list{kTagList, static_cast<uint32_t>(strlSize), kListStrl};
    put(strl, &list, sizeof list);
    ChunkHeader strh{kTagStrh, sizeof(AviStreamHeader)};
    put(layout->strh[i] - 8, &strh, sizeof strh);
    AviStreamHeader sh{};
    sh.fccType = kStreamTypeVideo;
    sh.scale = static_cast<uint32_t>(f.scale);
    sh.rate = static_cast<uint32_t>(f.rate);
    sh.quality =
        f.quality < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(f.quality) * 100;
    sh.frameRight = static_cast<int16_t>(f.width);
    sh.frameBottom = static_cast<int16_t>(f.height);
    put(layout->strh[i], &sh, sizeof sh);
    ChunkHeader strf{kTagStrf, sizeof(BitmapInfoHeader)};
    put(layout->strf[i] - 8, &strf, sizeof strf);
    BitmapInfoHeader bi{};
    bi.size = sizeof(BitmapInfoHeader);
    bi.width = f.width;
    bi.height = f.height;
    bi.planes = 1;
    bi.bitCount = 24;
    // Calculated in 64 bits because 32767 * 32767 * 3 is 3221028867, which fits the unsigned field
    // but would overflow a signed int.
    bi.sizeImage = Clamp32(uint64_t{static_cast<uint32_t>(f.width)} *
                           static_cast<uint32_t>(f.height) * 3);
    put(layout->strf[i], &bi, sizeof bi);
    // The super index, ready but hidden as JUNK until the file needs it.
    ChunkHeader junk{kTagJunk, kSuperIndexDataSize};
    put(layout->indx[i], &junk, sizeof junk);
    AviSuperIndexHeader ih{};
    ih.longsPerEntry = 4;
    ih.indexType = kIndexOfIndexes;
    ih.chunkId = VideoChunkId(static_cast<int>(i));
    put(layout->indx[i] + 8, &ih, sizeof ih);
  }
  // A JUNK header and a LIST header share their first 8 bytes, and the type 'odml' already stands
  // at the start of the JUNK data. Overwriting the tag alone therefore turns this chunk into a
  // valid list, with no bytes moved.
  ChunkHeader odml{kTagJunk, kOdmlDataSize};
  put(layout->odml, &odml, sizeof odml);
  const uint32_t odmlType = kListOdml;
  put(layout->odml + 8, &odmlType, 4);
  ChunkHeader dmlh{kTagDmlh, kDmlhSize};
  put(layout->odml + 12, &dmlh, sizeof dmlh);
  ListHeader movi{kTagList, 0, kListMovi};
  put(layout->movi, &movi, sizeof movi);
  layout_ = std::move(layout);
  // No segment exists yet, so the RIFF and 'movi' sizes stay 0 in this image. The dirty list is
  // dropped afterwards because CommitHeader writes the complete block.
  UpdateHeaderImage();
  dirty_.clear();
}

void AviWriter::SetBytes(size_t offset, const void* data, size_t size) {
  // Unchanged values leave no dirty range, so UpdateHeaderImage can set every field each time and
  // PatchHeaders still writes nothing when nothing moved.
  if (std::memcmp(header_.data() + offset, data, size) == 0) return;
  std::memcpy(header_.data() + offset, data, size);
  dirty_.emplace_back(offset, offset + size);
}

void AviWriter::SetField32(size_t offset, uint32_t value) {
  SetBytes(offset, &value, sizeof value);
}

// Brings every field that changes while the file grows up to date with
// what has been produced; what differs from the file is marked dirty.
void AviWriter::UpdateHeaderImage() {
  const HeaderLayout& l = *layout_;
  const uint64_t end = produced_end();
  if (!segments_.empty()) {
    const Segment& first = segments_.front();
    // While the first segment is open, both its lists reach to the current end. Once it is closed,
    // their ends differ: idx1 lies after 'movi' but inside the RIFF.
    uint64_t riffEnd = first.closed ? first.riffEnd : end;
    uint64_t moviEnd = first.closed ? first.moviEnd : end;
    SetField32(4, Clamp32(riffEnd - 8));
    SetField32(l.movi + 4, Clamp32(moviEnd - l.movi - 8));
  }
  uint64_t totalFirst = 0, total = 0;
  double bytesPerSec = 0;
  uint32_t maxChunk = 0;
  for (size_t i = 0; i < streams_.size(); ++i) {
    const Stream& st = streams_[i];
    // The totals are those of the longest stream and not a sum: 100 main frames and 40 sub frames
    // give 100.
    totalFirst = std::max(totalFirst, st.framesFirstSegment);
    total = std::max(total, st.frames);
    maxChunk = std::max(maxChunk, st.maxChunk);
    uint64_t scale = 0, rate = 0;
    HeaderRate(st, &scale, &rate);
    // Average data rate, added up over the streams: 300000 bytes in 60 frames at 30 frames per
    // second give 300000 * 30 / 60 = 150000. A stream without frames is left out, which also
    // avoids a division by zero.
    if (st.frames > 0) {
      bytesPerSec += static_cast<double>(st.dataBytes) * rate /
                     (static_cast<double>(st.frames) * scale);
    }
    const size_t sh = l.strh[i];
    SetField32(sh + offsetof(AviStreamHeader, fccHandler), st.fourcc);
    SetField32(sh + offsetof(AviStreamHeader, scale),
               static_cast<uint32_t>(scale));
    SetField32(sh + offsetof(AviStreamHeader, rate),
               static_cast<uint32_t>(rate));
    SetField32(sh + offsetof(AviStreamHeader, length), Clamp32(st.frames));
    SetField32(sh + offsetof(AviStreamHeader, suggestedBufferSize),
               st.maxChunk);
    SetField32(l.strf[i] + offsetof(BitmapInfoHeader, compression), st.fourcc);
    // odml_ is set when the first segment has to be closed for size and stays set until Reset, so
    // the reserved chunks change from JUNK once and never back.
    if (odml_) {
      SetField32(l.indx[i], kTagIndx);
      const uint32_t used = static_cast<uint32_t>(st.superIndex.size());
      SetField32(l.indx[i] + 8 + offsetof(AviSuperIndexHeader, entriesInUse),
                 used);
      if (used > 0) {
        SetBytes(l.indx[i] + 8 + sizeof(AviSuperIndexHeader),
                 st.superIndex.data(), used * sizeof(AviSuperIndexEntry));
      }
    }
  }
  AviMainHeader mh{};
  const Stream* main = streams_.empty() ? nullptr : &streams_[0];
  if (main != nullptr) {
    uint64_t scale = 0, rate = 0;
    HeaderRate(*main, &scale, &rate);
    mh.microSecPerFrame = MicroSecPerFrame(scale, rate);
    mh.width = static_cast<uint32_t>(main->format.width);
    mh.height = static_cast<uint32_t>(main->format.height);
  }
  // Compared before the cast, because converting a double beyond the range of uint32_t is
  // undefined.
  mh.maxBytesPerSec = bytesPerSec >= 4294967295.0
                          ? 0xFFFFFFFFu
                          : static_cast<uint32_t>(bytesPerSec);
  mh.flags =
      kAvifIsInterleaved | kAvifTrustCkType | (complete_ ? kAvifHasIndex : 0);
  mh.totalFrames = Clamp32(totalFirst);
  mh.streams = static_cast<uint32_t>(streams_.size());
  mh.suggestedBufferSize = maxChunk;
  SetBytes(l.avih, &mh, sizeof mh);
  if (odml_) {
    SetField32(l.odml, kTagList);
    SetField32(l.odml + 12 + sizeof(ChunkHeader), Clamp32(total));
  }
}

// Writes the parts of the header (and of the segment headers after the
// first) that no longer match what has been produced.  Called only between
// records with the buffer empty, so that the file holds everything the
// new values describe.
Status AviWriter::PatchHeaders() {
  // Until the whole header block is in the file there is nothing to patch, and writing at its
  // offsets would put bytes ahead of data that is still to come.
  if (!headerCommitted_ || written_end_ < layout_->size) {
    return Status::OK();
  }
  UpdateHeaderImage();
  if (!dirty_.empty()) {
    std::sort(dirty_.begin(), dirty_.end());
    // The header block is a few kilobytes, all of it in header_ as the file
    // holds it: one write from the first changed byte to the last costs
    // less than a seek and a write for each changed field (every cycle
    // changes the RIFF size at the start and the 'movi' size at the end).
    const size_t joinGap = header_.size();
    size_t begin = dirty_[0].first, last = dirty_[0].second;
    // The extra pass at i == size writes the last run. With one stream, a new RIFF size at 4..8
    // and a new 'movi' size at 4612..4616 join, since 4612 <= 8 + 4620, and go out as one write of
    // bytes 4 to 4616.
    for (size_t i = 1; i <= dirty_.size(); ++i) {
      if (i < dirty_.size() && dirty_[i].first <= last + joinGap) {
        last = std::max(last, dirty_[i].second);
        continue;
      }
      Status s = WriteAt(begin, header_.data() + begin, last - begin);
      if (!s.ok()) return s;
      if (i < dirty_.size()) {
        begin = dirty_[i].first;
        last = dirty_[i].second;
      }
    }
    dirty_.clear();
  }
  // From the newest segment backwards, stopping before index 0, whose sizes are part of the header
  // block. A final segment ends the walk because the ones before it were closed earlier and have
  // had their last patch.
  for (size_t i = segments_.size(); i-- > 1;) {
    Segment& seg = segments_[i];
    if (seg.final) break;
    // The 24 bytes of this segment's two list headers must be in the file before their sizes can
    // be overwritten.
    if (seg.riffStart + 2 * sizeof(ListHeader) > written_end_) continue;
    const uint64_t end = written_end_;
    uint32_t riffSize =
        Clamp32((seg.closed ? seg.riffEnd : end) - seg.riffStart - 8);
    uint32_t moviSize =
        Clamp32((seg.closed ? seg.moviEnd : end) - seg.moviStart - 8);
    if (riffSize != seg.riffSizeOnDisk || moviSize != seg.moviSizeOnDisk) {
      // size, 'AVIX', 'LIST', size: one write for both.
      uint32_t fields[4] = {riffSize, kFormAvix, kTagList, moviSize};
      Status s = WriteAt(seg.riffStart + 4, fields, sizeof fields);
      if (!s.ok()) return s;
      seg.riffSizeOnDisk = riffSize;
      seg.moviSizeOnDisk = moviSize;
    }
    seg.final = seg.closed;
  }
  return Status::OK();
}

Status AviWriter::CommitHeader() {
  BuildHeader();
  Segment first;
  first.riffStart = 0;
  first.moviStart = layout_->movi;
  segments_.push_back(first);
  Status s = BeginRecord(header_.size());
  if (s.ok()) s = Put(header_.data(), header_.size());
  if (!s.ok()) return s;
  // Set before EndRecord: a header larger than the buffer is a direct record, and EndRecord then
  // patches the sizes, which PatchHeaders skips while this flag is false.
  headerCommitted_ = true;
  s = EndRecord();
  // Stream data that arrived before the first frame is written here, directly after the header, so
  // it carries frame number 0.
  if (s.ok() && streamDataPending_) s = WriteStreamDataChunk();
  return s;
}

// ---- Segments and indexes

Status AviWriter::PrepareSegmentFor(size_t recordSize, int newEntries) {
  const size_t entries = index_->size();
  // A segment without frames takes the next record whatever its size. Otherwise a frame larger
  // than the limit would close an empty segment and gain nothing.
  if (entries == 0) return Status::OK();
  const Segment& seg = segments_.back();
  const uint64_t total = entries + static_cast<uint64_t>(newEntries);
  // What closing the segment adds: a standard index per stream and, in the
  // first segment, idx1.
  uint64_t overhead =
      streams_.size() * (sizeof(ChunkHeader) + sizeof(AviStdIndexHeader)) +
      total * sizeof(AviStdIndexEntry);
  // With one stream, 100 frames indexed and one to come, the standard index needs 32 + 101 * 8 =
  // 840 bytes and idx1 another 8 + 101 * 16 = 1624. The standard index is counted even while the
  // file is plain AVI 1.0, because closing for size is what makes it necessary.
  if (segments_.size() == 1) {
    overhead += sizeof(ChunkHeader) + total * sizeof(AviOldIndexEntry);
  }
  const uint64_t projected =
      produced_end() + recordSize + overhead - seg.riffStart;
  if (projected <= segmentLimit_) return Status::OK();
  // Must be set before CloseSegment, which writes the standard indexes only when it is true;
  // without it the first segment would be missing from the super index.
  odml_ = true;
  Status s = CloseSegment(false);
  if (s.ok()) s = StartSegment();
  return s;
}

Status AviWriter::WriteStdIndexes() {
  Segment& seg = segments_.back();
  for (int stream = 0; stream < static_cast<int>(streams_.size()); ++stream) {
    const size_t n = index_->count(stream);
    if (n == 0) continue;
    const size_t dataSize =
        sizeof(AviStdIndexHeader) + n * sizeof(AviStdIndexEntry);
    const size_t recordSize = sizeof(ChunkHeader) + dataSize;
    Status s = BeginRecord(recordSize);
    if (!s.ok()) return s;
    const uint64_t pos = produced_end();
    ChunkHeader ch{StdIndexChunkId(stream), static_cast<uint32_t>(dataSize)};
    AviStdIndexHeader ih{};
    ih.longsPerEntry = 2;
    ih.indexType = kIndexOfChunks;
    ih.entriesInUse = static_cast<uint32_t>(n);
    ih.chunkId = VideoChunkId(stream);
    ih.baseOffset = seg.moviStart;
    s = Put(&ch, sizeof ch);
    if (s.ok()) s = Put(&ih, sizeof ih);
    AviStdIndexEntry batch[512];
    size_t used = 0;
    for (size_t i = 0; s.ok() && i < index_->size(); ++i) {
      const Index::Entry& e = (*index_)[i];
      if (e.stream != stream) continue;
      // Points to the frame's data, past its chunk header: a frame directly behind the 12-byte
      // 'movi' list header gets 12 + 8 = 20.
      batch[used].offset =
          static_cast<uint32_t>(e.pos + sizeof(ChunkHeader) - seg.moviStart);
      // The top bit is free for the flag because WriteFrame refuses frames longer than 0x7FFFFFFF
      // bytes.
      batch[used].size = e.size | (e.key ? 0 : kStdIndexDeltaFrame);
      if (++used == 512) {
        s = Put(batch, sizeof batch);
        used = 0;
      }
    }
    // The remainder of fewer than 512 entries; when there is none, Put returns without writing.
    if (s.ok()) s = Put(batch, used * sizeof(AviStdIndexEntry));
    if (!s.ok()) return s;
    Stream& st = streams_[stream];
    // Added before EndRecord, which may patch the header and should then find this index chunk
    // listed. When the reserved entries are used up the chunk is still written, only without an
    // entry here.
    if (st.superIndex.size() < kSuperIndexEntries) {
      st.superIndex.push_back(AviSuperIndexEntry{
          pos, static_cast<uint32_t>(recordSize), static_cast<uint32_t>(n)});
    }
    s = EndRecord();
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status AviWriter::WriteOldIndex() {
  const size_t n = index_->size();
  const size_t dataSize = n * sizeof(AviOldIndexEntry);
  Status s = BeginRecord(sizeof(ChunkHeader) + dataSize);
  if (!s.ok()) return s;
  ChunkHeader ch{kTagIdx1, static_cast<uint32_t>(dataSize)};
  s = Put(&ch, sizeof ch);
  // Offsets count from the 'movi' type field of the first segment.
  const uint64_t base = segments_.front().moviStart + 8;
  AviOldIndexEntry batch[256];
  size_t used = 0;
  for (size_t i = 0; s.ok() && i < n; ++i) {
    const Index::Entry& e = (*index_)[i];
    // Unlike a standard index entry, this offset leads to the chunk header: the first frame behind
    // the 'movi' list header gets 4, the size of the type field.
    batch[used] =
        AviOldIndexEntry{VideoChunkId(e.stream), e.key ? kAviifKeyframe : 0u,
                         static_cast<uint32_t>(e.pos - base), e.size};
    if (++used == 256) {
      s = Put(batch, sizeof batch);
      used = 0;
    }
  }
  if (s.ok()) s = Put(batch, used * sizeof(AviOldIndexEntry));
  if (!s.ok()) return s;
  return EndRecord();
}

Status AviWriter::CloseSegment(bool last) {
  Status s;
  // The order gives the file its structure: standard indexes still belong to 'movi', then moviEnd
  // is taken, then idx1 and the trailer follow inside the RIFF, and riffEnd comes last. In a file
  // with a single segment odml_ is false here and no standard index is written.
  if (odml_) s = WriteStdIndexes();
  if (!s.ok()) return s;
  Segment& seg = segments_.back();
  seg.moviEnd = produced_end();
  if (segments_.size() == 1) {
    s = WriteOldIndex();
    if (!s.ok()) return s;
  }
  if (last) {
    for (const TrailerChunk& chunk : trailer_) {
      const size_t size = chunk.data.size();
      s = BeginRecord(sizeof(ChunkHeader) + Padded(size));
      if (!s.ok()) return s;
      ChunkHeader ch{chunk.tag, static_cast<uint32_t>(size)};
      const uint8_t pad = 0;
      s = Put(&ch, sizeof ch);
      if (s.ok()) s = Put(chunk.data.data(), size);
      if (s.ok()) s = Put(&pad, size & 1);
      if (s.ok()) s = EndRecord();
      if (!s.ok()) return s;
    }
  }
  Segment& closed = segments_.back();
  closed.riffEnd = produced_end();
  closed.closed = true;
  // Cleared only now, since the standard indexes and idx1 are both built from the same entries.
  // The next segment starts with an empty index.
  index_->Clear();
  return Status::OK();
}

Status AviWriter::StartSegment() {
  Status s = BeginRecord(2 * sizeof(ListHeader));
  if (!s.ok()) return s;
  Segment seg;
  seg.riffStart = produced_end();
  seg.moviStart = seg.riffStart + sizeof(ListHeader);
  // Sizes stay 0 ("up to the end of the file") until the next patch.
  ListHeader lists[2] = {{kTagRiff, 0, kFormAvix}, {kTagList, 0, kListMovi}};
  s = Put(lists, sizeof lists);
  if (!s.ok()) return s;
  // Added only after its headers have been accepted by Put, so the patch that BeginRecord may
  // trigger does not yet see this segment.
  segments_.push_back(seg);
  return EndRecord();
}

// ---- Frames and kept data

Status AviWriter::WriteFrame(int stream, bool key, const void* data,
                             size_t length, const char* text,
                             size_t textLength) {
  return Guarded([&]() -> Status {
    if (file_ == nullptr) return WriterError("no file open");
    if (failed_) return WriterError("the file failed");
    if (stream < 0 || stream >= static_cast<int>(streams_.size())) {
      return WriterError("stream not declared");
    }
    if (data == nullptr && length > 0) return WriterError("no frame data");
    if (length > 0x7FFFFFFFu) return WriterError("frame too large");
    Stream& st = streams_[stream];
    // Only the first frame with data is examined; an empty one leaves the question open. If the
    // header has been committed with the fallback by then, the next patch corrects strh and strf.
    if (!st.fourccFixed && length > 0) {
      uint32_t sniffed = SniffFourCC(data, length);
      if (sniffed != 0) st.fourcc = sniffed;
      st.fourccFixed = true;
    }
    if (!headerCommitted_) {
      Status s = CommitHeader();
      if (!s.ok()) return s;
    }
    size_t textBytes = 0;
    if (text != nullptr && textLength > 0) {
      // The text ends at its first zero byte or at textLength, whichever comes first, so it needs
      // no terminator. A text of 300 bytes is cut to 259.
      textBytes = strnlen(text, std::min(textLength, kMaxTextBytes + 1));
      textBytes = std::min(textBytes, kMaxTextBytes);
    }
    const size_t textChunk =
        textBytes > 0
            ? sizeof(ChunkHeader) + Padded(sizeof(AviTextHeader) + textBytes)
            : 0;
    // Frame and overlay text form one record, so a segment change or a cut after a failure cannot
    // separate them. A frame of 1001 bytes with 5 bytes of text takes 8 + 1002 + 8 + 18 = 1036.
    const size_t recordSize = sizeof(ChunkHeader) + Padded(length) + textChunk;
    Status s = PrepareSegmentFor(recordSize, 1);
    if (s.ok()) s = BeginRecord(recordSize);
    if (!s.ok()) return s;
    // Taken after PrepareSegmentFor, which may have written indexes and started a new segment,
    // moving the place where this frame begins.
    const uint64_t pos = produced_end();
    const uint8_t pad = 0;
    ChunkHeader ch{VideoChunkId(stream), static_cast<uint32_t>(length)};
    s = Put(&ch, sizeof ch);
    if (s.ok()) s = Put(data, length);
    if (s.ok()) s = Put(&pad, length & 1);
    if (s.ok() && textBytes > 0) {
      const size_t body = sizeof(AviTextHeader) + textBytes;
      ChunkHeader junk{kTagJunk, static_cast<uint32_t>(body)};
      AviTextHeader th{kTextSignature, static_cast<uint16_t>(stream), 0,
                       Clamp32(st.frames)};
      s = Put(&junk, sizeof junk);
      if (s.ok()) s = Put(&th, sizeof th);
      if (s.ok()) s = Put(text, textBytes);
      if (s.ok()) s = Put(&pad, body & 1);
    }
    if (!s.ok()) return s;
    // Recorded once all pieces have been accepted, so a frame that failed is not counted, and
    // before EndRecord, so that a patch made there includes this frame.
    index_->Add(Index::Entry{pos, static_cast<uint32_t>(length),
                             static_cast<uint8_t>(stream),
                             static_cast<uint8_t>(key ? 1 : 0)});
    ++st.frames;
    if (segments_.size() == 1) ++st.framesFirstSegment;
    st.dataBytes += length;
    st.maxChunk = std::max(st.maxChunk, static_cast<uint32_t>(length));
    return EndRecord();
  });
}

Status AviWriter::Flush() {
  if (file_ == nullptr) return Status::OK();
  if (failed_) return firstError_;
  if (!headerCommitted_) return Status::OK();
  return Guarded([&]() -> Status {
    // Data first, then the sizes that describe it; the reverse order could leave a header on disk
    // that claims more than the file contains.
    Status s = FlushBuffer();
    if (s.ok()) s = PatchHeaders();
    if (s.ok()) file_->WriteBehind();
    return s;
  });
}

Status AviWriter::WriteStreamDataChunk() {
  const size_t size = streamData_.size();
  const size_t body = sizeof(AviStreamDataHeader) + size;
  const size_t recordSize = sizeof(ChunkHeader) + Padded(body);
  // No index entry is added for stream data, hence 0; the record's size still counts towards the
  // segment limit.
  Status s = PrepareSegmentFor(recordSize, 0);
  if (s.ok()) s = BeginRecord(recordSize);
  if (!s.ok()) return s;
  ChunkHeader junk{kTagJunk, static_cast<uint32_t>(body)};
  AviStreamDataHeader dh{kStreamDataSignature, 0, 0,
                         Clamp32(streams_.empty() ? 0 : streams_[0].frames)};
  const uint8_t pad = 0;
  s = Put(&junk, sizeof junk);
  if (s.ok()) s = Put(&dh, sizeof dh);
  if (s.ok()) s = Put(streamData_.data(), size);
  if (s.ok()) s = Put(&pad, body & 1);
  if (!s.ok()) return s;
  streamDataPending_ = false;
  return EndRecord();
}

Status AviWriter::SetStreamData(const void* data, size_t length) {
  return Guarded([&]() -> Status {
    if (length > kMaxStreamDataBytes) {
      return WriterError("stream data too large");
    }
    // Null or empty input changes nothing: data kept earlier stays in force until ResetStreamData.
    if (data == nullptr || length == 0) return Status::OK();
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (streamDataKept_ && streamData_.size() == length &&
        std::memcmp(streamData_.data(), bytes, length) == 0) {
      return Status::OK();
    }
    // Stored before the file is looked at, so data handed over with no file open, or after a
    // failure, is still there for the next file. Before the header is committed it merely waits
    // for CommitHeader.
    streamData_.assign(bytes, bytes + length);
    streamDataKept_ = true;
    streamDataPending_ = true;
    if (file_ == nullptr || !headerCommitted_) return Status::OK();
    if (failed_) return WriterError("the file failed");
    return WriteStreamDataChunk();
  });
}

void AviWriter::ResetStreamData() {
  streamData_.clear();
  streamDataKept_ = false;
  streamDataPending_ = false;
}

Status AviWriter::SetFinalFrameRate(int stream, int32_t scale, int32_t rate) {
  if (file_ == nullptr) return WriterError("no file open");
  if (stream < 0 || stream >= static_cast<int>(streams_.size())) {
    return WriterError("stream not declared");
  }
  if (scale <= 0 || rate <= 0) {
    return WriterError("scale and rate must be positive");
  }
  // Only remembered here. HeaderRate ignores it until Close sets finalRates_, and Reset discards
  // it with the streams, so it applies to the current file alone.
  streams_[stream].finalScale = scale;
  streams_[stream].finalRate = rate;
  return Status::OK();
}

void AviWriter::HeaderRate(const Stream& st, uint64_t* scale,
                           uint64_t* rate) const {
  // A stream for which no rate was measured keeps the rate of its format, even in the finished
  // file.
  const bool final = finalRates_ && st.finalRate > 0;
  *scale = static_cast<uint64_t>(final ? st.finalScale : st.format.scale);
  *rate = static_cast<uint64_t>(final ? st.finalRate : st.format.rate);
}

void AviWriter::PatchRateFieldsOfFailedFile() {
  finalRates_ = true;
  bool measured = false;
  for (const Stream& st : streams_) measured = measured || st.finalRate > 0;
  // Only a header that is on disk as a whole is patched: the rest of the
  // failed file stays as its last good patch described it.
  if (!measured || !headerCommitted_ || layout_ == nullptr ||
      written_end_ < layout_->size) {
    return;
  }
  const HeaderLayout& l = *layout_;
  for (size_t i = 0; i < streams_.size(); ++i) {
    uint64_t scale = 0, rate = 0;
    HeaderRate(streams_[i], &scale, &rate);
    // The two fields lie next to each other in strh, so a single 8-byte write replaces both. It
    // bypasses header_, as no further patch of this file follows.
    const uint32_t fields[2] = {static_cast<uint32_t>(scale),
                                static_cast<uint32_t>(rate)};
    static_assert(offsetof(AviStreamHeader, rate) ==
                  offsetof(AviStreamHeader, scale) + 4);
    if (!WriteAt(l.strh[i] + offsetof(AviStreamHeader, scale), fields,
                 sizeof fields)
             .ok()) {
      return;
    }
  }
  // The time per frame in avih belongs to the main stream, so it has to change along with that
  // stream's rate.
  uint64_t scale = 0, rate = 0;
  HeaderRate(streams_[0], &scale, &rate);
  const uint32_t perFrame = MicroSecPerFrame(scale, rate);
  WriteAt(l.avih + offsetof(AviMainHeader, microSecPerFrame), &perFrame,
          sizeof perFrame);
}

Status AviWriter::AddTrailerChunk(uint32_t tag, const void* data,
                                  size_t length) {
  return Guarded([&]() -> Status {
    if (file_ == nullptr) return WriterError("no file open");
    if (failed_) return WriterError("the file failed");
    // RIFF and LIST are refused because a reader would take the first four data bytes for a list
    // type and descend into the contents.
    if (!PrintableTag(tag) || tag == kTagRiff || tag == kTagList) {
      return WriterError("invalid chunk tag");
    }
    if (data == nullptr && length > 0) return WriterError("no chunk data");
    if (length > kMaxTrailerChunkBytes) return WriterError("chunk too large");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A copy, held in memory until CloseSegment writes it into the last segment, so the caller's
    // data need not outlive this call.
    TrailerChunk chunk{tag, std::vector<uint8_t>(bytes, bytes + length)};
    trailer_.push_back(std::move(chunk));
    return Status::OK();
  });
}

// ---- Closing

void AviWriter::CloseFailed() {
  // Drop a record that was cut short, so that the file ends where the last
  // complete one does; the header already describes no more than that.
  file_->SetLength(good_end_);
  file_->Close();
}

Status AviWriter::Close() {
  if (file_ == nullptr) return Status::OK();
  Status s = Guarded([&]() -> Status {
    if (failed_) return firstError_;
    // The finished file states the rate measured for it; the patches
    // below write it.
    finalRates_ = true;
    if (!headerCommitted_) {
      // No frame: the file stays empty, which the file manager takes for an
      // empty recording.
      if (trailer_.empty()) return Status::OK();
      // Trailer chunks without any frame still need a header around them, and that requires at
      // least one declared stream.
      if (streams_.empty()) return WriterError("no stream declared");
      Status c = CommitHeader();
      if (!c.ok()) return c;
    }
    Status c;
    if (streamDataPending_) c = WriteStreamDataChunk();
    if (c.ok()) c = CloseSegment(true);
    if (!c.ok()) return c;
    // Set only after the indexes have been produced, because it makes the next header image carry
    // the has-index flag.
    complete_ = true;
    c = FlushBuffer();
    if (c.ok()) c = PatchHeaders();
    return c;
  });
  if (!s.ok()) {
    // Exceptions and refusals such as a missing stream do not pass through Fail, so the file is
    // marked as failed here.
    if (!failed_) Fail(s);
    try {
      PatchRateFieldsOfFailedFile();
    } catch (...) {
    }
    CloseFailed();
  } else {
    // Whole on the device, index and trailer included, before the caller
    // registers the file: a power cut must not leave a registered file
    // without its index.
    s = file_->Complete();
    const Status closed = file_->Close();
    // An error from Complete takes precedence; the result of closing counts only when there was
    // none.
    if (s.ok()) s = closed;
  }
  // Runs after success and failure alike, so the writer can open another file. The status has been
  // copied out by then, as Reset clears firstError_.
  Reset();
  return s;
}

void AviWriter::Abandon() {
  if (file_ == nullptr) return;
  try {
    // Without a frame nothing has been written, and nothing needs to be.
    if (!failed_ && headerCommitted_) {
      // Brings out the buffered records and makes the header match them, but closes no segment:
      // the file has no idx1, lacks the has-index flag and keeps the rates of its formats.
      Status s = FlushBuffer();
      if (s.ok()) s = PatchHeaders();
    }
    // Tested again because the flush or patch just above may itself have failed.
    if (failed_) {
      CloseFailed();
    } else {
      file_->Close();
    }
  } catch (...) {
  }
  // Guarded separately, so the state is reset even when closing threw, and because the destructor
  // calls this method and must not let an exception out.
  try {
    Reset();
  } catch (...) {
  }
}

}  // namespace kez::avi
