// The day's timeline files, read as the file manager writes them
// (filemgr/recording_format.h), matched with the recording files that are
// still on disk, and their text summary.
//
// Whether a marked second's file is gone is told by the recording tree, not
// by the recording database: the tree is what recycling and keep-days
// delete, and a database row stays after its file is deleted.  A video
// file's "TIME" chunk gives the camera times of its first and last frame,
// the very clock the marks were written by; a file without one (a clip too
// long for it, or never closed) covers the marked run that starts at the
// time in its name.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "filemgr/directory_layout.h"
#include "filemgr/recording_format.h"
#include "platform/platform.h"
#include "platform/time_util.h"
#include "support/ini_file.h"
#include "tools/kezctl/kezctl.h"

namespace kez::ctl {
namespace {

using std::chrono::sys_days;
using std::chrono::year_month_day;

// Turns per-second mark files into a classified day for each camera and, separately, finds the
// newest marked second of each camera. For a day, LoadTimeline settles the host, reads each
// camera's marks, has RecordingSpans collect the time spans of the video files on disk, and hands
// both to Classify, which fills in kinds, totals and stretches for PrintTimeline. Marks must be
// loaded before Classify runs, because its results are sized and indexed by them. Seconds are
// counted from the start of the requested day, so a file of the day before has a negative start.
// LastRecordedSeconds takes its own path and looks at marks alone, never at recordings.
constexpr int32_t kDaySeconds = static_cast<int32_t>(kTimelineDaySeconds);
// How far the first mark of a file without a "TIME" chunk may lie after the
// time in its name: the name is the host's clock, the marks the camera's.
constexpr int32_t kNameSlackSeconds = 10;

// Serves both times of day and durations. Hours are not wrapped, so 86400 prints as 24:00:00,
// which is what a stretch running to midnight or a full-day total needs.
std::string Clock(int64_t second) {
  char text[72];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld",
                static_cast<long long>(second / 3600),
                static_cast<long long>(second / 60 % 60),
                static_cast<long long>(second % 60));
  return text;
}

std::string Lower(std::string text) { return ToLowerAscii(std::move(text)); }

// Splits a YYYYMMDD number: 20240305 gives 2024, 3 and 5. REQUIRES a real date, since nothing is
// checked here.
sys_days DayOf(int64_t number) {
  return sys_days(year_month_day(
      std::chrono::year(static_cast<int>(number / 10000)),
      std::chrono::month(static_cast<unsigned>(number / 100 % 100)),
      std::chrono::day(static_cast<unsigned>(number % 100))));
}

// Inverse of DayOf. Going through sys_days lets callers step over month ends: 20240301 less one
// day comes back as 20240229.
int64_t NumberOf(sys_days day) {
  const year_month_day ymd(day);
  return static_cast<int64_t>(static_cast<int>(ymd.year())) * 10000 +
         static_cast<unsigned>(ymd.month()) * 100 +
         static_cast<unsigned>(ymd.day());
}

// The timeline folder the file manager uses, without creating it.
std::string TimelineFolder() {
  Platform* platform = GetPlatform();
  const std::string exeFolder = platform->ExeFolder();
  IniFile settings(exeFolder + "\\" + kTimelineSettingsFile);
  std::string folder =
      settings.GetString(kTimelineSection, kTimelineFolderKey, "");
  // A configured folder that does not exist is treated like an unset one.
  if (folder.empty() || !platform->FileExists(folder)) {
    folder = exeFolder + "\\" + kTimelineDefaultFolder;
  }
  return folder;
}

// Returns false when the file cannot be opened or a read fails, leaving *marks untouched; a short
// file still succeeds. On success *marks has one entry for every second of the day.
bool ReadMarks(const std::string& path, std::vector<int32_t>* marks) {
  std::unique_ptr<File> file;
  if (!GetPlatform()->NewFile(path, OpenMode::kRead, &file).ok()) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(kTimelineMarkBytes));
  size_t have = 0;
  // One Read may deliver less than asked for, so reading goes on until the buffer is full or a
  // read returns nothing, which is the end of the file.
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
  // Only whole marks are taken: with 10 bytes read, seconds 0 and 1 are set and the 2 odd bytes
  // are dropped. The bytes are joined lowest first, whatever the host's byte order. The mark
  // buffer must not hold more than four bytes per second of the day, or this would write past
  // *marks.
  for (size_t s = 0; s * 4 + 4 <= have; ++s) {
    const unsigned char* b = bytes.data() + s * 4;
    (*marks)[s] = static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 |
                                       uint32_t{b[2]} << 16 |
                                       uint32_t{b[3]} << 24);
  }
  return true;
}

