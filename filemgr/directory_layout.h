// The recording tree and its file names: the one place where they are built
// and parsed, for the writers (stream opens) and for recycling alike.
//
//   S H\T\N\Events\cam%.2d\YYYYMMDD\<file name>     video (format 0, 4, 8, 10,
//   11) S H\T\N\Events\aud%.2d\YYYYMMDD\<file name>     audio (format 1, 5, 9)
//   S H\T\N\Events\Unknown%.2d\YYYYMMDD\<file name> format 2, 3, 12 and above
//   S H\T\N\Database\sys\<file name>                format 6
//   S H\T\N\Database\pos\<file name>                format 7
//
// S the storage folder (ends with a backslash; nothing is put between S and
// H), H the first text of the host record ("RecordingSvr", or a backup
// writer's host identifier), T the host-type folder, N the host folder name
// given at connect.  Folders are created with the case given here; the file's
// full path is the whole path lower-cased (the platform finds folders without
// regard to case).
//
// File names, lower-cased before parsing:
//   event%4d%2d%2d%2d%2d%2d%3d.avi / .wav   (start time and channel)
//   zqdst%4d%2d%2d%2d%2d%2d%3d.avi / .wav   (a name containing "zqdst")
//   sys%4d%2d%2d.mdb, pos%4d%2d%2d.mdb      (date only)
// Each field is a decimal number of at most the width given, read as sscanf
// reads it; a field that is missing stays 0, so a name that matches nothing
// lands in the date folder 00000000 of channel 00.
//
// Host-supplied texts (H, N and the file name) become one path component
// each.  One that could step out of its folder (a separator, a colon, ".",
// "..", or only dots and blanks, which Windows reads as "." or "..") is
// refused by IsSafePathComponent, and an open of such a path must fail
// with WRITER_ERR_BAD_PATH before anything is created.
//
// Thread safety: pure functions, except CreateStreamFolders, which only
// creates folders through the platform.
#ifndef FILEMGR_DIRECTORY_LAYOUT_H_
#define FILEMGR_DIRECTORY_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "KezLocalWriter.h"

namespace kez {

// Folder name of a host-type code: 0 "DVR", 1 "VIDEOSERVER", 2 "STANDALONE",
// 3 "CENTER", 5 "R_NVR", 6 "VS_BKUP", 7 "CDVR_BKUP", 8 "KEZ_IPCAM",
// 9 "KEZ_OTHER_IPCAM", 10 "KEZ_COMPACT_DVR", 96 "KEZ_REC_SVR",
// 128 "VIDEOGATEWAY", any other "UNKNOWN".
const char* HostTypeFolderName(int code);

// The name patterns.
enum class NamePattern { kVideo, kAudio, kSys, kPos };

// The branches of the tree below N.
enum class TreeBranch { kCam, kAud, kUnknown, kSys, kPos };

struct FormatLayout {
  TreeBranch branch;
  NamePattern pattern;
  // The value the stream's descriptor copy keeps in `format`: 0 for 0/4/8,
  // 1 for 1/5/9, the value itself otherwise.
  uint8_t keptFormat;
};

// Branch, name pattern and kept format of a descriptor's `format` byte.
FormatLayout LayoutForFormat(uint8_t format);

// A parsed file name.  time has year, month, day, hour, minute and second;
// day of week and milliseconds are 0.
struct ParsedName {
  KezSystemTime time = {};
  int channel = 0;
  bool zqdst = false;  // the name contains "zqdst" (video and audio names)
};

// Parses `name` (lower-cased here first) with the pattern.
ParsedName ParseFileName(NamePattern pattern, const std::string& name);

// True when `name` is usable as exactly one path component inside its
// folder: no '\\', '/' or ':', not "." or "..", not made only of dots and
// blanks.  An empty name is safe (it adds no level).
bool IsSafePathComponent(const std::string& name);

// ASCII lower case.
std::string ToLowerAscii(std::string text);

// What a stream's file path is made of.
struct StreamPathInput {
  std::string storageFolder;   // S, ending with a backslash
  std::string hostText;        // H
  std::string hostTypeFolder;  // T
  std::string hostName;        // N
  uint8_t format = 0;          // the descriptor's format byte
  std::string fileName;        // the host's file name, as given
  // Recording-server mode takes the channel from the file name, backup mode
  // from the descriptor.
  bool channelFromName = true;
  int descriptorChannel = 0;
};

// The folders and path of a stream's file.
struct StreamPath {
  std::vector<std::string> folders;  // every level, in creation order
  std::string lastFolder;            // the date or database folder
  std::string fullPath;              // lastFolder\file name, lower-cased
  ParsedName parsed;
  int channel = 0;  // the channel of the folder name
  FormatLayout layout = {};
  // The first host-supplied text that is not a safe component (empty when
  // all are safe).  When set, nothing may be created or opened.
  std::string unsafeComponent;
  bool safe() const { return unsafeComponent.empty(); }
};

// Plans the path without touching the disk.
StreamPath PlanStreamPath(const StreamPathInput& input);

// Creates every folder of a safe plan, in order, one platform call each,
// ignoring the results (existing levels simply stay).  Does nothing for an
// unsafe plan.
void CreateStreamFolders(const StreamPath& path);

// The companion audio folder of a video stream:
// S H\T\N\Events\aud%.2d\YYYYMMDD with the stream's channel and date.
std::string CompanionAudioFolder(const StreamPathInput& input, int channel,
                                 const KezSystemTime& date);
// The folders to create for it, in order (Events, aud%.2d, the date folder).
std::vector<std::string> CompanionAudioFolders(const StreamPathInput& input,
                                               int channel,
                                               const KezSystemTime& date);
// The WAV path of a video file: the companion folder, a backslash and the
// video file name with ".avi" replaced by ".wav", lower-cased.
std::string CompanionAudioPath(const StreamPathInput& input, int channel,
                               const KezSystemTime& date);

// "%.4d%.2d%.2d" of a date (the date folder name).
std::string DateFolderName(const KezSystemTime& date);

}  // namespace kez

#endif  // FILEMGR_DIRECTORY_LAYOUT_H_
