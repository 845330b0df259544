// The recording tree and its names: host-type folders, format branches,
// file-name parsing, the safe-component rule, and real folders created
// through a mapped drive and found again through the lower-cased path.
#include "filemgr/directory_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

namespace fs = std::filesystem;
using test::ScopedDrives;
using test::TempDir;

// Codes without a folder of their own still get a usable name: the gap at 11, the large 200 and
// the negative -1 give "UNKNOWN", the same text as code 4, so a folder name cannot be turned back
// into one code.
TEST(HostTypeFolderTest, TableAndUnknownCodes) {
  const struct {
    int code;
    const char* folder;
  } cases[] = {{0, "DVR"},
               {1, "VIDEOSERVER"},
               {2, "STANDALONE"},
               {3, "CENTER"},
               {4, "UNKNOWN"},
               {5, "R_NVR"},
               {6, "VS_BKUP"},
               {7, "CDVR_BKUP"},
               {8, "KEZ_IPCAM"},
               {9, "KEZ_OTHER_IPCAM"},
               {10, "KEZ_COMPACT_DVR"},
               {11, "UNKNOWN"},
               {96, "KEZ_REC_SVR"},
               {128, "VIDEOGATEWAY"},
               {200, "UNKNOWN"},
               {-1, "UNKNOWN"}};
  for (const auto& c : cases) {
    // Compares the characters, not the pointers, so the table may return its text from anywhere.
    EXPECT_STREQ(HostTypeFolderName(c.code), c.folder) << "code " << c.code;
  }
}

// Branch, pattern and kept format are three separate answers, and one cannot be derived from
// another. Format 9 shows it: it is filed under the audio branch, yet its name is parsed with the
// video pattern and it is kept as 1. Formats outside the known set fall back to the unknown branch
// and the video pattern, and keep their own number.
TEST(FormatLayoutTest, BranchPatternAndKeptFormat) {
  const struct {
    uint8_t format;
    TreeBranch branch;
    NamePattern pattern;
    // Several formats fold into one here: 4 and 8 become 0, and 5 and 9 become 1. The other rows
    // keep the number they came with, including 10 and 11, which share the camera branch with 0.
    uint8_t kept;
  } cases[] = {
      {0, TreeBranch::kCam, NamePattern::kVideo, 0},
      {4, TreeBranch::kCam, NamePattern::kVideo, 0},
      {8, TreeBranch::kCam, NamePattern::kVideo, 0},
      {10, TreeBranch::kCam, NamePattern::kVideo, 10},
      {11, TreeBranch::kCam, NamePattern::kVideo, 11},
      {1, TreeBranch::kAud, NamePattern::kAudio, 1},
      {5, TreeBranch::kAud, NamePattern::kAudio, 1},
      {9, TreeBranch::kAud, NamePattern::kVideo, 1},
      {6, TreeBranch::kSys, NamePattern::kSys, 6},
      {7, TreeBranch::kPos, NamePattern::kPos, 7},
      {2, TreeBranch::kUnknown, NamePattern::kVideo, 2},
      {3, TreeBranch::kUnknown, NamePattern::kVideo, 3},
      {12, TreeBranch::kUnknown, NamePattern::kVideo, 12},
      {255, TreeBranch::kUnknown, NamePattern::kVideo, 255},
  };
  for (const auto& c : cases) {
    const FormatLayout layout = LayoutForFormat(c.format);
    // A uint8_t would be streamed as a character, so it is widened to int to make the failure
    // message readable.
    EXPECT_EQ(layout.branch, c.branch) << "format " << int{c.format};
    EXPECT_EQ(layout.pattern, c.pattern) << "format " << int{c.format};
    EXPECT_EQ(layout.keptFormat, c.kept) << "format " << int{c.format};
  }
}

