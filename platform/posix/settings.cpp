// Settings of the environment: KEZ_DRIVES, KEZ_LOCK_DIR and KEZ_DEBUG_OUTPUT
// (PLATFORM.md), read at first use, and the debug output they choose.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ascii_util.h"
#include "platform/posix/posix_platform.h"

namespace kez {
namespace posix {
namespace {

// Carries on after a short write: with n = 10 and a first write of 4, the next call starts at data
// + 4 with 6 left. An interrupted call is repeated; any other error drops the rest without telling
// the caller.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (w == 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// -1 stands for every other name, the empty one included; ParseDrives drops an entry whose type is
// negative, so no drive type constant may be negative.
int DriveTypeOfName(const std::string& name) {
  if (EqualsIgnoreCase(name, "fixed")) return kDriveFixed;
  if (EqualsIgnoreCase(name, "removable")) return kDriveRemovable;
  if (EqualsIgnoreCase(name, "ramdisk")) return kDriveRamdisk;
  if (EqualsIgnoreCase(name, "remote")) return kDriveRemote;
  if (EqualsIgnoreCase(name, "cdrom")) return kDriveCdrom;
  return -1;
}

// Declared ahead because the parsers below call it, while its body needs the complete Settings
// class.
void LogConfigProblem(const std::string& text);

// "LETTER=FOLDER[,type=...][,capacity_mb=N][,mount=required]" entries
// separated by ';'.
// Entries that cannot be understood are left out (and logged): a drive
// that is not configured has no volume, which is safer than a guess.
std::shared_ptr<DriveMap> ParseDrives(const char* spec) {
  auto map = std::make_shared<DriveMap>();
  std::string text = spec;
  size_t start = 0;
  // The last entry sets end to text.size() and start to one past it, which ends the loop.
  // "c=/a;d=/b" has 9 characters: the entries start at 0 and 5, then start is 10. An empty text
  // passes once, with an empty entry.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = TrimBlanks(text.substr(start, end - start));
    start = end + 1;
    // A trailing ';' or a doubled one is not a mistake and is not logged.
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    std::string letter =
        eq == std::string::npos ? "" : TrimBlanks(entry.substr(0, eq));
    // An entry without '=' has an empty letter and ends here too, so eq is a real position further
    // down.
    if (letter.size() != 1 ||
        !std::isalpha(static_cast<unsigned char>(letter[0]))) {
      LogConfigProblem("KEZ_DRIVES: no drive letter in \"" + entry + "\"");
      continue;
    }
    std::vector<std::string> parts;
    std::string rest = entry.substr(eq + 1);
    size_t p = 0;
    // Yields at least one part, so parts[0] exists even for "c=". The empty part after a trailing
    // comma is kept, matches no option below and so rejects the entry.
    while (true) {
      size_t comma = rest.find(',', p);
      parts.push_back(TrimBlanks(rest.substr(
          p, comma == std::string::npos ? std::string::npos : comma - p)));
      if (comma == std::string::npos) break;
      p = comma + 1;
    }
    Drive drive;
    drive.configured = true;
    drive.folder = parts[0];
    bool valid = !drive.folder.empty() && drive.folder[0] == '/';
    if (!valid) {
      LogConfigProblem("KEZ_DRIVES: the folder of \"" + entry +
                       "\" is not an absolute path");
      continue;
    }
    while (drive.folder.size() > 1 && drive.folder.back() == '/')
      drive.folder.pop_back();
    // Stops at the first option that is not understood. Of an option given twice, the last one
    // counts.
    for (size_t i = 1; i < parts.size() && valid; ++i) {
      size_t optionEq = parts[i].find('=');
      // Without '=' the whole part is the key and the value is empty, which each of the three
      // options refuses.
      std::string key = TrimBlanks(parts[i].substr(0, optionEq));
      std::string value = optionEq == std::string::npos
                              ? ""
                              : TrimBlanks(parts[i].substr(optionEq + 1));
      if (EqualsIgnoreCase(key, "type")) {
        drive.type = DriveTypeOfName(value);
        valid = drive.type >= 0;
      } else if (EqualsIgnoreCase(key, "capacity_mb")) {
        char* stop = nullptr;
        // strtoull reports overflow through errno but never clears it, so an older error would
        // reject a good number. It also accepts a minus sign and wraps the value round, hence the
        // separate test for '-'.
        errno = 0;
        unsigned long long mb = value.empty() || value[0] == '-'
                                    ? 0
                                    : std::strtoull(value.c_str(), &stop, 10);
        // *stop must be the end of the text, so "100MB" is refused at the 'M'. The upper bound,
        // 2^44 - 1, keeps the capacity within 64 bits once it is turned into bytes (mb << 20).
        valid = !value.empty() && value[0] != '-' && errno == 0 &&
                stop != nullptr && *stop == '\0' && mb <= (UINT64_MAX >> 20);
        drive.simulated = true;
        drive.capacityMb = mb;
      } else if (EqualsIgnoreCase(key, "mount")) {
        valid = EqualsIgnoreCase(value, "required");
        drive.mountRequired = valid;
      } else {
        valid = false;
      }
    }
    if (!valid) {
      LogConfigProblem("KEZ_DRIVES: cannot understand \"" + entry + "\"");
      continue;
    }
    drive.letter = LowerAscii(letter[0]);
    // Stored only once the whole entry is valid. "C" and "c" share slot 2, and a later entry for
    // the same letter replaces the earlier one with all its options.
    map->drives[drive.letter - 'a'] = drive;
  }
  return map;
}

// Without KEZ_DRIVES the library gets one drive, c, in the user's own data
// folder; it never maps a drive onto the system's root.
std::shared_ptr<DriveMap> DefaultDrives() {
  auto map = std::make_shared<DriveMap>();
  std::string base;
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    std::string homeFolder = home != nullptr && home[0] == '/' ? home : "";
    if (homeFolder.empty()) {
      struct passwd entry;
      struct passwd* found = nullptr;
      char buffer[4096];
      // getpwuid_r also returns 0 when the user has no entry; only found tells the two apart.
      // pw_dir points into buffer, so it is copied before buffer goes out of scope.
      if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 &&
          found != nullptr && found->pw_dir != nullptr &&
          found->pw_dir[0] == '/') {
        homeFolder = found->pw_dir;
      }
    }
    while (homeFolder.size() > 1 && homeFolder.back() == '/')
      homeFolder.pop_back();
    if (homeFolder.empty() || homeFolder == "/") return map;  // no drive at all
    base = homeFolder + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  Drive& c = map->drives['c' - 'a'];
  c.configured = true;
  c.letter = 'c';
  c.folder = base + "/KezLocalWriter/c";
  // The result is not checked: if the folder cannot be made, the drive stays configured but
  // HasVolume finds no volume there.
  MakeFolders(c.folder, 0777);
  return map;
}

// "on" (or unset), "keep-cached", "off"; anything else is logged and
// taken as unset.
WriteBehindMode ParseWriteBehind(const char* text) {
  // Unlike the names in KEZ_DRIVES, these are compared with case: "OFF" is logged and leaves the
  // mode on.
  if (text == nullptr || text[0] == '\0' || std::strcmp(text, "on") == 0)
    return WriteBehindMode::kOn;
  if (std::strcmp(text, "keep-cached") == 0)
    return WriteBehindMode::kKeepCached;
  if (std::strcmp(text, "off") == 0) return WriteBehindMode::kOff;
  LogConfigProblem(std::string("KEZ_WRITE_BEHIND: cannot understand \"") +
                   text + "\" (on, keep-cached or off); on");
  return WriteBehindMode::kOn;
}

std::string DefaultLockDir() {
  return IsDirectory("/dev/shm") ? "/dev/shm/kez-locks" : "/tmp/kez-locks";
}

struct DebugSink {
  int fd = -1;         // -1: discard
  bool owned = false;  // opened here (not stderr)
};

// One mutex guards all fields, and every getter loads on demand before it returns a copy.
class Settings {
 public:
  static Settings& Get() {
    // Not destroyed at exit, where it is still used; released by the
    // library's unload (AtModuleRelease).
    static Settings* settings = [] {
      AtModuleRelease([] { delete settings; });
      // The constructor reads no settings. Loading inside it would let LogConfigProblem call Get
      // again while this static is still being initialised.
      return new Settings;
    }();
    return *settings;
  }

