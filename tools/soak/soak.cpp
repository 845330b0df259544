// A recorder's months in compressed time: records 16 cameras through the
// eight exports with every clock of the library running fast, restarts the
// host every virtual day (half of the restarts by SIGKILL, each followed by
// `kezctl repair`), holds the recording database busy for a while each day,
// takes the mount=required drive's disk away for an hour once a week, steps
// the clock back an hour once and forward a day once, and checks every
// virtual hour that storage stays sound:
//
//   kez_soak --folder /tmp/kez-soak            # the default run, 103 days
//   kez_soak --folder /tmp/kez-soak --short    # 14 days, for CI
//
// The run: 2027-12-01 to 2028-03-02 (a year end, 29 February, month ends),
// then the recorder is off until 2028-03-24 and records over the spring
// change (26 March), off again until 2028-10-26 and records over the autumn
// change (29 October) into November; Europe/Berlin.  The host is this
// program with --child (soak_host.h); the clock is shared (scaled_clock.h)
// and stands still while the soak checks.  A failed check prints what and
// when; the exit status is 0 when every check passed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/soak/scaled_clock.h"
#include "tools/soak/soak_host.h"

namespace fs = std::filesystem;

namespace {

using kez::soak::SharedClock;

constexpr uint64_t kTimelineFileSize = 347648;
constexpr uint64_t kTimelineMarkBytes = 345600;
constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;
// Frames are refused below 1 GB free.
constexpr int64_t kFreeLimitMb = 1024;
// A finished file's row may wait in the library's queue while the
// database is busy; longer than this is a lost row.
constexpr int64_t kRowGraceMs = 3 * kHourMs;

struct Segment {
  int year, month, day;
  int days;
};

struct Options {
  std::string folder;
  bool child = false;
  int run = 0;
  bool shortForm = false;
  bool mount = true;
  double rate = 4800;
  uint32_t seed = 1;
  int capacityMb = 11136;  // drives D and E
  int capacityFMb = 10944;
  std::string kezctl;
  kez::soak::SoakLayout layout;
  std::vector<Segment> segments;
  // Run days (counted from 0) and hours of the time corrections.
  int stepBackDay = 10, stepForwardDay = 20;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kez_soak --folder DIR [--short] [--days N] [--rate R]\n"
               "         [--fps F] [--roll-minutes M] [--keep-days N]\n"
               "         [--no-mount] [--seed S] [--kezctl PATH]\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  int days = 0;
  bool rateGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&] {
      ++i;
      return v;
    };
    if (a == "--child") {
      o->child = true;
    } else if (a == "--short") {
      o->shortForm = true;
    } else if (a == "--no-mount") {
      o->mount = false;
    } else if (v == nullptr) {
      return false;
    } else if (a == "--folder") {
      o->folder = take();
    } else if (a == "--run") {
      o->run = std::atoi(take());
    } else if (a == "--days") {
      days = std::atoi(take());
    } else if (a == "--rate") {
      o->rate = std::atof(take());
      rateGiven = true;
    } else if (a == "--fps") {
      o->layout.fps = std::atof(take());
    } else if (a == "--roll-minutes") {
      o->layout.rollMinutes = std::atof(take());
    } else if (a == "--keep-days") {
      o->layout.keepDays = std::atoi(take());
    } else if (a == "--seed") {
      o->seed = static_cast<uint32_t>(std::strtoul(take(), nullptr, 10));
    } else if (a == "--kezctl") {
      o->kezctl = take();
    } else {
      return false;
    }
  }
  if (o->folder.empty() || o->rate <= 0 || o->layout.fps <= 0 ||
      o->layout.rollMinutes <= 0) {
    return false;
  }
  o->folder = fs::absolute(o->folder).lexically_normal().string();
  if (o->folder.size() > 1 && o->folder.back() == '/') o->folder.pop_back();
  o->layout.folder = o->folder;
  if (o->shortForm) {
    // The spring change and a month end.
    o->segments = {{2028, 3, 20, days > 0 ? days : 14}};
    if (!rateGiven) o->rate = 6000;
    o->stepBackDay = 3;
    o->stepForwardDay = 8;
  } else if (days > 0) {
    o->segments = {{2027, 12, 1, days}};
  } else {
    o->segments = {{2027, 12, 1, 92}, {2028, 3, 24, 5}, {2028, 10, 26, 6}};
  }
#ifdef KEZ_KEZCTL
  if (o->kezctl.empty()) o->kezctl = KEZ_KEZCTL;
#endif
  return true;
}

template <typename Map>
std::set<std::string> Keys(const Map& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) {
    (void)value;
    keys.insert(key);
  }
  return keys;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int64_t LocalMidnightMs(int year, int month, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t)) * 1000;
}

struct tm LocalOf(int64_t unixMs) {
  const time_t seconds = static_cast<time_t>(unixMs / 1000);
  struct tm t {};
  localtime_r(&seconds, &t);
  return t;
}

// "YYYYMMDD" of a local time.
std::string DateText(const struct tm& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday);
  return text;
}