// Fields are cut by fixed width after the prefix: four digits of year, two each for month, day,
// hour, minute and second, then up to three for the channel. So 202305291405091234 splits into
// 2023 05 29 14 05 09 123 and the last 4 is dropped. Prefixes match in either case, and a prefix
// of another pattern yields zeros instead of an error.
TEST(ParseFileNameTest, FieldsOfEveryPattern) {
  const struct {
    NamePattern pattern;
    const char* name;
    int year, month, day, hour, minute, second, channel;
    // Set when the name contains "zqdst" anywhere, in either case. The flag also selects the
    // prefix to parse with, which is why "event20230529140509003_zqdst.avi" has the flag but zeros
    // in all its fields: it does not begin with that prefix.
    bool zqdst;
  } cases[] = {
      {NamePattern::kVideo, "event20230529140509003.avi", 2023, 5, 29, 14, 5, 9,
       3, false},
      {NamePattern::kVideo, "EVENT20230529140509003.AVI", 2023, 5, 29, 14, 5, 9,
       3, false},
      {NamePattern::kVideo, "zqdst20231029020000003.avi", 2023, 10, 29, 2, 0, 0,
       3, true},
      {NamePattern::kAudio, "event20230101000000016.wav", 2023, 1, 1, 0, 0, 0,
       16, false},
      {NamePattern::kAudio, "ZQDST20230101000001002.wav", 2023, 1, 1, 0, 0, 1,
       2, true},
      // Only the digits each field may take are read.
      {NamePattern::kVideo, "event202305291405091234.avi", 2023, 5, 29, 14, 5,
       9, 123, false},
      // Missing fields stay 0.
      {NamePattern::kVideo, "event2023.avi", 2023, 0, 0, 0, 0, 0, 0, false},
      {NamePattern::kVideo, "clip.avi", 0, 0, 0, 0, 0, 0, 0, false},
      {NamePattern::kVideo, "", 0, 0, 0, 0, 0, 0, 0, false},
      // A name with "zqdst" later on is still parsed with that pattern.
      {NamePattern::kVideo, "event20230529140509003_zqdst.avi", 0, 0, 0, 0, 0,
       0, 0, true},
      {NamePattern::kSys, "sys20230529.mdb", 2023, 5, 29, 0, 0, 0, 0, false},
      {NamePattern::kPos, "POS20221231.mdb", 2022, 12, 31, 0, 0, 0, 0, false},
      {NamePattern::kSys, "pos20221231.mdb", 0, 0, 0, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    const ParsedName parsed = ParseFileName(c.pattern, c.name);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed.time.year, c.year);
    EXPECT_EQ(parsed.time.month, c.month);
    EXPECT_EQ(parsed.time.day, c.day);
    EXPECT_EQ(parsed.time.hour, c.hour);
    EXPECT_EQ(parsed.time.minute, c.minute);
    EXPECT_EQ(parsed.time.second, c.second);
    // The names carry neither a weekday nor milliseconds, so both must come back as 0 and not as
    // leftover values.
    EXPECT_EQ(parsed.time.dayOfWeek, 0);
    EXPECT_EQ(parsed.time.millisecond, 0);
    EXPECT_EQ(parsed.channel, c.channel);
    EXPECT_EQ(parsed.zqdst, c.zqdst);
  }
}

// One component may hold no slash of either kind and no colon, and may not be dots padded with
// spaces, since Windows drops trailing dots and spaces and ".. " would act as "..". Dots next to
// other characters are fine, as in ".hidden". Empty counts as safe, which the empty host type
// below depends on.
TEST(SafePathComponentTest, NamesThatCouldLeaveTheirFolder) {
  const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"event20230529140509003.avi", true},
      {"cam-server", true},
      {"", true},
      {"a.b.c", true},
      {".hidden", true},
      {".", false},
      {"..", false},
      {"...", false},
      {".. ", false},
      {" . ", false},
      {"..\\..\\x.avi", false},
      {"../x.avi", false},
      {"sub/x.avi", false},
      {"sub\\x.avi", false},
      {"c:x.avi", false},
      {"C:", false},
      {"x:\\rec", false},
      {"/etc", false},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing spaces visible in the message, as in '.. '.
    EXPECT_EQ(IsSafePathComponent(c.name), c.safe) << "'" << c.name << "'";
  }
}

// Real folders on a drive mapped into a temporary folder.
class StreamPathTest : public ::testing::Test {
 protected:
  StreamPathTest() : drives_(temp_.path(), "d") {}

  std::string Drive() const { return drives_.folder('d'); }

  // A valid baseline for one stream; each test changes just the fields it is about. The channel
  // source is left at its default, which takes the channel from the file name.
  static StreamPathInput Input(const std::string& fileName,
                               uint8_t format = 0) {
    StreamPathInput in;
    in.storageFolder = "D:\\rec\\";
    in.hostText = "RecordingSvr";
    in.hostTypeFolder = "VIDEOSERVER";
    in.hostName = "cam-server";
    in.format = format;
    in.fileName = fileName;
    return in;
  }

  // Creates the plan's folders and the file through its lower-cased path;
  // the Linux path where the file landed.
  std::string CreateAndOpen(const StreamPath& path) {
    // The folders come first, in their original case, so that the lower-cased fullPath has
    // existing folders to be matched against.
    CreateStreamFolders(path);
    std::unique_ptr<File> file;
    // ASSERT macros can only be used in functions returning void, so a failure is just recorded
    // here and the null check below keeps the test from crashing.
    Status s =
        GetPlatform()->NewFile(path.fullPath, OpenMode::kCreateAlways, &file);
    EXPECT_TRUE(s.ok()) << s.ToString();
    if (file != nullptr) file->Close();
    return GetPlatform()->MapPath(path.fullPath);
  }

