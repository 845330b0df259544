// "neverRCY.dat": its bytes after adds and removals, reading it back in 32-
// and 64-bit builds alike (neverRCY_fixture.dat), reloads after other
// managers and processes change it, damaged files, and which channel
// folders a list protects.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "filemgr/mutex_lock.h"
#include "recycle/nvr_recycle_mgr.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::ScopedSetting;
using test::TempDir;
using test::WriteWholeFile;
using ::testing::ElementsAre;

// Has to be the name the manager itself uses. Otherwise the crash helper below would hold a mutex
// that no manager waits for, and its test would prove nothing.
constexpr char kMutexName[] = "Global\\XKezLocalWriterNeverRecycleMutex";
constexpr char kLongName[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789wxyz";  // 40
// The first 32 characters of kLongName: 26 letters and the digits 0 to 5.
constexpr char kLongNameStored[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

NeverRecycleEntry Entry(const std::string& name, std::vector<int32_t> channels,
                        const std::string& label = "") {
  NeverRecycleEntry entry;
  entry.name = name;
  entry.channels.indexes = std::move(channels);
  // The label is copied as raw bytes because it need not be text. Anything beyond the field's 32
  // bytes is dropped.
  std::memcpy(entry.channels.label, label.data(),
              std::min(label.size(), sizeof entry.channels.label));
  return entry;
}

std::string Label(const NeverRecycleEntry& entry) {
  const auto* label = reinterpret_cast<const char*>(entry.channels.label);
  // A label may fill all 32 bytes without a NUL, so the search for its end has to be bounded.
  return std::string(label, strnlen(label, sizeof entry.channels.label));
}

// Shifting instead of copying memory gives the lowest byte first on any machine: a length of 48
// becomes 30 00 00 00.
void PutInt32(std::string* bytes, int32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes->push_back(
        static_cast<char>(static_cast<uint32_t>(value) >> (8 * i)));
  }
}

// A file record built here byte by byte, so that the library's encoder is
// checked against it rather than against itself.
std::string Record(const std::string& name, int32_t valid,
                   const std::string& data) {
  // Puts the name at offset 0, cut or padded with NULs to 32 bytes, the flag at 32, the length at
  // 36 and the data at 40. The damage tests below rely on these offsets.
  std::string bytes = name.substr(0, 32);
  bytes.resize(32, '\0');
  PutInt32(&bytes, valid);
  PutInt32(&bytes, static_cast<int32_t>(data.size()));
  return bytes + data;
}

std::string ChannelData(const std::vector<int32_t>& indexes,
                        const std::string& label = "") {
  // The size is 40 bytes plus 8 per channel: 40 for none, 48 for one and 64 for three.
  std::string bytes;
  PutInt32(&bytes, kChannelListTag);
  PutInt32(&bytes, static_cast<int32_t>(indexes.size()));
  for (int32_t index : indexes) {
    PutInt32(&bytes, kChannelListTag);
    PutInt32(&bytes, index);
  }
  std::string field = label.substr(0, 32);
  field.resize(32, '\0');
  return bytes + field;
}

std::string FixtureBytes() {
  return ReadWholeFile(std::string(KEZ_SOURCE_DIR) +
                       "/tests/recycle/never_recycle/neverRCY_fixture.dat");
}

// Each test works on its own neverRCY.dat and its own lock folder. The helper processes are
// expected to open the same file and mutex, so both settings must reach them too.
class NeverRecycleFileTest : public ::testing::Test {
 protected:
  NeverRecycleFileTest()
      : exe_(Made(temp_.Sub("exe"))),
        exeFolder_("KEZ_EXE_FOLDER", exe_),
        lockDir_("KEZ_LOCK_DIR", Made(temp_.Sub("locks"))) {}

  static std::string Made(const std::string& folder) {
    mkdir(folder.c_str(), 0777);
    return folder;
  }

  std::string ListPath() const { return exe_ + "/neverRCY.dat"; }
  std::string Bytes() const { return ReadWholeFile(ListPath()); }
  void SetBytes(const std::string& bytes) const {
    WriteWholeFile(ListPath(), bytes);
  }
  // Sets the file's last-write time to `seconds` after 2001-01-01.
  void SetWriteTime(int seconds) const {
    const time_t at = 978307200 + seconds;
    // The first element is the access time and the second the last-write time, the one that
    // matters here. The nanoseconds are zero, so equal arguments give exactly equal times.
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, ListPath().c_str(), times, 0), 0);
  }

  // Loads the file first and then describes each entry by its name and first channel, with "-" for
  // none: HOSTA with {3, 7} reads "HOSTA/3". Entries removed in the file do not appear.
  static std::vector<std::string> Names(CNVRRecycleMgr& mgr) {
    mgr.LoadNeverRecycleList();
    std::vector<std::string> names;
    for (const auto& entry : mgr.GetNeverRecycleList()) {
      names.push_back(entry.name + "/" +
                      (entry.channels.indexes.empty()
                           ? std::string("-")
                           : std::to_string(entry.channels.indexes.front())));
    }
    return names;
  }

  TempDir temp_;
  std::string exe_;
  ScopedSetting exeFolder_;
  ScopedSetting lockDir_;
};

