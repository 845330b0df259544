// The never-recycle list on "neverRCY.dat" (format in never_recycle_entry.h).
// Every process of the machine that loads the library reads, appends and
// marks records of the one file, each access under the machine-wide
// never-recycle mutex; each process keeps its own copy of the valid entries
// and reloads it when the file's last-write time moves.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "filemgr/mutex_lock.h"
#include "platform/time_util.h"
#include "recycle/nvr_recycle_mgr.h"

namespace kez {
namespace {

constexpr char kNeverRecycleMutexName[] =
    "Global\\XKezLocalWriterNeverRecycleMutex";

// A stamp that never matches the file: the next protection test reloads.
constexpr int64_t kNoStamp = 0;

// File systems advance last-write times in steps (a clock tick; 2 s on FAT),
// so a change made in the step of the last load can leave the time as it
// was.  A list read from a file written this recently is not trusted to stay
// current by its time alone.
constexpr int64_t kStampSettleSeconds = 3;

// One complete record of the file.
struct FileRecord {
  uint64_t offset = 0;  // of its header
  int32_t valid = 0;
  std::string name;     // up to the first NUL of the name field
  bool parsed = false;  // the data is a channel list
  ChannelList channels;
};

struct FileScan {
  std::vector<FileRecord> records;  // in file order
  uint64_t end = 0;                 // end of the last complete record
  uint64_t length = 0;  // of the file; beyond `end` when a tail is left
};

// The folder names of a path, in order ('\\' and '/' both separate).
std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names(1);
  for (char c : path) {
    if (c == '\\' || c == '/') {
      names.emplace_back();
    } else {
      names.back().push_back(c);
    }
  }
  return names;
}

std::string ListFilePath(const std::string& exeFolder) {
  return exeFolder + "\\" + kNeverRecycleFileName;
}

Status ReadFully(File* file, void* buffer, size_t n, size_t* got) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  *got = 0;
  while (*got < n) {
    size_t part = 0;
    Status s = file->Read(bytes + *got, n - *got, &part);
    if (!s.ok()) return s;
    if (part == 0) break;
    *got += part;
  }
  return Status::OK();
}

// Reads the records from the start up to the end of the file or its tail.
// A failed read or seek is returned, with *scan holding what came before.
Status ScanFile(File* file, FileScan* scan) {
  Status s = file->GetLength(&scan->length);
  if (s.ok()) s = file->Seek(0, Whence::kBegin);
  if (!s.ok()) return s;
  std::vector<uint8_t> data;
  uint64_t offset = 0;
  while (scan->length - offset >= sizeof(NeverRecycleRecordHeader)) {
    NeverRecycleRecordHeader header;
    size_t got = 0;
    s = ReadFully(file, &header, sizeof header, &got);
    if (!s.ok()) return s;
    if (got < sizeof header) break;
    const uint64_t dataOffset = offset + sizeof header;
    if (header.length < 0 ||
        static_cast<uint64_t>(header.length) > scan->length - dataOffset) {
      break;  // the tail: where the next record would start is unknown
    }
    FileRecord record;
    record.offset = offset;
    record.valid = header.valid;
    record.name.assign(header.name, strnlen(header.name, sizeof header.name));
    const uint64_t next = dataOffset + static_cast<uint64_t>(header.length);
    if (header.valid != kNeverRecycleRemoved &&
        header.length <= kNeverRecycleMaxDataSize) {
      data.resize(static_cast<size_t>(header.length));
      s = ReadFully(file, data.data(), data.size(), &got);
      if (!s.ok()) return s;
      if (got < data.size()) break;
      record.parsed =
          ParseChannelList(data.data(), data.size(), &record.channels);
    } else {
      s = file->Seek(static_cast<int64_t>(next), Whence::kBegin);
      if (!s.ok()) return s;
    }
    scan->records.push_back(std::move(record));
    offset = next;
    scan->end = next;
  }
  return Status::OK();
}

