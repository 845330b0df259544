/*
 * Walks a RIFF AVI file from front to back and fills one AviFileInfo. ReadAviFile opens the file
 * and gives a Parser a WindowReader, through which all contents are read. Parser::Run goes segment
 * by segment; ParseSegment visits the direct children of a RIFF and passes header, 'movi' and idx1
 * on to their own methods, which append to the shared result. The standard indexes come last,
 * because the super indexes that point to them must be known first. Once the opening check has
 * passed, a cut-off file is no error: what was read before the cut is kept.
 */
#include "components/avi/avi_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace kez::avi {

namespace {

Status ReaderError(const std::string& what) {
  return Status::Error(FileError::kInvalidFile, 0, what);
}

// Chunks start on even offsets, so an odd size is followed by one pad byte that the size field
// does not count: 5 gives 6, 6 stays 6.
uint64_t Padded(uint64_t n) { return n + (n & 1); }

// Random-access reads through a window, so that walking many small chunk
// headers costs few system calls.
class WindowReader {
 public:
  explicit WindowReader(File* file, uint64_t size) : file_(file), size_(size) {}

  uint64_t size() const { return size_; }

  // Reads exactly n bytes at offset; false at the end of the file or on an
  // error (status() tells).
  bool ReadAt(uint64_t offset, void* out, size_t n) {
    // The second test subtracts instead of adding offset and n, so that a huge offset taken from
    // an index entry cannot wrap around and pass.
    if (offset > size_ || n > size_ - offset) return false;
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (offset < start_ || offset >= start_ + used_) {
        if (!Fill(offset)) return false;
      }
      size_t have = static_cast<size_t>(start_ + used_ - offset);
      size_t take = std::min(have, n);
      std::memcpy(dst, window_.data() + (offset - start_), take);
      dst += take;
      offset += take;
      n -= take;
    }
    return true;
  }
  const Status& status() const { return status_; }

 private:
  // Moves the window so that it starts at offset. The end of the file gives false with an OK
  // status, an error gives false with the error in status_.
  bool Fill(uint64_t offset) {
    status_ = file_->Seek(static_cast<int64_t>(offset), Whence::kBegin);
    if (!status_.ok()) return false;
    size_t got = 0;
    status_ = file_->Read(window_.data(), window_.size(), &got);
    if (!status_.ok() || got == 0) return false;
    start_ = offset;
    used_ = got;
    return true;
  }

  File* file_;
  uint64_t size_;
  std::vector<uint8_t> window_ = std::vector<uint8_t>(64 * 1024);
  uint64_t start_ = 0;
  size_t used_ = 0;
  Status status_;
};

// The number is in the first two characters, the two low bytes of the little-endian id: "01dc"
// gives 1. The last two are not looked at, so ParseMovi tests for 'dc' itself.
bool StreamOfChunk(uint32_t id, int* stream) {
  int d0 = static_cast<int>(id & 0xFF) - '0';
  int d1 = static_cast<int>(id >> 8 & 0xFF) - '0';
  if (d0 < 0 || d0 > 9 || d1 < 0 || d1 > 9) return false;
  *stream = d0 * 10 + d1;
  return true;
}

class Parser {
 public:
  Parser(WindowReader* in, AviFileInfo* info) : in_(*in), info_(*info) {}

  Status Run() {
    ListHeader riff{};
    if (!in_.ReadAt(0, &riff, sizeof riff) || riff.id != kTagRiff ||
        riff.type != kFormAvi) {
      return ReaderError("not a RIFF AVI file");
    }
    uint64_t pos = 0;
    // ParseSegment returns a position at least 8 bytes further on, so the loop ends whatever the
    // sizes say. A remainder too short for a list header counts as truncated below.
    while (pos + sizeof(ListHeader) <= in_.size()) {
      if (!in_.ReadAt(pos, &riff, sizeof riff)) break;
      if (riff.id != kTagRiff) {
        info_.truncated = true;  // something other than a segment
        break;
      }
      pos = ParseSegment(pos, riff);
    }
    if (pos < in_.size()) info_.truncated = true;
    info_.endsWithLastChunk =
        info_.lastChunk.id != 0 &&
        info_.lastChunk.offset + 8 + Padded(info_.lastChunk.size) == in_.size();
    ReadStdIndexes();
    return Status::OK();
  }

