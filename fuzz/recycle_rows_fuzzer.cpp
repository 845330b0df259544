// Recycling's outside input: database rows (paths, sizes and times as a
// damaged or hostile database may hold them) and the names of the folders
// and files of the recording tree.  Whatever they say, nothing outside the
// group's storage path is deleted, the tree scan deletes no recording, and
// folder names give dates without overflow.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "recycle/date_list.h"
#include "recycle/nvr_recycle_mgr.h"

namespace {

kez::CNVRRecycleMgr& Manager() {
  kez::fuzz::Folder();
  static auto* manager = new kez::CNVRRecycleMgr();
  return *manager;
}

void MakeFile(const std::string& path) {
  kez::fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>("RIFF"), 4);
}

// The folders above `path`.
void MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
}

// A file of the tree the input builds: a name may already be taken by a
// folder, or lie below a file, and then there is no such file.
bool TryMakeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Files that no row and no scan may take.
std::vector<std::string> Sentinels() {
  const std::string d = kez::fuzz::DriveFolder();
  return {d + "/outside/cam01/20240101/keep.avi", d + "/recx/keep.avi",
          d + "/keep.avi", kez::fuzz::Sub("exe/keep.avi")};
}

void CheckSentinels(const char* what) {
  for (const std::string& path : Sentinels()) {
    if (!kez::fuzz::Exists(path)) {
      std::fprintf(stderr, "gone: %s\n", path.c_str());
      kez::fuzz::Fail(what);
    }
  }
}

// A file or folder name from the input: no separator, nothing hidden.
std::string Name(kez::fuzz::Input& in) {
  std::string name;
  for (char c : in.Text(24)) {
    if (c != '/' && c != '\\' && c != 0) name += c;
  }
  if (name.empty() || name[0] == '.') name = "n" + name;
  return name;
}

bool IsRecording(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".avi" || tail == ".wav";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Input in(data, size);
  kez::CNVRRecycleMgr& mgr = Manager();
  const std::string d = kez::fuzz::DriveFolder();
  kez::fuzz::EmptyFolder(d);
  for (const std::string& path : Sentinels()) {
    MakeFolders(path);
    MakeFile(path);
  }
  MakeFolders(d + "/rec/host/cam01/20240101/x");
  MakeFile(d + "/rec/host/cam01/20240101/event20240101100000001.avi");
  if (symlink((d + "/outside").c_str(), (d + "/rec/link").c_str()) != 0) {
    kez::fuzz::Fail("symlink");
  }

  // A small tree of names from the input below the storage path.
  std::vector<std::string> recordings;
  const int nodes = in.Byte() % 6;
  for (int i = 0; i < nodes; ++i) {
    std::string path = d + "/rec";
    const int depth = 1 + in.Byte() % 4;
    for (int j = 0; j < depth; ++j) path += "/" + Name(in);
    MakeFolders(path + "/x");
    if (in.Bool()) {
      const std::string file = path + "/" + Name(in);
      if (TryMakeFile(file) && IsRecording(file)) recordings.push_back(file);
    }
  }

  kez::StorageGroup group;
  group.paths = {"d:\\rec"};
  group.driveMask = kez::StorageGroupBit("d:\\rec");

  static const char* const kPrefixes[] = {"d:\\rec\\", "D:/REC/", "d:\\",
                                          "d:\\recx\\", "",        "d:\\rec\\link\\"};
  std::vector<kez::RecycleFileInfo> rows;
  const int count = in.Byte() % 8;
  for (int i = 0; i < count; ++i) {
    kez::RecycleFileInfo row;
    row.path = kPrefixes[in.Byte() % 6] + in.Text(80);
    row.sizeUnits = static_cast<int64_t>(
        (static_cast<uint64_t>(in.U32()) << 32) | in.U32());
    row.time = static_cast<int64_t>(
        (static_cast<uint64_t>(in.U32()) << 32) | in.U32());
    row.fromBackupDb = in.Bool();
    rows.push_back(row);
  }
  kez::RecycleTally tally;
  kez::DeleteDayFromDatabaseList(&mgr, rows, group,
                                 static_cast<int64_t>(in.U32()), &tally);
  CheckSentinels("a database row deleted a file outside the group");

  // Rows may take recordings of the tree; the scan may take none of the rest.
  std::erase_if(recordings,
                [](const std::string& path) { return !kez::fuzz::Exists(path); });
  std::vector<kez::DateInfo> dates;
  kez::FindDateListWith(&mgr, "d:\\rec", nullptr, &dates);
  CheckSentinels("the tree scan deleted a file outside the group");
  for (const std::string& path : recordings) {
    if (!kez::fuzz::Exists(path)) {
      kez::fuzz::Fail("the tree scan deleted a recording");
    }
  }

  mgr.KeepDaysFolder("d:\\rec", in.Byte());
  CheckSentinels("keep-days deleted a file outside the group");

  kez::DateOfFolderName(in.Rest());
  return 0;
}