  // Must stay declared before drives_, whose constructor uses its path. Members are destroyed in
  // reverse order, so the mapping also ends before the folder does.
  TempDir temp_;
  ScopedDrives drives_;
};

// The folders keep the case they were given while fullPath is lower-cased throughout, file name
// included. The channel is written with two digits, so 003 becomes cam03 and 012 becomes aud12.
// Database files have neither a channel nor a date level.
TEST_F(StreamPathTest, TreeOfEveryBranch) {
  const struct {
    const char* fileName;
    uint8_t format;
    const char* hostTypeFolder;
    std::vector<std::string> tail;  // folders below ...\cam-server, in order
    const char* fullPath;
    int channel;
  } cases[] = {
      {"EVENT20230529140509003.avi",
       0,
       "VIDEOSERVER",
       {"\\Events", "\\Events\\cam03", "\\Events\\cam03\\20230529"},
       "d:\\rec\\recordingsvr\\videoserver\\cam-"
       "server\\events\\cam03\\20230529\\"
       "event20230529140509003.avi",
       3},
      {"zqdst20231029020000003.avi",
       0,
       "VIDEOSERVER",
       {"\\Events", "\\Events\\cam03", "\\Events\\cam03\\20231029"},
       "d:\\rec\\recordingsvr\\videoserver\\cam-"
       "server\\events\\cam03\\20231029\\"
       "zqdst20231029020000003.avi",
       3},
      {"event20230529140509012.wav",
       1,
       "VIDEOSERVER",
       {"\\Events", "\\Events\\aud12", "\\Events\\aud12\\20230529"},
       "d:\\rec\\recordingsvr\\videoserver\\cam-"
       "server\\events\\aud12\\20230529\\"
       "event20230529140509012.wav",
       12},
      {"event20230529140509001.avi",
       2,
       "UNKNOWN",
       {"\\Events", "\\Events\\Unknown01", "\\Events\\Unknown01\\20230529"},
       "d:\\rec\\recordingsvr\\unknown\\cam-"
       "server\\events\\unknown01\\20230529\\"
       "event20230529140509001.avi",
       1},
      {"sys20230529.mdb",
       6,
       "VIDEOSERVER",
       {"\\Database", "\\Database\\sys"},
       "d:\\rec\\recordingsvr\\videoserver\\cam-"
       "server\\database\\sys\\sys20230529.mdb",
       0},
      {"pos20230529.mdb",
       7,
       "VIDEOSERVER",
       {"\\Database", "\\Database\\pos"},
       "d:\\rec\\recordingsvr\\videoserver\\cam-"
       "server\\database\\pos\\pos20230529.mdb",
       0},
      // A name that matches no pattern: date folder 00000000, channel 00.
      {"clip.avi",
       0,
       "VIDEOSERVER",
       {"\\Events", "\\Events\\cam00", "\\Events\\cam00\\00000000"},
       "d:\\rec\\recordingsvr\\videoserver\\cam-"
       "server\\events\\cam00\\00000000\\clip.avi",
       0},
  };
  // All cases share one drive, so from the second on the upper levels already exist and creating
  // them again must do no harm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    StreamPathInput in = Input(c.fileName, c.format);
    in.hostTypeFolder = c.hostTypeFolder;
    const StreamPath path = PlanStreamPath(in);
    ASSERT_TRUE(path.safe());
    const std::string host = std::string("D:\\rec\\RecordingSvr\\") +
                             c.hostTypeFolder + "\\cam-server";
    // The storage folder keeps its trailing backslash as the first entry, and the next level is
    // joined to it without a second one.
    std::vector<std::string> expected = {
        "D:\\rec\\", "D:\\rec\\RecordingSvr",
        std::string("D:\\rec\\RecordingSvr\\") + c.hostTypeFolder, host};
    for (const std::string& t : c.tail) expected.push_back(host + t);
    // Comparing whole vectors also fixes the order, parent before child.
    EXPECT_EQ(path.folders, expected);
    EXPECT_EQ(path.lastFolder, expected.back());
    EXPECT_EQ(path.fullPath, c.fullPath);
    EXPECT_EQ(path.channel, c.channel);

    // Every level exists on disk with the case it was created with, and the
    // lower-cased path opens a file in the same folders.
    const std::string landed = CreateAndOpen(path);
    std::string linuxLast =
        Drive() + "/rec/RecordingSvr/" + c.hostTypeFolder + "/cam-server";
    for (std::string t : c.tail) {
      for (char& ch : t) {
        if (ch == '\\') ch = '/';
      }
      // Built from the host folder each time because every tail entry is already cumulative;
      // appending to the previous value would give Events/Events/cam03.
      linuxLast =
          Drive() + "/rec/RecordingSvr/" + c.hostTypeFolder + "/cam-server" + t;
      EXPECT_TRUE(fs::is_directory(linuxLast)) << linuxLast;
    }
    // Linux names are case-sensitive, so this fails if the lower-cased path had led to a second,
    // lower-case tree beside the real one.
    EXPECT_EQ(fs::path(landed).parent_path(), fs::path(linuxLast));
    EXPECT_TRUE(fs::is_regular_file(landed)) << landed;
  }
}