std::string WhenText(int64_t unixMs) {
  const struct tm t = LocalOf(unixMs);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %s",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_isdst > 0 ? "CEST" : "CET");
  return text;
}

// Days from 1970-01-01 of a "YYYYMMDD" text.
int64_t DayNumber(const std::string& date) {
  const int y = std::atoi(date.substr(0, 4).c_str());
  const unsigned m =
      static_cast<unsigned>(std::atoi(date.substr(4, 2).c_str()));
  const unsigned d =
      static_cast<unsigned>(std::atoi(date.substr(6, 2).c_str()));
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

bool IsDateName(const std::string& name) {
  return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) {
           return c >= '0' && c <= '9';
         });
}

// ---------------------------------------------------------------------------
// What a recording's path says.

struct Recording {
  std::string path;   // as found
  std::string key;    // lower case, the key of every set below
  std::string stamp;  // "YYYYMMDDhhmmss" from the name, local time
  std::string dateFolder;
  std::string host;
  int channel = 0;
  uint64_t size = 0;
  bool wav = false;
};

bool ParseRecording(const fs::path& path, Recording* r) {
  const std::string name = path.filename().string();
  const std::string lower = Lower(name);
  const bool avi = EndsWith(lower, ".avi");
  r->wav = EndsWith(lower, ".wav");
  if (!avi && !r->wav) return false;
  const std::string stem = path.stem().string();
  if (stem.size() < 5 + 14 + 3 || Lower(stem.substr(0, 5)) != "event")
    return false;
  r->stamp = stem.substr(5, 14);
  r->channel = std::atoi(stem.substr(5 + 14, 3).c_str());
  r->path = path.string();
  r->key = Lower(r->path);
  for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path()) {
    const std::string part = p.filename().string();
    if (r->dateFolder.empty() && IsDateName(part)) r->dateFolder = part;
    if (Lower(part) == Lower(kez::soak::kFirstHost) ||
        Lower(part) == Lower(kez::soak::kSecondHost)) {
      r->host = Lower(part);
      break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The soak.

struct DayRow {
  std::string date;
  std::set<std::string> streams;
  uint64_t written = 0, deleted = 0;
  int64_t lowestFreeMb = INT64_MAX;
  uint64_t dbRows = 0, journalBytes = 0, rssKb = 0, fds = 0, threads = 0;
  uint64_t refused = 0, errors = 0, sentFrames = 0;
  int hours = 0;
};

class Soak {
 public:
  explicit Soak(Options o) : o_(std::move(o)), random_(o_.seed) {}
  int Run();

 private:
  // Setup.
  bool Prepare();
  void PrepareMounts();
  // The host.
  bool StartHost();
  void StopHost(bool kill);
  void Repair();
  // Time.
  void SleepUntilWall(int64_t unixMs);
  // Checks.
  void Fault(const std::string& what);
  void HourlyCheck();
  void ScanRecordings();
  void ReadLogs();
  void CheckDatabases();
  void CheckRetention();
  void CheckBounded();
  void SampleHost();
  void DecodeSample();
  void EndDay();
  void PrintTable();
  // Events.
  void HoldDatabase(bool hold);
  void DriveAway(bool away);
  void CheckBareMountFolder();
  void CheckTimelineSizes(bool all);

  std::string LocalPath(std::string p) const;
  std::string Today() const { return DateText(LocalOf(clock_.UnixMs())); }

  Options o_;
  std::mt19937 random_;
  SharedClock clock_;
  pid_t host_ = -1;
  int run_ = 0;
  bool killNext_ = true;
  bool mounted_ = false;
  bool driveAway_ = false;
  bool driveBackHour_ = false;
  // Keep-days passes ended when the day's host began.
  uint64_t keepDaysEndsAtDayStart_ = 0;
  // Files announced finished between the last check and a kill.
  std::set<std::string> killWindow_;
  uint64_t rowsLostToKills_ = 0;
  std::string fStore_;  // where the mount=required drive's files live

  std::vector<std::string> faults_;
  std::map<std::string, int> faultKinds_;
  // Rows found without their file once: a fault if still so an hour later
  // (a deletion is announced just after the file is gone).
  std::map<std::string, bool> rowsMissingOnce_;  // key -> after a kill
  bool killedSinceCheck_ = false;
  uint64_t noticesLostToKills_ = 0;
  std::vector<DayRow> days_;
  DayRow* day_ = nullptr;

  // What the logs and scans say.
  std::map<std::string, Recording> onDisk_;  // key -> recording
  std::set<std::string> deleted_;            // keys
  std::map<std::string, int64_t> finished_;  // key -> virtual ms first seen
  std::map<std::string, std::string> finishedPaths_;  // key -> as logged
  size_t deletedOffset_ = 0, recordsOffset_ = 0;
  std::string frontier_;  // newest stamp recycling deleted (unprotected)
  std::set<std::string> reportedRows_;
  // Database files: rows by file, and when each was last read.
  struct DbFile {
    int64_t mtimeNs = -1;
    uint64_t size = 0;
    std::vector<std::string> rows;  // keys
  };
  std::map<std::string, DbFile> dbs_;
  sqlite3* busy_ = nullptr;
  // Resource figures of the first virtual day, and of later ones.
  uint64_t baseRss_ = 0, baseFds_ = 0, baseThreads_ = 0;
  uint64_t baseJournal_ = 0, baseNever_ = 0, baseLocks_ = 0, baseIni_ = 0;
  int64_t lowestFreeMb_ = INT64_MAX;
};

void Soak::Fault(const std::string& what) {
  const std::string line =
      "FAULT at " + WhenText(clock_.UnixMs()) + ": " + what;
  if (faults_.size() < 200) std::fprintf(stderr, "%s\n", line.c_str());
  faults_.push_back(line);
  // Every fault in the folder; by kind (its words without paths and
  // figures) in the summary.
  std::ofstream(o_.folder + "/faults.log", std::ios::app) << line << "\n";
  std::string kind;
  std::istringstream words(what);
  for (std::string word; words >> word;) {
    if (word.find_first_of("/\\0123456789") != std::string::npos) continue;
    kind += (kind.empty() ? "" : " ") + word;
  }
  ++faultKinds_[kind];
}

std::string Soak::LocalPath(std::string p) const {
  if (p.size() >= 2 && p[1] == ':') {
    const char letter = static_cast<char>(std::tolower(p[0]));
    const std::string root =
        letter == 'f' ? fStore_
                      : o_.folder + "/drive-" + std::string(1, letter);
    p = root + "/" + p.substr(2);
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  return Lower(fs::path(p).lexically_normal().string());
}

bool Soak::Prepare() {
  std::error_code ec;
  fs::remove_all(o_.folder, ec);
  for (const char* sub :
       {"lib", "drive-d", "drive-e", "drive-f", "f-store", "locks"}) {
    fs::create_directories(o_.folder + "/" + sub, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s/%s: %s\n", o_.folder.c_str(), sub,
                   ec.message().c_str());
      return false;
    }
  }
  fStore_ = o_.folder + "/f-store";
  // One database file per day; recycling gains 64 MB above the threshold.
  WriteFile(o_.folder + "/VersionInfo.ini",
            "[product_info]\nversion_number=123130101\n");
  // The recording server's storage group: every drive of the cameras.
  WriteFile(o_.folder + "/RSConfig.ini",
            "[RS Storage Group Num]\nGroup Num=1\n[Storage Group0]\n"
            "Path Num=3\n[Group0 Path0]\nPath=D:\\rec\\\n"
            "[Group0 Path1]\nPath=E:\\rec\\\n[Group0 Path2]\n"
            "Path=F:\\rec\\\n");
  WriteFile(o_.folder + "/lib/KezNetWriter.ini",
            "[setting]\nRecycle_size=64\n");
  PrepareMounts();

  std::string drives = "d=" + o_.folder +
                       "/drive-d,capacity_mb=" + std::to_string(o_.capacityMb) +
                       ";e=" + o_.folder +
                       "/drive-e,capacity_mb=" + std::to_string(o_.capacityMb);
  if (mounted_) {
    drives += ";f=" + o_.folder +
              "/drive-f,capacity_mb=" + std::to_string(o_.capacityFMb) +
              ",mount=required";
  }
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  setenv("KEZ_DRIVES", drives.c_str(), 1);
  setenv("KEZ_EXE_FOLDER", o_.folder.c_str(), 1);
  setenv("KEZ_LOCK_DIR", (o_.folder + "/locks").c_str(), 1);
  if (std::getenv("KEZ_DEBUG_OUTPUT") == nullptr) unsetenv("KEZ_DEBUG_OUTPUT");

  kez::media::H264Clip clip;
  kez::media::WavData audio;
  std::string error;
  if (!kez::soak::LoadSoakMedia(&clip, &audio, &error)) {
    std::fprintf(stderr, "media: %s\n", error.c_str());
    return false;
  }
  const Segment& first = o_.segments.front();
  if (!clock_.Create(o_.folder + "/clock",
                     LocalMidnightMs(first.year, first.month, first.day),
                     &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (o_.kezctl.empty() || access(o_.kezctl.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "kezctl not found (--kezctl PATH)\n");
    return false;
  }
  return true;
}

// The mount=required drive: a tmpfs of the soak's own mount namespace keeps
// its files, and a bind mount of it on the drive's folder is the disk that
// goes away and comes back.
void Soak::PrepareMounts() {
  if (!o_.mount) {
    std::printf("the mount=required drive is left out (--no-mount)\n");
    return;
  }
  const std::string store = o_.folder + "/f-store";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("soak-f", store.c_str(), "tmpfs", 0, "size=3g") != 0) {
    std::printf(
        "the mount=required drive is left out: this machine cannot mount "
        "(%s)\n",
        std::strerror(errno));
    return;
  }
  fStore_ = store + "/disk";
  fs::create_directories(fStore_);
  mounted_ = true;
  DriveAway(false);
}

void Soak::DriveAway(bool away) {
  if (!mounted_) return;
  const std::string drive = o_.folder + "/drive-f";
  if (away) {
    // Pulled while files are open on it, as a lazy unmount leaves them.
    if (umount2(drive.c_str(), MNT_DETACH) != 0)
      Fault("cannot unmount drive F: " + std::string(std::strerror(errno)));
  } else if (mount(fStore_.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr) !=
             0) {
    Fault("cannot mount drive F: " + std::string(std::strerror(errno)));
  }
  driveAway_ = away;
  // The platform looks at a mount again when its last look is half a
  // second old, in real time: the clock stands meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

void Soak::CheckBareMountFolder() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(o_.folder + "/drive-f", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec))
      Fault(it->path().string() +
            ": written into the mount folder while its disk was away");
  }
}

bool Soak::StartHost() {
  ++run_;
  const std::string ready = o_.folder + "/ready";
  std::error_code ec;
  fs::remove(ready, ec);
  char fps[32], roll[32];
  std::snprintf(fps, sizeof fps, "%g", o_.layout.fps);
  std::snprintf(roll, sizeof roll, "%g", o_.layout.rollMinutes);
  std::vector<std::string> args = {
      "/proc/self/exe", "--child",
      "--folder",       o_.folder,
      "--run",          std::to_string(run_),
      "--fps",          fps,
      "--roll-minutes", roll,
      "--keep-days",    std::to_string(o_.layout.keepDays)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = o_.folder + "/run.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&host_, "/proc/self/exe", &actions, nullptr,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    host_ = -1;
    Fault("cannot start the host");
    return false;
  }
  // The clock stands still while the host connects, so that the recorder
  // is down for no virtual time; should connecting need time to pass, it
  // runs on after a while.
  const auto started = std::chrono::steady_clock::now();
  bool running = false;
  for (;;) {
    if (ReadFile(ready) == std::to_string(run_) + "\n") break;
    int status = 0;
    if (waitpid(host_, &status, WNOHANG) == host_) {
      host_ = -1;
      Fault("host run " + std::to_string(run_) +
            " ended at its start (run.log)");
      return false;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    if (!running && waited > std::chrono::seconds(3)) {
      Fault("host run " + std::to_string(run_) +
            " did not connect while the clock stood still");
      clock_.SetRate(o_.rate);
      running = true;
    }
    if (waited > std::chrono::seconds(60)) {
      Fault("host run " + std::to_string(run_) + " did not connect in 60 s");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Soak::StopHost(bool kill) {
  if (host_ < 0) return;
  // The host dies or stops while it records, not while the clock stands.
  clock_.SetRate(o_.rate);
  std::this_thread::sleep_for(std::chrono::microseconds(
      std::uniform_int_distribution<int>(0, 15000)(random_)));
  ::kill(host_, kill ? SIGKILL : SIGTERM);
  int status = 0;
  const auto started = std::chrono::steady_clock::now();
  while (waitpid(host_, &status, WNOHANG) != host_) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
      Fault("host run " + std::to_string(run_) + " did not stop within 20 s");
      ::kill(host_, SIGKILL);
      waitpid(host_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock_.SetRate(0);
  host_ = -1;
  if (kill) {
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      Fault("host run " + std::to_string(run_) + " ended before its kill");
    killedSinceCheck_ = true;
    // A file that finished within the moments before the kill may have
    // been announced without its row committed (the library registers it
    // right after the announcement): counted apart.
    const std::set<std::string> before = Keys(finished_);
    ReadLogs();
    for (const auto& [key, seen] : finished_) {
      (void)seen;
      if (before.count(key) == 0) killWindow_.insert(key);
    }
    Repair();
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fault("host run " + std::to_string(run_) +
          " did not stop cleanly (status " + std::to_string(status) + ")");
  }
}

void Soak::Repair() {
  const std::string command =
      "'" + o_.kezctl + "' repair >> '" + o_.folder + "/repair.log' 2>&1";
  const int status = std::system(command.c_str());
  if (status != 0)
    Fault("kezctl repair failed (status " + std::to_string(status) +
          ", repair.log)");
}

void Soak::SleepUntilWall(int64_t unixMs) {
  for (;;) {
    const int64_t now = clock_.UnixMs();
    if (now >= unixMs) return;
    const double ns = static_cast<double>(unixMs - now) * 1e6 / clock_.rate();
    std::this_thread::sleep_for(std::chrono::nanoseconds(
        static_cast<int64_t>(std::clamp(ns, 20000.0, 5e6))));
  }
}

// ---- Checks

void Soak::ReadLogs() {
  const std::string deleted = ReadFile(o_.folder + "/deleted.log");
  for (size_t end;
       (end = deleted.find('\n', deletedOffset_)) != std::string::npos;
       deletedOffset_ = end + 1) {
    const std::string line =
        deleted.substr(deletedOffset_, end - deletedOffset_);
    const std::string key = LocalPath(line);
    deleted_.insert(key);
    ++day_->deleted;
    // Recycling's deletions set the measure; keep-days' (older than its
    // days, folder by folder) and the protected channel's do not.
    Recording r;
    if (ParseRecording(key, &r) &&
        !(r.host == Lower(kez::soak::kFirstHost) &&
          r.channel == kez::soak::kProtectedChannel) &&
        DayNumber(Today()) - DayNumber(r.stamp.substr(0, 8)) <=
            o_.layout.keepDays) {
      frontier_ = std::max(frontier_, r.stamp);
    }
  }
  const std::string records = ReadFile(o_.folder + "/records.log");
  for (size_t end;
       (end = records.find('\n', recordsOffset_)) != std::string::npos;
       recordsOffset_ = end + 1) {
    const std::string line =
        records.substr(recordsOffset_, end - recordsOffset_);
    const std::string key = LocalPath(line);
    finished_.emplace(key, clock_.MonotonicMs());
    finishedPaths_.emplace(key, line);
    ++day_->written;
    Recording r;
    if (ParseRecording(key, &r))
      day_->streams.insert(r.host + "/" + std::to_string(r.channel));
  }
}

void Soak::ScanRecordings() {
  onDisk_.clear();
  for (const std::string& root :
       {o_.folder + "/drive-d", o_.folder + "/drive-e", fStore_}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      Recording r;
      if (!ParseRecording(it->path(), &r)) continue;
      r.size = it->file_size(ec);
      r.key = Lower(r.path);
      if (r.dateFolder != r.stamp.substr(0, 8)) {
        Fault(r.path + ": in the date folder " + r.dateFolder +
              " but recorded on " + r.stamp.substr(0, 8));
      }
      onDisk_[r.key] = r;
    }
  }
}

// Each drive's free space as the library counts a simulated drive's, the
// capacity less the sizes of the files below its folder.
void Soak::CheckRetention() {
  const std::string today = Today();
  const int64_t todayNumber = DayNumber(today);
  // Every day begins with a host, whose first two cycles run keep-days, a
  // pass over each storage group (two: the recording server's and the
  // host's) that ends with WRITER_EVENT_KEEPDAYS_END; a day's folders take
  // a while, with a pause after every file.
  const bool dayUnderWay =
      clock_.counters().keepDaysEnds.load() >= keepDaysEndsAtDayStart_ + 4;
  std::string oldest;
  const Recording* oldestFile = nullptr;
  std::set<std::string> reportedFolders;
  for (const auto& [key, r] : onDisk_) {
    const bool protectedChannel = r.host == Lower(kez::soak::kFirstHost) &&
                                  r.channel == kez::soak::kProtectedChannel;
    const int64_t age = todayNumber - DayNumber(r.stamp.substr(0, 8));
    if (!protectedChannel && age <= o_.layout.keepDays &&
        (oldest.empty() || r.stamp < oldest)) {
      oldest = r.stamp;
      oldestFile = &r;
    }
    if (dayUnderWay && age > o_.layout.keepDays &&
        reportedFolders.insert(fs::path(r.path).parent_path().string())
            .second) {
      Fault(fs::path(r.path).parent_path().string() + ": " +
            std::to_string(age) + " days old, kept beyond keep-days " +
            std::to_string(o_.layout.keepDays));
    }
  }
  if (oldestFile != nullptr && !frontier_.empty() && oldest < frontier_) {
    Fault(oldestFile->path +
          " is left while recycling deleted newer files (up to " + frontier_ +
          ")");
    // Said once: the newest deleted so far is the new measure.
    frontier_ = oldest;
  }
}

void Soak::CheckDatabases() {
  std::error_code ec;
  uint64_t rows = 0;
  std::set<std::string> rowKeys;
  for (const auto& entry : fs::directory_iterator(o_.folder, ec)) {
    const std::string path = entry.path().string();
    if (!EndsWith(Lower(path), ".db3")) continue;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    DbFile& db = dbs_[path];
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                          st.st_mtim.tv_nsec;
    if (mtime != db.mtimeNs || static_cast<uint64_t>(st.st_size) != db.size) {
      sqlite3* handle = nullptr;
      // Read-write, as the library opens it: a kill in a transaction
      // leaves a journal that only a writer rolls back.
      if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE,
                          nullptr) != SQLITE_OK) {
        Fault(path + ": database does not open");
        sqlite3_close(handle);
        continue;
      }
      sqlite3_busy_timeout(handle, 2000);
      sqlite3_stmt* q = nullptr;
      std::string result = "no answer";
      if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &q,
                             nullptr) == SQLITE_OK &&
          sqlite3_step(q) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      }
      sqlite3_finalize(q);
      if (result != "ok") Fault(path + ": integrity_check: " + result);
      db.rows.clear();
      if (sqlite3_prepare_v2(handle, "SELECT path_url FROM REC_SYSTEMDATA", -1,
                             &q, nullptr) == SQLITE_OK) {
        while (sqlite3_step(q) == SQLITE_ROW) {
          const unsigned char* text = sqlite3_column_text(q, 0);
          if (text != nullptr)
            db.rows.push_back(LocalPath(reinterpret_cast<const char*>(text)));
        }
      }
      sqlite3_finalize(q);
      sqlite3_close(handle);
      db.mtimeNs = mtime;
      db.size = static_cast<uint64_t>(st.st_size);
    }
    for (const std::string& key : db.rows) {
      ++rows;
      rowKeys.insert(key);
      if (onDisk_.count(key) != 0 || deleted_.count(key) != 0) continue;
      // A host killed between a deletion and its notice leaves one such
      // row: counted apart when a kill came just before it was seen.
      if (rowsMissingOnce_.emplace(key, killedSinceCheck_).second) continue;
      if (rowsMissingOnce_[key]) {
        if (reportedRows_.insert(key).second) ++noticesLostToKills_;
        continue;
      }
      if (reportedRows_.insert(key).second) {
        Fault(path + ": row of " + key +
              ", a file that is not there and was not deleted");
      }
    }
  }
  day_->dbRows = rows;
  killedSinceCheck_ = false;
  const int64_t now = clock_.MonotonicMs();
  for (const auto& [key, seen] : finished_) {
    if (now - seen < kRowGraceMs || rowKeys.count(key) != 0 ||
        deleted_.count(key) != 0)
      continue;
    if (killWindow_.count(key) != 0) {
      if (reportedRows_.insert(key).second) ++rowsLostToKills_;
      continue;
    }
    if (reportedRows_.insert(key).second)
      Fault(finishedPaths_[key] + ": finished " +
            std::to_string((now - seen) / 60000) +
            " virtual minutes ago, no database row");
  }
  // Rows of files long gone need not be watched any more.
  for (auto it = finished_.begin(); it != finished_.end();) {
    if (deleted_.count(it->first) != 0 && rowKeys.count(it->first) != 0) {
      finishedPaths_.erase(it->first);
      it = finished_.erase(it);
    } else {
      ++it;
    }
  }
}

void Soak::CheckBounded() {
  std::error_code ec;
  const uint64_t journal = fs::file_size(o_.folder + "/KezRSW_Repair.ini", ec);
  const uint64_t never = fs::file_size(o_.folder + "/neverRCY.dat", ec);
  uint64_t locks = 0, ini = 0;
  for (const auto& e : fs::directory_iterator(o_.folder + "/locks", ec)) {
    (void)e;
    ++locks;
  }
  for (const std::string& dir : {o_.folder, o_.folder + "/lib"}) {
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (EndsWith(Lower(e.path().string()), ".ini")) ini += e.file_size(ec);
    }
  }
  day_->journalBytes = std::max<uint64_t>(day_->journalBytes, journal);
  if (days_.size() <= 1) {
    baseJournal_ = std::max(baseJournal_, journal);
    baseNever_ = std::max(baseNever_, never);
    baseLocks_ = std::max(baseLocks_, locks);
    baseIni_ = std::max(baseIni_, ini);
    return;
  }
  auto bound = [&](const char* what, uint64_t value, uint64_t base,
                   uint64_t slack) {
    if (value > 2 * base + slack)
      Fault(std::string(what) + " grew to " + std::to_string(value) +
            " (first day: " + std::to_string(base) + ")");
  };
  bound("the repair journal", journal, baseJournal_, 16384);
  bound("neverRCY.dat", never, baseNever_, 1024);
  bound("the lock folder", locks, baseLocks_, 8);
  bound("the INI files", ini, baseIni_, 16384);
}