 private:
  // The end of a list or chunk whose size is `size` (0 for a list: up to
  // `limit`); sets truncated when it goes past `limit`.
  uint64_t EndOf(uint64_t dataStart, uint32_t size, bool list, uint64_t limit) {
    // A list size of 0 was never patched by the writer, so the list runs to limit. For a plain
    // chunk 0 is a real size.
    if (list && size == 0) return limit;
    uint64_t end = dataStart + size;
    if (end > limit) {
      info_.truncated = true;
      return limit;
    }
    return end;
  }

  // The latest call wins. ParseSegment notes the 'movi' list before ParseMovi notes its children,
  // so the last frame replaces the list.
  void Note(const AviChunkInfo& c) { info_.lastChunk = c; }

  uint64_t ParseSegment(uint64_t pos, const ListHeader& riff) {
    AviSegmentInfo seg;
    seg.offset = pos;
    seg.form = riff.type;
    seg.riffSize = riff.size;
    const uint64_t end = EndOf(pos + 8, riff.size, true, in_.size());
    uint64_t p = pos + sizeof(ListHeader);
    bool afterMovi = false;
    while (p + sizeof(ChunkHeader) <= end) {
      ChunkHeader ch{};
      if (!in_.ReadAt(p, &ch, sizeof ch)) break;
      AviChunkInfo c{ch.id, 0, p, ch.size};
      const bool isList = ch.id == kTagList;
      if (isList && !in_.ReadAt(p + 8, &c.type, 4)) {
        info_.truncated = true;
        p = end;
        break;
      }
      const uint64_t cend = EndOf(p + 8, ch.size, isList, end);
      // Only a chunk that is wholly there may become lastChunk, be read as idx1 or be kept as a
      // trailer. A cut-off list is still entered, up to cend, so that the frames before the cut
      // are returned.
      const bool complete = p + 8 + ch.size <= end || (isList && ch.size == 0);
      if (complete) Note(c);
      if (isList && c.type == kListHdrl && seg.form == kFormAvi) {
        ParseHdrl(p + 12, cend);
      } else if (isList && c.type == kListMovi) {
        seg.moviOffset = p;
        seg.moviSize = ch.size;
        if (seg.form == kFormAvi) firstMovi_ = p;
        ParseMovi(p + 12, cend);
        afterMovi = true;
      } else if (ch.id == kTagIdx1 && complete && seg.form == kFormAvi) {
        ParseIdx1(p + 8, ch.size);
      } else if (afterMovi && complete && !isList && ch.id != kTagJunk &&
                 ch.id != kTagIdx1 && ch.size <= kMaxTrailerChunkBytes) {
        std::string data(ch.size, '\0');
        if (in_.ReadAt(p + 8, data.data(), ch.size)) {
          info_.trailerChunks.emplace_back(c, std::move(data));
        }
      }
      seg.chunks.push_back(c);
      if (!complete) break;
      p = isList && ch.size == 0 ? cend : p + 8 + Padded(ch.size);
    }
    info_.segments.push_back(std::move(seg));
    // p stops short of end after a cut-off chunk, or when fewer than 8 bytes are left, too few for
    // a chunk header.
    if (p < end) info_.truncated = true;
    return Padded(end);
  }

  void ParseHdrl(uint64_t p, uint64_t end) {
    while (p + sizeof(ChunkHeader) <= end) {
      ChunkHeader ch{};
      if (!in_.ReadAt(p, &ch, sizeof ch)) return;
      if (p + 8 + ch.size > end) {
        info_.truncated = true;
        return;
      }
      if (ch.id == kTagAvih && ch.size >= sizeof(AviMainHeader)) {
        in_.ReadAt(p + 8, &info_.main, sizeof info_.main);
      } else if (ch.id == kTagList) {
        uint32_t type = 0;
        in_.ReadAt(p + 8, &type, 4);
        if (type == kListStrl) {
          ParseStrl(p + 12, p + 8 + ch.size);
        } else if (type == kListOdml) {
          info_.odml = true;
          ChunkHeader dmlh{};
          if (in_.ReadAt(p + 12, &dmlh, sizeof dmlh) && dmlh.id == kTagDmlh &&
              dmlh.size >= 4) {
            in_.ReadAt(p + 20, &info_.odmlTotalFrames, 4);
          }
        }
      }
      p += 8 + Padded(ch.size);
    }
  }

