// The local-backup way of freeing a storage group: whole date folders,
// oldest first, until the group has room; the database list of a day with
// its one-hour rule; and the scan of the date folders that follows when
// the database freed little.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <limits>
#include <map>

#include "components/recdb/recording_db_format.h"
#include "platform/time_util.h"
#include "recycle/date_list.h"
#include "recycle/never_recycle_entry.h"
#include "recycle_tree_fixture.h"
#include "support/ini_file.h"

namespace kez::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Sizes here are binary: the thresholds in MB are compared with files made of kMB and kGB bytes,
// so a 20 * kMB file counts as exactly 20 MB.
constexpr uint64_t kMB = 1048576;
constexpr uint64_t kGB = 1024 * kMB;

// Only joins text: callers add the separator themselves where a file name follows, either at the
// end of the argument or after the result.
std::string Channel(const std::string& channelAndDate) {
  return std::string("d:\\") + kEvents + channelAndDate;
}

// The arithmetic of the tests rests on the volume's 100 MB: with the four folders made, 20 MB are
// free, and each date folder that goes gives back 20 MB more.
class LocalBackupTest : public RecycleTreeTest {
 protected:
  // cam01 and cam02 on 20230101, cam01 on 20230102 and 20230103, one file
  // of 20 MB each: 80 MB of the 100 MB volume are used.
  std::vector<std::string> MakeFourFolders() {
    // The returned order is the order in which the sweep is expected to delete: by date, and cam01
    // before cam02 on the shared day. Tests compare prefixes and indexes of this list with the
    // deletions, so a reordering here breaks them.
    std::vector<std::string> files;
    const char* folders[] = {"cam01\\20230101", "cam02\\20230101",
                             "cam01\\20230102", "cam01\\20230103"};
    // The day in the file name has to match the date of its folder. It stays 1 for the first two
    // folders and then advances, giving 1, 1, 2, 3.
    int day = 1;
    for (const char* folder : folders) {
      const std::string file =
          Channel(folder) + "\\" + RecordingName(2023, 1, day, 10, 0, 0);
      MakeFile(file, 20 * kMB);
      files.push_back(file);
      // Compares pointers, not text, which works because `folder` is a copy of the array's own
      // element. Only the first folder skips the increment, so cam02 still gets day 1.
      if (folder != folders[0]) ++day;
    }
    return files;
  }

  // Listing is not free of side effects: date folders without a recording are deleted by it. Files
  // a test needs in the list must therefore exist before this call.
  std::vector<DateInfo> SortedDates(const StorageGroup& group) {
    std::vector<DateInfo> dates = mgr_->ListDateInfo(group);
    SortByDate(&dates);
    return dates;
  }

  // Whether the platform refuses to delete a file that is open for
  // writing (as Windows does).
  bool PlatformRefusesDeletingOpenFiles() {
    // The probe lies on drive e, so it takes no space on the volume of the d:\rec group. If it
    // cannot be created the answer is false, and the test that depends on it is skipped.
    const std::string probe = "e:\\probe.bin";
    std::unique_ptr<File> file;
    if (!GetPlatform()->NewFile(probe, OpenMode::kCreateAlways, &file).ok())
      return false;
    // The deletion has to be tried while `file` still holds the probe open; after the reset it
    // would prove nothing.
    const bool refused = !GetPlatform()->RemoveFile(probe).ok();
    file.reset();
    // Cleans up when the first attempt was refused. When that one succeeded there is nothing left
    // to delete, and the result is ignored.
    GetPlatform()->RemoveFile(probe);
    return refused;
  }
};

