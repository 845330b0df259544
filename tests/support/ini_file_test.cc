// Private-profile semantics and writes that never lose data.
#include "support/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/helper_process.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ReadWholeFile;
using test::WriteWholeFile;

// file_ and path_ name the same file, once as the Linux path for the test's own reads and writes
// and once as the drive path that IniFile takes. drives_ is declared before file_ because the
// latter is built from it.
class Ini : public ::testing::Test {
 protected:
  Ini()
      : drives_(temp_.path(), "d"),
        file_(drives_.folder('d') + "/KezNetWriter.ini") {}
  test::TempDir temp_;
  test::ScopedDrives drives_;
  const std::string file_;
  const char* path_ = "D:\\KezNetWriter.ini";
};

// Parsing stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives 0.
// The default is used for a missing or empty value but not for an unreadable one. 4294967297 is
// 2^32 + 1 and keeps only its low 32 bits, giving 1.
TEST_F(Ini, GetIntParsesLikeTheWindowsFunction) {
  WriteWholeFile(file_,
                 "[n]\r\nplain=42\r\ntrail=12abc\r\nword=abc\r\nneg=-5\r\nplus="
                 "+7\r\nblank=   9  \r\n"
                 "hex=0x1F\r\nempty=\r\nbig=4294967297\r\nminus=-\r\n");
  IniFile ini(path_);
  struct Case {
    const char* key;
    int expected;
  };
  const Case cases[] = {{"plain", 42}, {"trail", 12},  {"word", 0},
                        {"neg", -5},   {"plus", 7},    {"blank", 9},
                        {"hex", 31},   {"empty", 77},  {"big", 1},
                        {"minus", 0},  {"missing", 77}};
  for (const auto& c : cases)
    EXPECT_EQ(ini.GetInt("n", c.key, 77), c.expected) << c.key;
  EXPECT_EQ(ini.GetInt("nosection", "plain", -3), -3);
  IniFile missing("D:\\no-such.ini");
  EXPECT_EQ(missing.GetInt("n", "plain", 5), 5);
}

// Blanks are trimmed around section names, keys and values, in the file and in the arguments
// alike. One pair of quotes is removed, and the blanks inside it survive.
TEST_F(Ini, NamesIgnoreCaseAndBlanks) {
  WriteWholeFile(file_,
                 "; comment\n  [ Storage_Path ]  \n  Path0  =  D:\\rec  "
                 "\nQuoted=\"  spaced  \"\n"
                 "[other]\npath0=wrong\n");
  IniFile ini(path_);
  EXPECT_STREQ(ini.GetString("storage_path", "PATH0", "x"), "D:\\rec");
  EXPECT_STREQ(ini.GetString(" STORAGE_PATH ", " path0 ", "x"), "D:\\rec");
  EXPECT_STREQ(ini.GetString("storage_path", "quoted", "x"), "  spaced  ");
  EXPECT_STREQ(ini.GetString("storage_path", "absent", "dflt"), "dflt");
}

// The returned pointer refers to a buffer inside the object that the next GetString overwrites, so
// a caller that needs the text for longer must copy it. Values and defaults are both cut to 254
// characters.
TEST_F(Ini, GetStringReusesOneBufferAndCutsLongValues) {
  const std::string longValue(300, 'v');
  WriteWholeFile(file_, "[s]\nlong=" + longValue + "\nshort=abc\n");
  IniFile ini(path_);
  const char* empty = ini.GetString("s", "missing", "");
  EXPECT_STREQ(empty, "");
  const char* value = ini.GetString("s", "short", "");
  EXPECT_EQ(value, empty);  // the same buffer
  EXPECT_STREQ(value, "abc");
  EXPECT_EQ(std::strlen(ini.GetString("s", "long", "")), 254u);
  EXPECT_STREQ(ini.GetString("s", "short", nullptr),
               "abc");  // earlier text fully cleared
  // A null default reads as an empty string and not as a null result.
  EXPECT_STREQ(ini.GetString("s", "missing", nullptr), "");
  const std::string longDefault(400, 'd');
  EXPECT_EQ(std::strlen(ini.GetString("s", "missing", longDefault.c_str())),
            254u);
}

TEST_F(Ini, WritesCreateFileAndSection) {
  IniFile ini(path_);
  EXPECT_TRUE(ini.SetInt("timeline", "enable", -12));
  EXPECT_TRUE(ini.SetString("timeline", "path", "C:\\tl"));
  EXPECT_TRUE(ini.SetString("db3_query", "mode", "1"));
  EXPECT_EQ(
      ReadWholeFile(file_),
      "[timeline]\r\nenable=-12\r\npath=C:\\tl\r\n[db3_query]\r\nmode=1\r\n");
  EXPECT_EQ(ini.GetInt("TIMELINE", "Enable", 0), -12);
  IniFile nowhere("D:\\missing-folder\\x.ini");
  // A missing file is created, a missing folder is not.
  EXPECT_FALSE(nowhere.SetInt("a", "b", 1));
}