  void ParseStrl(uint64_t p, uint64_t end) {
    AviStreamInfo st;
    while (p + sizeof(ChunkHeader) <= end) {
      ChunkHeader ch{};
      if (!in_.ReadAt(p, &ch, sizeof ch) || p + 8 + ch.size > end) break;
      if (ch.id == kTagStrh && ch.size >= sizeof(AviStreamHeader)) {
        in_.ReadAt(p + 8, &st.header, sizeof st.header);
      } else if (ch.id == kTagStrf && ch.size >= sizeof(BitmapInfoHeader)) {
        in_.ReadAt(p + 8, &st.format, sizeof st.format);
      } else if (ch.id == kTagIndx && ch.size >= sizeof(AviSuperIndexHeader)) {
        AviSuperIndexHeader ih{};
        in_.ReadAt(p + 8, &ih, sizeof ih);
        st.hasSuperIndex = true;
        uint64_t room = (ch.size - sizeof ih) / sizeof(AviSuperIndexEntry);
        // The stated count is limited to what the chunk can hold, so a wrong count neither
        // allocates without bound nor reads into the next chunk.
        uint64_t n = std::min<uint64_t>(ih.entriesInUse, room);
        st.superIndex.resize(static_cast<size_t>(n));
        if (n > 0) {
          in_.ReadAt(p + 8 + sizeof ih, st.superIndex.data(),
                     static_cast<size_t>(n) * sizeof(AviSuperIndexEntry));
        }
      }
      p += 8 + Padded(ch.size);
    }
    // Added even when its chunks are missing or cut off, so that the position in streams stays the
    // stream number.
    info_.streams.push_back(std::move(st));
  }

  // depth counts nested lists. At depth 4 a further list is stepped over as one chunk, which
  // bounds the recursion.
  void ParseMovi(uint64_t p, uint64_t end, int depth = 0) {
    while (p + sizeof(ChunkHeader) <= end) {
      ChunkHeader ch{};
      if (!in_.ReadAt(p, &ch, sizeof ch)) break;
      AviChunkInfo c{ch.id, 0, p, ch.size};
      if (p + 8 + ch.size > end) {
        info_.truncated = true;
        return;
      }
      int stream = 0;
      if (ch.id == kTagJunk && ch.size >= sizeof(AviTextHeader)) {
        ParseJunk(p + 8, ch.size);
      } else if (ch.id == kTagList && depth < 4) {
        // 'rec ' lists group chunks; their contents are read as if inline.
        ParseMovi(p + 12, p + 8 + ch.size, depth + 1);
      } else if ((ch.id >> 16) == ('d' | 'c' << 8) &&
                 StreamOfChunk(ch.id, &stream)) {
        info_.frames.push_back(AviFrameInfo{stream, p, ch.size});
      }
      Note(c);
      p += 8 + Padded(ch.size);
    }
  }

  void ParseJunk(uint64_t p, uint32_t size) {
    // Both private records begin with the same 12 bytes (signature, stream, reserved, frame), so
    // one read serves both and the signature then tells them apart. The caller has checked that
    // size covers them, so rest cannot wrap.
    AviTextHeader th{};
    if (!in_.ReadAt(p, &th, sizeof th)) return;
    const uint32_t rest = size - static_cast<uint32_t>(sizeof th);
    if (th.signature == kTextSignature && rest <= 4096) {
      AviTextInfo t;
      t.stream = th.stream;
      t.frame = th.frame;
      t.text.resize(rest);
      if (in_.ReadAt(p + sizeof th, t.text.data(), rest)) {
        info_.texts.push_back(std::move(t));
      }
    } else if (th.signature == kStreamDataSignature &&
               rest <= kMaxStreamDataBytes) {
      AviStreamDataInfo d;
      d.frame = th.frame;
      d.data.resize(rest);
      if (in_.ReadAt(p + sizeof th, d.data.data(), rest)) {
        info_.streamData.push_back(std::move(d));
      }
    }
  }

