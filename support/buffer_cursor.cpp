#include "support/buffer_cursor.h"

#include <cstring>
#include <stdexcept>

namespace kez {
namespace {

// Compared as distances so that a length near the top of size_t cannot wrap
// the end pointer around.
bool Crosses(const uint8_t* cursor, size_t length, const uint8_t* limit) {
  return limit != nullptr &&
         (cursor > limit || length > static_cast<size_t>(limit - cursor));
}

}  // namespace

void PutBytes(uint8_t*& cursor, const void* source, size_t length,
              const uint8_t* limit) {
  if (Crosses(cursor, length, limit))
    throw std::out_of_range("over the buffer boundary");
  if (length > 0) std::memcpy(cursor, source, length);
  cursor += length;
}

void GetBytes(const uint8_t*& cursor, void* destination, size_t length,
              const uint8_t* limit) {
  if (Crosses(cursor, length, limit))
    throw std::out_of_range("over the buffer boundary");
  if (length > 0) std::memcpy(destination, cursor, length);
  cursor += length;
}

}  // namespace kez