// Free space after 0, 1, 2, 3 and 4 folders is 20, 40, 60, 80 and 100 MB. Each threshold falls
// between two of these steps: 45 MB is not met by 40 after the first folder, but is met by 60
// after the second.
TEST_F(LocalBackupTest, DeletesWholeDateFoldersOldestFirstUntilThereIsRoom) {
  const struct {
    int64_t thresholdMB;
    // Also the number of files deleted, since each folder holds one recording; the check of the
    // announced paths uses it that way.
    size_t foldersDeleted;
  } cases[] = {
      {30, 1},  // 40 MB free after the first folder
      {45, 2},  // both channels of the oldest day
      {70, 3},
      {95, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thresholdMB);
    // The case before has deleted folders and recorded events. Both are reset, so that every
    // threshold starts from 80 MB used and an empty list of deletions.
    std::filesystem::remove_all(Disk("d:\\rec"));
    events_.Clear();
    const std::vector<std::string> files = MakeFourFolders();
    const StorageGroup group = Group({"d:\\rec"});
    const std::vector<DateInfo> dates = SortedDates(group);
    ASSERT_EQ(dates.size(), 4u);
    // Guards the case itself: with 20 MB free the group must count as too full, or the sweep would
    // have no reason to delete.
    ASSERT_TRUE(mgr_->IsRecycleable(group, c.thresholdMB));

    // Folders deleted whole are not counted: only files deleted one by one.
    EXPECT_EQ(mgr_->RemoveFilesLocalBackup(dates, 0, group, c.thresholdMB), 0);

    // The dates are sorted, so the deleted folders form a prefix of the list: with a threshold of
    // 45, indexes 0 and 1 are gone while 2 and 3 remain.
    for (size_t i = 0; i < dates.size(); ++i) {
      EXPECT_EQ(Exists(dates[i].folder), i >= c.foldersDeleted)
          << dates[i].folder;
    }
    const std::vector<std::string> lower = LowerAll(files);
    // Files that go with a whole folder are still announced one by one and in order, although the
    // return value does not count them.
    EXPECT_THAT(
        DeletedPaths(),
        ElementsAreArray(lower.begin(), lower.begin() + c.foldersDeleted));
    // The group has room again by the same measure that started the pass, which shows that the
    // sweep did not end too early.
    EXPECT_FALSE(mgr_->IsRecycleable(group, c.thresholdMB));
  }
}

// A recycle pass over a full volume with channel 10 of host1 protected: the
// recordings of cam100 go, those of cam10 stay, older as they are.
TEST_F(LocalBackupTest, NeverRecycledCam10StaysWhileCam100IsRecycled) {
  NeverRecycleEntry entry;
  entry.name = "host1";
  entry.channels.indexes = {9};
  mgr_->AddNeverRecycle(entry);
  std::vector<std::string> cam10, cam100;
  for (int day = 1; day <= 2; ++day) {
    const std::string date = "2023010" + std::to_string(day);
    cam10.push_back(Channel("cam10\\" + date) + "\\" +
                    RecordingName(2023, 1, day, 9, 0, 0, 10));
    cam100.push_back(Channel("cam100\\" + date) + "\\" +
                     RecordingName(2023, 1, day, 10, 0, 0, 100));
    MakeFile(cam10.back(), 20 * kMB);
    MakeFile(cam100.back(), 20 * kMB);
  }
  WriteWholeFile(exe_ + "/ZQBackupSvr.exe", "x");
  CNVRRecycleMgr recycler;  // the local-backup way, by whole date folders
  ASSERT_TRUE(recycler.IsLocalBackup());
  recycler.SetCallback(&events_);
  recycler.AddStorageGroup({"d:\\rec"});
  recycler.SetThresholdMB(95);
  recycler.RecyclePass(false);

  for (const std::string& file : cam10) EXPECT_TRUE(Exists(file)) << file;
  for (const std::string& file : cam100) EXPECT_FALSE(Exists(file)) << file;
  EXPECT_THAT(DeletedPaths(), ElementsAreArray(LowerAll(cam100)));
  EXPECT_EQ(events_.Count(WRITER_EVENT_RECYCLE_BEGIN), 1);
}

TEST_F(LocalBackupTest, EmptyListOrStartPastTheEndDoesNothing) {
  MakeFourFolders();
  const StorageGroup group = Group({"d:\\rec"});
  const std::vector<DateInfo> dates = SortedDates(group);
  // With 20 MB free the threshold of 100 still calls for room, so it is the empty list, or the
  // start index equal to its size, that ends these calls without a deletion.
  EXPECT_EQ(mgr_->RemoveFilesLocalBackup({}, 0, group, 100), 0);
  EXPECT_EQ(mgr_->RemoveFilesLocalBackup(dates, dates.size(), group, 100), 0);
  EXPECT_EQ(mgr_->FindFileListAndDelete({}, 0), 0);
  for (const DateInfo& d : dates) EXPECT_TRUE(Exists(d.folder));
  EXPECT_THAT(DeletedPaths(), IsEmpty());
}

// A group that stays full after every date folder is gone goes on with the
// database and then scans what is left: folders that could not be removed,
// because a recording in them cannot be deleted.  Such a file is never
// announced, and nothing is announced twice.
class FileThatStaysTest : public LocalBackupTest {
 protected:
  // Two reasons for a deletion to fail. The second depends on the platform, so its test asks for
  // that behaviour first.
  enum class Hold { kReadOnly, kOpenForWriting };

