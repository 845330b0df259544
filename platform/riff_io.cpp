/*
 * Reads, writes and navigates chunked files through one buffer that covers a stretch of the file.
 * Write, Read, Seek and Advance share that buffer, and the current position is its file offset
 * plus next_. When the position leaves it, MoveWindow first writes out changed bytes and then
 * starts an empty window, which FillWindow loads for reading. CreateChunk and Ascend bracket the
 * writing of a chunk, with Ascend going back to correct the size; Descend walks existing chunk
 * headers. Open must succeed before any of them, and Close writes out what is left.
 */
#include "platform/riff_io.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kez {
namespace {

constexpr uint64_t kMaxChunkSize = std::numeric_limits<uint32_t>::max();

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened before its shift, since a uint8_t promotes to int and a high bit shifted by
// 24 would land in the sign.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool HasFormType(uint32_t id) { return id == kFourCCRiff || id == kFourCCList; }

// First byte after a chunk and its pad. The sum is 64-bit, so a size near 4 GiB does not wrap:
// data at 20 with size 5 ends at 26, with size 6 also at 26.
uint64_t PaddedEnd(const RiffChunk& chunk) {
  return chunk.dataOffset + chunk.size + (chunk.size & 1);
}

Status NotOpen(const std::string& path) {
  return Status::Error(FileError::kInvalidFile, 0, path + ": not open");
}

}  // namespace

std::string FourCCText(uint32_t fourcc) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    text[i] = (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return text;
}

RiffFile::~RiffFile() { Close(); }

Status RiffFile::Open(const std::string& path, OpenMode mode,
                      size_t bufferSize) {
  if (file_ != nullptr) {
    return Status::Error(FileError::kGeneric, 0, path + ": already open");
  }
  // Held locally until the length is known, so a failed Open leaves the object not open and its
  // members untouched.
  std::unique_ptr<File> file;
  Status s = GetPlatform()->NewFile(path, mode, &file);
  if (!s.ok()) return s;
  uint64_t length = 0;
  s = file->GetLength(&length);
  if (!s.ok()) return s;
  // At least one byte, because with an empty buffer the loop in Write would move the window
  // forever without taking data.
  buffer_.assign(std::max<size_t>(bufferSize, 1), 0);
  file_ = std::move(file);
  path_ = path;
  bufferOffset_ = 0;
  next_ = 0;
  valid_ = 0;
  dirty_ = false;
  fileLength_ = length;
  return Status::OK();
}

Status RiffFile::WriteWindow() {
  // A writer may hand back a dirty mark without having filled anything; then there is nothing to
  // write and the mark is dropped.
  if (!dirty_ || valid_ == 0) {
    dirty_ = false;
    return Status::OK();
  }
  Status s = file_->Seek(static_cast<int64_t>(bufferOffset_), Whence::kBegin);
  if (s.ok()) s = file_->Write(buffer_.data(), valid_);
  if (!s.ok()) return s;  // the window stays dirty for a later attempt
  dirty_ = false;
  // The window may rewrite the middle of the file, so the length can grow here but not shrink.
  fileLength_ = std::max(fileLength_, bufferOffset_ + valid_);
  return Status::OK();
}

// A failed write returns before the fields change, so the unwritten bytes and the position
// survive.
Status RiffFile::MoveWindow(uint64_t offset) {
  Status s = WriteWindow();
  if (!s.ok()) return s;
  bufferOffset_ = offset;
  next_ = 0;
  valid_ = 0;
  return Status::OK();
}

Status RiffFile::ReadFully(void* buffer, size_t n, size_t* got) {
  *got = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // One call may deliver less than asked for, so reading goes on until n bytes are in or a call
  // yields none.
  while (*got < n) {
    size_t step = 0;
    Status s = file_->Read(out + *got, n - *got, &step);
    if (!s.ok()) return s;
    if (step == 0) break;
    *got += step;
  }
  return Status::OK();
}

