// The serialised channel list of the never-recycle entries.
#include "recycle/never_recycle_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kez {
namespace {

// Writes four bytes, lowest first, on any machine. The cast to unsigned keeps the shift well
// defined for negative values, so -1 becomes four FF bytes.
void Put(std::vector<uint8_t>& bytes, int32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.push_back(
        static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
}

// tag, count, (tag, index)..., label
std::vector<uint8_t> Serialised(int32_t count,
                                const std::vector<int32_t>& indexes,
                                int32_t tag = kChannelListTag,
                                int32_t indexTag = kChannelListTag,
                                size_t labelBytes = kChannelListLabelSize) {
  std::vector<uint8_t> bytes;
  Put(bytes, tag);
  // The count is written as given, not taken from indexes.size(), so that a test can misstate it:
  // Serialised(3, {2}) claims three pairs but holds one.
  Put(bytes, count);
  for (int32_t index : indexes) {
    Put(bytes, indexTag);
    Put(bytes, index);
  }
  // The label repeats A to Z, so byte 31 is 'A' + 5 = 'F'. Passing 31 for labelBytes leaves the
  // list one byte short.
  for (size_t i = 0; i < labelBytes; ++i)
    bytes.push_back(static_cast<uint8_t>('A' + i % 26));
  return bytes;
}

TEST(ChannelListTest, ParsesWellFormedLists) {
  const struct {
    std::vector<int32_t> indexes;
  } cases[] = {{{}}, {{2}}, {{0, 5, 15}}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes =
        Serialised(static_cast<int32_t>(c.indexes.size()), c.indexes);
    // Tag 4, count 4 and label 32 make 40 bytes, and each channel adds a pair of 8: three channels
    // give 64.
    ASSERT_EQ(bytes.size(), 40 + 8 * c.indexes.size());
    ChannelList list;
    ASSERT_TRUE(ParseChannelList(bytes.data(), bytes.size(), &list));
    EXPECT_EQ(list.indexes, c.indexes);
    EXPECT_EQ(list.label[0], 'A');
    EXPECT_EQ(list.label[31], 'A' + 31 % 26);
    // The serialised form is the same bytes again.
    EXPECT_EQ(SerializeChannelList(list), bytes);
  }
}

TEST(ChannelListTest, RefusesDamagedInput) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {0x2B, 0x1A, 0}},
      {"tag only", {0x2B, 0x1A, 0, 0}},
      {"wrong tag", Serialised(1, {2}, 1234)},
      {"wrong index tag", Serialised(1, {2}, kChannelListTag, 42)},
      {"label cut short",
       Serialised(1, {2}, kChannelListTag, kChannelListTag, 31)},
      {"count beyond the data", Serialised(3, {2})},
      {"negative count", Serialised(-1, {})},
      {"huge count", Serialised(0x7FFFFFFF, {1})},
  };
  for (const auto& c : cases) {
    ChannelList list;
    // The preset 99 exposes a parser that fills the output before it has checked the whole input.
    list.indexes = {99};
    EXPECT_FALSE(ParseChannelList(c.bytes.data(), c.bytes.size(), &list))
        << c.what;
    EXPECT_EQ(list.indexes, std::vector<int32_t>{99})
        << c.what << ": output changed";
  }
  // 40 bytes is the right size for a list without channels, so here the length gives no reason to
  // refuse and the null pointer has to.
  ChannelList list;
  EXPECT_FALSE(ParseChannelList(nullptr, 40, &list));
}

TEST(ChannelListTest, SameChannelNeedsNameAndFirstIndex) {
  NeverRecycleEntry a{"HOSTA", {}, 0, 0};
  a.channels.indexes = {2, 3};
  NeverRecycleEntry b = a;
  // {2, 3} against {2} still matches, because the channels after the first are not compared.
  b.channels.indexes = {2};
  EXPECT_TRUE(SameNeverRecycleChannel(a, b));
  b.channels.indexes = {3, 2};
  EXPECT_FALSE(SameNeverRecycleChannel(a, b));
  b.channels.indexes = {2};
  b.name = "hosta";
  EXPECT_FALSE(SameNeverRecycleChannel(a, b));
  // Without a first index there is nothing to match on, so such an entry does not even equal
  // itself.
  NeverRecycleEntry none{"HOSTA", {}, 0, 0};
  EXPECT_FALSE(SameNeverRecycleChannel(none, none));

  // Names compare as a file record keeps them: their first 32 bytes.
  const std::string longName(40, 'n');
  NeverRecycleEntry full{longName, {}, 0, 0};
  full.channels.indexes = {2};
  NeverRecycleEntry stored = full;
  stored.name.resize(32);
  EXPECT_TRUE(SameNeverRecycleChannel(full, stored));
  // 31 stored bytes against 32 differ: a shorter name that is a mere prefix does not match.
  stored.name.resize(31);
  EXPECT_FALSE(SameNeverRecycleChannel(full, stored));
}

TEST(NeverRecycleRecordTest, HeaderNameFlagLengthThenTheList) {
  const struct {
    std::string name;
    std::string field;  // the 32 name bytes of the record
  } cases[] = {
      {"HOSTA", std::string("HOSTA") + std::string(27, '\0')},
      {std::string(32, 'x'), std::string(32, 'x')},  // no terminator
      {std::string(40, 'y'), std::string(32, 'y')},
  };
  for (const auto& c : cases) {
    // The 5 and 6 in the entry's last two fields must not reach the record, which carries 1 and
    // the list's size instead, here 40 + 2 * 8 = 56.
    NeverRecycleEntry entry{c.name, {}, 5, 6};
    entry.channels.indexes = {7, 8};
    const std::vector<uint8_t> list = SerializeChannelList(entry.channels);
    std::vector<uint8_t> expected(c.field.begin(), c.field.end());
    Put(expected, 1);
    Put(expected, static_cast<int32_t>(list.size()));
    expected.insert(expected.end(), list.begin(), list.end());
    EXPECT_EQ(NeverRecycleRecord(entry), expected) << c.name;
    // The stored name ends at the first NUL of the field. For the 32 'x' bytes find() returns
    // npos, and substr then keeps all 32.
    EXPECT_EQ(StoredNeverRecycleName(c.name),
              c.field.substr(0, c.field.find('\0')));
  }
}

}  // namespace
}  // namespace kez