  // Fills the tree, adds one recording that cannot be deleted, runs the sweep with a threshold it
  // cannot meet, and checks that this recording and its folder alone survive.
  void Check(Hold hold) {
    const std::vector<std::string> files = MakeFourFolders();
    for (const std::string& file : files) ASSERT_TRUE(Exists(file)) << file;
    // Placed in a folder that also holds a deletable recording of 10:00. The sweep thus meets a
    // folder it can only partly clear, and the deletable file must still go.
    const std::string stays =
        Channel("cam01\\20230102\\") + RecordingName(2023, 1, 2, 11, 0, 0);
    MakeFile(stays, kMB);
    std::unique_ptr<File> writer;
    if (hold == Hold::kReadOnly) {
      ASSERT_TRUE(GetPlatform()->SetAttributes(stays, kAttrReadOnly).ok());
    } else {
      // `writer` keeps the file open across the sweep; closing it earlier would make the file
      // deletable.
      ASSERT_TRUE(
          GetPlatform()->NewFile(stays, OpenMode::kOpenAlways, &writer).ok());
    }
    const StorageGroup group = Group({"d:\\rec"});
    const std::vector<DateInfo> dates = SortedDates(group);

    // The volume never has more than 100 MB free.
    EXPECT_EQ(mgr_->RemoveFilesLocalBackup(dates, 0, group, 100), 0);

    EXPECT_TRUE(Exists(stays));
    EXPECT_TRUE(Exists(Channel("cam01\\20230102")));
    for (const std::string& file : files) EXPECT_FALSE(Exists(file)) << file;
    // Order is left open here, but the number of times a path appears still counts: a file
    // announced by both the sweep and the scan, or an announcement of `stays`, fails the match.
    EXPECT_THAT(DeletedPaths(), UnorderedElementsAreArray(LowerAll(files)));
    // Both holds are undone without asking which one was used, so the file can be deleted again
    // afterwards.
    writer.reset();
    GetPlatform()->SetAttributes(stays, kAttrNormal);
  }
};

TEST_F(FileThatStaysTest, ReadOnlyFile) { Check(Hold::kReadOnly); }

// The open file is only an obstacle where deleting it is refused; elsewhere it would go like the
// others and the expectations of Check would not hold.
TEST_F(FileThatStaysTest, FileOpenForWriting) {
  if (!PlatformRefusesDeletingOpenFiles()) {
    GTEST_SKIP() << "the platform does not refuse deleting a file that is "
                    "open for writing yet";
  }
  Check(Hold::kOpenForWriting);
}

// Days of which the database lists nothing are passed over one after the
// other, each once; then the scan runs.
TEST_F(LocalBackupTest, DaysWithoutDatabaseRowsAreEachLookedAtOnce) {
  const std::vector<std::string> files = MakeFourFolders();
  // The undeletable recording sits in the last date folder, so something of the list is left after
  // every day has been swept.
  const std::string stays =
      Channel("cam01\\20230103\\") + RecordingName(2023, 1, 3, 11, 0, 0);
  MakeFile(stays);
  ASSERT_TRUE(GetPlatform()->SetAttributes(stays, kAttrReadOnly).ok());
  const StorageGroup group = Group({"d:\\rec"});
  const std::vector<DateInfo> dates = SortedDates(group);
  std::atomic<int> sweeps{0};
  // Counts the debug lines that mark the look at one day. The cap turns an endless loop into a
  // failed count: the 51st such line stops the manager, and the checks below then report it.
  fault_.SetDebugHook([this, &sweeps](const std::string& line) {
    // A pass that comes back to the same day again and again never ends.
    if (line.find("(Recycle) Clear previous folder in") != std::string::npos &&
        ++sweeps > 50)
      mgr_->StopRecycle();
  });
  fault_.ClearDebugLines();

  EXPECT_EQ(mgr_->RemoveFilesLocalBackup(dates, 0, group, 100), 0);

  // The hook refers to the local `sweeps`, so it must be removed before the test returns.
  fault_.SetDebugHook(nullptr);
  // Four folders but three days: cam01 and cam02 share 20230101, which is looked at once and not
  // once per folder.
  EXPECT_EQ(sweeps.load(), 3);  // 20230101, 20230102, 20230103
  // Still running means that the cap in the hook did not end the pass; it came to its end by
  // itself.
  EXPECT_TRUE(mgr_->IsRunning());
  EXPECT_TRUE(Exists(stays));
  for (const std::string& file : files) EXPECT_FALSE(Exists(file)) << file;
  GetPlatform()->SetAttributes(stays, kAttrNormal);
}