// Classify tests for a zero mark before asking this, so false there means a second that is marked,
// but with some other value.
bool IsLibraryMark(int32_t mark) {
  return mark == TimelineMark(0) || mark == TimelineMark(1) ||
         mark == TimelineMark(3);
}

// Lists either the subfolders or the files of a folder, as `folders` says.
std::vector<FindData> Entries(const std::string& folder, bool folders) {
  std::vector<FindData> entries, kept;
  GetPlatform()->FindFiles(folder + "\\*", &entries);
  for (FindData& entry : entries) {
    // Leaves out "." and "..", which would otherwise lead the nested walks back into the same
    // tree.
    if (entry.name.empty() || entry.name[0] == '.') continue;
    if (((entry.attributes & kAttrDirectory) != 0) != folders) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

// The seconds a recording file covers, relative to the start of `day`
// (negative for a file of the day before), inclusive.
struct Span {
  // May be negative; Classify clips it to the day.
  int64_t start = 0;
  int64_t end = -1;  // below start: unknown
};

// Seconds from the start of `day` to the time "YYYYMMDDhhmmss..." in
// `text`; false when it is no such time.
bool SecondOfText(const char* text, size_t size, sys_days day,
                  int64_t* second) {
  // Reads exactly 14 digits, bounded by `size`, so the text needs no terminating null; whatever
  // follows the digits is ignored.
  int fields[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int f = 0; f < 6; ++f) {
    for (int d = 0; d < widths[f]; ++d, ++at) {
      if (at >= size || text[at] < '0' || text[at] > '9') return false;
      fields[f] = fields[f] * 10 + (text[at] - '0');
    }
  }
  const year_month_day ymd{std::chrono::year(fields[0]),
                           std::chrono::month(static_cast<unsigned>(fields[1])),
                           std::chrono::day(static_cast<unsigned>(fields[2]))};
  // *second is written only after the date and time pass this check. The day difference gives the
  // sign: with `day` 2024-03-05, "20240304235950" is -86400 + 86390 = -10.
  if (!ymd.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) {
    return false;
  }
  *second = (sys_days(ymd) - day).count() * int64_t{kDaySeconds} +
            fields[3] * 3600 + fields[4] * 60 + fields[5];
  return true;
}

// The span the file's "TIME" chunk gives, when it ends with one.
bool SpanOfTimeChunk(const std::string& path, sys_days day, Span* span) {
  // A four-byte tag and a four-byte size, then the record. The chunk is looked for only as the
  // very last bytes of the file.
  constexpr size_t kChunk = 8 + sizeof(TimeRecord);
  std::unique_ptr<File> file;
  uint64_t length = 0;
  if (!GetPlatform()->NewFile(path, OpenMode::kRead, &file).ok() ||
      !file->GetLength(&length).ok() || length < kChunk ||
      !file->Seek(static_cast<int64_t>(length - kChunk), Whence::kBegin).ok()) {
    return false;
  }
  unsigned char bytes[kChunk];
  size_t have = 0;
  // Unlike in ReadMarks, an early end of file is a failure here, because a partial chunk says
  // nothing.
  while (have < kChunk) {
    size_t got = 0;
    if (!file->Read(bytes + have, kChunk - have, &got).ok() || got == 0) {
      return false;
    }
    have += got;
  }
  const uint32_t size = uint32_t{bytes[4]} | uint32_t{bytes[5]} << 8 |
                        uint32_t{bytes[6]} << 16 | uint32_t{bytes[7]} << 24;
  // The tag and the exact record size must both match, so other bytes at the end of a file are not
  // taken for a time record.
  if (std::memcmp(bytes, kTimeChunkTag, 4) != 0 || size != sizeof(TimeRecord)) {
    return false;
  }
  TimeRecord record;
  // Copied rather than read in place, as the byte buffer need not be aligned for the record.
  std::memcpy(&record, bytes + 8, sizeof record);
  // On failure `span` may already hold a new start or end, so the caller has to set both again.
  return SecondOfText(record.startText, sizeof record.startText, day,
                      &span->start) &&
         SecondOfText(record.endText, sizeof record.endText, day, &span->end) &&
         span->end >= span->start;
}

// The video files of one camera of the host on the day and the day before
// (a clip that began before midnight marks the first seconds of the day),
// below every storage path: S\H\T\<host>\Events\cam%.2d\<date>\*.avi.
std::vector<Span> RecordingSpans(const std::vector<std::string>& storage,
                                 const std::string& host, int camera,
                                 int64_t dayNumber, int* files) {
  const sys_days day = DayOf(dayNumber);
  // At least two digits: camera 3 is "cam03", camera 12 is "cam12".
  char cameraName[24];
  std::snprintf(cameraName, sizeof cameraName, "cam%.2d", camera);
  const std::string wantedDates[2] = {
      std::to_string(NumberOf(day - std::chrono::days(1))),
      std::to_string(dayNumber)};
  std::vector<Span> spans;
  for (std::string root : storage) {
    // Paths below are joined with a backslash, so a root given with a trailing separator would get
    // two.
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) {
      root.pop_back();
    }
    // The first two levels are walked whatever their names; from the host down, a folder has to
    // match to be entered.
    for (const FindData& h : Entries(root, true)) {
      for (const FindData& t : Entries(root + "\\" + h.name, true)) {
        const std::string typeFolder = root + "\\" + h.name + "\\" + t.name;
        for (const FindData& n : Entries(typeFolder, true)) {
          if (Lower(n.name) != Lower(host)) continue;
          for (const FindData& events :
               Entries(typeFolder + "\\" + n.name, true)) {
            if (Lower(events.name) != "events") continue;
            const std::string eventsFolder =
                typeFolder + "\\" + n.name + "\\" + events.name;
            for (const FindData& cam : Entries(eventsFolder, true)) {
              if (Lower(cam.name) != cameraName) continue;
              for (const FindData& date :
                   Entries(eventsFolder + "\\" + cam.name, true)) {
                if (date.name != wantedDates[0] && date.name != wantedDates[1])
                  continue;
                const std::string dateFolder =
                    eventsFolder + "\\" + cam.name + "\\" + date.name;
                for (const FindData& file : Entries(dateFolder, false)) {
                  const std::string name = Lower(file.name);
                  // The length test comes first because size() - 4 would wrap around for a shorter
                  // name.
                  if (name.size() < 4 ||
                      name.compare(name.size() - 4, 4, ".avi") != 0) {
                    continue;
                  }
                  Span span;
                  if (!SpanOfTimeChunk(dateFolder + "\\" + file.name, day,
                                       &span)) {
                    const ParsedName parsed =
                        ParseFileName(NamePattern::kVideo, name);
                    char text[40];
                    // The name's time is put in the same 14-digit form so that SecondOfText checks
                    // it too; a file whose name gives no valid date and time is skipped and not
                    // counted.
                    std::snprintf(text, sizeof text, "%.4d%.2d%.2d%.2d%.2d%.2d",
                                  parsed.time.year, parsed.time.month,
                                  parsed.time.day, parsed.time.hour,
                                  parsed.time.minute, parsed.time.second);
                    if (!SecondOfText(text, std::strlen(text), day,
                                      &span.start))
                      continue;
                    // Marks the end as unknown. The default of -1 would not do for a file of the
                    // day before: with start -10 it would read as a known span from -10 to -1.
                    span.end = span.start - 1;
                  }
                  // Files of the day before count as well, even those that end before midnight.
                  ++*files;
                  spans.push_back(span);
                }
              }
            }
          }
        }
      }
    }
  }
  return spans;
}

// Decides for each marked second whether a file still covers it, then sums the seconds by kind and
// joins neighbours into stretches. REQUIRES a freshly made `camera` with its marks loaded, since
// the totals are added to and the stretches appended.
void Classify(const std::vector<Span>& spansIn, bool filesLookedFor,
              CameraTimeline* camera) {
  const std::vector<int32_t>& marks = camera->marks;
  std::vector<Span> spans = spansIn;
  // Sorted by start so that the next entry bounds a span of unknown length.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  // When no files were looked for, every second starts as covered, so library marks count as on
  // disk instead of gone.
  std::vector<bool> covered(marks.size(), !filesLookedFor);
  for (size_t i = 0; i < spans.size(); ++i) {
    // A copy, as start and end are adjusted below.
    Span span = spans[i];
    if (span.end < span.start) {
      // No "TIME" chunk: the marked run from (about) the name's time, but
      // not into the next file.
      const int64_t next =
          i + 1 < spans.size() ? spans[i + 1].start : kDaySeconds;
      // A file from the day before can only match a run that is already going at second 0. If the
      // next file also starts before midnight, `next` is negative and this one covers nothing.
      int64_t s = std::max<int64_t>(span.start, 0);
      // Skips unmarked seconds, within the slack, to reach the run's first mark: with a name time
      // of 100 and marks from 104 on, the span starts at 104. If no mark turns up, s stops at 110,
      // the end becomes 109 and the empty span covers nothing.
      while (s < span.start + kNameSlackSeconds && s < kDaySeconds &&
             marks[s] == 0)
        ++s;
      span.start = s;
      while (s < next && s < kDaySeconds && marks[s] != 0) ++s;
      span.end = s - 1;
    }
    // Clipped at both ends, since a clip may begin before the day or run past midnight.
    for (int64_t s = std::max<int64_t>(span.start, 0);
         s <= span.end && s < kDaySeconds; ++s) {
      covered[s] = true;
    }
  }
  camera->kinds.assign(marks.size(), TimeKind::kNotRecorded);
  int32_t first = -1, last = -1;
  for (int32_t s = 0; s < static_cast<int32_t>(marks.size()); ++s) {
    TimeKind kind = TimeKind::kNotRecorded;
    if (marks[s] != 0) {
      kind = !IsLibraryMark(marks[s]) ? TimeKind::kOtherMark
             : covered[s]             ? TimeKind::kOnDisk
                                      : TimeKind::kGone;
      // Counts marks of every kind, so it equals on disk, gone and other mark together.
      ++camera->recordedSeconds;
      if (first < 0) first = s;
      last = s;
    }
    camera->kinds[s] = kind;
    // The kind's numeric value is the index, so `seconds` needs a slot for each TimeKind.
    ++camera->seconds[static_cast<int>(kind)];
  }
  if (first < 0) return;
  // Stretches run only from the first mark to the last, so the unmarked time before and after them
  // is not listed as a gap, though it does count as not recorded.
  for (int32_t s = first; s <= last; ++s) {
    const TimeKind kind = camera->kinds[s];
    if (kind == TimeKind::kOnDisk) continue;
    // Extends the last stretch only if it is of the same kind and touches s. Gone seconds 100 to
    // 102, on disk at 103 and gone at 104 give two stretches, 100-103 and 104-105, the end being
    // exclusive.
    if (!camera->stretches.empty() && camera->stretches.back().kind == kind &&
        camera->stretches.back().end == s) {
      camera->stretches.back().end = s + 1;
    } else {
      camera->stretches.push_back({kind, s, s + 1});
    }
  }
}

}  // namespace

