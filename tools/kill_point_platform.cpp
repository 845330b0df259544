/*
 * Ends the process by SIGKILL at one planned moment of file work and forwards everything else.
 * NewFile and OpenFolder wrap the objects they hand out, and UpdateFile wraps the caller's update
 * function, so that calls made through them are seen too. Each place first checks that the call
 * matches, then asks Due, and calls Die when the answer is true. Asking Due about the planned
 * point advances the one shared count, so it must be asked once per matching call. The wrappers
 * keep a plain pointer to the platform, which must outlive them.
 */
#include "tools/kill_point_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/ascii_util.h"

namespace kez::campaign {
namespace {

bool EndsWithIgnoreCase(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() &&
         EqualsIgnoreCase(s.substr(s.size() - tail.size()), tail);
}

bool IsRecording(const std::string& path) {
  return EndsWithIgnoreCase(path, ".avi") || EndsWithIgnoreCase(path, ".wav");
}

// Both separators are accepted, since library paths use backslashes and host paths slashes.
std::string LastComponent(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Plain system calls: the process is about to die, nothing it leaves must
// depend on a buffer being flushed.
void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

class KillPointFile final : public FileWrapper {
 public:
  KillPointFile(KillPointPlatform* owner, std::unique_ptr<File> inner)
      : FileWrapper(std::move(inner)), owner_(owner) {
    avi_ = EndsWithIgnoreCase(path(), ".avi");
    neverRecycle_ = EqualsIgnoreCase(LastComponent(path()), "neverRCY.dat");
  }

  Status Write(const void* data, size_t n) override {
    const bool closingChunk = avi_ && (memmem(data, n, "idx1", 4) != nullptr ||
                                       memmem(data, n, "TIME", 4) != nullptr);
    // The flags stand before Due, so writes that do not match are not counted.
    if ((closingChunk && owner_->Due(KillPoint::kCloseWrite)) ||
        (neverRecycle_ && owner_->Due(KillPoint::kNeverRecycle))) {
      // Half is rounded down: a write of 4097 bytes leaves 2048 on its way to the file before the
      // process dies.
      target()->Write(data, n / 2);
      owner_->Die("half of a write of " + path());
    }
    return target()->Write(data, n);
  }
  Status Close() override {
    // Dies before the wrapped Close runs, so whatever that would still do is left undone, while
    // all earlier writes have been passed on.
    if (avi_ && owner_->Due(KillPoint::kClose)) {
      owner_->Die("the close of " + path());
    }
    return target()->Close();
  }

 private:
  KillPointPlatform* const owner_;
  bool avi_ = false;
  bool neverRecycle_ = false;
};

class KillPointFolder final : public Folder {
 public:
  KillPointFolder(KillPointPlatform* owner, std::unique_ptr<Folder> inner)
      : owner_(owner), inner_(std::move(inner)) {}

  // Counts under the same point as KillPointPlatform::RemoveFile, so deletes by folder and by path
  // share one count. The file is still there when the process dies.
  Status RemoveRegularFile(const std::string& name,
                           uint64_t* freedBytes) override {
    if (IsRecording(name) && owner_->Due(KillPoint::kRecycle)) {
      owner_->Die("the removal of " + name);
    }
    return inner_->RemoveRegularFile(name, freedBytes);
  }

 private:
  KillPointPlatform* const owner_;
  const std::unique_ptr<Folder> inner_;
};

}  // namespace

// ParseKillPlan compares against these names and KillPlanText prints them, so a plan's text parses
// back to the same plan.
const char* KillPointName(KillPoint point) {
  switch (point) {
    case KillPoint::kNone:
      return "none";
    case KillPoint::kOpen:
      return "open";
    case KillPoint::kCloseWrite:
      return "close-write";
    case KillPoint::kClose:
      return "close";
    case KillPoint::kIniWrite:
      return "ini-write";
    case KillPoint::kIniRename:
      return "ini-rename";
    case KillPoint::kNeverRecycle:
      return "neverrcy";
    case KillPoint::kRecycle:
      return "recycle";
  }
  return "none";
}

// "ini-rename:3" gives kIniRename and 3. "open:", "open:0" and "open:3x" are refused, and so is
// "none:1", because kKillPoints leaves kNone out. `plan` is written only on success.
bool ParseKillPlan(const std::string& text, KillPlan* plan) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = text.substr(0, colon);
  char* end = nullptr;
  const long count = std::strtol(text.c_str() + colon + 1, &end, 10);
  // The upper bound also catches numbers too large for strtol, which returns the largest long for
  // them, and keeps the cast to int exact.
  if (end == text.c_str() + colon + 1 || *end != '\0' || count < 1 ||
      count > 1000000) {
    return false;
  }
  for (KillPoint point : kKillPoints) {
    if (name == KillPointName(point)) {
      plan->point = point;
      plan->count = static_cast<int>(count);
      return true;
    }
  }
  return false;
}

std::string KillPlanText(const KillPlan& plan) {
  return std::string(KillPointName(plan.point)) + ":" +
         std::to_string(plan.count);
}

KillPointPlatform::KillPointPlatform(Platform* target, KillPlan plan,
                                     std::string libraryPath,
                                     std::string markerPath)
    : PlatformWrapper(target),
      plan_(plan),
      libraryPath_(std::move(libraryPath)),
      markerPath_(std::move(markerPath)) {}

// fetch_add returns the old value: with a count of 3 the matching calls see 0, 1 and 2, and the
// third gives 2 + 1 == 3. Just one call gets true, even among several threads. Calls for another
// point stop at the first test and leave the count alone.
bool KillPointPlatform::Due(KillPoint point) {
  return point == plan_.point && seen_.fetch_add(1) + 1 == plan_.count;
}

// The marker is written before the signal, as nothing of this process runs after SIGKILL: no
// destructors, no exit handlers, no flushing of streams.
void KillPointPlatform::Die(const std::string& where) {
  const int fd =
      open(markerPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = KillPlanText(plan_) + "\n";
    WriteAll(fd, text.data(), text.size());
    close(fd);
  }
  const std::string line =
      "kill point " + KillPlanText(plan_) + " reached: " + where + "\n";
  WriteAll(2, line.data(), line.size());
  raise(SIGKILL);
  // 137 is 128 + 9, the status a shell reports for a process ended by SIGKILL.
  _exit(137);  // not reached
}

Status KillPointPlatform::NewFile(const std::string& path, OpenMode mode,
                                  std::unique_ptr<File>* file) {
  Status status = PlatformWrapper::NewFile(path, mode, file);
  if (!status.ok() || *file == nullptr || mode == OpenMode::kRead) {
    return status;
  }
  // Tested after the wrapped call succeeded, so the file already exists on disk, with nothing
  // written through this handle. Opens for reading have returned above and are not counted.
  if (IsRecording(path) && Due(KillPoint::kOpen)) {
    Die("the creation of " + path);
  }
  *file = std::make_unique<KillPointFile>(this, std::move(*file));
  return status;
}

Status KillPointPlatform::RemoveFile(const std::string& path) {
  if (IsRecording(path) && Due(KillPoint::kRecycle)) {
    Die("the removal of " + path);
  }
  return PlatformWrapper::RemoveFile(path);
}

Status KillPointPlatform::OpenFolder(const std::string& path,
                                     std::unique_ptr<Folder>* folder) {
  Status status = PlatformWrapper::OpenFolder(path, folder);
  // Without this wrapper, recordings deleted through an open folder would bypass the count.
  if (status.ok() && *folder != nullptr) {
    *folder = std::make_unique<KillPointFolder>(this, std::move(*folder));
  }
  return status;
}

// The wrapped platform replaces a file by writing a temporary file beside
// it (".NAME.tmp-PID-N"), syncing it and renaming it over the file.  A kill
// inside that leaves the temporary file, whole or in part, and the old file
// untouched; this leaves the same.  The update runs under the wrapped
// platform's lock, which the process's death releases.
Status KillPointPlatform::UpdateFile(
    const std::string& path,
    const std::function<bool(std::string* contents)>& update) {
  const bool aimed = (plan_.point == KillPoint::kIniWrite ||
                      plan_.point == KillPoint::kIniRename) &&
                     EndsWithIgnoreCase(path, ".ini");
  if (!aimed) return PlatformWrapper::UpdateFile(path, update);
  // The wrapped platform calls this function with the file's contents. The caller's update runs
  // first, so `contents` holds the new text when the kill is considered; an update that answers
  // false replaces nothing and is not counted.
  return PlatformWrapper::UpdateFile(path, [&](std::string* contents) {
    if (!update(contents)) return false;
    if (!Due(plan_.point)) return true;
    const std::string mapped = MapPath(path);
    const size_t slash = mapped.rfind('/');
    // For "/a/b.ini" and process 77 the name is "/a/.b.ini.tmp-77-999999". Without a slash rfind
    // gives npos, npos + 1 wraps to 0, and the whole path is taken as the name.
    const std::string temp = mapped.substr(0, slash + 1) + "." +
                             mapped.substr(slash + 1) + ".tmp-" +
                             std::to_string(getpid()) + "-999999";
    const int fd =
        open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Of 101 bytes, kIniWrite leaves the first 50 and kIniRename all of them.
      const size_t n = plan_.point == KillPoint::kIniWrite
                           ? contents->size() / 2
                           : contents->size();
      WriteAll(fd, contents->data(), n);
      fsync(fd);
      close(fd);
    }
    // Die does not return, so the old file is never replaced and the function needs no return
    // value here.
    Die(std::string(plan_.point == KillPoint::kIniWrite
                        ? "half of the replacement of "
                        : "the rename of the replacement of ") +
        path);
  });
}

}  // namespace kez::campaign