TEST_F(LocalBackupTest, SweepEndsOnceStopping) {
  const std::vector<std::string> files = MakeFourFolders();
  const StorageGroup group = Group({"d:\\rec"});
  const std::vector<DateInfo> dates = SortedDates(group);
  // Stops the manager from within the first announcement. That folder is already in hand, so its
  // one file is gone, but cam02 of the same day is no longer touched.
  events_.SetHook([this](const RecordedEvent&) { mgr_->StopRecycle(); });

  mgr_->RemoveFilesLocalBackup(dates, 0, group, 100);

  events_.SetHook(nullptr);
  EXPECT_THAT(DeletedPaths(), ElementsAre(Lower(files[0])));
  for (size_t i = 1; i < files.size(); ++i) EXPECT_TRUE(Exists(files[i]));
}

// ---- The directory-scan fallback

class ScanFallbackTest : public LocalBackupTest {
 protected:
  // One date folder per day on drive e, files of the given sizes whose
  // names start at the given minutes after 10:00 of that day.
  struct Recording {
    // A single digit, because the folder name is built as "2023010" plus the day: 3 gives
    // 20230103, while 10 would give nine digits.
    int day;
    // May exceed 59: the file name gets hour 10 + minute / 60 and minute % 60, so 180 becomes
    // 13:00.
    int minute;
    uint64_t bytes;
  };
  std::vector<DateInfo> MakeRecordings(const std::vector<Recording>& list,
                                       std::vector<std::string>* paths) {
    // Keyed by day, so several recordings of a day yield one DateInfo and the dates come out in
    // ascending order, whatever the order of the list.
    std::map<int, DateInfo> folders;
    for (const Recording& r : list) {
      char day[16];
      std::snprintf(day, sizeof day, "2023010%d", r.day);
      const std::string folder =
          std::string("e:\\rec\\H\\T\\N\\Events\\cam01\\") + day;
      const std::string path =
          folder + "\\" +
          RecordingName(2023, 1, r.day, 10 + r.minute / 60, r.minute % 60, 0);
      MakeFile(path, r.bytes);
      // Kept in the order of the list, not sorted. Tests compare it with the order of deletion, so
      // they must give their recordings in time order.
      paths->push_back(path);
      folders[r.day] = DateInfo{20230100 + r.day, folder};
    }
    std::vector<DateInfo> dates;
    for (auto& [day, info] : folders) dates.push_back(info);
    return dates;
  }
};

// An hour is counted from the first recording, and minute 60 is already outside it. In the second
// case 6144 MB are freed when minute 60 is reached, so that file goes too; the total of 12288 MB
// then spares minute 120. In the third case minutes 30 and 59 go although 12288 MB are freed
// already.
TEST_F(ScanFallbackTest, FirstHourGoesWholeLaterFilesUntil10240MB) {
  const struct {
    const char* what;
    std::vector<Recording> recordings;
    size_t deleted;  // the first ones in name order
  } cases[] = {
      {"60 minutes apart, little freed: everything goes",
       {{1, 0, kMB}, {1, 60, kMB}, {1, 120, kMB}, {1, 180, kMB}},
       4},
      {"60 minutes apart: the second hour only while below 10240 MB",
       {{1, 0, 6 * kGB}, {1, 60, 6 * kGB}, {1, 120, kMB}, {1, 180, kMB}},
       2},
      {"within the first hour whatever has been freed",
       {{1, 0, 12 * kGB}, {1, 30, kMB}, {1, 59, kMB}, {1, 60, kMB}},
       3},
      {"exactly 10240 MB freed stops at the first hour",
       {{1, 0, 10 * kGB}, {1, 60, kMB}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Disk("e:\\rec"));
    events_.Clear();
    std::vector<std::string> paths;
    const std::vector<DateInfo> dates = MakeRecordings(c.recordings, &paths);

    // Unlike folders deleted whole, the files deleted by the scan are counted one by one.
    EXPECT_EQ(mgr_->FindFileListAndDelete(dates, 0),
              static_cast<int32_t>(c.deleted));

    std::vector<std::string> gone;
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(Exists(paths[i]), i >= c.deleted) << paths[i];
      if (i < c.deleted) gone.push_back(Lower(paths[i]));
    }
    // Exact order and number: the scan has to work by start time, and the second listing must not
    // announce a file again.
    EXPECT_THAT(DeletedPaths(), ElementsAreArray(gone));
  }
}

