// What the recycle manager keeps: threshold, callback, storage groups,
// keep-days records and never-recycle entries, and what its construction
// finds beside the host executable.
#include "recycle/nvr_recycle_mgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/ini_file.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::ScopedSetting;
using test::TempDir;
using test::WriteWholeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own executable and lock folders. A manager reads its surroundings while it
// is constructed, so the tests write their files into the executable folder before they create
// one, unless they test the defaults.
class RecycleMgrTest : public ::testing::Test {
 protected:
  RecycleMgrTest()
      : exe_(Made(temp_.Sub("exe"))),
        exeFolder_("KEZ_EXE_FOLDER", exe_),
        lockDir_("KEZ_LOCK_DIR", Made(temp_.Sub("locks"))) {}

  // Returns the path it was given so that a folder can be created inside the constructor's
  // initialiser list.
  static std::string Made(const std::string& folder) {
    mkdir(folder.c_str(), 0777);
    return folder;
  }

  std::string Exe(const std::string& name) const { return exe_ + "/" + name; }

  // Members are built in this order: temp_ must exist before exe_ is made below it, and exe_
  // before exeFolder_ takes its value. They go in reverse, so the settings end before the folder
  // does.
  TempDir temp_;
  std::string exe_;
  ScopedSetting exeFolder_;
  ScopedSetting lockDir_;
};

TEST_F(RecycleMgrTest, ConstructionDefaults) {
  CNVRRecycleMgr mgr;
  EXPECT_EQ(mgr.GetThresholdMB(), 1024);
  EXPECT_EQ(mgr.GetCallback(), nullptr);
  EXPECT_FALSE(mgr.IsRunning());
  EXPECT_FALSE(mgr.IsBackupCenter());
  EXPECT_FALSE(mgr.IsLocalBackup());
  EXPECT_TRUE(mgr.HasRecycleMutex());
  EXPECT_EQ(mgr.GetQueryCount(), 0);
  EXPECT_EQ(mgr.GetExeFolder(), exe_);
  EXPECT_TRUE(mgr.GetGroups().empty());
  // The query setting is written back with its default.
  IniFile settings(Exe("KezNetWriter.ini"));
  // The fallback "missing" differs from the expected "0", so this passes only if the constructor
  // really wrote the key.
  EXPECT_STREQ(settings.GetString("db3_query", "query_count", "missing"), "0");
}

TEST_F(RecycleMgrTest, ConstructionReadsCompanionsAndQueryCount) {
  // The content is a single "x", so the two flags can depend only on the files being there under
  // these names. They have to exist before the manager is constructed.
  WriteWholeFile(Exe("KezDCForm.exe"), "x");
  WriteWholeFile(Exe("ZQBackupSvr.exe"), "x");
  IniFile(Exe("KezNetWriter.ini")).SetInt("db3_query", "query_count", 25);
  CNVRRecycleMgr mgr;
  EXPECT_TRUE(mgr.IsBackupCenter());
  EXPECT_TRUE(mgr.IsLocalBackup());
  EXPECT_EQ(mgr.GetQueryCount(), 25);
}

TEST_F(RecycleMgrTest, StartRecordsThatRecyclingRuns) {
  CNVRRecycleMgr mgr;
  // 0 means that this call started recycling and 1 that it was already running. Stopping returns 0
  // even when nothing runs, and a stopped manager can be started again.
  EXPECT_EQ(mgr.StartRecycle(), 0);
  EXPECT_TRUE(mgr.IsRunning());
  EXPECT_EQ(mgr.StartRecycle(), 1);
  EXPECT_EQ(mgr.StopRecycle(), 0);
  EXPECT_FALSE(mgr.IsRunning());
  EXPECT_EQ(mgr.StopRecycle(), 0);
  EXPECT_EQ(mgr.StartRecycle(), 0);
}

TEST_F(RecycleMgrTest, KeepsCallbackThresholdAndOption) {
  CNVRRecycleMgr mgr;
  test::EventRecorder events;
  mgr.SetCallback(&events);
  // Zero is kept as given and is not replaced by the default of 1024.
  mgr.SetThresholdMB(0);
  mgr.SetRecycleOption(7);
  EXPECT_EQ(mgr.GetCallback(), &events);
  EXPECT_EQ(mgr.GetThresholdMB(), 0);
  EXPECT_EQ(mgr.GetRecycleOption(), 7);
  // events is declared after mgr and so is destroyed first; clearing the callback leaves the
  // manager no pointer to it by then.
  mgr.SetCallback(nullptr);
  EXPECT_EQ(mgr.GetCallback(), nullptr);
}