void Soak::SampleHost() {
  if (host_ < 0) return;
  const std::string proc = "/proc/" + std::to_string(host_);
  uint64_t rss = 0, threads = 0, fds = 0;
  std::istringstream status(ReadFile(proc + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      rss = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0)
      threads = std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
    (void)e;
    ++fds;
  }
  day_->rssKb = std::max(day_->rssKb, rss);
  day_->fds = std::max(day_->fds, fds);
  day_->threads = std::max(day_->threads, threads);
  if (days_.size() <= 1) {
    baseRss_ = std::max(baseRss_, rss);
    baseFds_ = std::max(baseFds_, fds);
    baseThreads_ = std::max(baseThreads_, threads);
    return;
  }
  if (rss > baseRss_ + baseRss_ / 4 + 16384)
    Fault("host resident memory " + std::to_string(rss / 1024) +
          " MB, first day " + std::to_string(baseRss_ / 1024) + " MB");
  // Open recordings come and go, and each walk of a simulated drive's tree
  // for its free space holds a descriptor per level while it runs (one walk
  // per thread that asks): a leak grows past that.
  if (fds > 3 * baseFds_ + 32) {
    // What they are, for a look at the leak.
    std::map<std::string, int> kinds;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (target.rfind(o_.folder, 0) == 0)
        target = target.substr(o_.folder.size());
      ++kinds[target.substr(0, std::min<size_t>(target.size(), 48))];
    }
    std::string what;
    for (const auto& [kind, n] : kinds) {
      if (n > 1 || kinds.size() < 12)
        what += " " + std::to_string(n) + "x " + kind;
    }
    Fault("host has " + std::to_string(fds) + " descriptors open, first day " +
          std::to_string(baseFds_) + ":" + what);
  }
  if (threads > baseThreads_ + 4)
    Fault("host runs " + std::to_string(threads) + " threads, first day " +
          std::to_string(baseThreads_));
}