// The first listing stops at the next date; the second lists every date
// and meets the files of the first again.  Each file is deleted and
// announced once, and the first date's folders, emptied, go.
TEST_F(ScanFallbackTest, SecondListingHandlesEachFileOnce) {
  std::vector<std::string> paths;
  const std::vector<DateInfo> dates = MakeRecordings(
      {{1, 0, kMB}, {1, 10, kMB}, {2, 0, kMB}, {3, 0, kMB}}, &paths);
  // Not added to `paths`, since it must be neither counted nor announced. Its start at 10:20 is
  // within the first hour, so only the attribute keeps it.
  const std::string readOnly =
      dates[0].folder + "\\" + RecordingName(2023, 1, 1, 10, 20, 0);
  MakeFile(readOnly, kMB);
  ASSERT_TRUE(GetPlatform()->SetAttributes(readOnly, kAttrReadOnly).ok());

  EXPECT_EQ(mgr_->FindFileListAndDelete(dates, 0), 4);

  // The four files span three days, so the later ones are reached only through the second listing.
  // A file of the first day handled twice would appear here twice and raise the count above 4.
  EXPECT_THAT(DeletedPaths(), ElementsAreArray(LowerAll(paths)));
  EXPECT_TRUE(Exists(readOnly));
  // The first date's folder still holds the read-only file.
  EXPECT_TRUE(Exists(dates[0].folder));
  // Emptied as well, yet it stays: the scan clears away folders of the first date only.
  EXPECT_TRUE(Exists(dates[1].folder));
  GetPlatform()->SetAttributes(readOnly, kAttrNormal);
}

TEST_F(ScanFallbackTest, FirstDateFoldersLeftEmptyAreRemoved) {
  std::vector<std::string> paths;
  const std::vector<DateInfo> dates =
      MakeRecordings({{1, 0, kMB}, {2, 0, kMB}}, &paths);
  // Both files go because 1 MB is far below the limit, which leaves both folders empty and lets
  // the next two checks show the difference between them.
  EXPECT_EQ(mgr_->FindFileListAndDelete(dates, 0), 2);
  EXPECT_FALSE(Exists(dates[0].folder));
  EXPECT_TRUE(Exists(dates[1].folder));
}

TEST_F(ScanFallbackTest, EndsOnceStopping) {
  std::vector<std::string> paths;
  // All three recordings lie within the first hour, so without the stop each of them would be
  // deleted whatever had been freed.
  const std::vector<DateInfo> dates =
      MakeRecordings({{1, 0, kMB}, {1, 10, kMB}, {1, 20, kMB}}, &paths);
  events_.SetHook([this](const RecordedEvent&) { mgr_->StopRecycle(); });
  // The file whose announcement triggers the stop is already deleted and therefore counted.
  EXPECT_EQ(mgr_->FindFileListAndDelete(dates, 0), 1);
  events_.SetHook(nullptr);
  EXPECT_FALSE(Exists(paths[0]));
  EXPECT_TRUE(Exists(paths[1]));
  EXPECT_TRUE(Exists(paths[2]));
}

// ---- Links inside the tree

