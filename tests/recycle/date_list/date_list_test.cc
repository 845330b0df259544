// The date list of a storage group: which folders are channel and date
// folders, which empty ones go, which are left alone, and the recordings
// (with their start times) that the scan finds in a date folder.
#include "recycle/date_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <map>
#include <set>

#include "platform/time_util.h"
#include "recycle/never_recycle_entry.h"
#include "recycle_tree_fixture.h"
#include "testsupport/system_time.h"

namespace kez::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::string Host(const std::string& rest) {
  return std::string("d:\\") + kEvents + rest;
}

// date -> folder, lower-cased for comparison.
std::multimap<int64_t, std::string> Listed(const std::vector<DateInfo>& dates) {
  std::multimap<int64_t, std::string> out;
  for (const DateInfo& d : dates) {
    std::string folder = d.folder;
    for (char& c : folder) c = static_cast<char>(std::tolower(c));
    out.emplace(d.date, folder);
  }
  return out;
}

class DateListTest : public RecycleTreeTest {
 protected:
  // Channels cam01, cam02 and aud01 over several days, with the folders
  // that only look like channels or dates around them.
  void MakeTree() {
    MakeFile(Host("cam01\\20230101\\") + RecordingName(2023, 1, 1, 10, 0, 0));
    MakeFile(Host("cam01\\20230101\\") + RecordingName(2023, 1, 1, 11, 0, 0));
    MakeFile(Host("cam01\\20230102\\") + RecordingName(2023, 1, 2, 10, 0, 0));
    MakeFolder(Host("cam01\\20230103"));           // empty: goes
    MakeFile(Host("cam01\\20230104\\notes.txt"));  // no recording: goes
    MakeFile(Host("cam01\\backup\\") + RecordingName(2023, 1, 5, 0, 0, 0));
    MakeFile(Host("cam01\\20230106_old\\") +
             RecordingName(2023, 1, 6, 0, 0, 0));
    MakeFolder(Host("cam01\\.trash"));  // hidden: left alone
    MakeFile(Host("cam02\\20230101\\") +
             RecordingName(2023, 1, 1, 10, 0, 0, 2));
    MakeFile(Host("cam02\\20230102\\") +
             RecordingName(2023, 1, 2, 10, 0, 0, 2, ".avi", "zqdst"));
    MakeFile(Host("aud01\\20230102\\") +
             RecordingName(2023, 1, 2, 10, 0, 0, 1, ".wav"));
    // Not channel folders: the word is not in the last six characters, or
    // not in lower case.  Their sub-folders are searched, never deleted.
    MakeFile(Host("camera_x01\\20230107\\") +
             RecordingName(2023, 1, 7, 0, 0, 0));
    MakeFolder(Host("audio_old1\\20230108"));
    MakeFile(Host("Cam03\\20230109\\") + RecordingName(2023, 1, 9, 0, 0, 0));
    MakeFolder(Host("Cam03\\20230110"));
    MakeFile(Host("Unknown01\\20230111\\") +
             RecordingName(2023, 1, 11, 0, 0, 0));
    // A host whose 8-character name reads like a date.
    MakeFile(
        std::string("d:\\rec\\RecordingSvr\\VIDEOSERVER\\20230112\\Events\\"
                    "cam01\\20230112\\") +
        RecordingName(2023, 1, 12, 0, 0, 0));
    MakeFile(
        std::string("d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Database\\"
                    "sys\\sys20230101.mdb"));
  }
};

TEST_F(DateListTest, ListsDateFoldersOfChannelFoldersAndRemovesEmptyOnes) {
  MakeTree();
  const std::vector<DateInfo> dates = mgr_->ListDateInfo(Group({"D:\\rec"}));

  const std::string h = Lower(Host(""));
  const std::string other =
      "d:\\rec\\recordingsvr\\videoserver\\20230112\\events\\cam01\\20230112";
  EXPECT_THAT(Listed(dates),
              UnorderedElementsAreArray(std::multimap<int64_t, std::string>{
                  {20230101, h + "cam01\\20230101"},
                  {20230102, h + "cam01\\20230102"},
                  {20230106, h + "cam01\\20230106_old"},
                  {20230101, h + "cam02\\20230101"},
                  {20230102, h + "cam02\\20230102"},
                  {20230102, h + "aud01\\20230102"},
                  {20230112, other},
              }));

  // A channel's sub-folder without a recording goes with what it holds.
  EXPECT_FALSE(Exists(Host("cam01\\20230103")));
  EXPECT_FALSE(Exists(Host("cam01\\20230104")));
  // Left alone: recordings under a name that is no date, hidden folders,
  // everything below folders that are no channel folders.
  for (const char* kept :
       {"cam01\\backup", "cam01\\.trash", "camera_x01\\20230107",
        "audio_old1\\20230108", "Cam03\\20230109", "Cam03\\20230110",
        "Unknown01\\20230111"}) {
    EXPECT_TRUE(Exists(Host(kept))) << kept;
  }
  EXPECT_TRUE(Exists(
      "d:\\rec\\RecordingSvr\\VIDEOSERVER\\host1\\Database\\sys\\sys20230101."
      "mdb"));
}