Status RiffFile::FillWindow() {
  // At or past the end the window stays empty, which Read takes as the end of the file.
  if (bufferOffset_ >= fileLength_) return Status::OK();
  Status s = file_->Seek(static_cast<int64_t>(bufferOffset_), Whence::kBegin);
  if (!s.ok()) return s;
  size_t got = 0;
  s = ReadFully(buffer_.data(), buffer_.size(), &got);
  valid_ = got;
  return s;
}

Status RiffFile::Write(const void* data, size_t n) {
  if (file_ == nullptr) return NotOpen(path_);
  const auto* in = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // A full window is moved when the next byte arrives, not when the last one fits, so a write
    // that exactly fills the buffer makes no file call yet.
    if (next_ == buffer_.size()) {
      Status s = MoveWindow(bufferOffset_ + next_);
      if (!s.ok()) return s;
    }
    size_t step = std::min(n, buffer_.size() - next_);
    std::memcpy(buffer_.data() + next_, in, step);
    next_ += step;
    valid_ = std::max(valid_, next_);
    dirty_ = true;
    in += step;
    n -= step;
  }
  return Status::OK();
}

Status RiffFile::Read(void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (file_ == nullptr) return NotOpen(path_);
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    if (next_ < valid_) {
      size_t step = std::min(n, valid_ - next_);
      std::memcpy(out, buffer_.data() + next_, step);
      next_ += step;
      out += step;
      n -= step;
      *got += step;
      continue;
    }
    // The next window starts at the position, not a buffer length further on, so a short window
    // skips nothing. Moving writes changed bytes out first, so the fill sees them.
    Status s = MoveWindow(bufferOffset_ + next_);
    if (s.ok()) s = FillWindow();
    if (!s.ok()) return s;
    if (valid_ == 0) break;  // end of the file
  }
  return Status::OK();
}

Status RiffFile::Seek(int64_t offset, Whence whence, uint64_t* position) {
  if (file_ == nullptr) return NotOpen(path_);
  int64_t base = 0;
  switch (whence) {
    case Whence::kBegin:
      base = 0;
      break;
    case Whence::kCurrent:
      base = static_cast<int64_t>(Tell());
      break;
    case Whence::kEnd:
      // Bytes still waiting in the window may reach beyond the length on disk, and they count
      // towards the end.
      base =
          static_cast<int64_t>(std::max(fileLength_, bufferOffset_ + valid_));
      break;
  }
  if (offset < 0 ? base < -offset
                 : base > std::numeric_limits<int64_t>::max() - offset) {
    return Status::Error(FileError::kBadSeek, 0, path_);
  }
  uint64_t target = static_cast<uint64_t>(base + offset);
  // The position may sit at valid_ but not past it, or stale buffer bytes in between would be
  // written as data. With bufferOffset_ 8192 and valid_ 100, a seek to 8292 stays in the window
  // and one to 8293 moves it.
  if (target >= bufferOffset_ && target - bufferOffset_ <= valid_) {
    next_ = static_cast<size_t>(target - bufferOffset_);
  } else {
    Status s = MoveWindow(target);
    if (!s.ok()) return s;
  }
  if (position != nullptr) *position = target;
  return Status::OK();
}

Status RiffFile::CreateChunk(RiffChunk* chunk, RiffChunkKind kind) {
  if (file_ == nullptr) return NotOpen(path_);
  if (kind == RiffChunkKind::kRiff) chunk->id = kFourCCRiff;
  if (kind == RiffChunkKind::kList) chunk->id = kFourCCList;
  uint8_t header[12];
  PutLe32(header, chunk->id);
  // If the caller already knows the final size and sets it here, Ascend finds it unchanged and has
  // no header to patch.
  PutLe32(header + 4, chunk->size);
  PutLe32(header + 8, chunk->formType);
  // Taken before Write, which moves the position. The data begins 8 bytes on in all kinds, so a
  // form type counts as data.
  const uint64_t start = Tell();
  Status s = Write(header, kind == RiffChunkKind::kPlain ? 8 : 12);
  if (!s.ok()) return s;
  chunk->dataOffset = start + 8;
  chunk->dirty = true;
  return Status::OK();
}

