/*
 * Checks that RiffFile writes and reads chunked files correctly through a buffer of any tested
 * size, and that failed writes lose nothing that a retry could still save. Most tests write a file
 * through CreateChunk, Write and Ascend, close it, and compare its raw bytes with a string built
 * independently by the helpers. Reading tests use Descend to find a chunk inside its parent and
 * Ascend to leave it. Failure tests install a FaultPlatform, which counts the bytes written and
 * can refuse them. Chunks have to be closed from the inside out, because Ascend takes a new
 * chunk's size from the current position.
 */
#include "platform/riff_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testlib/fault_platform.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::TempDir;

// Copies the integer's bytes as they lie in memory, so the result is little-endian, as RIFF sizes
// are, on a little-endian host.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// Steps through the alphabet by 7: "ahovc" and so on. 7 and 26 share no factor, so the text
// repeats only after 26 bytes and data shifted by less than that shows up in a comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

constexpr uint32_t kTest = MakeFourCC('T', 'E', 'S', 'T');
constexpr uint32_t kAbcd = MakeFourCC('a', 'b', 'c', 'd');
constexpr uint32_t kEfgh = MakeFourCC('e', 'f', 'g', 'h');

// A RIFF 'TEST' form holding 'abcd' with `first` and 'efgh' with `second`,
// written through a buffer of `bufferSize` bytes.
Status WriteTwoChunks(const std::string& path, size_t bufferSize,
                      const std::string& first, const std::string& second) {
  // Each step runs only if the ones before it succeeded, so the returned status is that of the
  // first failure.
  RiffFile f;
  Status s = f.Open(path, OpenMode::kCreateAlways, bufferSize);
  RiffChunk riff, a, b;
  riff.formType = kTest;
  a.id = kAbcd;
  b.id = kEfgh;
  if (s.ok()) s = f.CreateChunk(&riff, RiffChunkKind::kRiff);
  if (s.ok()) s = f.CreateChunk(&a, RiffChunkKind::kPlain);
  if (s.ok()) s = f.Write(first.data(), first.size());
  if (s.ok()) s = f.Ascend(&a);
  if (s.ok()) s = f.CreateChunk(&b, RiffChunkKind::kPlain);
  if (s.ok()) s = f.Write(second.data(), second.size());
  if (s.ok()) s = f.Ascend(&b);
  // The outer chunk is closed last, so that its size takes in both inner chunks with their headers
  // and pad bytes.
  if (s.ok()) s = f.Ascend(&riff);
  // Closing writes out what is still buffered, so its status counts as much as that of the writes.
  if (s.ok()) s = f.Close();
  return s;
}

// A chunk's size field holds the length without the pad byte, but the pad counts in the size of
// the enclosing form. For "xyz" and "1234" the fields say 3 and 4, and the form has 4 + 8 + 4 + 8
// + 4 = 28 bytes.
std::string ExpectedTwoChunks(const std::string& first,
                              const std::string& second) {
  auto padded = [](const std::string& d) {
    return d.size() % 2 ? d + std::string(1, '\0') : d;
  };
  std::string body = "TEST" + std::string("abcd") + Le32(first.size()) +
                     padded(first) + "efgh" + Le32(second.size()) +
                     padded(second);
  return "RIFF" + Le32(body.size()) + body;
}

// Sizes are patched and odd chunks padded whatever the buffer size, also
// when a header patch falls across two buffer windows.
class RiffLayoutTest : public ::testing::TestWithParam<size_t> {};

TEST_P(RiffLayoutTest, SizesAndPaddingMatchTheRiffRules) {
  TempDir dir;
  // Empty chunks, odd and even lengths in either place, and data far longer than the small
  // buffers. With a 5-byte buffer the first size field, at bytes 4 to 7, straddles the windows 0-4
  // and 5-9.
  struct Case {
    size_t first, second;
  } cases[] = {{0, 0}, {3, 4}, {4, 3}, {1, 1}, {1000, 1001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.second);
    // Each round reuses the path, and the file for 1+1 is shorter than the one before it, so
    // kCreateAlways must also cut off the old content.
    const std::string path = dir.Sub("two.riff");
    const std::string first = Pattern(c.first), second = Pattern(c.second);
    ASSERT_TRUE(WriteTwoChunks(path, GetParam(), first, second).ok());
    EXPECT_EQ(ReadWholeFile(path), ExpectedTwoChunks(first, second));
  }
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, RiffLayoutTest,
                         ::testing::Values(1, 5, 7, 64,
                                           RiffFile::kDefaultBufferSize));