// The level is not skipped: the path keeps two backslashes in a row where the host type would
// stand.
TEST_F(StreamPathTest, EmptyHostTypeLeavesAnEmptyLevel) {
  StreamPathInput in = Input("event20230529140509003.avi");
  in.hostTypeFolder = "";
  const StreamPath path = PlanStreamPath(in);
  EXPECT_EQ(path.fullPath,
            "d:\\rec\\recordingsvr\\\\cam-server\\events\\cam03\\20230529\\"
            "event20230529140509003.avi");
  EXPECT_TRUE(path.safe());
}

// The folder follows the descriptor's channel 7, while the date level still comes from the file
// name.
TEST_F(StreamPathTest, BackupModeTakesTheDescriptorChannel) {
  StreamPathInput in = Input("event20230529140509003.avi");
  in.channelFromName = false;
  in.descriptorChannel = 7;
  const StreamPath path = PlanStreamPath(in);
  EXPECT_EQ(path.channel, 7);
  EXPECT_EQ(path.lastFolder,
            "D:\\rec\\RecordingSvr\\VIDEOSERVER\\cam-"
            "server\\Events\\cam07\\20230529");
  // The channel read from the name is kept unchanged beside the one chosen for the folder.
  EXPECT_EQ(path.parsed.channel, 3);
}

// Host text, host name and file name are each checked, and the offending one is reported exactly
// as given, neither lower-cased nor shortened.
TEST_F(StreamPathTest, UnsafeNamesCreateNothing) {
  const struct {
    const char* hostText;
    const char* hostName;
    const char* fileName;
    const char* offending;
  } cases[] = {
      {"RecordingSvr", "cam-server", "..\\..\\..\\escape.avi",
       "..\\..\\..\\escape.avi"},
      {"RecordingSvr", "cam-server", "../escape.avi", "../escape.avi"},
      {"RecordingSvr", "cam-server", "c:escape.avi", "c:escape.avi"},
      {"RecordingSvr", "cam-server", "..", ".."},
      {"RecordingSvr", "..", "event20230529140509003.avi", ".."},
      {"RecordingSvr", "a\\..\\..", "event20230529140509003.avi", "a\\..\\.."},
      {"RecordingSvr", "x:", "event20230529140509003.avi", "x:"},
      {"..\\..", "cam-server", "event20230529140509003.avi", "..\\.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offending);
    StreamPathInput in = Input(c.fileName);
    in.hostText = c.hostText;
    in.hostName = c.hostName;
    const StreamPath path = PlanStreamPath(in);
    EXPECT_FALSE(path.safe());
    EXPECT_EQ(path.unsafeComponent, c.offending);
    EXPECT_FALSE(path.fullPath.empty());  // for the error report
    // Called on purpose with an unsafe plan: it must do nothing at all, so not even the storage
    // folder D:\rec appears. The drive is shared by the cases, so a folder left by one would fail
    // the later ones too.
    CreateStreamFolders(path);
    EXPECT_TRUE(fs::is_empty(Drive()))
        << "something was created below the drive";
  }
}

// Channel and date come from the arguments, and the input supplies the host part and the file
// name. The name is lower-cased and its .avi becomes .wav, in the audio branch although the
// input's format is video.
TEST_F(StreamPathTest, CompanionAudioOfAVideoStream) {
  const StreamPathInput in = Input("EVENT20230529140509003.avi");
  KezSystemTime date = {};
  date.year = 2023;
  date.month = 5;
  date.day = 29;
  EXPECT_EQ(CompanionAudioFolder(in, 3, date),
            "D:\\rec\\RecordingSvr\\VIDEOSERVER\\cam-"
            "server\\Events\\aud03\\20230529");
  // A video stream's plan lists seven folders, four down to the host and three below it, so this
  // shorter list cannot hold every level from the storage folder down.
  EXPECT_EQ(CompanionAudioFolders(in, 3, date).size(), 3u);
  EXPECT_EQ(CompanionAudioPath(in, 3, date),
            "d:\\rec\\recordingsvr\\videoserver\\cam-"
            "server\\events\\aud03\\20230529\\"
            "event20230529140509003.wav");
}

}  // namespace
}  // namespace kez
