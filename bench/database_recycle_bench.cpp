// What recycling through the recording database costs per file: one pass
// that deletes 10 000 recordings listed in a day's database (the query, the
// checked delete of each row and the free-space test after each file),
// against unlinking the same files in a plain loop, in the same run.
//
//   kez_database_recycle_bench [--benchmark_filter=...]
//
// The drive is a plain folder below $TMPDIR (free space from statvfs, as on
// a real volume); the threshold is set so high that the pass never reaches
// its margin and deletes everything listed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "components/recdb/recording_db_format.h"
#include "platform/platform.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"

namespace kez {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr int kChannels = 16;
constexpr int64_t kNeverEnoughMB = int64_t{1} << 40;

// One day of recordings: the tree on drive d and its database file.
class Fixture {
 public:
  Fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp != nullptr ? std::string(tmp) : "/tmp";
    base += "/kez-db-bench-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    root_ = name.data();
    exe_ = root_ + "/exe";
    drive_ = root_ + "/drive_d";
    fs::create_directories(exe_);
    fs::create_directories(drive_);
    fs::create_directories(root_ + "/locks");
    setenv("KEZ_EXE_FOLDER", exe_.c_str(), 1);
    setenv("KEZ_LOCK_DIR", (root_ + "/locks").c_str(), 1);
    setenv("KEZ_DRIVES", ("d=" + drive_).c_str(), 1);
    ReloadPlatformSettings();
    IniFile(exe_ + "/VersionInfo.ini")
        .SetInt(recdb::kVersionSection, recdb::kVersionKey,
                recdb::kPerDayVersion);

    for (int c = 0; c < kChannels; ++c) {
      char folder[128];
      snprintf(
          folder, sizeof folder,
          "rec/recordingsvr/kez_rec_svr/cam-server/events/cam%02d/20230529",
          c + 1);
      folders_.push_back(drive_ + "/" + folder);
      std::string windows = std::string("d:\\") + folder;
      for (char& ch : windows) {
        if (ch == '/') ch = '\\';
      }
      dates_.push_back(DateInfo{20230529, windows});
    }
    for (int i = 0; i < kFiles; ++i) {
      const int channel = i % kChannels + 1;
      const int seconds = i * 8;  // one day's worth
      char name[160];
      snprintf(name, sizeof name,
               "rec/recordingsvr/kez_rec_svr/cam-server/events/cam%02d/"
               "20230529/event20230529%02d%02d%02d%03d.avi",
               channel, seconds / 3600, seconds / 60 % 60, seconds % 60,
               channel);
      linuxPaths_.push_back(drive_ + "/" + name);
      std::string windows = std::string("d:\\") + name;
      for (char& ch : windows) {
        if (ch == '/') ch = '\\';
      }
      char start[32];
      snprintf(start, sizeof start, "2023-05-29 %02d:%02d:%02d", seconds / 3600,
               seconds / 60 % 60, seconds % 60);
      rows_.push_back({windows, start});
    }
    WriteDatabase();
  }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void SetQueryCount(int count) {
    IniFile(exe_ + "/KezNetWriter.ini")
        .SetInt("db3_query", "query_count", count);
  }

  // A paged pass deletes the emptied date folders as well.
  void MakeFiles() {
    for (const std::string& folder : folders_) fs::create_directories(folder);
    for (const std::string& path : linuxPaths_) {
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
      if (fd >= 0) close(fd);
    }
  }

  const std::vector<std::string>& linuxPaths() const { return linuxPaths_; }
  const std::vector<DateInfo>& dates() const { return dates_; }

 private:
  struct Row {
    std::string path;
    std::string start;
  };

  // The component's schema, filled in one transaction (registering 10 000
  // files one by one would take minutes of journal syncs).
  void WriteDatabase() {
    sqlite3* db = nullptr;
    sqlite3_open((exe_ + "/KEZ_DATACENTER-2023-05-29.db3").c_str(), &db);
    sqlite3_exec(db, recdb::kCreateSchemaSql, nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "INSERT INTO device_idmapname (device_id, device_name, "
                 "host_type, drive) VALUES ('cam-server', 'RecordingSvr', 96, "
                 "'d')",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO REC_SYSTEMDATA (path_url, file_size, "
                       "time_start, time_end, valid, device_id) VALUES (?1, "
                       "1048576, ?2, ?2, 1, 'cam-server')",
                       -1, &insert, nullptr);
    for (const Row& row : rows_) {
      sqlite3_bind_text(insert, 1, row.path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, row.start.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  std::string root_, exe_, drive_;
  std::vector<std::string> folders_;
  std::vector<std::string> linuxPaths_;
  std::vector<Row> rows_;
  std::vector<DateInfo> dates_;
};

// Made by the first benchmark that needs it and removed, files and all,
// once every benchmark has run.
Fixture* day = nullptr;

Fixture& Day() {
  if (day == nullptr) day = new Fixture;
  return *day;
}

// Arg: the page size (0: one query for the day).
void BM_DatabasePass(benchmark::State& state) {
  Fixture& day = Day();
  day.SetQueryCount(static_cast<int>(state.range(0)));
  CNVRRecycleMgr mgr;
  mgr.StartRecycle();  // deletes happen only while recycling runs
  StorageGroup group;
  group.paths = {"d:\\rec"};
  group.driveMask = 1 << 3;
  for (auto _ : state) {
    state.PauseTiming();
    day.MakeFiles();
    state.ResumeTiming();
    const int32_t deleted =
        mgr.RemoveFiles(day.dates(), 0, group, kNeverEnoughMB);
    if (deleted != kFiles) {
      state.SkipWithError("the pass did not delete every listed file");
      break;
    }
  }
  mgr.StopRecycle();
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_DatabasePass)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PlainUnlink(benchmark::State& state) {
  Fixture& day = Day();
  for (auto _ : state) {
    state.PauseTiming();
    day.MakeFiles();
    state.ResumeTiming();
    for (const std::string& path : day.linuxPaths()) unlink(path.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainUnlink)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kez

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete kez::day;
  kez::day = nullptr;
  return 0;
}