TEST_F(RecycleMgrTest, GroupsFromTheRecordingServerConfiguration) {
  WriteWholeFile(Exe("RSConfig.ini"),
                 "[RS Storage Group Num]\nGroup Num=2\n"
                 "[Storage Group0]\nPath Num=3\n"
                 "[Group0 Path0]\nPath=D:\\Rec\n"
                 "[Group0 Path1]\nPath=\n"
                 "[Group0 Path2]\nPath=E:\\Rec\n"
                 "[Storage Group1]\nPath Num=0\n");
  CNVRRecycleMgr mgr;
  EXPECT_EQ(mgr.LoadStorageGroups(), 0);
  const auto groups = mgr.GetGroups();
  ASSERT_EQ(groups.size(), 2u);
  // The bit number is the drive letter's distance from 'a': d gives 8 and e gives 16, together 24.
  // Path1 is empty and is dropped, although Path Num counts it.
  EXPECT_EQ(groups[0].driveMask, (1 << 3) | (1 << 4));
  EXPECT_THAT(groups[0].paths, ElementsAre("d:\\rec", "e:\\rec"));
  EXPECT_EQ(groups[0].index, 0);
  // A group without paths is still kept, so the positions in the list go on matching the numbers
  // in the configuration.
  EXPECT_EQ(groups[1].driveMask, 0);
  EXPECT_TRUE(groups[1].paths.empty());
  EXPECT_EQ(groups[1].index, 1);
}

TEST_F(RecycleMgrTest, HostGroupIsAddedOnlyForANewDriveMask) {
  WriteWholeFile(Exe("RSConfig.ini"),
                 "[RS Storage Group Num]\nGroup Num=1\n"
                 "[Storage Group0]\nPath Num=1\n"
                 "[Group0 Path0]\nPath=D:\\Rec\n");
  CNVRRecycleMgr mgr;
  const struct {
    std::vector<std::string> paths;
    size_t groupsAfter;
    int32_t lastMask;
  } cases[] = {
      {{"D:\\Data"}, 1, 1 << 3},  // drive d is covered
      {{"D:\\Data", "E:\\Data"}, 2, (1 << 3) | (1 << 4)},
      {{"", ""}, 2, 0},  // no path: mask 0, which never counts as equal
      {{"\\\\server\\share"}, 2, 1 << 27},  // a UNC path: bit 27
  };
  for (const auto& c : cases) {
    // Each case relies on loading to replace the list. If it only appended, the second case would
    // start with two groups and end with three instead of two.
    mgr.LoadStorageGroups();
    mgr.AddStorageGroup(c.paths);
    const auto groups = mgr.GetGroups();
    ASSERT_EQ(groups.size(), c.groupsAfter) << c.paths.front();
    // When a group was added it is the last one. In the first case nothing is added, so this reads
    // the mask of the configured group.
    EXPECT_EQ(groups.back().driveMask, c.lastMask) << c.paths.front();
  }
}

TEST_F(RecycleMgrTest, EmptyHostListStillAddsAGroupWithoutConfiguration) {
  // No RSConfig.ini exists here, so loading yields no groups and the only one left is the group
  // added by the host. Drive f gives bit 5, a mask of 32.
  CNVRRecycleMgr mgr;
  mgr.LoadStorageGroups();
  mgr.AddStorageGroup({"F:\\Rec"});
  const auto groups = mgr.GetGroups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups[0].paths, ElementsAre("f:\\rec"));
  EXPECT_EQ(groups[0].driveMask, 1 << 5);
}

TEST_F(RecycleMgrTest, DamagedGroupCountsDoNotHang) {
  WriteWholeFile(Exe("RSConfig.ini"),
                 "[RS Storage Group Num]\nGroup Num=2147483647\n"
                 "[Storage Group0]\nPath Num=-5\n");
  CNVRRecycleMgr mgr;
  mgr.LoadStorageGroups();
  const auto groups = mgr.GetGroups();
  // Some groups must remain, but how many is left open: the test asks only that loading ends
  // despite a count of 2147483647, and that a path count of -5 gives no paths.
  EXPECT_FALSE(groups.empty());
  EXPECT_TRUE(groups[0].paths.empty());
}

KDInfo Record(const char* guid, uint32_t days, uint8_t enable = 1,
              int32_t channel = -1) {
  KDInfo record;
  // Zeroing first makes the identifier end in a NUL, since strncpy is given one byte less than the
  // field and does not terminate a text that fills this limit.
  std::memset(&record, 0, sizeof record);
  record.bEnable = enable;
  std::strncpy(record.czGUID, guid, sizeof record.czGUID - 1);
  record.channel = channel;
  record.dwDays = days;
  return record;
}