void Soak::HourlyCheck() {
  ReadLogs();
  ScanRecordings();
  // Free space as the library counts a simulated drive's.
  std::map<char, uint64_t> used;
  for (const auto& [key, r] : onDisk_) {
    (void)key;
    const char letter = r.path.rfind(fStore_, 0) == 0                   ? 'f'
                        : r.path.find("/drive-d/") != std::string::npos ? 'd'
                                                                        : 'e';
    used[letter] += r.size;
  }
  for (char letter : {'d', 'e', 'f'}) {
    if (letter == 'f' && !mounted_) continue;
    const int64_t capacity = letter == 'f' ? o_.capacityFMb : o_.capacityMb;
    const int64_t freeMb = capacity - static_cast<int64_t>(used[letter] >> 20);
    day_->lowestFreeMb = std::min(day_->lowestFreeMb, freeMb);
    if (freeMb < kFreeLimitMb)
      Fault(std::string("drive ") + letter + " has " + std::to_string(freeMb) +
            " MB free, below " + std::to_string(kFreeLimitMb));
  }
  kez::soak::HostCounters& c = clock_.counters();
  // The hour the mount=required disk is away, and the one after it, the
  // streams whose file was on it are refused until their next file; the
  // storage-fault tests judge that.
  if (driveAway_ || driveBackHour_) {
    driveBackHour_ = driveAway_;
    c.refusedAfterRecycle.store(0);
  }
  if (c.refusedAfterRecycle.load() > 0) {
    Fault(std::to_string(c.refusedAfterRecycle.load()) +
          " frames refused for lack of space after recycling began");
    c.refusedAfterRecycle.store(0);
  }
  CheckRetention();
  CheckDatabases();
  CheckTimelineSizes(false);
  CheckBounded();
  SampleHost();
  ++day_->hours;
}

