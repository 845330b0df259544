// Whether a recording database (an SQLite file) passes PRAGMA
// integrity_check, for tests that record onto disks that fail.  Header
// only: kez_testsupport does not link SQLite, its users do.
#ifndef TESTS_TESTSUPPORT_DATABASE_CHECK_H_
#define TESTS_TESTSUPPORT_DATABASE_CHECK_H_

#include <sqlite3.h>

#include <string>

namespace kez::test {

// True when the file opens read-only and the check answers "ok"; `why`
// gets the path and the answer either way.
inline bool DatabaseIsSound(const std::string& path, std::string* why) {
  sqlite3* db = nullptr;
  std::string result = "does not open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    result = "no answer";
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  *why = path + ": integrity_check: " + result;
  return result == "ok";
}

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_DATABASE_CHECK_H_
