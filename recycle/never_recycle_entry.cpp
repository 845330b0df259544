/*
 * Converts never-recycle entries to and from the bytes of the list file, and decides when two
 * entries mean the same channel. GetInt32 and PutInt32 move a cursor towards a limit, so fields
 * must be read in exactly the order they were written. NeverRecycleRecord puts a fixed header in
 * front of the output of SerializeChannelList, and ParseChannelList reads that output back. The
 * functions share no state.
 */
#include "recycle/never_recycle_entry.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "support/buffer_cursor.h"

namespace kez {
namespace {

// Assembles the value lowest byte first, so the bytes 2B 1A 00 00 give 0x1A2B, which is 6699, the
// tag.
int32_t GetInt32(const uint8_t*& cursor, const uint8_t* limit) {
  uint8_t bytes[4];
  GetBytes(cursor, bytes, sizeof bytes, limit);
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) |
                              static_cast<uint32_t>(bytes[1]) << 8 |
                              static_cast<uint32_t>(bytes[2]) << 16 |
                              static_cast<uint32_t>(bytes[3]) << 24);
}

void PutInt32(uint8_t*& cursor, int32_t value, const uint8_t* limit) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {
      static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
      static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  PutBytes(cursor, bytes, sizeof bytes, limit);
}

}  // namespace

bool ParseChannelList(const uint8_t* data, size_t size, ChannelList* out) {
  if (data == nullptr || size < 4) return false;
  const uint8_t* cursor = data;
  const uint8_t* const limit = data + size;
  try {
    if (GetInt32(cursor, limit) != kChannelListTag) return false;
    const int32_t count = GetInt32(cursor, limit);
    if (count < 0) return false;
    ChannelList list;
    // The list grows only as channels are really read, so a huge false count runs into the limit
    // and ends in the catch below instead of reserving memory up front.
    for (int32_t i = 0; i < count; ++i) {
      if (GetInt32(cursor, limit) != kChannelListTag) return false;
      list.indexes.push_back(GetInt32(cursor, limit));
    }
    GetBytes(cursor, list.label, sizeof list.label, limit);
    *out = std::move(list);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

std::vector<uint8_t> SerializeChannelList(const ChannelList& list) {
  // The size is exact: 8 bytes of tag and count, 8 per channel and 32 of label. Two channels give
  // 8 + 16 + 32 = 56.
  std::vector<uint8_t> bytes(8 + 8 * list.indexes.size() + sizeof list.label);
  uint8_t* cursor = bytes.data();
  const uint8_t* const limit = bytes.data() + bytes.size();
  PutInt32(cursor, kChannelListTag, limit);
  PutInt32(cursor, static_cast<int32_t>(list.indexes.size()), limit);
  for (int32_t index : list.indexes) {
    PutInt32(cursor, kChannelListTag, limit);
    PutInt32(cursor, index, limit);
  }
  PutBytes(cursor, list.label, sizeof list.label, limit);
  return bytes;
}

bool SameNeverRecycleChannel(const NeverRecycleEntry& a,
                             const NeverRecycleEntry& b) {
  // A host name longer than the record's field has to match its own record.
  return !a.channels.indexes.empty() && !b.channels.indexes.empty() &&
         a.channels.indexes.front() == b.channels.indexes.front() &&
         StoredNeverRecycleName(a.name) == StoredNeverRecycleName(b.name);
}

std::string StoredNeverRecycleName(const std::string& name) {
  const std::string field = name.substr(0, kNeverRecycleNameSize);
  // Without a NUL, find gives npos and substr keeps the whole field.
  return field.substr(0, field.find('\0'));
}

std::vector<uint8_t> NeverRecycleRecord(const NeverRecycleEntry& entry) {
  const std::vector<uint8_t> data = SerializeChannelList(entry.channels);
  // Zeroing the header first is what pads a short name: 5 characters leave 27 zero bytes after
  // them.
  NeverRecycleRecordHeader header = {};
  std::memcpy(header.name, entry.name.data(),
              std::min(entry.name.size(), sizeof header.name));
  header.valid = kNeverRecycleValid;
  header.length = static_cast<int32_t>(data.size());
  std::vector<uint8_t> record(sizeof header + data.size());
  std::memcpy(record.data(), &header, sizeof header);
  std::memcpy(record.data() + sizeof header, data.data(), data.size());
  return record;
}

}  // namespace kez
