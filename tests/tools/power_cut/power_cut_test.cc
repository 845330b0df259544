// kez_power_cut's short form: four cameras at 4 Mbit/s, two cuts with
// write-behind on.  Every camera keeps its frames up to a few seconds before
// the cut, every recording decodes after kezctl repair, the databases pass
// their integrity check and list only files that are there.  The bound on
// the seconds lost is twice the harness's goal, and the cut comes later than
// that bound after the first frames: a busy machine may hold the worker back
// for a moment, but writing that waits for the kernel loses everything.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

constexpr int kNoMount = 77;

TEST(PowerCutTest, WriteBehindLosesOnlyTheLastSecondsAndLeavesEverythingSound) {
  if (!media::ToolsMissing().empty()) {
    GTEST_SKIP() << media::ToolsMissing();
  }
  test::TempDir temp;
  const media::CommandResult run = media::RunCommand(
      {KEZ_POWER_CUT_PATH, "--folder", temp.Sub("cuts"), "--cuts", "2",
       "--cameras", "4", "--modes", "on", "--min-s", "6", "--max-s", "8",
       "--image-mb", "3072", "--max-lost", "4"});
  if (run.exitCode == kNoMount) GTEST_SKIP() << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
}  // namespace kez
