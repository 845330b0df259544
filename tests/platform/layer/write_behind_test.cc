// The Linux backend's write-behind (KEZ_WRITE_BEHIND): what a file written
// in cycles leaves in the page cache, seen with mincore(2).  Its ages are
// the device's, in real time, so each case waits one second.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "testlib/scoped_drives.h"
#include "testsupport/temp_dir.h"

namespace kez {
namespace {

using test::ScopedDrives;
using test::ScopedSetting;
using test::TempDir;

constexpr size_t kPage = 4096;
constexpr size_t kHeader = 2 * kPage;
constexpr size_t kCycle = 64 * kPage;  // what one cycle appends

// Which pages of [from, to) of the file at `path` are in the page cache.
std::vector<bool> Cached(const std::string& path, size_t from, size_t to) {
  std::vector<bool> result;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return result;
  struct stat st {};
  fstat(fd, &st);
  const size_t length = static_cast<size_t>(st.st_size);
  void* map = length == 0 ? MAP_FAILED
                          : mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return result;
  std::vector<unsigned char> resident((length + kPage - 1) / kPage);
  if (mincore(map, length, resident.data()) == 0) {
    for (size_t page = from / kPage;
         page < to / kPage && page < resident.size(); ++page) {
      result.push_back((resident[page] & 1) != 0);
    }
  }
  munmap(map, length);
  return result;
}

size_t CountCached(const std::vector<bool>& pages) {
  size_t n = 0;
  for (bool cached : pages) n += cached ? 1 : 0;
  return n;
}

struct Case {
  const char* setting;  // KEZ_WRITE_BEHIND
  bool dropsWritten;    // pages a second old leave the cache
};

class WriteBehindTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    struct statfs fs {};
    // tmpfs pages are the file itself: nothing can drop them.
    if (statfs(temp_.path().c_str(), &fs) == 0 && fs.f_type == 0x01021994) {
      GTEST_SKIP() << "the temporary folder is on tmpfs";
    }
  }

  // One cycle as the AVI writer makes it: frames appended at the end, then
  // the header patched in place, then the write-behind.
  void Cycle(File* file, size_t* end) {
    std::vector<char> frames(kCycle, 'f');
    ASSERT_TRUE(file->Seek(static_cast<int64_t>(*end), Whence::kBegin).ok());
    ASSERT_TRUE(file->Write(frames.data(), frames.size()).ok());
    *end += frames.size();
    const char header[16] = "patched";
    ASSERT_TRUE(file->Seek(8, Whence::kBegin).ok());
    ASSERT_TRUE(file->Write(header, sizeof header).ok());
    file->WriteBehind();
  }

  TempDir temp_;
  ScopedDrives drives_{temp_.path(), "d"};
};

TEST_P(WriteBehindTest, WrittenPagesLeaveTheCacheOnceASecondOldHeaderStays) {
  ScopedSetting setting("KEZ_WRITE_BEHIND", GetParam().setting);
  Platform* platform = Platform::Default();
  const std::string path = "d:\\cycles.bin";
  std::unique_ptr<File> file;
  ASSERT_TRUE(platform->NewFile(path, OpenMode::kCreateAlways, &file).ok());
  std::vector<char> header(kHeader, 'h');
  ASSERT_TRUE(file->Write(header.data(), header.size()).ok());
  size_t end = kHeader;
  Cycle(file.get(), &end);
  Cycle(file.get(), &end);
  const size_t secondOld = end;
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  Cycle(file.get(), &end);  // retires what the first cycles wrote
  const std::string mapped = platform->MapPath(path);

  // The header is patched every cycle: dropped, each patch would first read
  // it back from the disk.
  EXPECT_EQ(CountCached(Cached(mapped, 0, kPage)), 1u);
  const std::vector<bool> old = Cached(mapped, kHeader, secondOld);
  ASSERT_EQ(old.size(), 2 * kCycle / kPage);
  EXPECT_EQ(CountCached(old), GetParam().dropsWritten ? 0u : old.size());
  // The newest cycle's pages are on their way, not yet a second old.
  const std::vector<bool> recent = Cached(mapped, secondOld, end);
  EXPECT_EQ(CountCached(recent), recent.size());
  ASSERT_TRUE(file->Complete().ok());
  ASSERT_TRUE(file->Close().ok());
  EXPECT_EQ(test::ReadWholeFile(mapped).size(), end);
}

INSTANTIATE_TEST_SUITE_P(Settings, WriteBehindTest,
                         ::testing::Values(Case{nullptr, true},
                                           Case{"on", true},
                                           Case{"keep-cached", false},
                                           Case{"off", false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           if (info.param.setting == nullptr)
                             return std::string("Unset");
                           std::string name;
                           for (const char* c = info.param.setting; *c; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

TEST(WriteBehindSetting, AnUnknownValueIsLoggedAndTakenAsOn) {
  TempDir temp;
  ScopedSetting output("KEZ_DEBUG_OUTPUT", temp.Sub("debug.log"));
  ScopedSetting setting("KEZ_WRITE_BEHIND", "sometimes");
  ScopedDrives drives(temp.path(), "d");  // reloads the settings
  std::unique_ptr<File> file;
  ASSERT_TRUE(Platform::Default()
                  ->NewFile("d:\\x.bin", OpenMode::kCreateAlways, &file)
                  .ok());
  EXPECT_NE(test::ReadWholeFile(temp.Sub("debug.log"))
                .find("KEZ_WRITE_BEHIND: cannot understand \"sometimes\""),
            std::string::npos);
}

}  // namespace
}  // namespace kez
