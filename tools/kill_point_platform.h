// A platform that kills its own process at a chosen moment of the
// library's work, for the crash campaign's aimed kills.
//
// The campaign's host installs it over the default platform when
// KEZ_CRASH_KILL_AT names a kill point and a count ("ini-rename:3": the
// third INI replacement).  At the count-th matching call it leaves the
// disk as a process dying right there would (half of a write done, a
// temporary file written but not renamed ...), creates the marker file it
// was given (so that the campaign can tell an aimed kill from its own) and
// raises SIGKILL.  Every other call goes to the wrapped platform unchanged.
//
// Thread safety: as the wrapped platform; the count is shared by all
// threads.
#ifndef TOOLS_KILL_POINT_PLATFORM_H_
#define TOOLS_KILL_POINT_PLATFORM_H_

#include <atomic>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace kez::campaign {

enum class KillPoint {
  kNone,
  kOpen,          // just after a recording (AVI or WAV) is created
  kCloseWrite,    // halfway through the write of an AVI's index or time chunk
  kClose,         // at the close of an AVI, its last bytes written
  kIniWrite,      // halfway through writing an INI file's replacement
  kIniRename,     // an INI file's replacement written, not yet renamed
  kNeverRecycle,  // halfway through a write to "neverRCY.dat"
  kRecycle,       // before a recycling delete of a recording
};

struct KillPlan {
  KillPoint point = KillPoint::kNone;
  int count = 0;  // the count-th matching call
};

// "open", "close-write", "close", "ini-write", "ini-rename", "neverrcy",
// "recycle".
const char* KillPointName(KillPoint point);
// Every kill point but kNone, in the order above.
constexpr KillPoint kKillPoints[] = {
    KillPoint::kOpen,     KillPoint::kCloseWrite, KillPoint::kClose,
    KillPoint::kIniWrite, KillPoint::kIniRename,  KillPoint::kNeverRecycle,
    KillPoint::kRecycle};
// "NAME:COUNT" (COUNT >= 1); false for anything else.
bool ParseKillPlan(const std::string& text, KillPlan* plan);
std::string KillPlanText(const KillPlan& plan);

class KillPointPlatform final : public PlatformWrapper {
 public:
  // `libraryPath` is what LibraryPath() answers: the host links the core,
  // but the library's own INI file belongs beside the library file it
  // stands for.
  KillPointPlatform(Platform* target, KillPlan plan, std::string libraryPath,
                    std::string markerPath);

  Status NewFile(const std::string& path, OpenMode mode,
                 std::unique_ptr<File>* file) override;
  Status RemoveFile(const std::string& path) override;
  Status OpenFolder(const std::string& path,
                    std::unique_ptr<Folder>* folder) override;
  Status UpdateFile(
      const std::string& path,
      const std::function<bool(std::string* contents)>& update) override;
  std::string LibraryPath() override { return libraryPath_; }

  // True when this call of `point` is the one to die at.
  bool Due(KillPoint point);
  // Creates the marker, says where it dies on stderr, raises SIGKILL.
  [[noreturn]] void Die(const std::string& where);

 private:
  const KillPlan plan_;
  const std::string libraryPath_;
  const std::string markerPath_;
  std::atomic<int> seen_{0};
};

}  // namespace kez::campaign

#endif  // TOOLS_KILL_POINT_PLATFORM_H_