// A day's file is final once the day is over (a host killed while it
// makes one leaves it short until the next write of that day).
void Soak::CheckTimelineSizes(bool all) {
  const std::string today = Today();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(o_.folder + "/timeline", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    if (!all && it->path().stem().string() >= today) continue;
    const uint64_t size = it->file_size(ec);
    // A day whose file a clip across midnight made first is 345600 bytes,
    // without the spare, until a write of its own day.
    if (size != kTimelineFileSize && size != kTimelineMarkBytes &&
        reportedRows_.insert(it->path().string()).second)
      Fault(it->path().string() + ": timeline file of " + std::to_string(size) +
            " bytes");
  }
}

// A few of the day's finished files, the AVIs and WAVs apart.
void Soak::DecodeSample() {
  std::vector<std::string> avi, wav;
  for (const auto& [key, seen] : finished_) {
    (void)seen;
    auto found = onDisk_.find(key);
    if (found == onDisk_.end() ||
        found->second.stamp.substr(0, 8) != day_->date)
      continue;
    (found->second.wav ? wav : avi).push_back(found->second.path);
  }
  std::shuffle(avi.begin(), avi.end(), random_);
  std::shuffle(wav.begin(), wav.end(), random_);
  avi.resize(std::min<size_t>(avi.size(), 3));
  wav.resize(std::min<size_t>(wav.size(), 2));
  for (const auto* list : {&avi, &wav}) {
    for (const std::string& path : *list) {
      bool ok = false;
      const std::string why = kez::media::DecodeLog(path, "error", &ok);
      if (!ok || !why.empty())
        Fault(path + ": does not decode: " + why.substr(0, 400));
    }
  }
}

