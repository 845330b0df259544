// The small on-disk formats of the recording path, shared by the file
// manager that writes them and the tests and tools that read them back.
//
// Repair journal.  "KezRSW_Repair.ini" in the host executable's folder, an
// INI file (support/ini_file.h).  One section per camera number, "camera%d"
// (the camera number is the int32 at byte 0 of the video format record of
// the manager's most recently opened stream), and per stream id %d five
// keys, written in this order when the file is opened:
//   file%d_Path         full path of the file
//   file%d_width        picture width  (bytes 20..23 of the format record)
//   file%d_height       picture height (bytes 24..27)
//   file%d_codec        codec code     (bytes 32..35)
//   file%d_open_status  1 while the file is open, 0 once it was closed
// Entries are never deleted; a status 1 while no writer runs names a file
// that was not closed properly.
//
// Timeline day file.  "<timeline folder>\<host name>\cam%d\%.4d%.2d%.2d.tl",
// one per camera and local calendar day: 86400 little-endian int32 marks,
// the mark of second s of the day (wall clock, h * 3600 + m * 60 + s) at
// byte 4 * s, followed by 2048 spare bytes, 347648 bytes in all.  A mark is
// 0 where nothing was recorded, else kTimelineMarkRecorded plus
// kTimelineMarkDvr for host type 0 or kTimelineMarkServer for host types 1
// and 2.  The first write of a day creates the file at full size, zero
// filled; later clips overwrite only their own seconds.  A clip that runs
// past midnight continues at the start of the next day's file.  The
// timeline folder is "timeline_folder" in section "timeline" of
// "KezNetwriter.ini" beside the host executable, "timeline" in the
// executable's folder by default.
//
// "TIME" chunk.  The last chunk of a video file closed by its end-of-stream
// request (after the AVI indexes): a TimeRecord, below.
#ifndef FILEMGR_RECORDING_FORMAT_H_
#define FILEMGR_RECORDING_FORMAT_H_

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace kez {

// ---- Repair journal
constexpr char kJournalFileName[] = "KezRSW_Repair.ini";
constexpr char kJournalSection[] = "camera%d";
constexpr char kJournalPathKey[] = "file%d_Path";
constexpr char kJournalWidthKey[] = "file%d_width";
constexpr char kJournalHeightKey[] = "file%d_height";
constexpr char kJournalCodecKey[] = "file%d_codec";
constexpr char kJournalStatusKey[] = "file%d_open_status";
constexpr int kJournalOpen = 1;
constexpr int kJournalClosed = 0;

// ---- Timeline day files
constexpr int64_t kTimelineDaySeconds = 86400;
constexpr int64_t kTimelineMarkBytes = kTimelineDaySeconds * 4;  // 345600
constexpr int64_t kTimelineSpareBytes = 2048;
constexpr int64_t kTimelineFileBytes =
    kTimelineMarkBytes + kTimelineSpareBytes;  // 347648
constexpr int32_t kTimelineMarkRecorded = 1;
constexpr int32_t kTimelineMarkDvr = 8;     // host type 0
constexpr int32_t kTimelineMarkServer = 4;  // host types 1 and 2
// Seconds of marks a stream collects for one file.
constexpr int kTimelineBufferSeconds = 600;
constexpr char kTimelineHostFolder[] = "%s\\%s";
constexpr char kTimelineCameraFolder[] = "%s\\%s\\cam%d";
constexpr char kTimelineDayFile[] = "%s\\%s\\cam%d\\%.4d%.2d%.2d.tl";
constexpr char kTimelineSettingsFile[] = "KezNetwriter.ini";
constexpr char kTimelineSection[] = "timeline";
constexpr char kTimelineFolderKey[] = "timeline_folder";
constexpr char kTimelineDefaultFolder[] = "timeline";

// The mark of a recorded second for a host type code.
constexpr int32_t TimelineMark(int hostType) {
  return kTimelineMarkRecorded + (hostType == 0 ? kTimelineMarkDvr : 0) +
         (hostType == 1 || hostType == 2 ? kTimelineMarkServer : 0);
}

// ---- "TIME" chunk
constexpr char kTimeChunkTag[] = "TIME";
// "%.4d%.2d%.2d%.2d%.2d%.2d%.3d": year, month, day, hour, minute, second,
// millisecond (17 characters).
constexpr char kTimeTextFormat[] = "%.4d%.2d%.2d%.2d%.2d%.2d%.3d";

#pragma pack(push, 1)
// The 140-byte body of the "TIME" chunk.  `seconds` is the file's span in
// whole seconds from its first to its last video frame, plus one;
// `markBytes` four times that.  The texts are NUL-padded.
struct TimeRecord {
  int32_t seconds;
  int32_t markBytes;
  uint8_t reserved8[84];
  uint8_t reserved92[4];
  char startText[20];  // the camera time of the first frame
  char endText[20];    // the camera time of the last frame
  uint8_t reserved136[4];
};
#pragma pack(pop)
static_assert(sizeof(TimeRecord) == 140, "TimeRecord");
static_assert(offsetof(TimeRecord, startText) == 96, "startText");
static_assert(offsetof(TimeRecord, endText) == 116, "endText");

// ---- Overlay text of a video frame (no leading zeros anywhere)
// The first frame of a file: hour, minute, second, year, month, day.
constexpr char kFirstFrameText[] = "Event#1-%d:%d:%d(%d/%d/%d)";
// Every later frame: hour, minute, second, millisecond.
constexpr char kFrameText[] = "#1-%d:%d:%d.%d";
// The longest kFrameText with its terminator: four 16-bit fields.
constexpr size_t kFrameTextBytes = 3 + 4 * 5 + 3 + 1;

// kFrameText of the four fields, with its terminator, into `text` (at least
// kFrameTextBytes); returns its length without the terminator.  The worker
// writes one for every frame, 30 a second for each camera, and printf would
// read the format again each time.
inline size_t FormatFrameText(uint16_t hour, uint16_t minute, uint16_t second,
                              uint16_t millisecond, char* text) {
  char* at = text;
  *at++ = '#';
  *at++ = '1';
  *at++ = '-';
  const uint16_t fields[4] = {hour, minute, second, millisecond};
  const char separators[4] = {':', ':', '.', '\0'};
  for (int i = 0; i < 4; ++i) {
    at = std::to_chars(at, text + kFrameTextBytes, fields[i]).ptr;
    *at++ = separators[i];
  }
  return static_cast<size_t>(at - text) - 1;
}

}  // namespace kez

#endif  // FILEMGR_RECORDING_FORMAT_H_