// Opens the file (created when missing, never truncated) and scans it; false
// with a log line when either fails.
bool OpenAndScan(const std::string& path, std::unique_ptr<File>* file,
                 FileScan* scan) {
  Status s = GetPlatform()->NewFile(path, OpenMode::kOpenAlways, file);
  if (s.ok()) s = ScanFile(file->get(), scan);
  if (!s.ok()) {
    DebugLog("(Recycle) neverRCY.dat read fail , value = %d \n", s.sys_error());
    return false;
  }
  return true;
}

std::vector<NeverRecycleEntry> ValidEntries(const FileScan& scan) {
  std::vector<NeverRecycleEntry> entries;
  for (const FileRecord& record : scan.records) {
    if (record.valid == kNeverRecycleRemoved || !record.parsed) continue;
    NeverRecycleEntry entry;
    entry.name = record.name;
    entry.channels = record.channels;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The file's last-write time as the stamp of a list just read from it, or
// kNoStamp when the time cannot be relied on to move with the next change.
int64_t StampAfterLoad(const std::string& path) {
  Platform* platform = GetPlatform();
  FindData info;
  if (!platform->GetFileInfo(path, &info).ok()) return kNoStamp;
  const int64_t settled =
      UnixToFileTime(platform->UnixTime() - kStampSettleSeconds);
  return info.lastWriteTime < settled ? info.lastWriteTime : kNoStamp;
}

}  // namespace

Mutex* CNVRRecycleMgr::NeverRecycleMutex() {
  MutexLock lock(neverRecycleMutexLock.get());
  if (neverRecycleMutex == nullptr) {
    std::unique_ptr<Mutex> mutex;
    Status s =
        GetPlatform()->NewMutex(kNeverRecycleMutexName, false,
                                securityDescriptor.GetAttributes(), &mutex);
    if (s.ok()) {
      neverRecycleMutex = std::move(mutex);
    } else {
      DebugLog("(Recycle) Create NeverRecycle Mutex Fail , value = %d \n",
               s.sys_error());
    }
  }
  return neverRecycleMutex.get();
}

void CNVRRecycleMgr::LoadNeverRecycleList() {
  // Without the mutex (it could not be made) the load goes on unguarded.
  MutexLock fileLock(NeverRecycleMutex());
  const std::string path = ListFilePath(GetExeFolder());
  std::unique_ptr<File> file;
  FileScan scan;
  if (!OpenAndScan(path, &file, &scan)) {
    // A file that cannot be read now keeps the entries in effect rather
    // than dropping every protection until the file changes again.
    MutexLock lock(neverRecycleLock.get());
    neverRecycleStamp = kNoStamp;
    return;
  }
  file.reset();
  std::vector<NeverRecycleEntry> entries = ValidEntries(scan);
  const int64_t stamp = StampAfterLoad(path);
  MutexLock lock(neverRecycleLock.get());
  neverRecycleList = std::move(entries);
  neverRecycleStamp = stamp;
}

int32_t CNVRRecycleMgr::AddNeverRecycle(const NeverRecycleEntry& entry) {
  Mutex* mutex = NeverRecycleMutex();
  MutexLock fileLock(mutex);
  if (mutex != nullptr && !fileLock.held()) return 0;
  const std::vector<uint8_t> record = NeverRecycleRecord(entry);
  if (record.size() - sizeof(NeverRecycleRecordHeader) >
      static_cast<size_t>(kNeverRecycleMaxDataSize)) {
    DebugLog("(Recycle) neverRCY.dat entry too large , channels = %zu \n",
             entry.channels.indexes.size());
    return 0;
  }

  // The file, not this process's copy, tells what is listed: another
  // process may have added or removed the entry since the copy was read.
  const std::string path = ListFilePath(GetExeFolder());
  std::unique_ptr<File> file;
  FileScan scan;
  const bool scanned = OpenAndScan(path, &file, &scan);
  if (file == nullptr) return 0;
  std::vector<NeverRecycleEntry> listed;
  if (scanned) {
    listed = ValidEntries(scan);
    MutexLock lock(neverRecycleLock.get());
    neverRecycleList = listed;
    neverRecycleStamp = kNoStamp;
  } else {
    listed = GetNeverRecycleList();
  }
  const std::string name = StoredNeverRecycleName(entry.name);
  for (const NeverRecycleEntry& known : listed) {
    if (StoredNeverRecycleName(known.name) != name) continue;
    // Only the first entry of that name is compared.
    if (SameNeverRecycleChannel(known, entry)) return 0;
    break;
  }

  // A tail left by an append that did not finish would make every later
  // record unreadable.  It is cut only while the mutex excludes the other
  // processes: without it, the tail may be an append under way.
  if (scanned && fileLock.held() && scan.end < scan.length &&
      file->SetLength(scan.end).ok()) {
    DebugLog("(Recycle) neverRCY.dat tail cut , size = %" PRIu64 " \n",
             scan.length - scan.end);
  }
  uint64_t at = 0;
  Status s = file->Seek(0, Whence::kEnd, &at);
  if (s.ok()) {
    s = file->Write(record.data(), record.size());
    // Take back what was written (failing that, the next append cuts it);
    // unguarded, the bytes past `at` may be another process's append.
    if (!s.ok() && fileLock.held()) file->SetLength(at);
  }
  if (!s.ok()) {
    DebugLog("(Recycle) neverRCY.dat write fail , value = %d \n",
             s.sys_error());
  }
  MutexLock lock(neverRecycleLock.get());
  neverRecycleStamp = kNoStamp;
  return 0;
}

int32_t CNVRRecycleMgr::RemoveNeverRecycle(const NeverRecycleEntry& entry) {
  MutexLock fileLock(NeverRecycleMutex());
  const std::string path = ListFilePath(GetExeFolder());
  std::unique_ptr<File> file;
  FileScan scan;
  if (!OpenAndScan(path, &file, &scan)) return 0;
  // Every matching record is cleared, not only the first: a second one (two
  // processes adding at once, or one added behind another entry of the same
  // name) would otherwise keep the channel protected.
  bool changed = false;
  for (const FileRecord& record : scan.records) {
    if (record.valid == kNeverRecycleRemoved || !record.parsed) continue;
    NeverRecycleEntry listed;
    listed.name = record.name;
    listed.channels = record.channels;
    if (!SameNeverRecycleChannel(listed, entry)) continue;
    const int32_t removed = kNeverRecycleRemoved;
    Status s = file->Seek(
        static_cast<int64_t>(record.offset + kNeverRecycleValidOffset),
        Whence::kBegin);
    if (s.ok()) s = file->Write(&removed, sizeof removed);
    if (!s.ok()) {
      DebugLog("(Recycle) neverRCY.dat write fail , value = %d \n",
               s.sys_error());
      break;
    }
    changed = true;
  }
  if (changed) {
    MutexLock lock(neverRecycleLock.get());
    neverRecycleStamp = kNoStamp;
  }
  return 0;
}

bool CNVRRecycleMgr::IsNeverRecycled(const std::string& channelFolder) {
  FindData info;
  const bool exists =
      GetPlatform()->GetFileInfo(ListFilePath(GetExeFolder()), &info).ok();
  bool reload;
  {
    MutexLock lock(neverRecycleLock.get());
    reload = !exists || neverRecycleStamp == kNoStamp ||
             info.lastWriteTime != neverRecycleStamp;
  }
  // Not under neverRecycleLock: the load takes the file's mutex first.
  if (reload) LoadNeverRecycleList();

  // Whole folder names only: a part of a name would let the entry of cam10
  // protect cam100 and that of host HOSTA the host HOSTAB.
  const std::vector<std::string> folders = FolderNames(channelFolder);
  const std::string& channelName = folders.back();
  MutexLock lock(neverRecycleLock.get());
  for (const NeverRecycleEntry& entry : neverRecycleList) {
    if (entry.channels.indexes.empty()) continue;
    char camText[32];
    std::snprintf(camText, sizeof camText, "cam%.2" PRId64,
                  static_cast<int64_t>(entry.channels.indexes.front()) + 1);
    if (channelName != camText) continue;
    // A host folder of more than the 32 bytes a record keeps is named by
    // its first 32.
    for (size_t i = 0; i + 1 < folders.size(); ++i) {
      if (StoredNeverRecycleName(folders[i]) == entry.name) return true;
    }
  }
  return false;
}

}  // namespace kez