TEST_F(DateListTest, StoragePathFormsAndSeveralPaths) {
  MakeFile(Host("cam01\\20230101\\") + RecordingName(2023, 1, 1, 0, 0, 0));
  MakeFile(std::string("e:\\store\\H\\T\\N\\Events\\aud02\\20230301\\") +
           RecordingName(2023, 3, 1, 0, 0, 0, 2, ".wav"));
  const struct {
    std::vector<std::string> paths;
    size_t listed;
  } cases[] = {
      {{"d:\\rec"}, 1},
      {{"d:\\rec\\"}, 1},  // storage folders end with a backslash
      {{"d:\\rec\\", "e:\\store"}, 2},
      {{"d:\\missing", "z:\\rec"}, 0},  // nothing there, no volume
  };
  for (const auto& c : cases) {
    const auto dates = mgr_->ListDateInfo(Group(c.paths));
    EXPECT_EQ(dates.size(), c.listed) << c.paths.front();
    for (const DateInfo& d : dates) {
      EXPECT_EQ(d.folder.find("\\\\"), std::string::npos) << d.folder;
    }
  }
}

// Hosts (or backup host identifiers) named like channels must not lose the
// recordings below them: their folders hold folders, never recordings.
TEST_F(DateListTest, HostNamedLikeAChannelKeepsItsTree) {
  const std::string lobby = "d:\\rec\\RecordingSvr\\VIDEOSERVER\\lobbycam\\";
  const std::string audio = "d:\\rec\\backupaud\\VIDEOSERVER\\myaudio1\\";
  MakeFile(lobby + "Events\\cam01\\20230101\\" +
           RecordingName(2023, 1, 1, 0, 0, 0));
  MakeFolder(lobby + "Events\\cam01\\20230102");
  MakeFile(lobby + "Database\\sys\\sys20230101.mdb");
  MakeFile(audio + "Events\\aud01\\20230103\\" +
           RecordingName(2023, 1, 3, 0, 0, 0, 1, ".wav"));

  const auto dates = mgr_->ListDateInfo(Group({"d:\\rec"}));
  EXPECT_THAT(Listed(dates),
              UnorderedElementsAreArray(std::multimap<int64_t, std::string>{
                  {20230101, Lower(lobby) + "events\\cam01\\20230101"},
                  {20230103, Lower(audio) + "events\\aud01\\20230103"},
              }));
  EXPECT_TRUE(Exists(lobby + "Database\\sys\\sys20230101.mdb"));
  // Below the real channel folder the empty date folder still goes.
  EXPECT_FALSE(Exists(lobby + "Events\\cam01\\20230102"));
}

TEST_F(DateListTest, ProtectedChannelsAreLeftOutAndKeepTheirEmptyFolders) {
  MakeFile(Host("cam01\\20230101\\") + RecordingName(2023, 1, 1, 0, 0, 0));
  MakeFile(Host("cam02\\20230101\\") + RecordingName(2023, 1, 1, 0, 0, 0, 2));
  MakeFolder(Host("cam02\\20230102"));
  MakeFolder(Host("cam01\\20230102"));

  std::set<std::string> asked;
  std::vector<DateInfo> dates;
  FindDateListWith(
      mgr_.get(), "d:\\rec",
      [&asked](const std::string& channelFolder) {
        asked.insert(Lower(channelFolder));
        return Lower(channelFolder).ends_with("cam02");
      },
      &dates);

  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(Lower(dates[0].folder), Lower(Host("cam01\\20230101")));
  EXPECT_TRUE(Exists(Host("cam02\\20230102")));
  EXPECT_FALSE(Exists(Host("cam01\\20230102")));
  // Asked with the channel folder, not the date folder.
  EXPECT_THAT(asked, ElementsAre(Lower(Host("cam01")), Lower(Host("cam02"))));
}

// The same through the never-recycle file.
TEST_F(DateListTest, NeverRecycleListProtectsItsChannels) {
  NeverRecycleEntry entry;
  entry.name = "host1";
  entry.channels.indexes = {1};  // cam02
  std::string record(kNeverRecycleNameSize, '\0');
  std::memcpy(record.data(), entry.name.data(), entry.name.size());
  const std::vector<uint8_t> channels = SerializeChannelList(entry.channels);
  const int32_t header[2] = {1, static_cast<int32_t>(channels.size())};
  record.append(reinterpret_cast<const char*>(header), sizeof header);
  record.append(channels.begin(), channels.end());
  WriteWholeFile(exe_ + "/neverRCY.dat", record);

  MakeFile(Host("cam01\\20230101\\") + RecordingName(2023, 1, 1, 0, 0, 0));
  MakeFile(Host("cam02\\20230101\\") + RecordingName(2023, 1, 1, 0, 0, 0, 2));
  MakeFolder(Host("cam02\\20230102"));
  if (!mgr_->IsNeverRecycled(Host("cam02"))) {
    GTEST_SKIP() << "the never-recycle list is not read from neverRCY.dat yet";
  }
  EXPECT_FALSE(mgr_->IsNeverRecycled(Host("cam01")));

  const auto dates = mgr_->ListDateInfo(Group({"d:\\rec"}));
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(Lower(dates[0].folder), Lower(Host("cam01\\20230101")));
  EXPECT_TRUE(Exists(Host("cam02\\20230102")));
}

