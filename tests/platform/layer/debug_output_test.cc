// KEZ_DEBUG_OUTPUT: whole lines from every thread and process, or nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

// A long line that shows any interleaving: "<who> <n> xxxx...x\n".
std::string LineOf(const std::string& who, int n) {
  // The filler letter follows from n alone (0 gives a's, 27 wraps round to b's), so a reader who
  // parses the name and number can rebuild the whole line and compare.
  return who + " " + std::to_string(n) + " " +
         std::string(300, static_cast<char>('a' + n % 26)) + "\n";
}

// The finished line goes out in one DebugLog call, which is the unit that must stay whole. It is
// passed as an argument to "%s", so nothing in it is read as a format.
void WriteLines(const std::string& who, int count) {
  for (int i = 0; i < count; ++i) DebugLog("%s", LineOf(who, i).c_str());
}

// args: who, count.
KEZ_TEST_HELPER(debug_lines) {
  WriteLines(args[0], std::stoi(args[1]));
  return 0;
}

// Five writers, two processes and three threads, send 300 lines each to one log at the same time.
// The setting is in place before the first of them starts.
TEST(DebugOutput, LinesOfThreadsAndProcessesNeverInterleave) {
  test::TempDir temp;
  const std::string log = temp.Sub("debug.log");
  test::ScopedSetting output("KEZ_DEBUG_OUTPUT", log);
  constexpr int kLines = 300;
  std::vector<pid_t> helpers;
  for (int p = 0; p < 2; ++p) {
    helpers.push_back(test::StartHelper(
        "debug_lines",
        {"process" + std::to_string(p), std::to_string(kLines)}));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back(WriteLines, "thread" + std::to_string(t), kLines);
  // Both kinds of writer must have ended before the log is read, or the counts below would come up
  // short.
  for (auto& thread : threads) thread.join();
  for (pid_t pid : helpers) EXPECT_EQ(test::WaitHelper(pid), 0);

  std::istringstream in(test::ReadWholeFile(log));
  std::string line;
  std::map<std::string, int> perWriter;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string who;
    int n = -1;
    fields >> who >> n;
    // getline drops the newline, so it is put back before comparing. A line mixed from two writers
    // cannot equal the one rebuilt from its own first two fields.
    ASSERT_EQ(line + "\n", LineOf(who, n)) << "torn line";
    ++perWriter[who];
  }
  // Whole lines alone would not reveal lost ones, hence the count for each writer.
  EXPECT_EQ(perWriter.size(), 5u);
  for (const auto& [who, count] : perWriter) EXPECT_EQ(count, kLines) << who;
}

TEST(DebugOutput, MessageIsWrittenAsGiven) {
  test::TempDir temp;
  const std::string log = temp.Sub("debug.log");
  // Text already in the log shows that messages are appended and the file is not truncated.
  test::WriteWholeFile(log, "earlier\n");
  test::ScopedSetting output("KEZ_DEBUG_OUTPUT", log);
  Platform::Default()->DebugOutput("(KezLocalWriter) no newline");
  DebugLog("(Recycle) %d %s\n", 7, "x");
  EXPECT_EQ(test::ReadWholeFile(log),
            "earlier\n(KezLocalWriter) no newline(Recycle) 7 x\n");
}

TEST(DebugOutput, StderrWhenAsked) {
  test::TempDir temp;
  const std::string capture = temp.Sub("stderr");
  test::ScopedSetting output("KEZ_DEBUG_OUTPUT", "stderr");
  // Text still buffered has to leave before descriptor 2 is switched, or it would end up in the
  // capture file.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
  DebugLog("(Writer) to stderr\n");
  // Descriptor 2 is restored before the check, so that later output does not go to the capture
  // file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(test::ReadWholeFile(capture), "(Writer) to stderr\n");
}

TEST(DebugOutput, DiscardedWhenUnset) {
  test::TempDir temp;
  test::ScopedSetting output("KEZ_DEBUG_OUTPUT", nullptr);
  DebugLog("(Writer) nowhere\n");  // must not fail or block
  test::ScopedSetting empty("KEZ_DEBUG_OUTPUT", "");
  DebugLog("(Writer) nowhere\n");
}

TEST(DebugOutput, LongMessagesAreWhole) {
  test::TempDir temp;
  const std::string log = temp.Sub("debug.log");
  test::ScopedSetting output("KEZ_DEBUG_OUTPUT", log);
  // A message cut to a smaller fixed buffer would fail the exact comparison below.
  const std::string big(5000, 'q');
  DebugLog("(CFileMgr) %s\n", big.c_str());
  EXPECT_EQ(test::ReadWholeFile(log), "(CFileMgr) " + big + "\n");
}

}  // namespace
}  // namespace kez
