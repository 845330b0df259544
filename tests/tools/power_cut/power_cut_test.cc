// kez_power_cut's short form: four cameras at 4 Mbit/s, two cuts with
// write-behind on.  Every camera keeps its frames up to two seconds before
// the cut, every recording decodes after kezctl repair, the databases pass
// their integrity check and list only files that are there.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

constexpr int kNoMount = 77;

TEST(PowerCutTest, WriteBehindLosesAtMostTwoSecondsAndLeavesEverythingSound) {
  if (!media::ToolsMissing().empty()) {
    GTEST_SKIP() << media::ToolsMissing();
  }
  test::TempDir temp;
  const media::CommandResult run = media::RunCommand(
      {KEZ_POWER_CUT_PATH, "--folder", temp.Sub("cuts"), "--cuts", "2",
       "--cameras", "4", "--modes", "on", "--min-s", "2", "--max-s", "4",
       "--image-mb", "3072", "--max-lost", "2"});
  if (run.exitCode == kNoMount) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
}  // namespace kez