void Soak::EndDay() {
  kez::soak::HostCounters& c = clock_.counters();
  day_->refused = c.framesRefusedLowDisk.exchange(0);
  day_->errors = c.errorEvents.exchange(0);
  day_->sentFrames = c.framesSent.exchange(0);
  DecodeSample();
  // The timeline files of the day: one per stream.
  size_t timelines = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(o_.folder + "/timeline", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) &&
        it->path().filename().string().find(day_->date) != std::string::npos)
      ++timelines;
  }
  if (timelines > day_->streams.size() + 1)
    Fault(std::to_string(timelines) + " timeline files for " +
          std::to_string(day_->streams.size()) + " streams on " + day_->date);
  const DayRow& d = *day_;
  std::printf("%s %5zu %7" PRIu64 " %7" PRIu64 " %8" PRId64 " %8" PRIu64
              " %8" PRIu64 " %7" PRIu64 " %4" PRIu64 " %4" PRIu64 " %6" PRIu64
              " %4" PRIu64 " %6d\n",
              d.date.c_str(), d.streams.size(), d.written, d.deleted,
              d.lowestFreeMb == INT64_MAX ? 0 : d.lowestFreeMb, d.dbRows,
              d.journalBytes, d.rssKb / 1024, d.fds, d.threads, d.refused,
              d.errors, d.hours);
  std::fflush(stdout);
}

