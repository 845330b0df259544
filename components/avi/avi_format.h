// The AVI files the editors write: every constant and record layout of the
// format in one place, shared by the writer (avi_writer.h) and the reader
// (avi_reader.h).
//
// A file is standard RIFF AVI (with the OpenDML extension once it grows past
// one segment).  All numbers are little-endian.
//
//   RIFF 'AVI '                          first segment
//     LIST 'hdrl'
//       avih                             AviMainHeader
//       LIST 'strl'                      one per stream (1, or 2 for the DS
//         strh                           AviStreamHeader, type 'vids'
//         strf                           BitmapInfoHeader
//         JUNK -> indx                   super index, reserved at full size
//       JUNK -> LIST 'odml' { dmlh }     OpenDML header, reserved
//     LIST 'movi'
//       00dc                             one chunk per main-stream frame
//       JUNK 'KZTX' ...                  the frame's overlay text (below)
//       01dc                             sub-stream frames (DS editor)
//       JUNK 'KZSD' ...                  stream data when it changed (below)
//       ix00, ix01                       standard indexes (OpenDML files)
//     idx1                               AVI 1.0 index of this segment
//     [trailer chunks]                   the chunks given to WriteChunk
//   RIFF 'AVIX'                          further segments, OpenDML only
//     LIST 'movi'
//       00dc ... ix00 ix01
//     [trailer chunks]                   in the last segment
//
// Segments.  A segment (RIFF) holds at most the segment limit (1 GiB unless
// a test sets it smaller) including its indexes.  A file that never needs a
// second segment stays plain AVI 1.0: its super index and OpenDML header
// stay JUNK, it has no ix## chunks.  When the first segment is closed the
// file becomes OpenDML: each segment ends with one ix## standard index per
// stream that has frames in it, whose super index entry (in the stream's
// indx, which replaces the JUNK) points to it, and dmlh counts every frame.
// idx1 covers the first segment only, as OpenDML prescribes.
//
// Trailer.  Chunks given to WriteChunk (the "TIME" record) are kept until
// the file is closed and then written after the indexes, inside the last
// segment, so that they are the last chunks of the file while readers still
// find idx1 right after the first 'movi' list and every index is valid.
//
// Overlay text.  The text of a frame follows its chunk as a JUNK chunk that
// starts with AviTextHeader (signature "KZTX", stream number, frame number
// within the stream) and continues with the text bytes, without terminator
// (at most kMaxTextBytes).  Demuxers skip JUNK silently; ReadAviFile returns
// the texts.  Frames without text have no text chunk.
//
// Stream data.  The header data that the file manager hands over after each
// frame (SetStreamData kind 1) is written as a JUNK chunk with
// AviStreamDataHeader (signature "KZSD", number of main-stream frames
// written before it) whenever it differs from the previous data.
//
// Cut-off files.  The header is written together with the first frame and
// is complete from then on.  Every time the write buffer goes to the file
// the header's sizes and counts (RIFF and 'movi' sizes, avih/strh/dmlh frame
// counts, the super index) are patched to describe exactly what is in the
// file at that moment; a size that was never patched is 0, which readers
// take as "up to the end of the file".  A file cut off at any point is
// therefore a valid AVI up to its last complete frame without its index,
// which demuxers read sequentially.
//
// Frame rate.  Each strh states rate / scale, and avih the main stream's
// time per frame, as the stream's format gives them while the file is
// written.  A rate measured for the finished file (SetFrameRate) replaces
// them when the file is completed, so that a cut-off file keeps the
// format's.
//
// Codecs.  The FourCC (strh handler and strf compression) comes from the
// codec code: a code whose four bytes are printable ASCII is used as is;
// otherwise kCodecTable below; a code that is neither is recognised from the
// first frame of the stream (Annex-B H.264 or H.265, JPEG, MPEG-4 Part 2),
// and H.264 is assumed when nothing is recognised.
#ifndef COMPONENTS_AVI_AVI_FORMAT_H_
#define COMPONENTS_AVI_AVI_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>