TEST(RiffFileTest, DescendFindsChunksInsideTheirParent) {
  TempDir dir;
  const std::string path = dir.Sub("two.riff");
  // Offsets in this file: the form type at 8, 'abcd' at 12 with data at 20 to 22 and a pad byte at
  // 23, 'efgh' at 24 with data at 32 to 35.
  ASSERT_TRUE(WriteTwoChunks(path, 16, "xyz", "1234").ok());

  RiffFile f;
  ASSERT_TRUE(f.Open(path, OpenMode::kReadWrite, 16).ok());
  RiffChunk riff;
  riff.formType = kTest;
  const RiffChunkKind kRiff = RiffChunkKind::kRiff;
  const RiffChunkKind kPlain = RiffChunkKind::kPlain;
  // Without a parent the search runs at the top level, from the current position.
  ASSERT_TRUE(f.Descend(&riff, nullptr, &kRiff).ok());
  EXPECT_EQ(riff.id, kFourCCRiff);
  EXPECT_EQ(riff.size, 4u + 8 + 4 + 8 + 4);  // "abcd" is padded to 4
  // The data of a RIFF chunk begins with its form type, so dataOffset points at that while the
  // position is already 4 bytes further, at the first inner chunk.
  EXPECT_EQ(riff.dataOffset, 8u);
  EXPECT_EQ(f.Tell(), 12u);

  // 'efgh' lies behind the odd 'abcd': the search must skip its pad byte.
  RiffChunk b;
  b.id = kEfgh;
  ASSERT_TRUE(f.Descend(&b, &riff, &kPlain).ok());
  EXPECT_EQ(b.size, 4u);
  EXPECT_EQ(b.dataOffset, 12u + 8 + 4 + 8);
  char data[4];
  size_t got = 0;
  ASSERT_TRUE(f.Read(data, 4, &got).ok());
  EXPECT_EQ(std::string(data, got), "1234");
  ASSERT_TRUE(f.Ascend(&b).ok());
  EXPECT_EQ(f.Tell(), b.dataOffset + 4);

  // Past the last chunk of the parent: not found, and the position stays.
  RiffChunk missing;
  missing.id = MakeFourCC('n', 'o', 'n', 'e');
  // The position is 36, which is also where the parent ends (8 + 28), so there is no header left
  // to look at.
  Status s = f.Descend(&missing, &riff, &kPlain);
  EXPECT_EQ(s.cause(), FileError::kEndOfFile);
  EXPECT_EQ(f.Tell(), b.dataOffset + 4);

  // A form that is not there.
  ASSERT_TRUE(f.Seek(0, Whence::kBegin).ok());
  RiffChunk other;
  other.formType = MakeFourCC('A', 'V', 'I', ' ');
  // A RIFF chunk is there but its form type differs. The failed search must put the position back
  // to 0, so that a caller can look for something else from the same place.
  EXPECT_EQ(f.Descend(&other, nullptr, &kRiff).cause(), FileError::kEndOfFile);
  EXPECT_EQ(f.Tell(), 0u);

  // Without a kind: the next chunk, whatever it is.
  ASSERT_TRUE(f.Seek(12, Whence::kBegin).ok());
  RiffChunk any;
  ASSERT_TRUE(f.Descend(&any, &riff, nullptr).ok());
  EXPECT_EQ(any.id, kAbcd);
  EXPECT_EQ(any.size, 3u);
}

TEST(RiffFileTest, DescendStopsAtACutOffHeader) {
  TempDir dir;
  const std::string path = dir.Sub("cut.riff");
  // The file ends 2 bytes into the 8-byte header of the next chunk. The RIFF size of 100 claims
  // more than there is, so the end of the file has to stop the search, not the end of the parent.
  test::WriteWholeFile(path, std::string("RIFF") + Le32(100) + "TESTab");
  RiffFile f;
  ASSERT_TRUE(f.Open(path, OpenMode::kRead).ok());
  RiffChunk riff;
  riff.formType = kTest;
  const RiffChunkKind kRiff = RiffChunkKind::kRiff;
  // The size of 100 isn't checked against the file's length here: entering the form succeeds.
  ASSERT_TRUE(f.Descend(&riff, nullptr, &kRiff).ok());
  RiffChunk any;
  EXPECT_EQ(f.Descend(&any, &riff, nullptr).cause(), FileError::kEndOfFile);
}

