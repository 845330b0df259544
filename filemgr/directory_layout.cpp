/*
 * Turns a host's format byte, names and file name into the folders and full path of a recording.
 * PlanStreamPath does the main work: the format selects a branch and a name pattern, the pattern
 * yields date and channel from the file name, and these name the lower folders. It only computes,
 * so a caller checks safe() on the plan before opening anything; CreateStreamFolders then makes
 * the levels. The companion audio functions build a parallel path below the same host folder, from
 * a channel and date passed in.
 */
#include "filemgr/directory_layout.h"

#include <cstdio>

#include "platform/platform.h"

namespace kez {
namespace {

std::string Format(const char* format, int value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Up to N: S H, S H\T, S H\T\N.
std::string HostFolder(const StreamPathInput& in) {
  return in.storageFolder + in.hostText + "\\" + in.hostTypeFolder + "\\" +
         in.hostName;
}

// The cam, aud and Unknown results are printf formats that take one int and must go through
// Format; "sys" and "pos" are finished names that are appended as they are.
const char* BranchFolder(TreeBranch branch) {
  switch (branch) {
    case TreeBranch::kCam:
      return "cam%.2d";
    case TreeBranch::kAud:
      return "aud%.2d";
    case TreeBranch::kUnknown:
      return "Unknown%.2d";
    case TreeBranch::kSys:
      return "sys";
    case TreeBranch::kPos:
      return "pos";
  }
  return "";
}

}  // namespace

const char* HostTypeFolderName(int code) {
  switch (code) {
    case 0:
      return "DVR";
    case 1:
      return "VIDEOSERVER";
    case 2:
      return "STANDALONE";
    case 3:
      return "CENTER";
    case 5:
      return "R_NVR";
    case 6:
      return "VS_BKUP";
    case 7:
      return "CDVR_BKUP";
    case 8:
      return "KEZ_IPCAM";
    case 9:
      return "KEZ_OTHER_IPCAM";
    case 10:
      return "KEZ_COMPACT_DVR";
    case 96:
      return "KEZ_REC_SVR";
    case 128:
      return "VIDEOGATEWAY";
    default:
      return "UNKNOWN";
  }
}

// Branch and pattern are chosen separately: format 9 is stored below aud but its name is parsed
// with the .avi pattern, while 1 and 5 use .wav.
FormatLayout LayoutForFormat(uint8_t format) {
  switch (format) {
    case 0:
    case 4:
    case 8:
      return {TreeBranch::kCam, NamePattern::kVideo, 0};
    case 10:
    case 11:
      return {TreeBranch::kCam, NamePattern::kVideo, format};
    case 1:
    case 5:
      return {TreeBranch::kAud, NamePattern::kAudio, 1};
    case 9:
      return {TreeBranch::kAud, NamePattern::kVideo, 1};
    case 6:
      return {TreeBranch::kSys, NamePattern::kSys, format};
    case 7:
      return {TreeBranch::kPos, NamePattern::kPos, format};
    default:  // 2, 3, 12 and above
      return {TreeBranch::kUnknown, NamePattern::kVideo, format};
  }
}

std::string ToLowerAscii(std::string text) {
  // Only the bytes A to Z change, whatever the locale, so other characters in a name keep their
  // bytes.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

ParsedName ParseFileName(NamePattern pattern, const std::string& name) {
  const std::string lower = ToLowerAscii(name);
  ParsedName parsed;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int channel = 0;
  switch (pattern) {
    case NamePattern::kVideo:
    case NamePattern::kAudio: {
      // The text may stand anywhere in the name to set the flag, but the scan below matches from
      // the first character, so "xzqdst..." sets zqdst and leaves every number 0.
      parsed.zqdst = lower.find("zqdst") != std::string::npos;
      const bool wav = pattern == NamePattern::kAudio;
      const char* format = parsed.zqdst
                               ? (wav ? "zqdst%4d%2d%2d%2d%2d%2d%3d.wav"
                                      : "zqdst%4d%2d%2d%2d%2d%2d%3d.avi")
                               : (wav ? "event%4d%2d%2d%2d%2d%2d%3d.wav"
                                      : "event%4d%2d%2d%2d%2d%2d%3d.avi");
      // "event20240307140509012.avi" gives 2024-03-07 14:05:09 and channel 12. The result of
      // sscanf isn't needed: fields it doesn't reach keep their 0, and the fields are already
      // stored when the extension is compared, so a different extension doesn't undo them.
      std::sscanf(lower.c_str(), format, &year, &month, &day, &hour, &minute,
                  &second, &channel);
      break;
    }
    case NamePattern::kSys:
      std::sscanf(lower.c_str(), "sys%4d%2d%2d.mdb", &year, &month, &day);
      break;
    case NamePattern::kPos:
      std::sscanf(lower.c_str(), "pos%4d%2d%2d.mdb", &year, &month, &day);
      break;
  }
  parsed.time.year = static_cast<uint16_t>(year);
  parsed.time.month = static_cast<uint16_t>(month);
  parsed.time.day = static_cast<uint16_t>(day);
  parsed.time.hour = static_cast<uint16_t>(hour);
  parsed.time.minute = static_cast<uint16_t>(minute);
  parsed.time.second = static_cast<uint16_t>(second);
  parsed.channel = channel;
  return parsed;
}

bool IsSafePathComponent(const std::string& name) {
  // Separators and colons are refused at any position, so "a\b" fails, while "a..b" passes because
  // dots matter only when nothing but dots and blanks is left.
  if (name.find_first_of("\\/:") != std::string::npos) return false;
  if (name.empty()) return true;
  // ".", "..", and names that Windows trims to them ("... ", ". .").
  return name.find_first_not_of(". ") != std::string::npos;
}

std::string DateFolderName(const KezSystemTime& date) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.4d%.2d%.2d", int{date.year},
                int{date.month}, int{date.day});
  return buffer;
}

// An unsafe text doesn't stop the planning: the folders and path are still filled in, so their
// presence says nothing about whether they may be used.
StreamPath PlanStreamPath(const StreamPathInput& in) {
  StreamPath out;
  out.layout = LayoutForFormat(in.format);
  const std::string lowerName = ToLowerAscii(in.fileName);
  out.parsed = ParseFileName(out.layout.pattern, lowerName);
  // This channel only names the folder; parsed.channel keeps the number from the file name even
  // when the descriptor's is used.
  out.channel = in.channelFromName ? out.parsed.channel : in.descriptorChannel;

  for (const std::string* text : {&in.hostText, &in.hostName, &in.fileName}) {
    if (!IsSafePathComponent(*text)) {
      // An empty text counts as safe, so what is stored here is never empty, which is what safe()
      // relies on.
      out.unsafeComponent = *text;
      break;
    }
  }

  const std::string host = HostFolder(in);
  // Parents come before children, because CreateStreamFolders walks the list from front to back.
  out.folders = {in.storageFolder, in.storageFolder + in.hostText,
                 in.storageFolder + in.hostText + "\\" + in.hostTypeFolder,
                 host};
  const TreeBranch branch = out.layout.branch;
  // Database files have neither a channel nor a date level, so their plan has six folders where
  // the other branches have seven.
  if (branch == TreeBranch::kSys || branch == TreeBranch::kPos) {
    out.folders.push_back(host + "\\Database");
    out.folders.push_back(host + "\\Database\\" + BranchFolder(branch));
  } else {
    const std::string channelFolder =
        host + "\\Events\\" + Format(BranchFolder(branch), out.channel);
    out.folders.push_back(host + "\\Events");
    out.folders.push_back(channelFolder);
    out.folders.push_back(channelFolder + "\\" +
                          DateFolderName(out.parsed.time));
  }
  // lastFolder keeps its mixed case while fullPath is lowered as a whole: "d:\Rec\" with
  // "RecordingSvr", "DVR", "N1", format 0 and the name above gives
  // "d:\rec\recordingsvr\dvr\n1\events\cam12\20240307\event20240307140509012.avi".
  out.lastFolder = out.folders.back();
  out.fullPath = ToLowerAscii(out.lastFolder + "\\" + lowerName);
  return out;
}

void CreateStreamFolders(const StreamPath& path) {
  if (!path.safe()) return;
  Platform* platform = GetPlatform();
  for (const std::string& folder : path.folders) {
    platform->CreateFolder(folder);
  }
}

// The list starts at Events; the levels down to the host name are left to the video stream's own
// plan.
std::vector<std::string> CompanionAudioFolders(const StreamPathInput& input,
                                               int channel,
                                               const KezSystemTime& date) {
  const std::string events = HostFolder(input) + "\\Events";
  const std::string channelFolder = events + "\\" + Format("aud%.2d", channel);
  return {events, channelFolder, channelFolder + "\\" + DateFolderName(date)};
}

std::string CompanionAudioFolder(const StreamPathInput& input, int channel,
                                 const KezSystemTime& date) {
  return CompanionAudioFolders(input, channel, date).back();
}

std::string CompanionAudioPath(const StreamPathInput& input, int channel,
                               const KezSystemTime& date) {
  std::string name = ToLowerAscii(input.fileName);
  // Lowering the name first lets ".AVI" match too. Both extensions have four characters, and a
  // name without ".avi" keeps its own ending.
  const size_t dot = name.find(".avi");
  if (dot != std::string::npos) name.replace(dot, 4, ".wav");
  return ToLowerAscii(CompanionAudioFolder(input, channel, date) + "\\" + name);
}

}  // namespace kez