const char* TimeKindName(TimeKind kind) {
  switch (kind) {
    case TimeKind::kOnDisk:
      return "on disk";
    case TimeKind::kGone:
      return "gone";
    case TimeKind::kOtherMark:
      return "other mark";
    case TimeKind::kNotRecorded:
      break;
  }
  return "not recorded";
}

// Gives at most one entry per camera folder; a camera with no readable mark on any day is left
// out.
std::vector<CameraLastRecorded> LastRecordedSeconds() {
  std::vector<CameraLastRecorded> found;
  const std::string folder = TimelineFolder();
  for (const FindData& host : Entries(folder, true)) {
    for (const FindData& cam : Entries(folder + "\\" + host.name, true)) {
      int number = 0, used = 0;
      // %n stores how many characters were read and does not add to the result, so 1 means the
      // number was found. Comparing it with the name's length rejects names such as "cam01x".
      if (std::sscanf(cam.name.c_str(), "cam%d%n", &number, &used) != 1 ||
          static_cast<size_t>(used) != cam.name.size()) {
        continue;
      }
      const std::string camFolder = folder + "\\" + host.name + "\\" + cam.name;
      std::vector<int64_t> days;
      for (const FindData& file : Entries(camFolder, false)) {
        int64_t day = 0;
        char tail[8] = {};
        // Eight digits and ".tl" make the 11 characters; the tail is read separately so that it
        // can be compared exactly.
        if (file.name.size() == 11 &&
            std::sscanf(file.name.c_str(), "%8lld%4s",
                        reinterpret_cast<long long*>(&day), tail) == 2 &&
            std::strcmp(tail, ".tl") == 0 && day > 19000000) {
          days.push_back(day);
        }
      }
      // The newest day with a mark: a day file may hold only empty clips.
      std::sort(days.rbegin(), days.rend());
      for (int64_t day : days) {
        char name[16];
        std::snprintf(name, sizeof name, "%08lld.tl",
                      static_cast<long long>(day));
        std::vector<int32_t> marks;
        if (!ReadMarks(camFolder + "\\" + name, &marks)) continue;
        // Searches back from the end of the day for any non-zero mark, whatever its value.
        // Reaching -1 means the day has none, and the next older file is tried.
        int32_t second = static_cast<int32_t>(marks.size()) - 1;
        while (second >= 0 && marks[second] == 0) --second;
        if (second < 0) continue;
        KezSystemTime local{};
        local.year = static_cast<uint16_t>(day / 10000);
        local.month = static_cast<uint16_t>(day / 100 % 100);
        local.day = static_cast<uint16_t>(day % 100);
        local.hour = static_cast<uint16_t>(second / 3600);
        local.minute = static_cast<uint16_t>(second / 60 % 60);
        local.second = static_cast<uint16_t>(second % 60);
        // The marks carry local time, so the date and second are converted as local: second 86399
        // becomes 23:59:59 of that day.
        found.push_back({host.name, number, day, second, LocalToUnix(local)});
        break;
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const CameraLastRecorded& a, const CameraLastRecorded& b) {
              return a.host != b.host ? a.host < b.host : a.camera < b.camera;
            });
  return found;
}

// On false, *error says why, and *timeline may be partly filled. A camera without a mark file for
// the day is left out rather than shown as empty.
bool LoadTimeline(const Options& options, TimelineDay* timeline,
                  std::string* error) {
  Platform* platform = GetPlatform();
  timeline->day = options.day;
  timeline->host = options.host;
  timeline->folder = TimelineFolder();
  std::string host = options.host;
  if (host.empty()) {
    // The only host folder, when there is one.
    const std::vector<FindData> hosts = Entries(timeline->folder, true);
    if (hosts.size() != 1) {
      *error = hosts.empty() ? "no host folder in " + timeline->folder
                             : "several hosts in " + timeline->folder +
                                   ": give --host NAME";
      return false;
    }
    host = hosts[0].name;
    timeline->host = host;
  }
  // The host becomes a single component of the paths below; a separator or dot name would point to
  // a different folder.
  if (host.find_first_of("/\\") != std::string::npos || host == "." ||
      host == "..") {
    *error = "--host takes a host folder name";
    return false;
  }
  const std::vector<std::string> storage = StoragePathsOf(options);
  // Carried to Classify and PrintTimeline, so that the result tells "not looked for" apart from
  // "no files found".
  timeline->filesLookedFor = !storage.empty();
  const std::string hostFolder = timeline->folder + "\\" + host;
  std::vector<FindData> entries;
  platform->FindFiles(hostFolder + "\\cam*", &entries);
  char dayName[16];
  std::snprintf(dayName, sizeof dayName, "%08lld.tl",
                static_cast<long long>(options.day));
  for (const FindData& entry : entries) {
    int number = 0, used = 0;
    // The search pattern also matches plain files and longer names, so the type and the whole name
    // are checked here.
    if ((entry.attributes & kAttrDirectory) == 0 ||
        std::sscanf(entry.name.c_str(), "cam%d%n", &number, &used) != 1 ||
        static_cast<size_t>(used) != entry.name.size()) {
      continue;
    }
    CameraTimeline camera;
    camera.camera = number;
    camera.file = hostFolder + "\\" + entry.name + "\\" + dayName;
    if (!platform->FileExists(camera.file) ||
        !ReadMarks(camera.file, &camera.marks)) {
      continue;
    }
    const std::vector<Span> spans = RecordingSpans(
        storage, host, number, options.day, &camera.recordingFiles);
    Classify(spans, timeline->filesLookedFor, &camera);
    timeline->cameras.push_back(std::move(camera));
  }
  std::sort(timeline->cameras.begin(), timeline->cameras.end(),
            [](const CameraTimeline& a, const CameraTimeline& b) {
              return a.camera < b.camera;
            });
  if (timeline->cameras.empty()) {
    *error =
        "no timeline of " + std::to_string(options.day) + " in " + hostFolder;
    return false;
  }
  return true;
}

void PrintTimeline(const TimelineDay& timeline, std::ostream& out) {
  out << "Timeline of " << timeline.day << ", host " << timeline.host << "\n";
  if (!timeline.filesLookedFor) {
    out << "  (no storage path known: recording files were not looked for, "
           "every recorded second counts as on disk; give --storage)\n";
  }
  // Totals are durations shown in clock form: 90 seconds prints as 00:01:30.
  auto seconds = [](const CameraTimeline& c, TimeKind kind) {
    return Clock(c.seconds[static_cast<int>(kind)]);
  };
  for (const CameraTimeline& camera : timeline.cameras) {
    out << "  cam" << camera.camera << "  recorded "
        << Clock(camera.recordedSeconds) << ": on disk "
        << seconds(camera, TimeKind::kOnDisk) << ", gone "
        << seconds(camera, TimeKind::kGone) << ", other mark "
        << seconds(camera, TimeKind::kOtherMark) << "; not recorded "
        << seconds(camera, TimeKind::kNotRecorded) << "  ("
        << camera.recordingFiles << " files)\n";
    // The printed end is the first second after the stretch, so the two times differ by exactly
    // the length shown: 100 to 103 is 00:01:40 - 00:01:43 (3 s).
    for (const Stretch& stretch : camera.stretches) {
      out << "    "
          << (stretch.kind == TimeKind::kNotRecorded
                  ? "gap"
                  : TimeKindName(stretch.kind))
          << " " << Clock(stretch.start) << " - " << Clock(stretch.end) << "  ("
          << stretch.end - stretch.start << " s)\n";
    }
  }
}

}  // namespace kez::ctl