  void ParseIdx1(uint64_t p, uint32_t size) {
    if (firstMovi_ == 0) return;
    // Offsets count from the 'movi' type field, 8 bytes after 'LIST'. An entry with offset 4 means
    // the chunk right behind that field.
    const uint64_t base = firstMovi_ + 8;
    const size_t n = size / sizeof(AviOldIndexEntry);
    std::vector<AviOldIndexEntry> entries(n);
    if (n > 0 && !in_.ReadAt(p, entries.data(), n * sizeof(entries[0]))) {
      return;
    }
    info_.hasOldIndex = true;
    for (const AviOldIndexEntry& e : entries) {
      AviIndexEntryInfo out;
      if (!StreamOfChunk(e.chunkId, &out.stream)) continue;
      out.offset = base + e.offset;
      out.size = e.size;
      out.key = (e.flags & kAviifKeyframe) != 0;
      info_.oldIndex.push_back(out);
    }
  }

  void ReadStdIndexes() {
    info_.stdIndex.resize(info_.streams.size());
    for (size_t s = 0; s < info_.streams.size(); ++s) {
      for (const AviSuperIndexEntry& se : info_.streams[s].superIndex) {
        ChunkHeader ch{};
        AviStdIndexHeader ih{};
        if (!in_.ReadAt(se.offset, &ch, sizeof ch) ||
            !in_.ReadAt(se.offset + 8, &ih, sizeof ih) || ch.size < sizeof ih) {
          continue;
        }
        const uint64_t room =
            std::min<uint64_t>((ch.size - sizeof ih) / sizeof(AviStdIndexEntry),
                               in_.size() / sizeof(AviStdIndexEntry));
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(ih.entriesInUse, room));
        std::vector<AviStdIndexEntry> entries(n);
        if (n > 0 && !in_.ReadAt(se.offset + 8 + sizeof ih, entries.data(),
                                 n * sizeof(entries[0]))) {
          continue;
        }
        for (const AviStdIndexEntry& e : entries) {
          AviIndexEntryInfo out;
          out.stream = static_cast<int>(s);
          // The entry points to the chunk data; 8 less is the chunk header, as in frames and
          // oldIndex, so the lists can be compared. Bit 31 of the size is the delta flag and is
          // masked out.
          out.offset = ih.baseOffset + e.offset - 8;
          out.size = e.size & ~kStdIndexDeltaFrame;
          out.key = (e.size & kStdIndexDeltaFrame) == 0;
          info_.stdIndex[s].push_back(out);
        }
      }
    }
  }

 private:
  WindowReader& in_;
  uint64_t firstMovi_ = 0;  // 'LIST' of the first segment's 'movi'
  AviFileInfo& info_;
};

}  // namespace

Status ReadAviFile(const std::string& path, AviFileInfo* info) {
  try {
    *info = AviFileInfo();
    std::unique_ptr<File> file;
    Status s = GetPlatform()->NewFile(path, OpenMode::kRead, &file);
    if (!s.ok()) return s;
    uint64_t size = 0;
    s = file->GetLength(&size);
    if (!s.ok()) return s;
    info->fileSize = size;
    WindowReader in(file.get(), size);
    Parser parser(&in, info);
    s = parser.Run();
    // ReadAt returns false for an I/O error just as for the end of the file, so Run ends with OK
    // in both cases. The status of the last Fill tells them apart here.
    if (s.ok() && !in.status().ok()) s = in.status();
    return s;
  } catch (const std::bad_alloc&) {
    return Status::Error(FileError::kGeneric, 0, "out of memory");
  }
}

Status ReadAviTexts(const std::string& path, std::vector<AviTextInfo>* texts) {
  AviFileInfo info;
  Status s = ReadAviFile(path, &info);
  // On failure *texts stays as it was.
  if (s.ok()) *texts = std::move(info.texts);
  return s;
}

}  // namespace kez::avi