// The fixture is what this sequence leaves, written out by hand: HOSTA/2
// (label "front door"), HOSTA/3 removed (label "yard"), the 40-character
// name cut to 32 with channels 0, 1, 15 (label bytes E0..FF), HOSTB without
// channels (label "no channels").
void WriteFixtureSequence(CNVRRecycleMgr& mgr) {
  std::string label(32, '\0');
  // The bytes run from E0 to FF, so the label has no NUL and every byte has its high bit set. Code
  // that treats it as text or as signed numbers would show up.
  for (int i = 0; i < 32; ++i) label[i] = static_cast<char>(0xE0 + i);
  mgr.AddNeverRecycle(Entry("HOSTA", {2}, "front door"));
  mgr.AddNeverRecycle(Entry("HOSTA", {2}, "front door"));
  mgr.AddNeverRecycle(Entry("HOSTA", {3}, "yard"));
  mgr.AddNeverRecycle(Entry(kLongName, {0, 1, 15}, label));
  // Nothing is written here: the name matches in its first 32 bytes and the first channel is 0 in
  // both. The repeated HOSTA/2 above adds nothing either, so six adds leave four records.
  mgr.AddNeverRecycle(Entry(kLongName, {0}));  // listed under its 32 bytes
  mgr.AddNeverRecycle(Entry("HOSTB", {}, "no channels"));
  mgr.RemoveNeverRecycle(Entry("HOSTA", {3}));
}

TEST_F(NeverRecycleFileTest, AddsAndRemovesWriteTheFixtureByteForByte) {
  const std::string fixture = FixtureBytes();
  // The four records take 88, 88, 104 and 80 bytes, for one, one, three and no channels.
  ASSERT_EQ(fixture.size(), 360u);
  // The fixture itself, against records built here.
  std::string label(32, '\0');
  for (int i = 0; i < 32; ++i) label[i] = static_cast<char>(0xE0 + i);
  // Checking the fixture against records built by this test comes first, so that a mistake shared
  // by the fixture and the library cannot pass unnoticed.
  EXPECT_EQ(fixture, Record("HOSTA", 1, ChannelData({2}, "front door")) +
                         Record("HOSTA", 0, ChannelData({3}, "yard")) +
                         Record(kLongName, 1, ChannelData({0, 1, 15}, label)) +
                         Record("HOSTB", 1, ChannelData({}, "no channels")));

  CNVRRecycleMgr mgr;
  WriteFixtureSequence(mgr);
  EXPECT_EQ(Bytes(), fixture);
}

TEST_F(NeverRecycleFileTest, ReadsTheFixture) {
  // Works on a copy in the temporary folder, so the fixture in the source tree is not touched.
  SetBytes(FixtureBytes());
  CNVRRecycleMgr mgr;
  EXPECT_THAT(
      Names(mgr),
      ElementsAre("HOSTA/2", std::string(kLongNameStored) + "/0", "HOSTB/-"));
  // Names() has just loaded the list, so this is the same content. HOSTA/3 is flagged as removed
  // and takes no place, which puts the long name at position 1.
  const auto list = mgr.GetNeverRecycleList();
  EXPECT_EQ(Label(list[0]), "front door");
  EXPECT_EQ(list[1].channels.indexes, (std::vector<int32_t>{0, 1, 15}));
  EXPECT_EQ(list[1].channels.label[0], 0xE0);
  EXPECT_EQ(list[1].channels.label[31], 0xFF);
  EXPECT_TRUE(list[2].channels.indexes.empty());
  EXPECT_EQ(Label(list[2]), "no channels");
  // Reading changes nothing, and the copy works the file as its writer did.
  mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  mgr.RemoveNeverRecycle(Entry("HOSTA", {3}));
  EXPECT_EQ(Bytes(), FixtureBytes());
}