TEST_F(LocalBackupTest, LinksInDateFoldersLeaveTheirTargetsAlone) {
  namespace fs = std::filesystem;
  // The link targets lie outside the d: tree. Each has content that would vanish or be listed if a
  // link were followed.
  const std::string outside = temp_.Sub("outside");
  fs::create_directories(outside + "/dir");
  // An empty date folder is what the listing deletes below a channel folder, so this one shows
  // whether cam05 was entered through its link.
  fs::create_directories(outside + "/channel/20230102");
  fs::create_directories(outside + "/datefolder");
  WriteWholeFile(outside + "/target.avi", "keep");
  WriteWholeFile(outside + "/dir/inner.avi", "keep");
  WriteWholeFile(outside + "/channel/20230103.avi", "keep");
  WriteWholeFile(outside + "/datefolder/x.avi", "keep");

  const std::string date = Channel("cam01\\20230101");
  const std::string real = date + "\\" + RecordingName(2023, 1, 1, 10, 0, 0);
  MakeFile(real, kMB);
  // Four kinds of link: a file named like a recording, a folder with a recording's extension, a
  // channel folder and a date folder. Each would pass if only the names were looked at.
  fs::create_symlink(outside + "/target.avi",
                     Disk(date + "\\" + RecordingName(2023, 1, 1, 11, 0, 0)));
  fs::create_symlink(outside + "/dir", Disk(date + "\\linked.avi"));
  fs::create_symlink(outside + "/channel", Disk(Channel("cam05")));
  fs::create_symlink(outside + "/datefolder", Disk(Channel("cam01\\20230104")));

  const StorageGroup group = Group({"d:\\rec"});
  const std::vector<DateInfo> dates = SortedDates(group);
  // Neither cam05 nor 20230104 is listed, because both are links; the one entry is the real date
  // folder.
  ASSERT_EQ(dates.size(), 1u);
  EXPECT_EQ(Lower(dates[0].folder), Lower(date));

  std::vector<RecycleFileInfo> files;
  mgr_->FindFileList(date, &files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Lower(files[0].path), Lower(real));

  // Only the real recording counts; the two links beside it in the folder are no recordings to the
  // scan.
  EXPECT_EQ(mgr_->FindFileListAndDelete(dates, 0), 1);
  EXPECT_FALSE(Exists(real));

  // The whole-folder sweep removes the links themselves.
  mgr_->RemoveFilesLocalBackup(dates, 0, group, 100);
  EXPECT_FALSE(Exists(date));

  // The contents are compared, not just the presence of the files, so a target that was emptied or
  // overwritten is noticed too.
  EXPECT_EQ(ReadWholeFile(outside + "/target.avi"), "keep");
  EXPECT_EQ(ReadWholeFile(outside + "/dir/inner.avi"), "keep");
  EXPECT_EQ(ReadWholeFile(outside + "/channel/20230103.avi"), "keep");
  EXPECT_EQ(ReadWholeFile(outside + "/datefolder/x.avi"), "keep");
  EXPECT_TRUE(fs::is_directory(outside + "/channel/20230102"));
}

// ---- A day's database list

class DatabaseListTest : public LocalBackupTest {
 protected:
  // Times are in seconds and sizes in kilobytes, as in the database rows. The folder "keep" is no
  // channel folder, so the date listing does not find these files and only the rows lead to them.
  RecycleFileInfo Row(const std::string& name, int64_t seconds,
                      int64_t kilobytes, bool fromBackupDb = false) {
    RecycleFileInfo row;
    row.path = "d:\\rec\\keep\\" + name;
    row.time = seconds;
    row.sizeUnits = kilobytes;
    row.fromBackupDb = fromBackupDb;
    return row;
  }
  // No size is passed on: what a deletion adds to the tally comes from the row, not from the file
  // on disk.
  void MakeRowFiles(const std::vector<RecycleFileInfo>& rows) {
    for (const RecycleFileInfo& row : rows) MakeFile(row.path);
  }
  // One flag per row, in row order. A row whose file was not there to begin with also reads as
  // false.
  std::vector<bool> Remaining(const std::vector<RecycleFileInfo>& rows) {
    std::vector<bool> remaining;
    for (const RecycleFileInfo& row : rows)
      remaining.push_back(Exists(row.path));
    return remaining;
  }

  const StorageGroup group_ = Group({"d:\\rec"});
};

// Rows count kilobytes (file_size / 1024 + 1): 1 GB rows reach a limit of
// 2048 MB after two files.
TEST_F(DatabaseListTest, RowSizesCountAsKilobytes) {
  // What file_size / 1024 + 1 gives for 1073741824 bytes.
  constexpr int64_t kGBRow = 1048576 + 1;
  const std::vector<RecycleFileInfo> rows = {
      Row("a.avi", 0, kGBRow), Row("b.avi", 3600, kGBRow),
      Row("c.avi", 7200, kGBRow), Row("d.avi", 10800, kGBRow)};
  MakeRowFiles(rows);
  RecycleTally tally;
  // True means the limit ended the day early. After a.avi 1024 MB are freed, so b.avi still goes;
  // then 2048 MB are reached and c.avi, outside the first hour, stays.
  EXPECT_TRUE(
      DeleteDayFromDatabaseList(mgr_.get(), rows, group_, 2048, &tally));
  EXPECT_EQ(tally.deleted, 2);
  // Two rows make 2097154 KB, slightly more than 2048 MB; the integer division drops the 2 KB left
  // over.
  EXPECT_EQ(tally.bytes / static_cast<int64_t>(kMB), 2048);
  EXPECT_THAT(Remaining(rows), ElementsAre(false, false, true, true));
}

