// "KezNetWriter.ini" beside the library after storage-path commands, as a
// host leaves it: the file only grows, paths are compared with the file's
// entries without regard to case, never with each other.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/temp_dir.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {
namespace {

// key -> value of one section (keys as written).
std::map<std::string, std::string> Section(const std::string& text,
                                           const std::string& name) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    // Files with CRLF line ends give the same values as files with LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Every header line decides anew, so the section ends at the next different header. The
      // comparison is exact, including case.
      inside = line == "[" + name + "]";
      continue;
    }
    const size_t eq = line.find('=');
    // Splits at the first '=': "Folder1=d:\\rec" gives key "Folder1" and the rest as value. Lines
    // without '=' are ignored, and a repeated key keeps its last value.
    if (inside && eq != std::string::npos)
      keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

class StorageIniTest : public ::testing::Test {
 protected:
  StorageIniTest() : lib_(temp_) {}

  void Send(int slot, const std::vector<std::string>& paths) {
    // The list passed below only points at these records, so they have to live until the command
    // has returned.
    std::vector<StoragePathRecord> records(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      std::memset(&records[i], 0, sizeof records[i]);
      records[i].pathTag = static_cast<int32_t>(i);
      // Copies at most one byte less than the field holds; with the zeroing above, the path stays
      // terminated even when it is cut.
      std::strncpy(records[i].path, paths[i].c_str(),
                   sizeof records[i].path - 1);
    }
    StoragePathList list{static_cast<uint32_t>(records.size()), records.data()};
    // The result is 0 whether or not a path was stored, so the tests look at the file and the
    // debug output instead.
    EXPECT_EQ(lib_.reserved(slot, KEZ_WRITER_SET_STORAGE_PATH, &list), 0);
  }

  // Reads the file again on each call, so it shows the state after the latest command.
  std::map<std::string, std::string> Entries() {
    return Section(ReadWholeFile(lib_.IniPath()), "storage_path");
  }

  TempDir temp_;
  LoadedLibrary lib_;
};

TEST_F(StorageIniTest, PathsOfOneCommandAreNotComparedWithEachOther) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  Send(1, {"D:\\Rec\\Cam", "d:\\REC\\cam"});
  // The file had no entries when the command came, so both spellings count as new and are stored
  // in lower case, giving the same folder twice. The log lines below keep the spelling the host
  // sent.
  const std::map<std::string, std::string> expected = {
      {"pathcnt", "2"},
      {"Folder1", "d:\\rec\\cam"},
      {"Folder2", "d:\\rec\\cam"}};
  EXPECT_EQ(Entries(), expected);
  EXPECT_TRUE(lib_.Logged("(KezLocalWriter) KEZ_WRITER_SET_STORAGE_PATH \n"));
  EXPECT_TRUE(lib_.Logged(
      "(KezLocalWriter) KEZ_WRITER_SET_STORAGE_PATH : path = D:\\Rec\\Cam \n"));
  EXPECT_TRUE(lib_.Logged(
      "(KezLocalWriter) KEZ_WRITER_SET_STORAGE_PATH : path = d:\\REC\\cam \n"));
  lib_.disconnect(1);
}

TEST_F(StorageIniTest, KnownFolderInOtherCaseIsNotWrittenAgain) {
  WriteWholeFile(lib_.IniPath(),
                 "[storage_path]\npathcnt=1\nFolder1=d:\\rec\n");
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  Send(1, {"D:\\REC"});
  // "D:\\REC" matches Folder1 apart from case, so neither the count nor the entries change.
  const std::map<std::string, std::string> expected = {{"pathcnt", "1"},
                                                       {"Folder1", "d:\\rec"}};
  EXPECT_EQ(Entries(), expected);
  lib_.disconnect(1);
}

TEST_F(StorageIniTest, NewFolderIsAppendedAfterTheCount) {
  WriteWholeFile(lib_.IniPath(),
                 "; written by an earlier installation\n"
                 "[storage_path]\npathcnt=2\nFolder1=d:\\a\nFolder2=e:\\b\n"
                 "[other]\nkey=value\n");
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  Send(1, {"E:\\B", "F:\\New"});
  // "E:\\B" is already there as Folder2, so only "F:\\New" is added: the count goes from 2 to 3
  // and the new key takes that number.
  const std::map<std::string, std::string> expected = {{"pathcnt", "3"},
                                                       {"Folder1", "d:\\a"},
                                                       {"Folder2", "e:\\b"},
                                                       {"Folder3", "f:\\new"}};
  EXPECT_EQ(Entries(), expected);
  // The update must keep what it does not own: the comment line and the other section.
  const std::string text = ReadWholeFile(lib_.IniPath());
  EXPECT_NE(text.find("; written by an earlier installation"),
            std::string::npos);
  EXPECT_EQ(Section(text, "other").at("key"), "value");
  lib_.disconnect(1);
}

TEST_F(StorageIniTest, EmptyListWritesNothing) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  Send(1, {});
  EXPECT_EQ(ReadWholeFile(lib_.IniPath()), "");
  const std::string before = "[storage_path]\npathcnt=1\nFolder1=d:\\rec\n";
  WriteWholeFile(lib_.IniPath(), before);
  Send(1, {});
  // The whole text is compared, not just the parsed entries, so even a rewrite that kept the same
  // keys but changed the layout would fail.
  EXPECT_EQ(ReadWholeFile(lib_.IniPath()), before);
  lib_.disconnect(1);
}

TEST_F(StorageIniTest, SlotWithoutWriterLogsAndStillUpdatesTheFile) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  lib_.disconnect(1);
  Send(1, {"G:\\Rec"});
  EXPECT_TRUE(lib_.Logged("(KezLocalWriter)can't find object index = 1 \n"));
  // The file update does not depend on a live writer: the path is stored although slot 1 was
  // disconnected before the command.
  EXPECT_EQ(Entries().at("Folder1"), "g:\\rec");
  // A slot that was never connected has no type: no such line, same update.
  Send(40, {"H:\\Rec"});
  EXPECT_FALSE(lib_.Logged("can't find object index = 40"));
  // Numbering continues from the file, so this separate command, sent through another slot, adds
  // Folder2 after the first one's Folder1.
  EXPECT_EQ(Entries().at("Folder2"), "h:\\rec");
  EXPECT_EQ(Entries().at("pathcnt"), "2");
}

}  // namespace
}  // namespace kez::test
