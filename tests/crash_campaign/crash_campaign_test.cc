// A recording host killed 30 times, at moments drawn from a fixed seed and,
// every second kill, at an aimed point of the library's work (a file's
// creation or close, an INI replacement, a "neverRCY.dat" append, a
// recycling delete): after every kill the files it leaves must be sound and
// the next host must record again (the checks are the campaign tool's; it
// prints each fault).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testsupport/media_clip.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

TEST(CrashCampaignTest, ThirtyKillsLeaveEveryFileSound) {
  const std::string missing = media::ToolsMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  test::TempDir temp;
  const std::string command = std::string(KEZ_CRASH_CAMPAIGN) +
                              " --folder '" + temp.Sub("campaign") +
                              "' --kills 30 --seed 1 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("30 kills survived of 30"), std::string::npos)
      << output;
}

}  // namespace
}  // namespace kez
