// The never-recycle list's records: a host name with the channels whose
// recordings must never be recycled, and the serialised channel list that
// the host's channel-list object produces and that "neverRCY.dat" stores.
//
// Serialised ChannelList (little-endian, 40 + 8 * count bytes):
//   int32 6699 (tag), int32 count,
//   count times: int32 6699 (tag), int32 channel index (0-based),
//   32-byte label (carried as it is).
//
// "neverRCY.dat" (in the host executable's folder) is a sequence of records
// up to the end of the file, only ever appended; a removed record keeps its
// place with its valid flag set to 0:
//   32 bytes host name, zero-padded (a longer name is cut to 32 bytes and
//   has no terminator), int32 valid flag (1 entry, 0 removed), int32 length L,
//   L bytes serialised ChannelList.
// 32- and 64-bit processes share the file, so the record header is a
// byte-packed little-endian layout whatever the build.
//
// Reading stops at a record whose header is cut short, whose length is
// negative or whose data runs past the end of the file: nothing after such a
// record can be told apart from its data, so everything from it on is the
// file's tail, which the next append cuts off (a crash during an append
// leaves such a tail).  A record whose length exceeds
// kNeverRecycleMaxDataSize is passed over unread.
//
// Thread safety: plain values and pure functions.
#ifndef RECYCLE_NEVER_RECYCLE_ENTRY_H_
#define RECYCLE_NEVER_RECYCLE_ENTRY_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kez {

constexpr int32_t kChannelListTag = 6699;
constexpr size_t kChannelListLabelSize = 32;
constexpr size_t kNeverRecycleNameSize = 32;  // name field of a file record

constexpr char kNeverRecycleFileName[] = "neverRCY.dat";
constexpr int32_t kNeverRecycleRemoved = 0;
constexpr int32_t kNeverRecycleValid = 1;
// The largest serialised channel list a record carries (65536 channels):
// no larger one is written, and a damaged length never makes a reader
// allocate more.
constexpr int32_t kNeverRecycleMaxDataSize = 40 + 8 * 65536;

#pragma pack(push, 1)
struct NeverRecycleRecordHeader {
  char name[kNeverRecycleNameSize];  // zero-padded, no NUL when 32 bytes
  int32_t valid;                     // kNeverRecycleValid or ...Removed
  int32_t length;                    // bytes of serialised ChannelList
};
#pragma pack(pop)
static_assert(std::endian::native == std::endian::little,
              "the record header is read and written in place");
static_assert(sizeof(NeverRecycleRecordHeader) == 40);
static_assert(offsetof(NeverRecycleRecordHeader, valid) == 32);
static_assert(offsetof(NeverRecycleRecordHeader, length) == 36);
constexpr size_t kNeverRecycleValidOffset =
    offsetof(NeverRecycleRecordHeader, valid);

struct ChannelList {
  std::vector<int32_t> indexes;  // 0-based; only the first one is matched
  uint8_t label[kChannelListLabelSize] = {};
};

struct NeverRecycleEntry {
  std::string name;  // the host name
  ChannelList channels;
  int32_t hostType = 0;   // the host information's host type
  int32_t keepValue = 0;  // the host information's keep value (0 read as 1300)
};

// Parses a serialised ChannelList.  False, and *out untouched, when the
// bytes are fewer than 4, a tag is not 6699, the count is negative, or a
// field runs past `size`.
bool ParseChannelList(const uint8_t* data, size_t size, ChannelList* out);

// The serialised form of `list`.
std::vector<uint8_t> SerializeChannelList(const ChannelList& list);

// Whether two entries name the same protected channel: equal names as the
// file keeps them (StoredNeverRecycleName, case-sensitive) and equal first
// channel indexes, both lists non-empty.
bool SameNeverRecycleChannel(const NeverRecycleEntry& a,
                             const NeverRecycleEntry& b);

// The name as a file record keeps it: its first 32 bytes, up to a NUL.
std::string StoredNeverRecycleName(const std::string& name);

// The file record of `entry`: header (name cut to 32 bytes and zero-padded,
// flag 1, length) followed by the serialised channel list.
std::vector<uint8_t> NeverRecycleRecord(const NeverRecycleEntry& entry);

}  // namespace kez

#endif  // RECYCLE_NEVER_RECYCLE_ENTRY_H_
