// ReadAviFile: reads back what the editors wrote (layout in avi_format.h):
// the headers, the chunks of every segment, the frames, the overlay texts,
// the stream data, and both kinds of index.  For tests and tools; it reads
// any RIFF AVI, including files cut off at any point (what is complete is
// returned and `truncated` is set).
//
// Frame data is not read (a file of many gigabytes is walked chunk by
// chunk), only headers, our JUNK chunks and the indexes.
//
// Thread safety: none needed; every call works on its own file.
#ifndef COMPONENTS_AVI_AVI_READER_H_
#define COMPONENTS_AVI_AVI_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "components/avi/avi_format.h"
#include "platform/platform.h"

namespace kez::avi {

struct AviChunkInfo {
  uint32_t id = 0;
  uint32_t type = 0;    // list type for 'LIST'/'RIFF', else 0
  uint64_t offset = 0;  // of the chunk header
  uint32_t size = 0;    // as the header says
};

struct AviSegmentInfo {
  uint64_t offset = 0;  // of 'RIFF'
  uint32_t form = 0;    // 'AVI ' or 'AVIX'
  uint32_t riffSize = 0;
  uint64_t moviOffset = 0;  // of the 'LIST' of 'movi' (0: none)
  uint32_t moviSize = 0;
  std::vector<AviChunkInfo> chunks;  // the RIFF's direct children in order
};

// The packed records are held at an alignment that suits their fields, so
// that callers may take references to them.
struct AviStreamInfo {
  alignas(8) AviStreamHeader header{};
  alignas(8) BitmapInfoHeader format{};
  bool hasSuperIndex = false;  // 'indx' (not JUNK) in its strl
  std::vector<AviSuperIndexEntry> superIndex;
};

struct AviFrameInfo {
  int stream = 0;
  uint64_t offset = 0;  // of the chunk header
  uint32_t size = 0;
};

struct AviTextInfo {
  int stream = 0;
  uint32_t frame = 0;  // within the stream
  std::string text;
};

struct AviStreamDataInfo {
  uint32_t frame = 0;  // main-stream frames before it
  std::string data;
};

struct AviIndexEntryInfo {
  int stream = 0;
  uint64_t offset = 0;  // of the chunk header, from the start of the file
  uint32_t size = 0;
  bool key = false;
};

struct AviFileInfo {
  uint64_t fileSize = 0;
  bool truncated = false;  // the file ends inside a list or chunk
  alignas(8) AviMainHeader main{};
  std::vector<AviStreamInfo> streams;
  bool odml = false;  // LIST 'odml' present
  uint32_t odmlTotalFrames = 0;
  std::vector<AviSegmentInfo> segments;
  std::vector<AviFrameInfo> frames;  // every ##dc chunk in file order
  std::vector<AviTextInfo> texts;
  std::vector<AviStreamDataInfo> streamData;
  // idx1 entries with their offsets resolved (relative to the first 'movi'
  // type field); empty when there is no complete idx1.
  std::vector<AviIndexEntryInfo> oldIndex;
  bool hasOldIndex = false;
  // Per stream, the entries of the standard indexes that the super index
  // points to, in order.
  std::vector<std::vector<AviIndexEntryInfo>> stdIndex;
  // The last complete chunk of the file at any depth, and whether the file
  // ends right after it (its pad byte included).
  AviChunkInfo lastChunk;
  bool endsWithLastChunk = false;
  // Data of the chunks after the indexes that are not ours ("TIME"), in
  // order, with their tags.
  std::vector<std::pair<AviChunkInfo, std::string>> trailerChunks;
};

// Reads the file at `path` (through GetPlatform()).  Fails only when the
// file cannot be opened or read or does not start with RIFF 'AVI '.
Status ReadAviFile(const std::string& path, AviFileInfo* info);

// The overlay texts of every frame, in file order.
Status ReadAviTexts(const std::string& path, std::vector<AviTextInfo>* texts);

}  // namespace kez::avi

#endif  // COMPONENTS_AVI_AVI_READER_H_