void Soak::HoldDatabase(bool hold) {
  if (hold) {
    const std::string today = Today();
    const std::string path = o_.folder + "/KEZ_DATACENTER-" +
                             today.substr(0, 4) + "-" + today.substr(4, 2) +
                             "-" + today.substr(6, 2) + ".db3";
    if (access(path.c_str(), F_OK) != 0) return;
    // The library may be writing a row just then: wait for it.
    if (sqlite3_open_v2(path.c_str(), &busy_, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK ||
        sqlite3_busy_timeout(busy_, 5000) != SQLITE_OK ||
        sqlite3_exec(busy_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
      Fault(path + ": cannot hold the database busy: " +
            std::string(sqlite3_errmsg(busy_)));
      sqlite3_close(busy_);
      busy_ = nullptr;
    }
  } else if (busy_ != nullptr) {
    sqlite3_exec(busy_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(busy_);
    busy_ = nullptr;
  }
}

int Soak::Run() {
  if (!Prepare()) return 2;
  std::printf(
      "soak: %d streams, %g virtual frames/s each, files of %g minutes, "
      "%gx, keep-days %d\n",
      static_cast<int>(kez::soak::Streams().size()), o_.layout.fps,
      o_.layout.rollMinutes, o_.rate, o_.layout.keepDays);
  std::printf(
      "date     streams written deleted  freeMB   dbrows  journal   rssMB  "
      "fds thr refused err  hours\n");
  const auto begun = std::chrono::steady_clock::now();
  int runDay = 0;
  bool stepBackDone = false, stepForwardDone = false;
  for (size_t s = 0; s < o_.segments.size(); ++s) {
    const Segment& seg = o_.segments[s];
    if (s > 0) {
      const int64_t start = LocalMidnightMs(seg.year, seg.month, seg.day);
      std::printf("the recorder is off until %s\n", WhenText(start).c_str());
      clock_.Jump(start - clock_.UnixMs());
    }
    days_.push_back(DayRow{});
    day_ = &days_.back();
    day_->date = Today();
    keepDaysEndsAtDayStart_ = clock_.counters().keepDaysEnds.load();
    if (!StartHost()) break;
    clock_.SetRate(o_.rate);
    int segDays = 0;
    int64_t next = (clock_.UnixMs() / kHourMs + 1) * kHourMs;
    bool segmentDone = false;
    while (!segmentDone) {
      SleepUntilWall(next);
      clock_.SetRate(0);
      const struct tm local = LocalOf(clock_.UnixMs());
      const std::string date = DateText(local);
      if (date != day_->date) {
        // The new day's keep-days has not run yet.
        keepDaysEndsAtDayStart_ = UINT64_MAX - 4;
        HourlyCheck();
        EndDay();
        ++segDays;
        ++runDay;
        const bool kill = killNext_;
        killNext_ = !killNext_;
        StopHost(kill);
        if (segDays >= seg.days) {
          segmentDone = true;
          break;
        }
        days_.push_back(DayRow{});
        day_ = &days_.back();
        day_->date = date;
        keepDaysEndsAtDayStart_ = clock_.counters().keepDaysEnds.load();
        if (!StartHost()) {
          segmentDone = true;
          break;
        }
      } else {
        HourlyCheck();
      }
      // The day's events, by the hour.
      const int hour = LocalOf(clock_.UnixMs()).tm_hour;
      double rate = o_.rate;
      if (hour == 13) HoldDatabase(true);
      if (hour == 15) HoldDatabase(false);
      if (runDay % 7 == 2 && mounted_) {
        if (hour == 10) DriveAway(true);
        if (hour == 11 && driveAway_) {
          CheckBareMountFolder();
          DriveAway(false);
        }
      }
      if (runDay == o_.stepBackDay && hour == 12 && !stepBackDone) {
        stepBackDone = true;
        clock_.StepWall(-kHourMs);
        std::printf("the clock is set back an hour at %s\n",
                    WhenText(clock_.UnixMs() + kHourMs).c_str());
      }
      if (runDay == o_.stepForwardDay && hour == 18 && !stepForwardDone) {
        stepForwardDone = true;
        clock_.StepWall(kDayMs);
        std::printf("the clock is set forward a day at %s\n",
                    WhenText(clock_.UnixMs() - kDayMs).c_str());
      }
      clock_.SetRate(rate);
      next = (clock_.UnixMs() / kHourMs + 1) * kHourMs;
    }
    HoldDatabase(false);
    if (driveAway_) DriveAway(false);
  }
  StopHost(false);
  CheckTimelineSizes(true);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun)
          .count();
  std::printf("%d virtual days in %.0f s, %d host runs; %" PRIu64
              " rows and %" PRIu64
              " deletion notices lost to kills; %zu faults\n",
              runDay, seconds, run_, rowsLostToKills_, noticesLostToKills_,
              faults_.size());
  for (const auto& [kind, n] : faultKinds_)
    std::printf("  %6d x %s\n", n, kind.c_str());
  return faults_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 2;
  }
  if (o.child) {
    // A recorder whose soak is gone would go on writing into the soak's
    // folder, where the next run starts afresh.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) return 1;
    o.layout.folder = o.folder;
    return kez::soak::RunSoakHost(o.layout, o.run);
  }
  return Soak(std::move(o)).Run();
}