// An existing chunk is patched in place; bytes around it stay.
TEST(RiffFileTest, OverwritingInsideAChunkKeepsTheRest) {
  TempDir dir;
  const std::string path = dir.Sub("two.riff");
  const std::string first = Pattern(300), second = Pattern(41);
  ASSERT_TRUE(WriteTwoChunks(path, 64, first, second).ok());

  RiffFile f;
  // kReadWrite keeps the existing content, and the buffer size differs from the one the file was
  // written with.
  ASSERT_TRUE(f.Open(path, OpenMode::kReadWrite, 7).ok());
  RiffChunk riff, a;
  riff.formType = kTest;
  a.id = kAbcd;
  const RiffChunkKind kRiff = RiffChunkKind::kRiff;
  const RiffChunkKind kPlain = RiffChunkKind::kPlain;
  ASSERT_TRUE(f.Descend(&riff, nullptr, &kRiff).ok());
  ASSERT_TRUE(f.Descend(&a, &riff, &kPlain).ok());
  // The data of 'abcd' starts at byte 20, so the patch goes to bytes 120 to 124.
  ASSERT_TRUE(f.Seek(100, Whence::kCurrent).ok());
  ASSERT_TRUE(f.Write("PATCH", 5).ok());
  // The position is only 105 bytes into the chunk. Ascend must not take that for the chunk's end,
  // or the size of 300 would be replaced by 105.
  ASSERT_TRUE(f.Ascend(&a).ok());
  ASSERT_TRUE(f.Ascend(&riff).ok());
  ASSERT_TRUE(f.Close().ok());

  std::string patched = first;
  patched.replace(100, 5, "PATCH");
  EXPECT_EQ(ReadWholeFile(path), ExpectedTwoChunks(patched, second));
}

// The caller fills the buffer itself: GetInfo lends the window, Advance exchanges a full window
// for the next one, and SetInfo hands back the last, partly filled one.
TEST(RiffFileTest, DirectBufferAccessWritesWhatTheWriterCopied) {
  TempDir dir;
  const std::string path = dir.Sub("direct.riff");
  const std::string payload = Pattern(1001);
  {
    RiffFile f;
    ASSERT_TRUE(f.Open(path, OpenMode::kCreateAlways, 10).ok());
    RiffChunk data;
    data.id = kAbcd;
    ASSERT_TRUE(f.CreateChunk(&data, RiffChunkKind::kPlain).ok());
    RiffBufferInfo info;
    f.GetInfo(&info);
    for (char c : payload) {
      // The window is checked before each byte is stored, as there is no room left once next
      // reaches end.
      if (info.next == info.end) {
        // RiffFile doesn't see bytes stored through the pointer, so the caller has to mark the
        // window as changed before it is exchanged.
        info.dirty = true;
        ASSERT_TRUE(f.Advance(&info, RiffAdvance::kWrite).ok());
      }
      *info.next++ = static_cast<uint8_t>(c);
    }
    info.dirty = true;
    // Ascend works out the size from the file's own position, so the caller's pointer must be
    // handed back first; otherwise the bytes of the last window would not be counted.
    f.SetInfo(info);
    ASSERT_TRUE(f.Ascend(&data).ok());
    ASSERT_TRUE(f.Close().ok());
  }
  EXPECT_EQ(ReadWholeFile(path),
            "abcd" + Le32(1001) + payload + std::string(1, '\0'));

  // Read back through the buffer with kRead advances.
  RiffFile f;
  ASSERT_TRUE(f.Open(path, OpenMode::kRead, 10).ok());
  // Skips the id and the size field.
  ASSERT_TRUE(f.Seek(8, Whence::kBegin).ok());
  RiffBufferInfo info;
  f.GetInfo(&info);
  ASSERT_TRUE(f.Advance(&info, RiffAdvance::kRead).ok());
  std::string read;
  // A window that is still empty after an advance means the end of the file.
  while (info.next != info.end) {
    read.append(reinterpret_cast<char*>(info.next), info.end - info.next);
    // Marks the whole window as used, so that the next advance brings new bytes.
    info.next = info.end;
    ASSERT_TRUE(f.Advance(&info, RiffAdvance::kRead).ok());
  }
  // Advance knows nothing of chunks: it reads on to the end of the file, so the pad byte comes
  // along.
  EXPECT_EQ(read, payload + std::string(1, '\0'));
}

