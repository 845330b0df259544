// Buffered RIFF chunk I/O: the platform layer's own replacement for the
// Windows multimedia file I/O (mmio) that WAV files are written with.
//
// A RiffFile is one open file with one write/read buffer.  The buffer is a
// window onto the file: writes land in it and reach the disk only when the
// window moves (Advance, Seek outside the window, chunk patches) or at Flush
// and Close, so that a writer of small frames makes one system call per
// buffer, not per frame.
//
// Chunks follow the RIFF rules: a four-character id, a little-endian 32-bit
// size of the data that follows, the data, and one zero pad byte when the
// size is odd (the recorded size stays odd).  "RIFF" and "LIST" chunks start
// their data with a four-character form type, which their size counts.
//
// Direct buffer access (GetInfo / SetInfo / Advance) lets a writer copy
// bytes straight into the buffer: GetInfo lends the window as RiffBufferInfo;
// the writer fills [next, end), moves `next`, sets `dirty`, and calls Advance
// when `next` reaches `end` (the window is written out and a fresh one
// starts) and SetInfo before any other operation on the file.  Between
// GetInfo and SetInfo the writer must call no operation other than Advance.
//
// Every operation returns a Status (no exceptions); the context names the
// path.  After a failed write the data stays in the buffer, marked dirty, so
// that a later Advance, Flush or Close can still write it.
//
// Thread safety: a RiffFile is used by one thread at a time.
#ifndef PLATFORM_RIFF_IO_H_
#define PLATFORM_RIFF_IO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kez {

// A four-character code as it is stored (first character in the low byte).
constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

constexpr uint32_t kFourCCRiff = MakeFourCC('R', 'I', 'F', 'F');
constexpr uint32_t kFourCCList = MakeFourCC('L', 'I', 'S', 'T');

// The text of a four-character code ("fmt "), for messages.
std::string FourCCText(uint32_t fourcc);

// The bookkeeping of one chunk (MMCKINFO).
struct RiffChunk {
  uint32_t id = 0;          // "RIFF", "LIST" or the chunk's own id
  uint32_t size = 0;        // bytes of data, form type included, pad excluded
  uint32_t formType = 0;    // "RIFF" and "LIST" chunks only
  uint64_t dataOffset = 0;  // file offset of the first data byte (the form
                            // type for "RIFF"/"LIST")
  bool dirty = false;       // created here: Ascend writes the true size
};

// The direct-access view of the buffer (MMIOINFO's pchNext, pchEndWrite and
// MMIO_DIRTY).
struct RiffBufferInfo {
  uint8_t* next = nullptr;  // where the next byte goes
  uint8_t* end = nullptr;   // one past the last byte of the window
  bool dirty = false;       // set by the writer once it changed the window
};

enum class RiffChunkKind {
  kPlain,  // a chunk with `id`
  kRiff,   // a "RIFF" chunk with `formType`
  kList,   // a "LIST" chunk with `formType`
};

enum class RiffAdvance { kRead, kWrite };

class RiffFile {
 public:
  // MMIO_DEFAULTBUFFER.
  static constexpr size_t kDefaultBufferSize = 8192;

  RiffFile() = default;
  // Closes the file (Close); an error there is lost, so callers that care
  // call Close themselves.
  ~RiffFile();
  RiffFile(const RiffFile&) = delete;
  RiffFile& operator=(const RiffFile&) = delete;

  // Opens `path` through GetPlatform()->NewFile with `mode`
  // (kCreateAlways: created or truncated, read-write) and a buffer of
  // `bufferSize` bytes (at least 1).  REQUIRES: not open.
  Status Open(const std::string& path, OpenMode mode,
              size_t bufferSize = kDefaultBufferSize);
  bool is_open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  // Buffered byte I/O at the current position.
  Status Write(const void* data, size_t n);
  // *got receives the count; fewer than n bytes only at the end of the file.
  Status Read(void* buffer, size_t n, size_t* got);
  // Moves the current position; *position (may be null) receives it.
  Status Seek(int64_t offset, Whence whence, uint64_t* position = nullptr);
  uint64_t Tell() const { return bufferOffset_ + next_; }

