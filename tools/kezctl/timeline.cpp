// The day's timeline files, read as the file manager writes them
// (filemgr/recording_format.h), and their text summary.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "filemgr/recording_format.h"
#include "platform/platform.h"
#include "support/ini_file.h"
#include "tools/kezctl/kezctl.h"

namespace kez::ctl {
namespace {

// Hours are not wrapped at 24, so a full day's count of 86400 seconds prints as 24:00:00; 3661
// prints as 01:01:01.
std::string Clock(int32_t second) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", second / 3600,
                second / 60 % 60, second % 60);
  return text;
}

// The timeline folder the file manager uses, without creating it.
std::string TimelineFolder() {
  Platform* platform = GetPlatform();
  const std::string exeFolder = platform->ExeFolder();
  IniFile settings(exeFolder + "\\" + kTimelineSettingsFile);
  std::string folder = settings.GetString(kTimelineSection, kTimelineFolderKey, "");
  // A configured folder that does not exist counts as not configured: the default beside the
  // executable is answered instead, which may itself be missing.
  if (folder.empty() || !platform->FileExists(folder)) {
    folder = exeFolder + "\\" + kTimelineDefaultFolder;
  }
  return folder;
}

// Fills `marks` with one value per second of the day, 0 where nothing was recorded. False when the
// file cannot be opened or a read fails; `marks` is then untouched.
bool ReadMarks(const std::string& path, std::vector<int32_t>* marks) {
  std::unique_ptr<File> file;
  if (!GetPlatform()->NewFile(path, OpenMode::kRead, &file).ok()) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(kTimelineMarkBytes));
  size_t have = 0;
  // A read may deliver less than asked, so reading goes on until the buffer is full or a read
  // gives 0 bytes, the end of the file. Bytes beyond a day's worth are ignored.
  while (have < bytes.size()) {
    size_t got = 0;
    if (!file->Read(bytes.data() + have, bytes.size() - have, &got).ok()) {
      return false;
    }
    if (got == 0) break;
    have += got;
  }
  // A short file (cut by a crash) has no marks past its end.
  marks->assign(static_cast<size_t>(kTimelineDaySeconds), 0);
  // Only whole marks are taken: with 10 bytes read, marks 0 and 1 are set and the last 2 bytes
  // dropped. Each is put together low byte first, so the result does not depend on the host's byte
  // order.
  for (size_t s = 0; s * 4 + 4 <= have; ++s) {
    const unsigned char* b = bytes.data() + s * 4;
    (*marks)[s] = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                                       uint32_t{b[2]} << 16 |
                                       uint32_t{b[3]} << 24);
  }
  return true;
}

// Counts the recorded seconds and collects the gaps between the first and the last of them. Time
// before the first and after the last is not a gap. Marks at seconds 10, 11 and 15 give 3 recorded
// seconds and one gap (12, 15), whose end is exclusive.
void Summarise(CameraTimeline* camera) {
  const std::vector<int32_t>& marks = camera->marks;
  int32_t first = -1, last = -1;
  for (int32_t s = 0; s < static_cast<int32_t>(marks.size()); ++s) {
    if (marks[s] == 0) continue;
    ++camera->recordedSeconds;
    if (first < 0) first = s;
    last = s;
  }
  if (first < 0) return;
  int32_t gapStart = -1;
  // The second at `last` is recorded, so a gap still open there is closed and none is left over
  // after the loop.
  for (int32_t s = first; s <= last; ++s) {
    if (marks[s] == 0 && gapStart < 0) gapStart = s;
    if (marks[s] != 0 && gapStart >= 0) {
      camera->gaps.emplace_back(gapStart, s);
      gapStart = -1;
    }
  }
}

}  // namespace

// Cameras are appended to `timeline`, so the caller passes an empty one. On false `error` says
// why, and the day, host and folder may already be filled in.
bool LoadTimeline(const Options& options, TimelineDay* timeline,
                  std::string* error) {
  Platform* platform = GetPlatform();
  timeline->day = options.day;
  timeline->host = options.host;
  timeline->folder = TimelineFolder();
  std::string host = options.host;
  if (host.empty()) {
    // The only host folder, when there is one.
    std::vector<FindData> entries;
    platform->FindFiles(timeline->folder + "\\*", &entries);
    std::vector<std::string> hosts;
    for (const FindData& entry : entries) {
      if ((entry.attributes & kAttrDirectory) != 0) hosts.push_back(entry.name);
    }
    if (hosts.size() != 1) {
      *error = hosts.empty() ? "no host folder in " + timeline->folder
                             : "several hosts in " + timeline->folder +
                                   ": give --host NAME";
      return false;
    }
    host = hosts[0];
    timeline->host = host;
  }
  // The name becomes one path component below the timeline folder; a separator or a dot name would
  // lead to another level.
  if (host.find_first_of("/\\") != std::string::npos || host == "." ||
      host == "..") {
    *error = "--host takes a host folder name";
    return false;
  }
  const std::string hostFolder = timeline->folder + "\\" + host;
  std::vector<FindData> entries;
  platform->FindFiles(hostFolder + "\\cam*", &entries);
  char dayName[16];
  std::snprintf(dayName, sizeof dayName, "%08lld.tl",
                static_cast<long long>(options.day));
  for (const FindData& entry : entries) {
    // sscanf does not count %n in its result, hence 1. Comparing `used` with the name's length
    // refuses trailing text: "cam3old" matches up to 4 of its 7 characters and is skipped.
    int number = 0, used = 0;
    if ((entry.attributes & kAttrDirectory) == 0 ||
        std::sscanf(entry.name.c_str(), "cam%d%n", &number, &used) != 1 ||
        static_cast<size_t>(used) != entry.name.size()) {
      continue;
    }
    CameraTimeline camera;
    camera.camera = number;
    camera.file = hostFolder + "\\" + entry.name + "\\" + dayName;
    // A camera with no file for the day, or an unreadable one, is left out without an error; the
    // load fails only when no camera remains.
    if (!platform->FileExists(camera.file) || !ReadMarks(camera.file, &camera.marks)) {
      continue;
    }
    Summarise(&camera);
    timeline->cameras.push_back(std::move(camera));
  }
  // Sorted by number, so that cam10 comes after cam2, which an order by name would reverse.
  std::sort(timeline->cameras.begin(), timeline->cameras.end(),
            [](const CameraTimeline& a, const CameraTimeline& b) {
              return a.camera < b.camera;
            });
  if (timeline->cameras.empty()) {
    *error = "no timeline of " + std::to_string(options.day) + " in " + hostFolder;
    return false;
  }
  return true;
}

void PrintTimeline(const TimelineDay& timeline, std::ostream& out) {
  out << "Timeline of " << timeline.day << ", host " << timeline.host << "\n";
  for (const CameraTimeline& camera : timeline.cameras) {
    out << "  cam" << camera.camera << "  recorded " << Clock(static_cast<int32_t>(
                                                            camera.recordedSeconds))
        << "  gaps " << camera.gaps.size() << "\n";
    // A gap's end is the first recorded second after it, so end - start is its exact length.
    for (const auto& [start, end] : camera.gaps) {
      out << "    gap " << Clock(start) << " - " << Clock(end) << "  ("
          << end - start << " s)\n";
    }
  }
}

}  // namespace kez::ctl