TEST_F(NeverRecycleFileTest, RemoveClearsEveryMatchingRecordInPlace) {
  CNVRRecycleMgr mgr;
  mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  mgr.AddNeverRecycle(Entry("HOSTA", {3}));
  // It is written because an add compares only with the first HOSTA entry, which has channel 2.
  // The removal looks at all records and matches this one by its first channel.
  mgr.AddNeverRecycle(Entry("HOSTA", {3, 7}));  // a second (HOSTA, 3)
  mgr.RemoveNeverRecycle(Entry("HOSTA", {3}));
  EXPECT_EQ(Bytes(), Record("HOSTA", 1, ChannelData({2})) +
                         Record("HOSTA", 0, ChannelData({3})) +
                         Record("HOSTA", 0, ChannelData({3, 7})));
  EXPECT_THAT(Names(mgr), ElementsAre("HOSTA/2"));
  // Channel folders are numbered from 1 and indexes from 0: cam04 is the removed index 3, and
  // cam03 the index 2 that is still listed.
  EXPECT_FALSE(mgr.IsNeverRecycled("D:\\rec\\HOSTA\\0\\cam04"));
  EXPECT_TRUE(mgr.IsNeverRecycled("D:\\rec\\HOSTA\\0\\cam03"));
}

TEST_F(NeverRecycleFileTest, LongHostNameIsListedAndRemovedUnderItsStoredName) {
  CNVRRecycleMgr mgr;
  mgr.AddNeverRecycle(Entry(kLongName, {0}));
  mgr.AddNeverRecycle(Entry(kLongName, {0}));
  EXPECT_EQ(Bytes(), Record(kLongName, 1, ChannelData({0})));
  // The test uses the 32 bytes the file kept.
  EXPECT_TRUE(mgr.IsNeverRecycled(std::string("D:\\rec\\") + kLongNameStored +
                                  "\\0\\cam01"));
  // The caller passes all 40 characters while the file holds 32. The removal must shorten the name
  // in the same way, or it would find no record to clear.
  mgr.RemoveNeverRecycle(Entry(kLongName, {0}));
  EXPECT_EQ(Bytes(), Record(kLongName, 0, ChannelData({0})));
  EXPECT_FALSE(
      mgr.IsNeverRecycled(std::string("D:\\rec\\") + kLongName + "\\0\\cam01"));
}

