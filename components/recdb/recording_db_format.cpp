/*
 * Builds the SQL and file names shared by the writer and the reader of the recording database. The
 * functions touch no database: they return text whose numbered parameters the caller binds, so a
 * folder must pass through FolderLikePattern before it is bound to a query from
 * RecordingListQuery.
 */
#include "components/recdb/recording_db_format.h"

#include <cstdio>

namespace kez::recdb {
namespace {

// Seconds since 2001-01-01 00:00:00 of a datetime column.
std::string SecondsSince2001(const char* column) {
  // SQLite reads both texts as having no zone, so a local time gives local seconds: '2001-01-01
  // 00:01:10' gives 70. A NULL column makes the whole difference NULL.
  return std::string("strftime('%s', ") + column +
         ") - strftime('%s', '2001-01-01 00:00:00')";
}

}  // namespace

const char kCreateSchemaSql[] =
    "CREATE TABLE IF NOT EXISTS REC_SYSTEMDATA ("
    "id INTEGER PRIMARY KEY, "
    "path_url TEXT NOT NULL, "
    "file_name TEXT, "
    "file_size INTEGER NOT NULL DEFAULT 0, "
    "time_start TEXT, "
    "time_end TEXT, "
    "valid INTEGER NOT NULL DEFAULT 1, "
    "channel INTEGER, "
    "device_id TEXT, "
    "server_name TEXT, "
    "host_type INTEGER, "
    "event_kind INTEGER, "
    "stream_flags INTEGER, "
    "format INTEGER, "
    "sub_format INTEGER, "
    "frame_count INTEGER, "
    "zqdst INTEGER, "
    "drive TEXT);"
    "CREATE INDEX IF NOT EXISTS REC_SYSTEMDATA_time_start "
    "ON REC_SYSTEMDATA (time_start);"
    "CREATE INDEX IF NOT EXISTS REC_SYSTEMDATA_path_url "
    "ON REC_SYSTEMDATA (path_url);"
    "CREATE TABLE IF NOT EXISTS device_idmapname ("
    "device_id TEXT PRIMARY KEY, "
    "device_name TEXT, "
    "host_type INTEGER, "
    "drive TEXT);";

std::string DatabaseFileName(int version, int year, int month, int day) {
  if (version < kPerDayVersion) return kSingleFileName;
  char name[64];
  snprintf(name, sizeof name, "KEZ_DATACENTER-%.4d-%.2d-%.2d.db3", year, month,
           day);
  return name;
}

std::string FolderLikePattern(const std::string& folder) {
  std::string text = folder;
  if (!text.empty() && text.back() == '\\') text.pop_back();
  std::string pattern;
  pattern.reserve(text.size() + 4);
  for (char c : text) {
    // With '!' as the escape character, the backslashes of a path need no escaping: "d:\rec_a\"
    // becomes "d:\rec!_a\%".
    if (c == '%' || c == '_' || c == kLikeEscape) pattern += kLikeEscape;
    pattern += c;
  }
  pattern += "\\%";
  return pattern;
}

std::string RecordingListQuery(size_t pathCount, bool paged) {
  std::string condition;
  for (size_t i = 0; i < pathCount; ++i) {
    if (i > 0) condition += " OR ";
    condition += "path_url LIKE ?" + std::to_string(i + 1) + " ESCAPE '" +
                 kLikeEscape + "'";
  }
  // A constant false keeps the parentheses below filled, so the SQL stays valid without folders.
  if (condition.empty()) condition = "0";
  const std::string start = SecondsSince2001("time_start");
  // The parentheses around the condition are needed because AND binds tighter than OR; without
  // them, valid = 1 would apply to the first folder only.
  std::string sql = "SELECT path_url, file_size, " + start + ", " +
                    SecondsSince2001("time_end") +
                    " FROM REC_SYSTEMDATA WHERE valid = 1 AND (" + condition +
                    ")";
  // With two folders, ?1 and ?2 are the patterns, ?3 the time and ?4 the limit. The comparison
  // repeats the selected expression, so a caller can pass back a time_start it has read.
  if (paged) {
    sql += " AND " + start + " > ?" + std::to_string(pathCount + 1) +
           " ORDER BY time_start ASC LIMIT ?" + std::to_string(pathCount + 2);
  } else {
    sql += " ORDER BY time_start ASC";
  }
  return sql + ";";
}

}  // namespace kez::recdb
