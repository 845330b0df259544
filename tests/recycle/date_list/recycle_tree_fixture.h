// A recycle manager over simulated volumes, and helpers that lay out a
// recording tree on them.
//
// Drive d is a simulated volume of 100 MB (its free space is 100 MB minus
// the apparent size of the files on it, so sparse files fill it), drive e
// a plain one.  The manager runs (its worker has no storage group, so it
// touches nothing) because every recycle step ends once it is stopping.
// The platform is a FaultPlatform, so that tests can watch the debug lines.
#ifndef TESTS_RECYCLE_DATE_LIST_RECYCLE_TREE_FIXTURE_H_
#define TESTS_RECYCLE_DATE_LIST_RECYCLE_TREE_FIXTURE_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recycle/nvr_recycle_mgr.h"
#include "testlib/fault_platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"

namespace kez::test {

// The host folder of the trees below: S H\T\N\Events.
constexpr char kEvents[] = "rec\\RecordingSvr\\VIDEOSERVER\\host1\\Events\\";

// "event<time><channel>.avi" (or the extension given).
inline std::string RecordingName(int year, int month, int day, int hour,
                                 int minute, int second, int channel = 1,
                                 const char* extension = ".avi",
                                 const char* word = "event") {
  char name[64];
  std::snprintf(name, sizeof name, "%s%04d%02d%02d%02d%02d%02d%03d%s", word,
                year, month, day, hour, minute, second, channel, extension);
  return name;
}

class RecycleTreeTest : public ::testing::Test {
 protected:
  RecycleTreeTest()
      : usePlatform_(&fault_),
        exe_(Made(temp_.Sub("exe"))),
        exeFolder_("KEZ_EXE_FOLDER", exe_),
        lockDir_("KEZ_LOCK_DIR", Made(temp_.Sub("locks"))),
        drives_(temp_.path(), "d,capacity_mb=100;e") {
    mgr_ = std::make_unique<CNVRRecycleMgr>();
    mgr_->SetCallback(&events_);
    mgr_->StartRecycle();
  }
  ~RecycleTreeTest() override { mgr_.reset(); }

  static std::string Made(const std::string& folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  // The Linux path of a Windows path on drive d or e ("d:\rec\x").
  std::string Disk(const std::string& windowsPath) const {
    std::string rest = windowsPath.substr(3);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return drives_.folder(windowsPath[0]) + "/" + rest;
  }

  void MakeFolder(const std::string& windowsPath) const {
    std::filesystem::create_directories(Disk(windowsPath));
  }

  // A file of `bytes` apparent size (sparse), its folders made first.
  void MakeFile(const std::string& windowsPath, uint64_t bytes = 0) const {
    const std::string path = Disk(windowsPath);
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate64(fd, static_cast<off64_t>(bytes)), 0) << path;
    close(fd);
  }

  bool Exists(const std::string& windowsPath) const {
    return std::filesystem::exists(
        std::filesystem::symlink_status(Disk(windowsPath)));
  }

  // Paths of the WRITER_EVENT_FILE_DELETED notices, in order.
  std::vector<std::string> DeletedPaths() {
    std::vector<std::string> paths;
    for (const RecordedEvent& e :
         events_.EventsWithCode(WRITER_EVENT_FILE_DELETED))
      paths.push_back(e.deleted.path);
    return paths;
  }

  static StorageGroup Group(std::vector<std::string> paths) {
    StorageGroup group;
    for (std::string& path : paths) {
      for (char& c : path) c = static_cast<char>(std::tolower(c));
      group.driveMask |= StorageGroupBit(path);
      group.paths.push_back(path);
    }
    return group;
  }

  // The worker's order: ascending by date, list order within a date.
  static void SortByDate(std::vector<DateInfo>* dates) {
    std::stable_sort(
        dates->begin(), dates->end(),
        [](const DateInfo& a, const DateInfo& b) { return a.date < b.date; });
  }

  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(c));
    return text;
  }

  static std::vector<std::string> LowerAll(std::vector<std::string> texts) {
    for (std::string& text : texts) text = Lower(text);
    return texts;
  }

  TempDir temp_;
  FaultPlatform fault_;  // captures the debug lines
  ScopedPlatform usePlatform_;
  std::string exe_;
  ScopedSetting exeFolder_;
  ScopedSetting lockDir_;
  ScopedDrives drives_;
  EventRecorder events_;
  std::unique_ptr<CNVRRecycleMgr> mgr_;
};

}  // namespace kez::test

#endif  // TESTS_RECYCLE_DATE_LIST_RECYCLE_TREE_FIXTURE_H_