TEST(RiffFileTest, TheDiskIsTouchedOnlyWhenTheBufferFillsAndAtClose) {
  TempDir dir;
  test::FaultPlatform fault;
  // From here on the RiffFile works through the fault platform, whose counter shows when bytes
  // really leave the buffer.
  test::ScopedPlatform use(&fault);
  RiffFile f;
  ASSERT_TRUE(f.Open(dir.Sub("w.riff"), OpenMode::kCreateAlways).ok());
  RiffChunk data;
  data.id = kAbcd;
  ASSERT_TRUE(f.CreateChunk(&data, RiffChunkKind::kPlain).ok());
  const std::string frame = Pattern(100);
  // Together with the 8-byte header this is about three buffers of data, of which the third is
  // still in memory after the loop.
  const size_t frames = 3 * RiffFile::kDefaultBufferSize / frame.size();
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_TRUE(f.Write(frame.data(), frame.size()).ok());
  }
  // Only whole buffers have gone out.
  EXPECT_EQ(fault.bytesWritten(), 2 * RiffFile::kDefaultBufferSize);
  ASSERT_TRUE(f.Ascend(&data).ok());
  ASSERT_TRUE(f.Close().ok());
  // The last buffer, and the size field once more.
  EXPECT_EQ(fault.bytesWritten(), 8 + frames * frame.size() + 4);
}

TEST(RiffFileTest, AFailedAdvanceKeepsTheDataForALaterAttempt) {
  TempDir dir;
  const std::string path = dir.Sub("retry.riff");
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  RiffFile f;
  ASSERT_TRUE(f.Open(path, OpenMode::kCreateAlways, 4).ok());
  RiffBufferInfo info;
  f.GetInfo(&info);
  // Fills the whole 4-byte window, so the advance has to write it out before it can offer another.
  std::memcpy(info.next, "wxyz", 4);
  info.next = info.end;
  info.dirty = true;

  fault.FailWrites(FileError::kDiskFull);
  RiffBufferInfo before = info;
  Status s = f.Advance(&info, RiffAdvance::kWrite);
  EXPECT_EQ(s.cause(), FileError::kDiskFull);
  EXPECT_EQ(info.next, before.next);  // still the old window
  EXPECT_EQ(info.end, before.end);

  fault.FailWrites(FileError::kNone);
  // The retry passes the same info, with its dirty mark still set, so "wxyz" goes out now, and
  // only then does the window move on.
  ASSERT_TRUE(f.Advance(&info, RiffAdvance::kWrite).ok());
  std::memcpy(info.next, "12", 2);
  info.next += 2;
  info.dirty = true;
  f.SetInfo(info);
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadWholeFile(path), "wxyz12");
}

// The size field lies in a window already written out: patching it must not
// move the window, or a failure leaves the position in the size field and a
// second Ascend records the wrong size (and later writes land there).
TEST(RiffFileTest, AFailedSizePatchLeavesThePositionForASecondAscend) {
  TempDir dir;
  const std::string path = dir.Sub("patch.riff");
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  RiffFile f;
  ASSERT_TRUE(f.Open(path, OpenMode::kCreateAlways, 64).ok());
  RiffChunk data;
  data.id = kAbcd;
  ASSERT_TRUE(f.CreateChunk(&data, RiffChunkKind::kPlain).ok());
  const std::string payload = Pattern(200);
  ASSERT_TRUE(f.Write(payload.data(), payload.size()).ok());
  // The end is 8 + 200 = 208. Three windows of 64 bytes are out, which is 192, so the limit set
  // below lets exactly the 16 buffered bytes through.
  const uint64_t end = f.Tell();
  // The disk takes the window of data but not the size field after it.
  fault.SetDiskFullAfter(end - fault.bytesWritten());
  // The failed patch may show up in Ascend or only in the Flush after it; the test accepts either,
  // but not success in both.
  EXPECT_FALSE(f.Ascend(&data).ok() && f.Flush().ok());
  EXPECT_EQ(f.Tell(), end);

  fault.ClearDiskFull();
  // The second attempt must arrive at 200 again, which it can only do if the position is still
  // 208.
  ASSERT_TRUE(f.Ascend(&data).ok());
  EXPECT_EQ(data.size, payload.size());
  EXPECT_EQ(f.Tell(), end);
  // Further data has to land behind the payload, not in the size field at byte 4.
  ASSERT_TRUE(f.Write("zz", 2).ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadWholeFile(path),
            "abcd" + Le32(payload.size()) + payload + "zz");
}