namespace kez::avi {

static_assert(std::endian::native == std::endian::little,
              "AVI records are laid out for a little-endian machine");

constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// ---- Chunk and list tags
constexpr uint32_t kTagRiff = FourCC('R', 'I', 'F', 'F');
constexpr uint32_t kTagList = FourCC('L', 'I', 'S', 'T');
constexpr uint32_t kTagJunk = FourCC('J', 'U', 'N', 'K');
constexpr uint32_t kFormAvi = FourCC('A', 'V', 'I', ' ');
constexpr uint32_t kFormAvix = FourCC('A', 'V', 'I', 'X');
constexpr uint32_t kListHdrl = FourCC('h', 'd', 'r', 'l');
constexpr uint32_t kListStrl = FourCC('s', 't', 'r', 'l');
constexpr uint32_t kListMovi = FourCC('m', 'o', 'v', 'i');
constexpr uint32_t kListOdml = FourCC('o', 'd', 'm', 'l');
constexpr uint32_t kTagAvih = FourCC('a', 'v', 'i', 'h');
constexpr uint32_t kTagStrh = FourCC('s', 't', 'r', 'h');
constexpr uint32_t kTagStrf = FourCC('s', 't', 'r', 'f');
constexpr uint32_t kTagIndx = FourCC('i', 'n', 'd', 'x');
constexpr uint32_t kTagDmlh = FourCC('d', 'm', 'l', 'h');
constexpr uint32_t kTagIdx1 = FourCC('i', 'd', 'x', '1');
constexpr uint32_t kStreamTypeVideo = FourCC('v', 'i', 'd', 's');

// "00dc", "01dc": compressed video of stream n.
constexpr uint32_t VideoChunkId(int stream) {
  return FourCC(static_cast<char>('0' + stream / 10),
                static_cast<char>('0' + stream % 10), 'd', 'c');
}
// "ix00", "ix01": the standard index of stream n.
constexpr uint32_t StdIndexChunkId(int stream) {
  return FourCC('i', 'x', static_cast<char>('0' + stream / 10),
                static_cast<char>('0' + stream % 10));
}

// Private signatures at the start of our JUNK chunks.
constexpr uint32_t kTextSignature = FourCC('K', 'Z', 'T', 'X');
constexpr uint32_t kStreamDataSignature = FourCC('K', 'Z', 'S', 'D');

// ---- Flags
constexpr uint32_t kAvifHasIndex = 0x00000010;       // AVIF_HASINDEX
constexpr uint32_t kAvifIsInterleaved = 0x00000100;  // AVIF_ISINTERLEAVED
constexpr uint32_t kAvifTrustCkType = 0x00000800;    // AVIF_TRUSTCKTYPE
constexpr uint32_t kAviifKeyframe = 0x00000010;      // AVIIF_KEYFRAME
// In a standard index entry's size: set for a frame that is not a key frame.
constexpr uint32_t kStdIndexDeltaFrame = 0x80000000u;
constexpr uint8_t kIndexOfIndexes = 0x00;  // AVI_INDEX_OF_INDEXES
constexpr uint8_t kIndexOfChunks = 0x01;   // AVI_INDEX_OF_CHUNKS

// ---- Limits and defaults
constexpr int kMaxStreams = 2;
constexpr uint64_t kDefaultSegmentLimit = 1ull << 30;  // 1 GiB
// Segment limits are clamped to this range (RIFF sizes are 32-bit).
constexpr uint64_t kMinSegmentLimit = 1024;
constexpr uint64_t kMaxSegmentLimit = 0x7FF00000ull;
// Super index entries reserved per stream: segments beyond this many are
// still written and read sequentially, but are not in the super index.
constexpr uint32_t kSuperIndexEntries = 256;
constexpr size_t kDefaultBufferSize = 262144;
constexpr size_t kMinBufferSize = 1024;
constexpr size_t kMaxBufferSize = 64u << 20;
// Overlay text bytes kept per frame (the file manager's buffer is 260 bytes
// with the terminator).
constexpr size_t kMaxTextBytes = 259;
// Stream data larger than this is not kept.
constexpr size_t kMaxStreamDataBytes = 1u << 20;
// A trailer chunk larger than this is refused.
constexpr size_t kMaxTrailerChunkBytes = 16u << 20;

#pragma pack(push, 1)

struct ChunkHeader {
  uint32_t id;
  uint32_t size;  // bytes after this header, without the pad byte
};
static_assert(sizeof(ChunkHeader) == 8, "ChunkHeader");

// 'RIFF'/'LIST' header followed by the form or list type.
struct ListHeader {
  uint32_t id;
  uint32_t size;  // includes `type`
  uint32_t type;
};
static_assert(sizeof(ListHeader) == 12, "ListHeader");

struct AviMainHeader {  // 'avih'
  uint32_t microSecPerFrame;
  uint32_t maxBytesPerSec;
  uint32_t paddingGranularity;
  uint32_t flags;
  uint32_t totalFrames;  // frames of the first segment
  uint32_t initialFrames;
  uint32_t streams;
  uint32_t suggestedBufferSize;
  uint32_t width;
  uint32_t height;
  uint32_t reserved[4];
};
static_assert(sizeof(AviMainHeader) == 56, "AviMainHeader");

struct AviStreamHeader {  // 'strh'
  uint32_t fccType;
  uint32_t fccHandler;
  uint32_t flags;
  uint16_t priority;
  uint16_t language;
  uint32_t initialFrames;
  uint32_t scale;
  uint32_t rate;  // frames per second = rate / scale
  uint32_t start;
  uint32_t length;  // frames of the stream in the whole file
  uint32_t suggestedBufferSize;
  uint32_t quality;  // 0..10000, 0xFFFFFFFF: default
  uint32_t sampleSize;
  int16_t frameLeft;
  int16_t frameTop;
  int16_t frameRight;
  int16_t frameBottom;
};
static_assert(sizeof(AviStreamHeader) == 56, "AviStreamHeader");

struct BitmapInfoHeader {  // 'strf' of a video stream
  uint32_t size;           // 40
  int32_t width;
  int32_t height;
  uint16_t planes;
  uint16_t bitCount;
  uint32_t compression;  // the FourCC
  uint32_t sizeImage;
  int32_t xPelsPerMeter;
  int32_t yPelsPerMeter;
  uint32_t clrUsed;
  uint32_t clrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "BitmapInfoHeader");

struct AviOldIndexEntry {  // one entry of 'idx1'
  uint32_t chunkId;
  uint32_t flags;   // kAviifKeyframe
  uint32_t offset;  // of the chunk header, from the 'movi' type field
  uint32_t size;    // of the chunk data
};
static_assert(sizeof(AviOldIndexEntry) == 16, "AviOldIndexEntry");

struct AviSuperIndexHeader {  // start of 'indx'
  uint16_t longsPerEntry;     // 4
  uint8_t indexSubType;       // 0
  uint8_t indexType;          // kIndexOfIndexes
  uint32_t entriesInUse;
  uint32_t chunkId;  // "00dc"
  uint32_t reserved[3];
};
static_assert(sizeof(AviSuperIndexHeader) == 24, "AviSuperIndexHeader");

struct AviSuperIndexEntry {
  uint64_t offset;    // of the ix## chunk header, from the start of the file
  uint32_t size;      // of the ix## chunk including its header
  uint32_t duration;  // frames it indexes
};
static_assert(sizeof(AviSuperIndexEntry) == 16, "AviSuperIndexEntry");

struct AviStdIndexHeader {  // start of 'ix##'
  uint16_t longsPerEntry;   // 2
  uint8_t indexSubType;     // 0
  uint8_t indexType;        // kIndexOfChunks
  uint32_t entriesInUse;
  uint32_t chunkId;     // "00dc"
  uint64_t baseOffset;  // entries' offsets are relative to this
  uint32_t reserved;
};
static_assert(sizeof(AviStdIndexHeader) == 24, "AviStdIndexHeader");

struct AviStdIndexEntry {
  uint32_t offset;  // of the chunk data, from baseOffset
  uint32_t size;    // of the chunk data; kStdIndexDeltaFrame: not a key frame
};
static_assert(sizeof(AviStdIndexEntry) == 8, "AviStdIndexEntry");

constexpr uint32_t kDmlhSize = 248;  // 'dmlh' data: dwTotalFrames, then zeros

struct AviTextHeader {  // start of a text JUNK chunk
  uint32_t signature;   // kTextSignature
  uint16_t stream;      // 0 main, 1 sub
  uint16_t reserved;    // 0
  uint32_t frame;       // 0-based frame number within the stream
};
static_assert(sizeof(AviTextHeader) == 12, "AviTextHeader");

struct AviStreamDataHeader {  // start of a stream data JUNK chunk
  uint32_t signature;         // kStreamDataSignature
  uint16_t stream;            // 0
  uint16_t reserved;          // 0
  uint32_t frame;             // main-stream frames written before this chunk
};
static_assert(sizeof(AviStreamDataHeader) == 12, "AviStreamDataHeader");

#pragma pack(pop)

// Size of the super index chunk data reserved per stream.
constexpr uint32_t kSuperIndexDataSize =
    sizeof(AviSuperIndexHeader) +
    kSuperIndexEntries * sizeof(AviSuperIndexEntry);
// Size of the OpenDML header list data ('odml' + 'dmlh' chunk).
constexpr uint32_t kOdmlDataSize = 4 + sizeof(ChunkHeader) + kDmlhSize;

// ---- Codec codes that are not FourCCs
struct CodecCodeEntry {
  int32_t code;
  uint32_t fourcc;
  const char* name;
};
// Codes 1 to 4.  Code 0 (no format known) and every other code that is
// neither here nor printable is recognised from the stream's first frame.
inline constexpr CodecCodeEntry kCodecTable[] = {
    {1, FourCC('F', 'M', 'P', '4'), "MPEG-4 Part 2"},
    {2, FourCC('M', 'J', 'P', 'G'), "Motion JPEG"},
    {3, FourCC('H', '2', '6', '4'), "H.264"},
    {4, FourCC('H', 'E', 'V', 'C'), "H.265/HEVC"},
};
constexpr uint32_t kFourCCH264 = FourCC('H', '2', '6', '4');
constexpr uint32_t kFourCCHevc = FourCC('H', 'E', 'V', 'C');
constexpr uint32_t kFourCCMjpeg = FourCC('M', 'J', 'P', 'G');
constexpr uint32_t kFourCCMpeg4 = FourCC('F', 'M', 'P', '4');
// Used until (or when nothing) tells otherwise.
constexpr uint32_t kFallbackFourCC = kFourCCH264;

// The FourCC of a codec code, or 0 when the code is neither printable nor in
// kCodecTable (then the first frame decides).
uint32_t FourCCFromCodecCode(int32_t code);
// The FourCC that the bytes of a frame look like, or 0 when they match none
// of the codecs above.
uint32_t SniffFourCC(const void* data, size_t length);

}  // namespace kez::avi

#endif  // COMPONENTS_AVI_AVI_FORMAT_H_