// Comments, blank lines and unknown lines survive each write. The text after ";" on the Mode line
// belongs to the value and is replaced with it. A new key goes before the blank line that closes
// its section, and it takes the file's "\n" ending, whereas a new file gets "\r\n".
TEST_F(Ini, WritesKeepEveryOtherLine) {
  const std::string original =
      "; written by the host\n"
      "[setting]\n"
      "Mode = 1   ; not a comment for Windows\n"
      "unknown line without equals\n"
      "\n"
      "[RSConfig]\n"
      "Keep=3\n"
      "\n"
      "# trailing\n";
  WriteWholeFile(file_, original);
  IniFile ini(path_);
  EXPECT_TRUE(ini.SetString(
      "SETTING", "mode", "2"));  // replaced in place, key as spelt in the file
  EXPECT_TRUE(
      ini.SetInt("setting", "Added", 5));  // after the section's last line
  EXPECT_TRUE(ini.SetInt("rsconfig", "keep", 4));
  EXPECT_EQ(ReadWholeFile(file_),
            "; written by the host\n"
            "[setting]\n"
            "Mode=2\n"
            "unknown line without equals\n"
            "Added=5\n"
            "\n"
            "[RSConfig]\n"
            "Keep=4\n"
            "\n"
            "# trailing\n");
}

TEST_F(Ini, NullValueRemovesKeyAndNullKeyRemovesSection) {
  WriteWholeFile(file_, "[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3\r\n");
  IniFile ini(path_);
  EXPECT_TRUE(ini.SetString("a", "x", nullptr));
  // The section is found without regard to case and goes with all its keys.
  EXPECT_TRUE(ini.SetString("B", nullptr, nullptr));
  EXPECT_EQ(ReadWholeFile(file_), "[a]\r\ny=2\r\n");
}

// A value is cut at its first line break, so the write succeeds but cannot create a section or key
// of its own. Names that would change the structure of the file, and blank or null ones, make the
// call fail.
TEST_F(Ini, ValuesCannotAddLinesAndBadNamesAreRefused) {
  IniFile ini(path_);
  EXPECT_TRUE(ini.SetString("s", "path", "D:\\rec\r\n[injected]\r\nkey=1"));
  EXPECT_STREQ(ini.GetString("s", "path", ""), "D:\\rec");
  EXPECT_STREQ(ini.GetString("injected", "key", "none"), "none");
  EXPECT_FALSE(ini.SetString("bad]name", "k", "v"));
  EXPECT_FALSE(ini.SetString("s", "k=1", "v"));
  EXPECT_FALSE(ini.SetString("s", "k\nx", "v"));
  EXPECT_FALSE(ini.SetString("s", "  ", "v"));
  EXPECT_FALSE(ini.SetString(nullptr, "k", "v"));
  EXPECT_EQ(ReadWholeFile(file_), "[s]\r\npath=D:\\rec\r\n");
}

// SetValues leaves the file as the same SetString calls would, in one
// replacement of the file; entries SetString would refuse are left out.
TEST_F(Ini, SetValuesWritesLikeSetStringInOneUpdate) {
  // Passes each update on to the default platform and counts it, which shows that the file is
  // replaced once for the whole list.
  class CountingPlatform final : public PlatformWrapper {
   public:
    CountingPlatform() : PlatformWrapper(Platform::Default()) {}
    Status UpdateFile(
        const std::string& path,
        const std::function<bool(std::string*)>& update) override {
      ++updates;
      return PlatformWrapper::UpdateFile(path, update);
    }
    int updates = 0;
  };
  const std::string original = "[b]\r\nx=1\r\n\r\n[a]\r\ny=2\r\n";
  // Covers a replaced key, a key added to an existing section, a new section with a value to be
  // cut, two refused names, and names that differ from the file in blanks and case.
  const std::vector<IniFile::Entry> entries = {
      {"a", "y", "20"},       {"A", "z", "30"},  {"new", "k", "v\r\nq=1"},
      {"bad]name", "k", "v"}, {"b", "k=1", "v"}, {" b ", "X", "10"}};
  WriteWholeFile(file_, original);
  {
    IniFile ini(path_);
    for (const auto& e : entries) {
      ini.SetString(e.section.c_str(), e.key.c_str(), e.value.c_str());
    }
  }
  const std::string oneByOne = ReadWholeFile(file_);
  WriteWholeFile(file_, original);
  CountingPlatform counting;
  // Declared after `counting`, so the usual platform is back before the counter is destroyed.
  test::ScopedPlatform use(&counting);
  IniFile ini(path_);
  EXPECT_TRUE(ini.SetValues(entries));
  EXPECT_EQ(counting.updates, 1);
  EXPECT_EQ(ReadWholeFile(file_), oneByOne);
  EXPECT_EQ(oneByOne,
            "[b]\r\nx=10\r\n\r\n[a]\r\ny=20\r\nz=30\r\n[new]\r\nk=v\r\n");
  EXPECT_FALSE(ini.SetValues({{"bad]name", "k", "v"}}));
  // With no acceptable entry, or none at all, the call reports false and does not touch the file;
  // the count stays at 1.
  EXPECT_FALSE(ini.SetValues({}));
  EXPECT_EQ(counting.updates, 1);
}

