// Timeline day files: size, offsets, a clip across midnight, rejected and
// empty clips, the timeline folder setting, and file errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filemgr/recording/recording_fixture.h"
#include "filemgr/recording_format.h"
#include "support/ini_file.h"

namespace kez::test {
namespace {

// A day file is an array of 32-bit marks, one for each second of the day, so an index into the
// result of Marks is a second counted from midnight.
class TimelineTest : public RecordingTest {
 protected:
  // A manager without a host: no worker shares the timeline folder.
  void SetUp() override {
    // Start is not called here, so the folder that holds the settings and the timeline is made by
    // hand before the manager is built.
    GetPlatform()->CreateFolder(temp_.Sub("exe"));
    fault_.ForwardDebugOutput(false);
    mgr_ = std::make_unique<CKezFileMgr>();
  }
  std::vector<int32_t> Marks(const std::string& day) {
    const std::string file =
        ReadWholeFile(temp_.Sub("exe/timeline/cam-server/cam3/" + day + ".tl"));
    std::vector<int32_t> marks(file.size() / 4);
    // A missing or empty file gives an empty vector, whose data pointer may be null and must not
    // reach memcpy.
    if (!marks.empty())
      std::memcpy(marks.data(), file.data(), marks.size() * 4);
    return marks;
  }
  static KezSystemTime Day(int day, int hour, int minute, int second) {
    // Only the day is replaced; the month and year stay May 2023, so Day(31, ...) is the last day
    // of that month.
    KezSystemTime t = CameraTime(hour, minute, second);
    t.day = static_cast<uint16_t>(day);
    return t;
  }
};

TEST_F(TimelineTest, ClipMarksItsSecondsInAFullSizeDayFile) {
  std::vector<int32_t> marks(5, 5);
  // One mark differs from the rest, so a wrong order or offset inside the clip would be seen.
  marks[2] = 13;
  EXPECT_EQ(
      mgr_->WriteVideoClipTimelineInfo("cam-server", 3, "x.avi",
                                       Day(29, 1, 0, 10), marks.data(), 5 * 4),
      0);
  std::vector<int32_t> day = Marks("20230529");
  ASSERT_EQ(day.size() * 4, static_cast<size_t>(kTimelineFileBytes));
  // 1:00:10 is second 3610, so the five marks fill 3610 to 3614. The zeros checked at 3609 and
  // 3615 show that nothing spills over.
  const int first = 3600 + 10;
  EXPECT_EQ(day[first - 1], 0);
  EXPECT_EQ(day[first], 5);
  EXPECT_EQ(day[first + 2], 13);
  EXPECT_EQ(day[first + 4], 5);
  EXPECT_EQ(day[first + 5], 0);
  // A later clip the same day keeps the earlier marks.
  EXPECT_EQ(mgr_->WriteVideoClipTimelineInfo("cam-server", 3, "y.avi",
                                             Day(29, 2, 0, 0), marks.data(), 4),
            0);
  day = Marks("20230529");
  EXPECT_EQ(day[first], 5);
  EXPECT_EQ(day[7200], 5);
  // Five marks from the first clip and one from the second make 6; any more would be stray writes
  // elsewhere in the day.
  int nonZero = 0;
  for (int32_t mark : day) nonZero += mark != 0;
  EXPECT_EQ(nonZero, 6);
  EXPECT_TRUE(
      fault_.Logged("(KezRSW)path = x.avi , startTime = 1:0:10,  "
                    "buffersize = 20 \n"));
}

TEST_F(TimelineTest, ClipAcrossMidnightContinuesInTheNextDaysFile) {
  std::vector<int32_t> marks(20);
  // Every mark has its own value, so the split point can be read from the numbers. 23:59:50 is
  // second 86390: marks 100 to 109 fill the day up to 86399, and 110 to 119 continue from second 0
  // of the next.
  for (int i = 0; i < 20; ++i) marks[i] = 100 + i;
  mgr_->WriteVideoClipTimelineInfo("cam-server", 3, "x.avi",
                                   Day(31, 23, 59, 50), marks.data(), 80);
  // 2023-05-31 then 2023-06-01.
  const std::vector<int32_t> today = Marks("20230531");
  ASSERT_EQ(today.size() * 4, static_cast<size_t>(kTimelineFileBytes));
  EXPECT_EQ(today[86390], 100);
  EXPECT_EQ(today[86399], 109);
  const std::vector<int32_t> tomorrow = Marks("20230601");
  // The continuation file is checked against a different size constant from the file of the day
  // the clip began.
  ASSERT_EQ(tomorrow.size() * 4, static_cast<size_t>(kTimelineMarkBytes));
  EXPECT_EQ(tomorrow[0], 110);
  EXPECT_EQ(tomorrow[9], 119);
  EXPECT_EQ(tomorrow[10], 0);
}

TEST_F(TimelineTest, EmptyClipStillMakesTheDayFileAndNegativeIsRefused) {
  int32_t mark = 5;
  mgr_->WriteVideoClipTimelineInfo("cam-server", 3, "x.avi", Day(29, 0, 0, 0),
                                   &mark, 0);
  EXPECT_EQ(Marks("20230529").size() * 4,
            static_cast<size_t>(kTimelineFileBytes));
  // This uses another day than the empty clip, so the file made above cannot hide one created
  // here.
  mgr_->WriteVideoClipTimelineInfo("cam-server", 3, "x.avi", Day(30, 0, 0, 0),
                                   &mark, -4);
  EXPECT_TRUE(fault_.Logged(
      "(KezLocalWriter) WriteVideoClipTimelineInfo buffer error \n"));
  EXPECT_TRUE(Marks("20230530").empty());
}

TEST_F(TimelineTest, FolderComesFromTheSettingsAndDefaultsBesideTheHost) {
  EXPECT_EQ(mgr_->GetTimelineFolder(), temp_.Sub("exe") + "\\timeline");
  IniFile settings(temp_.Sub("exe") + "/KezNetwriter.ini");
  // The default is also written to the settings file and its folder created, so a later manager
  // finds both.
  EXPECT_EQ(std::string(settings.GetString("timeline", "timeline_folder", "")),
            temp_.Sub("exe") + "\\timeline");
  EXPECT_TRUE(GetPlatform()->FileExists(temp_.Sub("exe/timeline")));

  // An existing folder named in the settings is used as it is.
  GetPlatform()->CreateFolder(temp_.Sub("elsewhere"));
  settings.SetString("timeline", "timeline_folder",
                     temp_.Sub("elsewhere").c_str());
  // A second manager, built after the setting has changed, reads the new folder.
  CKezFileMgr other;
  EXPECT_EQ(other.GetTimelineFolder(), temp_.Sub("elsewhere"));
}

TEST_F(TimelineTest, DayFileThatCannotBeOpenedLosesOnlyItsMarks) {
  fault_.UseVirtualClock();
  fault_.FailOpens("", FileError::kSharingViolation);
  int32_t mark = 5;
  const int64_t before = fault_.NowUnixMs();
  // The call still returns 0: marks that could not be stored are not reported as a failure to the
  // caller.
  EXPECT_EQ(mgr_->WriteVideoClipTimelineInfo("cam-server", 3, "x.avi",
                                             Day(29, 0, 0, 0), &mark, 4),
            0);
  // Ten attempts, 100 ms apart.
  EXPECT_EQ(fault_.NowUnixMs() - before, 900);
  fault_.ClearOpenFailures();
  EXPECT_TRUE(Marks("20230529").empty());
}

}  // namespace
}  // namespace kez::test