TEST_F(RecycleMgrTest, KeepDaysRecordsByCleanedIdentifier) {
  CNVRRecycleMgr mgr;
  mgr.SetKeepDays(Record("ab-c_d", 7, 1, -1));
  auto list = mgr.GetKeepDaysList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].czGUID, "abcd");
  // The unary plus hands the macro a value instead of a reference to the record's field, so the
  // check does not depend on how the field is aligned.
  EXPECT_EQ(+list[0].dwDays, 7u);

  // Same identifier once cleaned: the entry takes days, enable and channel.
  mgr.SetKeepDays(Record("a-b-c-d", 3, 0, 4));
  list = mgr.GetKeepDaysList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(+list[0].dwDays, 3u);
  EXPECT_EQ(+list[0].bEnable, 0);
  EXPECT_EQ(+list[0].channel, 4);

  // Identifiers compare case-sensitively.
  mgr.SetKeepDays(Record("ABCD", 9));
  EXPECT_EQ(mgr.GetKeepDaysList().size(), 2u);

  // Only dashes and underscores: nothing changes.
  mgr.SetKeepDays(Record("-_-", 1));
  EXPECT_EQ(mgr.GetKeepDaysList().size(), 2u);

  // An empty identifier empties the list.
  mgr.SetKeepDays(Record("", 5));
  // "-_-" above is also empty once cleaned and yet left both entries alone. The list is therefore
  // cleared only for an identifier that arrives empty, and this must be decided before cleaning.
  EXPECT_TRUE(mgr.GetKeepDaysList().empty());
}

TEST_F(RecycleMgrTest, KeepDaysIdentifierWithoutTerminatorStaysInItsField) {
  CNVRRecycleMgr mgr;
  KDInfo record = Record("", 2);
  std::memset(record.czGUID, 'g', sizeof record.czGUID);  // 40 bytes, no NUL
  record.channel = 0x2D2D2D2D;  // '-' bytes right after the field
  mgr.SetKeepDays(record);
  const auto list = mgr.GetKeepDaysList();
  ASSERT_EQ(list.size(), 1u);
  // The explicit length of 40 is needed because the field has no terminator; a plain string
  // comparison would read on into the next field.
  EXPECT_EQ(std::string(list[0].czGUID, 40), std::string(40, 'g'));
  // A cleaning loop that ran past the 40 bytes would take these four for dashes and strip them,
  // which would change the channel.
  EXPECT_EQ(+list[0].channel, 0x2D2D2D2D);
}

NeverRecycleEntry Entry(const char* name, std::vector<int32_t> channels) {
  NeverRecycleEntry entry;
  entry.name = name;
  entry.channels.indexes = std::move(channels);
  return entry;
}

// Entries go to "neverRCY.dat" beside the host executable (its format and
// sharing are tested in tests/recycle/never_recycle); the manager's copy is
// what the last load found there.
TEST_F(RecycleMgrTest, NeverRecycleEntriesComparedByFirstSameNamedEntry) {
  CNVRRecycleMgr mgr;
  // Reloads before counting, so the result shows the valid records in the file and not what an add
  // or removal may have left in memory.
  auto listed = [&mgr] {
    mgr.LoadNeverRecycleList();
    std::vector<std::vector<int32_t>> channels;
    for (const auto& entry : mgr.GetNeverRecycleList()) {
      EXPECT_EQ(entry.name, "HOSTA");
      channels.push_back(entry.channels.indexes);
    }
    return channels;
  };
  // The header is 32 bytes of name, 4 of flag and 4 of length. The list is 4 of tag, 4 of count, 8
  // for its one channel and 32 of label.
  const off_t record = 88;  // 40 bytes of header, 48 of one-channel list
  struct stat st;
  mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  mgr.AddNeverRecycle(Entry("HOSTA", {2}));
  ASSERT_EQ(stat(Exe("neverRCY.dat").c_str(), &st), 0);
  // Still one record: the second add found (HOSTA, 2) as the first entry of that name and wrote
  // nothing.
  EXPECT_EQ(st.st_size, record);
  EXPECT_EQ(listed().size(), 1u);
  mgr.AddNeverRecycle(Entry("HOSTA", {3}));
  EXPECT_EQ(listed().size(), 2u);
  // Only the first same-named entry is compared, so (HOSTA, 3) comes again.
  mgr.AddNeverRecycle(Entry("HOSTA", {3}));
  EXPECT_EQ(listed().size(), 3u);

  // Removing clears the flags of both (HOSTA, 3) records in place.
  mgr.RemoveNeverRecycle(Entry("HOSTA", {3}));
  EXPECT_THAT(listed(), ElementsAre(std::vector<int32_t>{2}));
  ASSERT_EQ(stat(Exe("neverRCY.dat").c_str(), &st), 0);
  // The file keeps its 264 bytes, because a removed record stays where it is and is merely no
  // longer listed.
  EXPECT_EQ(st.st_size, 3 * record);

  // Entries without channels, or named in another case, never match.
  mgr.RemoveNeverRecycle(Entry("HOSTA", {}));
  mgr.RemoveNeverRecycle(Entry("hosta", {2}));
  EXPECT_EQ(listed().size(), 1u);
}

}  // namespace
}  // namespace kez