  std::shared_ptr<const DriveMap> drives() {
    std::lock_guard<std::mutex> guard(mutex_);
    LoadLocked();
    // Callers share a map that a reload replaces but does not rewrite, so one they still hold
    // stays valid.
    return drives_;
  }
  std::string lockDir() {
    std::lock_guard<std::mutex> guard(mutex_);
    LoadLocked();
    return lockDir_;
  }
  WriteBehindMode writeBehind() {
    std::lock_guard<std::mutex> guard(mutex_);
    LoadLocked();
    return writeBehind_;
  }
  void Debug(const std::string& message) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      LoadLocked();
      fd = debug_.fd;
    }
    if (fd < 0 || message.empty()) return;
    // One write per message on an O_APPEND descriptor: the kernel keeps the
    // lines of threads and processes whole.
    WriteAll(fd, message.data(), message.size());
  }

  void Reload() {
    std::lock_guard<std::mutex> guard(mutex_);
    loaded_ = false;
    LoadLocked();
  }

 private:
  // Needs mutex_ held. The debug sink is set up before anything is parsed, because the parsers log
  // to it.
  void LoadLocked() {
    if (loaded_) return;
    loaded_ = true;
    if (debug_.owned) close(debug_.fd);
    // Without this reset, unsetting the variable would leave the number of a closed descriptor in
    // use.
    debug_ = DebugSink();
    const char* output = getenv("KEZ_DEBUG_OUTPUT");
    if (output != nullptr && output[0] != '\0') {
      if (std::strcmp(output, "stderr") == 0) {
        debug_.fd = STDERR_FILENO;
      } else {
        // If the open fails, fd stays -1 and debug output is discarded.
        debug_.fd =
            open(output, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        debug_.owned = debug_.fd >= 0;
      }
    }
    const char* drives = getenv("KEZ_DRIVES");
    // Only an unset variable gives the default drive; one that is set but empty configures none.
    drives_ = drives != nullptr ? ParseDrives(drives) : DefaultDrives();
    const char* lockDir = getenv("KEZ_LOCK_DIR");
    lockDir_ =
        lockDir != nullptr && lockDir[0] == '/' ? lockDir : DefaultLockDir();
    while (lockDir_.size() > 1 && lockDir_.back() == '/') lockDir_.pop_back();
    writeBehind_ = ParseWriteBehind(getenv("KEZ_WRITE_BEHIND"));
  }

  std::mutex mutex_;
  bool loaded_ = false;
  std::shared_ptr<const DriveMap> drives_;
  std::string lockDir_;
  WriteBehindMode writeBehind_ = WriteBehindMode::kOn;
  DebugSink debug_;
  friend void LogConfigProblem(const std::string& text);
};

// Called while the settings are being loaded (mutex held), so the line is
// written straight to the sink that is already open.
void LogConfigProblem(const std::string& text) {
  // Reads debug_ directly: Settings::Debug would lock mutex_ a second time on this thread, which
  // std::mutex does not allow.
  Settings& settings = Settings::Get();
  if (settings.debug_.fd < 0) return;
  std::string line = std::string(kLogTag) + " " + text + "\n";
  WriteAll(settings.debug_.fd, line.data(), line.size());
}

}  // namespace

std::shared_ptr<const DriveMap> ConfiguredDrives() {
  return Settings::Get().drives();
}

std::string ConfiguredLockDir() { return Settings::Get().lockDir(); }

WriteBehindMode ConfiguredWriteBehind() {
  return Settings::Get().writeBehind();
}

void ReloadSettings() { Settings::Get().Reload(); }

void WriteDebugOutput(const std::string& message) {
  Settings::Get().Debug(message);
}

void PosixPlatform::DebugOutput(const std::string& message) {
  WriteDebugOutput(message);
}

}  // namespace posix

void ReloadPlatformSettings() { posix::ReloadSettings(); }

}  // namespace kez
