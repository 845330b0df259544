// The repair journal (recording_format.h): which files are open.
#include "filemgr/repair_journal.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filemgr/byte_fields.h"
#include "filemgr/file_mgr.h"
#include "filemgr/recording_format.h"
#include "support/ini_file.h"

namespace kez {
namespace {

constexpr size_t kFormatCamera = 0;
constexpr size_t kFormatWidth = 20;
constexpr size_t kFormatHeight = 24;
constexpr size_t kFormatCodec = 32;

std::string Printed(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Every writer of the process shares the journal file, and each of its
// updates replaces the whole file and syncs it.  A recorder that opens (or
// closes) its cameras' files at once would have them wait for each other's
// syncs one by one; instead, an update takes every entry that is waiting
// when it starts, in the order the calls came, so that they reach the disk
// together.  Each call returns once its own entries are written (or their
// write failed, which nobody is told of).
class JournalWriter {
 public:
  static JournalWriter& Get() {
    static JournalWriter* writer = [] {
      AtModuleRelease([] { delete writer; });
      return new JournalWriter;
    }();
    return *writer;
  }

  void Write(const std::string& path, std::vector<IniFile::Entry> entries) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = ++queued_;
    waiting_.push_back({path, std::move(entries)});
    while (written_ < ticket) {
      if (writing_) {
        changed_.wait(lock);
        continue;
      }
      writing_ = true;
      std::vector<Pending> batch;
      batch.swap(waiting_);
      const uint64_t last = queued_;
      lock.unlock();
      WriteBatch(batch);
      lock.lock();
      writing_ = false;
      written_ = last;
      changed_.notify_all();
    }
  }

 private:
  struct Pending {
    std::string path;
    std::vector<IniFile::Entry> entries;
  };

  // One update per journal file (normally there is one), entries in order.
  static void WriteBatch(const std::vector<Pending>& batch) {
    std::vector<bool> done(batch.size(), false);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (done[i]) continue;
      std::vector<IniFile::Entry> entries;
      for (size_t j = i; j < batch.size(); ++j) {
        if (done[j] || batch[j].path != batch[i].path) continue;
        entries.insert(entries.end(), batch[j].entries.begin(),
                       batch[j].entries.end());
        done[j] = true;
      }
      IniFile(batch[i].path).SetValues(entries);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Pending> waiting_;  // GUARDED_BY(mutex_)
  uint64_t queued_ = 0;           // GUARDED_BY(mutex_), tickets given out
  uint64_t written_ = 0;          // GUARDED_BY(mutex_), tickets written
  bool writing_ = false;          // GUARDED_BY(mutex_)
};

}  // namespace

void CKezFileMgr::JournalOpen(int32_t streamId, const std::string& path) {
  const std::string section =
      Printed(kJournalSection, Int32At(videoFormat, kFormatCamera));
  // The five keys in one update, in the order of the journal's layout.
  JournalWriter::Get().Write(
      ModuleFolder() + "\\" + kJournalFileName,
      {{section, Printed(kJournalPathKey, streamId), path},
       {section, Printed(kJournalWidthKey, streamId),
        std::to_string(Int32At(videoFormat, kFormatWidth))},
       {section, Printed(kJournalHeightKey, streamId),
        std::to_string(Int32At(videoFormat, kFormatHeight))},
       {section, Printed(kJournalCodecKey, streamId),
        std::to_string(Int32At(videoFormat, kFormatCodec))},
       {section, Printed(kJournalStatusKey, streamId),
        std::to_string(kJournalOpen)}});
}

void JournalMarkClosed(const std::string& journalPath,
                       const std::string& section, int32_t streamId) {
  JournalWriter::Get().Write(journalPath,
                             {{section, Printed(kJournalStatusKey, streamId),
                               std::to_string(kJournalClosed)}});
}

void CKezFileMgr::JournalClose(int32_t streamId) {
  JournalMarkClosed(
      ModuleFolder() + "\\" + kJournalFileName,
      Printed(kJournalSection, Int32At(videoFormat, kFormatCamera)), streamId);
}

}  // namespace kez
