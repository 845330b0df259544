// The recording server's database files, as the recording database
// component writes them and the recycle side reads them.  One place for the
// file names, the schema and the query texts, so that the writer and the
// reader cannot drift apart.
//
// Files.  The folder is [DataSVR] DatabaseFolder of "SVR.ini" in the host
// executable's folder (default: that folder and a backslash), used as a
// prefix.  [product_info] version_number of "VersionInfo.ini" there selects
// the naming: below kPerDayVersion one file "KEZ_DATACENTER.db3" holds
// everything; from it on there is one file per day,
// "KEZ_DATACENTER-YYYY-MM-DD.db3", holding the recordings that started that
// day (the day of the recording's date folder).
//
// The recording server may keep a second copy of the files in the folder
// [Configure] LogBackupPath of "RSConfig.ini" (default: the host
// executable's folder), with the same names; a backslash separates that
// folder and the name.  Recycling reads it when a day's main file is missing
// or cannot be opened; this library never writes it.
//
// Schema (created when missing; a table that exists already is used as it
// is, with the columns it has):
//
//   REC_SYSTEMDATA: one row per finished recording file.
//     id            INTEGER PRIMARY KEY
//     path_url      TEXT     the file's full path (lower case, Windows form)
//     file_name     TEXT     the file name the host chose
//     file_size     INTEGER  bytes
//     time_start    TEXT     'YYYY-MM-DD HH:MM:SS', local; NULL if unknown
//     time_end      TEXT     likewise
//     valid         INTEGER  1 while the file is there to be recycled
//     channel       INTEGER
//     device_id     TEXT     the host's name (device_idmapname.device_id)
//     server_name   TEXT
//     host_type     INTEGER
//     event_kind, stream_flags, format, sub_format, frame_count, zqdst
//                   INTEGER  copied from the file's record
//     drive         TEXT     drive letter of the storage folder
//   indexed on time_start (the recycle order) and path_url (re-registration
//   of a path updates its row instead of adding a second one).
//
//   device_idmapname: one row per host.
//     device_id     TEXT     the host's name
//     device_name   TEXT     the host's server name
//     host_type     INTEGER
//     drive         TEXT     the drive letter given with the host
//
// Every value travels as a bound parameter; SQL text is never built from
// paths or names.
#ifndef COMPONENTS_RECDB_RECORDING_DB_FORMAT_H_
#define COMPONENTS_RECDB_RECORDING_DB_FORMAT_H_

#include <cstddef>
#include <string>

namespace kez::recdb {

// From this version_number on the server keeps one database file per day.
constexpr int kPerDayVersion = 123130101;

constexpr char kSvrIni[] = "SVR.ini";
constexpr char kSvrSection[] = "DataSVR";
constexpr char kDatabaseFolderKey[] = "DatabaseFolder";
constexpr char kVersionIni[] = "VersionInfo.ini";
constexpr char kVersionSection[] = "product_info";
constexpr char kVersionKey[] = "version_number";

constexpr char kBackupIni[] = "RSConfig.ini";
constexpr char kBackupSection[] = "Configure";
constexpr char kBackupFolderKey[] = "LogBackupPath";

constexpr char kSingleFileName[] = "KEZ_DATACENTER.db3";

// The database file name for a day under a version_number:
// "KEZ_DATACENTER.db3" below kPerDayVersion, else
// "KEZ_DATACENTER-%.4d-%.2d-%.2d.db3".
std::string DatabaseFileName(int version, int year, int month, int day);

// Creates the tables and indexes that are missing.
extern const char kCreateSchemaSql[];

// The ESCAPE character of the path patterns.
constexpr char kLikeEscape = '!';

// The LIKE pattern that matches every path below `folder`: the folder
// without one trailing backslash, a backslash, and '%'; '%', '_' and the
// escape character of the folder text are escaped so that it matches
// literally ("d:\rec_a\" matches below d:\rec_a\ only, not d:\recXa\).
std::string FolderLikePattern(const std::string& folder);

// The query that lists a day's valid recordings below the group's folders,
// oldest start first: columns path_url, file_size, and time_start and
// time_end as whole seconds since 2001-01-01 00:00:00 (NULL when unknown).
// Parameters ?1 .. ?pathCount are the FolderLikePattern texts; paged, also
// ?pathCount+1 the time after which rows are wanted (in those seconds) and
// ?pathCount+2 the row limit.  No folders match nothing.
std::string RecordingListQuery(size_t pathCount, bool paged);

// Lists the hosts; a database without any says nothing about a day.
constexpr char kDeviceQuery[] = "select device_id from device_idmapname;";

}  // namespace kez::recdb

#endif  // COMPONENTS_RECDB_RECORDING_DB_FORMAT_H_
