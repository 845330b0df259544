/*
 * Turns a kezctl command line into one command and prints the result as text or, for some
 * commands, JSON. Run hands the arguments to ParseOptions, which fills one Options value that the
 * commands read. Status and plan are made in two steps: a collecting function builds a plain
 * report struct, and a printing function writes it without asking the platform again. The
 * collecting functions run the library's own recycle manager under a DryRunScope, so the deletions
 * it asks for are recorded and not made. RunRepair alone works without that scope, since it has to
 * change files and the repair journal.
 */
#include "tools/kezctl/kezctl.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <set>

#include "filemgr/recording_format.h"
#include "filemgr/repair_journal.h"
#include "platform/mount_point.h"
#include "platform/platform.h"
#include "platform/time_util.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"
#include "tools/kezctl/dry_run_platform.h"
#include "tools/kezctl/in_use.h"
#include "tools/kezctl/json_writer.h"
#include "tools/kezctl/repair.h"

namespace kez::ctl {
namespace {

// Signed and 64 bits wide, so that products with free space in MB do not overflow an int.
constexpr int64_t kMB = 1024 * 1024;

// ---- Arguments

bool ParseInt(const std::string& text, int64_t low, int64_t high,
              int64_t* value) {
  // Accepts the text only when all of it is a decimal number from low to high. strtoll reports
  // overflow through errno alone, which is why errno is cleared first, and the end pointer catches
  // trailing characters: "12x" stops at the x and is refused. On failure *value keeps what it
  // held.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0' || parsed < low ||
      parsed > high) {
    return false;
  }
  *value = parsed;
  return true;
}

// Splits at each ';' and drops empty pieces, so "a;;b;" gives "a" and "b". A text of nothing but
// separators gives an empty list, which ParseOptions refuses.
std::vector<std::string> SplitPaths(const std::string& text) {
  std::vector<std::string> paths;
  size_t start = 0;
  // The test is <= because end is set to text.size() for the last piece; start then becomes size +
  // 1 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) paths.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

// ---- Days

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Takes a date written as YYYYMMDD apart: 20240229 gives 2024, 2 and 29. A day the calendar does
// not have, such as 20230229, gives nullopt. Going through sys_days lets callers step over month
// and year ends by plain subtraction.
std::optional<sys_days> DayOfNumber(int64_t number) {
  const year_month_day ymd{
      std::chrono::year(static_cast<int>(number / 10000)),
      std::chrono::month(static_cast<unsigned>(number / 100 % 100)),
      std::chrono::day(static_cast<unsigned>(number % 100))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// The inverse of DayOfNumber: 5 March 2024 becomes 20240000 + 300 + 5 = 20240305. Such numbers
// sort in date order, but they must not be subtracted from each other to count days.
int64_t NumberOfDay(sys_days day) {
  const year_month_day ymd(day);
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 10000 +
         static_cast<unsigned>(ymd.month()) * 100 +
         static_cast<unsigned>(ymd.day());
}

// The local date as the installed platform tells it, in the same YYYYMMDD form, so it can be
// compared directly with the dates of DayBytes and DateInfo.
int64_t Today() {
  const KezSystemTime now = GetPlatform()->LocalTime();
  return int64_t{now.year} * 10000 + now.month * 100 + now.day;
}

// ---- The library, run over a platform that changes nothing

// Installs the dry-run platform over the current one for the scope.
class DryRunScope {
 public:
  // previous_ is declared before dryRun_ and so is set first; the dry-run platform needs it as its
  // target. Create the scope before any manager that should run on it: locals are destroyed in
  // reverse order, so the manager is gone before the old platform comes back.
  DryRunScope() : previous_(GetPlatform()), dryRun_(previous_) {
    SetPlatform(&dryRun_);
  }
  // The default platform is put back as nullptr, any other by its own pointer.
  ~DryRunScope() {
    SetPlatform(previous_ == Platform::Default() ? nullptr : previous_);
  }
  DryRunPlatform* platform() { return &dryRun_; }
  Platform* real() { return previous_; }

 private:
  Platform* const previous_;
  DryRunPlatform dryRun_;
};

// The configured groups are loaded first, then each --storage option is added as one group of its
// own. Status, plan and timeline paths share this function, so they work from the same groups for
// the same options.
void LoadGroups(const Options& options, CNVRRecycleMgr* mgr) {
  mgr->LoadStorageGroups();
  for (const std::vector<std::string>& paths : options.storage) {
    mgr->AddStorageGroup(paths);
  }
}

// Lists the streams the repair journal marks as open. It works in two steps: the raw text is
// scanned only to learn which sections and path keys exist, then IniFile reads their values. A
// journal that cannot be opened leaves the text empty and gives an empty list.
std::vector<JournalEntry> OpenJournalEntries() {
  Platform* platform = GetPlatform();
  const std::string journalPath =
      platform->ExeFolder() + "\\" + kJournalFileName;
  std::unique_ptr<File> file;
  std::string text;
  if (platform->NewFile(journalPath, OpenMode::kRead, &file).ok()) {
    char buffer[65536];
    size_t got = 0;
    while (file->Read(buffer, sizeof buffer, &got).ok() && got > 0) {
      text.append(buffer, got);
    }
  }
  // The sections and keys present; their values are read the library's way.
  std::vector<std::pair<std::string, int>> streams;
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
    }
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = line.substr(first);
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A header without a closing bracket clears the section, so the keys below it are skipped
      // and not counted for the section before.
      section = close == std::string::npos ? "" : line.substr(1, close - 1);
      continue;
    }
    int camera = 0, stream = 0, used = 0;
    if (std::sscanf(section.c_str(), "camera%d", &camera) != 1) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
      key.pop_back();
    for (char& c : key)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // %n stores how many characters were matched and is not counted in the result. "file0_path"
    // sets used to 10, the key's full length. "file0_path_old" also sets 10 but has 14 characters,
    // and "file0_status" returns 1 with used still 0, so both are refused. That is why used must
    // start at 0 for each line.
    if (std::sscanf(key.c_str(), "file%d_path%n", &stream, &used) == 1 &&
        static_cast<size_t>(used) == key.size()) {
      streams.emplace_back(section, stream);
    }
  }
  std::vector<JournalEntry> entries;
  std::set<std::pair<std::string, int>> seen;
  IniFile journal(journalPath);
  for (const auto& [name, stream] : streams) {
    // A path key repeated within a section would otherwise list the same stream twice.
    if (!seen.insert({name, stream}).second) continue;
    char key[64];
    std::snprintf(key, sizeof key, kJournalStatusKey, stream);
    // A stream that has a path but no status key reads as closed and is left out.
    if (journal.GetInt(name.c_str(), key, kJournalClosed) != kJournalOpen) {
      continue;
    }
    std::snprintf(key, sizeof key, kJournalPathKey, stream);
    JournalEntry entry;
    entry.section = name;
    entry.stream = stream;
    entry.path = journal.GetString(name.c_str(), key, "");
    const std::string mapped = platform->MapPath(entry.path);
    // A path that maps to nothing counts as missing. The in-use probe runs only on a file that
    // exists, so inUse implies exists; the printers and RunRepair test the flags in an order that
    // relies on this.
    entry.exists = !mapped.empty() && platform->FileExists(entry.path);
    entry.inUse = entry.exists && FileInUse(mapped);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The WAV the file manager writes beside a video file of the recording
// tree: "...\Events\camNN\DATE\name.avi" has
// "...\Events\audNN\DATE\name.wav" (lower-cased, as the tree's paths
// are).  Empty for a path outside the tree.
std::string CompanionAudioOf(const std::string& video) {
  std::string lower = video;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last match is taken, so a folder higher up with the same names does not matter.
  const size_t at = lower.rfind("\\events\\cam");
  if (at == std::string::npos || lower.size() < 4 ||
      lower.compare(lower.size() - 4, 4, ".avi") != 0) {
    return "";
  }
  // The pattern has 11 characters and its "cam" starts 8 after the match: one backslash, "events",
  // one backslash. Both replacements keep the length, so "cam07" becomes "aud07" and nothing else
  // moves.
  lower.replace(at + 8, 3, "aud");
  lower.replace(lower.size() - 4, 4, ".wav");
  return lower;
}

// The bytes one group recorded on a day: from the recording database when
// it can tell, else from the date folders of the tree.
DayBytes BytesOfDay(CNVRRecycleMgr* mgr, const StorageGroup& group,
                    int64_t date, const std::vector<DateInfo>& dates) {
  DayBytes result;
  result.date = date;
  result.source = "none";
  DateInfo entry;
  entry.date = date;
  // Finds the day's folder for the database query. When the tree has no folder for the date,
  // entry.folder stays empty and the query goes by the date alone.
  for (const DateInfo& known : dates) {
    if (known.date == date) {
      entry.folder = known.folder;
      break;
    }
  }
  std::vector<RecycleFileInfo> files;
  int64_t after = 0;
  bool fromDatabase = false;
  // Reads the database page by page, each query starting after the newest time seen so far. If the
  // first query fails, fromDatabase stays false and the tree is used instead. A failure on a later
  // page ends the loop but keeps the rows already read.
  for (;;) {
    std::vector<RecycleFileInfo> page;
    if (!mgr->GetFileListFromDB3(entry, &page, group, after)) break;
    fromDatabase = true;
    // A page as long as the query limit may have more behind it: with a limit of 100, a page of
    // 100 asks again and a page of 40 is the last. A limit of 0 or less means no paging.
    const bool paged = mgr->GetQueryCount() > 0 &&
                       page.size() >= static_cast<size_t>(mgr->GetQueryCount());
    int64_t last = after;
    for (const RecycleFileInfo& file : page) last = std::max(last, file.time);
    files.insert(files.end(), page.begin(), page.end());
    // The second test prevents an endless loop: if a full page brings no later time, the next
    // query would be the same one again.
    if (!paged || last <= after) break;
    after = last;
  }
  // A query that succeeds with no rows still counts as an answer: the day gets 0 bytes from
  // "database" and the tree is not consulted.
  if (fromDatabase) {
    result.source = "database";
    // A database of one file answers with every day's rows; a row belongs
    // to the day of its date folder.
    const std::string folder = "\\" + std::to_string(date) + "\\";
    for (const RecycleFileInfo& file : files) {
      if (file.path.find(folder) == std::string::npos) continue;
      // Database rows are scaled by 1024 here, while sizes listed from the tree are added below as
      // plain bytes. The same field has two units depending on where it was filled.
      result.bytes += file.sizeUnits * 1024;
    }
    return result;
  }
  // The loop goes on after a match, so if several entries carry the same date their folders are
  // added up. With no match the source stays "none" and the bytes 0.
  for (const DateInfo& known : dates) {
    if (known.date != date) continue;
    files.clear();
    mgr->FindFileList(known.folder, &files);
    for (const RecycleFileInfo& file : files) result.bytes += file.sizeUnits;
    result.source = "tree";
  }
  return result;
}

// Fills the three forecast fields of a group. They stay unset when there is no complete day with
// data, and PrintStatus then says there is no estimate. It needs freeMB, recordedBytes and days
// filled in beforehand, with days running from oldest to newest.
void Estimate(const StatusReport& report, GroupStatus* group) {
  // The rate of the complete days since recording began in the window.
  double sum = 0;
  int count = 0;
  bool started = false;
  for (const DayBytes& day : group->days) {
    // Today is still being recorded and would pull the average down. It is the last entry, so
    // stopping here loses no complete day.
    if (day.date == report.today) break;
    if (day.bytes > 0) started = true;
    // Empty days before the first recording are left out, later empty days count. Days of 0, 10, 0
    // and 20 GB give 30 GB over 3 days, a rate of 10 GB a day.
    if (!started) continue;
    sum += static_cast<double>(day.bytes);
    ++count;
  }
  if (count == 0 || sum <= 0) return;
  group->dailyBytes = sum / count;
  // The group is recycled once every path is at the threshold; recording
  // fills one path after the other, so the room above it adds up.
  double room = 0;
  // A path already below the threshold adds nothing and does not reduce the room of the others.
  // With a threshold of 1000 MB, free space of 5000 and 900 MB gives 4000 + 0 = 4000 MB.
  for (int64_t free : group->freeMB) {
    room +=
        static_cast<double>(std::max<int64_t>(0, free - report.thresholdMB)) *
        kMB;
  }
  // At 10 GB a day, 40 GB of room and 100 GB already recorded, the threshold is 4 days away and
  // recycling keeps about (40 + 100) / 10 = 14 days.
  group->daysToThreshold = room / *group->dailyBytes;
  group->daysKept =
      (room + static_cast<double>(group->recordedBytes)) / *group->dailyBytes;
}

// One MB is 1024 * 1024 bytes here, so 1572864 bytes print as "1.5 MB". Even the largest uint64_t
// needs only 14 digits before the point and fits the buffer.
std::string Megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / kMB);
  return text;
}

std::string Days(const std::optional<double>& days) {
  if (!days) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f days", *days);
  return text;
}

const char* DriveTypeName(int type) {
  switch (type) {
    case kDriveRemovable:
      return "removable";
    case kDriveFixed:
      return "fixed";
    case kDriveRemote:
      return "remote";
    case kDriveCdrom:
      return "cdrom";
    case kDriveRamdisk:
      return "ramdisk";
    case kDriveNoRootDir:
      return "no-root";
    default:
      return "unknown";
  }
}

// Pairs each key of the pass record with its time, so the JSON and text output list the same keys
// in the same order. The result points into passes, which must outlive it; do not pass a
// temporary.
std::vector<std::pair<const char*, const std::optional<int64_t>*>> PassTimes(
    const PassRecord& passes) {
  return {{kLastPassKey, &passes.lastPass},
          {kLastRecycleKey, &passes.lastRecycle},
          {kLastKeepDaysKey, &passes.lastKeepDays}};
}

// "YYYY-MM-DD hh:mm:ss" of a Unix time, local.
std::string LocalText(int64_t unixTime) {
  KezSystemTime t{};
  // A time that cannot be converted is shown as its plain number.
  if (!UnixToLocal(unixTime, 0, &t)) return std::to_string(unixTime);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// Gives the index of the first group that has a base path above the given Linux path, or -1 when
// there is none. The base paths are mapped first, because recorded removals carry Linux paths.
int GroupOfPath(const std::string& path,
                const std::vector<StorageGroup>& groups) {
  Platform* platform = GetPlatform();
  for (const StorageGroup& group : groups) {
    for (const std::string& base : group.paths) {
      std::string root = platform->MapPath(base);
      while (root.size() > 1 && root.back() == '/') root.pop_back();
      // The character after the root must be a slash: "/data/a" covers "/data/a/x" but not
      // "/data/ab/x". The base folder itself does not match either, since the path must be longer
      // than the root.
      if (!root.empty() && path.size() > root.size() &&
          path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
        return group.index;
      }
    }
  }
  return -1;
}

// Collects what the manager reports while a pass runs.
class PhaseRecorder : public WriterCallback {
 public:
  explicit PhaseRecorder(DryRunPlatform* platform) : platform_(platform) {}
  int KEZ_STDCALL OnEvent(int, int code, intptr_t) override {
    // The number of removals so far is the index the next removal will get, so a mark covers
    // everything recorded from this point on.
    const size_t at = platform_->Removals().size();
    if (code == WRITER_EVENT_KEEPDAYS_BEGIN)
      marks_.push_back({at, "keep-days"});
    if (code == WRITER_EVENT_RECYCLE_BEGIN) marks_.push_back({at, "recycle"});
    if (code == WRITER_EVENT_KEEPDAYS_END || code == WRITER_EVENT_RECYCLE_END) {
      // Once a keep-days or recycle phase has ended, further removals are put down to listing the
      // date folders until another phase begins.
      marks_.push_back({at, "date-list"});
    }
    return 0;
  }
  // Removals from now on belong to `phase` (until the next event).
  void Mark(const std::string& phase) {
    marks_.push_back({platform_->Removals().size(), phase});
  }
  // The phase the removal with that index belongs to.
  std::string PhaseOf(size_t index) const {
    // The last mark at or before the index wins. With marks timeline at 0, keep-days at 3,
    // date-list at 5 and recycle at 5, removal 4 belongs to keep-days and removal 5 to recycle.
    // This works because marks are appended while the count of removals only grows. Before the
    // first mark the phase is "date-list".
    std::string phase = "date-list";
    for (const auto& [at, name] : marks_) {
      if (at > index) break;
      phase = name;
    }
    return phase;
  }

 private:
  DryRunPlatform* const platform_;
  std::vector<std::pair<size_t, std::string>> marks_;
};

// ---- Help

struct CommandHelp {
  const char* name;
  const char* usage;
  const char* summary;
  const char* options;
};

// This table gives the help texts and also decides which command names ParseOptions accepts. A new
// row therefore also needs its options handled in ParseOptions and a branch in Run, which treats a
// command it does not test for as timeline.
constexpr CommandHelp kCommands[] = {
    {"status",
     "kezctl status [--json | --prometheus] [--storage PATH[;PATH...]]... "
     "[--threshold-mb N] [--days N]",
     "Drives, storage groups (free space, days left), the files the repair\n"
     "journal lists as open, and with --prometheus also each camera's last\n"
     "recorded second and the recycle worker's last passes.",
     "  --json               one JSON object\n"
     "  --prometheus         Prometheus text format (node_exporter textfile)\n"
     "  --storage PATHS      a storage group besides those of RSConfig.ini\n"
     "                       (paths separated by ';'; may be repeated)\n"
     "  --threshold-mb N     recycle threshold in MB (default 1024)\n"
     "  --days N             days of history, 1 to 3660 (default 7)\n"},
    {"recycle",
     "kezctl recycle --plan [--json] [--storage PATH[;PATH...]]... "
     "[--threshold-mb N] [--keep-days N]...",
     "What the recycle worker's next pass would delete, in order, with the\n"
     "free space after each step.  Nothing on disk changes.",
     "  --plan               required: only plans are made\n"
     "  --json               one JSON object\n"
     "  --storage PATHS      a storage group besides those of RSConfig.ini\n"
     "  --threshold-mb N     recycle threshold in MB (default 1024)\n"
     "  --keep-days N        a keep-days record of N days (may be repeated)\n"},
    {"timeline",
     "kezctl timeline --day YYYYMMDD [--host NAME] [--storage "
     "PATH[;PATH...]]... [--out FILE.png]",
     "What each camera recorded on a day, from the timeline files: time\n"
     "still on disk, time whose file is gone (recycled or removed by\n"
     "keep-days), time with a mark the library does not write, and time\n"
     "never recorded.",
     "  --day YYYYMMDD       the day (required)\n"
     "  --host NAME          the host folder (default: the only one)\n"
     "  --storage PATHS      a storage group besides those of RSConfig.ini,\n"
     "                       where the recording files are looked for\n"
     "  --out FILE.png       also draw the day as a picture\n"},
    {"repair", "kezctl repair [--dry-run] [FILE...]",
     "Repairs the recordings a recorder left open (by default every file\n"
     "the repair journal lists as open) and marks them closed.",
     "  --dry-run            say what would be done, change nothing\n"
     "  FILE                 a file to repair (Windows or Linux path)\n"},
};

// The result points into the constant table, so it stays valid for the whole run.
const CommandHelp* FindCommand(const std::string& name) {
  for (const CommandHelp& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace

// Checks the whole command line before anything runs. On false, *error holds the message and
// *options may be partly filled, so it must not be used. Help and version are settled first; they
// need no further options.
bool ParseOptions(const std::vector<std::string>& args, Options* options,
                  std::string* error) {
  if (args.empty()) {
    *error = "no command given";
    return false;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    options->command = "help";
    if (args.size() > 2) {
      *error = "help takes one command";
      return false;
    }
    if (args.size() == 2) {
      options->helpTopic = args[1];
      if (FindCommand(options->helpTopic) == nullptr) {
        *error = "no help for \"" + options->helpTopic + "\": it is no command";
        return false;
      }
    }
    return true;
  }
  if (first == "--version") {
    if (args.size() > 1) {
      *error = "--version takes nothing after it";
      return false;
    }
    options->command = "version";
    return true;
  }
  if (FindCommand(first) == nullptr) {
    *error = (!first.empty() && first[0] == '-' ? "unknown option \""
                                                : "unknown command \"") +
             first + "\"";
    return false;
  }
  options->command = first;
  // "COMMAND --help" asks for that command's help, whatever else is given.
  for (size_t i = 1; i < args.size(); ++i) {
    // This search runs before the options are parsed, so "status --bogus --help" shows the help
    // and does not complain about --bogus.
    if (args[i] == "--help" || args[i] == "-h") {
      options->helpTopic = first;
      options->command = "help";
      return true;
    }
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option. The value is taken as it stands, even when it begins with a dash.
    auto value = [&](std::string* into) {
      if (i + 1 >= args.size()) {
        *error = arg + " needs a value";
        return false;
      }
      *into = args[++i];
      return true;
    };
    std::string text;
    int64_t number = 0;
    // Repair is handled apart because it alone takes file names, and none of the options below
    // apply to it.
    if (options->command == "repair") {
      if (arg == "--dry-run") {
        options->dryRun = true;
      } else if (!arg.empty() && arg[0] != '-') {
        options->files.push_back(arg);
      } else {
        *error = "unknown option \"" + arg + "\" for repair";
        return false;
      }
    } else if (arg == "--json" && options->command != "timeline") {
      options->json = true;
    } else if (arg == "--prometheus" && options->command == "status") {
      options->prometheus = true;
    } else if (arg == "--plan" && options->command == "recycle") {
      options->plan = true;
    } else if (arg == "--storage") {
      if (!value(&text)) return false;
      std::vector<std::string> paths = SplitPaths(text);
      if (paths.empty()) {
        *error = "--storage needs at least one path";
        return false;
      }
      // Each --storage makes one group: "--storage a;b --storage c" gives a group of two paths and
      // a group of one.
      options->storage.push_back(std::move(paths));
    } else if (arg == "--threshold-mb" && options->command != "timeline") {
      if (!value(&text)) return false;
      // The upper limit matters: the number is later cast to int32_t for SetThresholdMB.
      if (!ParseInt(text, 0, INT32_MAX, &number)) {
        *error = "--threshold-mb takes a number of megabytes";
        return false;
      }
      options->thresholdMB = number;
    } else if (arg == "--days" && options->command == "status") {
      if (!value(&text)) return false;
      if (!ParseInt(text, 1, 3660, &number)) {
        *error = "--days takes a number from 1 to 3660";
        return false;
      }
      options->days = static_cast<int>(number);
    } else if (arg == "--keep-days" && options->command == "recycle") {
      if (!value(&text)) return false;
      // The limit keeps the cast to uint32_t below exact; 0 days is refused.
      if (!ParseInt(text, 1, UINT32_MAX, &number)) {
        *error = "--keep-days takes a number of days";
        return false;
      }
      options->keepDays.push_back(static_cast<uint32_t>(number));
    } else if (arg == "--day" && options->command == "timeline") {
      if (!value(&text)) return false;
      // Three checks work together: the length refuses padded forms such as "020240305", the range
      // keeps the year within 1900 to 9999, and DayOfNumber refuses days that do not exist, such
      // as 20230229.
      if (text.size() != 8 || !ParseInt(text, 19000101, 99991231, &number) ||
          !DayOfNumber(number)) {
        *error = "--day takes a date YYYYMMDD";
        return false;
      }
      options->day = number;
    } else if (arg == "--host" && options->command == "timeline") {
      if (!value(&options->host)) return false;
    } else if (arg == "--out" && options->command == "timeline") {
      if (!value(&options->out)) return false;
    } else {
      *error = "unknown option \"" + arg + "\" for " + options->command;
      return false;
    }
  }
  if (options->json && options->prometheus) {
    *error = "--json and --prometheus cannot be combined";
    return false;
  }
  if (options->command == "recycle" && !options->plan) {
    *error = "recycle only plans: give --plan";
    return false;
  }
  // Day 0 stands for "not given"; an accepted --day is at least 19000101, so the two cannot be
  // confused.
  if (options->command == "timeline" && options->day == 0) {
    *error = "timeline needs --day YYYYMMDD";
    return false;
  }
  return true;
}

// Gathers everything the status command shows, for all three output forms. The report holds its
// own data and is complete on return, so it can be printed after the dry-run platform has been
// taken away.
StatusReport CollectStatus(const Options& options) {
  DryRunScope scope;
  Platform* platform = GetPlatform();
  StatusReport report;
  report.today = Today();
  report.thresholdMB = options.thresholdMB;

  // Bit i of the mask stands for the letter 'a' + i, so c: is bit 2.
  const uint32_t mask = platform->LogicalDrives();
  for (int i = 0; i < 26; ++i) {
    const char letter = static_cast<char>('a' + i);
    const std::string root = std::string(1, letter) + ":\\";
    const std::string folder = platform->MapPath(root);
    std::string awaitingMount;
    const bool notMounted = DriveAwaitsMount(letter, &awaitingMount);
    // A letter is left out only when all three signs are missing: no mask bit, no mapped folder
    // and no mount being waited for. A configured drive whose mount is absent is thus still
    // listed.
    if ((mask & (1u << i)) == 0 && folder.empty() && !notMounted) continue;
    DriveStatus drive;
    drive.letter = letter;
    drive.folder = notMounted ? awaitingMount : folder;
    drive.notMounted = notMounted;
    drive.type = platform->DriveType(root);
    uint64_t free = 0;
    drive.hasVolume = platform->DiskFreeSpace(root, &drive.freeBytes,
                                              &drive.totalBytes, &free);
    report.drives.push_back(drive);
  }

  CNVRRecycleMgr mgr;
  mgr.SetThresholdMB(static_cast<int32_t>(options.thresholdMB));
  report.recycleSizeMB = mgr.ReadRecycleSize();
  LoadGroups(options, &mgr);
  const std::optional<sys_days> today = DayOfNumber(report.today);
  for (const StorageGroup& group : mgr.GetGroups()) {
    GroupStatus status;
    status.index = group.index;
    status.paths = group.paths;
    // Besides the verdict this fills freeMB, which Estimate needs and which the printers match to
    // the paths by position.
    status.recycleable =
        mgr.IsRecycleable(group, options.thresholdMB, &status.freeMB);
    // Listing the date folders deletes empty ones; here that is only
    // recorded.
    const std::vector<DateInfo> dates = mgr.ListDateInfo(group);
    // Adds up every date folder of the group, not just the days of history asked for, because
    // daysKept needs the full amount on disk.
    for (const DateInfo& date : dates) {
      std::vector<RecycleFileInfo> files;
      mgr.FindFileList(date.folder, &files);
      for (const RecycleFileInfo& file : files)
        status.recordedBytes += file.sizeUnits;
    }
    // Without a valid date for today the list of days stays empty, and so there is no estimate.
    if (today) {
      // Goes from oldest to newest, as Estimate requires: with 7 days, from 6 days back to today.
      // The subtraction is done on calendar days, so the day before 20240301 is 20240229.
      for (int back = options.days - 1; back >= 0; --back) {
        const int64_t date = NumberOfDay(*today - std::chrono::days(back));
        status.days.push_back(BytesOfDay(&mgr, group, date, dates));
      }
    }
    Estimate(report, &status);
    report.groups.push_back(std::move(status));
  }
  report.openFiles = OpenJournalEntries();
  report.cameras = LastRecordedSeconds();
  IniFile record(platform->ExeFolder() + "\\" + kPassRecordFile);
  // A missing key reads as an empty string, which ParseInt refuses, so a pass that is not in the
  // record gives nullopt and prints as "never".
  auto time = [&](const char* key) -> std::optional<int64_t> {
    int64_t value = 0;
    if (!ParseInt(record.GetString(kPassRecordSection, key, ""), 0, INT64_MAX,
                  &value)) {
      return std::nullopt;
    }
    return value;
  };
  report.passes.lastPass = time(kLastPassKey);
  report.passes.lastRecycle = time(kLastRecycleKey);
  report.passes.lastKeepDays = time(kLastKeepDaysKey);
  return report;
}

// Writes the same report in two forms. JSON carries sizes as plain numbers, with the unit in most
// key names; the text form rounds them to MB. A field added to the report has to be added to both
// halves.
void PrintStatus(const StatusReport& report, bool json, std::ostream& out) {
  if (json) {
    JsonWriter w(out);
    w.BeginObject();
    w.Field("today", report.today);
    w.Field("threshold_mb", report.thresholdMB);
    w.Field("recycle_size_mb", report.recycleSizeMB);
    w.BeginArray("drives");
    for (const DriveStatus& d : report.drives) {
      w.BeginObject();
      w.Field("letter", std::string(1, d.letter));
      w.Field("folder", d.folder);
      w.Field("type", DriveTypeName(d.type));
      w.Field("has_volume", d.hasVolume);
      w.Field("not_mounted", d.notMounted);
      w.Field("free_bytes", d.freeBytes);
      w.Field("total_bytes", d.totalBytes);
      w.EndObject();
    }
    w.EndArray();
    w.BeginArray("groups");
    for (const GroupStatus& g : report.groups) {
      w.BeginObject();
      w.Field("index", g.index);
      w.BeginArray("paths");
      for (size_t i = 0; i < g.paths.size(); ++i) {
        w.BeginObject();
        w.Field("path", g.paths[i]);
        // A path without a free-space figure is shown with 0, so the lists need not have the same
        // length.
        w.Field("free_mb", i < g.freeMB.size() ? g.freeMB[i] : int64_t{0});
        w.EndObject();
      }
      w.EndArray();
      w.Field("recycleable", g.recycleable);
      w.Field("recorded_bytes", g.recordedBytes);
      w.BeginArray("days");
      for (const DayBytes& day : g.days) {
        w.BeginObject();
        w.Field("date", day.date);
        w.Field("bytes", day.bytes);
        w.Field("source", day.source);
        w.EndObject();
      }
      w.EndArray();
      w.Field("daily_bytes", g.dailyBytes);
      w.Field("days_to_threshold", g.daysToThreshold);
      w.Field("days_kept", g.daysKept);
      w.EndObject();
    }
    w.EndArray();
    w.BeginArray("open_files");
    for (const JournalEntry& e : report.openFiles) {
      w.BeginObject();
      w.Field("section", e.section);
      w.Field("stream", e.stream);
      w.Field("path", e.path);
      w.Field("exists", e.exists);
      w.Field("state", e.inUse ? "in use" : e.exists ? "left open" : "missing");
      w.EndObject();
    }
    w.EndArray();
    w.BeginArray("cameras");
    for (const CameraLastRecorded& c : report.cameras) {
      w.BeginObject();
      w.Field("host", c.host);
      w.Field("camera", c.camera);
      w.Field("last_recorded_unix", c.unixTime);
      w.EndObject();
    }
    w.EndArray();
    w.BeginObject("recycle_status");
    for (const auto& [key, time] : PassTimes(report.passes)) {
      // The key is written either way, so a reader finds the same keys whether or not a pass has
      // run.
      if (*time) {
        w.Field(key, **time);
      } else {
        w.Field(key, std::optional<double>());
      }
    }
    w.EndObject();
    w.EndObject();
    return;
  }
  out << "Drives\n";
  if (report.drives.empty()) out << "  (none configured)\n";
  for (const DriveStatus& d : report.drives) {
    out << "  " << d.letter << ":  " << DriveTypeName(d.type) << "  ";
    if (d.hasVolume) {
      out << Megabytes(d.freeBytes) << " free of " << Megabytes(d.totalBytes);
    } else if (d.notMounted) {
      out << "not mounted";
    } else {
      out << "no volume";
    }
    out << "  (" << (d.folder.empty() ? "-" : d.folder) << ")\n";
  }
  out << "Storage groups (threshold " << report.thresholdMB
      << " MB, Recycle_size " << report.recycleSizeMB << " MB)\n";
  if (report.groups.empty()) out << "  (none)\n";
  for (const GroupStatus& g : report.groups) {
    out << "  group " << g.index
        << (g.recycleable ? "  at threshold: recycling now" : "") << "\n";
    for (size_t i = 0; i < g.paths.size(); ++i) {
      out << "    " << g.paths[i] << "  "
          << (i < g.freeMB.size() ? g.freeMB[i] : 0) << " MB free\n";
    }
    out << "    recorded " << Megabytes(static_cast<uint64_t>(g.recordedBytes))
        << " in all\n";
    for (const DayBytes& day : g.days) {
      out << "    " << day.date << "  "
          << Megabytes(static_cast<uint64_t>(day.bytes)) << "  (" << day.source
          << ")\n";
    }
    if (g.dailyBytes) {
      out << "    at " << Megabytes(static_cast<uint64_t>(*g.dailyBytes))
          << " a day: threshold in " << Days(g.daysToThreshold)
          << ", recycling keeps about " << Days(g.daysKept) << "\n";
    } else {
      out << "    no complete day recorded yet: no estimate\n";
    }
  }
  out << "Files the repair journal lists as open\n";
  if (report.openFiles.empty()) out << "  (none)\n";
  for (const JournalEntry& e : report.openFiles) {
    out << "  " << e.path << "  "
        << (e.inUse    ? "in use"
            : e.exists ? "left open"
                       : "missing")
        << "  (" << e.section << ", stream " << e.stream << ")\n";
  }
  out << "Newest recorded second per camera (timeline files)\n";
  if (report.cameras.empty()) out << "  (none)\n";
  for (const CameraLastRecorded& c : report.cameras) {
    out << "  " << c.host << " cam" << c.camera << "  " << LocalText(c.unixTime)
        << "\n";
  }
  out << "Recycle worker (\"" << kPassRecordSection << "\" of "
      << kPassRecordFile << ")\n";
  for (const auto& [key, time] : PassTimes(report.passes)) {
    out << "  " << key << "  " << (*time ? LocalText(**time) : "never") << "\n";
  }
}

// Runs the worker's real code on the dry-run platform and turns the recorded removals into steps.
// Nothing predicts separately what would be deleted, so the plan follows the library's own rules.
RecyclePlan PlanRecycle(const Options& options) {
  DryRunScope scope;
  RecyclePlan plan;
  plan.thresholdMB = options.thresholdMB;
  CNVRRecycleMgr mgr;
  mgr.SetThresholdMB(static_cast<int32_t>(options.thresholdMB));
  plan.recycleSizeMB = mgr.ReadRecycleSize();
  LoadGroups(options, &mgr);
  for (uint32_t days : options.keepDays) {
    KDInfo record{};
    record.bEnable = 1;
    // The number of days is part of the id, so --keep-days 7 and --keep-days 30 make records with
    // different ids, "kezctl7" and "kezctl30".
    std::snprintf(record.czGUID, sizeof record.czGUID, "kezctl%u", days);
    record.channel = -1;
    record.dwDays = days;
    mgr.SetKeepDays(record);
  }
  // Groups and their state are read before the pass. Afterwards the dry-run platform reports the
  // freed space, and a group that was at the threshold could look as if it were not.
  const std::vector<StorageGroup> groups = mgr.GetGroups();
  for (const StorageGroup& group : groups) {
    RecyclePlan::Group g;
    g.index = group.index;
    g.paths = group.paths;
    g.recycleable = mgr.IsRecycleable(group, options.thresholdMB);
    plan.groups.push_back(std::move(g));
  }
  PhaseRecorder phases(scope.platform());
  mgr.SetCallback(&phases);
  // The worker's first cycle: old timeline files, then the pass (keep-days,
  // then recycling).
  phases.Mark("timeline");
  mgr.CleanTimelineFiles(mgr.ReadLocalLogKeepDays());
  mgr.RecyclePass(true);
  // phases is declared after mgr and so destroyed before it; the manager must not keep a pointer
  // to it.
  mgr.SetCallback(nullptr);

  // Free space after each step: the real figure plus what the plan freed
  // on that volume up to it.
  std::map<std::string, uint64_t> freedSoFar;
  const std::vector<RecordedRemoval> removals = scope.platform()->Removals();
  // The index links a removal to its phase, so this loop must walk the list in recorded order.
  for (size_t i = 0; i < removals.size(); ++i) {
    const RecordedRemoval& removal = removals[i];
    PlanStep step;
    step.phase = phases.PhaseOf(i);
    step.group = GroupOfPath(removal.path, groups);
    step.path = removal.path;
    step.folder = removal.folder;
    step.bytes = removal.bytes;
    uint64_t available = 0, total = 0;
    // The real figure is needed here: the dry-run DiskFreeSpace already includes everything the
    // plan freed and would count it twice. A path without a volume still gives a step, but without
    // a free-space figure.
    if (scope.platform()->RealVolumeSpace(removal.path, &available, &total)) {
      const std::string key = scope.platform()->VolumeKey(removal.path);
      freedSoFar[key] += removal.bytes;
      // With 500 MB free and files of 100 and 50 MB on the same volume, the steps show 600 and 650
      // MB. Other volumes have sums of their own, a folder adds 0, and the result is capped at the
      // size of the volume.
      step.freeAfterBytes = available + freedSoFar[key];
      if (total > 0) step.freeAfterBytes = std::min(step.freeAfterBytes, total);
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

// JSON lists the steps in the order of the whole pass, each with its group. The text form sorts
// them by group and keeps that order only within each one.
void PrintPlan(const RecyclePlan& plan, bool json, std::ostream& out) {
  if (json) {
    JsonWriter w(out);
    w.BeginObject();
    w.Field("threshold_mb", plan.thresholdMB);
    w.Field("recycle_size_mb", plan.recycleSizeMB);
    w.BeginArray("groups");
    for (const RecyclePlan::Group& g : plan.groups) {
      w.BeginObject();
      w.Field("index", g.index);
      w.BeginArray("paths");
      for (const std::string& path : g.paths) w.Value(path);
      w.EndArray();
      w.Field("recycleable", g.recycleable);
      w.EndObject();
    }
    w.EndArray();
    w.BeginArray("steps");
    for (const PlanStep& s : plan.steps) {
      w.BeginObject();
      w.Field("phase", s.phase);
      w.Field("group", s.group);
      w.Field("path", s.path);
      w.Field("kind", s.folder ? "folder" : "file");
      w.Field("bytes", s.bytes);
      w.Field("free_after_bytes", s.freeAfterBytes);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return;
  }
  out << "Recycle plan (threshold " << plan.thresholdMB << " MB, Recycle_size "
      << plan.recycleSizeMB << " MB)\n";
  for (const RecyclePlan::Group& g : plan.groups) {
    out << "group " << g.index << ":";
    for (const std::string& path : g.paths) out << " " << path;
    out << (g.recycleable ? "  (at threshold)" : "  (above threshold)") << "\n";
    int shown = 0;
    for (const PlanStep& s : plan.steps) {
      if (s.group != g.index) continue;
      ++shown;
      out << "  " << s.phase << "  delete " << (s.folder ? "folder " : "")
          << s.path;
      if (!s.folder) out << "  " << Megabytes(s.bytes);
      out << "  -> " << Megabytes(s.freeAfterBytes) << " free\n";
    }
    if (shown == 0) out << "  nothing to delete\n";
  }
  // Steps with group -1 matched no group above and would otherwise not be shown. The heading is
  // printed once, before the first of them.
  bool header = false;
  for (const PlanStep& s : plan.steps) {
    if (s.group >= 0) continue;
    if (!header) out << "outside the storage groups:\n";
    header = true;
    out << "  " << s.phase << "  delete " << (s.folder ? "folder " : "")
        << s.path << "\n";
  }
}

// Repairs either the files named or, by default, those the journal lists as open. It first builds
// a list of targets and then handles them one by one, so a failure does not stop the rest. The
// result is 1 if any target was not found or not brought to a finished state, else 0; files
// skipped because they are in use do not count as failures.
int RunRepair(const Options& options, std::ostream& out) {
  Platform* platform = GetPlatform();
  struct Target {
    std::string path;
    const JournalEntry* entry = nullptr;  // the journal's, when it lists it
    bool companion = false;               // the entry's WAV
  };
  // The targets point into this vector, so it must stay unchanged until the last one is handled.
  const std::vector<JournalEntry> entries = OpenJournalEntries();
  std::vector<Target> targets;
  bool failed = false;
  auto inUse = [&](const std::string& path) {
    const std::string mapped = platform->MapPath(path);
    return !mapped.empty() && FileInUse(mapped);
  };
  // A recorder that dies before its first flush leaves the file it had
  // just created empty: nothing was recorded, so nothing is broken.
  auto empty = [&](const std::string& path) {
    FindData info;
    return platform->GetFileInfo(path, &info).ok() &&
           (info.attributes & kAttrDirectory) == 0 && info.size == 0;
  };
  if (options.files.empty()) {
    for (const JournalEntry& entry : entries) {
      if (!entry.exists) {
        out << entry.path << ": missing, nothing to repair\n";
        continue;
      }
      if (entry.inUse) {
        out << entry.path << ": in use by a running recorder, skipped\n";
        continue;
      }
      if (empty(entry.path)) {
        out << entry.path << ": empty, nothing to repair\n";
      } else {
        targets.push_back({entry.path, &entry, false});
      }
      // The audio file is looked at even when the video is empty, because the two are judged
      // separately. It goes in right after its video and carries the same journal entry.
      const std::string audio = CompanionAudioOf(entry.path);
      if (!audio.empty() && platform->FileExists(audio)) {
        if (empty(audio)) {
          out << audio << ": empty, nothing to repair\n";
        } else {
          targets.push_back({audio, &entry, true});
        }
      }
    }
    if (entries.empty()) out << "the repair journal lists no open file\n";
  } else {
    for (const std::string& file : options.files) {
      // Paths are compared after mapping, so a Windows and a Linux spelling of one file find the
      // same journal entry. A file the journal does not list is still repaired, but then no entry
      // is marked closed. Only the files named are handled; their WAV is not added.
      const std::string mapped = platform->MapPath(file);
      Target target{file, nullptr, false};
      for (const JournalEntry& entry : entries) {
        if (!mapped.empty() && platform->MapPath(entry.path) == mapped) {
          target.entry = &entry;
        }
      }
      targets.push_back(target);
    }
  }
  const std::string journalPath =
      platform->ExeFolder() + "\\" + kJournalFileName;
  for (const Target& target : targets) {
    if (!platform->FileExists(target.path)) {
      out << target.path << ": not found\n";
      failed = true;
      continue;
    }
    // Checked again right before the file is opened: a recorder may have
    // started on it since the journal was read.
    if (inUse(target.path)) {
      out << target.path << ": in use by a running recorder, skipped\n";
      continue;
    }
    const RepairReport report = RepairRecording(target.path, options.dryRun);
    out << target.path << ": " << report.detail << "\n";
    // A recording that was already complete counts as done too, so its journal entry gets closed
    // as well.
    const bool done = report.outcome == RepairOutcome::kRepaired ||
                      report.outcome == RepairOutcome::kComplete;
    if (!done) failed = true;
    // The entry is closed only after its own file is done; otherwise it stays open and a later run
    // finds it again. The WAV shares the entry of its video and must not close it.
    if (!done || target.entry == nullptr || target.companion) continue;
    if (options.dryRun) {
      out << "  would mark " << target.entry->section << " stream "
          << target.entry->stream << " closed in the repair journal\n";
    } else {
      JournalMarkClosed(journalPath, target.entry->section,
                        target.entry->stream);
      out << "  marked " << target.entry->section << " stream "
          << target.entry->stream << " closed in the repair journal\n";
    }
  }
  return failed ? 1 : 0;
}

// Collects the paths to search for recordings: those of the manager's groups first, then any
// --storage path not among them yet. Paths are compared as plain text, so two spellings of one
// folder both stay in the list.
std::vector<std::string> StoragePathsOf(const Options& options) {
  DryRunScope scope;
  CNVRRecycleMgr mgr;
  LoadGroups(options, &mgr);
  std::vector<std::string> paths;
  for (const StorageGroup& group : mgr.GetGroups()) {
    paths.insert(paths.end(), group.paths.begin(), group.paths.end());
  }
  // Files are looked for also below a path whose group the manager leaves
  // out for covering drives of another group.
  for (const std::vector<std::string>& group : options.storage) {
    for (const std::string& path : group) {
      if (std::find(paths.begin(), paths.end(), path) == paths.end())
        paths.push_back(path);
    }
  }
  return paths;
}

// An empty name prints the general help. False means the name is no command, and nothing has been
// written then.
bool PrintHelp(const std::string& name, std::ostream& out) {
  if (!name.empty()) {
    const CommandHelp* command = FindCommand(name);
    if (command == nullptr) return false;
    out << "usage: " << command->usage << "\n\n"
        << command->summary << "\n\nOptions:\n"
        << command->options;
    return true;
  }
  out << "usage: kezctl COMMAND [OPTION...]\n"
         "       kezctl help COMMAND | --help | --version\n\n"
         "An operator's view of what the KezLocalWriter library has written.\n"
         "It reads the library's settings (KEZ_DRIVES, KEZ_EXE_FOLDER,\n"
         "KEZ_LOCK_DIR) and, but for repair, changes nothing on disk.\n\n"
         "Commands:\n";
  for (const CommandHelp& command : kCommands) {
    out << "  " << command.usage << "\n";
  }
  out << "\nExit status: 0 done, 1 the command failed, 2 arguments not "
         "understood.\n"
         "See 'kezctl help COMMAND' and the manual page kezctl(1).\n";
  return true;
}

// Returns the exit status: 0 for success, 1 when the command failed, 2 when the arguments were not
// understood. Results go to out and errors to err, so output that is redirected stays free of
// messages.
int Run(const std::vector<std::string>& args, std::ostream& out,
        std::ostream& err) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    err << "kezctl: " << error << "\n";
    // When the command itself was recognised, its own usage line is shown; a mistake in "status
    // --foo" is answered with the usage of status.
    const CommandHelp* command = args.empty() ? nullptr : FindCommand(args[0]);
    if (command != nullptr) {
      err << "usage: " << command->usage << "\n"
          << "Try 'kezctl help " << command->name << "' for more.\n";
    } else {
      err << "usage: kezctl COMMAND [OPTION...]\n"
          << "Try 'kezctl --help' for more.\n";
    }
    return 2;
  }
  if (options.command == "help") {
    // The result can be ignored: ParseOptions lets through only an empty topic or the name of a
    // command.
    PrintHelp(options.helpTopic, out);
    return 0;
  }
  if (options.command == "version") {
    out << "kezctl " << KEZ_VERSION << " (KezLocalWriter)\n";
    return 0;
  }
  // An exception derived from std::exception ends as a message and status 1, like any other
  // failure of a command.
  try {
    if (options.command == "status") {
      const StatusReport report = CollectStatus(options);
      if (options.prometheus) {
        PrintPrometheus(report, out);
      } else {
        PrintStatus(report, options.json, out);
      }
      return 0;
    }
    if (options.command == "repair") return RunRepair(options, out);
    if (options.command == "recycle") {
      PrintPlan(PlanRecycle(options), options.json, out);
      return 0;
    }
    // Only timeline is left at this point, since every other command has returned above.
    TimelineDay timeline;
    if (!LoadTimeline(options, &timeline, &error)) {
      err << "kezctl: " << error << "\n";
      return 1;
    }
    PrintTimeline(timeline, out);
    if (!options.out.empty()) {
      // The text has been printed by now, so a picture that cannot be drawn changes the exit
      // status to 1 but does not lose the timeline.
      if (!CanDrawPictures()) {
        err << "kezctl: this build draws no pictures (cairo was not found)\n";
        return 1;
      }
      if (!DrawTimeline(timeline, options.out, &error)) {
        err << "kezctl: " << error << "\n";
        return 1;
      }
      out << "picture written to " << options.out << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    err << "kezctl: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kez::ctl
