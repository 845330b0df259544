/*
 * Checks the bounded copies that pack and unpack records through a moving cursor. Each copy takes
 * the cursor by reference and advances it by the length, so consecutive calls walk through the
 * buffer without further arithmetic. A copy that would pass the limit throws and leaves cursor and
 * data as they were.
 */
#include "support/buffer_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace kez {
namespace {

TEST(BufferCursor, PutUpToTheLimitAndNoFurther) {
  uint8_t buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  const uint8_t* limit = buffer + sizeof buffer;
  const uint32_t value = 0x11223344;

  // 12 + 4 = 16 is exactly the end, which is allowed; starting at 13, the same copy would need
  // byte 17.
  uint8_t* cursor = buffer + 12;  // 4 before the limit
  PutBytes(cursor, &value, 4, limit);
  EXPECT_EQ(cursor, limit);
  EXPECT_EQ(std::memcmp(buffer + 12, &value, 4), 0);

  uint8_t before[16];
  std::memcpy(before, buffer, sizeof buffer);
  cursor = buffer + 13;  // 3 before the limit
  try {
    PutBytes(cursor, &value, 4, limit);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "over the buffer boundary");
  }
  EXPECT_EQ(cursor, buffer + 13);
  EXPECT_EQ(std::memcmp(buffer, before, sizeof buffer), 0);  // nothing copied

  cursor = const_cast<uint8_t*>(limit);
  PutBytes(cursor, &value, 0, limit);  // an empty copy at the limit is fine
  EXPECT_EQ(cursor, limit);
}

TEST(BufferCursor, GetUpToTheLimitAndNoFurther) {
  uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t* limit = buffer + sizeof buffer;
  const uint8_t* cursor = buffer + 4;
  uint32_t out = 0;
  GetBytes(cursor, &out, 4, limit);
  EXPECT_EQ(cursor, limit);
  EXPECT_EQ(std::memcmp(&out, buffer + 4, 4), 0);

  cursor = buffer + 5;
  // A recognisable value, so that even a partial copy into it would show.
  out = 0xABCDABCD;
  EXPECT_THROW(GetBytes(cursor, &out, 4, limit), std::out_of_range);
  EXPECT_EQ(cursor, buffer + 5);
  EXPECT_EQ(out, 0xABCDABCDu);
  // A length that would wrap the end pointer is refused too.
  EXPECT_THROW(GetBytes(cursor, &out, SIZE_MAX, limit), std::out_of_range);
}

// A null limit turns the check off, so here the caller alone answers for the length.
TEST(BufferCursor, NullLimitIsUnbounded) {
  uint8_t source[64], target[64] = {};
  for (int i = 0; i < 64; ++i) source[i] = static_cast<uint8_t>(i);
  const uint8_t* in = source;
  GetBytes(in, target, 64, nullptr);
  EXPECT_EQ(in, source + 64);
  EXPECT_EQ(std::memcmp(source, target, 64), 0);
  uint8_t* out = target;
  PutBytes(out, source, 64, nullptr);
  EXPECT_EQ(out, target + 64);
}

TEST(BufferCursor, SequenceOfCopiesPacksARecord) {
  uint8_t record[10];
  uint8_t* cursor = record;
  const uint8_t* limit = record + sizeof record;
  const uint16_t a = 0x0102;
  const uint32_t b = 0x03040506;
  PutBytes(cursor, &a, 2, limit);
  PutBytes(cursor, &b, 4, limit);
  PutBytes(cursor, &b, 4, limit);
  // 2 + 4 + 4 bytes have filled all 10, so even a single byte more is refused.
  EXPECT_THROW(PutBytes(cursor, &a, 1, limit), std::out_of_range);
  const uint8_t* back = record;
  uint16_t a2;
  uint32_t b2;
  GetBytes(back, &a2, 2, limit);
  GetBytes(back, &b2, 4, limit);
  EXPECT_EQ(a2, a);
  EXPECT_EQ(b2, b);
}

}  // namespace
}  // namespace kez