Status RiffFile::Ascend(RiffChunk* chunk) {
  if (file_ == nullptr) return NotOpen(path_);
  // A chunk found by Descend is not dirty: it is left by skipping to its recorded end, wherever
  // the position is.
  if (!chunk->dirty)
    return Seek(static_cast<int64_t>(PaddedEnd(*chunk)), Whence::kBegin);
  const uint64_t position = Tell();
  // The order matters: the subtraction is unsigned and would wrap if the position were before the
  // data.
  if (position < chunk->dataOffset ||
      position - chunk->dataOffset > kMaxChunkSize) {
    return Status::Error(
        FileError::kInvalidFile, 0,
        path_ + ": chunk '" + FourCCText(chunk->id) + "' has no valid size");
  }
  const auto size = static_cast<uint32_t>(position - chunk->dataOffset);
  Status s;
  if (size != chunk->size) {
    uint8_t field[4];
    PutLe32(field, size);
    // The size field is the four bytes just before the data. For a chunk created at 12 with 5 data
    // bytes, data starts at 20, the position is 25, 5 goes to offset 16 and the pad moves the
    // position to 26.
    s = PatchBehind(chunk->dataOffset - 4, field, sizeof field);
  }
  if (s.ok() && (size & 1) != 0) {
    const uint8_t pad = 0;
    s = Write(&pad, 1);  // on failure nothing is taken
  }
  // The position is still where the caller had it, so that Ascend can be
  // tried again once the disk takes data.
  if (!s.ok()) return s;
  chunk->size = size;
  chunk->dirty = false;
  return Status::OK();
}

Status RiffFile::PatchBehind(uint64_t offset, const void* data, size_t n) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Bytes in front of the window are on the disk: written there directly,
  // after the window, so that a size never counts data the disk lacks.
  if (offset < bufferOffset_) {
    // A field can straddle the window's start: 4 bytes at 98 with the window at 100 put 2 on the
    // disk and 2 in the buffer.
    const size_t before =
        static_cast<size_t>(std::min<uint64_t>(n, bufferOffset_ - offset));
    Status s = WriteWindow();
    if (s.ok()) s = file_->Seek(static_cast<int64_t>(offset), Whence::kBegin);
    if (s.ok()) s = file_->Write(bytes, before);
    if (!s.ok()) return s;
    fileLength_ = std::max(fileLength_, offset + before);
    offset += before;
    bytes += before;
    n -= before;
  }
  if (n > 0) {
    // These bytes lie before the position, so they are already within valid_, which needs no
    // change.
    std::memcpy(buffer_.data() + (offset - bufferOffset_), bytes, n);
    dirty_ = true;
  }
  return Status::OK();
}