  // Starts a chunk at the current position (mmioCreateChunk): writes the id
  // ("RIFF"/"LIST" for those kinds), chunk->size as the provisional size and
  // the form type, fills in dataOffset and marks the chunk dirty.  The
  // position is then just after the header (and form type).
  Status CreateChunk(RiffChunk* chunk, RiffChunkKind kind);

  // Ends a chunk (mmioAscend).  A dirty chunk gets its size corrected to
  // the bytes from its data offset to the current position (written into
  // its header only when it changed) and, when that size is odd, one zero
  // pad byte after its data.  The position is then just past the chunk
  // and its pad.  The size field is patched where it lies, on the disk or
  // in the window, without moving the window.  Fails with kInvalidFile,
  // changing nothing, when the chunk would be larger than 4 GiB - 1 or the
  // position is before its data; after a failed write the position is
  // unchanged, so that Ascend can be repeated.
  Status Ascend(RiffChunk* chunk);

  // Finds a chunk from the current position on (mmioDescend) and positions
  // the file at its data (after the form type for "RIFF"/"LIST").  With
  // `find` kPlain the first chunk whose id is chunk->id, kRiff / kList the
  // first "RIFF" / "LIST" chunk whose form type is chunk->formType; null
  // `find` takes the next chunk whatever it is.  The search stays inside
  // `parent` when given.  Not found (the end of the file or the parent was
  // reached, or a chunk header is cut short): kEndOfFile.
  Status Descend(RiffChunk* chunk, const RiffChunk* parent,
                 const RiffChunkKind* find);

  // Direct buffer access (mmioGetInfo / mmioSetInfo / mmioAdvance).
  void GetInfo(RiffBufferInfo* info);
  // Takes the writer's position and dirty mark back.  REQUIRES: info from
  // GetInfo or Advance, info->next within the window.
  void SetInfo(const RiffBufferInfo& info);
  // Takes back `*info` as SetInfo does, writes the window out when it is
  // dirty, and starts a fresh window at the writer's position: empty for
  // kWrite, filled from the file for kRead.  *info describes the new window
  // (end is the last byte read for kRead).  On failure *info still
  // describes the old window, whose data stays in the buffer.
  Status Advance(RiffBufferInfo* info, RiffAdvance direction);

  // Writes out the window when it is dirty.
  Status Flush();
  // Flushes and closes; the object may then be opened again.  The file is
  // closed even when the flush fails (the flush's error is returned).
  Status Close();

 private:
  // Writes the window out when dirty; keeps it.
  Status WriteWindow();
  // Flushes and starts an empty window at `offset`.
  Status MoveWindow(uint64_t offset);
  // Overwrites n bytes at `offset` without moving the window or the
  // position: the part in front of the window goes straight to the file
  // once the window is written out, the rest into the window.  On failure
  // nothing has changed.  REQUIRES: offset + n <= Tell().
  Status PatchBehind(uint64_t offset, const void* data, size_t n);
  // Fills the (empty) window from the file at bufferOffset_.
  Status FillWindow();
  Status ReadFully(void* buffer, size_t n, size_t* got);

  std::unique_ptr<File> file_;
  std::string path_;
  std::vector<uint8_t> buffer_;
  uint64_t bufferOffset_ = 0;  // file offset of buffer_[0]
  size_t next_ = 0;            // current position within the window
  size_t valid_ = 0;           // bytes of the window that hold file data
  bool dirty_ = false;         // bytes [0, valid_) must reach the disk
  uint64_t fileLength_ = 0;    // length on disk, not counting the window
};

}  // namespace kez

#endif  // PLATFORM_RIFF_IO_H_