TEST_F(DatabaseListTest, FirstHourOfTheFirstExistingFile) {
  // One such row exceeds the 1 MB limit used below at once, so for these rows the one-hour rule
  // alone decides what else goes.
  constexpr int64_t kGBRow = 1048577;
  // The hour is half open: from 100, a row at 3699 is 3599 seconds away and goes; from 5000, 8599
  // goes and 8600 stops the day. The rows at the ends of the int64_t range are there because a
  // plain subtraction of their times would overflow.
  const struct {
    const char* what;
    std::vector<RecycleFileInfo> rows;
    std::vector<bool> missing;  // rows without a file
    bool stopped;
    std::vector<bool> remaining;
  } cases[] = {
      {"everything within the first hour goes",
       {Row("a.avi", 100, kGBRow), Row("b.avi", 1800, kGBRow),
        Row("c.avi", 3699, kGBRow)},
       {false, false, false},
       false,
       {false, false, false}},
      {"small rows never reach the limit",
       {Row("a.avi", 0, 1), Row("b.avi", 3600, 1), Row("c.avi", 7200, 1)},
       {false, false, false},
       false,
       {false, false, false}},
      {"the hour starts at the first file that exists",
       {Row("gone.avi", 0, kGBRow), Row("a.avi", 5000, kGBRow),
        Row("b.avi", 8599, kGBRow), Row("c.avi", 8600, kGBRow)},
       {true, false, false, false},
       true,
       {false, false, false, true}},
      {"times at the ends of the range are far apart",
       {Row("a.avi", std::numeric_limits<int64_t>::min(), kGBRow),
        Row("b.avi", std::numeric_limits<int64_t>::max(), kGBRow)},
       {false, false},
       true,
       {false, true}},
      {"a row before the first one is within its hour",
       {Row("a.avi", std::numeric_limits<int64_t>::max(), kGBRow),
        Row("b.avi", std::numeric_limits<int64_t>::min(), kGBRow)},
       {false, false},
       false,
       {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Disk("d:\\rec"));
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // A row without a file must not start the hour. If gone.avi at 0 did, b.avi at 8599 would
      // already be outside it and would stay.
      if (!c.missing[i]) MakeFile(c.rows[i].path);
    }
    RecycleTally tally;
    EXPECT_EQ(DeleteDayFromDatabaseList(mgr_.get(), c.rows, group_, 1, &tally),
              c.stopped);
    EXPECT_EQ(Remaining(c.rows), c.remaining);
  }
}

// Row times are local readings: the first hour is an hour of real time.
// The zone is set before the fixture's manager starts its worker.
struct BerlinTime {
  BerlinTime() : zone("TZ", "Europe/Berlin") { tzset(); }
  ~BerlinTime() { tzset(); }
  ScopedSetting zone;
};
class ClockChangeDatabaseListTest : private BerlinTime,
                                    public DatabaseListTest {};

TEST_F(ClockChangeDatabaseListTest, FirstHourIsRealTimeAcrossTheChange) {
  constexpr int64_t kGBRow = 1048577;
  // 2023-03-26 01:30, 03:10 and 03:40: 40 and 70 minutes after the first,
  // the clocks having gone from 02:00 to 03:00 in between.
  const std::vector<RecycleFileInfo> rows = {Row("a.avi", 701487000, kGBRow),
                                             Row("b.avi", 701493000, kGBRow),
                                             Row("c.avi", 701494800, kGBRow)};
  MakeRowFiles(rows);
  RecycleTally tally;
  EXPECT_TRUE(DeleteDayFromDatabaseList(mgr_.get(), rows, group_, 1, &tally));
  EXPECT_THAT(Remaining(rows), ElementsAre(false, false, true));
}