Status RiffFile::Descend(RiffChunk* chunk, const RiffChunk* parent,
                         const RiffChunkKind* find) {
  if (file_ == nullptr) return NotOpen(path_);
  const uint64_t start = Tell();
  const uint64_t limit = parent != nullptr
                             ? parent->dataOffset + parent->size
                             : std::numeric_limits<uint64_t>::max();
  auto not_found = [&](Status s) {
    // A failed search puts the position back where it began, so the caller can look for another
    // chunk from there.
    Seek(static_cast<int64_t>(start), Whence::kBegin);
    if (!s.ok()) return s;
    std::string what = "chunk";
    if (find != nullptr) {
      what = *find == RiffChunkKind::kPlain
                 ? "'" + FourCCText(chunk->id) + "' chunk"
                 : "'" + FourCCText(chunk->formType) + "' form";
    }
    return Status::Error(FileError::kEndOfFile, 0, path_ + ": no " + what);
  };
  for (;;) {
    const uint64_t position = Tell();
    // Skipping a pad byte that the parent's size leaves out can land one past limit, so that is
    // tested before the unsigned subtraction. Fewer than 8 bytes cannot hold a header.
    if (position > limit || limit - position < 8) return not_found(Status());
    uint8_t header[12];
    size_t got = 0;
    Status s = Read(header, 8, &got);
    // A read error keeps its own status; a header cut short becomes kEndOfFile.
    if (!s.ok() || got < 8) return not_found(s);
    RiffChunk found;
    found.id = GetLe32(header);
    found.size = GetLe32(header + 4);
    found.dataOffset = position + 8;
    if (HasFormType(found.id)) {
      s = Read(header + 8, 4, &got);
      if (!s.ok() || got < 4) return not_found(s);
      found.formType = GetLe32(header + 8);
    }
    bool match = find == nullptr;
    if (find != nullptr) {
      switch (*find) {
        case RiffChunkKind::kPlain:
          match = found.id == chunk->id;
          break;
        case RiffChunkKind::kRiff:
          match = found.id == kFourCCRiff && found.formType == chunk->formType;
          break;
        case RiffChunkKind::kList:
          match = found.id == kFourCCList && found.formType == chunk->formType;
          break;
      }
    }
    // The caller's chunk holds the search criteria, so it is overwritten only on a match. The copy
    // is not dirty, so a later Ascend just skips to its end.
    if (match) {
      *chunk = found;
      return Status::OK();
    }
    // Counted from dataOffset, so a form type already read is not skipped twice. Nested chunks are
    // passed over unsearched, and each round advances by at least the 8 header bytes.
    s = Seek(static_cast<int64_t>(PaddedEnd(found)), Whence::kBegin);
    if (!s.ok()) return not_found(s);
  }
}

void RiffFile::GetInfo(RiffBufferInfo* info) {
  info->next = buffer_.data() + next_;
  // The end is the buffer's capacity, not valid_, so a writer sees all the room there is.
  info->end = buffer_.data() + buffer_.size();
  info->dirty = dirty_;
}

void RiffFile::SetInfo(const RiffBufferInfo& info) {
  // The pointer can be turned back into an index because the buffer is not resized between Open
  // and Close.
  next_ = static_cast<size_t>(info.next - buffer_.data());
  // Bytes the writer moved over are its data, whether or not it said so.
  if (info.dirty || next_ > valid_) {
    valid_ = std::max(valid_, next_);
    dirty_ = true;
  }
}

Status RiffFile::Advance(RiffBufferInfo* info, RiffAdvance direction) {
  if (file_ == nullptr) return NotOpen(path_);
  SetInfo(*info);
  Status s = MoveWindow(bufferOffset_ + next_);
  if (s.ok() && direction == RiffAdvance::kRead) s = FillWindow();
  // Still dirty means the write failed and *info must keep describing the old window. If only the
  // fill failed, the window has already moved, so *info is updated and the error returned after
  // it.
  if (!s.ok() && dirty_) return s;  // the old window is still lent out
  info->next = buffer_.data();
  info->end = buffer_.data() +
              (direction == RiffAdvance::kRead ? valid_ : buffer_.size());
  info->dirty = false;
  return s;
}

Status RiffFile::Flush() {
  if (file_ == nullptr) return NotOpen(path_);
  return WriteWindow();
}

Status RiffFile::Close() {
  if (file_ == nullptr) return Status::OK();
  Status s = WriteWindow();
  // A finished file is on the device before anyone is told of it.
  if (s.ok()) s = file_->Complete();
  // Runs even after a failed write, so the file is released in any case; path_ is kept, and later
  // "not open" errors can still name it.
  Status c = file_->Close();
  file_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  bufferOffset_ = 0;
  next_ = 0;
  valid_ = 0;
  dirty_ = false;
  fileLength_ = 0;
  return s.ok() ? c : s;
}

}  // namespace kez
