// Bounded copies into and out of a flat byte buffer.  A cursor is a byte
// position that advances by every copy; `limit` is one past the buffer's
// last byte (null: unbounded).  A copy that would cross the limit copies
// nothing, leaves the cursor where it was and throws std::out_of_range with
// the text "over the buffer boundary"; callers that pack or unpack a record
// catch it and report the whole operation as failed.
#ifndef SUPPORT_BUFFER_CURSOR_H_
#define SUPPORT_BUFFER_CURSOR_H_

#include <cstddef>
#include <cstdint>

namespace kez {

void PutBytes(uint8_t*& cursor, const void* source, size_t length,
              const uint8_t* limit);
void GetBytes(const uint8_t*& cursor, void* destination, size_t length,
              const uint8_t* limit);

}  // namespace kez

#endif  // SUPPORT_BUFFER_CURSOR_H_
