// kezctl: an operator's view of what the library has written.  Every
// figure that depends on a rule of the library (which folders form a
// storage group, how free space is counted, what recycling deletes) comes
// from the library's own code, run over a platform that changes nothing
// (dry_run_platform.h).
#ifndef TOOLS_KEZCTL_KEZCTL_H_
#define TOOLS_KEZCTL_KEZCTL_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kez::ctl {

struct Options {
  // "status", "recycle", "timeline", "repair"; "help" (helpTopic: a
  // command or empty) and "version" print and end.
  std::string command;
  std::string helpTopic;
  bool json = false;
  bool prometheus = false;  // status --prometheus
  bool plan = false;       // recycle --plan
  // Storage groups besides those of "RSConfig.ini", as the host gives them
  // (one group per --storage option, paths separated by ';').
  std::vector<std::vector<std::string>> storage;
  int64_t thresholdMB = 1024;  // the library's initial threshold
  int days = 7;                // days of history in the status
  std::vector<uint32_t> keepDays;  // keep-days records for the plan
  // timeline
  int64_t day = 0;  // YYYYMMDD
  std::string host;
  std::string out;
  // repair
  bool dryRun = false;
  std::vector<std::string> files;  // none: the journal's open files
};

// Parses the arguments after the program name; false with a message in
// *error when they cannot be understood.
bool ParseOptions(const std::vector<std::string>& args, Options* options,
                  std::string* error);
// The help of one command, or of the whole tool for an empty name; false
// for a name that is no command.
bool PrintHelp(const std::string& command, std::ostream& out);

// ---- status

struct DriveStatus {
  char letter = 0;
  std::string folder;  // the Linux folder it maps to
  int type = 0;        // kDrive*
  bool hasVolume = false;
  bool notMounted = false;  // "mount=required" and its disk is not mounted
  uint64_t freeBytes = 0;  // available to the caller
  uint64_t totalBytes = 0;
};

struct DayBytes {
  int64_t date = 0;  // YYYYMMDD
  int64_t bytes = 0;
  std::string source;  // "database", "tree" or "none"
};

struct GroupStatus {
  int index = 0;
  std::vector<std::string> paths;
  std::vector<int64_t> freeMB;  // per path, as recycling counts it
  bool recycleable = false;     // at or below the threshold now
  int64_t recordedBytes = 0;    // every recording of the group's tree
  std::vector<DayBytes> days;   // oldest first, today last
  std::optional<double> dailyBytes;        // recent rate
  std::optional<double> daysToThreshold;   // at that rate
  std::optional<double> daysKept;          // of video, once recycling runs
};

struct JournalEntry {
  std::string section;  // "camera<N>"
  int stream = 0;
  std::string path;
  bool exists = false;
  bool inUse = false;  // being written now; else left open by an ended process
};

// A camera's newest recorded second, from its timeline files.
struct CameraLastRecorded {
  std::string host;
  int camera = 0;
  int64_t day = 0;       // YYYYMMDD of the file it was found in
  int32_t second = 0;    // of that day
  int64_t unixTime = 0;  // the start of that second
};

// The times (Unix seconds) the recycle worker leaves in "recycle_status"
// of "KezNetWriter.ini"; unset when it has never written them.
struct PassRecord {
  std::optional<int64_t> lastPass;
  std::optional<int64_t> lastRecycle;
  std::optional<int64_t> lastKeepDays;
};

struct StatusReport {
  int64_t today = 0;  // YYYYMMDD
  int64_t thresholdMB = 0;
  int64_t recycleSizeMB = 0;
  std::vector<DriveStatus> drives;
  std::vector<GroupStatus> groups;
  std::vector<JournalEntry> openFiles;  // listed as open by the journal
  std::vector<CameraLastRecorded> cameras;
  PassRecord passes;
};

StatusReport CollectStatus(const Options& options);
void PrintStatus(const StatusReport& report, bool json, std::ostream& out);
// The report in the Prometheus text exposition format.
void PrintPrometheus(const StatusReport& report, std::ostream& out);
// Every camera of every host folder of the timeline folder that has a
// recorded second, with its newest one; sorted by host and camera.
std::vector<CameraLastRecorded> LastRecordedSeconds();

// ---- recycle --plan

struct PlanStep {
  // "timeline" (timeline files older than "LocalLogKeepDays"),
  // "keep-days", "recycle", or "date-list" (empty date folders that the
  // listing of a recycle pass removes)
  std::string phase;
  int group = -1;     // index of the group the path lies in, -1 none
  std::string path;   // Linux path
  bool folder = false;
  uint64_t bytes = 0;
  uint64_t freeAfterBytes = 0;  // on the path's volume, after this step
};

struct RecyclePlan {
  int64_t thresholdMB = 0;
  int64_t recycleSizeMB = 0;
  struct Group {
    int index = 0;
    std::vector<std::string> paths;
    bool recycleable = false;
  };
  std::vector<Group> groups;
  std::vector<PlanStep> steps;  // in the order the pass would take them
};

RecyclePlan PlanRecycle(const Options& options);
void PrintPlan(const RecyclePlan& plan, bool json, std::ostream& out);

// ---- timeline

// What a second of a camera's day was, as the timeline and the recording
// files tell together.
enum class TimeKind : uint8_t {
  kNotRecorded = 0,  // mark 0
  kOnDisk,     // a mark the library writes, and a recording file covers it
  kGone,       // a mark the library writes, but no recording file covers
               // it any more (recycled, removed by keep-days, deleted)
  kOtherMark,  // a mark the library never writes: not judged
};
constexpr int kTimeKinds = 4;
const char* TimeKindName(TimeKind kind);

// A stretch [start, end) of seconds of the day of one kind.
struct Stretch {
  TimeKind kind = TimeKind::kNotRecorded;
  int32_t start = 0;
  int32_t end = 0;
};

struct CameraTimeline {
  int camera = 0;
  std::string file;
  std::vector<int32_t> marks;  // one per second of the day (86400)
  std::vector<TimeKind> kinds;       // one per second, as marks
  int64_t recordedSeconds = 0;       // every second with a mark
  int64_t seconds[kTimeKinds] = {};  // per kind
  // From the first to the last recorded second, every stretch that is not
  // on disk, in order: gaps (not recorded), gone, other marks.
  std::vector<Stretch> stretches;
  int recordingFiles = 0;  // the camera's video files found for the day
};

struct TimelineDay {
  int64_t day = 0;
  std::string host;
  std::string folder;
  // Whether recording files were looked for: without a storage path there
  // is nowhere to look, and every library mark counts as on disk.
  bool filesLookedFor = false;
  std::vector<CameraTimeline> cameras;
};

// False with a message when the day's files cannot be found.
bool LoadTimeline(const Options& options, TimelineDay* timeline,
                  std::string* error);
void PrintTimeline(const TimelineDay& timeline, std::ostream& out);
// The storage paths of the groups of "RSConfig.ini" and the options.
std::vector<std::string> StoragePathsOf(const Options& options);
// Whether this build can draw pictures.
bool CanDrawPictures();
// Writes the picture of the day; false with a message on failure.
bool DrawTimeline(const TimelineDay& timeline, const std::string& file,
                  std::string* error);

// ---- repair

// Repairs the files (Options::files, else every file the repair journal
// lists as open and no process has in use, with its companion WAV), prints
// a line per file, and marks their journal entries closed.  The exit code:
// 0 when every file was repaired or needed nothing, 1 otherwise.
int RunRepair(const Options& options, std::ostream& out);

// The whole tool: parses, runs, prints; the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err);

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_KEZCTL_H_