TEST_F(Ini, ReadOnlyFileIsNotChanged) {
  WriteWholeFile(file_, "[s]\nk=1\n");
  ASSERT_EQ(chmod(file_.c_str(), 0444), 0);
  IniFile ini(path_);
  // The file's read-only attribute is respected: the write fails and the old value can still be
  // read.
  EXPECT_FALSE(ini.SetInt("s", "k", 2));
  EXPECT_EQ(ini.GetInt("s", "k", 0), 1);
}

TEST_F(Ini, FailedWriteLeavesTheOldFile) {
  WriteWholeFile(file_, "[s]\nk=1\n");
  test::FaultPlatform fault;
  test::ScopedPlatform use(&fault);
  // Makes each open of this path fail, so the update cannot complete. The content checked below
  // must be the old one, neither empty nor partly written.
  fault.FailOpens(path_, FileError::kHardIO);
  IniFile ini(path_);
  EXPECT_FALSE(ini.SetInt("s", "k", 2));
  fault.ClearOpenFailures();
  EXPECT_EQ(ReadWholeFile(file_), "[s]\nk=1\n");
}

TEST_F(Ini, PathKeepsAtMost255Characters) {
  const std::string longPath = "D:\\" + std::string(300, 'p');
  IniFile ini(longPath);
  // "D:\" and 300 letters make 303 characters, of which the first 255 are kept.
  EXPECT_EQ(std::strlen(ini.path()), 255u);
  EXPECT_EQ(std::string(ini.path()), longPath.substr(0, 255));
}

// args: path, key prefix, count.  Writes keys prefix0 .. prefixN-1.
KEZ_TEST_HELPER(ini_writer) {
  // Opens the file anew for each key, as independent programs would, so each write has to pick up
  // what the others have added since.
  const int count = std::stoi(args[2]);
  for (int i = 0; i < count; ++i) {
    IniFile ini(args[0]);
    if (!ini.SetInt("shared", (args[1] + std::to_string(i)).c_str(), i))
      return 1;
  }
  return 0;
}

// Two processes and two threads add 150 keys each to one section, 600 in all. Each write rewrites
// the file, so without a lock that works both between processes and between threads, a writer
// would put back an older copy and drop other writers' keys.
TEST_F(Ini, ConcurrentWritersNeverLoseEachOthersKeys) {
  constexpr int kKeys = 150;
  std::vector<pid_t> helpers;
  for (const char* prefix : {"procA", "procB"}) {
    helpers.push_back(test::StartHelper(
        "ini_writer", {path_, prefix, std::to_string(kKeys)}));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const char* prefix : {"threadA", "threadB"}) {
    // `prefix` is captured by value because the loop variable changes while the thread is running.
    threads.emplace_back([&, prefix] {
      for (int i = 0; i < kKeys; ++i) {
        IniFile ini(path_);
        if (!ini.SetInt("shared",
                        (std::string(prefix) + std::to_string(i)).c_str(), i))
          ++failures;
      }
    });
  }
  // All writers must have finished before the failure count and the file are checked.
  for (auto& t : threads) t.join();
  for (pid_t pid : helpers) EXPECT_EQ(test::WaitHelper(pid), 0);
  EXPECT_EQ(failures, 0);
  IniFile ini(path_);
  for (const char* prefix : {"procA", "procB", "threadA", "threadB"}) {
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_EQ(
          ini.GetInt("shared",
                     (std::string(prefix) + std::to_string(i)).c_str(), -1),
          i)
          << prefix << i;
    }
  }
  // No temporary file is left beside it.
  std::vector<FindData> entries;
  ASSERT_TRUE(Platform::Default()->FindFiles("D:\\*", &entries).ok());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "KezNetWriter.ini");
}

// The anchor is written before the other process starts, so each read must find it. A file caught
// while emptied or half written would return "MISSING".
TEST_F(Ini, ReadersNeverSeeAHalfWrittenFile) {
  {
    IniFile ini(path_);
    ASSERT_TRUE(ini.SetString("anchor", "value", "present"));
  }
  pid_t writer = test::StartHelper("ini_writer", {path_, "filler", "300"});
  int reads = 0;
  while (reads < 100000) {
    IniFile ini(path_);
    ASSERT_STREQ(ini.GetString("anchor", "value", "MISSING"), "present")
        << "after " << reads << " reads";
    ++reads;
    // The writer's last key is filler299, so the loop ends once that appears. It is looked up only
    // on every 50th read, and the limit of 100000 reads ends the loop if the key never comes.
    if (reads % 50 == 0 && ini.GetInt("shared", "filler299", -1) == 299) break;
  }
  EXPECT_EQ(test::WaitHelper(writer), 0);
}

}  // namespace
}  // namespace kez
