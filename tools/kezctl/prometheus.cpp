// The status in the Prometheus text exposition format (version 0.0.4), for
// node_exporter's textfile collector: every family once, with its HELP and
// TYPE lines, in base units (bytes, seconds, Unix timestamps).
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/kezctl/kezctl.h"

namespace kez::ctl {
namespace {

// Binary megabytes, the unit the report counts free space and the threshold in: 1024 MB becomes
// 1073741824 bytes.
constexpr double kMB = 1024.0 * 1024.0;
constexpr double kDaySeconds = 86400.0;

using Labels = std::vector<std::pair<const char*, std::string>>;

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string Escaped(const std::string& value) {
  // Built in one pass into a new string, so a backslash added as an escape is not itself escaped
  // again: a\b becomes a\\b. Bytes other than the three special ones are copied unchanged.
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One metric family being written. Constructing it prints the HELP and TYPE lines, and each Sample
// call adds a line below them. The format wants a family's lines together, so one Family must be
// finished with before the next is constructed. A family without samples still leaves its two
// header lines.
class Family {
 public:
  Family(std::ostream& out, const char* name, const char* help)
      : out_(out), name_(name) {
    // HELP text escapes backslash and line feed only.
    out_ << "# HELP " << name << " " << help << "\n"
         << "# TYPE " << name << " gauge\n";
  }
  void Sample(const Labels& labels, double value) {
    out_ << name_;
    if (!labels.empty()) {
      out_ << "{";
      // Only the values are escaped; label names go out as they stand and must already be valid.
      for (size_t i = 0; i < labels.size(); ++i) {
        out_ << (i > 0 ? "," : "") << labels[i].first << "=\""
             << Escaped(labels[i].second) << "\"";
      }
      out_ << "}";
    }
    char text[40];
    // Seventeen significant digits bring a double back exactly. The stream's default of six would
    // print 1073741824 as 1.07374e+09. The longest result is 24 characters, well within the
    // buffer.
    std::snprintf(text, sizeof text, "%.17g", value);
    out_ << " " << text << "\n";
  }

 private:
  std::ostream& out_;
  // Kept as a pointer, not copied, so the name must outlive the object; the callers here pass
  // string literals.
  const char* name_;
};

std::string Drive(char letter) { return std::string(1, letter); }

// A family with one sample per drive or group; no sample where the value
// is unknown.
struct DriveFamily {
  const char* name;
  const char* help;
  // A plain function pointer, so the lambdas in the table cannot capture anything. Returning
  // nullopt leaves the sample out, which a reader can tell apart from a real 0.
  std::optional<double> (*value)(const DriveStatus&);
};
struct GroupFamily {
  const char* name;
  const char* help;
  // Takes the whole report as well, because the threshold is stored there and not in the group.
  std::optional<double> (*value)(const StatusReport&, const GroupStatus&);
};

const DriveFamily kDriveFamilies[] = {
    {"kez_drive_free_bytes",
     "Bytes of the drive's volume available to the recorder.",
     [](const DriveStatus& d) -> std::optional<double> {
       // Without a volume the byte counts are still at their default 0, which would read as a full
       // disk.
       if (!d.hasVolume) return std::nullopt;
       return static_cast<double>(d.freeBytes);
     }},
    {"kez_drive_size_bytes", "Total bytes of the drive's volume.",
     [](const DriveStatus& d) -> std::optional<double> {
       if (!d.hasVolume) return std::nullopt;
       return static_cast<double>(d.totalBytes);
     }},
};

// An unknown estimate stays unknown; 2.5 days becomes 216000 seconds.
std::optional<double> InSeconds(const std::optional<double>& days) {
  if (!days) return std::nullopt;
  return *days * kDaySeconds;
}

const GroupFamily kGroupFamilies[] = {
    {"kez_storage_group_threshold_bytes",
     "Recycle threshold: the group is recycled once every path has at most "
     "this free.",
     [](const StatusReport& r, const GroupStatus&) -> std::optional<double> {
       // The same value for every group, repeated under each group label so that it can be
       // compared with that group's other samples.
       return static_cast<double>(r.thresholdMB) * kMB;
     }},
    {"kez_storage_group_recycling",
     "1 when every path of the group is at or below the threshold (recycling "
     "deletes now), else 0.",
     [](const StatusReport&, const GroupStatus& g) -> std::optional<double> {
       return g.recycleable ? 1 : 0;
     }},
    {"kez_storage_group_recorded_bytes",
     "Bytes of recordings in the group's date folders.",
     [](const StatusReport&, const GroupStatus& g) -> std::optional<double> {
       return static_cast<double>(g.recordedBytes);
     }},
    {"kez_storage_group_threshold_eta_seconds",
     "Estimated time until every path of the group is at the threshold, at "
     "the recent daily rate (absent without a complete day).",
     [](const StatusReport&, const GroupStatus& g) {
       return InSeconds(g.daysToThreshold);
     }},
    {"kez_storage_group_retention_seconds",
     "Estimated span of video the group keeps once recycling runs, at the "
     "recent daily rate (absent without a complete day).",
     [](const StatusReport&, const GroupStatus& g) {
       return InSeconds(g.daysKept);
     }},
};

}  // namespace

void PrintPrometheus(const StatusReport& report, std::ostream& out) {
  {
    Family f(out, "kez_drive_mounted",
             "1 when the drive's volume is there (for a mount=required drive: "
             "its disk is mounted), else 0.");
    for (const DriveStatus& d : report.drives) {
      // The folder label appears in this family only; the other drive families are labelled by
      // drive letter alone, so a query joining them has to ignore it.
      f.Sample({{"drive", Drive(d.letter)}, {"folder", d.folder}},
               d.hasVolume && !d.notMounted ? 1 : 0);
    }
  }
  for (const DriveFamily& family : kDriveFamilies) {
    Family f(out, family.name, family.help);
    for (const DriveStatus& d : report.drives) {
      // Tests whether there is a value, not whether it is nonzero: a drive with 0 bytes free still
      // gets its sample.
      if (const std::optional<double> value = family.value(d)) {
        f.Sample({{"drive", Drive(d.letter)}}, *value);
      }
    }
  }
  {
    Family f(out, "kez_storage_group_path_free_bytes",
             "Free bytes of a storage group's path, as recycling counts them "
             "(whole MB).");
    for (const GroupStatus& g : report.groups) {
      for (size_t i = 0; i < g.paths.size(); ++i) {
        // The two vectors are matched by position; a path without an entry in freeMB is written as
        // 0.
        const int64_t freeMB = i < g.freeMB.size() ? g.freeMB[i] : 0;
        f.Sample({{"group", std::to_string(g.index)}, {"path", g.paths[i]}},
                 static_cast<double>(freeMB) * kMB);
      }
    }
  }
  for (const GroupFamily& family : kGroupFamilies) {
    Family f(out, family.name, family.help);
    for (const GroupStatus& g : report.groups) {
      if (const std::optional<double> value = family.value(report, g)) {
        f.Sample({{"group", std::to_string(g.index)}}, *value);
      }
    }
  }
  {
    Family f(out, "kez_camera_last_recorded_timestamp_seconds",
             "Start of the newest second the camera's timeline files mark as "
             "recorded (Unix time).");
    for (const CameraLastRecorded& c : report.cameras) {
      f.Sample({{"host", c.host}, {"camera", std::to_string(c.camera)}},
               static_cast<double>(c.unixTime));
    }
  }
  {
    Family f(out, "kez_repair_journal_open_files",
             "Files the repair journal lists as open, by state: in_use (being "
             "written), left_open (needs kezctl repair), missing.");
    int counts[3] = {};
    for (const JournalEntry& e : report.openFiles) {
      // In use is tested first, so such an entry counts as in_use whatever its exists flag says.
      // An entry not in use that exists goes to slot 1, and one that does not exist to slot 2.
      ++counts[e.inUse ? 0 : e.exists ? 1 : 2];
    }
    // The slots must match the order chosen above. All three states are written even at 0, so the
    // series remain when the journal lists nothing.
    f.Sample({{"state", "in_use"}}, counts[0]);
    f.Sample({{"state", "left_open"}}, counts[1]);
    f.Sample({{"state", "missing"}}, counts[2]);
  }
  // Holds pointers into the report, which outlives this call.
  const std::pair<const char*, const std::optional<int64_t>*> passes[] = {
      {"kez_recycle_last_pass_timestamp_seconds", &report.passes.lastPass},
      {"kez_recycle_last_recycle_timestamp_seconds",
       &report.passes.lastRecycle},
      {"kez_keepdays_last_pass_timestamp_seconds", &report.passes.lastKeepDays},
  };
  // Matched with the table above by index, so both must be kept in the same order and of the same
  // length; the loop takes its bound from the other table.
  const char* helps[] = {
      "End of the recycle worker's last pass over the storage groups (Unix "
      "time; absent before the first).",
      "End of the last pass in which a storage group was recycled (Unix "
      "time; absent before the first).",
      "End of the last pass that applied keep-days (Unix time; absent before "
      "the first).",
  };
  for (size_t i = 0; i < std::size(passes); ++i) {
    Family f(out, passes[i].first, helps[i]);
    // The first dereference follows the pointer and the second opens the optional. A time that was
    // never recorded gives the header lines without a sample, not a timestamp of 0, which would
    // mean 1970.
    if (*passes[i].second)
      f.Sample({}, static_cast<double>(**passes[i].second));
  }
}

}  // namespace kez::ctl