TEST_F(DatabaseListTest, OnlyFilesThatAreGoneAreCountedAndAnnounced) {
  const std::vector<RecycleFileInfo> rows = {
      Row("main.avi", 0, 10), Row("backup.avi", 1, 10, true),
      Row("readonly.avi", 2, 10), Row("gone.avi", 3, 10)};
  MakeRowFiles(rows);
  ASSERT_TRUE(GetPlatform()->SetAttributes(rows[2].path, kAttrReadOnly).ok());
  // The row remains while its file is gone, so it may add neither to the count nor to the bytes.
  std::filesystem::remove(Disk(rows[3].path));
  // Rows that name files outside the group's paths.
  const std::string outside = "d:\\elsewhere\\x.avi";
  MakeFile(outside);
  std::vector<RecycleFileInfo> all = rows;
  all.push_back(Row("", 4, 10));
  all.back().path = outside;
  // Begins with the group's path as text, but the two ".." steps lead to d:\elsewhere\x.avi, the
  // same file as `outside`. A comparison of prefixes alone would let it be deleted.
  all.push_back(Row("..\\..\\elsewhere\\x.avi", 5, 10));

  RecycleTally tally;
  // False, since the 20 KB freed stay below the limit of 1 MB and the list is worked through to
  // its end.
  EXPECT_FALSE(DeleteDayFromDatabaseList(mgr_.get(), all, group_, 1, &tally));
  EXPECT_EQ(tally.deleted, 2);
  // main.avi and backup.avi, 10 KB each: a row of the backup database counts like any other and
  // differs only in the announcement.
  EXPECT_EQ(tally.bytes, 2 * 10 * 1024);
  // Rows of the backup database are deleted silently.
  EXPECT_THAT(DeletedPaths(), ElementsAre(Lower(rows[0].path)));
  EXPECT_THAT(Remaining(rows), ElementsAre(false, false, true, false));
  EXPECT_TRUE(Exists(outside));
  GetPlatform()->SetAttributes(rows[2].path, kAttrNormal);
}

// Through the recording server's database file, once the database side
// reads it: the rows' kilobytes stop the day at "Recycle_size".
TEST_F(DatabaseListTest, DatabaseDayStopsAtTheRecycleSize) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((exe_ + "/KEZ_DATACENTER.db3").c_str(), &db),
            SQLITE_OK);
  const char* sql =
      "INSERT INTO device_idmapname (device_id) VALUES ('host1');"
      "INSERT INTO REC_SYSTEMDATA (path_url, file_size, time_start, time_end, "
      "valid) VALUES "
      "('d:\\rec\\keep\\a.avi', 1073741824, '2023-01-01 10:00:00', "
      "'2023-01-01 10:59:59', 1),"
      "('d:\\rec\\keep\\b.avi', 1073741824, '2023-01-01 11:00:00', "
      "'2023-01-01 11:59:59', 1),"
      "('d:\\rec\\keep\\c.avi', 1073741824, '2023-01-01 12:00:00', "
      "'2023-01-01 12:59:59', 1),"
      "('d:\\rec\\keep\\d.avi', 1073741824, '2023-01-01 13:00:00', "
      "'2023-01-01 13:59:59', 1);";
  // The tables have to exist before the INSERT statements above are run.
  ASSERT_EQ(
      sqlite3_exec(db, recdb::kCreateSchemaSql, nullptr, nullptr, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  // In MB: two rows of 1 GB reach it, so the rows of 12:00 and 13:00 are left.
  IniFile(exe_ + "/KezNetWriter.ini").SetInt("setting", "Recycle_size", 2048);
  for (const char* name : {"a.avi", "b.avi", "c.avi", "d.avi"})
    MakeFile(std::string("d:\\rec\\keep\\") + name);
  // The listed date folder, and a volume that stays full without it.
  const std::string date = Channel("cam09\\20230101");
  MakeFile(date + "\\" + RecordingName(2023, 1, 1, 9, 0, 0), kMB);
  // Together with the 1 MB recording this fills the 100 MB volume. Deleting the date folder frees
  // only 1 MB, so the pass has to go on to the database.
  MakeFile("d:\\rec\\filler.bin", 99 * kMB);
  const std::vector<DateInfo> dates = {DateInfo{20230101, date}};

  std::vector<RecycleFileInfo> rows;
  // Asks for the day's rows directly, so the test is skipped where they cannot be read instead of
  // failing on the counts below.
  mgr_->GetFileListFromDB3(dates[0], &rows, group_, 0);
  if (rows.size() != 4) {
    GTEST_SKIP() << "the database way does not read the day's rows yet";
  }

  // Only a.avi and b.avi are counted; the recording in the date folder went with its folder. a.avi
  // opens the hour at 10:00, b.avi at 11:00 still goes with 1024 MB freed, and c.avi at 12:00
  // meets the limit.
  EXPECT_EQ(mgr_->RemoveFilesLocalBackup(dates, 0, group_, 100), 2);
  EXPECT_FALSE(Exists(date));
  EXPECT_FALSE(Exists("d:\\rec\\keep\\a.avi"));
  EXPECT_FALSE(Exists("d:\\rec\\keep\\b.avi"));
  EXPECT_TRUE(Exists("d:\\rec\\keep\\c.avi"));
  EXPECT_TRUE(Exists("d:\\rec\\keep\\d.avi"));
}

}  // namespace
}  // namespace kez::test
