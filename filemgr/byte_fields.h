// Small helpers of the recording path for the host's byte records (read at
// fixed offsets, whatever their alignment) and for the volume of a path.
//
// Thread safety: pure functions.
#ifndef FILEMGR_BYTE_FIELDS_H_
#define FILEMGR_BYTE_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace kez {

// The little-endian int32 at `offset` of a byte record.
inline int32_t Int32At(const uint8_t* bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// The root of the volume that holds `path`: "X:\" for a drive path (its
// first character, as the Windows code takes it).  A Linux path is its own
// answer: the platform finds the volume of any path.
inline std::string VolumeRoot(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return std::string(1, path[0]) + ":\\";
}

}  // namespace kez

#endif  // FILEMGR_BYTE_FIELDS_H_