// A reader trusts the size field: it reaches the disk only after the data it
// counts, so a disk that fills up in between leaves the placeholder.
TEST(RiffFileTest, ASizeIsWrittenOnlyAfterTheDataItCounts) {
  TempDir dir;
  const std::string path = dir.Sub("order.riff");
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  RiffFile f;
  ASSERT_TRUE(f.Open(path, OpenMode::kCreateAlways, 64).ok());
  RiffChunk data;
  data.id = kAbcd;
  ASSERT_TRUE(f.CreateChunk(&data, RiffChunkKind::kPlain).ok());
  const std::string payload = Pattern(200);
  ASSERT_TRUE(f.Write(payload.data(), payload.size()).ok());
  fault.SetDiskFullAfter(4);  // less than the window of data
  // 16 bytes are still buffered and only 4 fit, so the data fails first and the size field must
  // not be tried.
  EXPECT_FALSE(f.Ascend(&data).ok());
  // Bytes 4 to 7 are the size field, which holds 0 from CreateChunk until a successful Ascend.
  EXPECT_EQ(ReadWholeFile(path).substr(4, 4), Le32(0));

  fault.ClearDiskFull();
  ASSERT_TRUE(f.Ascend(&data).ok());
  ASSERT_TRUE(f.Close().ok());
  EXPECT_EQ(ReadWholeFile(path), "abcd" + Le32(payload.size()) + payload);
}

TEST(RiffFileTest, CloseReportsAFailedFlushAndStillCloses) {
  TempDir dir;
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  RiffFile f;
  ASSERT_TRUE(f.Open(dir.Sub("lost.riff"), OpenMode::kCreateAlways).ok());
  // Succeeds because the bytes only reach the buffer; the full disk is first noticed in Close.
  ASSERT_TRUE(f.Write("abc", 3).ok());
  fault.FailWrites(FileError::kDiskFull);
  EXPECT_EQ(f.Close().cause(), FileError::kDiskFull);
  // The file is closed in spite of the error, so the caller learns of the loss but can't repeat
  // the Close to save the data.
  EXPECT_FALSE(f.is_open());
}

TEST(RiffFileTest, AscendRefusesAChunkOfFourGigabytesOrMore) {
  TempDir dir;
  RiffFile f;
  ASSERT_TRUE(f.Open(dir.Sub("big.riff"), OpenMode::kCreateAlways).ok());
  RiffChunk data;
  data.id = kAbcd;
  ASSERT_TRUE(f.CreateChunk(&data, RiffChunkKind::kPlain).ok());
  // Only the position moves; nothing of this size is written.
  ASSERT_TRUE(f.Seek(8 + (int64_t{1} << 32), Whence::kBegin).ok());
  EXPECT_EQ(f.Ascend(&data).cause(), FileError::kInvalidFile);
  // The chunk still counts as unfinished, since no size was recorded, and the position below
  // hasn't moved either.
  EXPECT_TRUE(data.dirty);
  EXPECT_EQ(f.Tell(), 8 + (uint64_t{1} << 32));
}

TEST(RiffFileTest, OpenAndUseErrors) {
  TempDir dir;
  RiffFile f;
  // The parent folder doesn't exist. A failed Open leaves the object closed, so it can be used for
  // another file below.
  EXPECT_FALSE(f.Open(dir.Sub("missing/x.riff"), OpenMode::kCreateAlways).ok());
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(f.Write("x", 1).ok());
  EXPECT_TRUE(f.Close().ok());  // nothing to close

  ASSERT_TRUE(f.Open(dir.Sub("x.riff"), OpenMode::kCreateAlways).ok());
  // An open RiffFile refuses a second Open and keeps the first file, which the write below still
  // reaches.
  EXPECT_FALSE(f.Open(dir.Sub("y.riff"), OpenMode::kCreateAlways).ok());
  EXPECT_EQ(f.Seek(-1, Whence::kBegin).cause(), FileError::kBadSeek);
  ASSERT_TRUE(f.Write("abc", 3).ok());
  uint64_t end = 0;
  // The end includes the 3 bytes that are still in the buffer, not just what the disk already has.
  ASSERT_TRUE(f.Seek(0, Whence::kEnd, &end).ok());
  EXPECT_EQ(end, 3u);
}

}  // namespace
}  // namespace kez