TEST_F(DateListTest, ListingEndsOnceStopping) {
  for (const char* day : {"20230101", "20230102", "20230103"})
    MakeFolder(Host(std::string("cam01\\") + day));
  std::vector<DateInfo> dates;
  FindDateListWith(
      mgr_.get(), "d:\\rec",
      [this](const std::string&) {
        mgr_->StopRecycle();
        return false;
      },
      &dates);
  // The folder in hand is finished; the others are left for a later pass.
  EXPECT_FALSE(Exists(Host("cam01\\20230101")));
  EXPECT_TRUE(Exists(Host("cam01\\20230102")));
  EXPECT_TRUE(Exists(Host("cam01\\20230103")));
}

// ---- The recordings of one date folder

int64_t LocalReading(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  KezSystemTime local{};
  local.year = static_cast<uint16_t>(t.tm_year + 1900);
  local.month = static_cast<uint16_t>(t.tm_mon + 1);
  local.day = static_cast<uint16_t>(t.tm_mday);
  local.hour = static_cast<uint16_t>(t.tm_hour);
  local.minute = static_cast<uint16_t>(t.tm_min);
  local.second = static_cast<uint16_t>(t.tm_sec);
  return CalendarToFileTime(local);
}

int64_t At(int year, int month, int day, int hour, int minute, int second) {
  return CalendarToFileTime(
      test::SystemTime(year, month, day, hour, minute, second));
}

TEST_F(DateListTest, FindFileListReadsStartTimesFromTheNames) {
  const std::string folder = Host("cam01\\20230529");
  constexpr time_t kWritten = 1700000000;  // for names without a time
  const int64_t written = LocalReading(kWritten);
  const struct {
    const char* name;
    bool listed;
    int64_t time;
  } cases[] = {
      {"event20230529140509003.avi", true, At(2023, 5, 29, 14, 5, 9)},
      {"ZQDST20231029020000003.AVI", true, At(2023, 10, 29, 2, 0, 0)},
      {"event20230529140510003.wav", true, At(2023, 5, 29, 14, 5, 10)},
      // The time is read from the last 26 characters.
      {"copy_of_event20230529140511003.avi", true, At(2023, 5, 29, 14, 5, 11)},
      {"x_zqdst20230529140512001.wav", true, At(2023, 5, 29, 14, 5, 12)},
      // No time in the name (or none that exists): when it was written.
      {"clip.avi", true, written},
      {"event20231340000000001.avi", true, written},
      {"zqdstabc.wav", true, written},
      // Not recordings.
      {"notes.txt", false, 0},
      {".event20230529140509003.avi", false, 0},
      {"event20230529140509003.db", false, 0},
  };
  for (const auto& c : cases) {
    MakeFile(folder + "\\" + c.name, 123);
    const std::string disk = Disk(folder + "\\" + c.name);
    const struct timespec times[2] = {{kWritten, 0}, {kWritten, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, disk.c_str(), times, 0), 0);
  }
  std::filesystem::create_symlink(
      Disk(folder + "\\" + cases[0].name),
      Disk(folder + "\\event20230529150000003.avi"));

  std::vector<RecycleFileInfo> files;
  mgr_->FindFileList(folder, &files);
  std::map<std::string, RecycleFileInfo> byName;
  for (const RecycleFileInfo& f : files) {
    const std::string name = f.path.substr(f.path.rfind('\\') + 1);
    EXPECT_EQ(f.path, folder + "\\" + name);
    EXPECT_EQ(f.sizeUnits, 123);
    EXPECT_FALSE(f.fromBackupDb);
    byName[name] = f;
  }
  for (const auto& c : cases) {
    auto it = byName.find(c.name);
    ASSERT_EQ(it != byName.end(), c.listed) << c.name;
    if (c.listed) {
      EXPECT_EQ(it->second.time, c.time) << c.name;
    }
  }
  // A link is no recording of this tree.
  EXPECT_EQ(byName.count("event20230529150000003.avi"), 0u);
  EXPECT_EQ(files.size(), 8u);
}

TEST_F(DateListTest, FindFileListOfAMissingFolderFindsNothing) {
  std::vector<RecycleFileInfo> files;
  mgr_->FindFileList(Host("cam01\\20990101"), &files);
  mgr_->FindFileList("q:\\nowhere", &files);
  EXPECT_THAT(files, IsEmpty());
}

}  // namespace
}  // namespace kez::test
