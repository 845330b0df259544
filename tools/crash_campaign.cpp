// Kills a recording host again and again and checks, after every kill and
// before the next start, that nothing the library keeps on disk is broken.
//
//   kez_crash_campaign --folder /tmp/campaign --kills 200 --seed 7
//
// The host is this program run with --child: it loads libKezLocalWriter.so
// (a copy inside the campaign folder, so that the INI file the library
// keeps beside itself lands there too) and records several cameras with
// audio through the eight exports, a new file every two seconds, on a
// simulated drive where recycling and keep-days are active, adding a
// never-recycle entry at every start.  The campaign kills it with SIGKILL
// after a random time (from the seed), or, every second kill (unless
// --no-aim), the host kills itself at an aimed point of the library's work
// (kill_point_platform.h: just after a recording is created, halfway
// through the write of an AVI's index or time chunk, at an AVI's close,
// halfway through an INI replacement or before its rename, halfway through
// a write to "neverRCY.dat", before a recycling delete), the points in
// turn and the call counted from the seed.  Then it checks:
//   - every INI file parses: no NUL byte, every line a section, a key or
//     blank, a line end after the last line (an INI write replaces the file
//     whole, so a cut-off file is a fault);
//   - every AVI file that the repair journal does not list as open decodes
//     with ffmpeg without an error; every such WAV parses; none is empty
//     (the journal lists a file before it is created);
//   - every timeline file is exactly 347648 bytes;
//   - "neverRCY.dat" parses up to at most one cut-off record at its end,
//     and every entry that loaded at the previous check loads still;
//   - every recording database passes PRAGMA integrity_check, and each of
//     its rows names a finished file: one that is there, not listed open
//     and not empty, or one seen complete before or reported deleted.
// At the end a last host runs to its end and must record files without an
// error event.  The exit status is 0 when every check passed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "platform/platform.h"
#include "tools/kill_point_platform.h"
#include "tools/linked_host.h"
#include "tools/recording_host.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kTimelineFileSize = 347648;
constexpr int kCameras = 3;
constexpr double kRollSeconds = 2;
// The drive: the library reports a disk below 2 GB free as full and
// prefers folders above 10 GB, so the simulated drive has a little over
// 10 GB free; recycling starts below 10.3 GB and so always has work to do.
constexpr int kDriveCapacityMB = 12300;
constexpr double kRecycleThresholdGB = 10.3;
constexpr uint64_t kFillerBytes = 1900ull << 20;
constexpr int kNeverRecycleChannelBase = 100;  // no camera of the host

struct Options {
  std::string folder;
  int kills = 30;
  uint32_t seed = 1;
  int minMs = 300;
  int maxMs = 5000;
  double finalSeconds = 6;
  bool aim = true;    // every second kill at a kill point
  int aimMs = 15000;  // how long an aimed host may take to reach its point
  std::string library;
  // --child
  bool child = false;
  int run = 0;
  double seconds = 0;  // 0: until killed
};