TEST_F(NeverRecycleFileTest, ProtectsVideoChannelFoldersBelowTheHostName) {
  CNVRRecycleMgr mgr;
  // The index 4 would be cam05, which the table expects to be unprotected: this entry protects
  // cam01 alone.
  mgr.AddNeverRecycle(Entry("HOSTA", {0, 4}));
  mgr.AddNeverRecycle(Entry("HOSTC", {11}));
  mgr.AddNeverRecycle(Entry("HOSTD", {}));
  const struct {
    const char* channelFolder;
    bool protectedFolder;
  } cases[] = {
      {"D:\\rec\\HOSTA\\0\\cam01", true},
      {"E:\\other\\HOSTA\\event\\cam01", true},
      {"D:\\rec\\HOSTA\\0\\aud01", false},  // audio is never protected
      {"D:\\rec\\hosta\\0\\cam01", false},  // names compare with case
      {"D:\\rec\\HOSTA\\0\\CAM01", false},
      {"D:\\rec\\HOSTA\\0\\cam05", false},  // only the first channel counts
      {"D:\\rec\\HOSTC\\0\\cam12", true},
      {"D:\\rec\\HOSTC\\0\\cam01", false},
      {"D:\\rec\\HOSTD\\0\\cam01", false},  // no channels: nothing
      {"D:\\rec\\HOSTB\\0\\cam01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mgr.IsNeverRecycled(c.channelFolder), c.protectedFolder)
        << c.channelFolder;
  }
}

// The entry's name and its channel text each name a whole folder: cam10
// does not protect cam100 to cam109, HOSTA neither HOSTAB nor a folder that
// merely contains HOSTA.
TEST_F(NeverRecycleFileTest,
       EntryOfCam10AndHostaProtectsNeitherCam100NorHostab) {
  CNVRRecycleMgr mgr;
  mgr.AddNeverRecycle(Entry("HOSTA", {9, 99}));  // cam10; cam100 not counted
  mgr.AddNeverRecycle(Entry(kLongName, {0}));
  const std::string tree = "D:\\rec\\RecordingSvr\\VIDEOSERVER\\";
  const struct {
    std::string channelFolder;
    bool protectedFolder;
  } cases[] = {
      {tree + "HOSTA\\Events\\cam10", true},
      {"E:\\other\\HOSTA\\event\\cam10", true},  // at any depth
      {"/srv/rec/RecordingSvr/VIDEOSERVER/HOSTA/Events/cam10", true},
      // The host folder of a long name starts with the 32 bytes kept.
      {tree + kLongName + "\\Events\\cam01", true},
      {tree + kLongNameStored + "\\Events\\cam01", true},
      {tree + "HOSTA\\Events\\cam100", false},
      {tree + "HOSTA\\Events\\cam101", false},
      {tree + "HOSTA\\Events\\cam109", false},
      {tree + "HOSTA\\Events\\lobbycam10", false},
      {tree + "HOSTA\\Events\\cam10x", false},
      {tree + "HOSTAB\\Events\\cam10", false},
      {tree + "XHOSTA\\Events\\cam10", false},
      {"D:\\HOSTA_old\\RecordingSvr\\VIDEOSERVER\\HOSTB\\Events\\cam10", false},
      {tree + "hosta\\Events\\cam10", false},  // case as before
      {tree + "HOSTB\\Events\\cam10", false},
      // The channel folder itself is no host folder.
      {"D:\\rec\\cam10\\HOSTA", false},
      {tree + std::string(kLongName).substr(0, 31) + "\\Events\\cam01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mgr.IsNeverRecycled(c.channelFolder), c.protectedFolder)
        << c.channelFolder;
  }
}

TEST_F(NeverRecycleFileTest, MissingFileIsCreatedEmptyAndProtectsNothing) {
  CNVRRecycleMgr mgr;
  // Asking is enough to create the file; no add has to come first.
  EXPECT_FALSE(mgr.IsNeverRecycled("D:\\rec\\HOSTA\\0\\cam01"));
  struct stat st;
  ASSERT_EQ(stat(ListPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(NeverRecycleFileTest, ChangesOfAnotherManagerAreSeen) {
  const std::string folder = "D:\\rec\\HOSTA\\0\\cam03";
  // The two managers share nothing but the file, as two processes would.
  CNVRRecycleMgr writer;
  CNVRRecycleMgr reader;
  // The first question makes the reader load an empty list, so its later answer of true has to
  // come from a reload.
  EXPECT_FALSE(reader.IsNeverRecycled(folder));
  writer.AddNeverRecycle(Entry("HOSTA", {2}));
  EXPECT_TRUE(reader.IsNeverRecycled(folder));
  writer.RemoveNeverRecycle(Entry("HOSTA", {2}));
  EXPECT_FALSE(reader.IsNeverRecycled(folder));

  // The file decides whether an entry is listed, not a copy read before
  // another manager removed it.
  writer.AddNeverRecycle(Entry("HOSTA", {2}));
  EXPECT_TRUE(reader.IsNeverRecycled(folder));
  writer.RemoveNeverRecycle(Entry("HOSTA", {2}));
  // The reader's copy still lists HOSTA/2 from its last question. If the add trusted that copy, it
  // would write nothing and the folder would stay unprotected.
  reader.AddNeverRecycle(Entry("HOSTA", {2}));
  EXPECT_TRUE(writer.IsNeverRecycled(folder));
  EXPECT_THAT(Names(writer), ElementsAre("HOSTA/2"));
}

TEST_F(NeverRecycleFileTest, AnUnchangedWriteTimeServesTheListFromMemory) {
  const std::string folder = "D:\\rec\\HOSTA\\0\\cam03";
  SetBytes(Record("HOSTA", 1, ChannelData({2})));
  // The time must lie far in the past. Right after a write the manager may not rely on an equal
  // time, as the next test shows.
  SetWriteTime(1000);
  CNVRRecycleMgr mgr;
  EXPECT_TRUE(mgr.IsNeverRecycled(folder));
  // Same size, same time: the file is not read again.
  SetBytes(Record("HOSTA", 0, ChannelData({2})));
  SetWriteTime(1000);
  EXPECT_TRUE(mgr.IsNeverRecycled(folder));
  // Any other time, even an earlier one, reloads.
  SetWriteTime(999);
  EXPECT_FALSE(mgr.IsNeverRecycled(folder));
}

// File systems step last-write times (by a clock tick, 2 s on FAT): a change
// right after a load may leave the time as the load saw it.
TEST_F(NeverRecycleFileTest, AChangeInTheSameTimeStepAsTheLoadIsSeen) {
  const std::string folder = "D:\\rec\\HOSTA\\0\\cam03";
  SetBytes(Record("HOSTA", 1, ChannelData({2})));
  CNVRRecycleMgr mgr;
  EXPECT_TRUE(mgr.IsNeverRecycled(folder));
  struct stat st;
  ASSERT_EQ(stat(ListPath().c_str(), &st), 0);
  SetBytes(Record("HOSTA", 0, ChannelData({2})));
  // Puts back the exact time the file had at the load, nanoseconds included. With the size equal
  // too, nothing but the recent write time can tell the manager to read the file again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, ListPath().c_str(), times, 0), 0);
  EXPECT_FALSE(mgr.IsNeverRecycled(folder));
}

TEST_F(NeverRecycleFileTest, AFileThatCannotBeReadKeepsTheProtections) {
  const std::string folder = "D:\\rec\\HOSTA\\0\\cam03";
  test::FaultPlatform fault;
  // Installed before the manager is constructed, so that its file calls go through the fault
  // platform. Being declared after fault, it is also taken down before it.
  test::ScopedPlatform use(&fault);
  CNVRRecycleMgr mgr;
  mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  EXPECT_TRUE(mgr.IsNeverRecycled(folder));
  fault.FailOpens(ListPath(), FileError::kTooManyOpenFiles);
  EXPECT_TRUE(mgr.IsNeverRecycled(folder));
  // Asked twice, because a failed reload could return the old answer once and still have dropped
  // the list or marked it as up to date.
  EXPECT_TRUE(mgr.IsNeverRecycled(folder));
  fault.ClearOpenFailures();
  // And it is read again once it can be.
  SetBytes(Record("HOSTA", 1, ChannelData({4})));
  // Both answers change: channel 4 protects cam05, and cam03 is no longer listed. That can only
  // come from the new content.
  EXPECT_FALSE(mgr.IsNeverRecycled(folder));
  EXPECT_TRUE(mgr.IsNeverRecycled("D:\\rec\\HOSTA\\0\\cam05"));
}

TEST_F(NeverRecycleFileTest, AFailedAppendIsTakenBack) {
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  CNVRRecycleMgr mgr;
  mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  // With 50 bytes left, the header of 40 and the first 10 bytes of the list would fit. They must
  // not stay behind, or the next append would start in the middle of a record.
  fault.SetDiskFullAfter(50);  // the record is 88 bytes
  mgr.AddNeverRecycle(Entry("HOSTB", {1}));
  fault.ClearDiskFull();
  EXPECT_EQ(Bytes(), Record("HOSTA", 1, ChannelData({2})));
  // The failed entry must not count as listed either, or this second attempt would write nothing.
  mgr.AddNeverRecycle(Entry("HOSTB", {1}));
  EXPECT_THAT(Names(mgr), ElementsAre("HOSTA/2", "HOSTB/1"));
}

// What loading makes of damaged files.  `after` follows the damage; the
// entries listed are those that load.
TEST_F(NeverRecycleFileTest, DamagedRecordsLoadSafely) {
  const std::string good = Record("GOOD", 1, ChannelData({1}));
  const std::string later = Record("LATER", 1, ChannelData({2}));
  std::string hugeData = ChannelData({5});
  // The data begins as a proper list for channel 5 and is then padded to one byte over the limit.
  // Its tag and count are fine, so the length alone is the reason to reject it.
  hugeData.resize(kNeverRecycleMaxDataSize + 1, '\0');
  // Offset 36 is the length field. Lowest byte first, FF FF FF FF reads as -1 and FF FF FF 7F as
  // 2147483647.
  const struct {
    const char* what;
    std::string damaged;
    std::vector<std::string> names;
  } cases[] = {
      {"data that is no channel list",
       Record("BAD", 1, std::string(40, 'x')),
       {"GOOD/1", "LATER/2"}},
      {"zero length", Record("BAD", 1, ""), {"GOOD/1", "LATER/2"}},
      {"valid flag other than 1",
       Record("ODD", 7, ChannelData({3})),
       {"GOOD/1", "ODD/3", "LATER/2"}},
      {"length beyond the largest list",
       Record("HUGE", 1, hugeData),
       {"GOOD/1", "LATER/2"}},
      {"removed, beyond the largest list",
       Record("HUGE", 0, hugeData),
       {"GOOD/1", "LATER/2"}},
      // Nothing after these can be told apart from their data.
      {"negative length",
       Record("BAD", 1, "").replace(36, 4, "\xFF\xFF\xFF\xFF"),
       {"GOOD/1"}},
      {"length past the end",
       Record("BAD", 1, "").replace(36, 4, "\xFF\xFF\xFF\x7F"),
       {"GOOD/1"}},
  };
  for (const auto& c : cases) {
    // The record after the damage shows whether loading went on. As long as the length is usable
    // the bad record is stepped over and LATER loads; otherwise loading stops with GOOD.
    SetBytes(good + c.damaged + later);
    CNVRRecycleMgr mgr;
    EXPECT_EQ(Names(mgr), c.names) << c.what;
  }
}

// An append cut off by a crash leaves a tail; the next append cuts it, so
// that its record and every later one load.
TEST_F(NeverRecycleFileTest, PartialTailIsCutBeforeTheNextAppend) {
  const std::string good = Record("GOOD", 1, ChannelData({1}));
  const std::string cut = Record("CUT", 1, ChannelData({3}));
  // The whole record is 88 bytes, so 50 bytes end 10 into its data. In the last case a complete
  // record follows the bad length of -2, but it goes as well, since nothing tells where it begins.
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"header cut short", cut.substr(0, 20)},
      {"name only", cut.substr(0, 32)},
      {"data cut short", cut.substr(0, 50)},
      {"one byte missing", cut.substr(0, cut.size() - 1)},
      {"negative length",
       Record("BAD", 1, "").replace(36, 4, "\xFE\xFF\xFF\xFF") + good},
  };
  for (const auto& c : cases) {
    SetBytes(good + c.tail);
    CNVRRecycleMgr mgr;
    EXPECT_THAT(Names(mgr), ElementsAre("GOOD/1")) << c.what;
    mgr.AddNeverRecycle(Entry("NEXT", {4}));
    mgr.AddNeverRecycle(Entry("LAST", {5}));
    // Comparing the whole file shows that the tail was cut exactly at the end of GOOD and that the
    // second add found nothing more to cut.
    EXPECT_EQ(Bytes(), good + Record("NEXT", 1, ChannelData({4})) +
                           Record("LAST", 1, ChannelData({5})))
        << c.what;
    EXPECT_THAT(Names(mgr), ElementsAre("GOOD/1", "NEXT/4", "LAST/5"))
        << c.what;
  }
}

TEST_F(NeverRecycleFileTest, TheMutexIsOpenToEveryAccount) {
  // Under this mask a newly created file would normally end up as 0600 at most, so a mode of 0666
  // shows that the lock file's permissions do not depend on the caller's mask.
  const mode_t old = umask(077);
  {
    CNVRRecycleMgr mgr;
    mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  }
  umask(old);
  struct stat st;
  // The lock file is named after the mutex, with the backslash written as %5C.
  ASSERT_EQ(
      stat(temp_.Sub("locks/mutex.Global%5CXKezLocalWriterNeverRecycleMutex")
               .c_str(),
           &st),
      0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Runs as a process of its own with its own manager. The names differ by their number, so each add
// has to append a record: "P" and 2 give P0 with channel 0 and P1 with channel 1.
KEZ_TEST_HELPER(never_recycle_add) {
  // args: name prefix, number of entries
  CNVRRecycleMgr mgr;
  const int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    mgr.AddNeverRecycle(Entry(args.at(0) + std::to_string(i), {i}));
  }
  return 0;
}

KEZ_TEST_HELPER(never_recycle_crash_in_append) {
  // Owns the file's mutex, writes the first part of a record and ends
  // without releasing the mutex or finishing the record.
  std::unique_ptr<Mutex> mutex;
  // Returns 2 when the mutex could not be taken, and 3 below when the partial write failed. The
  // test insists on 0, so it goes on only if the crash was really staged.
  if (!GetPlatform()->NewMutex(kMutexName, false, nullptr, &mutex).ok() ||
      mutex->Lock(kInfinite) != WaitResult::kAcquired) {
    return 2;
  }
  const std::string record = Record("CRASHED", 1, ChannelData({9}));
  const std::string path = args.at(0);
  // Without O_CREAT the file must exist already; the test makes it with its first add.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  // 60 bytes are the full header and 20 of the 48 data bytes, so the record announces more than
  // the file holds.
  if (fd < 0 || write(fd, record.data(), 60) != 60) return 3;
  // _exit runs no destructors, so the mutex object never gets the chance to release what it holds.
  _exit(0);
}

TEST_F(NeverRecycleFileTest, AnotherProcessesAppendsAreSeen) {
  CNVRRecycleMgr mgr;
  // Loads the still empty list first, so that the answers below depend on noticing the other
  // process's writes.
  EXPECT_FALSE(mgr.IsNeverRecycled("D:\\rec\\OTHER0\\0\\cam01"));
  ASSERT_EQ(test::RunHelper("never_recycle_add", {"OTHER", "2"}), 0);
  EXPECT_TRUE(mgr.IsNeverRecycled("D:\\rec\\OTHER0\\0\\cam01"));
  EXPECT_TRUE(mgr.IsNeverRecycled("D:\\rec\\OTHER1\\0\\cam02"));
}

TEST_F(NeverRecycleFileTest, ProcessesAddingAtOnceKeepEveryEntry) {
  constexpr int kCount = 60;
  const pid_t first =
      test::StartHelper("never_recycle_add", {"P", std::to_string(kCount)});
  const pid_t second =
      test::StartHelper("never_recycle_add", {"Q", std::to_string(kCount)});
  // Started while both helpers may be running, so that three writers compete for the mutex.
  CNVRRecycleMgr mgr;
  for (int i = 0; i < kCount; ++i) {
    mgr.AddNeverRecycle(Entry("R" + std::to_string(i), {i}));
  }
  EXPECT_EQ(test::WaitHelper(first), 0);
  EXPECT_EQ(test::WaitHelper(second), 0);

  mgr.LoadNeverRecycleList();
  const auto list = mgr.GetNeverRecycleList();
  EXPECT_EQ(list.size(), 3u * kCount);
  // 180 records of 88 bytes are 15840. A partial or overwritten record would change the size even
  // if the list still loaded.
  EXPECT_EQ(Bytes().size(), 3u * kCount * 88);
  for (const char* prefix : {"P", "Q", "R"}) {
    for (int i = 0; i < kCount; ++i) {
      NeverRecycleEntry wanted = Entry(prefix + std::to_string(i), {i});
      int found = 0;
      for (const auto& entry : list) {
        if (SameNeverRecycleChannel(entry, wanted)) ++found;
      }
      // A lost append would give 0 here and a doubled one 2, which the total above could hide if
      // both happened.
      EXPECT_EQ(found, 1) << wanted.name;
    }
  }
}

TEST_F(NeverRecycleFileTest, AppendAfterAProcessDiedInItsAppend) {
  CNVRRecycleMgr mgr;
  mgr.AddNeverRecycle(Entry("GOOD", {1}));
  ASSERT_EQ(test::RunHelper("never_recycle_crash_in_append", {ListPath()}), 0);
  // The 60 bytes are still there: the dead process's partial record stays until the next append
  // removes it.
  EXPECT_EQ(Bytes().size(), 88u + 60u);
  mgr.AddNeverRecycle(Entry("NEXT", {2}));  // takes the abandoned mutex
  // The file ends at 176 bytes. The waiting manager has to accept the mutex although its owner
  // never released it, and cut the tail before it writes.
  EXPECT_EQ(Bytes(), Record("GOOD", 1, ChannelData({1})) +
                         Record("NEXT", 1, ChannelData({2})));
  EXPECT_TRUE(mgr.IsNeverRecycled("D:\\rec\\NEXT\\0\\cam03"));
}

}  // namespace
}  // namespace kez