void Usage() {
  std::fprintf(stderr,
               "usage: kez_crash_campaign --folder DIR [--kills N] [--seed S]\n"
               "         [--min-ms MS] [--max-ms MS] [--final-seconds S]\n"
               "         [--library PATH] [--no-aim] [--aim-ms MS]\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    const char* v = nullptr;
    if (a == "--child") {
      o->child = true;
    } else if (a == "--no-aim") {
      o->aim = false;
    } else if ((a == "--folder" || a == "--kills" || a == "--seed" ||
                a == "--min-ms" || a == "--max-ms" || a == "--final-seconds" ||
                a == "--library" || a == "--run" || a == "--seconds" ||
                a == "--aim-ms") &&
               (v = value()) != nullptr) {
      if (a == "--folder") o->folder = v;
      if (a == "--kills") o->kills = std::atoi(v);
      if (a == "--seed")
        o->seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      if (a == "--min-ms") o->minMs = std::atoi(v);
      if (a == "--max-ms") o->maxMs = std::atoi(v);
      if (a == "--final-seconds") o->finalSeconds = std::atof(v);
      if (a == "--library") o->library = v;
      if (a == "--run") o->run = std::atoi(v);
      if (a == "--seconds") o->seconds = std::atof(v);
      if (a == "--aim-ms") o->aimMs = std::atoi(v);
    } else {
      return false;
    }
  }
  if (o->folder.empty() || o->kills < 0 || o->minMs < 0 ||
      o->maxMs < o->minMs) {
    return false;
  }
  o->folder = fs::absolute(o->folder).lexically_normal().string();
  if (!o->folder.empty() && o->folder.back() == '/') o->folder.pop_back();
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

// ---------------------------------------------------------------------------
// The host.

// Names the kill point of an aimed kill ("ini-rename:3", tools/
// kill_point_platform.h).
constexpr char kKillAtVariable[] = "KEZ_CRASH_KILL_AT";

// Made by a host that killed itself at its kill point.
std::string AimedMarker(const std::string& folder) {
  return folder + "/aimed-kill";
}

// The recordings that recycling or keep-days deleted, one path a line as
// the event gave it: the database keeps their rows.
std::string DeletedLog(const std::string& folder) {
  return folder + "/deleted.log";
}

// A missing line shows as a fault at the next check.
void NoteDeleted(const std::string& log, const std::string& path) {
  kez::host::AppendLine(log, path);
}

using kez::host::BindLinkedExports;
// The never-recycle entry this run adds: one channel no camera records.
using kez::host::OneChannelList;

kez::media::ClipSpec ClipSpec() {
  kez::media::ClipSpec spec;
  spec.width = 320;
  spec.height = 240;
  spec.bitrateKbps = 600;
  spec.seconds = 4;
  return spec;
}

// The clips, generated once by the campaign before the first host starts
// (a host killed while ffmpeg writes them would leave them broken).
bool LoadMedia(const std::string& cache, kez::media::H264Clip* clip,
               kez::media::WavData* audio, std::string* error) {
  std::string clipPath, audioPath;
  return kez::media::EnsureH264Clip(ClipSpec(), cache, &clipPath, error) &&
         kez::media::LoadH264Clip(clipPath, clip, error) &&
         kez::media::EnsureAdpcmClip(4, cache, &audioPath, error) &&
         kez::media::ReadWav(audioPath, audio, error);
}

int RunChild(const Options& o) {
  kez::host::HostEnvironment env;
  std::string error;
  if (!kez::host::PrepareEnvironment(o.folder, 'D', &env, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  kez::media::H264Clip clip;
  kez::media::WavData audio;
  if (!LoadMedia(kez::media::DefaultCacheFolder(), &clip, &audio, &error)) {
    std::fprintf(stderr, "media: %s\n", error.c_str());
    return 2;
  }
  kez::host::EventLog events;
  std::atomic<int> errors{0};
  const std::string deletedLog = DeletedLog(o.folder);
  events.SetListener([&errors, &deletedLog](const kez::host::Event& e) {
    if (e.code == WRITER_EVENT_FILE_DELETED) NoteDeleted(deletedLog, e.text);
    if (e.code == WRITER_EVENT_ERROR) {
      ++errors;
      std::fprintf(stderr, "event: %s\n", kez::host::DescribeEvent(e).c_str());
    }
  });
  // An aimed kill: the host records through the exports of the core it
  // links, over a platform that kills it at the planned call; the others
  // load the library file as a recording server does.
  kez::host::Library library;
  std::unique_ptr<kez::campaign::KillPointPlatform> killer;
  if (const char* aim = std::getenv(kKillAtVariable)) {
    kez::campaign::KillPlan plan;
    if (!kez::campaign::ParseKillPlan(aim, &plan)) {
      std::fprintf(stderr, "%s: no kill point: %s\n", kKillAtVariable, aim);
      return 2;
    }
    killer = std::make_unique<kez::campaign::KillPointPlatform>(
        kez::GetPlatform(), plan, o.library, AimedMarker(o.folder));
    kez::SetPlatform(killer.get());
    BindLinkedExports(&library);
  } else if (!library.Load(o.library, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }

  std::vector<std::unique_ptr<kez::host::CameraWriter>> writers;
  std::vector<std::unique_ptr<kez::host::CameraFeed>> feeds;
  kez::host::FeedOptions feed;
  feed.fps = 25;
  feed.rollSeconds = kRollSeconds;
  feed.audio = true;
  feed.start = std::chrono::system_clock::now();
  feed.videoFrames = o.seconds > 0 ? static_cast<uint64_t>(o.seconds * feed.fps)
                                   : UINT64_MAX / 2;
  OneChannelList channelList;
  channelList.channel = kNeverRecycleChannelBase + o.run;
  for (int camera = 1; camera <= kCameras; ++camera) {
    kez::host::CameraSetup setup;
    setup.camera = camera;
    setup.hostFolder = "crash-nvr";
    setup.hostName = "crash-nvr";
    setup.storagePaths = {"D:\\rec\\"};
    setup.width = ClipSpec().width;
    setup.height = ClipSpec().height;
    writers.push_back(
        std::make_unique<kez::host::CameraWriter>(library, setup));
    if (!writers.back()->Connect(&events, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const int slot = writers.back()->slot();
    if (camera == 1) {
      kez::host::SendRecycleSettings(library, slot, kRecycleThresholdGB,
                                     &events);
      KDInfo keep{};
      keep.bEnable = 1;
      std::snprintf(keep.czGUID, sizeof keep.czGUID, "crash-nvr");
      keep.channel = -1;
      keep.dwDays = 2;
      library.Reserved(slot, KEZ_WRITER_SET_KEEPDAYS, &keep);
      // The host information again, now protecting a channel.
      NvrHostInfo info{};
      info.hostType = setup.hostType;
      std::snprintf(info.hostName, sizeof info.hostName, "%s",
                    setup.hostName.c_str());
      info.channelCount = 1;
      info.neverRecycle = KEZ_NEVER_RECYCLE;
      info.channelListFlag = KEZ_CHANNEL_LIST_VALID;
      info.channelList = &channelList;
      library.Reserved(slot, KEZ_WRITER_SEND_HOSTINFO, &info);
    }
    feeds.push_back(std::make_unique<kez::host::CameraFeed>(
        writers.back().get(), &clip, &audio, feed));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& f : feeds) {
    threads.emplace_back([&started, f = f.get()] {
      while (!f->Done()) {
        std::this_thread::sleep_until(
            started + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(f->NextDue())));
        f->Step();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& w : writers) w->CloseFile();
  for (auto& w : writers) w->Disconnect();
  library.Unload();
  std::printf("records=%zu errors=%d\n", events.Count(WRITER_EVENT_FILE_RECORD),
              errors.load());
  return errors.load() == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The checks.

struct Checker {
  std::string folder;
  std::string driveFolder;
  std::vector<std::string> faults;
  // Files found complete, by path, with the size they had then.
  std::map<std::string, uint64_t> verified;
  std::set<std::pair<std::string, int32_t>> neverRecycle;
  uint64_t avisChecked = 0, wavsChecked = 0, openFiles = 0;

  void Fault(const std::string& what) {
    std::fprintf(stderr, "FAULT: %s\n", what.c_str());
    faults.push_back(what);
    // The journal as the kill left it, for a look at the fault.
    std::error_code ec;
    fs::copy_file(
        folder + "/KezRSW_Repair.ini",
        folder + "/journal-at-fault-" + std::to_string(faults.size()) + ".ini",
        fs::copy_options::overwrite_existing, ec);
  }

  std::vector<std::string> Files(const std::string& under) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(under, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec)) out.push_back(it->path().string());
    }
    return out;
  }

  void CheckIni(const std::string& path) {
    const std::string text = ReadFile(path);
    if (text.empty()) return;
    if (text.find('\0') != std::string::npos) {
      Fault(path + ": NUL byte in an INI file");
      return;
    }
    if (text.back() != '\n') Fault(path + ": INI file cut off (no line end)");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      if (line[first] == '[' ? line.find(']') == std::string::npos
                             : line.find('=') == std::string::npos) {
        Fault(path + ": INI line is neither section nor key: " + line);
        return;
      }
    }
  }

  // The Linux paths (lower case) the repair journal lists as open.
  std::set<std::string> OpenInJournal() {
    std::set<std::string> open;
    const std::string text = ReadFile(folder + "/KezRSW_Repair.ini");
    std::map<std::string, std::string> paths;  // "section/fileN" -> path
    std::map<std::string, int> status;
    std::istringstream lines(text);
    std::string line, section;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '[') {
        section = Lower(line);
        continue;
      }
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = Lower(line.substr(0, eq));
      const std::string value = line.substr(eq + 1);
      const size_t us = key.find('_');
      if (us == std::string::npos) continue;
      const std::string id = section + "/" + key.substr(0, us);
      if (EndsWith(key, "_path")) paths[id] = value;
      if (EndsWith(key, "_open_status")) status[id] = std::atoi(value.c_str());
    }
    for (const auto& [id, path] : paths) {
      if (status[id] != 0) open.insert(LocalPath(path));
    }
    return open;
  }

  // The Linux path (lower case) of a path on drive d as the library gives
  // it ("d:\rec\...").
  std::string LocalPath(std::string p) const {
    if (p.size() >= 2 && p[1] == ':') p = driveFolder + "/" + p.substr(2);
    std::replace(p.begin(), p.end(), '\\', '/');
    return Lower(fs::path(p).lexically_normal().string());
  }

  bool DecodesCleanly(const std::string& path, std::string* why) {
    const std::string command =
        "ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return true;
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    *why = out.substr(0, 400);
    return status == 0 && out.empty();
  }

  // Files the journal listed as open at a kill.  Nothing in the library
  // repairs them (a repair tool reads the journal) and the next host reuses
  // their journal keys, so they are judged at that one check only.
  std::set<std::string> leftOpen;
  std::set<std::string> emptyUnlisted;

  void CheckRecordings() {
    const std::set<std::string> open = OpenInJournal();
    // A stream's audio goes to a WAV of the same name beside its AVI and is
    // finished with it.
    std::set<std::string> openNames;
    for (const std::string& path : open) {
      openNames.insert(fs::path(path).stem().string());
    }
    for (const std::string& path : Files(driveFolder)) {
      const std::string lower = Lower(path);
      const bool avi = EndsWith(lower, ".avi");
      const bool wav = EndsWith(lower, ".wav");
      if (!avi && !wav) continue;
      if (leftOpen.count(lower) != 0) continue;
      std::error_code ec;
      const uint64_t size = fs::file_size(path, ec);
      if (ec) continue;  // recycled meanwhile
      auto seen = verified.find(path);
      if (seen != verified.end() && seen->second == size) continue;
      if (avi ? open.count(lower) != 0
              : openNames.count(fs::path(lower).stem().string()) != 0) {
        leftOpen.insert(lower);
        ++openFiles;
        continue;
      }
      // The journal lists a file before it is created: an empty file that
      // no entry names is one that a repair would never find.
      if (size == 0) {
        if (emptyUnlisted.insert(lower).second) {
          Fault(path + ": empty file that the journal does not list as open");
        }
        continue;
      }
      std::string why;
      if (avi) {
        ++avisChecked;
        if (!DecodesCleanly(path, &why)) {
          Fault(path + ": AVI not listed as open does not decode: " + why);
          continue;
        }
      } else {
        ++wavsChecked;
        kez::media::WavData data;
        if (!kez::media::ParseWav(ReadFile(path), &data, &why)) {
          Fault(path + ": WAV not listed as open does not parse: " + why);
          continue;
        }
      }
      verified[path] = size;
      everComplete.insert(lower);
    }
  }

  // Every row of a recording database names a finished file: one that is
  // there, complete (not listed open, not empty), or one that was seen
  // complete before, or that recycling reported deleted (the library keeps
  // the rows of what it recycles).
  std::set<std::string> everComplete;
  uint64_t rowsChecked = 0;

  void CheckDatabaseRows(sqlite3* db, const std::string& database,
                         const std::set<std::string>& open) {
    std::set<std::string> deleted;
    {
      std::istringstream lines(ReadFile(DeletedLog(folder)));
      std::string line;
      while (std::getline(lines, line)) {
        if (!line.empty()) deleted.insert(LocalPath(line));
      }
    }
    std::map<std::string, std::string> onDisk;  // lower case -> as named
    for (const std::string& path : Files(driveFolder)) {
      onDisk[Lower(path)] = path;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path_url FROM REC_SYSTEMDATA", -1, &st,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return;  // no table yet: nothing registered
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      if (text == nullptr) continue;
      const std::string row = reinterpret_cast<const char*>(text);
      const std::string local = LocalPath(row);
      ++rowsChecked;
      const auto found = onDisk.find(local);
      std::error_code ec;
      const uint64_t size =
          found == onDisk.end() ? 0 : fs::file_size(found->second, ec);
      if (found != onDisk.end() && !ec) {
        // A file's row is added after its journal entry is closed.
        if (open.count(local) != 0) {
          Fault(database + ": row of " + row + ", a file listed open");
        } else if (size == 0) {
          Fault(database + ": row of " + row + ", an empty file");
        }
      } else if (everComplete.count(local) == 0 && deleted.count(local) == 0) {
        Fault(database + ": row of " + row + ", a file that was never written");
      }
    }
    sqlite3_finalize(st);
  }

  void CheckTimelines() {
    for (const std::string& path : Files(folder + "/timeline")) {
      if (!EndsWith(Lower(path), ".tl")) continue;
      std::error_code ec;
      const uint64_t size = fs::file_size(path, ec);
      if (!ec && size != kTimelineFileSize) {
        Fault(path + ": timeline file of " + std::to_string(size) + " bytes");
      }
    }
  }

  void CheckNeverRecycle() {
    const std::string data = ReadFile(folder + "/neverRCY.dat");
    std::set<std::pair<std::string, int32_t>> valid;
    size_t at = 0;
    while (data.size() - at >= 40) {
      int32_t flag, length;
      std::memcpy(&flag, data.data() + at + 32, 4);
      std::memcpy(&length, data.data() + at + 36, 4);
      if (length < 0 || static_cast<size_t>(length) > data.size() - at - 40) {
        break;
      }
      const std::string name(data.data() + at, strnlen(data.data() + at, 32));
      if (flag != 0 && length >= 16) {
        int32_t words[4];
        std::memcpy(words, data.data() + at + 40, sizeof words);
        if (words[0] == 6699 && words[1] >= 1 && words[2] == 6699) {
          valid.insert({name, words[3]});
        }
      }
      at += 40 + static_cast<size_t>(length);
    }
    // What is left is at most one record cut off by the kill.
    if (data.size() - at >= 40 + 48 + 40) {
      Fault("neverRCY.dat: " + std::to_string(data.size() - at) +
            " bytes after the last record that loads");
    }
    for (const auto& entry : neverRecycle) {
      if (valid.count(entry) == 0) {
        Fault("neverRCY.dat lost the entry of channel " +
              std::to_string(entry.second));
      }
    }
    neverRecycle = std::move(valid);
  }

  void CheckDatabases() {
    for (const std::string& path : Files(folder)) {
      if (!EndsWith(Lower(path), ".db3")) continue;
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
          SQLITE_OK) {
        Fault(path + ": database does not open");
        sqlite3_close(db);
        continue;
      }
      sqlite3_stmt* st = nullptr;
      std::string result = "no answer";
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      if (result != "ok") {
        Fault(path + ": integrity_check: " + result);
      } else {
        CheckDatabaseRows(db, path, OpenInJournal());
      }
      sqlite3_close(db);
    }
  }

  void CheckAll() {
    for (const std::string& path : Files(folder)) {
      if (EndsWith(Lower(path), ".ini")) CheckIni(path);
    }
    CheckRecordings();
    CheckTimelines();
    CheckNeverRecycle();
    CheckDatabases();
  }
};

// Starts this program as the host; its output goes to run.log.
pid_t StartChild(const Options& o, int run, double seconds,
                 const std::string& killAt = std::string()) {
  std::vector<std::string> args = {"/proc/self/exe", "--child",
                                   "--folder",       o.folder,
                                   "--library",      o.library,
                                   "--run",          std::to_string(run),
                                   "--seconds",      std::to_string(seconds)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = o.folder + "/run.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kKillAtVariable, std::strlen(kKillAtVariable)) != 0) {
      environment.push_back(*e);
    }
  }
  if (!killAt.empty()) {
    environment.push_back(std::string(kKillAtVariable) + "=" + killAt);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(),
                  envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int RunCampaign(Options o) {
  std::error_code ec;
  fs::remove_all(o.folder, ec);
  fs::create_directories(o.folder + "/lib");
  fs::create_directories(o.folder + "/drive-d/rec");
  if (o.library.empty()) o.library = kez::host::DefaultLibraryPath();
  const std::string copy = o.folder + "/lib/libKezLocalWriter.so";
  fs::copy_file(o.library, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", o.library.c_str(),
                 ec.message().c_str());
    return 2;
  }
  o.library = copy;
  {
    kez::media::H264Clip clip;
    kez::media::WavData audio;
    std::string error;
    if (!LoadMedia(kez::media::DefaultCacheFolder(), &clip, &audio, &error)) {
      std::fprintf(stderr, "media: %s\n", error.c_str());
      return 2;
    }
  }
  // A sparse filler makes the small drive look fuller than the recordings.
  {
    const std::string filler = o.folder + "/drive-d/filler.bin";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kFillerBytes)) != 0) {
      std::fprintf(stderr, "cannot make %s\n", filler.c_str());
      return 2;
    }
    close(fd);
  }
  setenv("KEZ_DRIVES",
         ("d=" + o.folder +
          "/drive-d,capacity_mb=" + std::to_string(kDriveCapacityMB))
             .c_str(),
         1);
  setenv("KEZ_EXE_FOLDER", o.folder.c_str(), 1);
  setenv("KEZ_LOCK_DIR", (o.folder + "/locks").c_str(), 1);
  setenv("KEZ_DEBUG_OUTPUT", (o.folder + "/kezlocalwriter.log").c_str(), 1);

  Checker checker;
  checker.folder = o.folder;
  checker.driveFolder = o.folder + "/drive-d";
  std::mt19937 random(o.seed);
  std::uniform_int_distribution<int> delay(o.minMs, o.maxMs);
  const auto begun = Clock::now();
  int kills = 0;
  // Aimed kills: reached, and planned (a point the host did not reach in
  // time was killed at the deadline instead), by point.
  std::map<std::string, std::pair<int, int>> aimed;
  size_t nextPoint = 0;
  for (int run = 1; run <= o.kills; ++run) {
    const int ms = delay(random);
    // Every second kill is aimed, the points taken in turn; the count picks
    // which of the point's calls it is (later removals are between deletes
    // of one pass).
    kez::campaign::KillPlan plan;
    if (o.aim && run % 2 == 0) {
      plan.point =
          kez::campaign::kKillPoints[nextPoint++ %
                                     std::size(kez::campaign::kKillPoints)];
      const int most = plan.point == kez::campaign::KillPoint::kNeverRecycle ? 1
                       : plan.point == kez::campaign::KillPoint::kRecycle    ? 6
                                                                          : 5;
      plan.count = std::uniform_int_distribution<int>(1, most)(random);
    }
    const std::string planText = plan.point == kez::campaign::KillPoint::kNone
                                     ? std::string()
                                     : kez::campaign::KillPlanText(plan);
    fs::remove(AimedMarker(o.folder), ec);
    const pid_t pid = StartChild(o, run, 0, planText);
    if (pid < 0) {
      std::fprintf(stderr, "cannot start the host\n");
      return 2;
    }
    int status = 0;
    if (planText.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      const auto deadline = Clock::now() + std::chrono::milliseconds(o.aimMs);
      pid_t ended = 0;
      while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
    }
    const bool reached = fs::exists(AimedMarker(o.folder), ec);
    if (!planText.empty()) {
      auto& [hit, planned] = aimed[kez::campaign::KillPointName(plan.point)];
      ++planned;
      if (reached) ++hit;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      checker.Fault("run " + std::to_string(run) +
                    ": the host ended by itself before the kill (run.log)");
    }
    checker.CheckAll();
    if (planText.empty()) {
      std::printf("kill %d/%d after %d ms: %zu faults so far\n", run, o.kills,
                  ms, checker.faults.size());
    } else {
      std::printf("kill %d/%d at %s%s: %zu faults so far\n", run, o.kills,
                  planText.c_str(), reached ? "" : " (not reached, killed)",
                  checker.faults.size());
    }
    std::fflush(stdout);
  }

  // A last host runs to its end: it must record again without an error.
  const pid_t pid = StartChild(o, o.kills + 1, o.finalSeconds);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    checker.Fault("the last host did not record without an error (run.log)");
  }
  checker.CheckAll();
  const std::string log = ReadFile(o.folder + "/run.log");
  const size_t last = log.rfind("records=");
  if (last == std::string::npos || std::atoi(log.c_str() + last + 8) < 1) {
    checker.Fault("the last host finished no file");
  }

  const double seconds =
      std::chrono::duration<double>(Clock::now() - begun).count();
  std::printf(
      "seed %u: %d kills survived of %d, %" PRIu64 " AVI and %" PRIu64
      " WAV files checked complete, %" PRIu64
      " open at a kill, %zu empty and not listed, %zu never-recycle entries,"
      " %.0f s; %zu faults\n",
      o.seed, kills, o.kills, checker.avisChecked, checker.wavsChecked,
      checker.openFiles, checker.emptyUnlisted.size(),
      checker.neverRecycle.size(), seconds, checker.faults.size());
  std::printf("aimed kills (reached/planned):");
  for (const auto& [point, counts] : aimed) {
    std::printf(" %s %d/%d", point.c_str(), counts.first, counts.second);
  }
  // A host killed while it replaced an INI file leaves the replacement
  // (".NAME.tmp-PID-N") beside it; nothing removes those later.
  size_t leftovers = 0;
  for (const std::string& path : checker.Files(o.folder)) {
    const std::string name = fs::path(path).filename().string();
    if (!name.empty() && name[0] == '.' &&
        name.find(".ini.tmp-") != std::string::npos) {
      ++leftovers;
    }
  }
  std::printf("; %" PRIu64
              " database rows checked; %zu INI replacements"
              " left behind\n",
              checker.rowsChecked, leftovers);
  return checker.faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    Usage();
    return 2;
  }
  return o.child ? RunChild(o) : RunCampaign(o);
}
